/*
 * PIN entry and the PIN status messages (see pin-entry.h).
 *
 * First version of the module: a device whose PIN device is not driven yet.
 * Every entry fails as a PIN device that cannot be opened, and no status
 * message is sent. The PIN entry work completes it.
 */
#include "src/pin-entry.h"

uint8_t PinEntryStatus = 0;
uint8_t PinEntryLastTry = 0;
uint8_t PinEntryAmountMode = 0;
int32_t PIN_ENTRY_ReportLengthChange = 0;

int GetPIN(const char *, const uint8_t *, const uint8_t *, int, const char *, int *digits_out,
           int, int, int)
{
    if (digits_out)
        *digits_out = 0;
    return PIN_ENTRY_OPEN_FAILED;
}

int VQX_PinStatusChange(int8_t)
{
    return 0;
}
