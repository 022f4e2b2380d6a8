/*
 * Handler of command class DE (EMV transactions) (see Class_EMV.h).
 *
 * The dispatcher answers the kernel library digests (01, C2), hands out
 * sequence counters (02), runs a contact transaction (D1) around the kernel
 * driver (emvL2wrapper), passes the host's answers to a waiting step (D2) and
 * runs the host's own PIN entries (D6 online, D7 offline on J-Mups devices).
 *
 * Every command's data is checked whole before anything happens: a template
 * whose lengths do not add up is refused with 6A 88 before a transaction
 * starts or a PIN is asked for. Values of card data and PIN objects never
 * reach the log in clear.
 *
 * Main thread only; a running transaction re-enters the dispatcher from its
 * nested session passes, which is why the start commands check TxnInProgress.
 */
#include "src/Class_EMV.h"

#include "core/mbuf.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/Class_Display.h"
#include "src/Class_NFC.h"
#include "src/Class_Encryption.h"
#include "src/card_status.h"
#include "src/convert.h"
#include "src/ctlswrapper.h"
#include "src/dol_builder.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/emvL2wrapper.h"
#include "src/host_block.h"
#include "src/key_manager.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/pin-entry.h"
#include "src/startup.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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

int Class_EMV_Init(const char *device)
{
    return emvL2w_Init(device);
}

int Class_EMV_Terminate(void)
{
    return emvL2w_Terminate();
}

namespace {

/* A fixed-capacity byte buffer (emv_fixed_bytes), zeroed and freed when its
 * owner goes: what it held may be card data. */
struct WipeAndDelete {
    void operator()(mbuf *b) const
    {
        mbuf_clear(b);
        mbuf_delete(&b);
    }
};
using FixedBytes = std::unique_ptr<mbuf, WipeAndDelete>;

FixedBytes fixed_bytes(uint32_t capacity)
{
    return FixedBytes(emv_fixed_bytes(capacity));
}

/* ------------------------------------------------------------------------- */
/* Answers                                                                   */
/* ------------------------------------------------------------------------- */

void answer(ResponseBlock *resp, uint8_t sw1, uint8_t sw2)
{
    resp->len = 0;
    set_sw(resp, sw1, sw2);
}

/* Logs a value in hex, or stars of its length when the tag's values never
 * reach the log in clear (card data, tracks, PIN objects). */
void log_value(uint32_t tag, const uint8_t *value, uint32_t length)
{
    std::string text;
    char pair[3];
    for (uint32_t i = 0; i < length; i++) {
        if (log_masked_tag(tag)) {
            text += "**";
        } else {
            snprintf(pair, sizeof pair, "%02X", value[i]);
            text += pair;
        }
    }
    VQX_LOG("%sVALUE: %s\n", text.c_str());
}

/* ------------------------------------------------------------------------- */
/* Digests of the kernel libraries                                           */
/* ------------------------------------------------------------------------- */

constexpr char kContactKernel[] = "/usr/local/share/lib/libemvl2_kernel.so";

struct LabelledKernel {
    const char *label;
    const char *path;
};
const LabelledKernel kCtlsKernels[] = {
    {"EMVL2K1", "/usr/local/share/lib/libemvl2_kernel1.so"},
    {"EMVL2K2", "/usr/local/share/lib/libemvl2_kernel2.so"},
    {"EMVL2K3", "/usr/local/share/lib/libemvl2_kernel3.so"},
    {"EMVL2K4", "/usr/local/share/lib/libemvl2_kernel4.so"},
    {"EMVL2K6", "/usr/local/share/lib/libemvl2_kernel6.so"},
    {"EMVL2KA", "/usr/local/share/lib/libemvl2_kernelA.so"},
};

/* The standard output of the hash tool over path: 0, or -1 when the tool
 * cannot be started. */
int md5_output(const char *path, std::string *out)
{
    out->clear();
    FILE *in = tavix_popen("/usr/bin/md5sum", "md5sum", path, nullptr);
    if (in == nullptr)
        return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        out->append(buf, n);
    tavix_pclose(in);
    return 0;
}

/* The first size bytes of the digest of path, from the first 2 x size hex
 * characters of the tool's output: 0, or -1 (out left alone). */
int getmd5sum(const char *path, uint8_t *out, int capacity, int size)
{
    if (capacity < size) {
        VQX_LOG("%sgetmd5sum error, buffer too small\n");
        return -1;
    }
    std::string text;
    if (md5_output(path, &text) != 0) {
        VQX_LOG("%sgetmd5sum error, NO FILE\n");
        return -1;
    }
    if (text.empty()) {
        VQX_LOG("%sgetmd5sum failed\n");
        return -1;
    }
    if (text.size() < (size_t)size * 2)
        return -1;
    uint8_t digest[8];
    std::string hex = text.substr(0, (size_t)size * 2);
    if (FromHEX(digest, hex.c_str()) != size)
        return -1;
    memcpy(out, digest, (size_t)size);
    return 0;
}

/* The whole 16-byte digest of path: the output line that names exactly the
 * path (as the tool was given it, inside the root). 0 or -1. */
int getmd5sum_full(const char *path, uint8_t *out)
{
    std::string text;
    if (md5_output(path, &text) != 0)
        return -1;
    const std::string named = vqx_path(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t first = line.find_first_not_of(" \t\r");
        size_t last = line.find_last_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, last - first + 1);
        if (line.size() != named.size() + 34 || line.compare(34, std::string::npos, named) != 0)
            continue;
        uint8_t digest[16];
        if (FromHEX(digest, line.substr(0, 32).c_str()) == 16) {
            memcpy(out, digest, sizeof digest);
            return 0;
        }
    }
    return -1;
}

/* A name the file hash query may look for: letters, digits and the file-name
 * punctuation, no "..", 1 to 63 characters. Anything else could name a file
 * outside the search folders. */
