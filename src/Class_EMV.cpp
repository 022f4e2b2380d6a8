/*
 * Handler of command class DE (EMV transactions). First version (see Class_EMV.h).
 */
#include "src/Class_EMV.h"

uint8_t iccmode;
int CTLSTxnInProgress;
/* The contactless transaction record the entry point reads; its context
 * handle names the contactless kernel's data while a transaction runs. */
CTLS_TRANSACT transact;

void Class_EMV(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}

int getOfflinePINCommandData(uint8_t *, int)
{
    return 0;
}
