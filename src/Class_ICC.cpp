/*
 * Command class 80 (see Class_ICC.h).
 */
#include "src/Class_ICC.h"

#include "platform/emv_hal.h"
#include "platform/emv_kernel.h"
#include "src/card_status.h"
#include "src/dol_builder.h"
#include "src/emvL2wrapper.h"
#include "src/host_block.h"
#include "src/logging.h"

#include <cstring>

namespace {

constexpr int kAnswerCapacity = 258;
constexpr int kPutDataLimit = 250; /* data of this many bytes or more is refused */

/* The tag P1 P2 name: both bytes, or the one that is not zero; 0 for none. */
uint32_t named_tag(const CommandBlock *cmd)
{
    if (cmd->P1 != 0 && cmd->P2 != 0)
        return (uint32_t)(cmd->P1 << 8 | cmd->P2);
    return cmd->P1 != 0 ? cmd->P1 : cmd->P2;
}

/* 0, or the refusal's result: 1 no tag, 2 not allowed. */
int check_tag(const CommandBlock *cmd, const char *handler)
{
    VQX_LOG("%s%s\n", handler);
    uint32_t tag = named_tag(cmd);
    if (tag == 0)
        return 1;
    if (!ICC_AllowedTag(tag)) {
        VQX_LOG("%sICC Access not allowed to this tag\n");
        return 2;
    }
    return 0;
}

/* Sends the command and answers with the card's data and status word. */
int exchange(const uint8_t *command, int length, ResponseBlock *resp)
{
    uint8_t answer[kAnswerCapacity];
    int n = sizeof answer;
    ICC_Transmit(command, length, answer, &n);
    debug_sensitive_data("ICC Response: ", answer, n, 0, n >= 2 ? 2 : 0);
    if (n < 2) {
        VQX_LOG("%sExpected something back!\n");
        set_sw(resp, 0x9F, 0xFF);
        return 0;
    }
    memcpy(resp->data, answer, (size_t)(n - 2));
    resp->len = n - 2;
    /* The block log shows the card's answer with its card data masked (all
     * of it when it is not TLV). */
    enableTxTagMasking();
    set_sw(resp, answer[n - 2], answer[n - 1]);
    return 0;
}

} // namespace

int ICC_Transmit(const uint8_t *command, int command_length, uint8_t *answer, int *answer_length)
{
    const int capacity = *answer_length;
    int rc = hal_scr_transmit(0, command, command_length, answer, answer_length);
    if (rc == HAL_SCR_NOT_POWERED) {
        /* A transaction powers the card down at its end while it stays in
         * the slot: power it up again, once. */
        int atr_length = sizeof ICC_ATR;
        rc = hal_scr_power_up(0, ICC_ATR, &atr_length);
        if (rc == HAL_SCR_OK) {
            ICC_ATR_Len = (uint8_t)atr_length;
            ICC_Status = 3;
            *answer_length = capacity;
            rc = hal_scr_transmit(0, command, command_length, answer, answer_length);
        } else {
            VQX_LOG("%sSCR power up ERROR %d\n", rc);
        }
    }
    if (rc != HAL_SCR_OK)
        *answer_length = 0;
    return rc;
}

int GetICCData(const CommandBlock *cmd, ResponseBlock *resp)
{
    int refused = check_tag(cmd, "GetICCData");
    if (refused != 0)
        return refused;
    const uint8_t command[5] = {0x80, 0xCA, cmd->P1, cmd->P2, 0x00};
    return exchange(command, sizeof command, resp);
}

int PutICCData(const CommandBlock *cmd, ResponseBlock *resp)
{
    int refused = check_tag(cmd, "PutICCData");
    if (refused != 0)
        return refused;
    if (cmd->Lc == 0) {
        VQX_LOG("%sPut Data requires data...\n");
        return 3;
    }
    if (cmd->Lc >= kPutDataLimit) {
        VQX_LOG("%sPut Data requires less data than that!\n");
        return 4;
    }
    uint8_t command[5 + kPutDataLimit] = {0x80, 0xDA, cmd->P1, cmd->P2, cmd->Lc};
    memcpy(command + 5, cmd->data, cmd->Lc);
    return exchange(command, 5 + cmd->Lc, resp);
}

int cardavailable(void)
{
    int status = -1;
    int rc = EMV_get_scr_status(hEMV, &status);
    if (rc != EMV_OK) {
        VQX_LOG("%sEMV_get_scr_status FAILED: 0x%02X\n", rc);
        return 0;
    }
    if (status != HAL_SCR_CARD_PRESENT) {
        VQX_LOG("%sNo Card Present: %d\n", status);
        return 0;
    }
    return 1;
}

void Class_ICC(ResponseBlock *resp, const CommandBlock *cmd)
{
    int rc;
    switch (cmd->INS) {
    case 0xCA:
        rc = GetICCData(cmd, resp);
        break;
    case 0xDA:
        rc = PutICCData(cmd, resp);
        break;
    default:
        VQX_LOG("%sUNKNOWN INS %02X\n", cmd->INS);
        set_sw(resp, 0x9F, 0x0F);
        return;
    }
    if (rc != 0) {
        resp->len = 0;
        set_sw(resp, 0x6A, 0x88);
    }
}