bool plain_file_name(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 63 || strstr(name, "..") != nullptr)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)name[i]) && strchr(FILE_WHITELIST, name[i]) == nullptr)
            return false;
    return true;
}

/* INS 01 with P1 bit 0: the hex digest of a named file in the first search
 * folder that has it, as text with its NUL. */
void GetFileHash(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char *const kFolders[] = {"/usr/local/share/lib", "/usr/local/zazu-zavu",
                                           "/home/zazu-zavu", "/etc"};
    char name[65] = {};
    size_t n = strnlen((const char *)cmd->data, cmd->Lc);
    if (n >= sizeof name)
        n = sizeof name - 1; /* over 63: refused below */
    memcpy(name, cmd->data, n);
    VQX_LOG("%sGetFileHash: %s\n", log_escape(name).c_str());
    if (!plain_file_name(name)) {
        answer(resp, 0x9F, 0xE0);
        return;
    }
    for (const char *folder : kFolders) {
        char path[160];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        VQX_LOG("%sGetFileHash: Searching for %s\n", path);
        /* A path that is there but no regular file (a FIFO, a device) is never
         * handed to the hash tool: it would keep the tool, and this command,
         * waiting. A missing one is, and the tool prints nothing. */
        if (!host_file_readable(path) && errno != ENOENT)
            continue;
        std::string text;
        if (md5_output(path, &text) != 0 || text.empty())
            continue;
        std::string line = text.substr(0, std::min(text.find('\n'), (size_t)32));
        memset(resp->data, 0, 33);
        memcpy(resp->data, line.data(), line.size());
        resp->len = 33;
        VQX_LOG("%sGetFileHash: hashLen=%d\n", (int)resp->len);
        VQX_LOG("%sGetFileHash: hash='%s'\n", line.c_str());
        set_sw(resp, 0x90, 0x00);
        return;
    }
    answer(resp, 0x9F, 0xE0);
}

/* INS 01: the PIN hash value and the contact kernel's digest prefix, or the
 * digest of a named file. */
void GetEMVHashValues(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (cmd->P1 & 0x01) {
        GetFileHash(resp, cmd);
        return;
    }
    uint8_t out[16] = {};
    char text[16];
    snprintf(text, sizeof text, "%08x", 0xFDF08714u);
    if (FromHEX(out + 4, text) != 4) {
        memset(out + 4, 0, 4);
        VQX_LOG("%sNO PIN HASH VALUE\n");
    }
    if (getmd5sum(kContactKernel, out + 8, 4, 4) != 0)
        VQX_LOG("%sNO EMV HASH VALUE\n");
    memcpy(resp->data, out, sizeof out);
    resp->len = sizeof out;
    set_sw(resp, 0x90, 0x00);
}

/* INS C2: the contactless kernels' digest prefixes (P1 0) or their whole
 * digests with their labels (P1 1). */
void GetCTLSHashValues(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (cmd->P1 == 0) {
        uint8_t out[20] = {};
        for (int i = 0; i < 3; i++)
            getmd5sum(kCtlsKernels[1 + i].path, out + 4 + 4 * i, 4, 4);
        memcpy(resp->data, out, sizeof out);
        resp->len = sizeof out;
        set_sw(resp, 0x90, 0x00);
        return;
    }
    if (cmd->P1 != 1) {
        answer(resp, 0x9F, 0x00);
        return;
    }
    FixedBytes list = fixed_bytes(1024), entry = fixed_bytes(128);
    bool ok = list && entry;
    for (const LabelledKernel &k : kCtlsKernels) {
        if (!ok)
            break;
        uint8_t digest[16] = {};
        getmd5sum_full(k.path, digest);
        mbuf_clear(entry.get());
        ok = TLV_Append(entry.get(), "\xDF\x0D", k.label, (uint32_t)strlen(k.label)) > 0 &&
             TLV_Append(entry.get(), "\xDF\x7F", digest, sizeof digest) > 0 &&
             TLV_Append(list.get(), "\xEF", mbuf_begin(entry.get()),
                        (uint32_t)mbuf_rawsize(entry.get())) > 0;
    }
    if (!ok || TLV_Respond(resp, "\xE1", mbuf_begin(list.get()),
                           (uint32_t)mbuf_rawsize(list.get())) != 0)
        answer(resp, 0x9F, 0xFE);
    else
        set_sw(resp, 0x90, 0x00);
}

/* ------------------------------------------------------------------------- */
/* Sequence counter and continue                                             */
/* ------------------------------------------------------------------------- */

void GetNextTransactionSequenceCounter(ResponseBlock *resp)
{
    uint8_t counter[4] = {};
    GetTransSeqNumber(counter, sizeof counter);
    uint8_t tlv[7] = {0x9F, 0x41, 0x04};
    memcpy(tlv + 3, counter, 4);
    if (TLV_Respond(resp, "\xE1", tlv, sizeof tlv) != 0) {
        VQX_LOG("%s%s: Error Appending TLV Data\n", "GetNextTransactionSequenceCounter");
        answer(resp, 0x9F, 0x00);
        return;
    }
    set_sw(resp, 0x90, 0x00);
}

/* The host's answer to a waiting transaction step: its data with SW 00 00,
 * which the session pass hands to the step instead of answering. */
void ContinueTransaction(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char kName[] = "ContinueTransaction";
    VQX_LOG("%s%s\n", kName);
    answer(resp, 0x00, 0x00);
    if (cmd->Lc == 0) {
        VQX_LOG("%s%s DONE (no data)\n", kName);
    } else {
        memcpy(resp->data, cmd->data, cmd->Lc);
        resp->len = cmd->Lc;
    }
    VQX_LOG("%s%s DONE\n", kName);
}

