/*
 * The online authorisation parts both kernels share (see emv_online_reply.h).
 */
#include "src/emv_online_reply.h"

#include "core/mbuf.h"
#include "platform/emv_kernel.h"
#include "src/VQXConfig.h"
#include "src/convert.h"
#include "src/emvL2callbacks.h"
#include "src/emvL2utils.h"
#include "src/host_block.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/tlv.h"

#include <cstring>
#include <string>

namespace {

// Carries the host side of an online card authorisation. online_pin_block and online_request
// prepare what is sent. For the answer, online_reply_read walks the E0 template and passes the
// elements it decodes to take_element, which sorts them into the two buffers and the MAC fields of
// one OnlineReply. online_reply_mac and online_reply_response work from that state, so they belong
// after an online_reply_read that returned true. The kernel buffer can hold repaired or translated
// values, while the MAC buffer takes the host's bytes unchanged.
constexpr int kReplyDataSize = 2040;
// A value of 256 bytes still passes; a longer one ends the reading in online_reply_read.
constexpr int kReplyValueMax = 256;
constexpr int kScriptMax = 255;

/* DFAE04's one-byte failure of a PIN block result. */
uint8_t pin_block_failure(int rc)
{
    // Expects a non-zero rc. Two codes share E5, and a code not listed here becomes E6, so a
    // failure of any kind still yields a byte for DFAE04.
    switch (rc) {
    case KEY_DUKPT_INIT_FAILED:
        VQX_LOG("%sload_dukpt_initial_key error %d\n", rc);
        return 0xE3;
    case KEY_DUKPT_LOAD_FAILED:
        VQX_LOG("%sload_dukpt_key error %d\n", rc);
        return 0xE4;
    case KEY_CRYPT_FAILED:
    case KEY_NOT_PCI_PIN:
        VQX_LOG("%sencrypt_buffer error %d\n", rc);
        return 0xE5;
    default:
        VQX_LOG("%sencrypt_buffer error %d\n", rc);
        return 0xE6;
    }
}

bool keep_for_mac(OnlineReply *r, const uint8_t *element, int length)
{
    return mbuf_concat(r->mac_data, element, (uint32_t)length) == 0;
}

/* One element of the host's E0 answer. false ends the element loop. */
bool take_element(OnlineReply *r, const uint8_t *start, const uint8_t *end, uint32_t tag,
                  uint32_t length, const uint8_t *value)
{
    int tag_size = 1;
    // Counts the bytes the tag occupies: 0x91 gives 1, 0xDFAE06 gives 3. Stopping at 4 keeps the
    // shift below the 32 bits of tag.
    while (tag_size < 4 && tag >> (8 * tag_size))
        tag_size++;
    int appended = 0;
    if ((tag == 0x71 || tag == 0x72) && length != 0) {
        VQX_LOG(tag == 0x71 ? "%sIssuer Script 71\n" : "%sIssuer Script 72\n");
        // Start to end spans tag, length and value. The element is kept before the repair because
        // the MAC covers the script as the host sent it, even when the script is then left out of
        // the kernel's part.
        keep_for_mac(r, start, (int)(end - start));
        uint8_t repaired[kScriptMax];
        int n = WorkaroundParseScriptBug(repaired, sizeof repaired, tag, value, (int)length);
        /* A script that cannot be repaired is left out on its own: the
         * elements after it (the response code among them) still count. */
        if (n <= 0)
            return true;
        if (n != (int)length)
            VQX_LOG(tag == 0x71 ? "%sIssuer Script 71 was tweaked!\n"
                                : "%sIssuer Script 72 was tweaked!\n");
        const char t[2] = {(char)tag, 0};
        appended = TLV_Append(r->kernel, t, repaired, (uint32_t)n);
    } else if (tag == 0x8A && length == 2) {
        VQX_LOG("%sAuth Response Code\n");
        keep_for_mac(r, start, (int)(end - start));
        // Translation works on this terminated copy, so the kernel gets the translated code while
        // the MAC data keeps the original two bytes.
        char code[3] = {(char)value[0], (char)value[1], 0};
        TranslateARC(code, sizeof code);
        appended = TLV_Append(r->kernel, "\x8A", code, 2);
    } else if (tag == 0x91 && tag_size == 1) {
        VQX_LOG("%sIssuer Auth Data\n");
        keep_for_mac(r, start, (int)(end - start));
        appended = TLV_Append(r->kernel, "\x91", value, length);
    } else if (tag == 0xDFAE06 && length == 8) {
        VQX_LOG("%sHost MAC\n");
        // The MAC goes into neither buffer: it is not part of the data it covers, and the kernel
        // does not receive it.
        memcpy(r->mac, value, 8);
        r->mac_length = 8;
        return true;
    } else {
        // Remembers the wrong length: a DFAE06 of 4 bytes leaves mac_length at 4, which
        // online_reply_mac reports as a bad size.
        if (tag == 0xDFAE06)
            r->mac_length = (int)length;
        VQX_LOG("%sUnhandled data\n");
        log_printf("TAG: %X\n", (unsigned)tag);
        VQX_LOG("%sLEN: %02X - (%d)\n", (unsigned)length, (int)length);
        debug_card_data("VAL: ", value, (int)length);
        return true;
    }
    if (appended < 0) {
        VQX_LOG("%sTLV_Append ERROR\n");
        return false;
    }
    return true;
}

} // namespace

