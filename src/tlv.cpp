/*
 * The TLV pool and the BER-TLV codec (see tlv.h).
 *
 * BER tags: the first byte is the tag; when its low five bits are all ones,
 * further bytes follow while bit 7 is set, the first byte with bit 7 clear ends
 * the tag. BER lengths: a first byte below 80 is the length; 80 + n is followed
 * by n big-endian length bytes (n up to 4 here). Host templates may carry
 * padding bytes 00 or FF between elements.
 */
#include "src/tlv.h"

#include "core/mbuf.h"
#include "src/Retail_API.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Keeps tag values in one heap array and reads and builds BER-TLV data. tlvpool points at
// tlvobjects packed entries, each owning its value buffer; tlvPutData and tlvPurge change pointer
// and count together. Growing the array may move it, so an entry pointer from pool_find holds only
// until a new tag is stored or the pool is purged. The codec works on the caller's bytes: scan_tag
// and scan_len do the bounds checks, TLV_Extract walks elements with them, and TLV_Respond builds
// through TLV_Append and tlv_putlen.
TlvPoolEntry *tlvpool = nullptr;
int tlvobjects = 0;

namespace {

// Must stay one below the size of TlvPoolEntry::tag, which also holds the closing NUL.
constexpr size_t kMaxTagBytes = 4;
// The largest length that fits the two length bytes tlv_putlen writes at most.
constexpr uint32_t kMaxAppendLength = 65535;

TlvPoolEntry *pool_find(const char *tag)
{
    for (int i = 0; i < tlvobjects; i++)
        if (strcmp(tlvpool[i].tag, tag) == 0)
            return &tlvpool[i];
    return nullptr;
}

/* A heap copy of len bytes (one byte at least, so that empty values own storage). */
uint8_t *copy_value(const void *value, uint32_t len)
{
    // malloc(0) may return null, which tlvPutData would take for lack of memory.
    auto *copy = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (copy != nullptr && len > 0)
        memcpy(copy, value, len);
    return copy;
}

void release_value(TlvPoolEntry *entry)
{
    // Wiped before the free, while len still gives the size of the buffer; explicit_bzero is not
    // optimised away as a plain memset could be.
    if (entry->value != nullptr)
        explicit_bzero(entry->value, entry->len);
    free(entry->value);
    entry->value = nullptr;
    entry->len = 0;
}

} // namespace

int tlvPutData(const char *tag, const void *value, uint32_t len)
{
    if (tag == nullptr || value == nullptr || tag[0] == '\0') {
        VQX_LOG("%sError: invalid arguments to tlvPutData\n");
        return 1;
    }
    if (strlen(tag) > kMaxTagBytes) {
        VQX_LOG("%sError: Unsupported Tag length\n");
        return 1;
    }
    // Copied before the pool is touched: a failed allocation leaves the old value in place, and
    // value may even point into the entry that release_value wipes below.
    uint8_t *copy = copy_value(value, len);
    if (copy == nullptr) {
        VQX_LOG("%sError: no memory for tlvPutData\n");
        return 1;
    }
    TlvPoolEntry *entry = pool_find(tag);
    if (entry == nullptr) {
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // valid and still owned by tlvpool.
        auto *grown = static_cast<TlvPoolEntry *>(
            realloc(tlvpool, sizeof(TlvPoolEntry) * (tlvobjects + 1)));
        if (grown == nullptr) {
            free(copy);
            VQX_LOG("%sError: no memory for tlvPutData\n");
            return 1;
        }
        tlvpool = grown;
        entry = &tlvpool[tlvobjects++];
        memset(entry, 0, sizeof *entry);
        // Fits with its NUL, since longer tags were refused above.
        strcpy(entry->tag, tag);
    } else {
        release_value(entry);
    }
    entry->value = copy;
    entry->len = len;
    return 0;
}

