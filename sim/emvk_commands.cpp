/*
 * The simulated contact kernel's card commands (see emvk.h): each builds its
 * APDU, sends it and gives the data of the answer and its status word.
 */
#include "sim/emvk.h"

bytes emvk_command(emv_context *ctx, const bytes &header, const bytes &data, bool le,
                   unsigned *sw)
{
    bytes command = header;
    if (!data.empty()) {
        command.push_back((uint8_t)data.size());
        command.insert(command.end(), data.begin(), data.end());
    }
    if (le)
        command.push_back(0x00);
    bytes answer;
    if (!emvk_transmit(ctx, command, &answer)) {
        *sw = 0;
        return {};
    }
    *sw = emvk_sw(answer);
    return bytes(answer.begin(), answer.end() - 2);
}

bytes emvk_select(emv_context *ctx, const bytes &name, bool next, unsigned *sw)
{
    return emvk_command(ctx, {0x00, 0xA4, 0x04, (uint8_t)(next ? 0x02 : 0x00)}, name, true, sw);
}

bytes emvk_read_record(emv_context *ctx, uint8_t sfi, uint8_t record, unsigned *sw)
{
    return emvk_command(ctx, {0x00, 0xB2, record, (uint8_t)(sfi << 3 | 0x04)}, {}, true, sw);
}