/* ------------------------------------------------------------------------- */
/* Contact start                                                             */
/* ------------------------------------------------------------------------- */

/* The contact start and what the dispatcher does after it. */
void ContactStart(ResponseBlock *resp, const CommandBlock *cmd)
{
    /* NFC pass-through switches the readers of the card reader layer under a
     * contact transaction (also from its timers): none starts beside it. */
    if (TxnInProgress || NFC_ModeActive()) {
        VQX_LOG("%sTrying to start a transaction while another is running.\n");
        answer(resp, 0x9F, 0x26);
        return;
    }
    iccmode = 1;
    int rc = StartTransaction(resp, cmd);
    VQX_LOG("%sStartTransaction ret = %d.\n", rc);
    /* Nothing of a transaction stays in the pool once its answer is built,
     * whatever the outcome: the pool may hold encrypted card data. */
    ResetTLVPool();
    if (!Environment.display_present) {
        led_off(6);
        led_off(7);
    }
    if (rc != -1) {
        VQX_LOG("%sstarting emvL2w_Terminate.\n");
        emvL2w_Terminate();
        VQX_LOG("%semvL2w_Terminate done.\n");
        VQX_open_scr();
        VQX_LOG("%sVQX_open_scr done.\n");
    }
}

/* Contactless start: on a device with a contactless reader and no
 * transaction running. The TLV pool is emptied after it, whatever it did. */
