/*
 * The one generic contactless kernel behind the six activation functions (see
 * ctlsk.h and the transaction's course in ctlsk_entry.cpp): application
 * selection, GET PROCESSING OPTIONS, the records, the exception list, the CVM,
 * the online exchange and the outcome.
 */
#include "sim/ctlsk.h"

#include "platform/emv_util.h"
#include "sim/sim_ctls_field.h"

#include <algorithm>

namespace {

/* The application's configured objects join the transaction's. */
void load_application(CtlskTransaction &t, const bytes &aid)
{
    // A configured AID matches when it is a prefix of the card's AID, so a 5-byte entry covers a
    // 7-byte AID. The size test comes first because std::equal would otherwise read past the
    // shorter AID. The loop does not stop at a match: the objects of each matching entry are
    // applied in list order.
    for (const auto &app : t.ctx->applications)
        if (aid.size() >= app.aid.size() && std::equal(app.aid.begin(), app.aid.end(), aid.begin()))
            for (const auto &[tag, object] : app.objects)
                ctlsk_set(t.ctx, tag, object.value, 'T');
}

/* Reads the records of the AFL. false (with the card error raised) on a
 * failure. */
bool read_records(CtlskTransaction &t, int *result)
{
    const bytes *afl = ctlsk_get(t.ctx, 0x94);
    // Works on a copy because storing a record's objects below changes the same store that holds
    // 94, which could invalidate the pointer.
    bytes entries = afl ? *afl : bytes();
    for (size_t i = 0; i + 4 <= entries.size(); i += 4) {
        // Each entry is four bytes: the SFI in the top five bits, first record, last record and a
        // count that is not used here. For 08 01 02 00 the SFI is 1, and records 1 and 2 are read
        // with P2 0C.
        uint8_t sfi = entries[i] >> 3;
        // The counter is an int so that a last record of FF still ends the loop; a uint8_t would
        // wrap. An entry that starts at record 0 is skipped.
        for (int rec = entries[i + 1]; rec <= entries[i + 2] && rec != 0; rec++) {
            bytes data;
            unsigned sw = 0;
            // ctlsk_exchange also returns false when the reader descriptor changed. Only a silent
            // card gets the card error; a lost descriptor is a reader error.
            if (!ctlsk_exchange(t, {0x00, 0xB2, (uint8_t)rec, (uint8_t)(sfi << 3 | 4), 0x00}, &data,
                          &sw)) {
                *result = t.descriptor_lost ? CTLS_EP_READER_ERROR : ctlsk_card_error(t, 0x01, 0x00);
                return false;
            }
            if (sw != 0x9000 || data.empty() || data[0] != 0x70) {
                *result = ctlsk_card_error(t, 0x00, 0x03, sw);
                return false;
            }
            if (!emvk_store_objects(&t.ctx->objects, data, 'C')) {
                *result = ctlsk_card_error(t, 0x00, 0x04, sw);
                return false;
            }
        }
    }
    return true;
}

uint8_t cvm_of(const bytes *ctq)
{
    // An absent or short value gives "not applicable", which differs from the "no CVM" of a value
    // with none of the tested bits set. The tests run in order of precedence: C0 00 gives online
    // PIN, not signature.
    if (ctq == nullptr || ctq->size() < 2)
        return CTLS_CVM_NA;
    if ((*ctq)[0] & 0x80)
        return CTLS_CVM_ONLINE_PIN;
    if ((*ctq)[0] & 0x40)
        return CTLS_CVM_SIGNATURE;
    if ((*ctq)[1] & 0x80)
        return CTLS_CVM_CONFIRMATION_CODE;
    return CTLS_CVM_NO_CVM;
}

bool listed(CtlskTransaction &t)
{
    const bytes *t2e = ctlsk_get(t.ctx, 0x57);
    // Without 57 there is nothing to look up, so the callback is not called and the card counts as
    // not listed.
    if (t2e == nullptr)
        return false;
    // The callback gets a copy, so its pointer does not depend on the stored object.
    bytes copy = *t2e;
    return call_back(t, t.record->check_exception_file, (const unsigned char *)copy.data(),
                     (int)copy.size()) == 1;
}

/* The online exchange: true when the issuer approved. */
bool authorise_online(CtlskTransaction &t)
{
    // This outcome is provisional: ctlsk_run_kernel sends a second record with the final status
    // after the exchange, unless the descriptor was lost.
    ctlsk_outcome(t, CTLS_OUTCOME_ONLINE_REQUEST);
    ctlsk_user_interface(t, CTLS_MSG_AUTHORISING, CTLS_UI_PROCESSING);
    unsigned char response[CTLS_AUTH_RESPONSE_SIZE] = {};
    int length = 0;
    call_back(t, t.record->online_auth_exchange, (const void *)nullptr, 0, response, &length);
    // The length is checked before it is used to copy from the fixed buffer. The buffer starts
    // zeroed, so a callback that reports a length but writes nothing fails the 70 test.
    if (length <= 0 || length > CTLS_AUTH_RESPONSE_SIZE || response[0] != 0x70)
        return false;
    bytes answer(response, response + length);
    if (!emvk_store_objects(&t.ctx->objects, answer, 'I'))
        return false;
    const bytes *arc = ctlsk_get(t.ctx, 0x8A);
    // The code is two ASCII characters, bytes 30 30, not binary zeros.
    return arc != nullptr && *arc == bytes{'0', '0'};
}

/* Activation of any kernel: the generic kernel runs the transaction the
 * entry point chose. */
int activate(void *record)
{
    // Yields a transaction only for the record that the entry point is running now, so an
    // activation called outside entrypoint_transaction returns not ready.
    CtlskTransaction *t = ctlsk_running(record);
    return t != nullptr ? ctlsk_run_kernel(*t) : CTLS_EP_NOT_READY;
}

} // namespace

