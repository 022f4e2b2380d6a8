/*
 * Pass-through of card APDUs (NAD 11).
 *
 * First version of the module: a device without that function answers 6D 00,
 * as for a class whose hardware is missing. The card reader subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

void Card_APDU(ResponseBlock *resp, const CommandBlock *cmd);