void ContactlessStart(ResponseBlock *resp, const CommandBlock *cmd)
{
    VQX_LOG("%sContactless transaction request\n");
    /* NFC pass-through holds the contactless reader: its timers would close
     * it under the entry point. */
    if (NFC_ModeActive()) {
        VQX_LOG("%sTrying to start a CTLS transaction while another is running.\n");
        answer(resp, 0x9F, 0x26);
        return;
    }
    if (Environment.ctls_present == 0) {
        VQX_LOG("%sNo contactless device detected.\n");
        answer(resp, 0x9F, 0x0D);
        return;
    }
    if (TxnInProgress) {
        VQX_LOG("%sTrying to start a CTLS transaction while another is running.\n");
        answer(resp, 0x9F, 0x26);
        return;
    }
    /* An E0 whose lengths do not add up is refused whole, as for D1: its
     * objects before the fault are no transaction to run. */
    std::vector<EmvCommandObject> objects;
    if (cmd->Lc != 0 && cmd->data[0] == 0xE0 &&
        ParseCommandTemplate(cmd->data, cmd->Lc, &objects) != 0) {
        VQX_LOG("%s%s INVALID Parameters %02X\n", "CTLS_StartTransaction", 0u);
        answer(resp, 0x6A, 0x88);
        return;
    }
    iccmode = 0;
    if (CTLS_StartTransaction(resp, cmd) == 0)
        VQX_LOG("%sContactless: StartTransaction SUCCESS!!!\n");
    else
        VQX_LOG("%sContactless: StartTransaction ERROR!!!\n");
    ResetTLVPool();
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Command templates                                                         */
/* ------------------------------------------------------------------------- */

uint32_t EmvCommandObject::number() const
{
    uint32_t n = 0;
    for (int i = 0; i < tag_length; i++)
        n = n << 8 | tag[i];
    return n;
}

int ParseCommandTemplate(const uint8_t *data, size_t length, std::vector<EmvCommandObject> *out)
{
    out->clear();
    if (data == nullptr || length < 2)
        return -1;
    size_t outer_tag = tlv_tagsize(data, length);
    if (outer_tag == 0 || !(data[0] & 0x20))
        return -1;
    uint32_t outer = 0;
    int lb = tlv_readlen(data + outer_tag, length - outer_tag, &outer);
    if (lb == 0)
        return -1;
    size_t at = outer_tag + (size_t)lb;
    if (outer > length - at)
        return -1;
    size_t end = at + outer;
    while (at < end) {
        EmvCommandObject o{};
        size_t t = tlv_tagsize(data + at, end - at);
        if (t == 0)
            return -1;
        o.tag_length = (int)t;
        memcpy(o.tag, data + at, t);
        at += t;
        uint32_t n = 0;
        int l = tlv_readlen(data + at, end - at, &n);
        if (l == 0)
            return -1;
        at += (size_t)l;
        if (n > end - at)
            return -1;
        o.value = data + at;
        o.length = n;
        at += n;
        out->push_back(o);
    }
    return 0;
}

namespace {

const EmvCommandObject *find_object(const std::vector<EmvCommandObject> &objects, uint32_t tag)
{
    for (const EmvCommandObject &o : objects)
        if (o.number() == tag)
            return &o;
    return nullptr;
}

/* The recognised objects of the start command: tag, exact length, log name. */
struct StartObject {
    uint32_t tag;
    uint32_t length; /* 0: 1 to 4 bytes (the sequence counter) */
    const char *name;
};
const StartObject kStartObjects[] = {
    {0x9F02, 6, "Amount, Auth"},
    {0x9F03, 6, "Amount, Other"},
    {0x9A, 3, "Transaction Date"},
    {0x9F21, 3, "Transaction Time"},
    {0x9C, 1, "Transaction Type"},
    {0x9F1C, 8, "Terminal ID"},
    {0x5F2A, 2, "Transaction Currency Code"},
    {0x5F36, 1, "Transaction Currency Exponent"},
    {0x9F41, 0, "Transaction Sequence Counter"},
    {0xDFA20A, 1, "GPO Stage Requested?"},
    {0xDFA20B, 1, "PIN Bypass override"},
    {0xDFA204, 1, "Local Application Selection?"},
    {0xDFA203, 1, "TRM Stage Requested?"},
    {0xDFA20D, 1, "Common Debit Mode"},
    {0xDFA20F, 1, "PIN Entry Amount Mode"},
};

const StartObject *recognised(const EmvCommandObject &o)
{
    uint32_t tag = o.number();
    for (const StartObject &s : kStartObjects)
        if (s.tag == tag &&
            (s.length ? o.length == s.length : o.length >= 1 && o.length <= 4))
            return &s;
    return nullptr;
}

/* What the start command carries. */
struct StartData {
    unsigned flags = 0;
    uint8_t date_time[6] = {};
    uint8_t type = 0;
    uint8_t amount[6] = {};
    uint8_t amount_other[6] = {};
    uint8_t currency[2] = {0x08, 0x26};
    bool currency_given = false;
    uint8_t exponent = 2;
};

/* Applies one recognised object. */
void apply_object(const StartObject &s, const EmvCommandObject &o, StartData *d)
{
    const uint8_t *v = o.value;
    switch (s.tag) {
    case 0x9F02: memcpy(d->amount, v, 6); d->flags |= 0x01; break;
    case 0x9F03: memcpy(d->amount_other, v, 6); d->flags |= 0x02; break;
    case 0x9A: memcpy(d->date_time, v, 3); d->flags |= 0x04; break;
    case 0x9F21: memcpy(d->date_time + 3, v, 3); d->flags |= 0x08; break;
    case 0x9C: d->type = v[0]; d->flags |= 0x10; break;
    case 0x9F1C:
        memset(strTID, 0, sizeof strTID);
        memcpy(strTID, v, 8);
        break;
    case 0x5F2A: memcpy(d->currency, v, 2); d->currency_given = true; break;
    case 0x5F36: d->exponent = v[0]; break;
    case 0x9F41: SetTransSeqCounter(v, (int)o.length); break;
    case 0xDFA20A: GPOStageRequested = v[0]; break;
    case 0xDFA20B: set_PIN_bypass_override(v[0] != 0 ? 1 : 0); break;
    case 0xDFA204:
        if (Environment.display_present)
            LocalApplicationSelection = v[0];
        break;
    case 0xDFA203: TRMStageRequested = v[0]; break;
    case 0xDFA20D: CommonDebitMode = v[0]; break;
    case 0xDFA20F: PinEntryAmountMode = v[0]; break;
    default: break;
    }
}

bool accepted_combination(const StartData &d)
{
    if (d.flags == 0x1D)
        return d.type == 0x00 || d.type == 0x20;
    if (d.flags == 0x1F)
        return d.type == 0x09 || d.type == 0x01;
    return false;
}

/* Hands the additional data elements to the kernel: an existing object is
 * updated, a new one set. false when the list cannot be wrapped. */
bool pass_additional_elements(mbuf *additional)
{
    VQX_LOG("%sProcessing additional data elements\n");
    FixedBytes wrapped = fixed_bytes(300);
    bool ok = wrapped && TLV_Append(wrapped.get(), "\xE0", mbuf_begin(additional),
                                    (uint32_t)mbuf_rawsize(additional)) > 0;
    std::vector<EmvCommandObject> objects;
    if (ok)
        ok = ParseCommandTemplate((const uint8_t *)mbuf_begin(wrapped.get()),
                                  (size_t)mbuf_rawsize(wrapped.get()), &objects) == 0;
    if (!ok)
        VQX_LOG("%s%s: Error failed to append TLV data\n", "StartTransaction");
    for (const EmvCommandObject &o : objects) {
        char tag[5] = {};
        memcpy(tag, o.tag, (size_t)o.tag_length);
        if (IsDataObjectExist(hEMV, tag))
            UpdateEMVDataObject(hEMV, tag, o.value, (int)o.length);
        else
            SetEMVDataObject(hEMV, tag, o.value, (int)o.length);
    }
    return ok;
}

struct Outcome {
    const char *line;
    uint8_t sw1, sw2;
    const char *dol; /* the result template's list, or nullptr */
    const char *tmpl;
};

const Outcome &outcome_of(int code)
{
    static const Outcome kOutcomes[] = {
        {"%sUse AACDOL.CFG\n", 0x90, 0x00, "AACDOL.CFG", "\xE5"},
        {"%sUse TCDOL.CFG\n", 0x90, 0x00, "TCDOL.CFG", "\xE3"},
        {"%sReport Error 9F25\n", 0x9F, 0x25, nullptr, nullptr},
        {"%sReport not accepted 9F28\n", 0x9F, 0x28, nullptr, nullptr},
        {"%sReport customer canceled 9F41\n", 0x9F, 0x41, nullptr, nullptr},
        {"%sReport No smartcard 9F23\n", 0x9F, 0x23, nullptr, nullptr},
        {"%sReport error reading card\n", 0x9F, 0x30, nullptr, nullptr},
        {"%sReport No CA Public Keys 9F40\n", 0x9F, 0x40, nullptr, nullptr},
    };
    static const Outcome kUnknown = {nullptr, 0x9F, 0xFA, nullptr, nullptr};
    return code >= 0 && code < (int)(sizeof kOutcomes / sizeof kOutcomes[0]) ? kOutcomes[code]
                                                                              : kUnknown;
}

/* The result template of an approved or declined transaction. */
void answer_template(ResponseBlock *resp, const Outcome &o)
{
    static const char kName[] = "StartTransaction";
    answer(resp, 0x90, 0x00);
    FixedBytes list = fixed_bytes(2040);
    if (!list) {
        VQX_LOG("%s%s: TLV_Append DOL ERROR\n", kName);
        return;
    }
    BuildDOLFromFile(hEMV, o.dol, list.get(), 0);
    enableTxTagMasking();
    int n = (int)mbuf_rawsize(list.get());
    VQX_LOG("%s%s: BuildDOLFromFile(%s) return len = %d.\n", kName, o.dol, n);
    if (n == 0)
        VQX_LOG("%s%s: Adding empty %02X%02X.\n", kName, (uint8_t)o.tmpl[0], 0);
    if (TLV_Respond(resp, o.tmpl, mbuf_begin(list.get()), (uint32_t)n) != 0) {
        VQX_LOG("%s%s: TLV_Append DOL ERROR\n", kName);
        resp->len = 0;
    }
}

} // namespace

int StartTransaction(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char kName[] = "StartTransaction";
    VQX_LOG("%s%s\n", kName);
    if (strnlen(SerialNumber, sizeof SerialNumber) > 8) {
        VQX_LOG("%sAvoided buffer overflow\n");
        answer(resp, 0x9F, 0xE1);
        return -1;
    }
    LocalApplicationSelection = 0;
    TRMStageRequested = 0;
    PinEntryAmountMode = 0;
    set_PIN_bypass_override(0);
    memset(strTID, 0, sizeof strTID);
    memcpy(strTID, SerialNumber, strnlen(SerialNumber, sizeof SerialNumber));
    explicit_bzero(OP_Track2, sizeof OP_Track2);

    std::vector<EmvCommandObject> objects;
    if (cmd->Lc == 0 || cmd->data[0] != 0xE0 ||
        ParseCommandTemplate(cmd->data, cmd->Lc, &objects) != 0) {
        VQX_LOG("%s%s INVALID Parameters %02X\n", kName, 0u);
        answer(resp, 0x6A, 0x88);
        return -1;
    }
    StartData d;
    FixedBytes additional = fixed_bytes(256);
    for (const EmvCommandObject &o : objects) {
        const StartObject *s = recognised(o);
        if (s != nullptr) {
            VQX_LOG("%s%s\n", s->name);
            log_value(s->tag, o.value, o.length);
            apply_object(*s, o, &d);
            continue;
        }
        VQX_LOG("%sAdditional data element\n");
        VQX_LOG("%sTAG: %X\n", o.number());
        VQX_LOG("%sLEN: %02X - (%d)\n", o.length, (int)o.length);
        log_value(o.number(), o.value, o.length);
        /* A tag with a zero byte cannot be named to the kernel: dropped. */
        char tag[5] = {};
        memcpy(tag, o.tag, (size_t)o.tag_length);
        if (!additional || strlen(tag) != (size_t)o.tag_length ||
            TLV_Append(additional.get(), tag, o.value, o.length) <= 0)
            VQX_LOG("%s%s: Error failed to append TLV Data\n", kName);
    }
    if (!accepted_combination(d)) {
        VQX_LOG("%s%s INVALID Parameters %02X\n", kName, d.flags);
        answer(resp, 0x6A, 0x88);
        return -1;
    }

    TxnInProgress = 1;
    VQX_close_scr();
    int init = emvL2w_Init("/dev/emvl1_uart");
    if (init != 0) {
        /* Without a kernel there is no transaction: end as any other kernel
         * failure, and let the caller close what was opened. */
        VQX_LOG("%semvL2w_Init failed: %d\n", init);
        TxnInProgress = 0;
        VQX_LOG("%sReport Error 9F25\n");
        answer(resp, 0x9F, 0x25);
        VQX_LOG("%s%s DONE\n", kName);
        return 0;
    }
    if (additional && mbuf_rawsize(additional.get()) > 0 &&
        !pass_additional_elements(additional.get())) {
        TxnInProgress = 0;
        answer(resp, 0x9F, 0x00);
        return -2;
    }
    additional.reset();

    EMV_DATA_OBJECT configured{};
    if (EMV_ContextGetDataObject(hEMV, 0x5F2A, &configured) == 0 && !d.currency_given &&
        configured.length == 2 && configured.value != nullptr)
        memcpy(d.currency, configured.value, 2);
    EMV_ContextRemoveTag(hEMV, 0x5F2A);

    unsigned char result = 0xFF;
    emvL2w_StartTransaction(d.date_time, d.type, d.currency, d.exponent, d.amount,
                            d.amount_other, &result);
    if (TxnAbort) {
        /* Stopped by the host before the card gave its final cryptogram: the
         * request's ARQC must not be reported as the outcome's. */
        for (uint32_t tag : {0x9F26u, 0x9F27u, 0x9F4Bu})
            EMV_ContextRemoveTag(hEMV, tag);
    }
    const Outcome &o = outcome_of(result);
    if (o.line)
        log_printf(o.line, log_prefix().text);
    else
        VQX_LOG("%sReport unknown error %d\n", (int)result);
    if (o.dol)
        answer_template(resp, o);
    else
        answer(resp, o.sw1, o.sw2);
    TxnInProgress = 0;
    VQX_LOG("%s%s DONE\n", kName);
    return 0;
}

/* ------------------------------------------------------------------------- */
/* PIN commands                                                              */
/* ------------------------------------------------------------------------- */

namespace {

/* What both PIN commands read from their template. */
struct PinRequest {
    uint8_t amount[6] = {};
    char prompt[22] = {};
    uint8_t currency[2] = {};
    char language[9] = {};
    int exponent = 2;
};

/* A required object of a PIN command missing or wrong: 6A 88. false. */
bool refuse_parameter(ResponseBlock *resp, const char *what)
{
    VQX_LOG("%sTLV_Extract FAIL\n");
    VQX_LOG("%sINVALID Parameters: %s\n", what);
    answer(resp, 0x6A, 0x88);
    return false;
}

/* The command's template (refused when malformed), its amount, prompt
 * (required or not); read_currency: its currency, language and exponent.
 * false, with the answer set, when a required one is missing or wrong. */
bool read_pin_request(const CommandBlock *cmd, bool prompt_required,
                      std::vector<EmvCommandObject> *all, PinRequest *r, ResponseBlock *resp)
{
    if (ParseCommandTemplate(cmd->data, cmd->Lc, all) != 0) {
        VQX_LOG("%sTLV_Extract FAIL\n");
        answer(resp, 0x6A, 0x88);
        return false;
    }
    const std::vector<EmvCommandObject> &objects = *all;
    const EmvCommandObject *o = find_object(objects, 0x9F02);
    if (o == nullptr || o->length != 6) {
        return refuse_parameter(resp, "Amount");
    }
    memcpy(r->amount, o->value, 6);
    o = find_object(objects, 0x50);
    if (o != nullptr && o->length >= 1) {
        memcpy(r->prompt, o->value, std::min<uint32_t>(o->length, 21));
    } else if (prompt_required) {
        return refuse_parameter(resp, "Prompt");
    }
    return true;
}

bool read_currency(const std::vector<EmvCommandObject> &objects, PinRequest *r,
                   ResponseBlock *resp)
{
    const EmvCommandObject *o = find_object(objects, 0x5F2A);
    if (o == nullptr || o->length != 2) {
        return refuse_parameter(resp, "Currency Code 5F2A missing or invalid");
    }
    memcpy(r->currency, o->value, 2);
    o = find_object(objects, 0x5F2D);
    if (o != nullptr && o->length >= 1 && o->length <= 8)
        memcpy(r->language, o->value, o->length);
    o = find_object(objects, 0x5F36);
    if (o != nullptr && o->length == 1) {
        r->exponent = o->value[0];
        VQX_LOG("%sCurrency Exponent %d\n", r->exponent);
    }
    return true;
}

/* The masked track 2 of the command as text. */
bool masked_track(const std::vector<EmvCommandObject> &objects, std::string *text)
{
    const EmvCommandObject *o = find_object(objects, 0xDFAE22);
    if (o != nullptr) {
        text->assign((const char *)o->value, o->length);
        return true;
    }
    o = find_object(objects, 0xDFAE57);
    if (o == nullptr || o->length > 64)
        return false;
    char hex[129] = {};
    ToHEX(hex, sizeof hex, o->value, o->length);
    text->assign(hex);
    return true;
}

/* The account number of OP_Track2 when the masked track names the same card:
 * the digits before the separator, after the start sentinel of a swiped
 * track (a chip card's track has none). 0 matched; 1 no match or no account
 * number (logged). */
int account_number(const std::string &masked, char *pan, size_t capacity)
{
    const char *t = OP_Track2;
    size_t length = strnlen(t, sizeof OP_Track2);
    size_t start = length > 0 && t[0] == ';' ? 1 : 0;
    size_t s = start;
    while (s < length && isdigit((unsigned char)t[s]))
        s++;
    bool separated = s < length && (t[s] == '=' || t[s] == 'D');
    if (length < 6 || masked.size() < 6 || masked.compare(0, 6, t, 6) != 0) {
        VQX_LOG("%s1st 6 PAN digits do not match\n");
        VQX_LOG("%sOP_Track2 was %d bytes long.\n", (int)length);
        return 1;
    }
    size_t n = s - start;
    if (!separated || n <= 10 || masked.size() < s ||
        masked.compare(s - 4, 4, t + s - 4, 4) != 0) {
        VQX_LOG("%slast 4 PAN digits do not match\n");
        VQX_LOG("%sOP_Track2 was %d bytes long.\n", (int)length);
        return 1;
    }
    if (n >= capacity) {
        VQX_LOG("%sPrevented buffer overflow, PAN was %d bytes long.\n", (int)n);
        return 1;
    }
    memcpy(pan, t + start, n);
    pan[n] = '\0';
    return 0;
}

/* A 10-digit random number for an ISO format 1 PIN block. */
void format1_number(char *out, size_t size)
{
    uint64_t v = 0;
    int fd = vqx_open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VQX_LOG("%surandom64: warning - open failed, falling back to random()\n");
        v = (uint64_t)random() << 32 | (uint64_t)random();
    } else {
        ssize_t n = read(fd, &v, sizeof v);
        close(fd);
        if (n != (ssize_t)sizeof v) {
            VQX_LOG("%surandom64: warning - short read, falling back to (partial) random()\n");
            v ^= (uint64_t)random() << 32 | (uint64_t)random();
        }
    }
    snprintf(out, size, "%010" PRIu64, (uint64_t)(v % 10000000000ULL));
    if (!Environment.sred_enforced)
        VQX_LOG("%sFormat 1 random value: %s\n", out);
}

/* The PIN entry of both commands, the answer preset to 90 00 without data;
 * P2 bit 0 allows a bypass. The GetPIN result. */
int enter_pin(const PinRequest &r, const CommandBlock *cmd, int *digits, ResponseBlock *resp)
{
    answer(resp, 0x90, 0x00);
    return GetPIN(r.prompt, r.amount, r.currency, r.exponent, r.language, digits, 0, 0,
                  cmd->P2 & 0x01);
}

/* The data byte of an online entry that did not end with a PIN. */
uint8_t online_entry_byte(int rc)
{
    switch (rc) {
    case PIN_ENTRY_DEVICE_ERROR: VQX_LOG("%sPIN_ENTRY_ERROR\n"); return 0x09;
    case PIN_ENTRY_CANCELLED: VQX_LOG("%sPIN_ENTRY_CANCELED\n"); return 0x08;
    case PIN_ENTRY_TIMEOUT: VQX_LOG("%sPIN_ENTRY_TIMEOUT\n"); return 0x08;
    case PIN_ENTRY_BYPASS: VQX_LOG("%sPIN Bypassed\n"); return 0x0C;
    case PIN_ENTRY_OPEN_FAILED: VQX_LOG("%sPIN_ENTRY_OPENFAIL\n"); return 0x0A;
    default: VQX_LOG("%sPIN Entry API MISSING ERROR DEFINE: %d\n", rc); return 0x0B;
    }
}

/* The pool for the online PIN list: the amount, the numeric entry, the last
 * encrypted card data and the PIN block, each wiped as it is handed over. */
void fill_pin_pool(const PinRequest &r, uint8_t *block, int block_length, uint8_t *ksn)
{
    tlvPurge();
    tlvPutData("\x9F\x02", r.amount, 6);
    if (OP_Numeric_Data[0] != '\0') {
        tlvPutData("\xDF\xA2\x08", OP_Numeric_Data,
                   (uint32_t)strnlen(OP_Numeric_Data, sizeof OP_Numeric_Data));
        explicit_bzero(OP_Numeric_Data, sizeof OP_Numeric_Data);
    }
    if (OP_SRED_Data_len > 0) {
        tlvPutData("\xDF\xAE\x02", OP_SRED_Data, (uint32_t)OP_SRED_Data_len);
        tlvPutData("\xDF\xAE\x03", OP_SRED_KSN, sizeof OP_SRED_KSN);
        explicit_bzero(OP_SRED_Data, sizeof OP_SRED_Data);
        explicit_bzero(OP_SRED_KSN, sizeof OP_SRED_KSN);
        OP_SRED_Data_len = 0;
    }
    tlvPutData("\xDF\xAE\x04", block, (uint32_t)block_length);
    explicit_bzero(block, 32);
    tlvPutData("\xDF\xAE\x05", ksn, 10);
    explicit_bzero(ksn, 10);
}

/* The answer of the online PIN list "OPDOL.CFG" in an E1 template. A test
 * terminal builds the list unrestricted; a production terminal leaves out its
 * SRED-restricted tags as every other list does, so that no PAN or track
 * leaves in clear (the PIN block, its KSN and the encrypted card data go). */
void answer_pin_list(ResponseBlock *resp)
{
    memset(resp, 0, sizeof *resp);
    FixedBytes list = fixed_bytes(1024);
    if (list)
        BuildDOLFromFile(hEMV, "OPDOL.CFG", list.get(), Environment.sred_enforced ? 0 : 1);
    int n = list ? (int)mbuf_rawsize(list.get()) : 0;
    VQX_LOG("%s%s: BuildDOLFromFile(OPDOL.CFG) return len = %d.\n", "OnlineVerifyPIN", n);
    tlvPurge();
    if (n == 0) {
        answer(resp, 0x6A, 0x89);
        return;
    }
    FixedBytes wrapped = fixed_bytes(1030);
    if (!wrapped || TLV_Append(wrapped.get(), "\xE1", mbuf_begin(list.get()), (uint32_t)n) <= 0) {
        VQX_LOG("%sTLV_Append DOL ERROR\n");
        answer(resp, 0x6A, 0x88);
        return;
    }
    int m = (int)mbuf_rawsize(wrapped.get());
    if (m > HOST_DATA_SIZE) {
        VQX_LOG("%sSendTRMData opdatalen ERROR too long\n");
        answer(resp, 0x6A, 0x88);
        return;
    }
    debug_sensitive_data("opdata: ", (const uint8_t *)mbuf_begin(wrapped.get()), m, 0, 0);
    memcpy(resp->data, mbuf_begin(wrapped.get()), (size_t)m);
    resp->len = m;
    set_sw(resp, 0x90, 0x00);
    enableTxTagMasking();
}

/* The online PIN command without its clean-up (OnlineVerifyPIN). */
void online_pin(ResponseBlock *resp, const CommandBlock *cmd, char *pan, size_t pan_size)
{
    /* High nibble 0: ISO format 0 over the account number; 1 or 2: ISO
     * format 1 over a random number, on J-Mups devices only. */
    int format = cmd->P1 >> 4 == 2 ? 1 : cmd->P1 >> 4;
    if ((cmd->P1 & 0x0F) != 1 || !(format == 0 || (format == 1 && GetJMupsSupport()))) {
        answer(resp, 0x9F, 0x0F);
        return;
    }
    uint8_t status = GetP2PEStatus();
    if (!(status & 0x02)) {
        VQX_LOG("%sP2PEStatus: %02X, not PIN READY\n", status);
        answer(resp, 0x9F, 0xE0);
        return;
    }
    std::vector<EmvCommandObject> objects;
    PinRequest r;
    if (!read_pin_request(cmd, true, &objects, &r, resp))
        return;
    int found = PinAccountNumber(objects, pan, pan_size);
    if (found == 1) {
        answer(resp, 0x6A, 0x88);
        return;
    }
    if (found == 2 || strlen(pan) < 9) {
        VQX_LOG("%sTLV_Extract or Masked PAN Compare failed\n");
        VQX_LOG("%sINVALID Parameters: Masked PAN: DFAE22\n");
        answer(resp, 0x6A, 0x88);
        return;
    }
    if (!read_currency(objects, &r, resp))
        return;
    int digits = 0;
    int rc = enter_pin(r, cmd, &digits, resp);
    if (rc != PIN_ENTRY_OK) {
        resp->data[0] = online_entry_byte(rc);
        resp->len = 1;
        return;
    }
    VQX_LOG("%sPIN Entered: %d digits\n", digits);
    if (digits < 4 || digits > 12) {
        VQX_LOG("%spin length error\n");
        answer(resp, 0x6A, 0x88);
        return;
    }
    if (format == 1) {
        explicit_bzero(pan, pan_size);
        format1_number(pan, pan_size);
    }
    uint8_t block[32] = {}, ksn[10] = {};
    int block_length = sizeof block;
    int e = get_encrypted_pin_block(block, &block_length, (uint8_t)format, pan, ksn);
    explicit_bzero(OP_Track2, sizeof OP_Track2);
    explicit_bzero(pan, pan_size);
    if (e != 0) {
        explicit_bzero(block, sizeof block);
        if (e == KEY_DUKPT_INIT_FAILED || e == KEY_DUKPT_LOAD_FAILED) {
            VQX_LOG("%sKey Load FAIL\n");
            VQX_LOG("%sINVALID Parameters: Key\n");
        } else if (e == KEY_CRYPT_FAILED || e == KEY_NOT_PCI_PIN) {
            VQX_LOG("%spin encrypt error\n");
        } else {
            VQX_LOG("%spin encrypt error: %i\n", e);
        }
        answer(resp, 0x6A, 0x88);
        return;
    }
    fill_pin_pool(r, block, block_length, ksn);
    answer_pin_list(resp);
}

/* The status word of an offline entry that did not end with a good PIN. */
void offline_entry_sw(ResponseBlock *resp, int rc)
{
    switch (rc) {
    case PIN_ENTRY_DEVICE_ERROR: VQX_LOG("%sPIN_ENTRY_ERROR\n"); answer(resp, 0x9F, 0x02); break;
    case PIN_ENTRY_CANCELLED: VQX_LOG("%sPIN_ENTRY_CANCELED\n"); answer(resp, 0x9F, 0x41); break;
    case PIN_ENTRY_TIMEOUT: VQX_LOG("%sPIN_ENTRY_TIMEOUT\n"); answer(resp, 0x9F, 0x41); break;
    case PIN_ENTRY_BYPASS: VQX_LOG("%sPIN Bypassed\n"); answer(resp, 0x9F, 0x0C); break;
    case PIN_ENTRY_OPEN_FAILED: VQX_LOG("%sPIN_ENTRY_OPENFAIL\n"); answer(resp, 0x9F, 0x03); break;
    default:
        VQX_LOG("%sPIN Entry API MISSING ERROR DEFINE: %d\n", rc);
        answer(resp, 0x9F, 0x04);
        break;
    }
}

/* The data of the last successful offline PIN command that asked to keep
 * them, for the card's VERIFY through the APDU pass-through. */
std::vector<uint8_t> OfflinePINCommandData;

void forget_offline_data()
{
    if (!OfflinePINCommandData.empty())
        explicit_bzero(OfflinePINCommandData.data(), OfflinePINCommandData.size());
    OfflinePINCommandData.clear();
}

} // namespace

