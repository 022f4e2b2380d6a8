/*
 * The simulated contact kernel's APDU transport (see emvk.h). Every APDU goes
 * through the card reader layer on its current descriptor, with the log
 * callback called before (the command) and after (the answer, empty when the
 * card gave none).
 *
 * No answer means the card is lost, except for a VERIFY that the reader refused
 * to send because the PIN device held no PIN for it: the card is still there,
 * and cardholder verification counts it as a failed PIN entry.
 */
#include "sim/emvk.h"

#include "platform/emv_hal.h"

bool emvk_transmit(emv_context *ctx, const bytes &command, bytes *answer)
{
    emv_callback_log_info log = ctx->params ? ctx->params->callback_log_info : nullptr;
    if (log)
        log(EMV_LOG_CMD_APDU, command.data(), (int)command.size());
    unsigned char buffer[258];
    int n = sizeof buffer;
    int rc = hal_scr_transmit(0, command.data(), (int)command.size(), buffer, &n);
    if (rc == HAL_SCR_NO_PIN) {
        answer->clear(); /* the reader kept a VERIFY without its PIN from the card */
    } else if (rc != HAL_SCR_OK || n < 2) {
        answer->clear();
        ctx->card_lost = true;
    } else {
        answer->assign(buffer, buffer + n);
    }
    if (log)
        log(EMV_LOG_RESP_APDU, answer->data(), (int)answer->size());
    return !answer->empty();
}

unsigned emvk_sw(const bytes &answer)
{
    if (answer.size() < 2)
        return 0;
    return (unsigned)(answer[answer.size() - 2] << 8 | answer.back());
}
