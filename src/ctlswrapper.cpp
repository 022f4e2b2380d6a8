/*
 * The contactless transaction command and the contactless kernel set-up (see
 * ctlswrapper.h).
 */
#include "src/ctlswrapper.h"

#include "core/mbuf.h"
#include "platform/emv_hal.h"
#include "platform/root.h"
#include "src/CAPK-Import.h"
#include "src/CONF-Import.h"
#include "src/Class_EMV.h"
#include "src/VQXConfig.h"
#include "src/convert.h"
#include "src/ctlscallbacks.h"
#include "src/dol_builder.h"
#include "src/emvL2callbacks.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/events.h"
#include "src/host_block.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/tlv.h"

#include <iniparser.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

// Carries one contactless transaction from the host's start command to its response. CleanTornLogs
// first resets the kernels, then the command's objects are gathered in a local TxnData, because
// release_transact wipes the shared record `transact` before it is filled again from the CA keys,
// the property record and the settings. The entry point works on that record and on
// `combinations`; its result, the outcome in the record and the abort flags select an Answer,
// which becomes a status word and, where one applies, a template built from the kernel context.
// The template must therefore be built before the sensitive tags are erased and the flags cleared.
CTLS_PARAMS ctlsparams;

namespace {

constexpr char kDynamicCfg[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
constexpr char kContactlessCfg[] = "/home/zazu-zavu/emvconfig/contactless.cfg";
constexpr char kCapKeysCfg[] = "/usr/local/zazu-zavu/capkeys.cfg";
// Must name the same file as the bare name answer() hands to the list builder, since this path
// decides whether that list is used at all.
constexpr char kDebugDol[] = "/home/zazu-zavu/emvconfig/DBGDOL.CFG";
constexpr int kDefaultTimeout = 30;
constexpr int kMaxTimeout = 3600;
// Capacity of the result template's contents. The list builder stops at the first element that
// does not fit and leaves nothing of it behind, so a full buffer still ends on a whole element.
constexpr int kDolSize = 2040;
constexpr int kPromptSize = 337;
constexpr int kMismatchPrompt = 14;

/* Results of entrypoint_transaction the command tells apart. */
constexpr int kResultDone = 0, kResultNoCard = 8, kResultAborted = 9, kResultOtherCard = 11;

/* ---- set-up ---- */

/* Frees what the previous set-up or transaction left in `transact` (its CA
 * keys and property record) and clears the record and the parameter block. */
void release_transact(void)
{
    // The keys and the property record are owned through `transact`, so both are freed before the
    // assignment below overwrites the only pointers kept to them here.
    if (transact.params.capkeys)
        releaseCAPKeys(transact.params.capkeys, transact.params.num_keys);
    if (transact.params.ctls_property)
        freeContactlessProperty((CTLS_PROPERTY *)transact.params.ctls_property);
    // Resets the whole record, callback slots, kernel context handle and outcome included.
    // Anything a transaction needs in it has to be stored after this call.
    transact = CTLS_TRANSACT{};
    ctlsparams = CTLS_PARAMS{};
    transact.params = ctlsparams;
}

/* The reader combinations of one set-up or transaction; they do not outlive
 * it. */
CTLS_COMBINATION combinations[CTLS_COMBINATIONS];

void load_contactless_config(void)
{
    VQX_LOG("%sSet Reader Properties %s\n", kContactlessCfg);
    // Starts as null so that the record holds null if the parser sets nothing; release_transact
    // and terminal_object both test for that.
    CTLS_PROPERTY *property = nullptr;
    processContactlessConfigInit(kContactlessCfg, combinations, &property);
    transact.params.ctls_property = property;
}

/* Undoes the per-transaction configuration and frees the combinations. */
void release_contactless_config(void)
{
    // The property record is not freed here. It stays reachable through `transact` for the kernel
    // until the next release_transact.
    resetContactlessConfigUpdate();
    releaseContactlessConfig(combinations);
}

/* Puts the six kernel callbacks into their slots. */
void register_callbacks(void)
{
    // Has to follow release_transact, which empties these slots. The exception-list slot is filled
    // by fill_transaction_data instead, so a mere set-up runs without it.
    transact.process_events = ctls_process_events;
    transact.send_signals = ctls_send_signals;
    transact.send_raw_data = ctls_send_raw_data;
    transact.send_user_interface = ctls_send_user_interface;
    transact.send_outcome_param = ctls_send_outcome_param;
    transact.online_auth_exchange = ctls_online_auth_exchange;
}

/* ---- the command's data ---- */

/* The transaction data of the start command, with their defaults. */
struct TxnData {
    uint8_t type = 0x00;
    uint8_t amount[6] = {0};
    // The FF bytes remain when the host sends no 9F03, and read_command_data puts them back for
    // types other than 09.
    uint8_t amount_other[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t currency[2] = {0};
    uint8_t exponent = 2;
    uint8_t date[3] = {0};
    uint8_t time[3] = {0};
    // Absent and malformed differ: without 9F53 this stays FF, while a 9F53 of the wrong length
    // makes it 00. The two balances below follow the same rule with six bytes.
    uint8_t category = 0xFF;
    uint8_t balance_before[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t balance_after[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

void log_unhandled(const char *tag, const uint8_t *value, uint32_t length)
{
    VQX_LOG("%sUnhandled data element\n");
    debug_buffer("TAG: ", tag, (int)strlen(tag));
    VQX_LOG("%sLEN: %02X - (%d)\n", (unsigned)length, (int)length);
    debug_buffer("VAL: ", value, (int)length);
}

/* A fixed-length field: copied when the length is right, else the line is
 * logged (when there is one) and the default kept. */
bool take_field(uint8_t *field, size_t size, const uint8_t *value, uint32_t length,
                const char *empty_line)
{
    // Only an exact length is accepted; a short or long value is not padded or cut. The false
    // result lets the caller put zeros in place of the default.
    if (length == size) {
        memcpy(field, value, size);
        return true;
    }
    // The text begins with %s for the log prefix, which is passed by hand here because the format
    // is a variable.
    if (empty_line)
        log_printf(empty_line, log_prefix().text);
    return false;
}

/* Applies one object of the E0 template. */
void apply_object(TxnData *t, const char *tag, const uint8_t *v, uint32_t n)
{
    // Tags are compared as raw bytes in a zero-terminated string, so 9F02 is the two characters 9F
    // and 02, not hexadecimal text.
    std::string k(tag);
    if (k == "\x9F\x02") {
        take_field(t->amount, 6, v, n, "%sAmount, Auth: Empty\n");
    } else if (k == "\x9A") {
        take_field(t->date, 3, v, n, "%sTransaction Date: Empty\n");
    } else if (k == "\x9F\x21") {
        take_field(t->time, 3, v, n, "%sTransaction Time: Empty\n");
    } else if (k == "\x9C") {
        take_field(&t->type, 1, v, n, "%sTransaction Type: Empty\n");
    } else if (k == "\x9F\x53") {
        if (!take_field(&t->category, 1, v, n, "%sTransaction Category Code: Empty\n"))
            t->category = 0;
    } else if (k == "\xDF\x81\x04") {
        if (!take_field(t->balance_before, 6, v, n, "%sBalance Before GenAC: Empty\n"))
            memset(t->balance_before, 0, 6);
    } else if (k == "\xDF\x81\x05") {
        if (!take_field(t->balance_after, 6, v, n, "%sBalance After GenAC: Empty\n"))
            memset(t->balance_after, 0, 6);
    } else if (k == "\x9F\x1C" && n == 8) {
        // The whole buffer is cleared first, so nothing of an earlier, longer identifier is left
        // behind the eight new bytes.
        memset(strTID, 0, sizeof strTID);
        memcpy(strTID, v, 8);
    } else if (k == "\x5F\x2A" && n == 2) {
        memcpy(t->currency, v, 2);
    } else if (k == "\x9F\x03" && n == 6) {
        memcpy(t->amount_other, v, 6);
    } else if (k == "\x5F\x36" && n == 1) {
        t->exponent = v[0];
    } else if (k == "\x9F\x41" && n >= 1 && n <= 4) {
        SetTransSeqCounter(v, (int)n);
    } else if (k == "\xDF\xA2\x0B" && n == 1) {
        // A non-zero byte counts as 1. The start command sets the override to 1 just before the
        // data are read, so a command without this object runs with 1.
        set_PIN_bypass_override(v[0] != 0 ? 1 : 0);
    } else if (k == "\xDF\xA2\x0C" && n == 2) {
        const char language[3] = {(char)v[0], (char)v[1], 0};
        set_terminal_preference_language(language);
    } else {
        // Also reached by known tags whose length test failed in the conditions above, such as a
        // 5F2A of three bytes: the object is logged and the default stays.
        log_unhandled(tag, v, n);
    }
}

/* Reads the optional E0 template of the command's data. Objects are taken
 * in order up to the first that cannot be read. */
void read_command_data(TxnData *t, const CommandBlock *command)
{
    // Lc is tested first so that the data byte is not looked at for an empty command. Without the
    // template the defaults of TxnData stand.
    if (command->Lc == 0 || command->data[0] != 0xE0)
        return;
    debug_buffer("Start Transaction DOL: ", command->data, command->Lc);
    for (unsigned index = 1;; index++) {
        // Room for a tag of four bytes and its terminator, cleared on each pass because the tag is
        // later measured as a string.
        char tag[5] = {0};
        uint8_t value[256];
        uint32_t length = 0;
        if (TLV_Extract(command->data, command->Lc, index, tag, value, sizeof value, &length) !=
            0)
            break;
        // Objects are applied as they come, so when a tag is repeated with a valid length the last
        // one wins.
        apply_object(t, tag, value, length);
    }
    // Type 09 is a purchase with cashback, the one type that keeps a second amount. The test waits
    // until the loop has ended because 9C may come after 9F03 in the template.
    if (t->type != 0x09)
        memset(t->amount_other, 0xFF, 6);
}

void apply_p1(uint8_t p1)
{
    // The bits are independent: P1 = 05 asks for the success beep and the See Phone message, but
    // not for the error beep.
    if (p1 & 0x01) {
        CTLS_beep_success_status_message = 1;
        VQX_LOG("%sBeep success status requested\n");
    }
    if (p1 & 0x02) {
        CTLS_beep_error_status_message = 1;
        VQX_LOG("%sBeep error status requested\n");
    }
    if (p1 & 0x04) {
        CTLS_see_phone_status_message = 1;
        VQX_LOG("%sSee Phone status requested\n");
    }
}

/* ---- the transaction record ---- */

/* The terminal object of the property record with tag, or nullptr. */
CTLS_OBJECT *terminal_object(uint32_t tag)
{
    CTLS_PROPERTY *p = (CTLS_PROPERTY *)transact.params.ctls_property;
    if (p == nullptr)
        return nullptr;
    // Walks by reference and returns a pointer into the record itself, so limit_torn_logs changes
    // the very values the kernel is given. The first matching object that is set and has a value
    // is taken.
    for (CTLS_OBJECT &o : p->object)
        if (o.tag == tag && o.set && o.value != nullptr)
            return &o;
    return nullptr;
}

/* At most 3 torn records, each kept at most 02 58 (600) seconds. */
void limit_torn_logs(void)
{
    if (CTLS_OBJECT *o = terminal_object(0xDF811D); o && o->length == 1) {
        VQX_LOG("%sMaximum Torn Log from Config %d\n", o->value[0]);
        // Values 0 to 3 pass unchanged; 4 or more, say 10, becomes 3.
        if (o->value[0] >= 4) {
            o->value[0] = 3;
            VQX_LOG("%sMaximum Torn Log forced to %d\n", o->value[0]);
        }
    }
    if (CTLS_OBJECT *o = terminal_object(0xDF811C); o && o->length == 2) {
        VQX_LOG("%sMaximum Torn Log Lifetime from config to %02X%02X\n", o->value[0],
                o->value[1]);
        // The two bytes are read high byte first. A configured 03 84 is 900 and is replaced by 02
        // 58, while 01 2C, which is 300, stays.
        if ((o->value[0] << 8 | o->value[1]) > 0x0258) {
            o->value[0] = 0x02;
            o->value[1] = 0x58;
            VQX_LOG("%sMaximum Torn Log Lifetime forced to %02X%02X\n", o->value[0],
                    o->value[1]);
        }
    }
}

void fill_transaction_data(const TxnData &t)
{
    transact.category_code = t.category;
    transact.transaction_type = t.type;
    memcpy(transact.amount, t.amount, 6);
    memcpy(transact.amount_other, t.amount_other, 6);
    memcpy(transact.balance_before, t.balance_before, 6);
    memcpy(transact.balance_after, t.balance_after, 6);
    // The exponent shares the first byte with the currency code's leading digit: code 08 40 with
    // exponent 2 gives 28 40. The cast keeps just the low four bits of the exponent.
    transact.currency[0] = (uint8_t)(t.currency[0] | t.exponent << 4);
    transact.currency[1] = t.currency[1];
    // Read from the file again for each transaction, so a changed setting takes effect at the next
    // start.
    transact.timeout = (uint32_t)getCTLS_timeout(kDynamicCfg);
    memcpy(transact.date, t.date, 3);
    memcpy(transact.time, t.time, 3);
    register_callbacks();
    transact.check_exception_file = ctls_check_exception_file;
    // Stands as the fallback: set_hardware_wakeup runs after this and returns early, leaving 0,
    // when the settings file cannot be opened.
    transact.wakeup_mode = 0;
}

int clamp(int value, int high)
{
    // Both ends are inclusive. With a high of 800, -5 gives 0, 900 gives 800 and 250 stays 250.
    return value < 0 ? 0 : value > high ? high : value;
}

/* Reads the hardware wake-up settings and, in mode 1, sends them to the
 * reader. */
void set_hardware_wakeup(void)
{
    dictionary *ini = config_load(kDynamicCfg);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Unable to open %s\n", "set_CTLS_hardware_wakeup_mode", kDynamicCfg);
        return;
    }
    // A setting above 1 is clamped to 1 and so turns the mode on; a missing or negative one leaves
    // it off.
    int mode = clamp(config_getint(ini, "contactless:hardware_wakeup_mode", 0), 1);
    transact.wakeup_mode = (uint8_t)mode;
    VQX_LOG("%sConfigured hardware_wakeup_mode %d\n", mode);
    if (mode == 1) {
        CTLS_WAKEUP w = {};
        w.enable = 1;
        // Each setting is clamped before it is narrowed to its field. Without that, 300 cast to
        // one byte would wrap to 44 instead of ending at the field's limit.
        w.timeout_ms =
            (uint16_t)clamp(config_getint(ini, "contactless:hardware_wakeup_timeout", 0), 800);
        VQX_LOG("%sConfigured hardware wakeup timeout %dms\n", (int)w.timeout_ms);
        w.amplitude_diff =
            (uint8_t)clamp(config_getint(ini, "contactless:hardware_wakeup_amp_diff", 0), 15);
        VQX_LOG("%sConfigured hardware_wakeup amplitude diff %d\n", (int)w.amplitude_diff);
        w.amplitude_weighting =
            (uint8_t)clamp(config_getint(ini, "contactless:hardware_wakeup_amp_weighting", 0), 3);
        VQX_LOG("%sConfigured hardware wakeup amplitude weighting %d\n",
                (int)w.amplitude_weighting);
        w.phase_diff =
            (uint8_t)clamp(config_getint(ini, "contactless:hardware_wakeup_phase_diff", 0), 15);
        VQX_LOG("%sConfigured hardware wakeup phase diff %d\n", (int)w.phase_diff);
        w.phase_weighting = (uint8_t)clamp(
            config_getint(ini, "contactless:hardware_wakeup_phase_weighting", 0), 3);
        VQX_LOG("%sConfigured hardware wakeup phase weighting %d\n", (int)w.phase_weighting);
        ctls_l1_config_wake_up(w);
    }
    iniparser_freedict(ini);
}

void fill_kernel_table(void)
{
    static const CTLS_KERNEL_ENTRY kKernels[] = {
        {0x01, kernel1_activation}, {0x02, kernel2_activation}, {0x03, kernel3_activation},
        {0x04, kernel4_activation}, {0xA0, kernelA_activation}, {0x06, kernel6_activation},
    };
    // Slots beyond the entries copied below must be empty, so the whole table is reset first.
    for (CTLS_KERNEL_ENTRY &e : transact.kernels)
        e = CTLS_KERNEL_ENTRY{};
    int i = 0;
    for (const CTLS_KERNEL_ENTRY &e : kKernels)
        transact.kernels[i++] = e;
}

/* Loads the CA keys into the record: false (logged) when the load failed. */
bool load_capkeys(void)
{
    // The list is handed to the record only after a successful load. From then on `transact` owns
    // it, and the next release_transact frees it.
    CAPKEntry *keys = nullptr;
    int count = 0;
    int rc = createCAPKeys(kCapKeysCfg, &keys, &count);
    if (rc != 0) {
        capkeys_log_failure(kCapKeysCfg, rc);
        return false;
    }
    transact.params.capkeys = keys;
    transact.params.num_keys = count;
    return true;
}

/* ---- the answer ---- */

/* What the command answers for the entry point's result. */
struct Answer {
    // The defaults mean success without data. A template is attached to 90 00 only when tag is
    // set; for other status words answer() ignores tag and file.
    uint8_t sw1 = 0x90, sw2 = 0x00;
    const char *tag = nullptr;  /* result template */
    const char *file = nullptr; /* its DOL file */
};

/* An AAC from the kernel: 9F27 of one byte with its two top bits 00. */
bool kernel_declined(void)
{
    EMV_CTLS_DATA_OBJECT o = {};
    // The top two bits of 9F27 give the cryptogram type: 00 is an AAC, 40 a TC and 80 an ARQC. A
    // missing object or another length counts as not declined.
    return EMV_CTLS_ContextGetDataObject(transact.context, 0x9F27, &o) == 0 && o.length == 1 &&
           (o.value[0] & 0xC0) == 0;
}

Answer status(uint8_t sw1, uint8_t sw2)
{
    Answer a;
    a.sw1 = sw1;
    a.sw2 = sw2;
    return a;
}

Answer with_template(const char *tag, const char *file)
{
    Answer a;
    a.tag = tag;
    a.file = file;
    return a;
}

Answer answer_outcome(void)
{
    // Reached only when the entry point itself returned 0. If a list file named here cannot be
    // opened, the builder reads TDOL.CFG of the same folder instead.
    switch (transact.outcome) {
    case 1:
        VQX_LOG("%sUse TCDOL.CFG\n");
        return with_template("\xE3", "TCDOL.CFG");
    case 2:
        if (CTLS_online_canceled == 1) {
            VQX_LOG("%sReport Online PIN or Online Exchange Canceled 9F41\n");
            // Replaces the 2 in the shared record, so whatever reads the outcome after this sees
            // 7, not a decline.
            transact.outcome = 7;
            return status(0x9F, 0x41);
        }
        VQX_LOG("%sUse AACDOL.CFG\n");
        return with_template("\xE5", "AACDOL.CFG");
    case 4:
        // set_in_progress clears this flag before the entry point starts, so a value seen here
        // arose during this transaction. It has to be read before the flags are cleared again at
        // the end.
        if (CTLS_insert_card) {
            VQX_LOG("%sReport Try Contact Interface 9FC3\n");
            return status(0x9F, 0xC3);
        }
        VQX_LOG("%sReport Try Another Interface 9FC1\n");
        return status(0x9F, 0xC1);
    case 7:
        // Type 20 is a refund. When its kernel answered with an AAC, the host gets the E5 template
        // rather than a request to try another card; for other types, or without an AAC, it gets
        // 9FC2.
        if (transact.transaction_type == 0x20 && kernel_declined()) {
            VQX_LOG("%sUse AACDOL.CFG\n");
            return with_template("\xE5", "AACDOL.CFG");
        }
        VQX_LOG("%sReport Try Another Card or Interface 9FC2 [1]\n");
        return status(0x9F, 0xC2);
    default:
        VQX_LOG("%sReport Try Another Card or Interface 9FC2 [2]\n");
        return status(0x9F, 0xC2);
    }
}

Answer answer_result(int result)
{
    // The result is judged first and the outcome only for kResultDone, so an outcome left in the
    // record cannot turn an aborted or failed run into an approval.
    switch (result) {
    case kResultDone:
        return answer_outcome();
    case kResultNoCard:
        VQX_LOG("%sReport no Card presented 9F42\n");
        return status(0x9F, 0x42);
    case kResultAborted:
        // CTLSTxAborted refines the abort: 3 and 4 have status words of their own, and other
        // values are reported as a plain cancel. It must still hold the value from the run, so
        // this comes before set_in_progress(0).
        if (CTLSTxAborted == 3) {
            VQX_LOG("%sReport Aborted with a Card inserted 9F43\n");
            return status(0x9F, 0x43);
        }
        if (CTLSTxAborted == 4) {
            VQX_LOG("%sReport Aborted with a Card swiped 9F44\n");
            return status(0x9F, 0x44);
        }
        VQX_LOG("%sReport Canceled 9F41\n");
        return status(0x9F, 0x41);
    case kResultOtherCard:
        VQX_LOG("%sReport Try Another Card or Interface 9FC2 [3]\n");
        return status(0x9F, 0xC2);
    default:
        VQX_LOG("%sReport unknown error %d\n", result);
        return status(0x9F, 0xCF);
    }
}

/* Shows contactless prompt 14 full screen in the terminal's language. */
void show_mismatch_prompt(void)
{
    // Zero-filled because ctls_prompt leaves the buffer alone for a "no_prompt" line; an empty
    // string is printed in that case.
    char text[kPromptSize] = {0};
    const char *language = get_terminal_preference_language();
    ctls_prompt(kMismatchPrompt, text, sizeof text, language[0], language[1]);
    print_string(text);
}

/* Appends the template of the DOL file to the response. */
void append_template(ResponseBlock *response, const char *tag, const char *file)
{
    static const char kName[] = "CTLS_StartTransaction";
    mbuf *list = emv_fixed_bytes(kDolSize);
    if (list == nullptr) {
        VQX_LOG("%s%s: TLV_Append DOL ERROR\n", kName);
        return;
    }
    // The last argument, 0, keeps the restriction on sensitive tags: while SRED is in force,
    // listed tags are left out of the template, unlike in the MAC list, which is built with 1.
    BuildCTLSDOLFromFile(transact.context, file, list, 0);
    enableTxTagMasking();
    int n = (int)mbuf_rawsize(list);
    VQX_LOG("%s%s: BuildCTLSDOLFromFile(%s) return len = %d.\n", kName, file, n);
    // An empty list still produces a template, for example E3 00, so the host can tell the outcome
    // from the tag. The cast keeps a tag byte above 7F from being printed as a negative number.
    if (n == 0)
        VQX_LOG("%s%s: Adding empty %02X%02X.\n", kName, (uint8_t)tag[0], 0);
    if (TLV_Respond(response, tag, n ? mbuf_begin(list) : "", (uint32_t)n) != 0) {
        VQX_LOG("%s%s: TLV_Append DOL ERROR\n", kName);
        // Drops anything written so far, so the host receives the status word alone and not part
        // of a template.
        response->len = 0;
    }
    mbuf_delete(&list);
}

void answer(ResponseBlock *response, const Answer &a)
{
    set_sw(response, a.sw1, a.sw2);
    // Cleared before a template is appended, so data left in the response by earlier work are not
    // sent with this answer.
    response->len = 0;
    if (a.sw1 == 0x90 && a.sw2 == 0x00) {
        if (a.tag)
            append_template(response, a.tag, a.file);
    } else if (vqx_access(kDebugDol, R_OK) == 0) {
        // Failures carry the E6 debug template only on terminals that have the file. The access
        // test matters because the builder would otherwise fall back to TDOL.CFG and add data to
        // each failed answer.
        append_template(response, "\xE6", "DBGDOL.CFG");
    }
}

/* Marks the transaction running (1) or ended (0), with its abort, online
 * PIN, cancel and insert-card state cleared. */
void set_in_progress(int running)
{
    // Used at both ends of a transaction. While the contactless flag is set, CleanTornLogs
    // postpones its work and the in-memory list builder asks the kernel for values before the
    // pool.
    TxnInProgress = running;
    CTLSTxnInProgress = running;
    CTLSTxAborted = 0;
    CTLS_onlinepin = 0;
    CTLS_online_canceled = 0;
    CTLS_insert_card = 0;
}

} // namespace

int getCTLS_timeout(const char *path)
{
    static const char kName[] = "getCTLS_timeout";
    dictionary *ini = config_load(path);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Unable to open %s; using the default value (%d).\n", kName, path,
                kDefaultTimeout);
        return kDefaultTimeout;
    }
    int timeout = kDefaultTimeout;
    // The null default separates a missing key from a key with an empty value; both end in the
    // default time-out but are logged differently.
    const char *text = iniparser_getstring(ini, "contactless:timeout", nullptr);
    if (text == nullptr) {
        VQX_LOG("%s%s: Value not found; using the default value (%d).\n", kName,
                kDefaultTimeout);
    } else {
        VQX_LOG("%sRead value = %s.\n", text);
        // Empty text counts as non-numeric. Signs and letters fail the loop below, so "-5" and
        // "0x1F" both give the default of 30.
        bool digits = text[0] != '\0';
        for (const char *c = text; *c; c++)
            digits = digits && isdigit((unsigned char)*c);
        if (!digits) {
            VQX_LOG("%s%s: non-numeric value found inside config file (%s).\n", kName, text);
        } else {
            /* Base detection as strtol's 0: a leading 0 reads octal digits and
             * stops at an 8 or 9. A run of digits too long for an int is
             * clamped, which the range check below then bounds. */
            long value = strtol(text, nullptr, 0);
            // Done before the cast to int, which could otherwise turn a huge number into a small
            // or negative one and slip past the range check.
            if (value > INT_MAX)
                value = INT_MAX;
            VQX_LOG("%s%s: value read from file/updated: %d.\n", kName, (int)value);
            if (value > kMaxTimeout) {
                VQX_LOG("%s%s: Value above range; defaulting to %d.\n", kName, kMaxTimeout);
                timeout = kMaxTimeout;
            } else if (value > 0) {
                // Zero takes neither branch and leaves 30. So "45" gives 45, "010" gives 8, and
                // "090" gives 30 because the octal reading stops at the 9 with a value of 0.
                timeout = (int)value;
            }
        }
    }
    // The text read above points into the dictionary, so it must not be used after this.
    iniparser_freedict(ini);
    VQX_LOG("%sConfigured timeout %d.\n", timeout);
    return timeout;
}

void CleanTornLogs(void)
{
    VQX_LOG("%sCheckCleanTorn\n");
    if (CTLSTxnInProgress) {
        /* A set-up asked for while the entry point runs (the host's command
         * reached a nested session pass, as during the online exchange) would
         * free the record, the CA keys and the kernel context under it: it is
         * only marked, as the abort checks mark it, and the abort polling
         * cleans the torn logs inside the transaction. */
        cleantorn = 1;
        return;
    }
    // Frees what the last transaction kept and clears the record, so the configuration, context
    // and callbacks below have to be set again in that order.
    release_transact();
    load_contactless_config();
    VQX_LOG("%sInitialize EMV Module\n");
    // Fills in the context handle that the next steps use. If this or the context set-up fails,
    // the torn-log cleaning is skipped and the function goes straight to releasing the
    // configuration.
    if (EMV_CTLS_Init(transact.params.ctls_property, &transact.context) == 0) {
        VQX_LOG("%sInitialize EMV Context\n");
        if (EMV_CTLS_ContextInit(transact.context) == 0) {
            VQX_LOG("%sRegister Callbacks\n");
            register_callbacks();
            onlineProcessed = 0;
            transact.ctls_type = 2;
            VQX_LOG("%skernel2_clean_expired_torn\n");
            // Takes the record once its callback slots are filled, and before the kernel 2 calls
            // that may need them.
            entrypoint_init_callbacks(&transact);
            kernel2_initialize_signals_data(transact.context);
            kernel2_clean_expired_torn(transact.context);
            ctls_send_signals();
        }
    }
    // Runs on success and failure alike, since the combinations were loaded before either check.
    release_contactless_config();
}

int CTLS_StartTransaction(ResponseBlock *response, const CommandBlock *command)
{
    static const char kName[] = "CTLS_StartTransaction";
    TxnData data;
    // Comes first because it clears `transact` and loads and releases `combinations`, both of
    // which this function fills for itself further down.
    CleanTornLogs();
    set_PIN_bypass_override(1);
    read_command_data(&data, command);
    apply_p1(command->P1);

    // The set-up left its own property record and callbacks in `transact`; they go before the
    // transaction's are loaded. The host's data survive because they are still in the local
    // `data`.
    release_transact();
    if (!load_capkeys()) {
        // Nothing has been marked as running and no combinations are loaded yet, so this early
        // exit has nothing to undo.
        set_sw(response, 0x9F, 0x40);
        response->len = 0;
        return 1;
    }
    led_ctls_update_stop();
    load_contactless_config();
    // Needs the property record just loaded, and must come before the entry point reads the limits
    // from it.
    limit_torn_logs();
    VQX_LOG("%sLoaded %d CAPKeys\n", transact.params.num_keys);
    const CTLS_OBJECT *trace = terminal_object(0xDFDF13);
    // Kernel tracing is switched on by configuration: the length is tested before the byte is
    // read, and without a value of 01 the log function stays as the cleared record left it.
    if (trace && trace->length >= 1 && trace->value[0] == 0x01)
        transact.params.log_function = callback_log_info;
    VQX_LOG("%stransact.params %p\n", (void *)&transact.params);
    VQX_LOG("%stransact.params.ctls_property %p\n", transact.params.ctls_property);
    fill_transaction_data(data);
    set_hardware_wakeup();
    fill_kernel_table();

    VQX_LOG("%s*** Calling Entry Point ***\n");
    // Must precede the entry point so that abort, cancel or insert-card flags from an earlier run
    // cannot colour this result.
    set_in_progress(1);
    TxnAbort = 0;
    onlineProcessed = 0;
    // Saves the contact reader's descriptor, which the callbacks use to poll the contact slot
    // while the contactless one is current. It is put back as soon as the entry point returns.
    SCR_handle = emvl1_dev_fd;
    ctls_forget_led_layout();
    flush_events();
    int result = entrypoint_transaction(&transact, combinations);
    emvl1_dev_fd = SCR_handle;
    VQX_LOG("%s*** Entry Point Result %02X (outcome:%02X) ***\n", result, transact.outcome);

    ctls_send_signals();
    for (int led = LED_CTLS_FIRST; led < LED_CTLS_FIRST + 4; led++)
        led_off(led);
    Answer a;
    // Overrides the entry point's result: even an approved transaction is answered with 9FC2 when
    // PAN and track 2 data differ. The check reads card data, so it comes before the erasure.
    if (CheckPANandT2E() == 1) {
        VQX_LOG("%sPAN Mismatch\n");
        show_mismatch_prompt();
        a = answer_result(kResultOtherCard);
    } else {
        a = answer_result(result);
    }
    ctls_store_transaction_mode();
    // Builds the template from the kernel context and reads the abort and cancel flags, so it has
    // to run before the erasure and the clearing of the flags below.
    answer(response, a);

    secureEraseCTLSPool();
    resetContactlessConfigUpdate();
    set_in_progress(0);
    // The CA keys and the property record stay in `transact` and are freed by the next set-up or
    // start; only the combinations end here.
    releaseContactlessConfig(combinations);
    VQX_LOG("%s%s DONE\n", kName);
    // Also returned for declined, aborted and failed transactions; the host learns about those
    // from the status word.
    return 0;
}