int PinAccountNumber(const std::vector<EmvCommandObject> &objects, char *pan, size_t capacity)
{
    std::string masked;
    if (!masked_track(objects, &masked))
        return 2;
    VQX_LOG("%sMASKED T2: %s\n", masked.c_str());
    return account_number(masked, pan, capacity);
}

void OnlineVerifyPIN(ResponseBlock *resp, const CommandBlock *cmd)
{
    VQX_LOG("%s%s\n", "OnlineVerifyPIN");
    char pan[20] = {};
    online_pin(resp, cmd, pan, sizeof pan);
    explicit_bzero(pan, sizeof pan);
    explicit_bzero(OP_Track2, sizeof OP_Track2);
}

void OfflineVerifyPIN(ResponseBlock *resp, const CommandBlock *cmd)
{
    VQX_LOG("%s%s\n", "OfflineVerifyPIN");
    std::vector<EmvCommandObject> objects;
    PinRequest r;
    if (!read_pin_request(cmd, false, &objects, &r, resp) || !read_currency(objects, &r, resp))
        return;
    int digits = 0;
    int rc = enter_pin(r, cmd, &digits, resp);
    if (rc != PIN_ENTRY_OK) {
        offline_entry_sw(resp, rc);
        return;
    }
    if (digits < 4 || digits > 12) {
        VQX_LOG("%spin length error\n");
        answer(resp, 0x9F, 0x01);
        return;
    }
    VQX_LOG("%sOffline PIN success\n");
    forget_offline_data();
    if (cmd->P1 & 0x01)
        OfflinePINCommandData.assign(cmd->data, cmd->data + cmd->Lc);
}