int tlvGetData(const char *tag, void *buffer, size_t size, uint32_t *len)
{
    if (tlvobjects == 0 || tag == nullptr || buffer == nullptr || len == nullptr)
        return 1;
    TlvPoolEntry *entry = pool_find(tag);
    if (entry == nullptr)
        return 1;
    // An entry stored with length 0 counts as a failure here, and *len stays untouched.
    if (entry->len == 0) {
        VQX_LOG("%snothing to see here! (old storage location for tag?)\n");
        return 1;
    }
    // A value that does not fit is refused whole; tlvGetDataCut is the variant that shortens it.
    if (entry->len > size) {
        VQX_LOG("%sError: not enough space allocated for value\n");
        return 1;
    }
    memcpy(buffer, entry->value, entry->len);
    *len = entry->len;
    return 0;
}

uint32_t tlvGetDataLen(const char *tag)
{
    if (tag == nullptr)
        return 0;
    TlvPoolEntry *entry = pool_find(tag);
    // 0 stands for an absent tag as well as for a stored empty value.
    return entry != nullptr ? entry->len : 0;
}

size_t tlvGetDataCut(const char *tag, void *buffer, size_t size)
{
    TlvPoolEntry *entry = tag != nullptr && buffer != nullptr ? pool_find(tag) : nullptr;
    if (entry == nullptr || entry->value == nullptr)
        return 0;
    // A 10-byte value read into 8 bytes gives its first 8 and returns 8, so a result equal to size
    // does not tell whether something was cut.
    size_t n = entry->len < size ? entry->len : size;
    memcpy(buffer, entry->value, n);
    return n;
}

void tlvPurge(void)
{
    VQX_LOG("%s%s\n", "tlvPurge");
    // The values go first, because the array holds the only pointers to them.
    for (int i = tlvobjects - 1; i >= 0; i--)
        release_value(&tlvpool[i]);
    free(tlvpool);
    // With a null pointer and a zero count the next tlvPutData starts afresh: realloc of null acts
    // as malloc.
    tlvpool = nullptr;
    tlvobjects = 0;
}

void ResetTLVPool(void)
{
    VQX_LOG("%sResetTLVPool\n");
    tlvPurge();
    static const uint8_t zero = 0x00;
    tlvPutData("\xC1", &zero, 1);
    // strnlen keeps the length inside the array even when the serial number fills it without a
    // NUL.
    tlvPutData("\x9F\x1E", SerialNumber, (uint32_t)strnlen(SerialNumber, sizeof SerialNumber));
}

size_t tlv_getpadding(const uint8_t *p, size_t avail)
{
    size_t n = 0;
    // The bound is tested before the byte is read; a null p gives 0.
    while (p != nullptr && n < avail && (p[n] == 0x00 || p[n] == 0xFF))
        n++;
    return n;
}

namespace {

// Lets the silent readers and the logging ones share the scanners: only tlv_gettag and tlv_getlen
// turn the fault into a log line.
enum HeaderFault { kFine, kTooLong, kPastEnd };

/* The raw size of the tag at p (1 to 4 bytes), or 0 with *fault set. */
size_t scan_tag(const uint8_t *p, size_t avail, HeaderFault *fault)
{
    *fault = kFine;
    if (p == nullptr || avail == 0) {
        *fault = kPastEnd;
        return 0;
    }
    size_t n = 1;
    // 5A has low bits 1A and is a whole tag; 9F has 1F, so 1E is read too, and its clear bit 7
    // ends the tag at n = 2.
    if ((p[0] & 0x1F) == 0x1F) {
        /* Subsequent bytes: bit 7 set continues the tag. */
        do {
            // Tested before the next byte is taken: in 9F 81 82 83 the fourth byte still asks for
            // more, which makes the tag too long whatever follows.
            if (n == kMaxTagBytes) {
                *fault = kTooLong;
                return 0;
            }
            if (n == avail) {
                *fault = kPastEnd;
                return 0;
            }
            n++;
        } while (p[n - 1] & 0x80);
    }
    return n;
}

/* The number of length bytes at p (1 to 5) with the length in *len, or 0 with
 * *fault set. */
int scan_len(const uint8_t *p, size_t avail, uint32_t *len, HeaderFault *fault)
{
    *fault = kFine;
    if (p == nullptr || avail == 0) {
        *fault = kPastEnd;
        return 0;
    }
    if (p[0] < 0x80) {
        *len = p[0];
        return 1;
    }
    // For the first byte 80 this is 0: no length bytes follow, the length is 0 and the result 1.
    unsigned n = p[0] - 0x80u;
    if (n > 4) {
        *fault = kTooLong;
        return 0;
    }
    if (n + 1 > avail) {
        *fault = kPastEnd;
        return 0;
    }
    uint32_t value = 0;
    // 82 01 2C gives 1, then 1 * 256 + 44 = 300, and the function returns 3. Four bytes just fill
    // the 32 bits.
    for (unsigned i = 1; i <= n; i++)
        value = (value << 8) | p[i];
    *len = value;
    return (int)n + 1;
}

} // namespace