void online_pin_block(const unsigned char *pan, int pan_length)
{
    // A missing PAN is treated as an empty one, and the PIN block is still requested with empty
    // text.
    if (pan == nullptr || pan_length < 0)
        pan_length = 0;
    // Ten bytes become 20 hex digits, which with the terminator exactly fill text[21].
    if (pan_length > 10) {
        VQX_LOG("%scallback_auth ERROR illegal PAN length %d\n", pan_length);
        return;
    }
    char text[21] = {0};
    if (pan_length > 0)
        ToHEX(text, sizeof text, pan, (size_t)pan_length);
    // A PAN with an odd number of digits is padded with F: bytes 12 34 5F give "12345F", which is
    // cut to "12345".
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == 'F')
        text[n - 1] = 0;
    uint8_t block[32], ksn[10];
    // Passed by address with the room in block; afterwards it is used as the length of the block
    // stored in DFAE04.
    int length = sizeof block;
    int rc = get_encrypted_pin_block(block, &length, 0, text, ksn);
    VQX_LOG("%sget_encrypted_pin_block returned %d", rc);
    if (rc == 0) {
        tlvPutData("\xDF\xAE\x04", block, (uint32_t)length);
        enableTxTagMasking();
        tlvPutData("\xDF\xAE\x05", ksn, sizeof ksn);
    } else {
        uint8_t failure = pin_block_failure(rc);
        tlvPutData("\xDF\xAE\x04", &failure, 1);
        length = 1;
    }
    VQX_LOG("%s\nOnline Pin block: len = %d.\n", length);
    VQX_LOG("%sKSN: len = %d.\n", (int)sizeof ksn);
    // Success and failure both end here, so PIN block and PAN digits do not stay on the stack.
    // Unlike a plain memset, explicit_bzero is not optimised away.
    explicit_bzero(block, sizeof block);
    explicit_bzero(text, sizeof text);
}

int online_request(void (*build)(mbuf *list), const OnlineRequestLines &lines, uint8_t *out,
                   int capacity)
{
    mbuf *list = emv_fixed_bytes(kReplyDataSize);
    mbuf *message = emv_fixed_bytes(kReplyDataSize);
    // Stays -1 unless both buffers exist and the E4 template was appended.
    int length = -1;
    if (list && message) {
        build(list);
        int n = (int)mbuf_rawsize(list);
        log_printf(lines.built, log_prefix().text, lines.function, n);
        if (n == 0)
            log_printf(lines.empty, log_prefix().text, lines.function, "E4");
        if (TLV_Append(message, "\xE4", n ? mbuf_begin(list) : "", (uint32_t)n) < 0) {
            VQX_LOG("%s%s: TLV_Append DOL ERROR\n", lines.function);
        } else {
            length = (int)mbuf_rawsize(message);
            debug_sensitive_data("onLineData: ", (const uint8_t *)mbuf_begin(message), length, 0,
                                 0);
            enableTxTagMasking();
            // A result above capacity means out was not written, so the caller must compare the
            // two before using out.
            if (length <= capacity)
                memcpy(out, mbuf_begin(message), (size_t)length);
        }
    }
    mbuf_delete(&list);
    mbuf_delete(&message);
    return length;
}

