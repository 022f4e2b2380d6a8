/*
 * The simulated contact kernel's EMV_ functions (see emvk.h and
 * platform/emv_kernel.h): the transaction flow, step by step in the order the
 * application's driver calls them.
 *
 * Callbacks, in the order the application relies on: the log callback around
 * every APDU (emvk_apdu.cpp); callback_get_pin and callback_set_status around
 * offline PIN (emvk_cvm.cpp); callback_auth in online processing, only after the
 * card asked for an ARQC (no answer completes as unable to go online);
 * callback_referral when the host refers; callback_reversal after the second
 * GENERATE AC when the host approved and the card declined; callback_completion
 * last.
 *
 * Every step first counts its call against the fault switches
 * (sim_emv_kernel.h), so that a test can make the N-th call of any step answer a
 * chosen code.
 */
#include "sim/emvk.h"

#include "platform/emv_hal.h"

#include <cstring>

// A macro rather than a function because it has to return from the step that uses it, and because
// __func__ must give that step's own name for the count. It stands first in a step, so a due fault
// answers before the arguments are looked at or the card is touched.
#define FAULT_POINT()                                                                     \
    do {                                                                                  \
        int fault_code_ = 0;                                                              \
        if (emvk_fault_due(__func__, &fault_code_))                                       \
            return fault_code_;                                                           \
    } while (0)

