/*
 * The simulated contactless entry point and its one generic kernel (see
 * ctlsk.h).
 *
 * A transaction (entrypoint_transaction):
 *   1. Pre-processing: the transaction data of the record and the terminal
 *      objects go into the live context; each reader combination (kernel
 *      identifier, AID, transaction type, limits, TTQ) is allowed unless the
 *      amount reaches its contactless transaction limit (DF01); the amount
 *      over its floor limit (DF02, else 9F1B) asks the card for an online
 *      cryptogram, the amount at or over its CVM required limit (DF03) asks
 *      for a CVM (TTQ byte 2 bits 80 and 40). No combination allowed: outcome
 *      4, UI 18.
 *   2. UI 15 with the amount, then the abort callback about every 100 ms
 *      until one card is in the field (two or more: UI 19, once per
 *      collision), the record's time-out passes on the core's clock (result
 *      8) or the callback asks to stop (result 9).
 *   3. CtlskCombination selection: SELECT 2PAY.SYS.DDF01; each directory entry
 *      whose AID begins with an allowed combination's AID and whose kernel
 *      identifier (9F2A) is the combination's is a candidate; the highest
 *      priority wins and the kernel table of the record names its
 *      activation function.
 *   4. The kernel: SELECT of the AID, GET PROCESSING OPTIONS with the PDOL
 *      data (the combination's TTQ, a fresh unpredictable number), the
 *      records of the AFL; the card is then read and leaves the field (UI
 *      17). A card that asks to see the phone ends with UI 20 and outcome 7,
 *      one that wants the contact interface with UI 1D and outcome 4. A PAN
 *      on the exception list (the record's exception callback with 57) is
 *      declined. The CVM comes from the card's 9F6C. A TC approves, an AAC
 *      declines (a refund's ends the application: outcome 7), an ARQC (on
 *      kernel 3 an AAC too, which the application may decline itself) sends
 *      the online-request outcome record, UI 1B and the online exchange
 *      callback: 8A "00" in its 70 answer approves, anything else or no
 *      answer declines. The outcome record goes to the outcome callback and
 *      the final message (UI 03 or 07) to the user-interface callback.
 *   5. A card that fails (no answer, an error status, a malformed answer)
 *      ends with FF8106 { DF8115 } to the raw data callback and result 11; a
 *      card that falls silent during GET PROCESSING OPTIONS leaves a torn
 *      record.
 * Callbacks are read from the record at each transaction. Around each one the
 * reader layer's current descriptor must come back as it was (the
 * contactless reader's, or none once the online exchange closed the reader);
 * otherwise the transaction ends with result 10.
 */
#include "sim/ctlsk.h"
#include "sim/sim_ctls_context.h"

#include "core/timestamp.h"
#include "platform/emv_hal.h"
#include "platform/emv_util.h"
#include "sim/sim_ctls_field.h"

#include <algorithm>
#include <cstring>
#include <poll.h>

namespace {

constexpr int kPollMs = 100;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint32_t kDefaultTimeout = 30;
const char kPpse[] = "2PAY.SYS.DDF01";

/* CtlskCombination slots (see the configuration's reader combination record). */
enum { SlotKernel = 0, SlotAid = 1, SlotType = 2, SlotTransactionLimit = 3, SlotFloorLimit = 4,
       SlotCvmLimit = 5, SlotTerminalFloorLimit = 7, SlotTtq = 9 };

CTLS_TRANSACT *registered = nullptr;

/* The transaction the entry point runs now. */
CtlskTransaction *current = nullptr;

/* A combination object's value: the application's reader of contactless.cfg
 * fills the value of a combination slot without its set flag, so the value
 * alone counts. */
bytes object_value(const CTLS_OBJECT &o)
{
    return o.value != nullptr ? bytes(o.value, o.value + o.length) : bytes();
}

uint64_t number_of(const bytes &b)
{
    uint64_t v = 0;
    for (uint8_t x : b)
        v = v << 8 | x;
    return v;
}

bytes field_bytes(const unsigned char *p, size_t n)
{
    return bytes(p, p + n);
}

bool all_ff(const unsigned char *p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0xFF; });
}

/* ---- pre-processing ---- */