// A failed allocation is not reported here; online_reply_read checks both pointers and returns
// false.
OnlineReply::OnlineReply()
    : kernel(emv_fixed_bytes(EMV_AUTH_RESPONSE_SIZE)), mac_data(emv_fixed_bytes(kReplyDataSize))
{
}

OnlineReply::~OnlineReply()
{
    mbuf_delete(&kernel);
    mbuf_delete(&mac_data);
}

bool online_reply_read(OnlineReply *r, const uint8_t *answer, int length)
{
    // A negative length counts as zero, so end never lies before answer.
    const uint8_t *p = answer, *end = answer + (length > 0 ? length : 0);
    uint32_t tag = 0, outer = 0;
    const uint8_t *value = nullptr;
    // The order matters: length is tested before answer[0] is read, and decoding starts only when
    // both buffers exist.
    if (length <= 0 || answer[0] != 0xE0 || !r->kernel || !r->mac_data ||
        TLV_decode_tlv(&p, end, &tag, &outer, &value) != 0) {
        VQX_LOG("%sNo response data\n");
        return false;
    }
    debug_card_data("Online data response: ", answer, length);
    // The limit is the template's own length, so bytes after it are ignored. For E0 04 8A 02 30
    // 30, outer is 4 and the loop sees one element of four bytes.
    const uint8_t *q = value, *stop = value + outer;
    while (q < stop) {
        const uint8_t *start = q;
        uint32_t t = 0, n = 0;
        const uint8_t *v = nullptr;
        // Decoding moves q past the element, so start to q is the whole element that take_element
        // may keep for the MAC.
        if (TLV_decode_tlv(&q, stop, &t, &n, &v) != 0 || n > kReplyValueMax)
            break;
        if (!take_element(r, start, q, t, n, v))
            break;
    }
    return true;
}

OnlineMacCheck online_reply_mac(OnlineReply *r)
{
    if (!getMAC_Host_Data() || mbuf_rawsize(r->mac_data) == 0)
        return ONLINE_MAC_OK;
    if (r->mac_length != 8) {
        VQX_LOG("%sInvalid MAC Size %d\n", r->mac_length < 0 ? 0 : r->mac_length);
        return ONLINE_MAC_BAD_SIZE;
    }
    mbuf *mac = emv_fixed_bytes(8);
    // Starts at 0, so a check that returns 0 without setting valid still counts as refused.
    uint8_t valid = 0;
    // Without memory for the MAC, rc is -1 and the answer is refused rather than accepted
    // unchecked.
    int rc = mac ? mbuf_concat(mac, r->mac, 8) : -1;
    if (rc == 0)
        rc = verify_mac_data(r->mac_data, mac, &valid);
    mbuf_delete(&mac);
    if (rc != 0) {
        VQX_LOG("%sERROR %d from verify_mac_data\n", rc);
        return ONLINE_MAC_REFUSED;
    }
    VQX_LOG(valid ? "%sHost Data has a valid MAC\n" : "%sHost Data has an invalid MAC\n");
    return valid ? ONLINE_MAC_OK : ONLINE_MAC_REFUSED;
}

int online_reply_response(OnlineReply *r, unsigned char *response, int capacity)
{
    int contents = (int)mbuf_rawsize(r->kernel);
    if (contents == 0) {
        VQX_LOG("%sNo response data\n");
        return 0;
    }
    // Sized to capacity, so the tag and length bytes of template 70 count too: 4 bytes of contents
    // need 6. Building here first leaves response untouched on failure.
    mbuf *wrapped = emv_fixed_bytes((uint32_t)capacity);
    int n = wrapped ? TLV_Append(wrapped, "\x70", mbuf_begin(r->kernel), (uint32_t)contents) : -1;
    if (n < 0) {
        VQX_LOG("%sTLV_Append DOL ERROR\n");
        VQX_LOG("%sNo response data\n");
        n = 0;
    } else {
        memcpy(response, mbuf_begin(wrapped), (size_t)n);
        debug_card_data("onLineResp: ", response, n);
    }
    mbuf_delete(&wrapped);
    return n;
}
