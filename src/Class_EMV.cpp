/*
 * Handler of command class DE (EMV transactions) (see Class_EMV.h).
 */
#include "src/Class_EMV.h"

#include "src/ctlswrapper.h"
#include "src/logging.h"
#include "src/tlv.h"

#include <cstring>

uint8_t iccmode;
int CTLSTxnInProgress;
/* The contactless transaction record the entry point reads; its context
 * handle names the contactless kernel's data while a transaction runs. */
CTLS_TRANSACT transact;

int CTLS_beep_success_status_message;
int CTLS_beep_error_status_message;
int CTLS_see_phone_status_message;
int CTLSTxAborted;
int CTLS_onlinepin;
int CTLS_online_canceled;
uint8_t CTLS_insert_card;

void CTLS_Set_insert_card_request(uint8_t flag)
{
    CTLS_insert_card = flag;
}

uint8_t CTLS_Get_insert_card_request(void)
{
    return CTLS_insert_card;
}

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

/* Contactless start: on a device with a contactless reader and no
 * transaction running. The TLV pool is emptied after it, whatever it did. */
static void ContactlessStart(ResponseBlock *resp, const CommandBlock *cmd)
{
    VQX_LOG("%sContactless transaction request\n");
    resp->len = 0;
    if (Environment.ctls_present == 0) {
        VQX_LOG("%sNo contactless device detected.\n");
        set_sw(resp, 0x9F, 0x0D);
        return;
    }
    if (TxnInProgress) {
        VQX_LOG("%sTrying to start a CTLS transaction while another is running.\n");
        set_sw(resp, 0x9F, 0x26);
        return;
    }
    iccmode = 0;
    if (CTLS_StartTransaction(resp, cmd) == 0)
        VQX_LOG("%sContactless: StartTransaction SUCCESS!!!\n");
    else
        VQX_LOG("%sContactless: StartTransaction ERROR!!!\n");
    ResetTLVPool();
}

void Class_EMV(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (cmd->INS == 0xC1) {
        ContactlessStart(resp, cmd);
        return;
    }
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
    answer_missing_class(resp);
}

int getOfflinePINCommandData(uint8_t *, int)
{
    return 0;
}
