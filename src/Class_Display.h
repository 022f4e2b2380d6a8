/*
 * Handler of command class D2 (display and printing).
 *
 * First version of the module: a device without that function answers 6D 00,
 * as for a class whose hardware is missing. The display subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

void Class_Display(ResponseBlock *resp, const CommandBlock *cmd);
