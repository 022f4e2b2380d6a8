/*
 * The contact EMV kernel driver (see emvL2w.h).
 */
#include "src/emvL2w.h"

EMV_HANDLE hEMV = nullptr;
