/*
 * Handler of command class EE (encryption and MAC).
 *
 * First version of the module: a device without that function answers 6D 00,
 * as for a class whose hardware is missing. The key subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

void Class_Encryption(ResponseBlock *resp, const CommandBlock *cmd);