int getOfflinePINCommandData(uint8_t *out, int capacity)
{
    int n = 0;
    if (out != nullptr && capacity > 0) {
        memset(out, 0, (size_t)capacity);
        n = std::min<int>(capacity, (int)OfflinePINCommandData.size());
        if (n > 0)
            memcpy(out, OfflinePINCommandData.data(), (size_t)n);
    }
    forget_offline_data();
    return n;
}

/* ------------------------------------------------------------------------- */
/* Dispatch                                                                  */
/* ------------------------------------------------------------------------- */

void Class_EMV(ResponseBlock *resp, const CommandBlock *cmd)
{
    switch (cmd->INS) {
    case 0x01:
        GetEMVHashValues(resp, cmd);
        return;
    case 0x02:
        GetNextTransactionSequenceCounter(resp);
        return;
    case 0xC1:
        ContactlessStart(resp, cmd);
        return;
    case 0xC2:
        GetCTLSHashValues(resp, cmd);
        return;
    case 0xD1:
        ContactStart(resp, cmd);
        return;
    case 0xD2:
        if (!TxnInProgress) {
            VQX_LOG("%sContinue Transaction NOT ALLOWED without Start Transaction\n");
            answer(resp, 0x9F, 0x26);
            return;
        }
        ContinueTransaction(resp, cmd);
        return;
    case 0xD6:
        VQX_LOG("%sOnline PIN\n");
        OnlineVerifyPIN(resp, cmd);
        return;
    case 0xD7:
        if (GetJMupsSupport()) {
            VQX_LOG("%sJMUPS Offline PIN\n");
            OfflineVerifyPIN(resp, cmd);
            return;
        }
        break;
    default:
        break;
    }
    VQX_LOG("%sUNKNOWN INS %02X\n", cmd->INS);
    answer(resp, 0x9F, 0x0F);
}
