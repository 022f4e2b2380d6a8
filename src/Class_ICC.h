/*
 * Handler of command class 80 (card data).
 *
 * First version of the module: a device without that function answers 6D 00,
 * as for a class whose hardware is missing. The card reader subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

void Class_ICC(ResponseBlock *resp, const CommandBlock *cmd);