void load_transaction_data(CtlskTransaction &t)
{
    CTLS_TRANSACT &r = *t.record;
    emv_ctls_context *ctx = t.ctx;
    for (const auto &[tag, object] : ctx->terminal)
        ctlsk_set(ctx, tag, object.value, 'T');
    ctlsk_set(ctx, 0x9C, {r.transaction_type}, 'T');
    ctlsk_set(ctx, 0x9F02, field_bytes(r.amount, 6), 'T');
    if (!all_ff(r.amount_other, 6))
        ctlsk_set(ctx, 0x9F03, field_bytes(r.amount_other, 6), 'T');
    ctlsk_set(ctx, 0x5F2A, {(uint8_t)(r.currency[0] & 0x0F), r.currency[1]}, 'T');
    ctlsk_set(ctx, 0x5F36, {(uint8_t)(r.currency[0] >> 4)}, 'T');
    ctlsk_set(ctx, 0x9A, field_bytes(r.date, 3), 'T');
    ctlsk_set(ctx, 0x9F21, field_bytes(r.time, 3), 'T');
    if (r.category_code != 0xFF)
        ctlsk_set(ctx, 0x9F53, {r.category_code}, 'T');
    if (!all_ff(r.balance_before, 6))
        ctlsk_set(ctx, 0xDF8104, field_bytes(r.balance_before, 6), 'T');
    if (!all_ff(r.balance_after, 6))
        ctlsk_set(ctx, 0xDF8105, field_bytes(r.balance_after, 6), 'T');
}

void pre_process(CtlskTransaction &t, const CTLS_COMBINATION *table)
{
    uint64_t amount = emvk_bcd(ctlsk_get(t.ctx, 0x9F02));
    for (int i = 0; table != nullptr && i < CTLS_COMBINATIONS; i++) {
        const CTLS_OBJECT *slot = table[i].object;
        bytes kernel = object_value(slot[SlotKernel]);
        bytes aid = object_value(slot[SlotAid]);
        bytes type = object_value(slot[SlotType]);
        if (kernel.empty() || aid.empty())
            continue;
        if (!type.empty() && type[0] != t.record->transaction_type)
            continue;
        bytes limit = object_value(slot[SlotTransactionLimit]);
        if (!limit.empty() && amount >= emvk_bcd(&limit))
            continue;
        bytes ttq(4, 0); /* the TTQ, cut or padded to its 4 bytes */
        if (slot[SlotTtq].value != nullptr)
            std::copy_n(slot[SlotTtq].value, std::min<size_t>(4, slot[SlotTtq].length),
                        ttq.begin());
        bytes floor = object_value(slot[SlotFloorLimit]);
        const bytes terminal_floor = object_value(slot[SlotTerminalFloorLimit]);
        bool over_floor = !floor.empty() ? amount > emvk_bcd(&floor)
                                         : !terminal_floor.empty() &&
                                               amount > number_of(terminal_floor);
        if (over_floor)
            ttq[1] |= 0x80;
        bytes cvm_limit = object_value(slot[SlotCvmLimit]);
        if (!cvm_limit.empty() && amount >= emvk_bcd(&cvm_limit))
            ttq[1] |= 0x40;
        t.allowed.push_back({kernel[0], aid, ttq});
    }
}

/* ---- waiting for a card ---- */

int wait_for_card(CtlskTransaction &t)
{
    timestamp start = timestamp_get();
    uint32_t seconds = t.record->timeout ? t.record->timeout : kDefaultTimeout;
    int64_t limit = (int64_t)seconds * kNsPerSecond;
    bool collision = false;
    int fd = sim_ctls_field_event_fd();
    for (;;) {
        int stop = call_back(t, t.record->process_events, 0);
        if (t.descriptor_lost)
            return CTLS_EP_READER_ERROR;
        if (stop != 0)
            return CTLS_EP_ABORTED;
        int cards = sim_ctls_field_count();
        if (cards == 1)
            return CTLS_EP_OK;
        if (cards > 1 && !collision)
            ctlsk_user_interface(t, CTLS_MSG_ONE_CARD_ONLY, CTLS_UI_PROCESSING_ERROR);
        collision = cards > 1;
        if (timestamp_diff_nsec(timestamp_get(), start) >= limit)
            return CTLS_EP_TIMEOUT;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0)
            sim_ctls_field_seen();
    }
}

/* ---- combination selection ---- */

using Candidates = std::vector<std::pair<const CtlskCombination *, bytes>>;