size_t tlv_tagsize(const uint8_t *p, size_t avail)
{
    HeaderFault fault;
    return scan_tag(p, avail, &fault);
}

int tlv_readlen(const uint8_t *p, size_t avail, uint32_t *len)
{
    HeaderFault fault;
    return len != nullptr ? scan_len(p, avail, len, &fault) : 0;
}

int tlv_gettag(const uint8_t *p, size_t avail, char *tag)
{
    if (p == nullptr || tag == nullptr || avail == 0)
        return 0;
    HeaderFault fault;
    size_t n = scan_tag(p, avail, &fault);
    if (fault == kTooLong)
        VQX_LOG("%sError: tag length not supported.\n");
    else if (fault == kPastEnd)
        VQX_LOG("%sError: tag runs past the end of the data.\n");
    if (n == 0)
        return 0;
    memcpy(tag, p, n);
    // n is at most 4, so at least one zero follows the tag, and the 5 bytes are fully set for the
    // copy in TLV_Extract.
    memset(tag + n, 0, kMaxTagBytes + 1 - n);
    return (int)strlen(tag);
}

int tlv_getlen(const uint8_t *p, size_t avail, uint32_t *len)
{
    if (p == nullptr || len == nullptr || avail == 0)
        return 0;
    HeaderFault fault;
    int n = scan_len(p, avail, len, &fault);
    if (fault == kTooLong)
        VQX_LOG("%sError: Unsupported lenlen: %u\n", p[0] - 0x80u);
    else if (fault == kPastEnd)
        VQX_LOG("%sError: length runs past the end of the data.\n");
    return n;
}

namespace {

constexpr const char *kExtract = "TLV_Extract";

/* Reads the tag and length of one TLV at src + *pos and checks that its value
 * ends by end; *pos then points at the value. 0, or (logged) bad_tag for a bad
 * tag and bad_tag + 1 for a bad length. */
int read_header(const uint8_t *src, size_t end, size_t *pos, char *tag, uint32_t *vlen,
                int bad_tag)
{
    int n = tlv_gettag(src + *pos, end - *pos, tag);
    if (n == 0) {
        VQX_LOG("%s%s: Invalid Tag\n", kExtract);
        return bad_tag;
    }
    *pos += (size_t)n;
    n = tlv_getlen(src + *pos, end - *pos, vlen);
    // n is tested first because *vlen is not set on failure. The length is compared with the bytes
    // left rather than added to *pos, so a huge declared length cannot wrap around.
    if (n == 0 || *vlen > end - *pos - (size_t)n) {
        VQX_LOG("%s%s: Invalid DOL Len\n", kExtract);
        return bad_tag + 1;
    }
    *pos += (size_t)n;
    return 0;
}

} // namespace