namespace {

/* Property slots the kernel reads for the host exchanges. */
enum { kOnlineDol = 12, kReferralDol = 13, kReversalDol = 15 };

/* Cryptogram types (CID bits 8-7). */
enum : uint8_t { kAac = 0x00, kTc = 0x40, kArqc = 0x80, kAar = 0xC0 };

/* How far a cryptogram type goes: a card may answer with a type that goes no
 * further than the one asked for (AAC < ARQC < TC). */
int reach(uint8_t type)
{
    // The raw codes do not sort in this order (ARQC is 0x80, TC 0x40), hence the mapping. Asked
    // for a TC (2), the card may answer an ARQC (1); asked for an ARQC (1), a TC (2) is refused.
    // An AAR gives 3 and so exceeds each of the other three.
    switch (type) {
    case kAac: return 0;
    case kArqc: return 1;
    case kTc: return 2;
    default: return 3;
    }
}

/* Copies data into a caller's buffer of *length bytes; *length becomes the
 * bytes written (0 when it does not fit). */
void give(unsigned char *out, int *length, const bytes &data)
{
    if (out == nullptr || length == nullptr)
        return;
    // The size is checked before any copy. Data that do not fit are dropped whole, never cut
    // short, and the caller learns of it only from the zero length.
    if (*length < 0 || data.size() > (size_t)*length) {
        *length = 0;
        return;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        memcpy(out, data.data(), data.size());
    *length = (int)data.size();
}

/* Hands each private-class object (tag class bits 11) of a record to the
 * application's store callback. */
void report_private_tree(emv_context *ctx, const TLV *t)
{
    // Siblings are walked in the loop and templates by recursion, so only objects without children
    // reach the class test.
    for (; t; t = t->next) {
        if (t->child) {
            report_private_tree(ctx, t->child);
            continue;
        }
        // The class sits in the first byte of the tag, so longer tags are shifted down to it: DF01
        // gives DF, which passes the test, while 9F36 gives 9F, whose top bits are 10, and is
        // passed over.
        uint32_t first = t->tag;
        while (first > 0xFF)
            first >>= 8;
        if ((first & 0xC0) == 0xC0) {
            // The value pointer is good only during the callback: the tree is freed right after
            // the walk and the record is gone soon after, so a callback that wants to keep the
            // bytes must copy them.
            EMV_TLV_RECORD r = {t->tag, t->length, t->value};
            ctx->params->callback_store_proprietary_tlv(&r);
        }
    }
}

void report_private_objects(emv_context *ctx, const bytes &record)
{
    if (ctx->params == nullptr || ctx->params->callback_store_proprietary_tlv == nullptr)
        return;
    TLV *tree = nullptr;
    // A record that does not parse here is simply not reported. It does not fail the reading,
    // since the caller has already stored the record's objects by then.
    if (TLV_long_create(&tree, record.data(), (uint32_t)record.size()) != 0)
        return;
    report_private_tree(ctx, tree);
    TLV_free(tree);
}

bytes dol_of_slot(const emv_context *ctx, int slot)
{
    bytes dol = emvk_property(ctx, slot);
    // An unconfigured slot and an empty DOL look the same: both give no data, and the callback is
    // then called with length 0.
    return dol.empty() ? bytes() : emvk_dol_data(ctx, dol);
}

/* Forgets what the card and the issuer said (another application is being
 * selected). */
void forget_card_objects(emv_context *ctx)
{
    // Keeps origin 'T' (amounts, date, TVR and the like) and drops the others. The iterator moves
    // on through std::next or through what erase returns, because an erased iterator may not be
    // advanced.
    for (auto it = ctx->objects.begin(); it != ctx->objects.end();)
        it = it->second.origin == 'T' ? std::next(it) : ctx->objects.erase(it);
}

/* GENERATE AC of type over the data of a CDOL; the card's objects are stored.
 * *cid the type the card answered. */
int generate_ac(emv_context *ctx, uint8_t type, uint32_t cdol_tag, bytes *answer, uint8_t *cid)
{
    // The CDOL is looked up with emvk_get, so one that no record delivered ends here before
    // anything is sent to the card.
    const bytes *cdol = emvk_get(ctx, cdol_tag);
    if (cdol == nullptr)
        return EMV_RESULT_INVALID_ICC_DATA;
    // An AAC is never asked for with a signature, even when CDA was chosen for the transaction.
    bool cda = ctx->cda && type != kAac;
    // Built before the erasures below: a CDOL may list one of those tags, and the second one must
    // then still see the values of the first answer.
    bytes data = emvk_dol_data(ctx, *cdol);
    // signed_data grows over the transaction: EMV_InitiateApplicationProcessing starts it with the
    // PDOL data, then each GENERATE AC adds its CDOL data in sending order. CDA verification
    // depends on that order.
    ctx->signed_data.insert(ctx->signed_data.end(), data.begin(), data.end());
    /* Nothing of an earlier answer may pass for this one's: an answer without
     * its cryptogram information data or its ATC is refused. */
    for (uint32_t tag : {0x9F27u, 0x9F36u, 0x9F26u, 0x9F4Bu, 0x9F10u})
        ctx->objects.erase(tag);
    // P1 is the type with 0x10 added when a CDA signature is wanted: a TC with CDA goes out as
    // 0x50, an ARQC without it as 0x80.
    unsigned sw = 0;
    *answer = emvk_command(ctx, {0x80, 0xAE, (uint8_t)(type | (cda ? 0x10 : 0)), 0x00}, data,
                           true, &sw);
    if (sw == 0)
        return EMV_RESULT_NO_CARD;
    if (sw != 0x9000)
        return EMV_RESULT_GENAC_NOT_ACCEPTED;
    if (!answer->empty() && (*answer)[0] == 0x80) {
        /* format 1: 80 { CID, ATC, AC, issuer application data } */
        const unsigned char *p = answer->data(), *end = p + answer->size();
        uint32_t tag = 0, length = 0;
        const unsigned char *v = nullptr;
        // 11 bytes is the least that holds the fixed part: 1 of CID, 2 of ATC, 8 of cryptogram.
        // What follows is issuer application data, so a length of 18 leaves 7 bytes for 9F10 and a
        // length of 11 leaves it empty.
        if (TLV_decode_tlv(&p, end, &tag, &length, &v) != 0 || length < 11)
            return EMV_RESULT_INVALID_ICC_DATA;
        emvk_set(ctx, 0x9F27, {v[0]}, 'C');
        emvk_set(ctx, 0x9F36, {v[1], v[2]}, 'C');
        emvk_set(ctx, 0x9F26, bytes(v + 3, v + 11), 'C');
        emvk_set(ctx, 0x9F10, bytes(v + 11, v + length), 'C');
    } else if (answer->empty() || (*answer)[0] != 0x77 ||
               !emvk_store_objects(ctx, *answer, 'C')) {
        return EMV_RESULT_INVALID_ICC_DATA;
    }
    // Checked for both formats, since a 77 template can parse well and still lack these objects.
    // The erasures above make sure that what is found came with this answer.
    const bytes *c = emvk_get(ctx, 0x9F27);
    if (c == nullptr || c->size() != 1 || emvk_get(ctx, 0x9F36) == nullptr)
        return EMV_RESULT_INVALID_ICC_DATA;
    *cid = (*c)[0] & 0xC0;
    if (reach(*cid) > reach(type))
        return EMV_RESULT_INVALID_ICC_DATA;
    // An AAC is accepted without a signature even if one was asked for.
    bool signed_answer = cda && *cid != kAac;
    if (signed_answer && !emvk_cda_verify(ctx, *answer)) {
        /* A TC or an ARQC whose signature fails stands for nothing: the
         * transaction is declined offline. */
        emvk_tvr(ctx, 1, 0x04);
        *cid = kAac;
        // Answers EMV_OK with the type forced to AAC, so the flow goes on as if the card had
        // declined. Only *cid is changed here: callers must go by it and not by 9F27, which this
        // function leaves as the card sent it.
        return EMV_OK;
    }
    // Comes after the CDA check because in EMV a CDA answer carries its cryptogram inside the
    // signed data and need not have a plain 9F26; testing earlier would refuse such an answer.
    const bytes *ac = emvk_get(ctx, 0x9F26);
    if (ac == nullptr || ac->size() != 8)
        return EMV_RESULT_INVALID_ICC_DATA;
    return EMV_OK;
}

/* Runs the commands of the issuer scripts with tag which (71 or 72) of a host
 * answer's 70 template; a failed command ends its script and sets failed_bit
 * in TVR byte 5. */
void run_scripts(emv_context *ctx, const bytes &reply, uint32_t which, uint8_t failed_bit)
{
    TLV *tree = nullptr;
    if (reply.empty() || TLV_create(&tree, reply.data(), (uint32_t)reply.size()) != 0)
        return;
    // A reply whose outer tag is not 70 gives a null start, so no script runs but the tree is
    // still freed below.
    for (const TLV *t = tree->tag == 0x70 ? tree->child : nullptr; t; t = t->next) {
        if (t->tag != which)
            continue;
        // Set as soon as a matching script is met, even if it turns out to hold no command.
        emvk_tsi(ctx, 1, 0x04);
        for (const TLV *c = t->child; c; c = c->next) {
            if (c->tag != 0x86)
                continue;
            bytes answer;
            uint8_t sw1 = 0;
            // A command shorter than the four header bytes of an APDU is not sent. It leaves sw1
            // at 0, as does a card that gives no answer, and so counts as failed.
            if (c->length >= 4 && emvk_transmit(ctx, bytes(c->value, c->value + c->length), &answer))
                sw1 = answer[answer.size() - 2];
            // 62 and 63 are warnings and do not stop a script; any other SW1 but 90 does.
            if (sw1 != 0x90 && sw1 != 0x62 && sw1 != 0x63) {
                emvk_tvr(ctx, 5, failed_bit);
                // Leaves only this script's commands: a later script with the same tag in the same
                // reply is still run.
                break;
            }
        }
    }
    TLV_free(tree);
}

bool approval_code(const bytes &arc)
{
    // The code is two ASCII characters, so "00" is the bytes 30 30 and not two zero bytes.
    return arc == bytes{'0', '0'} || arc == bytes{'1', '0'} || arc == bytes{'1', '1'};
}

bool referral_code(const bytes &arc)
{
    return arc == bytes{'0', '1'} || arc == bytes{'0', '2'};
}

} // namespace

/* ---- Set-up ---- */

int EMV_Init(PARAMS *params, EMV_HANDLE *handle, const char *device)
{
    FAULT_POINT();
    if (params == nullptr || handle == nullptr || device == nullptr)
        return EMV_RESULT_ABORTED;
    // Held by a unique_ptr until the reader is open, so a failed open frees the context. *handle
    // is written only on success; from then on the caller owns the context and gives it back
    // through EMV_Terminate.
    auto ctx = std::make_unique<emv_context>();
    ctx->params = params;
    if (hal_scr_open(&ctx->reader, device, 0) != HAL_SCR_OK)
        return EMV_RESULT_NO_CARD;
    *handle = ctx.release();
    return EMV_OK;
}

int EMV_Terminate(EMV_HANDLE ctx)
{
    if (ctx == nullptr)
        return EMV_RESULT_ABORTED;
    // Must run before the delete, while the context's objects still exist. Pointers handed out by
    // EMV_ContextGetDataObject for this handle end with it.
    emvk_note_closed_objects(ctx);
    list_init(&ctx->candidates);
    hal_scr_close(ctx->reader);
    delete ctx;
    return EMV_OK;
}

int EMV_ApplSelectionInit(EMV_HANDLE ctx)
{
    FAULT_POINT();
    list_init(&ctx->candidates);
    ctx->candidate_store.clear();
    return EMV_OK;
}

int EMV_ApplSelectionBuildTerminalList(EMV_HANDLE ctx)
{
    FAULT_POINT();
    ctx->terminal_aids.clear();
    const Property *p = ctx->params->property;
    // Entries without an AID are passed over. The second member tells whether partial selection is
    // allowed, taken from the number in slot 7.
    for (uint32_t i = 0; p && p->appl && i < p->appl_count; i++) {
        const OBJECT &o = p->appl[i].object[0];
        if (o.length && o.value)
            ctx->terminal_aids.push_back(
                {bytes(o.value, o.value + o.length), p->appl[i].object[7].number == 1});
    }
    return ctx->terminal_aids.empty() ? EMV_RESULT_NO_CANDIDATES : EMV_OK;
}

int EMV_ContextInit(EMV_HANDLE ctx)
{
    FAULT_POINT();
    ctx->objects.clear();
    // Cleared together with the objects, as it remembers what the configuration last put there and
    // is what a later load compares with to spot a caller's change.
    ctx->configured.clear();
    return EMV_OK;
}

int EMV_ContextInitFix(EMV_HANDLE ctx, int stage)
{
    FAULT_POINT();
    // Only stage 2 has work to do; the other stages are accepted and change nothing.
    if (stage != 2)
        return EMV_OK;
    // Loaded first, so that the unpredictable number and the zeroed TVR and TSI below win over a
    // configured value of the same tag.
    emvk_load_configuration(ctx, nullptr);
    bytes un(4);
    // Without random bytes the set-up fails rather than go on with the zeros the buffer starts
    // with.
    if (emv_random(un.data(), un.size()) != 0)
        return EMV_RESULT_ABORTED;
    emvk_set(ctx, 0x9F37, un, 'T');
    emvk_set(ctx, 0x95, bytes(5, 0), 'T');
    emvk_set(ctx, 0x9B, bytes(2, 0), 'T');
    return EMV_OK;
}

int EMV_ContextReset(EMV_HANDLE ctx)
{
    if (ctx == nullptr)
        return EMV_RESULT_ABORTED;
    /* The data objects stay until EMV_Terminate: the application reads the
     * transaction's outcome from them after the reset. */
    PARAMS *params = ctx->params;
    int reader = ctx->reader;
    // Moved out before the assignment below, which puts all other state (the first cryptogram, the
    // host's answer, the lost card, the scripts) back to its defaults. The record of configured
    // values is dropped too, so a load with no EMV_ContextInit before it would take the kept
    // objects for the caller's changes and leave them.
    auto objects = std::move(ctx->objects);
    list_init(&ctx->candidates);
    *ctx = emv_context();
    ctx->params = params;
    // Kept so that EMV_Terminate can still close the reader that EMV_Init opened.
    ctx->reader = reader;
    ctx->objects = std::move(objects);
    return EMV_OK;
}

/* ---- The card in the slot ---- */

int EMV_get_scr_status(EMV_HANDLE ctx, int *status)
{
    FAULT_POINT();
    (void)ctx;
    return hal_scr_get_status(0, status) == HAL_SCR_OK ? EMV_OK : EMV_RESULT_NO_CARD;
}

int EMV_power_up_scr(EMV_HANDLE ctx)
{
    FAULT_POINT();
    unsigned char atr[HAL_SCR_ATR_MAX];
    int n = sizeof atr;
    if (hal_scr_power_up(0, atr, &n) != HAL_SCR_OK)
        return EMV_RESULT_NO_CARD;
    // Once emvk_transmit has set this it stays set through later exchanges; powering up the card
    // starts afresh.
    ctx->card_lost = false;
    return EMV_OK;
}

int EMV_power_down_scr(EMV_HANDLE ctx)
{
    (void)ctx;
    return hal_scr_power_down(0) == HAL_SCR_OK ? EMV_OK : EMV_RESULT_NO_CARD;
}

/* ---- Transaction data ---- */

int EMV_ContextAddCurTime(EMV_HANDLE ctx, const unsigned char date_time[6])
{
    FAULT_POINT();
    // The first three bytes are the date and the last three the time, copied as they come with no
    // check or conversion.
    emvk_set(ctx, 0x9A, bytes(date_time, date_time + 3), 'T');
    emvk_set(ctx, 0x9F21, bytes(date_time + 3, date_time + 6), 'T');
    return EMV_OK;
}

int EMV_ContextSetTransactionType(EMV_HANDLE ctx, unsigned char type)
{
    FAULT_POINT();
    emvk_set(ctx, 0x9C, {type}, 'T');
    return EMV_OK;
}

namespace {

/* A 6-byte BCD amount as the 4-byte binary amount (81, 9F04). */
bytes binary_amount(const unsigned char amount[6])
{
    // Example: 00 00 00 01 23 45 reads as 12345, which is 0x3039, and gives 00 00 30 39.
    bytes bcd(amount, amount + 6);
    uint64_t v = emvk_bcd(&bcd);
    // Twelve digits can exceed 32 bits, so anything above 4294967295 is held at that maximum;
    // plain truncation would turn a large amount into a small one.
    if (v > 0xFFFFFFFFu)
        v = 0xFFFFFFFFu;
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

} // namespace

int EMV_ContextSetAmount(EMV_HANDLE ctx, const unsigned char amount[6],
                         const unsigned char currency[2])
{
    FAULT_POINT();
    emvk_set(ctx, 0x9F02, bytes(amount, amount + 6), 'T');
    // Both forms of the amount are set together because a card's DOL may ask for either; a change
    // to one without the other would show the card two amounts.
    emvk_set(ctx, 0x81, binary_amount(amount), 'T');
    emvk_set(ctx, 0x5F2A, bytes(currency, currency + 2), 'T');
    return EMV_OK;
}

int EMV_ContextSetAmountOther(EMV_HANDLE ctx, const unsigned char amount[6])
{
    FAULT_POINT();
    emvk_set(ctx, 0x9F03, bytes(amount, amount + 6), 'T');
    emvk_set(ctx, 0x9F04, binary_amount(amount), 'T');
    return EMV_OK;
}

int EMV_ContextRemoveTag(EMV_HANDLE ctx, uint32_t tag)
{
    if (ctx == nullptr)
        return EMV_RESULT_ABORTED;
    // Removing a tag that is not there is reported as an error, so a caller can tell the two cases
    // apart.
    return ctx->objects.erase(tag) ? EMV_OK : EMV_RESULT_INVALID_ICC_DATA;
}

int EMV_ContextSetTagValue(EMV_HANDLE ctx, uint32_t tag, const unsigned char *value,
                           uint32_t length)
{
    if (ctx == nullptr || (value == nullptr && length))
        return EMV_RESULT_ABORTED;
    auto it = ctx->objects.find(tag);
    // An existing object keeps its origin. A card-only tag such as 5A, once given by the card,
    // therefore stays visible to emvk_get after an update, while one newly created here gets 'T'
    // and is hidden from it.
    char origin = it == ctx->objects.end() ? 'T' : it->second.origin;
    emvk_set(ctx, tag, length ? bytes(value, value + length) : bytes(), origin);
    return EMV_OK;
}

int EMV_ContextGetDataObject(EMV_HANDLE ctx, uint32_t tag, EMV_DATA_OBJECT *object)
{
    if (object == nullptr)
        return EMV_RESULT_ABORTED;
    if (ctx == nullptr)
        return emvk_standing_object(tag, object);
    // Looks in the map directly and not through emvk_get, so the caller also sees a card-only tag
    // that the terminal set, with its origin to tell.
    auto it = ctx->objects.find(tag);
    if (it == ctx->objects.end())
        return EMV_RESULT_INVALID_ICC_DATA;
    object->tag = tag;
    object->length = (uint32_t)it->second.value.size();
    // Points into the context, nothing is copied: the pointer is good only until the tag is set
    // again or removed, or the context is cleared or ended.
    object->value = it->second.value.data();
    object->origin = it->second.origin;
    return EMV_OK;
}

/* ---- Application selection ---- */

int EMV_ApplSelectionBuildCandidateList(EMV_HANDLE ctx, list_t **candidates)
{
    FAULT_POINT();
    int rc = emvk_build_candidates(ctx);
    // Handed out whatever the result code. The list belongs to the context, so the caller must not
    // free it.
    if (candidates)
        *candidates = &ctx->candidates;
    return rc;
}

int EMV_SelectApplication(EMV_HANDLE ctx, const EMV_CANDIDATE *candidate,
                          EMV_SELECTION_RESULT *result)
{
    FAULT_POINT();
    if (candidate == nullptr || result == nullptr)
        return EMV_RESULT_ABORTED;
    bytes aid = emvk_candidate_aid(candidate);
    unsigned sw = 0;
    bytes fci = emvk_select(ctx, aid, false, &sw);
    if (sw == 0)
        return EMV_RESULT_READ_ERROR;
    // Tested before the FCI is looked at, so a blocked application is reported as such whatever
    // data came with the status.
    if (sw == 0x6283)
        return EMV_RESULT_APP_BLOCKED;
    bytes df;
    // The size limit protects the copy into result->fci below. The DF name must equal the
    // candidate's AID exactly; a card that selected a longer name is refused.
    if (sw != 0x9000 || fci.size() > EMV_SELECTION_MAX || fci.empty() || fci[0] != 0x6F ||
        !emvk_find(fci, 0x84, &df) || df != aid)
        return EMV_RESULT_SELECT_FAILED;
    // Done only after the answer has passed the checks above, so a refused selection leaves the
    // earlier objects alone, and before the new FCI is stored, which would otherwise be erased
    // with them.
    forget_card_objects(ctx);
    if (!emvk_store_objects(ctx, fci, 'C'))
        return EMV_RESULT_SELECT_FAILED;
    memcpy(result->fci, fci.data(), fci.size());
    result->length = (uint32_t)fci.size();
    result->sw1 = (uint8_t)(sw >> 8);
    result->sw2 = (uint8_t)sw;
    // Stored as the terminal's, so the card's records cannot overwrite it; EMV_ReadApplData takes
    // it from here to find the application's configuration again.
    emvk_set(ctx, 0x9F06, df, 'T');
    emvk_load_configuration(ctx, &df);
    return EMV_OK;
}

int EMV_InitiateApplicationProcessing(EMV_HANDLE ctx, const EMV_SELECTION_RESULT *result,
                                      const void *selection_data)
{
    FAULT_POINT();
    (void)result;
    (void)selection_data;
    const bytes *pdol = emvk_get(ctx, 0x9F38);
    // Without a PDOL the data are empty and the command carries 83 00.
    ctx->pdol_data = pdol ? emvk_dol_data(ctx, *pdol) : bytes();
    // An assignment, not an addition: this starts the transaction's signed data anew, so nothing
    // of a previously tried application stays in it.
    ctx->signed_data = ctx->pdol_data;
    bytes command;
    emvk_put_tlv(&command, 0x83, ctx->pdol_data);
    unsigned sw = 0;
    bytes answer = emvk_command(ctx, {0x80, 0xA8, 0x00, 0x00}, command, true, &sw);
    if (sw == 0)
        return EMV_RESULT_READ_ERROR;
    if (sw == 0x6985)
        return EMV_RESULT_CANCELLED; /* conditions of use not satisfied: try another */
    if (sw != 0x9000 || answer.size() < 2)
        return EMV_RESULT_SELECT_FAILED;
    if (answer[0] == 0x80) {
        const unsigned char *p = answer.data(), *end = p + answer.size();
        uint32_t tag = 0, length = 0;
        const unsigned char *v = nullptr;
        // Format 1 is the two bytes of the AIP followed by the AFL: a length of 10 leaves 8 bytes,
        // which are two AFL entries.
        if (TLV_decode_tlv(&p, end, &tag, &length, &v) != 0 || length < 2)
            return EMV_RESULT_INVALID_ICC_DATA;
        emvk_set(ctx, 0x82, bytes(v, v + 2), 'C');
        emvk_set(ctx, 0x94, bytes(v + 2, v + length), 'C');
    } else if (answer[0] != 0x77 || !emvk_store_objects(ctx, answer, 'C')) {
        return EMV_RESULT_INVALID_ICC_DATA;
    }
    const bytes *aip = emvk_get(ctx, 0x82);
    const bytes *afl = emvk_get(ctx, 0x94);
    // Each AFL entry is four bytes. EMV_ReadApplData steps by four and relies on this check to
    // have no partial entry at the end.
    if (aip == nullptr || aip->size() != 2 || afl == nullptr || afl->empty() || afl->size() % 4)
        return EMV_RESULT_INVALID_ICC_DATA;
    return EMV_OK;
}

/* ---- Reading the application's data ---- */

int EMV_ReadApplData(EMV_HANDLE ctx, const EMV_SELECTION_RESULT *selected,
                     unsigned char *buffer, int *length)
{
    FAULT_POINT();
    (void)selected;
    const bytes *aid = emvk_get(ctx, 0x9F06);
    if (aid) {
        // A copy, because loading the configuration writes to the same map the pointer leads into.
        bytes copy = *aid;
        emvk_load_configuration(ctx, &copy);
    }
    const bytes *afl = emvk_get(ctx, 0x94);
    if (afl == nullptr)
        return EMV_RESULT_INVALID_ICC_DATA;
    bytes records;
    ctx->static_data.clear();
    // Also a copy: a record may itself contain tag 94, which would replace the list while it is
    // being walked.
    bytes entries = *afl;
    for (size_t i = 0; i + 4 <= entries.size(); i += 4) {
        // Example: the entry 08 01 03 01 means SFI 1 (08 shifted right by 3), records 1 to 3, the
        // first of them signed.
        uint8_t sfi = entries[i] >> 3, first = entries[i + 1], last = entries[i + 2];
        uint8_t signed_count = entries[i + 3];
        if (sfi == 0 || sfi > 30 || first == 0 || last < first ||
            signed_count > last - first + 1)
            return EMV_RESULT_INVALID_ICC_DATA;
        // The counter is wider than a byte, so a last record of 255 ends the loop; a uint8_t would
        // wrap to 0 and never pass it.
        for (unsigned r = first; r <= last; r++) {
            unsigned sw = 0;
            bytes record = emvk_read_record(ctx, sfi, (uint8_t)r, &sw);
            if (sw == 0)
                return EMV_RESULT_NO_CARD;
            if (sw != 0x9000 || record.size() < 2 || record[0] != 0x70 ||
                !emvk_store_objects(ctx, record, 'C'))
                return EMV_RESULT_READ_ERROR;
            report_private_objects(ctx, record);
            records.insert(records.end(), record.begin(), record.end());
            // The signed records are the first ones of the entry: with first 2 and a count of 2,
            // records 2 and 3 go into static_data. Their order matters, since the card's signature
            // covers these bytes as joined.
            if (r < (unsigned)first + signed_count) {
                /* SFI 1 to 10: the record's value; above: the whole record. */
                size_t header = 0;
                // The header is tag 70 and its length field: 2 bytes in the short form, 3 with 81,
                // 4 with 82.
                if (sfi <= 10)
                    header = record[1] == 0x81 ? 3 : record[1] == 0x82 ? 4 : 2;
                if (header > record.size())
                    return EMV_RESULT_READ_ERROR;
                ctx->static_data.insert(ctx->static_data.end(), record.begin() + (long)header,
                                        record.end());
            }
        }
    }
    /* Mandatory: the expiry date, the PAN and both CDOLs. */
    for (uint32_t tag : {0x5F24u, 0x5Au, 0x8Cu, 0x8Du})
        if (emvk_get(ctx, tag) == nullptr)
            return EMV_RESULT_INVALID_ICC_DATA;
    // A buffer too small for all the records gives length 0 but no error: the objects are already
    // in the context.
    give(buffer, length, records);
    return EMV_OK;
}

/* ---- Offline data authentication ---- */

int EMV_OfflineDataAuth(EMV_HANDLE ctx, unsigned char *buffer, int *length)
{
    FAULT_POINT();
    give(buffer, length, {});
    int rc = emvk_offline_data_authentication(ctx);
    // A lost card outweighs whatever result the authentication itself reached.
    return ctx->card_lost ? EMV_RESULT_NO_CARD : rc;
}

int EMV_determineCryptoMethod(EMV_HANDLE ctx)
{
    return ctx->oda_method;
}

int EMV_setAuthStatus(EMV_HANDLE ctx, int method, int status)
{
    (void)status;
    emvk_tsi(ctx, 1, 0x80);
    emvk_tvr(ctx, 1, method == EMV_ODA_SDA ? 0x40 : method == EMV_ODA_DDA ? 0x08 : 0x04);
    return EMV_OK;
}

/* ---- Restrictions, cardholder, risk ---- */

int EMV_ProcessRestrictions(EMV_HANDLE ctx)
{
    FAULT_POINT();
    emvk_processing_restrictions(ctx);
    return EMV_OK;
}

int EMV_CardHolderVerification(EMV_HANDLE ctx, unsigned char *buffer, int *length)
{
    FAULT_POINT();
    give(buffer, length, {});
    return emvk_cardholder_verification(ctx);
}

int EMV_TerminalRiskMng(EMV_HANDLE ctx)
{
    FAULT_POINT();
    emvk_terminal_risk_management(ctx);
    return EMV_OK;
}

int EMV_TerminalActionAnalysis(EMV_HANDLE ctx, unsigned char *decision)
{
    FAULT_POINT();
    if (decision == nullptr)
        return EMV_RESULT_ABORTED;
    *decision = emvk_terminal_action_analysis(ctx);
    return EMV_OK;
}

/* ---- Cryptograms ---- */

int EMV_RequestApplCryptogram(EMV_HANDLE ctx, int which, unsigned char decision,
                              unsigned char *response, int *length)
{
    FAULT_POINT();
    if (which != 1)
        return EMV_RESULT_ABORTED; /* the second is asked by EMV_Completion */
    bytes answer;
    uint8_t cid = 0;
    // Set before the CDOL data are built, so a CDOL1 that lists the TSI sends it with this bit.
    emvk_tsi(ctx, 1, 0x20); /* card risk management performed */
    // Only the two type bits of the decision are used; 8C is the first CDOL.
    int rc = generate_ac(ctx, (uint8_t)(decision & 0xC0), 0x8C, &answer, &cid);
    if (rc != EMV_OK)
        return rc;
    // The later steps branch on this value. It is set only on success and is already AAC when the
    // CDA signature failed.
    ctx->first_cid = cid;
    give(response, length, answer);
    return EMV_OK;
}

int EMV_CardActionAnalysis(EMV_HANDLE ctx, const unsigned char *response, int length,
                           unsigned char *buffer, int *buffer_length)
{
    FAULT_POINT();
    (void)response;
    (void)length;
    give(buffer, buffer_length, {});
    switch (ctx->first_cid) {
    // Reached both when the card declined and when generate_ac turned an answer with a failed
    // signature into an AAC.
    case kAac:
        emvk_set(ctx, 0x8A, {'Z', '1'}, 'T'); /* offline declined */
        return EMV_RESULT_DECLINED;
    case kTc:
    case kArqc:
        return EMV_OK;
    default:
        return EMV_RESULT_NOT_ACCEPTED;
    }
}

int EMV_OnlineProcessing(EMV_HANDLE ctx)
{
    FAULT_POINT();
    if (ctx->first_cid != kArqc)
        return EMV_OK; /* decided offline: nothing to ask */
    PARAMS *p = ctx->params;
    bytes data = dol_of_slot(ctx, kOnlineDol);
    unsigned char response[EMV_AUTH_RESPONSE_SIZE];
    int n = 0;
    if (p->callback_auth)
        p->callback_auth(data.data(), (int)data.size(), response, &n);
    // Set before the reply is examined, so each early return below leaves NoAnswer and
    // EMV_Completion then takes the default action.
    ctx->host = emv_context::NoAnswer;
    // A length outside 1 to EMV_AUTH_RESPONSE_SIZE counts as no reply, as does a missing callback,
    // which leaves n at 0.
    bytes reply = n > 0 && n <= EMV_AUTH_RESPONSE_SIZE ? bytes(response, response + n) : bytes();
    bytes arc, iad;
    if (reply.empty() || reply[0] != 0x70 || !emvk_find(reply, 0x8A, &arc) || arc.size() != 2)
        return EMV_OK; /* unable to go online */
    emvk_set(ctx, 0x8A, arc, 'I');
    // The whole reply is kept, because its 72 scripts may run only after the second GENERATE AC.
    ctx->issuer_scripts = reply;
    const bytes *aip = emvk_get(ctx, 0x82);
    // Issuer authentication needs both the host's data (91) and the card's support for it in the
    // AIP; otherwise it is left out and neither the TSI nor the TVR is touched.
    if (emvk_find(reply, 0x91, &iad) && aip && ((*aip)[0] & 0x04)) {
        emvk_set(ctx, 0x91, iad, 'I');
        unsigned sw = 0;
        emvk_command(ctx, {0x00, 0x82, 0x00, 0x00}, iad, false, &sw);
        emvk_tsi(ctx, 1, 0x10);
        if (sw != 0x9000)
            emvk_tvr(ctx, 5, 0x40); /* issuer authentication failed */
    }
    if (referral_code(arc) && p->callback_referral) {
        bytes referral = dol_of_slot(ctx, kReferralDol);
        int out = 0;
        p->callback_referral(referral.data(), (int)referral.size(), nullptr, &out);
    }
    // Only the approval codes count as approved, so a referral ends as Declined and the second
    // cryptogram asked for is an AAC.
    ctx->host = approval_code(arc) ? emv_context::Approved : emv_context::Declined;
    // The 71 scripts run before the second GENERATE AC, so a failure shows in the TVR that a CDOL2
    // may send to the card.
    run_scripts(ctx, reply, 0x71, 0x20);
    return ctx->card_lost ? EMV_RESULT_NO_CARD : EMV_OK;
}

int EMV_Completion(EMV_HANDLE ctx, int *result, unsigned char *buffer, int *length)
{
    FAULT_POINT();
    if (result == nullptr)
        return EMV_RESULT_ABORTED;
    PARAMS *p = ctx->params;
    give(buffer, length, {});
    if (ctx->first_cid == kTc) {
        emvk_set(ctx, 0x8A, {'Y', '1'}, 'T'); /* offline approved */
        *result = EMV_OUTCOME_APPROVED;
    } else if (ctx->first_cid != kArqc) {
        *result = EMV_OUTCOME_DECLINED;
    } else {
        uint8_t ask;
        // With no host answer the terminal decides, and 8A becomes Y3 or Z3. It is set before
        // generate_ac so that a CDOL2 listing 8A sends the new value.
        if (ctx->host == emv_context::NoAnswer) {
            ask = emvk_default_action(ctx);
            emvk_set(ctx, 0x8A, {(uint8_t)(ask == kTc ? 'Y' : 'Z'), '3'}, 'T');
        } else {
            ask = ctx->host == emv_context::Approved ? kTc : kAac;
        }
        bytes answer;
        uint8_t cid = 0;
        int rc = generate_ac(ctx, ask, 0x8D, &answer, &cid);
        // Leaves *result unwritten and calls neither the reversal nor the completion callback; the
        // caller must look at the return code first.
        if (rc != EMV_OK)
            return rc;
        *result = cid == kTc ? EMV_OUTCOME_APPROVED : EMV_OUTCOME_DECLINED;
        // After the second cryptogram, with its own TVR bit (0x10, against 0x20 for the 71
        // scripts). Script failures here no longer change *result.
        run_scripts(ctx, ctx->issuer_scripts, 0x72, 0x10);
        // The host has booked an approval that the card did not confirm, be it by an AAC or by a
        // failed CDA signature, so the booking must be taken back.
        if (ctx->host == emv_context::Approved && cid != kTc && p->callback_reversal) {
            bytes reversal = dol_of_slot(ctx, kReversalDol);
            p->callback_reversal(reversal.data(), (int)reversal.size());
        }
    }
    if (p->callback_completion) {
        // Uses the same DOL as the authorisation but is filled again now, so it shows the final
        // values, such as those of the second cryptogram.
        bytes completion = dol_of_slot(ctx, kOnlineDol);
        p->callback_completion(completion.data(), (int)completion.size());
    }
    return EMV_OK;
}