/* The candidates of the card's directory, best first. */
Candidates candidates(CtlskTransaction &t, const bytes &fci)
{
    std::vector<std::pair<int, std::pair<const CtlskCombination *, bytes>>> found;
    TLV *tree = nullptr;
    if (TLV_create(&tree, fci.data(), (uint32_t)fci.size()) != 0)
        return {};
    const TLV *directory = TLV_find(tree, 0xBF0C);
    for (const TLV *e = directory ? directory->child : nullptr; e != nullptr; e = e->next) {
        if (e->tag != 0x61)
            continue;
        const TLV *adf = TLV_find(e->child, 0x4F);
        const TLV *kernel = TLV_find(e->child, 0x9F2A);
        const TLV *priority = TLV_find(e->child, 0x87);
        if (adf == nullptr || kernel == nullptr || kernel->length < 1)
            continue;
        bytes aid(adf->value, adf->value + adf->length);
        for (const CtlskCombination &c : t.allowed) {
            if (c.kernel != kernel->value[0] || aid.size() < c.aid.size() ||
                !std::equal(c.aid.begin(), c.aid.end(), aid.begin()))
                continue;
            int rank = priority && priority->length == 1 && (priority->value[0] & 0x0F)
                           ? priority->value[0] & 0x0F
                           : 16;
            found.push_back({rank, {&c, aid}});
            break;
        }
    }
    TLV_free(tree);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Candidates out;
    for (auto &f : found)
        out.push_back(f.second);
    return out;
}

ctls_kernel_activation activation_of(const CTLS_TRANSACT &r, uint8_t kernel)
{
    for (const CTLS_KERNEL_ENTRY &e : r.kernels)
        if (e.kernel_id == kernel && e.activation != nullptr)
            return e.activation;
    return nullptr;
}

/* Selection and activation once one card is in the field. */
int select_and_activate(CtlskTransaction &t)
{
    if (!sim_ctls_start_reading())
        return CTLS_EP_CARD_ERROR;
    bytes fci;
    unsigned sw = 0;
    if (!ctlsk_exchange(t, ctlsk_select_command(bytes(kPpse, kPpse + strlen(kPpse))), &fci, &sw))
        return t.descriptor_lost ? CTLS_EP_READER_ERROR : ctlsk_card_error(t, 0x01, 0x00);
    Candidates found;
    if (sw == 0x9000)
        found = candidates(t, fci);
    if (found.empty()) {
        sim_ctls_read_done(true);
        ctlsk_user_interface(t, CTLS_MSG_INSERT_OR_SWIPE, CTLS_UI_PROCESSING_ERROR);
        ctlsk_outcome(t, CTLS_OUTCOME_TRY_ANOTHER_INTERFACE);
        return CTLS_EP_OK;
    }
    t.chosen = found[0].first;
    ctlsk_set(t.ctx, 0x4F, found[0].second, 'C');
    ctls_kernel_activation kernel = activation_of(*t.record, t.chosen->kernel);
    if (kernel == nullptr)
        return ctlsk_card_error(t, 0x00, 0x00);
    return kernel(t.record);
}

int run_transaction(CtlskTransaction &t, const CTLS_COMBINATION *combinations)
{
    load_transaction_data(t);
    pre_process(t, combinations);
    if (t.allowed.empty()) {
        ctlsk_user_interface(t, CTLS_MSG_INSERT_OR_SWIPE, CTLS_UI_PROCESSING_ERROR);
        ctlsk_outcome(t, CTLS_OUTCOME_TRY_ANOTHER_INTERFACE);
        return CTLS_EP_OK;
    }
    if (CTLS_init(0) != 0)
        return CTLS_EP_READER_ERROR;
    ctlsk_user_interface(t, CTLS_MSG_PRESENT_CARD, CTLS_UI_READY_TO_READ, true);
    int result = t.descriptor_lost ? CTLS_EP_READER_ERROR : wait_for_card(t);
    if (result == CTLS_EP_OK)
        result = select_and_activate(t);
    sim_ctls_read_done(false);
    return t.descriptor_lost ? CTLS_EP_READER_ERROR : result;
}

} // namespace

/* ---- the application's callbacks and the card, for the kernel too ---- */

void ctlsk_user_interface(CtlskTransaction &t, uint8_t message, uint8_t status, bool amount)
{
    unsigned char r[CTLS_UI_REQUEST_SIZE] = {};
    r[CTLS_UI_AT_MESSAGE] = message;
    r[CTLS_UI_AT_STATUS] = status;
    if (const bytes *lang = ctlsk_get(t.ctx, 0x5F2D); lang != nullptr && lang->size() >= 2) {
        r[CTLS_UI_AT_LANGUAGE] = (*lang)[0];
        r[CTLS_UI_AT_LANGUAGE + 1] = (*lang)[1];
    }
    if (amount) {
        r[CTLS_UI_AT_QUALIFIER] = 1;
        memcpy(r + CTLS_UI_AT_VALUE, t.record->amount, 6);
        memcpy(r + CTLS_UI_AT_CURRENCY, t.record->currency, 2);
    }
    call_back(t, t.record->send_user_interface, (const unsigned char *)r);
}

