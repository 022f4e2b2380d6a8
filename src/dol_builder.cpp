/*
 * Tag lists, the DOL builders and the SRED tag policies (see dol_builder.h).
 *
 * Both kernels are served by one builder: a KernelSide names the kernel's
 * context, how a value is asked of it, and the few things the contactless
 * builder does differently (its log names, DFAE6B, the zero 9F03).
 */
#include "src/dol_builder.h"

#include "core/mbuf.h"
#include "core/wiped_bytes.h"
#include "platform/root.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/convert.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

const uint32_t SRED_list_of_tags[] = {
    0x56,     0x57,     0x5A,     0x9F46,   0x9F6B,   0xDF8107, 0xDF8111, 0xDF8113,
    0xDFDF41, 0xDFDF42, 0xFF8101, 0xFF8105, 0xFF8106, 0xFF812A, 0xFF812B,
};
const int SRED_number_of_tags = sizeof SRED_list_of_tags / sizeof SRED_list_of_tags[0];

namespace {

const uint32_t sred_allowed_tags[] = {0x56, 0x57, 0x5A, 0x9F46, 0x9F6B, 0xDFDF41, 0xDFDF42};

/* The number of a raw tag string of 1 to 4 bytes; 0 for anything else. */
uint32_t tag_number(const char *tag)
{
    if (tag == nullptr)
        return 0;
    size_t n = strnlen(tag, 5);
    if (n == 0 || n > 4)
        return 0;
    return LongFromByte(reinterpret_cast<const uint8_t *>(tag), n);
}

constexpr uint32_t TAG_PAN = 0x5A;
constexpr uint32_t TAG_TRACK2 = 0x57;
constexpr uint32_t TAG_CTLS_TRACK2 = 0x9F6B;
constexpr uint32_t TAG_PAN_SEQUENCE = 0x5F34;
constexpr uint32_t TAG_AMOUNT_OTHER = 0x9F03;
constexpr uint32_t PSEUDO_TRACK2 = 0xDFAE57;
constexpr uint32_t PSEUDO_CTLS_TRACK2 = 0xDFAE6B;
constexpr uint32_t PSEUDO_PAN = 0xDFAE5A;
constexpr uint32_t PSEUDO_PAN_TOKEN = 0xDFAE1B;
constexpr uint32_t PSEUDO_P2PE_DATA = 0xDFAE02;
constexpr uint32_t PSEUDO_P2PE_KSN = 0xDFAE03;
constexpr uint32_t PSEUDO_MAC = 0xDFAE06;

/* Pseudo-tags that stand for another kernel tag without any treatment. */
struct TagAlias {
    uint32_t written;
    uint32_t kernel;
};
const TagAlias plain_aliases[] = {
    {0xDF06, 0xFF0D},
    {0xDF07, 0xFF0E},
    {0xDF08, 0xFF0F},
    {0xDF29, 0x9F5B},
};

uint32_t plain_alias(uint32_t tag)
{
    for (const TagAlias &a : plain_aliases)
        if (a.written == tag)
            return a.kernel;
    return tag;
}

/* How one kernel is asked for values. */
struct KernelSide {
    bool contactless;
    void *context;
    const char *file_builder; /* log name of the file builder */
    const char *list_builder; /* log name of the in-memory builder */

