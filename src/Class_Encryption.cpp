/*
 * Command class EE and the P2PE routines (see Class_Encryption.h).
 */
#include "src/Class_Encryption.h"

#include "core/mbuf.h"
#include "core/timestamp.h"
#include "core/wiped_bytes.h"
#include "platform/root.h"
#include "src/Class_Base.h"
#include "src/Class_EMV.h"
#include "src/VQXConfig.h"
#include "src/dol_builder.h"
#include "src/emvL2wrapper.h"
#include "src/host_block.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cerrno>
#include <iterator>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <unistd.h>

// Dispatches the instructions of a command class to handlers that encrypt card data, sign the
// date, check and make file MACs and run the two phases of key injection; the encryption is also
// open to other modules. A handler with several points of failure leaves its work to an inner
// function returning 0 or an SW2, which answer turns into status words. Encryption starts with the
// SRED key check, then pads the data to whole 8-byte blocks, calls encrypt_sred_data and hands
// back cipher text with its KSN. Tag lists are built by the contact or contactless kernel, as
// iccmode says. The OP_SRED variables keep the cipher text and KSN last produced by P2PE_Magdata.
uint8_t OP_SRED_Data[256];
int OP_SRED_Data_len;
uint8_t OP_SRED_KSN[10];
// E1 and E2 call their phase through these two pointers, so the routine behind either can be
// exchanged at run time. Both must accept TEMP_FILES_DIR as the folder and return a code that
// phase_answers can map.
int (*p2pe_initialise_phase)(const char *folder) = initialise_key_injection;
int (*p2pe_import_phase)(const char *folder) = install_keys_from_dir;