void ctlsk_outcome(CtlskTransaction &t, uint8_t status, bool contact_preferred)
{
    unsigned char r[CTLS_OUTCOME_RECORD_SIZE] = {};
    r[CTLS_OUTCOME_AT_STATUS] = status;
    r[CTLS_OUTCOME_AT_CVM] = t.cvm;
    r[CTLS_OUTCOME_AT_INTERFACE] = contact_preferred ? 1 : 0;
    call_back(t, t.record->send_outcome_param, (const unsigned char *)r);
    t.record->outcome = status;
}

/* The card failed: the error indication goes out as a data record. */
int ctlsk_card_error(CtlskTransaction &t, uint8_t l1, uint8_t l2, unsigned sw)
{
    bytes indication = {l1, l2, 0x00, (uint8_t)(sw >> 8), (uint8_t)sw, CTLS_MSG_ERROR};
    bytes inner;
    emvk_put_tlv(&inner, CTLS_TAG_ERROR_INDICATION, indication);
    bytes data;
    emvk_put_tlv(&data, CTLS_TAG_DISCRETIONARY, inner);
    call_back(t, t.record->send_raw_data, (const unsigned char *)data.data(), (int)data.size());
    ctlsk_user_interface(t, CTLS_MSG_ERROR, CTLS_UI_PROCESSING_ERROR);
    sim_ctls_read_done(false);
    return CTLS_EP_CARD_ERROR;
}

/* One APDU: the answer's data, *sw its status word; false when the card did
 * not answer (l1 error noted). */
bool ctlsk_exchange(CtlskTransaction &t, const bytes &command, bytes *data, unsigned *sw)
{
    if (emvl1_dev_fd != get_cless_device()) {
        t.descriptor_lost = true;
        return false;
    }
    unsigned char rx[300];
    int n = CTLS_transceive(command.data(), (int)command.size(), rx, sizeof rx);
    if (n < 2)
        return false;
    data->assign(rx, rx + n - 2);
    *sw = (unsigned)(rx[n - 2] << 8 | rx[n - 1]);
    return true;
}

bytes ctlsk_select_command(const bytes &name)
{
    bytes c(5 + name.size() + 1, 0x00); /* header, name, Le 00 */
    c[1] = 0xA4;
    c[2] = 0x04;
    c[4] = (uint8_t)name.size();
    std::copy(name.begin(), name.end(), c.begin() + 5);
    return c;
}

CtlskTransaction *ctlsk_running(const void *record)
{
    return current != nullptr && record == current->record ? current : nullptr;
}

bool ctlsk_running_any(void)
{
    return current != nullptr;
}

int entrypoint_init_callbacks(CTLS_TRANSACT *record)
{
    int code;
    if (ctlsk_called("entrypoint_init_callbacks", &code))
        return code;
    if (record == nullptr)
        return 1;
    registered = record;
    return 0;
}

int entrypoint_transaction(CTLS_TRANSACT *record, void *combinations)
{
    if (record == nullptr)
        return CTLS_EP_NOT_READY;
    record->context = sim_ctls_live_context();
    int code;
    if (ctlsk_called("entrypoint_transaction", &code)) {
        record->outcome = (unsigned char)(code >> 8);
        return code & 0xFF;
    }
    record->outcome = 0;
    emv_ctls_context *ctx = ctlsk_context(sim_ctls_live_context());
    if (ctx == nullptr || registered == nullptr)
        return CTLS_EP_NOT_READY;
    ctlsk_clear_transaction(ctx);
    if (record->params.ctls_property != nullptr)
        ctlsk_load_property(ctx, (const CTLS_PROPERTY *)record->params.ctls_property);
    CtlskTransaction t;
    t.record = record;
    t.ctx = ctx;
    current = &t;
    int result = run_transaction(t, (const CTLS_COMBINATION *)combinations);
    current = nullptr;
    if (get_cless_device() >= 0)
        CTLS_close();
    return result;
}

void sim_ctls_kernel_reset(void)
{
    registered = nullptr;
    ctlsk_reset_memory();
}
