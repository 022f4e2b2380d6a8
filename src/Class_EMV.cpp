/*
 * Handler of command class DE (EMV transactions) (see Class_EMV.h).
 */
#include "src/Class_EMV.h"

#include "src/Class_NFC.h"
#include "src/logging.h"

#include <cstring>

uint8_t iccmode;
int CTLSTxnInProgress;
/* The contactless transaction record the entry point reads; its context
 * handle names the contactless kernel's data while a transaction runs. */
CTLS_TRANSACT transact;

namespace {

/* The host's answer to a waiting transaction step: its data with SW 00 00,
 * which the session pass hands to the step instead of answering. */
void ContinueTransaction(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char kName[] = "ContinueTransaction";
    VQX_LOG("%s%s\n", kName);
    resp->len = 0;
    set_sw(resp, 0x00, 0x00);
    if (cmd->Lc == 0) {
        VQX_LOG("%s%s DONE (no data)\n", kName);
    } else {
        memcpy(resp->data, cmd->data, cmd->Lc);
        resp->len = cmd->Lc;
    }
    VQX_LOG("%s%s DONE\n", kName);
}

} // namespace

void Class_EMV(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (cmd->INS == 0xD2) {
        if (!TxnInProgress) {
            VQX_LOG("%sContinue Transaction NOT ALLOWED without Start Transaction\n");
            resp->len = 0;
            set_sw(resp, 0x9F, 0x26);
            return;
        }
        ContinueTransaction(resp, cmd);
        return;
    }
    if (cmd->INS == 0xC1 && NFC_ModeActive()) {
        /* The NFC pass-through holds the contactless reader: its timers would
         * close it under the entry point. */
        VQX_LOG("%sTrying to start a CTLS transaction while another is running.\n");
        resp->len = 0;
        set_sw(resp, 0x9F, 0x26);
        return;
    }
    answer_missing_class(resp);
}

int getOfflinePINCommandData(uint8_t *, int)
{
    return 0;
}