int TLV_Extract(const uint8_t *src, size_t srclen, unsigned index, char *tag,
                uint8_t *out, size_t size, uint32_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (src == nullptr) {
        VQX_LOG("%s%s: Invalid Src\n", kExtract);
        return 1;
    }
    if (tag == nullptr || len == nullptr || (out == nullptr && size > 0)) {
        VQX_LOG("%s%s: Invalid arguments\n", kExtract);
        return 1;
    }

    /* The outer TLV, after any padding; its value must lie inside srclen. */
    size_t pos = tlv_getpadding(src, srclen);
    char outer[kMaxTagBytes + 1];
    uint32_t outerlen = 0;
    // The base code 2 makes a bad outer tag 2 and a bad outer length 3; the inner call passes 4
    // for 4 and 5.
    int fault = read_header(src, srclen, &pos, outer, &outerlen, 2);
    if (fault != 0)
        return fault;
    // From here the walk is bounded by the outer value, so bytes after it within srclen are
    // ignored.
    const size_t end = pos + outerlen;

    pos += tlv_getpadding(src + pos, end - pos);
    // With index 2, E0 07 5A 01 11 00 57 01 22 starts at pos 2 with end 9. Element 5A is passed
    // over, the 00 after it skipped as padding, and 57 matches as count 2 with the value 22.
    for (unsigned count = 1; pos < end; count++) {
        char inner[kMaxTagBytes + 1];
        uint32_t vlen = 0;
        fault = read_header(src, end, &pos, inner, &vlen, 4);
        if (fault != 0)
            return fault;
        bool match = index != 0 ? count == index : strcmp(inner, tag) == 0;
        if (match) {
            // Ends the search at the first match, without trying later elements of the same tag;
            // *len stays 0.
            if (vlen > size) {
                VQX_LOG("%sError: not enough space provided for data.\n");
                return 6;
            }
            if (vlen > 0)
                memcpy(out, src + pos, vlen);
            *len = vlen;
            if (index != 0)
                memcpy(tag, inner, sizeof inner);
            return 0;
        }
        pos += vlen;
        pos += tlv_getpadding(src + pos, end - pos);
    }
    return 6;
}

int tlv_putlen(mbuf *buffer, uint32_t len)
{
    auto put = [buffer](uint8_t byte) { return mbuf_concat(buffer, &byte, 1) == 0; };
    // 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C.
    if (len >= 128 && !put(len >= 256 ? 0x82 : 0x81))
        return 1;
    if (len >= 256 && !put((uint8_t)(len >> 8)))
        return 2;
    if (!put((uint8_t)len))
        return 3;
    return 0;
}

int TLV_Append(mbuf *buffer, const char *tag, const void *value, uint32_t len)
{
    static const char *const fn = "TLV_Append";
    if (buffer == nullptr || mbuf_size(buffer) < 0 || mbuf_unitsize(buffer) != 1) {
        VQX_LOG("%s%s: Invalid Dst\n", fn);
        return -1;
    }
    size_t taglen = tag != nullptr ? strlen(tag) : 0;
    if (taglen == 0 || taglen > kMaxTagBytes) {
        VQX_LOG("%s%s: Invalid Tag\n", fn);
        return -2;
    }
    if (value == nullptr) {
        VQX_LOG("%s%s: Invalid Src\n", fn);
        return -3;
    }
    if (len > kMaxAppendLength) {
        VQX_LOG("%s%s: Insane Length %u\n", fn, len);
        return -10;
    }

    // Taken first so that the result counts only this TLV, not what the buffer already held.
    const int64_t before = mbuf_size(buffer);
    auto fail = [&](int code) {
        VQX_LOG("%s%s: Error not enough space in Dst %d\n", fn, -code);
        return code;
    };
    if (mbuf_concat(buffer, tag, (uint32_t)taglen) != 0)
        return fail(-4);
    switch (tlv_putlen(buffer, len)) {
    case 1:
        // tlv_putlen reports the form byte as 1 in both cases; the length tells whether it was 82
        // (-5) or 81 (-6).
        return fail(len >= 256 ? -5 : -6);
    case 2:
        return fail(-7);
    case 3:
        return fail(-8);
    }
    if (len > 0 && mbuf_concat(buffer, value, len) != 0)
        return fail(-9);
    return (int)(mbuf_size(buffer) - before);
}

int TLV_Respond(ResponseBlock *response, const char *tag, const void *value, uint32_t len)
{
    // A view over the response's own data array, starting at size 0: the TLV is built in place and
    // overwrites earlier data.
    mbuf out = {MBUF_ARRAY, 1, 0, sizeof response->data, response->data};
    int n = TLV_Append(&out, tag, value, len);
    // After a failure part of the TLV may already be in data; length 0 keeps it out of the
    // response.
    response->len = n < 0 ? 0 : n;
    return n < 0 ? n : 0;
}