    /* 0 with a view of the value, or non-zero when the kernel has no such object. */
    int fetch(uint32_t tag, const uint8_t **value, uint32_t *length) const
    {
        if (contactless) {
            EMV_CTLS_DATA_OBJECT o{};
            int rc = EMV_CTLS_ContextGetDataObject((EMV_CTLS_HANDLE)context, tag, &o);
            *value = o.value;
            *length = rc == 0 ? o.length : 0;
            return rc;
        }
        EMV_DATA_OBJECT o{};
        int rc = EMV_ContextGetDataObject((EMV_HANDLE)context, tag, &o);
        *value = o.value;
        *length = rc == 0 ? o.length : 0;
        return rc;
    }
    bool transaction_running() const { return contactless ? CTLSTxnInProgress : TxnInProgress; }
};

KernelSide contact_side(EMV_HANDLE context)
{
    return {false, context, "BuildDOLFromFile", "BuildDOL"};
}

KernelSide contactless_side(EMV_CTLS_HANDLE context)
{
    return {true, context, "BuildCTLSDOLFromFile", "BuildCTLSDOL"};
}

/* ---- Tag list files ---- */

std::string config_path(const char *filename)
{
    return std::string(EMV_CONFIG_DIR) + "/" + filename;
}

bool config_readable(const char *filename)
{
    return vqx_access(config_path(filename).c_str(), R_OK) == 0;
}

/* The longest list file name a path is built for. */
constexpr size_t LIST_NAME_MAX = 73;

/* Calls each(raw tag, line text) for the tags of the list file, in order,
 * until each returns false, the list ends or a line is bad. A file that cannot
 * be opened is replaced by TDOL.CFG of the same folder. */
void for_each_listed_tag(const char *filename,
                         const std::function<bool(const char *, const char *)> &each)
{
    if (filename == nullptr)
        return;
    if (strlen(filename) > LIST_NAME_MAX) {
        VQX_LOG("%sfilename: %s %s is too long!\n", EMV_CONFIG_DIR, filename);
        return;
    }
    FILE *f = vqx_fopen(config_path(filename).c_str(), "re");
    if (f == nullptr) {
        VQX_LOG("%sfilename: %s NOT FOUND\n", config_path(filename).c_str());
        f = vqx_fopen(config_path("TDOL.CFG").c_str(), "re");
        if (f == nullptr)
            return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = '\0';
        if (n == 0 || line[0] == '$') {
            VQX_LOG("%sEnd of config\n");
            break;
        }
        /* One tag of 1 to 4 bytes in whole hexadecimal pairs. */
        uint8_t raw[4];
        bool hex = strspn(line, "0123456789abcdefABCDEF") == (size_t)n;
        if (!hex || n % 2 != 0 || n > 8 || FromHEX(raw, line) != (int)(n / 2)) {
            VQX_LOG("%sbad config\n");
            break;
        }
        char tag[5] = {};
        memcpy(tag, raw, (size_t)n / 2);
        if (strlen(tag) != (size_t)n / 2) { /* a zero byte inside the tag */
            VQX_LOG("%sbad config\n");
            break;
        }
        if (!each(tag, line))
            break;
    }
    free(line);
    fclose(f);
}

/* Appends one element whole: an element that does not fit leaves nothing of
 * itself behind, so what was built stays a run of whole elements. */
bool append_whole(mbuf *out, const char *tag, const uint8_t *value, uint32_t length)
{
    int64_t before = mbuf_size(out);
    if (TLV_Append(out, tag, value, length) >= 0)
        return true;
    if (before >= 0)
        mbuf_updatesize(out, (uint32_t)before);
    return false;
}

/* ---- Masking ---- */

/* Replaces the 7th up to the 5th-last of digits PAN digits at text by F when
 * there are more than 10. */
void mask_pan_digits(char *text, size_t digits)
{
    if (digits <= 10)
        return;
    for (size_t i = 6; i < digits - 4; i++)
        text[i] = 'F';
}

/* Back to bytes; the text has an even number of hex digits. */
void text_bytes(const char *text, size_t digits, uint8_t *out)
{
    for (size_t i = 0; i < digits / 2; i++) {
        auto nibble = [](char c) { return (uint8_t)(c <= '9' ? c - '0' : c - 'A' + 10); };
        out[i] = (uint8_t)(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
}

/* The PAN with its middle digits replaced (a trailing F pad is not a digit). */
void mask_pan(uint8_t *value, uint32_t length)
{
    WipedBytes text(length * 2 + 1);
    char *t = reinterpret_cast<char *>(text.data());
    ToHEX(t, text.size(), value, length);
    size_t digits = length * 2;
    if (digits > 0 && t[digits - 1] == 'F') {
        VQX_LOG("%smpan is padded\n");
        digits--;
    }
    mask_pan_digits(t, digits);
    text_bytes(t, length * 2, value);
}

/* Track 2 equivalent data with the PAN's middle digits and everything after
 * the expiry date and service code replaced; OP_Track2 keeps the unmasked
 * text. false when the separator is missing. */
bool mask_track2(uint8_t *value, uint32_t length, bool contact)
{
    constexpr uint32_t TRACK2_MAX = 19;
    if (length > TRACK2_MAX)
        length = TRACK2_MAX;
    char t[2 * TRACK2_MAX + 1] = {};
    ToHEX(t, sizeof t, value, length);
    explicit_bzero(OP_Track2, sizeof OP_Track2);
    memcpy(OP_Track2, t, strlen(t));
    char *separator = strchr(t, 'D');
    if (separator == nullptr) {
        VQX_LOG("%sField Seperator not found in ICC T2, data corrupt!\n");
        explicit_bzero(t, sizeof t);
        return false;
    }
    size_t pan_digits = (size_t)(separator - t);
    mask_pan_digits(t, pan_digits);
    size_t first_masked = pan_digits + 1 + 4 + 3;
    if (contact) {
        VQX_LOG("%sPAN mpanlen = %d.\n", (int)pan_digits);
        VQX_LOG("%sCVV mpanlen = %d.\n", (int)first_masked);
    }
    for (size_t i = first_masked; i < length * 2; i++)
        t[i] = 'F';
    text_bytes(t, length * 2, value);
    explicit_bzero(t, sizeof t);
    return true;
}

/* ---- Values made on demand ---- */

/* Set while the MAC list is built, so that a MAC list naming DFAE06 does not
 * make a MAC within a MAC without end. */
bool building_mac_list;

void store_p2pe_result(const uint8_t *cipher, int cipher_length, const uint8_t *ksn)
{
    tlvPutData("\xDF\xAE\x02", cipher, (uint32_t)cipher_length);
    tlvPutData("\xDF\xAE\x03", ksn, 10);
    memcpy(OP_SRED_Data, cipher, (size_t)cipher_length);
    OP_SRED_Data_len = cipher_length;
    memcpy(OP_SRED_KSN, ksn, sizeof OP_SRED_KSN);
}

/* DFAE02 and DFAE03 from the tags of P2PEDOL.CFG, into the pool. */
void make_p2pe_data(const KernelSide &kernel)
{
    if ((GetP2PEStatus() & 0x04) == 0 || !config_readable("P2PEDOL.CFG"))
        return;
    VQX_LOG("%s*** Encrypting P2PE Data ***\n");
    char list[256];
    if (SRED_GetDOLFromFile("P2PEDOL.CFG", list, sizeof list) <= 0)
        return;
    uint8_t cipher[sizeof OP_SRED_Data];
    uint8_t ksn[10];
    int cipher_length = sizeof cipher, ksn_length = sizeof ksn;
    if (P2PE_Encrypt_Data(kernel.context, list, cipher, &cipher_length, ksn, &ksn_length) == 0)
        store_p2pe_result(cipher, cipher_length, ksn);
}

void build_file(const KernelSide &kernel, const char *filename, mbuf *out, int unrestricted);

/* DFAE06, the MAC over the data of MACDOL.CFG, into the pool. */
void make_mac(const KernelSide &kernel)
{
    if (building_mac_list || !config_readable("MACDOL.CFG"))
        return;
    VQX_LOG("%s*** Building MAC Data ***\n");
    uint8_t ksn[10];
    if (get_ksn_for_mac(ksn) != 0)
        return;
    WipedBytes data(1024);
    mbuf list = {MBUF_BUFFER, 1, 0, 1024, data.data()};
    building_mac_list = true;
    build_file(kernel, "MACDOL.CFG", &list, 1);
    building_mac_list = false;
    VQX_LOG(kernel.contactless ? "%s%s: BuildCTLSDOLFromFile(MACDOL.CFG) return len = %d.\n"
                               : "%s%s: BuildDOLFromFile(MACDOL.CFG) return len = %d.\n",
            kernel.file_builder, (int)mbuf_size(&list));
    uint8_t mac_bytes[32];
    mbuf mac = {MBUF_BUFFER, 1, 0, sizeof mac_bytes, mac_bytes};
    if (mbuf_size(&list) > 0 && generate_mac(&list, &mac, ksn) == 0) {
        VQX_LOG("%s*** Got MAC ***\n");
        debug_buffer("MAC: ", mac_bytes, (int)mbuf_size(&mac));
        tlvPutData("\xDF\xAE\x06", mac_bytes, (uint32_t)mbuf_size(&mac));
    } else {
        VQX_LOG("%s*** FAILED TO GENERATE MAC ***\n");
    }
}

/* The PAN token of a PAN: TDES-ECB under the PAN-token key of a 16-byte block
 * holding the PAN up to its 15th byte and the PAN sequence number. */
bool pan_token(const KernelSide &kernel, const uint8_t *pan, uint32_t length, uint8_t *token,
               uint32_t *token_length)
{
    if (length < 6 || length > 10) {
        VQX_LOG("%sPAN Token requested, PAN length invalid: %d.\n", (int)length);
        return false;
    }
    WipedBytes block(16);
    memcpy(block.data() + 15 - length, pan, length);
    const uint8_t *sequence = nullptr;
    uint32_t sequence_length = 0;
    if (kernel.fetch(TAG_PAN_SEQUENCE, &sequence, &sequence_length) == 0 && sequence_length > 0) {
        block.data()[15] = sequence[0];
        VQX_LOG("%sPAN Sequence number appended\n");
    } else {
        VQX_LOG("%sPAN Sequence number not available\n");
    }
    mbuf in = {MBUF_BUFFER, 1, 16, 16, block.data()};
    mbuf out = {MBUF_BUFFER, 1, 0, 32, token};
    if (data_encrypt_3des_static_ecb(&in, &out) != 0) {
        VQX_LOG("%sError failed to create PAN token\n");
        return false;
    }
    if (mbuf_size(&out) <= 0 || mbuf_size(&out) > 255) {
        VQX_LOG("%sError invalid PAN token size\n");
        return false;
    }
    *token_length = (uint32_t)mbuf_size(&out);
    return true;
}

/* The kernel tag whose value a written tag of a file list stands for. */
uint32_t file_kernel_tag(const KernelSide &kernel, uint32_t written)
{
    switch (written) {
    case PSEUDO_TRACK2:
        return TAG_TRACK2;
    case PSEUDO_CTLS_TRACK2:
        return kernel.contactless ? TAG_CTLS_TRACK2 : written;
    case PSEUDO_PAN:
        return TAG_PAN;
    case PSEUDO_PAN_TOKEN:
        return MC_PAN_TOKEN_ALLOWED() ? TAG_PAN : written;
    default:
        return plain_alias(written);
    }
}

/* Appends one tag of a file list; false ends the list. */
bool build_file_tag(const KernelSide &kernel, const char *tag, const char *text, mbuf *out,
                    int unrestricted)
{
    uint32_t written = tag_number(tag);
    uint32_t from = file_kernel_tag(kernel, written);
    if (!unrestricted && SRED_RestrictedTag(tag)) {
        VQX_LOG("%sAccess denied for %s due to SRED\n", text);
        return true;
    }
    /* The value: the kernel's, else the pool's, else made on demand. */
    WipedBytes value(255);
    uint32_t length = 0;
    const uint8_t *view = nullptr;
    if (kernel.fetch(from, &view, &length) == 0 && length > 0 && length <= value.size()) {
        memcpy(value.data(), view, length);
    } else {
        length = 0;
        auto from_pool = [&] {
            return tlvGetData(tag, value.data(), value.size(), &length) == 0 && length > 0;
        };
        if (!from_pool()) {
            length = 0;
            if (written == PSEUDO_P2PE_DATA || written == PSEUDO_P2PE_KSN)
                make_p2pe_data(kernel);
            else if (written == PSEUDO_MAC)
                make_mac(kernel);
            if (!from_pool())
                length = 0;
        }
        if (length == 0 && kernel.contactless && from == TAG_AMOUNT_OTHER) {
            VQX_LOG("%sBuildCTLSDOLFromFile_Amount other set to '0x00'\n");
            length = 6;
        }
    }
    if (length == 0) {
        VQX_LOG("%sNO Data for %s\n", text);
        return true;
    }
    switch (written) {
    case PSEUDO_PAN_TOKEN:
        if (from == TAG_PAN) {
            uint8_t token[32];
            uint32_t token_length = 0;
            if (!pan_token(kernel, value.data(), length, token, &token_length))
                return true;
            memcpy(value.data(), token, token_length);
            length = token_length;
        }
        break;
    case PSEUDO_CTLS_TRACK2:
        if (!kernel.contactless)
            break;
        [[fallthrough]];
    case PSEUDO_TRACK2:
        if (length > 19)
            length = 19;
        if (!mask_track2(value.data(), length, !kernel.contactless))
            return false;
        break;
    case PSEUDO_PAN:
        mask_pan(value.data(), length);
        break;
    default:
        break;
    }
    if (!append_whole(out, tag, value.data(), length)) {
        VQX_LOG("%sTLV_Append ERROR\n");
        return false;
    }
    return true;
}

void build_file(const KernelSide &kernel, const char *filename, mbuf *out, int unrestricted)
{
    VQX_LOG("%s%s\n", kernel.file_builder);
    int64_t before = mbuf_size(out);
    for_each_listed_tag(filename, [&](const char *tag, const char *text) {
        return build_file_tag(kernel, tag, text, out, unrestricted);
    });
    VQX_LOG("%s%s: filename %s - built %d byte DOL\n", kernel.file_builder,
            filename ? filename : "", (int)(mbuf_size(out) - before));
}

/* ---- In-memory lists ---- */

int build_list(const KernelSide &kernel, const char *taglist, uint8_t *out, int *length)
{
    VQX_LOG("%s%s\n", kernel.list_builder);
    if (length == nullptr)
        return 0;
    if (out == nullptr || *length < 0 || taglist == nullptr) {
        VQX_LOG("%sBuildDOL invalid mbuf_size!\n");
        *length = 0;
        return 0;
    }
    mbuf dol = {MBUF_BUFFER, 1, 0, (uint32_t)*length, out};
    constexpr uint32_t VALUE_MAX = 512;
    WipedBytes value(VALUE_MAX);
    size_t avail = strlen(taglist);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(taglist);
    while (avail > 0) {
        size_t n = tlv_tagsize(p, avail);
        if (n == 0 || n > 4) {
            VQX_LOG("%sEnd of DOL\n");
            break;
        }
        char tag[5] = {};
        memcpy(tag, p, n);
        p += n;
        avail -= n;
        uint32_t from = plain_alias(tag_number(tag));
        uint32_t len = 0;
        bool from_kernel = false;
        if (kernel.transaction_running()) {
            const uint8_t *view = nullptr;
            if (kernel.fetch(from, &view, &len) == 0) {
                if (len == 0)
                    continue;
                if (len > VALUE_MAX) {
                    VQX_LOG("%sBuildDOL ERROR prevented buffer overflow with %d\n", (int)len);
                } else {
                    memcpy(value.data(), view, len);
                    from_kernel = true;
                }
            }
        }
        if (!from_kernel && tlvGetData(tag, value.data(), value.size(), &len) != 0)
            len = 0;
        if (len == 0) {
            debug_buffer("NO Data for tag ", tag, (int)n);
            continue;
        }
        if (!append_whole(&dol, tag, value.data(), len)) {
            VQX_LOG("%sTLV_Append ERROR\n");
            break;
        }
    }
    *length = (int)mbuf_size(&dol);
    VQX_LOG("%s%s: filename %s - built %d byte DOL\n", kernel.list_builder, "", *length);
    return 0;
}

/* The ICC PIN encipherment public key certificate. It is laid out as the ICC
 * public key certificate 9F46 of SRED_list_of_tags: recovered with the issuer
 * key (from 90, 92 and 9F32 and a public CA key), its bytes 2 to 11 are the
 * PAN. */
constexpr uint32_t TAG_PIN_KEY_CERTIFICATE = 0x9F2D;

/* Card data that SRED_list_of_tags leaves out: the track 1 and track 2
 * discretionary data (sensitive authentication data) and the PIN
 * encipherment key certificate. */
bool unlisted_card_data(uint32_t tag)
{
    return tag == 0x9F1F || tag == 0x9F20 || tag == TAG_PIN_KEY_CERTIFICATE;
}

} // namespace

int SRED_ListedTag(uint32_t tag)
{
    if (unlisted_card_data(tag))
        return Environment.sred_enforced != 0 ? 1 : 0;
    for (int i = 0; i < SRED_number_of_tags; i++)
        if (SRED_list_of_tags[i] == tag)
            return 1;
    return 0;
}

int SRED_InForce(void)
{
    return Environment.sred_enforced != 0 || (GetP2PEStatus() & 0x04) != 0 ? 1 : 0;
}

namespace {

/* Deeper nesting than this is taken as data that does not parse. */
constexpr int kMaxTlvDepth = 16;

/* Reads the header of the element at pos of the size bytes at p (pos <
 * size): its tag's size, the header's size and the value's length. false
 * when the tag or the length cannot be read or the value runs past the end. */
bool element_header(const uint8_t *p, size_t size, size_t pos, size_t *tag_size,
                    size_t *header, uint32_t *length)
{
    *tag_size = tlv_tagsize(p + pos, size - pos);
    if (*tag_size == 0)
        return false;
    int n = tlv_readlen(p + pos + *tag_size, size - pos - *tag_size, length);
    *header = *tag_size + (size_t)n;
    return n != 0 && *length <= size - pos - *header;
}

/* Whether the size bytes at p hold a listed tag or other card data
 * (unlisted_card_data, on a test terminal too) at any depth or fail to parse
 * as BER-TLV elements. Only 00 counts as padding
 * between elements: FF starts the kernels' restricted templates (FF8101 ...). */
bool listed_or_unparsed(const uint8_t *p, size_t size, int depth)
{
    if (depth > kMaxTlvDepth)
        return true;
    size_t pos = 0;
    while (pos < size) {
        if (p[pos] == 0x00) {
            pos++;
            continue;
        }
        size_t tag_size = 0, header = 0;
        uint32_t length = 0;
        if (!element_header(p, size, pos, &tag_size, &header, &length))
            return true;
        const uint32_t tag = LongFromByte(p + pos, tag_size);
        if (SRED_ListedTag(tag) || unlisted_card_data(tag))
            return true;
        if ((p[pos] & 0x20) != 0 && listed_or_unparsed(p + pos + header, length, depth + 1))
            return true;
        pos += header + length;
    }
    return false;
}

} // namespace

int SRED_RestrictedTag(const char *tag)
{
    /* The list first: the key status is asked only for listed tags. */
    if (!SRED_ListedTag(tag_number(tag)))
        return 0;
    return SRED_InForce() ? 1 : 0;
}

int SRED_RestrictedData(const uint8_t *data, size_t length)
{
    if (data == nullptr || length == 0 || !SRED_InForce())
        return 0;
    return listed_or_unparsed(data, length, 0) ? 1 : 0;
}

namespace {

/* The fewest digits of a PAN: a run of as many digits could be one. */
constexpr size_t PAN_MIN_DIGITS = 12;

/* Whether the last two bytes of an answer can be an ISO 7816 status word
 * (SW1 61 to 6F or 90 to 9F). n >= 2. */
bool ends_in_status_word(const uint8_t *answer, size_t n)
{
    uint8_t sw1 = answer[n - 2];
    return (sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F);
}


/* Runs of digits that could be a PAN, over bytes taken in order: ASCII
 * digits byte by byte (a stripe image, a PAN as text) and BCD digits nibble
 * by nibble (a PAN read past its tag; one padded with F starts or ends on a
 * half byte). An ASCII digit is two BCD digits too, so the ASCII run tells
 * only where BCD digits are not judged (an AID's value). */
class DigitRuns {
public:
    /* Takes n more bytes; bcd false: BCD digits in them are not judged (and
     * cut a BCD run). True once a run is as long as a PAN. */
    bool take(const uint8_t *p, size_t n, bool bcd)
    {
        for (size_t i = 0; i < n; i++)
            if (step(&ascii_, p[i] >= '0' && p[i] <= '9') || step(&bcd_, bcd && (p[i] >> 4) <= 9) ||
                step(&bcd_, bcd && (p[i] & 0x0F) <= 9))
                return true;
        return false;
    }

private:
    static bool step(size_t *run, bool digit)
    {
        *run = digit ? *run + 1 : 0;
        return *run >= PAN_MIN_DIGITS;
    }
    size_t ascii_ = 0;
    size_t bcd_ = 0;
};

/* Whether an element is an application identifier whose BCD digits are not
 * judged: 4F, 84 or 9F06 with 5 to 16 bytes whose first nibble is A to F (an
 * internationally registered, national or proprietary AID). AIDs hold long
 * runs of BCD digits and no card data. One whose first nibble is a digit
 * begins with an issuer number as a PAN does and is judged like any value. */
bool aid_element(uint32_t tag, const uint8_t *value, uint32_t len)
{
    return (tag == 0x4F || tag == 0x84 || tag == 0x9F06) && len >= 5 && len <= 16 &&
           (value[0] >> 4) > 9;
}

/* Takes the bytes of BER-TLV data into runs in order -- 00 padding, headers
 * and values, constructed elements walked -- and tells whether a run is as
 * long as a PAN or the data do not read whole. Only 00 is padding, as for
 * SRED_RestrictedData; an element whose tag starts with FF (a kernel's
 * template, no card's answer) counts as not read. */
bool digit_run_in(const uint8_t *p, size_t n, int depth, DigitRuns *runs)
{
    if (depth > kMaxTlvDepth)
        return true;
    size_t pos = 0;
    while (pos < n) {
        if (p[pos] == 0x00) {
            if (runs->take(p + pos, 1, true))
                return true;
            pos++;
            continue;
        }
        size_t tag_size = 0, header = 0;
        uint32_t len = 0;
        if (p[pos] == 0xFF || !element_header(p, n, pos, &tag_size, &header, &len))
            return true;
        const uint8_t *value = p + pos + header;
        if (runs->take(p + pos, header, true))
            return true;
        bool run = (p[pos] & 0x20) != 0
                       ? digit_run_in(value, len, depth + 1, runs)
                       : runs->take(value, len,
                                    !aid_element(LongFromByte(p + pos, tag_size), value, len));
        if (run)
            return true;
        pos += header + len;
    }
    return false;
}

} // namespace

int SRED_WindowCommand(const uint8_t *command, size_t n)
{
    if (command == nullptr || n < 2)
        return 0;
    switch (command[1]) {
    case 0xC0:
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
    case 0xCA:
    case 0xCB:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xC2:
    case 0xC3:
    case 0xCC:
    case 0xCD:
        return 1;
    default:
        return 0;
    }
}

int SRED_CardAnswerEndsInStatusWord(const uint8_t *answer, size_t n)
{
    return answer != nullptr && n >= 2 && ends_in_status_word(answer, n) ? 1 : 0;
}

int SRED_CardAnswerMayHoldCardData(const uint8_t *command, size_t command_len,
                                   const uint8_t *answer, size_t n)
{
    if (answer == nullptr || n == 0)
        return 0;
    /* A status word alone holds nothing. */
    if (n == 2 && ends_in_status_word(answer, n))
        return 0;
    /* A window of what the card holds is never judged by its bytes: any
     * bytes of a PAN can read as harmless elements once cut at the host's
     * chosen offset. */
    if (SRED_WindowCommand(command, command_len))
        return 1;
    if (n <= 2)
        return 0;
    /* The structure is read without the status word; the digit runs are
     * counted over every byte, so that the last two cannot hide digits of
     * an answer that has none. */
    size_t data = ends_in_status_word(answer, n) ? n - 2 : n;
    if (SRED_RestrictedData(answer, data) != 0)
        return 1;
    DigitRuns runs;
    return digit_run_in(answer, data, 0, &runs) || runs.take(answer + data, n - data, true) ? 1
                                                                                            : 0;
}

int SRED_AllowedTag(const char *tag)
{
    uint32_t number = tag_number(tag);
    /* Card data on a production terminal as 9F46 is, and so encrypted as it is. */
    if (number == TAG_PIN_KEY_CERTIFICATE)
        return Environment.sred_enforced != 0 ? 1 : 0;
    for (uint32_t t : sred_allowed_tags)
        if (t == number)
            return 1;
    return 0;
}

int SRED_EraseSensitiveTags(int (*erase)(uint32_t tag))
{
    /* 9F2D first: the result stays that of the list's last tag. */
    if (Environment.sred_enforced)
        erase(TAG_PIN_KEY_CERTIFICATE);
    int rc = 0;
    for (int i = 0; i < SRED_number_of_tags; i++)
        rc = erase(SRED_list_of_tags[i]);
    return rc;
}

int ICC_AllowedTag(uint32_t tag)
{
    return tag == 0x9F17 || tag == 0x9F50 || tag == 0x9F58 || (tag >= 0x9F70 && tag <= 0x9F79);
}

namespace {

/* Whether the certificate allows PAN tokens: -1 until first asked. */
int pan_token_allowed = -1;

} // namespace

int MC_PAN_TOKEN_ALLOWED(void)
{
    if (pan_token_allowed < 0) {
        pan_token_allowed = keySignMainUserOrganisationIs("Tavix Systems Ltd") ||
                          keySignMainUserOrganisationIs("MasterCard International Incorporated")
                      ? 1
                      : 0;
        VQX_LOG("%sMC_PAN_TOKEN_ALLOWED() == %d\n", pan_token_allowed);
    }
    return pan_token_allowed;
}

void MC_PAN_TOKEN_ALLOWED_forget(void)
{
    pan_token_allowed = -1;
}

void BuildDOLFromFile(EMV_HANDLE context, const char *filename, mbuf *out, int unrestricted)
{
    build_file(contact_side(context), filename, out, unrestricted);
}

void BuildCTLSDOLFromFile(EMV_CTLS_HANDLE context, const char *filename, mbuf *out,
                          int unrestricted)
{
    build_file(contactless_side(context), filename, out, unrestricted);
}

int BuildDOL(EMV_HANDLE context, const char *taglist, uint8_t *out, int *length)
{
    return build_list(contact_side(context), taglist, out, length);
}

int BuildCTLSDOL(EMV_CTLS_HANDLE context, const char *taglist, uint8_t *out, int *length)
{
    return build_list(contactless_side(context), taglist, out, length);
}

int emvL2_GetDOL(EMV_HANDLE context, const char *taglist, uint8_t *out, int *length)
{
    int rc = BuildDOL(context, taglist, out, length);
    if (rc != 0 && length != nullptr)
        *length = 0;
    return rc;
}

int CTLS_GetDOL(EMV_CTLS_HANDLE context, const char *taglist, uint8_t *out, int *length)
{
    int rc = BuildCTLSDOL(context, taglist, out, length);
    if (rc != 0 && length != nullptr)
        *length = 0;
    return rc;
}

int SRED_GetDOLFromFile(const char *filename, char *list, int capacity)
{
    VQX_LOG("%s%s\n", "SRED_GetDOLFromFile");
    if (list == nullptr || capacity <= 0)
        return 0;
    list[0] = '\0';
    int used = 0;
    for_each_listed_tag(filename, [&](const char *tag, const char *text) {
        if (!SRED_AllowedTag(tag)) {
            VQX_LOG("%sSRED Encryption denied for %s\n", text);
            return true;
        }
        int n = (int)strlen(tag);
        if (used + n >= capacity) {
            VQX_LOG("%sno space in dol %s for %s\n", filename, text);
            return true;
        }
        memcpy(list + used, tag, (size_t)n);
        used += n;
        list[used] = '\0';
        return true;
    });
    if (used > 0)
        debug_buffer("Got DOL: ", list, used);
    else
        VQX_LOG("%s%s: NO DOL CONFIGURED\n", "SRED_GetDOLFromFile");
    return used;
}
