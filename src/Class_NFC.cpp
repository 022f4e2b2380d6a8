/*
 * NFC pass-through and the raw TLV protocol (see Class_NFC.h): the version of a
 * device whose contactless reader is not driven yet.
 */
#include "src/Class_NFC.h"

#include "src/tlv.h"

#include <cstring>

namespace {

uint8_t deferred_storage[NFC_DEFERRED_CAPACITY];

/* The error TLV of a raw request that cannot be processed: DF A4 04 = "C". */
const uint8_t FORMAT_ERROR_VALUE = 0x43;

} // namespace

uint8_t NFC_Deferred_Response = 0;
mbuf NFC_Deferred_Response_Buf = {MBUF_ARRAY, 1, 0, NFC_DEFERRED_CAPACITY, deferred_storage};

void Class_NFC(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}

int NFC_RawTLVFormatError(RawTlvItem *response, mbuf *tx_buffer)
{
    if (mbuf_clear(tx_buffer) != 0 ||
        TLV_Append(tx_buffer, "\xDF\xA4\x04", &FORMAT_ERROR_VALUE, 1) < 0)
        return -1;
    memset(response->tag, 0, sizeof response->tag);
    response->tag[0] = (char)0xE1;
    response->len = (int32_t)mbuf_size(tx_buffer);
    response->value = (uint8_t *)mbuf_begin(tx_buffer);
    return 0;
}

int NFC_ProcessRawTLVCommands(RawTlvItem *, RawTlvItem *response, mbuf *tx_buffer)
{
    return NFC_RawTLVFormatError(response, tx_buffer);
}