// Needs t.chosen set and a card in the field. CTLS_EP_OK means that the transaction reached an
// outcome, including a decline; the decision itself is in the record's outcome.
int ctlsk_run_kernel(CtlskTransaction &t)
{
    const CtlskCombination &c = *t.chosen;
    bytes fci;
    unsigned sw = 0;
    // Prefers the full AID from the card's directory, which may be longer than the configured one
    // in the combination.
    const bytes *adf = ctlsk_get(t.ctx, 0x4F);
    bytes aid = adf ? *adf : c.aid;
    if (!ctlsk_exchange(t, ctlsk_select_command(aid), &fci, &sw))
        return t.descriptor_lost ? CTLS_EP_READER_ERROR : ctlsk_card_error(t, 0x01, 0x00);
    if (sw != 0x9000)
        return ctlsk_card_error(t, 0x00, 0x03, sw);
    if (!emvk_store_objects(&t.ctx->objects, fci, 'C'))
        return ctlsk_card_error(t, 0x00, 0x04, sw);
    // Must come before the PDOL data is built, as must 9F37 and 9F66 below, because the PDOL is
    // filled from the transaction's objects.
    load_application(t, aid);
    bytes un(4);
    emv_random(un.data(), un.size());
    ctlsk_set(t.ctx, 0x9F37, un, 'T');
    ctlsk_set(t.ctx, 0x9F66, c.ttq, 'T');
    const bytes *pdol = ctlsk_get(t.ctx, 0x9F38);
    bytes pdol_data = pdol ? emvk_dol_data(t.ctx->objects, *pdol) : bytes();
    /* 80 A8 00 00 Lc 83 L data 00 */
    bytes gpo(7 + pdol_data.size() + 1, 0x00);
    gpo[0] = 0x80;
    gpo[1] = 0xA8;
    // Lc counts the 83 tag, its length byte and the data. With 33 bytes of PDOL data Lc is 35 and
    // L is 33; without a PDOL the command is 80 A8 00 00 02 83 00 00.
    gpo[4] = (uint8_t)(pdol_data.size() + 2);
    gpo[5] = 0x83;
    gpo[6] = (uint8_t)pdol_data.size();
    std::copy(pdol_data.begin(), pdol_data.end(), gpo.begin() + 7);
    bytes answer;
    if (!ctlsk_exchange(t, gpo, &answer, &sw)) {
        if (t.descriptor_lost)
            return CTLS_EP_READER_ERROR;
        // The torn record is keyed by the PAN if the card has already given one, otherwise by the
        // AID.
        const bytes *pan = ctlsk_get(t.ctx, 0x5A);
        ctlsk_note_torn(pan ? *pan : aid);
        return ctlsk_card_error(t, 0x01, 0x00);
    }
    t.record->ctls_type = c.kernel;
    t.ctx->mode = CTLS_MODE_EMV;
    // Tested before the general status check, because this status leads to a regular outcome that
    // prefers the contact interface, not to a card error.
    if (sw == 0x6986) {
        sim_ctls_read_done(true);
        ctlsk_user_interface(t, CTLS_MSG_INSERT_CARD, CTLS_UI_PROCESSING_ERROR);
        ctlsk_outcome(t, CTLS_OUTCOME_TRY_ANOTHER_INTERFACE, true);
        return CTLS_EP_OK;
    }
    if (sw != 0x9000)
        return ctlsk_card_error(t, 0x00, 0x03, sw);
    // Only an answer in template 77 is accepted; any other first byte is a card error.
    if (answer.empty() || answer[0] != 0x77 || !emvk_store_objects(&t.ctx->objects, answer, 'C'))
        return ctlsk_card_error(t, 0x00, 0x04, sw);
    int result = CTLS_EP_OK;
    if (!read_records(t, &result))
        return result;
    // The card is released before the decision, so the exception list and online callbacks run
    // without it.
    sim_ctls_read_done(true);
    ctlsk_user_interface(t, CTLS_MSG_CARD_READ, CTLS_UI_CARD_READ);
    // Read after the records, so 9F6C is found whether it came with the GPO answer or in a record.
    t.cvm = cvm_of(ctlsk_get(t.ctx, 0x9F6C));

    const bytes *interaction = ctlsk_get(t.ctx, 0xDF4B);
    if (interaction != nullptr && interaction->size() >= 2 && ((*interaction)[1] & 0x03)) {
        ctlsk_user_interface(t, CTLS_MSG_SEE_PHONE, CTLS_UI_NOT_READY);
        ctlsk_outcome(t, CTLS_OUTCOME_END_APPLICATION);
        return CTLS_EP_OK;
    }
    const bytes *cid = ctlsk_get(t.ctx, 0x9F27);
    // The top two bits give the cryptogram type: 80 is an ARQC, 40 a TC, 00 an AAC. A missing 9F27
    // counts as an AAC.
    uint8_t type = cid && !cid->empty() ? (*cid)[0] & 0xC0 : 0x00;
    bool approved = false;
    // The list is consulted first, so a listed card is declined without an online request, even
    // with a TC.
    if (listed(t))
        approved = false;
    else if (type == 0x40)
        approved = true;
    else if (type == 0x80 || (type == 0x00 && c.kernel == 3))
        approved = authorise_online(t);
    // Both callbacks above can lose the descriptor; in that case no final message or outcome is
    // sent.
    if (t.descriptor_lost)
        return CTLS_EP_READER_ERROR;
    ctlsk_user_interface(t, approved ? CTLS_MSG_APPROVED : CTLS_MSG_NOT_AUTHORISED, CTLS_UI_NOT_READY);
    // Matters only when not approved: a kernel 3 refund with an AAC that the issuer approves
    // online still ends as approved.
    bool refund = t.record->transaction_type == 0x20 && type == 0x00;
    ctlsk_outcome(t, approved ? CTLS_OUTCOME_APPROVED
                        : refund ? CTLS_OUTCOME_END_APPLICATION : CTLS_OUTCOME_DECLINED);
    return CTLS_EP_OK;
}



// The six activation functions are identical. Behaviour that depends on the kernel follows the
// chosen combination's identifier, not the function that was called.
int kernel1_activation(void *transaction)
{
    return activate(transaction);
}

int kernel2_activation(void *transaction)
{
    return activate(transaction);
}

int kernel3_activation(void *transaction)
{
    return activate(transaction);
}

int kernel4_activation(void *transaction)
{
    return activate(transaction);
}

int kernelA_activation(void *transaction)
{
    return activate(transaction);
}

int kernel6_activation(void *transaction)
{
    return activate(transaction);
}