namespace {

constexpr char TEMP_FILES_DIR[] = "/home/zazu-zavu/VQXtempfiles/";
constexpr uint8_t STATUS_SRED_KEY = 0x04;
constexpr int KSN_SIZE = 10;

// Empties the response before setting the status, so data a handler had already written does not
// go out with an error.
void fail(ResponseBlock *resp, uint8_t sw2)
{
    resp->len = 0;
    set_sw(resp, 0x9F, sw2);
}

/* Answers the outcome of a handler: data and 90 00, or 9F and sw2. */
void answer(ResponseBlock *resp, uint8_t sw2)
{
    if (sw2 == 0)
        set_sw(resp, 0x90, 0x00);
    else
        fail(resp, sw2);
}

bool sred_key_installed(void)
{
    return (GetP2PEStatus() & STATUS_SRED_KEY) != 0;
}

/* Plain card data goes to the log only while SRED is not enforced. */
void dump_unless_forced(const char *label, const void *data, int length)
{
    if (Environment.sred_enforced == 0)
        debug_buffer(label, data, length);
}

/* Appends 00 bytes up to a multiple of 8: the new length, or -1 when the
 * capacity cannot take it. */
int pad_to_blocks(uint8_t *data, int length, int capacity)
{
    // Rounds up to the next multiple of 8: 13 gives 20 / 8 * 8 = 16 and three zero bytes, while 16
    // and 0 stay as they are. The old length is not recorded, so the padding cannot be told from
    // zero bytes that end the data.
    int padded = (length + 7) / 8 * 8;
    if (padded > capacity)
        return -1;
    memset(data + length, 0, (size_t)(padded - length));
    return padded;
}

/* What each routine makes of a failure of encrypt_sred_data. */
struct EncryptFailure {
    int code; /* 0: any other failure */
    const char *text;
    int data_result;
    uint8_t e3_sw2;
    int magdata_result;
    int buffer_result;
};
// One row for each failure told apart, one column for each routine. KEY_CRYPT_FAILED, for example,
// is 229 from P2PE_Encrypt_Data, 9F E5 from instruction E3, 4 from P2PE_Magdata and 7 from
// P2PE_Encrypt_Buffer. The row with code 0 must stay last: it ends the search in encrypt_failure,
// and P2PE_Magdata picks it by position.
const EncryptFailure encrypt_failures[] = {
    {KEY_DUKPT_INIT_FAILED, "load_dukpt_initial_key error", 227, 0xE3, 2, 5},
    {KEY_DUKPT_LOAD_FAILED, "load_dukpt_key error", 228, 0xE4, 3, 6},
    {KEY_CRYPT_FAILED, "encrypt_buffer error", 229, 0xE5, 4, 7},
    {0, nullptr, 230, 0xE6, 5, 8},
};

/* Finds the row of code and logs it: with the owner's name for the tag-list
 * routines, with the time prefix alone for the others. */
const EncryptFailure &encrypt_failure(int code, const char *owner)
{
    // The search needs no bound because the row with code 0 stops it. A code without a row of its
    // own therefore gets 230, E6, 5 or 8, and its number is found only in the log.
    const EncryptFailure *row = encrypt_failures;
    while (row->code != 0 && row->code != code)
        row++;
    if (owner != nullptr)
        VQX_LOG("%s%s(): %s %d\n", owner, row->text ? row->text : "Key error", code);
    else
        VQX_LOG("%s%s %d\n", row->text ? row->text : "encrypt_buffer error", code);
    return *row;
}

/* Builds the data of a raw tag list from the kernel of the current interface. */
int build_tag_list(void *context, const char *taglist, uint8_t *out, int capacity)
{
    // length goes in as the capacity of out and comes back as the number of bytes built. The
    // context is an untyped pointer cast according to iccmode, so a caller must pass the handle of
    // the interface that iccmode names at that moment.
    int length = capacity;
    if (iccmode == 1)
        emvL2_GetDOL((EMV_HANDLE)context, taglist, out, &length);
    else
        CTLS_GetDOL((EMV_CTLS_HANDLE)context, taglist, out, &length);
    return length;
}

// Chooses by the same test of iccmode as build_tag_list, which keeps handle and cast in step when
// the two are used together.
void *current_kernel_context(void)
{
    return iccmode == 1 ? (void *)hEMV : (void *)transact.context;
}

/* Wraps inner (a byte mbuf) as the template EE of the response: 0 or -1. */
int respond_ee(ResponseBlock *resp, mbuf *inner)
{
    return TLV_Respond(resp, "\xEE", mbuf_begin(inner), (uint32_t)mbuf_size(inner)) == 0 ? 0 : -1;
}

/* ---- 1A: the signed date ---- */

constexpr int SIGNED_BLOCK_MAX = 256;
/* The fixed fields, the hash and the trailer take 53 bytes. */
constexpr int SIGNED_BLOCK_MIN = 53;

// Packs the last two decimal digits into one byte: 47 gives 0x47. Hundreds are dropped, and the
// value must not be negative.
uint8_t bcd(int value)
{
    return (uint8_t)((value / 10 % 10) << 4 | value % 10);
}

void bcd_date(uint8_t *out, int year, int month, int day)
{
    out[0] = bcd(year % 100);
    out[1] = bcd(month);
    out[2] = bcd(day);
}

/* The block of L bytes over today's date; false when a step fails. */
bool build_date_block(uint8_t *block, int L)
{
    // The clock is divided down from nanoseconds to seconds, and localtime_r makes the date that
    // of the device's time zone, not UTC.
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm t {};
    if (localtime_r(&now, &t) == nullptr)
        return false;
    // Filling first makes BB the padding between the fixed fields, which end at byte 31, and the
    // hash. With L = 128 the hash starts at 107, so bytes 32 to 106 stay BB; with L = 53 there is
    // no padding at all.
    memset(block, 0xBB, SIGNED_BLOCK_MAX);
    block[0] = 0x6A;
    block[1] = 0xF0;
    char serial[16] = {};
    GetTruncatedSerialNumber(serial, sizeof serial);
    // Exactly 8 bytes are taken whatever the length of the serial number. The cleared buffer makes
    // the rest zero when the number is shorter.
    memcpy(block + 2, serial, 8);
    /* A year on from today; 29 February has no such day, 28 February has. */
    int year = t.tm_year + 1900, month = t.tm_mon + 1, day = t.tm_mday;
    bcd_date(block + 10, year + 1, month, month == 2 && day == 29 ? 28 : day);
    memset(block + 13, 0, 3);
    block[16] = 0x01;
    block[17] = 0x01;
    block[18] = 0x0D;
    block[19] = 0x08;
    // Eight fresh random bytes make two blocks built on the same day differ, and so their
    // signatures too.
    if (RAND_bytes(block + 20, 8) != 1) {
        VQX_LOG("%sRandom bytes failed\n");
        return false;
    }
    bcd_date(block + 28, year, month, day);
    block[31] = (uint8_t)((t.tm_wday + 6) % 7); /* 0 Monday .. 6 Sunday */
    unsigned int n = 0;
    // The hash covers bytes 1 to L - 22 and is stored right behind them, in the 20 bytes up to L -
    // 2. For L = 128 that is bytes 1 to 106 hashed into 107 to 126. Byte 0 and the trailer are
    // left out, and every field must be in place before this call.
    if (EVP_Digest(block + 1, (size_t)(L - 22), block + L - 21, &n, EVP_sha1(), nullptr) != 1) {
        VQX_LOG("%sSHA1 Failed\n");
        return false;
    }
    block[L - 1] = 0xBC;
    VQX_LOG("%sSHA1 Created\n");
    VQX_LOG("%splain text len = %d.\n", L);
    return true;
}

/* 0, or the SW2 of the failure. */
uint8_t signed_date(ResponseBlock *resp)
{
    // load_date_sign_rsa_key delivers the key length in bytes here. The block is built to exactly
    // this length, so that it fills the whole input of the RSA operation.
    int L = 0;
    int rc = load_date_sign_rsa_key(&L);
    if (rc != 0) {
        VQX_LOG("%sError loading RSA key: %i.", rc);
        return 0xE1;
    }
    VQX_LOG("%sRSA sign key length: %i\n", L);
    /* Below 53 bytes the fields overlap the hash, above 256 the block. */
    if (L < SIGNED_BLOCK_MIN || L > SIGNED_BLOCK_MAX) {
        VQX_LOG("%sRSA sign key length %i outside %i..%i\n", L, SIGNED_BLOCK_MIN,
                SIGNED_BLOCK_MAX);
        return 0xE1;
    }
    uint8_t block[SIGNED_BLOCK_MAX];
    if (!build_date_block(block, L))
        return 0xE1;
    uint8_t signature_bytes[4096];
    // These descriptors wrap stack arrays: kind, unit size, bytes in use, capacity, storage. plain
    // starts with L bytes in use, signature with none. Nothing here needs freeing, but the arrays
    // must outlive the descriptors.
    mbuf plain = {MBUF_BUFFER, 1, (uint32_t)L, (uint32_t)L, block};
    mbuf signature = {MBUF_BUFFER, 1, 0, sizeof signature_bytes, signature_bytes};
    rc = rsa_date_sign(&plain, &signature);
    if (rc != 0) {
        VQX_LOG("%sError generating the signature: %i\n", rc);
        return 0xE1;
    }
    int length = (int)mbuf_size(&signature);
    VQX_LOG("%scipher text len = %d.\n", length);
    // The signature buffer is far larger than a result that can be answered, so the limit is
    // applied after signing.
    if (length > SIGNED_BLOCK_MAX) {
        VQX_LOG("%sError not enough space for result\n");
        return 0xE1;
    }
    if (length <= 0)
        return 0xE1;
    uint8_t inner_bytes[HOST_DATA_SIZE];
    // The 4 bytes held back are for the outer template: one for the tag EE and up to three for its
    // length.
    mbuf inner = {MBUF_BUFFER, 1, 0, HOST_DATA_SIZE - 4, inner_bytes};
    // Sends the date taken from the signed block instead of reading the clock again, so both agree
    // even when midnight passes in between. The SW2 tells how far the work came: E1 up to the
    // signature, E2 the date object, E3 the signature object, E4 the template.
    if (TLV_Append(&inner, "\x9A", block + 28, 3) < 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        return 0xE2;
    }
    if (TLV_Append(&inner, "\xDF\xAE\x1A", signature_bytes, (uint32_t)length) < 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        return 0xE3;
    }
    if (respond_ee(resp, &inner) != 0) {
        VQX_LOG("%sTLV_Append DOL3 ERROR\n");
        return 0xE4;
    }
    return 0;
}

/* ---- E1, E2: the phases of key injection ---- */

struct PhaseAnswer {
    int code;
    uint8_t initialise_sw2; /* 0: 90 00 */
    uint8_t import_sw2;
};
// The same code can mean different things to the host in the two phases: KEY_NO_IKSN answers 9F E5
// to E1 but 9F E0 to E2. E5 for the first phase and E6 for the second are also the answers of
// phase_other, so a new code needs a row only when it should differ from these or stay out of the
// log.
const PhaseAnswer phase_answers[] = {
    {KEY_OK, 0, 0},
    {KEY_NO_TAVIX_CERT, 0xE0, 0xE6},
    {KEY_NO_PROD_CERT, 0xE0, 0xE6},
    {KEY_NO_TERMINAL_CERT, 0xE0, 0xE6},
    {KEY_NO_KEYSIGN_CERT, 0xE0, 0xE6},
    {KEY_NO_TEMP_RSA_KEY, 0xE1, 0xE6},
    {KEY_REGISTER_LOAD_FAILED, 0xE2, 0xE2},
    {KEY_NO_TEMP_CERT, 0xE3, 0xE6},
    {KEY_NO_HSM_CERT, 0xE5, 0xE0},
    {KEY_NO_KBPK, 0xE5, 0xE0},
    {KEY_NO_KBPK_SIGNATURE, 0xE5, 0xE0},
    {KEY_NONE, 0xE5, 0xE0},
    {KEY_NO_IKSN, 0xE5, 0xE0},
    {KEY_EXPORT_FAILED, 0xE4, 0xE6},
    {KEY_HSM_REMOVE_FAILED, 0xE5, 0xE1},
    {KEY_HSM_INSTALL_FAILED, 0xE5, 0xE1},
    {KEY_KBPK_REFUSED, 0xE5, 0xE3},
    {KEY_BAD_IKSN, 0xE5, 0xE5},
    {KEY_TR31_FAILED, 0xE5, 0xE4},
    {KEY_NOT_PCI_PIN, 0xE5, 0xE4},
};
constexpr PhaseAnswer phase_other = {-1, 0xE5, 0xE6};

const PhaseAnswer &phase_answer(int code, const char *phase)
{
    for (const PhaseAnswer &a : phase_answers)
        if (a.code == code)
            return a;
    VQX_LOG("%s%s: Key error %i\n", phase, code);
    return phase_other;
}


/* ---- E4, E6: file names in a request ---- */

/* What an E0 request of E4 or E6 names: the file and, for E4, the MAC. */
struct NamedRequest {
    // name is larger than the longest name either caller allows (98 and 63 bytes), which leaves
    // room for the terminator. It holds nothing usable until named is true.
    char name[128];
    bool named = false;
    uint8_t mac[32];
    uint32_t mac_length = 0;
};

// Catches "." and "..", which as part of a path mean the folder itself and its parent instead of a
// file inside it. A name such as "a.b" gives false.
bool only_dots(const char *name)
{
    return name[0] != '\0' && strspn(name, ".") == strlen(name);
}

/* Reads the E0 request of E4 (with_mac) or E6: the name (at most max_name
 * bytes) and, for E4, the MAC. false (logged) when the request is refused. */
bool read_named_request(const CommandBlock *cmd, size_t max_name, bool with_mac,
                        NamedRequest *out)
{
    debug_buffer("data_field ", cmd->data, cmd->Lc);
    if (cmd->Lc == 0 || cmd->data[0] != 0xE0) {
        VQX_LOG("%sinvalid parameters\n");
        return false;
    }
    // Walks the objects of the template by index, starting at 1, until TLV_Extract returns 6 for
    // the end. When an object occurs twice the later one replaces the earlier. A missing name is
    // not an error here; callers look at named.
    for (unsigned index = 1;; index++) {
        // Cleared for each object and one byte longer than a four-byte tag, so the tag can be
        // compared as a string.
        char tag[5] = {};
        uint8_t value[246];
        uint32_t length = 0;
        int rc = TLV_Extract(cmd->data, cmd->Lc, index, tag, value, sizeof value, &length);
        if (rc == 6)
            break;
        if (rc != 0) {
            VQX_LOG("%sinvalid parameters\n");
            return false;
        }
        if (strcmp(tag, "\x84") == 0) {
            VQX_LOG("%sDF NAME\n");
            if (length > max_name) {
                VQX_LOG("%sfilename is too long\n");
                return false;
            }
            memcpy(out->name, value, length);
            out->name[length] = '\0';
            // The name is logged before its characters have been checked, hence the escaping.
            VQX_LOG("%sfilename: %s\n", log_escape(value, length).c_str());
            /* A zero byte would hide what follows it from the check. */
            if (memchr(value, 0, length) != nullptr ||
                check_disallowed_chars(out->name, FILE_WHITELIST) != 0 || only_dots(out->name)) {
                VQX_LOG("%sfilename contains invalid chars\n");
                return false;
            }
            out->named = true;
        } else if (with_mac && strcmp(tag, "\xDF\xAE\x06") == 0 && length >= 8) {
            VQX_LOG("%sP2PE MAC\n");
            // Only a value of at least 8 bytes gets here; a shorter one is passed over as an
            // unused element. With this limit the accepted lengths are 8 to 32 bytes.
            if (length > sizeof out->mac) {
                VQX_LOG("%smbuf_memcpy ERROR\n");
                return false;
            }
            memcpy(out->mac, value, length);
            out->mac_length = length;
        } else {
            VQX_LOG("%sUnused data element\n");
        }
    }
    return true;
}

/* SHA-256 of the whole file at a device path, read as a stream: 0, or the
 * SW2 to answer. */
uint8_t file_sha256(const char *path, uint8_t digest[32])
{
    // The failures share one SW2, so the log line alone tells a missing file from one that could
    // not be read or hashed. got keeps the number of bytes reached for that line.
    long got = 0;
    switch (sha256_host_file(path, nullptr, 0, digest, &got)) {
    case 0:
        return 0;
    case SHA256_FILE_UNOPENED:
        VQX_LOG("%sBad parameter, file not found\n");
        return 0xE6;
    case SHA256_FILE_UNREAD:
        VQX_LOG("%sError Failed to read file data. Read %i bytes. Error %i\n", (int)got, errno);
        return 0xE6;
    default:
        VQX_LOG("%sBad parameter, SHA256 error\n");
        return 0xE6;
    }
}

// Tells a wrong MAC from a check that could not be made: the first is a normal answer with 90 00,
// the second is 9F E6.
uint8_t verify_mac(ResponseBlock *resp, const CommandBlock *cmd)
{
    NamedRequest request;
    if (!read_named_request(cmd, 98, true, &request))
        return 0xE6;
    if (!request.named)
        return 0xE6;
    std::string path = std::string(TEMP_FILES_DIR) + request.name;
    CloseBaseFile();
    VQX_LOG("%sverify_mac_file %s\n", path.c_str());
    debug_buffer("MAC: ", request.mac, (int)request.mac_length);
    mbuf mac = {MBUF_BUFFER, 1, request.mac_length, sizeof request.mac, request.mac};
    uint8_t valid = 0;
    int rc = verify_mac_file(path.c_str(), &mac, &valid);
    if (rc != 0) {
        VQX_LOG("%sERROR %d from verify_mac_file\n", rc);
        return 0xE6;
    }
    uint8_t inner_bytes[16];
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    // A MAC that does not match is reported as DFAE07 with the value 00, so the host must read the
    // object and not rely on the status words.
    uint8_t result = valid ? 0x01 : 0x00;
    if (TLV_Append(&inner, "\xDF\xAE\x07", &result, 1) < 0) {
        VQX_LOG("%sTLV_Append DOL1 ERROR\n");
        return 0xE6;
    }
    if (respond_ee(resp, &inner) != 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        return 0xE6;
    }
    return 0;
}

/* The folders E6 looks in, in order, with the log line of a find. */
struct MacFolder {
    const char *folder;
    const char *found;
};
// The order matters because the search stops at the first readable file: a name present in two of
// these folders always means the one listed earlier.
const MacFolder mac_folders[] = {
    {"/usr/local/zazu-zavu/", "%sLocated matching signed file\n"},
    {"/home/zazu-zavu/", "%sLocated matching unsigned file\n"},
    {"/home/zazu-zavu/emvconfig/", "%sLocated matching emv config file\n"},
};

// Makes a MAC only for a file whose digest was recorded and still matches. 9F E7 means that the
// name has no record, 9F E8 that the content has changed, and 9F E6 stands for the other failures.
uint8_t mac_file(ResponseBlock *resp, const CommandBlock *cmd)
{
    NamedRequest request;
    if (!read_named_request(cmd, 63, false, &request))
        return 0xE6;
    if (!request.named) {
        VQX_LOG("%sMissing parameter, DF Name - tag 84\n");
        return 0xE6;
    }
    std::string path;
    for (const MacFolder &f : mac_folders) {
        std::string candidate = std::string(f.folder) + request.name;
        if (host_file_readable(candidate.c_str())) {
            // The table supplies the format at run time, so the prefix for its %s is passed by
            // hand, which VQX_LOG otherwise does.
            log_printf(f.found, log_prefix().text);
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        VQX_LOG("%sBad parameter, file not found\n");
        return 0xE6;
    }
    CloseBaseFile();
    VQX_LOG("%sP2PE_MAC_FILE %s\n", path.c_str());
    // The record is looked up by the bare name, the content by the full path. Asking for the
    // record first is what lets the host tell E7 from E8.
    if (!MACedFileSHA256exists(request.name)) {
        VQX_LOG("%sP2PE_MAC_FILE: %s is NOT allowed to be MACed (Installed without MAC)\n",
                request.name);
        return 0xE7;
    }
    if (!CheckMACedFileSHA256(path.c_str())) {
        VQX_LOG("%sP2PE_MAC_FILE: %s is NOT allowed to be MACed (Modified since installed)\n",
                request.name);
        return 0xE8;
    }
    uint8_t digest[32];
    uint8_t sw2 = file_sha256(path.c_str(), digest);
    if (sw2 != 0)
        return sw2;
    uint8_t ksn[KSN_SIZE] = {};
    uint8_t mac_bytes[32];
    // The MAC is made over the 32-byte SHA-256 digest, not over the file itself, so whoever checks
    // it has to hash the file first.
    mbuf data = {MBUF_BUFFER, 1, sizeof digest, sizeof digest, digest};
    mbuf mac = {MBUF_BUFFER, 1, 0, sizeof mac_bytes, mac_bytes};
    // The order is needed: generate_mac works with the KSN fetched by the first call, and the ||
    // skips it when there is none. The KSN goes out beside the MAC because under DUKPT the
    // receiver derives the key from it.
    if (get_ksn_for_mac(ksn) != 0 || generate_mac(&data, &mac, ksn) != 0) {
        VQX_LOG("%s*** FAILED TO GENERATE MAC ***\n");
        return 0xE6;
    }
    VQX_LOG("%s*** Got MAC ***\n");
    debug_buffer("MAC: ", mac_bytes, (int)mbuf_size(&mac));
    uint8_t inner_bytes[64];
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    if (TLV_Append(&inner, "\xDF\xAE\x06", mac_bytes, (uint32_t)mbuf_size(&mac)) < 0 ||
        TLV_Append(&inner, "\xDF\xAE\x03", ksn, KSN_SIZE) < 0) {
        VQX_LOG("%sTLV_Append DOL1 ERROR\n");
        return 0xE6;
    }
    if (respond_ee(resp, &inner) != 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        return 0xE6;
    }
    return 0;
}

/* ---- E3 ---- */

constexpr int TAG_LIST_MAX = 248;
// A multiple of 8, so padding data that fits this buffer never runs past its end. That is why the
// tag-list routines use the result of pad_to_blocks without testing for -1.
constexpr int BUILD_SIZE = 2048;

/* Every element of the built data must read whole and be a tag that may be
 * encrypted; the first one that is not refuses the whole request. Nothing
 * of a value is logged. */
bool all_tags_allowed(const uint8_t *data, int length)
{
    /* The data goes out wrapped as a template E0 in a 1024-byte buffer. */
    if (length > HOST_DATA_SIZE - 4) {
        VQX_LOG("%s%s: Error with TLV append\n", "P2PE_Get_Encrypted_Data");
        return false;
    }
    // Steps from object to object. For 9F 02 06 and six value bytes the tag takes 2, the length 1
    // and the value 6, so the next object is expected at offset 9.
    size_t at = 0, avail = (size_t)length;
    while (at < avail) {
        size_t tag_size = tlv_tagsize(data + at, avail - at);
        uint32_t value_length = 0;
        int length_size = tag_size == 0 ? 0
                                        : tlv_readlen(data + at + tag_size, avail - at - tag_size,
                                                      &value_length);
        char tag[5] = {};
        if (tag_size > 0 && tag_size <= 4)
            memcpy(tag, data + at, tag_size);
        // The value length is compared with the bytes that remain instead of being added to the
        // offset, so a huge length cannot wrap around. In the example of 9F 02 06 with only 8
        // bytes available, 6 is more than 8 - 2 - 1 = 5 and the data is refused.
        bool whole = tag_size > 0 && tag_size <= 4 && length_size > 0 &&
                     value_length <= avail - at - tag_size - (size_t)length_size;
        // SRED_AllowedTag gets a C string, so a tag containing a zero byte would be looked up as a
        // shorter one: 9F 00 would pass for 9F. Comparing strlen with the real size refuses such a
        // tag before the lookup.
        if (!whole || strlen(tag) != tag_size || !SRED_AllowedTag(tag)) {
            debug_buffer("SRED Encryption denied for ", data + at, whole ? (int)tag_size : 0);
            return false;
        }
        at += tag_size + (size_t)length_size + value_length;
    }
    return true;
}

// Each step has its own SW2: E0 no key, E1 an empty or too long list, E2 nothing built, ED a tag
// that may not be encrypted, E3 to E6 the encryption, with E6 also for a response that does not
// fit.
uint8_t encrypted_data(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char owner[] = "P2PE_Get_Encrypted_Data";
    if (!sred_key_installed())
        return 0xE0;
    if (cmd->Lc == 0 || cmd->Lc > TAG_LIST_MAX)
        return 0xE1;
    // One byte longer than the longest list and cleared, so even a list of 248 bytes ends with a
    // zero.
    char taglist[TAG_LIST_MAX + 1] = {};
    memcpy(taglist, cmd->data, cmd->Lc);
    WipedBytes data(BUILD_SIZE);
    int length = build_tag_list(current_kernel_context(), taglist, data.data(), BUILD_SIZE);
    if (length <= 0) {
        VQX_LOG("%sNo data to encrypt\n");
        return 0xE2;
    }
    dump_unless_forced("SRED NOT FORCED: got dol: ", data.data(), length);
    // Checks the data that was built, not the list that was asked for, and must come before the
    // padding, whose zero bytes are no part of the objects.
    if (!all_tags_allowed(data.data(), length))
        return 0xED;
    length = pad_to_blocks(data.data(), length, BUILD_SIZE);
    dump_unless_forced("SRED NOT FORCED: encrypt this: ", data.data(), length);
    int cipher_length = 0;
    uint8_t ksn[KSN_SIZE];
    // Input and output are the same buffer, so the cipher text replaces the plain data in place.
    int rc = encrypt_sred_data(data.data(), length, data.data(), &cipher_length, ksn);
    if (rc != 0)
        return encrypt_failure(rc, owner).e3_sw2;
    VQX_LOG("%sgot encrypted dol: len = %d.\n", cipher_length);
    uint8_t inner_bytes[HOST_DATA_SIZE];
    mbuf inner = {MBUF_BUFFER, 1, 0, HOST_DATA_SIZE - 4, inner_bytes};
    if (TLV_Append(&inner, "\xDF\xAE\x02", data.data(), (uint32_t)cipher_length) < 0) {
        VQX_LOG("%sTLV_Append DOL1 ERROR\n");
        return 0xE6;
    }
    enableTxTagMasking();
    VQX_LOG("%sgot KSN: len = %d.\n", KSN_SIZE);
    if (TLV_Append(&inner, "\xDF\xAE\x03", ksn, KSN_SIZE) < 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        return 0xE6;
    }
    if (respond_ee(resp, &inner) != 0) {
        VQX_LOG("%sTLV_Append DOL3 ERROR\n");
        return 0xE6;
    }
    return 0;
}

} // namespace

/* ---- P2PE ---- */

uint8_t GetP2PEStatus(void)
{
    // A successful read gives flags: 01 the temporary key-loading certificate, 02 the PIN key, 04
    // the SRED key, so PIN and SRED keys alone give 06. A missing certificate has its own code
    // from 81 to 84, and any other failure gives 85.
    KeyStatus status{};
    int rc = get_key_status(&status, nullptr, nullptr);
    switch (rc) {
    case KEY_OK:
        return (uint8_t)((status.temp_keyload_cert ? 0x01 : 0) | (status.pin_key ? 0x02 : 0) |
                         (status.sred_key ? STATUS_SRED_KEY : 0));
    case KEY_NO_TAVIX_CERT:
        return 0x81;
    case KEY_NO_PROD_CERT:
        return 0x82;
    case KEY_NO_TERMINAL_CERT:
        return 0x83;
    case KEY_NO_KEYSIGN_CERT:
        return 0x84;
    default:
        VQX_LOG("%s%s: Error %i\n", "GetP2PEStatus", rc);
        return 0x85;
    }
}

// Both length arguments work in two directions: on entry they hold the capacity of the caller's
// buffers, on success the bytes written. The context must belong to the interface that iccmode
// names, since build_tag_list casts it accordingly.
int P2PE_Encrypt_Data(void *context, const char *taglist, uint8_t *cipher, int *cipher_length,
                      uint8_t *ksn, int *ksn_length)
{
    static const char owner[] = "P2PE_Encrypt_Data";
    if (!sred_key_installed())
        return 1;
    if (taglist == nullptr || taglist[0] == '\0')
        return 2;
    if (cipher == nullptr || cipher_length == nullptr || ksn == nullptr || ksn_length == nullptr)
        return 232;
    WipedBytes data(BUILD_SIZE);
    int length = build_tag_list(context, taglist, data.data(), BUILD_SIZE);
    if (length <= 0) {
        VQX_LOG("%sNo data to encrypt\n");
        return 3;
    }
    dump_unless_forced("SRED NOT FORCED: got dol: ", data.data(), length);
    length = pad_to_blocks(data.data(), length, BUILD_SIZE);
    int out_length = 0;
    // The results are collected locally first, so nothing of the caller's is touched until the
    // encryption has succeeded and its length is known.
    uint8_t key_serial[KSN_SIZE];
    int rc = encrypt_sred_data(data.data(), length, data.data(), &out_length, key_serial);
    if (rc != 0)
        return encrypt_failure(rc, owner).data_result;
    VQX_LOG("%sSRED: len = %d.\n", out_length);
    VQX_LOG("%sKSN: len = %d.\n", KSN_SIZE);
    if (out_length <= 0)
        return 231;
    if (out_length > *cipher_length) {
        VQX_LOG("%sP2PE_Encrypt_Data() Prevented buffer overflow 1\n");
        return 232;
    }
    memcpy(cipher, data.data(), (size_t)out_length);
    *cipher_length = out_length;
    // By now the cipher text and its length have been handed over. A caller that gets 233 has the
    // cipher text but no KSN to go with it.
    if (*ksn_length < KSN_SIZE) {
        VQX_LOG("%sP2PE_Encrypt_Data() Prevented buffer overflow 2\n");
        return 233;
    }
    memcpy(ksn, key_serial, KSN_SIZE);
    *ksn_length = KSN_SIZE;
    return 0;
}

// Replaces the track data in buffer by the objects DFAE02 (cipher text) and DFAE03 (KSN), without
// a template around them. It works inside the caller's buffer, so a failure on the way can leave
// padded or encrypted data there, and the caller must not go on using it as plain data.
int P2PE_Magdata(mbuf *buffer)
{
    if (!sred_key_installed())
        return 1;
    if (mbuf_valid(buffer) != 0 || mbuf_unitsize(buffer) != 1)
        return 2;
    dump_unless_forced("SRED NOT FORCED: encrypt this: ", mbuf_begin(buffer),
                       (int)mbuf_size(buffer));
    static const uint8_t zero = 0;
    // Adds one zero byte at a time until the size is a multiple of 8: 37 bytes take three rounds
    // to reach 40.
    while (mbuf_size(buffer) % 8 != 0)
        if (mbuf_concat(buffer, &zero, 1) != 0)
            return 2;
    int length = (int)mbuf_size(buffer);
    dump_unless_forced("SRED NOT FORCED: padded: ", mbuf_begin(buffer), length);
    /* The cipher text is as long as the padded data and must fit its copy. */
    if (length > (int)sizeof OP_SRED_Data) {
        VQX_LOG("%sMAG data of %d bytes too long to encrypt\n", length);
        // Takes the catch-all row, which gives 5. A failed append of the cipher text object
        // returns 5 as well, so only the log separates the two.
        return encrypt_failures[std::size(encrypt_failures) - 1].magdata_result;
    }
    // The pointer is fetched after the padding, so it is right even if appending has moved the
    // buffer's storage.
    uint8_t *data = static_cast<uint8_t *>(mbuf_begin(buffer));
    int cipher_length = 0;
    uint8_t ksn[KSN_SIZE];
    int rc = encrypt_sred_data(data, length, data, &cipher_length, ksn);
    if (rc != 0)
        return encrypt_failure(rc, nullptr).magdata_result;
    VQX_LOG("%sEncrypt MAG data success\n");
    if (cipher_length <= 0 || cipher_length > (int)sizeof OP_SRED_Data ||
        mbuf_updatesize(buffer, (uint32_t)cipher_length) != 0) {
        VQX_LOG("%sError: encrypted mag data buffer update failed\n");
        return 2;
    }
    VQX_LOG("%sEncrypted data: len = %d.\n", cipher_length);
    uint8_t out_bytes[1024];
    mbuf out = {MBUF_BUFFER, 1, 0, sizeof out_bytes, out_bytes};
    if (TLV_Append(&out, "\xDF\xAE\x02", data, (uint32_t)cipher_length) < 0)
        return 5;
    enableTxTagMasking();
    VQX_LOG("%sgot KSN: len = %d.\n", KSN_SIZE);
    if (TLV_Append(&out, "\xDF\xAE\x03", ksn, KSN_SIZE) < 0)
        return 6;
    // The shared copies change only after both objects have been built, so earlier failures leave
    // the previous result in place. Result 7 comes later, when they already hold the new one.
    memcpy(OP_SRED_Data, data, (size_t)cipher_length);
    OP_SRED_Data_len = cipher_length;
    memcpy(OP_SRED_KSN, ksn, KSN_SIZE);
    // out_bytes is a separate array, so clearing the buffer loses nothing. The buffer needs more
    // room than the cipher text: 40 bytes become 3 + 1 + 40 for DFAE02 and 3 + 1 + 10 for DFAE03,
    // 58 in all.
    if (mbuf_clear(buffer) != 0 ||
        mbuf_concat(buffer, out_bytes, (uint32_t)mbuf_size(&out)) != 0) {
        VQX_LOG("%sFailed to update data buffer\n");
        return 7;
    }
    return 0;
}

// Leaves plain as it was by padding and encrypting a private copy. cipher and ksn have their
// former content replaced, not extended.
int P2PE_Encrypt_Buffer(mbuf *plain, mbuf *cipher, mbuf *ksn)
{
    if (!sred_key_installed())
        return 1;
    constexpr int COPY_SIZE = 1024;
    if (mbuf_valid(plain) != 0 || mbuf_unitsize(plain) != 1 || mbuf_size(plain) > COPY_SIZE)
        return 2;
    WipedBytes copy(COPY_SIZE);
    int length = (int)mbuf_size(plain);
    memcpy(copy.data(), mbuf_begin(plain), (size_t)length);
    dump_unless_forced("SRED NOT FORCED: encrypt this: ", copy.data(), length);
    length = pad_to_blocks(copy.data(), length, COPY_SIZE);
    if (length < 0)
        return 2;
    dump_unless_forced("SRED NOT FORCED: padded: ", copy.data(), length);
    // Room is made before encrypting because the cipher text is written straight to the start of
    // the storage, past the buffer's own bounds handling. The capacity is read again after the
    // reserve instead of trusting its result alone.
    if (mbuf_valid(cipher) != 0 || mbuf_unitsize(cipher) != 1 ||
        (mbuf_capacity(cipher) < length && mbuf_reserve(cipher, (uint32_t)length) != 0) ||
        mbuf_capacity(cipher) < length) {
        VQX_LOG("%sError: encrypted buffer update failed\n");
        return 3;
    }
    int cipher_length = 0;
    uint8_t key_serial[KSN_SIZE];
    int rc = encrypt_sred_data(copy.data(), length, static_cast<uint8_t *>(mbuf_begin(cipher)),
                               &cipher_length, key_serial);
    if (rc != 0)
        return encrypt_failure(rc, nullptr).buffer_result;
    VQX_LOG("%sEncrypt buffer success\n");
    // Room was ensured for length bytes only, so a longer result is refused. mbuf_updatesize then
    // makes the buffer count the bytes written behind its back.
    if (cipher_length <= 0 || cipher_length > length ||
        mbuf_updatesize(cipher, (uint32_t)cipher_length) != 0) {
        VQX_LOG("%sError: encrypted buffer update failed\n");
        return 3;
    }
    // The cipher text is already in place at this point, so result 4 means that it was made but
    // its KSN could not be delivered.
    if (mbuf_valid(ksn) != 0 || mbuf_unitsize(ksn) != 1 || mbuf_clear(ksn) != 0 ||
        mbuf_concat(ksn, key_serial, KSN_SIZE) != 0) {
        VQX_LOG("%sError: update KSN failed\n");
        return 4;
    }
    VQX_LOG("%sEncrypted data: len = %d.\n", cipher_length);
    VQX_LOG("%sgot KSN: len = %d.\n", KSN_SIZE);
    return 0;
}

int P2PE_Encrypt_Template(const uint8_t *plain, uint32_t length, mbuf *out)
{
    constexpr uint32_t CIPHER_SIZE = 1024;
    // The extra 32 bytes cover the object headers and the KSN: the largest cipher text takes 3 + 3
    // + 1024 and the KSN object 14, together 1044 of 1056.
    uint8_t cipher_bytes[CIPHER_SIZE], ksn_bytes[KSN_SIZE], inner_bytes[CIPHER_SIZE + 32];
    // The cast drops const only to fit the descriptor. P2PE_Encrypt_Buffer copies the data and
    // does not write to it.
    mbuf in = {MBUF_BUFFER, 1, length, length, const_cast<uint8_t *>(plain)};
    mbuf cipher = {MBUF_BUFFER, 1, 0, sizeof cipher_bytes, cipher_bytes};
    mbuf ksn = {MBUF_BUFFER, 1, 0, sizeof ksn_bytes, ksn_bytes};
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    if (plain == nullptr || length == 0)
        return 2;
    int rc = P2PE_Encrypt_Buffer(&in, &cipher, &ksn);
    if (rc != 0)
        return rc;
    // out may already hold other objects. Its size is noted so that a failed append can be undone
    // and the caller finds it as long as before.
    const uint32_t before = (uint32_t)mbuf_size(out);
    if (TLV_Append(&inner, "\xDF\xAE\x02", cipher_bytes, (uint32_t)mbuf_size(&cipher)) < 0 ||
        TLV_Append(&inner, "\xDF\xAE\x03", ksn_bytes, (uint32_t)mbuf_size(&ksn)) < 0 ||
        TLV_Append(out, "\xEE", inner_bytes, (uint32_t)mbuf_size(&inner)) < 0) {
        mbuf_updatesize(out, before);
        // Results 1 to 8 are passed on from P2PE_Encrypt_Buffer, so 9 belongs to the building of
        // the template alone.
        return 9;
    }
    return 0;
}

/* ---- Class EE ---- */

void Get_Signed_Date(ResponseBlock *resp)
{
    uint8_t sw2 = signed_date(resp);
    if (sw2 == 0xE1)
        VQX_LOG("%sGet_Signed_Date ERROR\n");
    answer(resp, sw2);
}

// Answers in a template E1, unlike the other handlers with data, which use EE. A status from 81 up
// is still sent with 90 00; 9F 00 means only that the response could not be built.
void P2PE_Status(ResponseBlock *resp)
{
    uint8_t status = GetP2PEStatus();
    uint8_t inner_bytes[8];
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    if (TLV_Append(&inner, "\xDF\xAE\x01", &status, 1) < 0 ||
        TLV_Respond(resp, "\xE1", inner_bytes, (uint32_t)mbuf_size(&inner)) != 0) {
        VQX_LOG("%s%s: Error failed to append TLV Data\n", "P2PE_Status");
        fail(resp, 0x00);
        return;
    }
    set_sw(resp, 0x90, 0x00);
}

void P2PE_Initialise(ResponseBlock *resp)
{
    int rc = p2pe_initialise_phase(TEMP_FILES_DIR);
    // Only the low byte of the result selects the row, whereas P2PE_Import looks up its whole
    // result.
    answer(resp, phase_answer(rc & 0xFF, "P2PE_Initialise").initialise_sw2);
}

void P2PE_Import(ResponseBlock *resp)
{
    int rc = p2pe_import_phase(TEMP_FILES_DIR);
    answer(resp, phase_answer(rc, "P2PE_Import").import_sw2);
}

void P2PE_Get_Encrypted_Data(ResponseBlock *resp, const CommandBlock *cmd)
{
    // The worker fills resp while the argument is evaluated, before answer sets the status. With 0
    // that data stays; with another value fail empties it.
    answer(resp, encrypted_data(resp, cmd));
}

void P2PE_VERIFY_MAC(ResponseBlock *resp, const CommandBlock *cmd)
{
    answer(resp, verify_mac(resp, cmd));
}

// Reports the KSN that get_ksn_for_mac delivers, without making a MAC. The object takes 3 + 1 + 10
// = 14 of the 16 bytes set aside.
void P2PE_Get_KSN(ResponseBlock *resp)
{
    uint8_t ksn[KSN_SIZE];
    if (get_ksn_for_mac(ksn) != 0) {
        VQX_LOG("%sget_ksn_for_mac ERROR\n");
        fail(resp, 0xE6);
        return;
    }
    uint8_t inner_bytes[16];
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    if (TLV_Append(&inner, "\xDF\xAE\x03", ksn, KSN_SIZE) < 0) {
        VQX_LOG("%sTLV_Append DOL2 ERROR\n");
        fail(resp, 0xE6);
        return;
    }
    if (respond_ee(resp, &inner) != 0) {
        VQX_LOG("%sTLV_Append DOL3 ERROR\n");
        fail(resp, 0xE6);
        return;
    }
    set_sw(resp, 0x90, 0x00);
}

void P2PE_MAC_FILE(ResponseBlock *resp, const CommandBlock *cmd)
{
    answer(resp, mac_file(resp, cmd));
}

void Class_Encryption(ResponseBlock *resp, const CommandBlock *cmd)
{
    // Handlers called without cmd ignore whatever data the command carries. An instruction not
    // listed here answers 9F 0F.
    switch (cmd->INS) {
    case 0x1A:
        Get_Signed_Date(resp);
        break;
    case 0xE0:
        P2PE_Status(resp);
        break;
    case 0xE1:
        P2PE_Initialise(resp);
        break;
    case 0xE2:
        P2PE_Import(resp);
        break;
    case 0xE3:
        P2PE_Get_Encrypted_Data(resp, cmd);
        break;
    case 0xE4:
        P2PE_VERIFY_MAC(resp, cmd);
        break;
    case 0xE5:
        P2PE_Get_KSN(resp);
        break;
    case 0xE6:
        P2PE_MAC_FILE(resp, cmd);
        break;
    default:
        VQX_LOG("%sUNKNOWN INS %02X\n", cmd->INS);
        fail(resp, 0x0F);
        break;
    }
}
