/*
 * The contact EMV kernel driver and its application selection (see
 * emvL2wrapper.h).
 *
 * StartTransaction runs the kernel's steps one after the other; each step
 * leaves a step code (0 goes on), and one place at the end (finish) turns the
 * step code into the result code and its log lines, and powers the card down
 * when it is still in the slot.
 */
#include "src/emvL2wrapper.h"

#include "src/CAPK-Import.h"
#include "src/CONF-Import.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/console.h"
#include "src/emvL2config.h"
#include "src/dol_builder.h"
#include "src/emvL2utils.h"
#include "src/host_block.h"
#include "src/Class_EMV.h"
#include "core/mbuf.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/pin-entry.h"
#include "src/session.h"
#include "src/tlv.h"
#include "platform/root.h"
#include "src/convert.h"

#include <cstdio>
#include <cstring>

// Drives one contact transaction through the kernel, from loading parameters and keys to the final
// result. emvL2w_Init must come first and emvL2w_Terminate last, since the steps between share the
// context handle, the key table and the global params. Inside emvL2w_StartTransaction a zero step
// code leads to the next step, and a nonzero one skips to map_outcome, which sets the caller's
// result. Candidate selection and the two optional stages can stop to ask the host, sending a
// message and running nested session loops until it answers. TxnAbort cuts across all of this:
// waits set or test it, and the steps after them end early.
EMV_HANDLE hEMV = nullptr;
// Loaded by emvL2w_Init and released by emvL2w_Terminate; params carries the same pointer, not a
// copy of the table.
CAPKEntry *CAPKeys = nullptr;
int num_keys = 0;
// Set by cardholder_verification and cleared by emvL2w_Init, not at the start of a transaction.
uint8_t onlinepin_required;
// Room for a two-character response code and its NUL. decide puts it into tag 8A if it is exactly
// two characters long; emvL2w_Init clears it.
char hostARC[3];
// Cleared before the candidate list is built and tested if the build fails; the value 2 then turns
// the error into invalid card data.
uint8_t FallbackBlocked;
// Two independent bits: 1 lets the cardholder choose on the device instead of the host choosing by
// AID, 2 lets the host edit the candidate list beforehand. The value 3 does both.
uint8_t LocalApplicationSelection;
// 1 removes the scheme candidate beside a common debit one, 2 removes the common debit candidate;
// other values leave the list as it is.
uint8_t CommonDebitMode;
uint8_t TRMStageRequested;
uint8_t GPOStageRequested;

namespace {

/* Step codes of the driver's own (the kernel's codes pass through as they are). */
enum {
    // These numbers meet the kernel's own codes in the one switch of map_outcome, so a new value
    // here also captures a kernel code with the same number.
    kStepNoKeys = 1,
    kStepSlotStatus = 13,
    kStepNoCard = 14,
    kStepPowerUp = 15,
    kStepReadApplData = 2,
    kWorkaroundCertificateFormat = 1657,
    kReadBufferSize = 1250,
    kCryptogramSize = 256,
};

// Indexed by the EMV_TXN_ result codes, so the order must follow them; emv_result_name uses
// EMV_TXN_NO_CAPKEYS as the last valid index.
const char *const kResultNames[] = {"DECLINED",  "APPROVED", "TERMINATED", "NOT ACCEPTED",
                                    "CANCELLED", "NO CARD",  "READ ERROR", "NO CAPKEYS"};

bool card_present(int *rc)
{
    // Status 0 means a card is in the slot. Starting from -1 makes a call that leaves the status
    // untouched read as no card.
    int status = -1;
    *rc = EMV_get_scr_status(hEMV, &status);
    return *rc == 0 && status == 0;
}

/* Step 18: the step code as a result code, with its log lines. */
void map_outcome(int step, unsigned char *result)
{
    VQX_LOG("%sEnd of Transaction\n");
    // An abort leaves the result as the steps left it: DECLINED from the start of the transaction,
    // unless a step had already stored another one.
    if (TxnAbort) {
        VQX_LOG("%sTxn Aborted\n");
        return;
    }
    char reason[80] = "";
    switch (step) {
    case 0: {
        VQX_LOG("%sTRANSACTION RESULT: %s\n", emv_result_name(*result));
        // Only a transaction that ran through logs its TVR (95) and TSI (9B); they show which
        // checks failed and which were performed.
        for (uint32_t tag : {0x95u, 0x9Bu}) {
            EMV_DATA_OBJECT o{};
            if (EMV_ContextGetDataObject(hEMV, tag, &o) == 0)
                debug_buffer(tag == 0x95 ? "TVR: " : "TSI: ", o.value, (int)o.length);
        }
        return;
    }
    case kStepNoKeys:
        *result = EMV_TXN_NO_CAPKEYS;
        snprintf(reason, sizeof reason, "TRANSACTION NOT POSSIBLE, NO CAPKEYS");
        break;
    // 2 comes from a failed read of the application data, 12 from an abort or from a selection
    // that ended without a choice.
    case 2:
    case 12:
        *result = EMV_TXN_CANCELLED;
        break;
    // ProcessCandidates turns a failed select during initiation into 10, which is how it ends up
    // here as a read error.
    case 10:
        *result = EMV_TXN_READ_ERROR;
        snprintf(reason, sizeof reason, "CARD READ ERROR");
        break;
    case 11:
    case 53:
        *result = EMV_TXN_NOT_ACCEPTED;
        break;
    case kStepNoCard:
        *result = EMV_TXN_NO_CARD;
        snprintf(reason, sizeof reason, "TRANSACTION NOT POSSIBLE, NO CARD");
        break;
    case EMV_RESULT_INVALID_ICC_DATA:
        *result = EMV_TXN_TERMINATED;
        snprintf(reason, sizeof reason, "Error: Invalid ICC data");
        break;
    default:
        *result = EMV_TXN_TERMINATED;
        snprintf(reason, sizeof reason, "Error occurred while executing transaction = %#x",
                 (unsigned)step);
        break;
    }
    // Codes that leave reason empty, such as 11 and 12, log just the result name below.
    if (reason[0])
        VQX_LOG("%s%s\n", reason);
    VQX_LOG("%sTRANSACTION ERROR: %s\n", emv_result_name(*result));
}

/* Steps 2 and 3: the card powered up and the transaction's data set. */
int set_up_card_and_data(const unsigned char date_time[6], unsigned char type,
                         const unsigned char currency[2], unsigned char exponent,
                         const unsigned char amount[6], const unsigned char amount_other[6])
{
    int rc = 0;
    // The slot is checked and the card powered up only in this mode; otherwise the function goes
    // straight to the transaction data.
    if (iccmode == 1) {
        int status = -1;
        rc = EMV_get_scr_status(hEMV, &status);
        if (rc) {
            VQX_LOG("%sEMV_get_scr_status FAILED: 0x%02X\n", rc);
            return kStepSlotStatus;
        }
        if (status != 0) {
            VQX_LOG("%sNo Card Present: %d\n", status);
            return kStepNoCard;
        }
        if ((rc = EMV_power_up_scr(hEMV))) {
            VQX_LOG("%sEMV_power_up_scr FAILED: 0x%02X\n", rc);
            return kStepPowerUp;
        }
    }
    if ((rc = EMV_ContextAddCurTime(hEMV, date_time))) {
        VQX_LOG("%sEMV_ContextAddCurTime FAILED: 0x%02X\n", rc);
        return 9;
    }
    if ((rc = EMV_ContextSetTransactionType(hEMV, type))) {
        VQX_LOG("%sEMV_ContextSetTransactionType FAILED: 0x%02X\n", rc);
        return 10;
    }
    if ((rc = EMV_ContextSetAmount(hEMV, amount, currency))) {
        VQX_LOG("%sEMV_ContextSetAmount FAILED: 0x%02X\n", rc);
        return 11;
    }
    // An exponent from earlier is removed before the new one is set, so the amount is read with
    // the exponent of this transaction.
    EMV_ContextRemoveTag(hEMV, 0x5F36);
    EMV_ContextSetTagValue(hEMV, 0x5F36, &exponent, 1);
    if ((rc = EMV_ContextSetAmountOther(hEMV, amount_other))) {
        VQX_LOG("%sEMV_ContextSetAmount FAILED: 0x%02X\n", rc);
        return 12;
    }
    return 0;
}

/* Steps 4 to 7: the candidates built, one selected and its configuration
 * read again. */
int select_application(void)
{
    // Must be cleared before the build, or a 2 left from an earlier transaction would change the
    // error code of this one.
    FallbackBlocked = 0;
    list_t *candidates = nullptr;
    int rc = EMV_ApplSelectionBuildCandidateList(hEMV, &candidates);
    if (rc) {
        VQX_LOG("%sEMV_ApplSelectionBuildCandidateList FAILED: 0x%02X\n", rc);
        // The changed code makes map_outcome report TERMINATED with the invalid card data message
        // instead of the kernel's own error.
        if (FallbackBlocked == 2) {
            rc = EMV_RESULT_INVALID_ICC_DATA;
            VQX_LOG("%sfallback not allowed on application blocked for this RID, adjusted rv "
                    "to 0x%02X\n",
                    rc);
        }
        return rc;
    }
    if (candidates == nullptr || list_empty(candidates)) {
        VQX_LOG("%sEMV_RESULT_NOCANDIDATES\n");
        return EMV_RESULT_NO_CANDIDATES;
    }
    // Once the host has edited the list, the common debit filter is not applied. Without that edit
    // the filter runs only for two or more candidates, so a lone candidate stays selectable.
    if (LocalApplicationSelection & 2) {
        if ((rc = ProcessUserModifiedCandidates(candidates))) {
            VQX_LOG("%sFailed to process user modified candidate list\n");
            return rc;
        }
    } else if (list_size(candidates) > 1) {
        PrepareCommonDebitCandidateList(candidates, CommonDebitMode);
    }
    rc = ProcessCandidates(hEMV, nullptr, candidates);
    // Passed on unchanged, 2 would be reported by map_outcome as CANCELLED; 11 makes it NOT
    // ACCEPTED.
    if (rc == 2) {
        VQX_LOG("%sProcessCandidates filtered to: 0x%02X\n", rc);
        return 11;
    }
    if (rc) {
        VQX_LOG("%sProcessCandidates FAILED: 0x%02X\n", rc);
        return rc;
    }
    EMV_DATA_OBJECT aid{};
    // An AID of 16 bytes gives 32 hex digits and a NUL, which just fills text; a longer or missing
    // 9F06 keeps the configuration as it was and selection still succeeds.
    if (EMV_ContextGetDataObject(hEMV, 0x9F06, &aid) == 0 && aid.length <= 16) {
        char text[33] = "";
        for (uint32_t i = 0; i < aid.length; i++)
            snprintf(text + 2 * i, 3, "%02X", aid.value[i]);
        configureSelectedApplication(&params, text);
        reconfigtkernelInfo(hEMV, text);
    }
    return 0;
}

bool aborted(void)
{
    // CheckAbort is asked first so that an abort arriving just now counts; TxnAbort covers one
    // noted earlier. Callers turn true into step 12, reported as CANCELLED.
    if (CheckAbort(1) || TxnAbort) {
        VQX_LOG("%sAborted\n");
        return true;
    }
    return false;
}

/* Step 10: a certificate in the wrong format fails only the method in use
 * while the workaround is on. */
int offline_data_authentication(unsigned char *buffer)
{
    VQX_LOG("%s\n*** Transaction: Offline Data Authentication ***\n");
    // Goes in as the buffer's capacity and must match the array in run_steps, since buffer arrives
    // here as a bare pointer.
    int n = kReadBufferSize;
    int rc = EMV_OfflineDataAuth(hEMV, buffer, &n);
    if (rc == EMV_RESULT_INVALID_FORMAT && CheckWorkaroundEnabled(kWorkaroundCertificateFormat)) {
        VQX_LOG("%sCertificate extraction error: EMV_INVALID_FORMAT\n");
        int method = EMV_determineCryptoMethod(hEMV);
        static const char *const failed[] = {"%sODA Failed !?!\n", "%sSDA Failed\n",
                                             "%sDDA Failed\n", "%sCDA Failed\n"};
        // Entry 0 is the general line; a method outside the range from SDA to CDA uses it, so the
        // index stays inside the table.
        log_printf(failed[method >= EMV_ODA_SDA && method <= EMV_ODA_CDA ? method : 0],
                   log_prefix().text);
        // The failure is recorded in the kernel for this method and 0 is returned, so the later
        // steps run and decide with it instead of the transaction ending here.
        EMV_setAuthStatus(hEMV, method, 24);
        return 0;
    }
    if (rc)
        VQX_LOG("%sOffline Data Authentication FAILED\n");
    return rc;
}

/* Steps 12 and 13: cardholder verification and the CVM performed (DF28). */
int cardholder_verification(unsigned char *buffer)
{
    VQX_LOG("%s*** Transaction: Cardholder Verification ***\n");
    int n = kReadBufferSize;
    int rc = EMV_CardHolderVerification(hEMV, buffer, &n);
    VQX_LOG("%sEMV_CardHolderVerification rv = %X\n", (unsigned)rc);
    // Says whether DF28 may be taken from the CVM results below; an outstanding signature turns it
    // off.
    bool success = true;
    if (rc == EMV_RESULT_SIGNATURE) {
        EMV_DATA_OBJECT tvr{};
        // Bit 0x04 of the third TVR byte says an online PIN was entered. A signature result with
        // that bit set is the combined case and counts as online PIN, so onlinepin_required is set
        // and DF28 is still written.
        if (EMV_ContextGetDataObject(hEMV, 0x95, &tvr) == 0 && tvr.length > 4 &&
            (tvr.value[2] & 0x04)) {
            VQX_LOG("%sCVM online PIN entered\n");
            onlinepin_required = 1;
        } else {
            VQX_LOG("%sCVM REQUIRES SIGNATURE\n");
            success = false;
        }
    } else if (rc == EMV_RESULT_ONLINE_PIN) {
        onlinepin_required = 1;
    } else if (rc == EMV_RESULT_CANCELLED || rc == EMV_RESULT_ABORTED) {
        VQX_LOG("%sCVM TIMEOUT or CANCELLED\n");
        return rc;
    } else if (rc) {
        VQX_LOG("%sCardholder Verification FAILED\n");
        return rc;
    }
    // The bypass is tested before the CVM results, so it wins: DF28 becomes 1B whatever method
    // 9F34 names, even when a signature is still required.
    if (check_TVR_pin_bypassed(hEMV)) {
        VQX_LOG("%sPIN BYPASSED\n");
        const uint8_t bypassed = 0x1B;
        tlvPutData("\xDF\x28", &bypassed, 1);
    } else if (success) {
        EMV_DATA_OBJECT cvm{};
        // 9F34 is three bytes with the method performed in the first. Without it DF28 cannot be
        // filled, so the transaction stops as invalid card data.
        if (EMV_ContextGetDataObject(hEMV, 0x9F34, &cvm) != 0 || cvm.length < 3) {
            VQX_LOG("%sCVM Results checking FAILED\n");
            return EMV_RESULT_INVALID_ICC_DATA;
        }
        // The mask drops the high bits, among them the one that allows the next rule after a
        // failure: 42 becomes 02.
        const uint8_t performed = cvm.value[0] & 0x1F;
        tlvPutData("\xDF\x28", &performed, 1);
    }
    return 0;
}

/* Steps 14 to 17: risk, cryptogram, the card's decision, the host and the
 * completion. */
int decide(unsigned char *buffer, unsigned char *result)
{
    int rc;
    VQX_LOG("%s*** Transaction: Terminal Risk Management ***\n");
    if ((rc = EMV_TerminalRiskMng(hEMV))) {
        VQX_LOG("%sEMV_TerminalRiskMng FAILED: 0x%02X\n", rc);
        return rc;
    }
    VQX_LOG("%s*** Transaction: Terminal Action Analysis ***\n");
    unsigned char decision = 0;
    // decision goes straight into the cryptogram request below, so the two calls must stay in this
    // order.
    if ((rc = EMV_TerminalActionAnalysis(hEMV, &decision))) {
        VQX_LOG("%sEMV_TerminalActionAnalysis FAILED: 0x%02X\n", rc);
        return rc;
    }
    // The last check before the card is asked for its cryptogram; from here the card has taken
    // part in the decision.
    if (aborted())
        return 12;
    VQX_LOG("%s*** Transaction: First GENERATE AC command ***\n");
    unsigned char response[kCryptogramSize];
    int length = sizeof response;
    if ((rc = EMV_RequestApplCryptogram(hEMV, 1, decision, response, &length))) {
        VQX_LOG("%sEMV_RequestApplCryptogram FAILED: 0x%02X\n", rc);
        // A refused GENERATE AC is reported as NOT ACCEPTED through step 11; other codes go on to
        // map_outcome as they are.
        return rc == EMV_RESULT_GENAC_NOT_ACCEPTED ? 11 : rc;
    }
    VQX_LOG("%s*** Transaction: Card Action Analysis ***\n");
    int n = kReadBufferSize;
    rc = EMV_CardActionAnalysis(hEMV, response, length, buffer, &n);
    // A decline by the card is a regular outcome: step 0 keeps the stored result, and the host is
    // not asked.
    if (rc == EMV_RESULT_DECLINED) {
        VQX_LOG("%sCard Action Analysis Declined\n");
        *result = EMV_TXN_DECLINED;
        return 0;
    }
    if (rc == EMV_RESULT_NOT_ACCEPTED) {
        VQX_LOG("%sCard Action Analysis Accepted\n");
        *result = EMV_TXN_NOT_ACCEPTED;
        return 11;
    }
    if (rc)
        return rc;
    VQX_LOG("%s*** Transaction: Online Processing ***\n");
    rc = EMV_OnlineProcessing(hEMV);
    // Tested before rc, so an abort gives DECLINED even when the kernel call also returned an
    // error.
    if (TxnAbort) {
        /* The host ended the exchange (abort, bad MAC): the card must not
         * complete on its default action, which may approve. */
        VQX_LOG("%sTxn Aborted\n");
        *result = EMV_TXN_DECLINED;
        return 0;
    }
    if (rc) {
        VQX_LOG("%sOnline Failed\n");
        return rc;
    }
    // The host's code replaces any 8A already in the context before completion uses it. An empty
    // or incomplete code leaves the kernel's value in place.
    if (strlen(hostARC) == 2) {
        EMV_ContextRemoveTag(hEMV, 0x8A);
        EMV_ContextSetTagValue(hEMV, 0x8A, (const unsigned char *)hostARC, 2);
        VQX_LOG("%sInjected hostARC: %s\n", log_escape(hostARC).c_str());
    }
    VQX_LOG("%s*** Transaction: Completion ***\n");
    // Starts as declined, so approval needs a completion that succeeds and explicitly reports it.
    int outcome = EMV_OUTCOME_DECLINED;
    n = kReadBufferSize;
    if ((rc = EMV_Completion(hEMV, &outcome, buffer, &n))) {
        VQX_LOG("%sEMV_Completion FAILED: 0x%02X\n", rc);
        return rc;
    }
    *result = outcome == EMV_OUTCOME_APPROVED ? EMV_TXN_APPROVED : EMV_TXN_DECLINED;
    return 0;
}

/* Steps 8 to 17. */
int run_steps(unsigned char *result)
{
    // One working buffer serves all the steps below in turn; nothing in it is kept from one step
    // to the next.
    unsigned char buffer[kReadBufferSize];
    VQX_LOG("%s*** Transaction: Read Application Data ***\n");
    int n = sizeof buffer;
    int rc = EMV_ReadApplData(hEMV, nullptr, buffer, &n);
    if (rc) {
        VQX_LOG("%sRead Application Data FAILED: 0x%02x\n", rc);
        // The kernel's code is only logged; the step code 2 returned instead appears as CANCELLED
        // in the result.
        return kStepReadApplData;
    }
    // With the stage on, its wait on the host notices an abort through TxnAbort; without it
    // CheckAbort has to be asked directly.
    if (TRMStageRequested == 1) {
        SendTRMData(hEMV);
        if (TxnAbort) {
            VQX_LOG("%sTxn Aborted at TRM Stage\n");
            return 12;
        }
    } else if (CheckAbort(1)) {
        VQX_LOG("%sCheckAborted\n");
        return 12;
    }
    if ((rc = offline_data_authentication(buffer)))
        return rc;
    VQX_LOG("%s\n*** Transaction: Process Restrictions ***\n");
    // A failure here is logged and processing goes on, unlike the steps before and after it; the
    // rc is overwritten by the next step.
    if ((rc = EMV_ProcessRestrictions(hEMV)))
        VQX_LOG("%sEMV_ProcessRestrictions FAILED: 0x%02X\n", rc);
    if (aborted())
        return 12;
    if ((rc = cardholder_verification(buffer)))
        return rc;
    return decide(buffer, result);
}

} // namespace

const char *emv_result_name(int code)
{
    // The range test comes before the lookup, so a code outside the table gives UNKNOWN instead of
    // reading past it.
    return code >= 0 && code <= EMV_TXN_NO_CAPKEYS ? kResultNames[code] : "UNKNOWN";
}

// Clears the state of the previous transaction, loads parameters and keys, then starts the kernel.
// It returns 0, 18 when the parameters fail, or the code of the failed kernel step from the table
// below.
int emvL2w_Init(const char *device)
{
    TxnAbort = 0;
    PinEntryStatus = 0;
    onlinepin_required = 0;
    PinEntryLastTry = 0;
    memset(hostARC, 0, sizeof hostARC);
    int rc = createPARAMS(&params);
    if (rc) {
        VQX_LOG("%screatePARAMS() failed: %d\n", rc);
        return 18;
    }
    if (spamme)
        debugPARAMS(&params);
    num_keys = 0;
    CAPKeys = nullptr;
    // A failed load is logged but does not fail the initialisation; emvL2w_StartTransaction then
    // finds no keys and answers NO CAPKEYS.
    capkeys_log_failure(CAPKEYS_FILE, createCAPKeys(CAPKEYS_FILE, &CAPKeys, &num_keys));
    // The keys must be in params before the loop below, because EMV_Init receives params.
    params.capkeys = CAPKeys;
    params.num_keys = num_keys;
    VQX_LOG("%sLoaded %d CAPKeys\n", num_keys);

    struct Step {
        int code;
        const char *line;
    };
    // Row i belongs to case i of the switch below, so a step added or moved must change in both
    // places. Code 7 stands for both context fixes; the log line tells them apart.
    static const Step steps[] = {
        {3, "%sEMV_Init FAILED: 0x%02X\n"},
        {4, "%sEMV_ApplSelectionInit FAILED: 0x%02X\n"},
        {5, "%sEMV_ApplSelectionBuildTerminalList FAILED: 0x%02X\n"},
        {7, "%sEMV_ContextInitFix1 FAILED: 0x%02X\n"},
        {6, "%sEMV_ContextInit FAILED: 0x%02X\n"},
        {7, "%sEMV_ContextInitFix2 FAILED: 0x%02X\n"},
    };
    // The first failure ends the start-up: if EMV_ContextInit fails, case 4, the function returns
    // 6 and the second fix is not run.
    for (int i = 0; i < (int)(sizeof steps / sizeof steps[0]); i++) {
        switch (i) {
        case 0: rc = EMV_Init(&params, &hEMV, device); break;
        case 1: rc = EMV_ApplSelectionInit(hEMV); break;
        case 2: rc = EMV_ApplSelectionBuildTerminalList(hEMV); break;
        case 3: rc = EMV_ContextInitFix(hEMV, 1); break;
        case 4: rc = EMV_ContextInit(hEMV); break;
        default: rc = EMV_ContextInitFix(hEMV, 2); break;
        }
        if (rc) {
            // The format comes from the table, so the log prefix that fills its leading %s is
            // passed by hand.
            log_printf(steps[i].line, log_prefix().text, (unsigned)rc);
            return steps[i].code;
        }
    }
    log_printf("L2wrapper strTID: %s\n", strTID);
    // Puts the terminal's identifier into the configuration as 9F1C, without the NUL of the
    // string.
    update_object(params.property, nullptr, 0, 0x9F1C, (const unsigned char *)strTID,
                  (int)strlen(strTID));
    for (int led = 0; led < 8; led++)
        led_blink_stop(led);
    return 0;
}

int emvL2w_StartTransaction(const unsigned char date_time[6], unsigned char type,
                            const unsigned char currency[2], unsigned char exponent,
                            const unsigned char amount[6], const unsigned char amount_other[6],
                            unsigned char *result)
{
    *result = EMV_TXN_DECLINED;
    TxnAbort = 0;
    int step = 0;
    // Needs a successful emvL2w_Init; after emvL2w_Terminate the table is empty again and a start
    // ends here, before the card is touched.
    if (num_keys <= 0 || CAPKeys == nullptr) {
        VQX_LOG("%sNo CAPKs configured\n");
        step = kStepNoKeys;
    }
    if (step == 0)
        step = set_up_card_and_data(date_time, type, currency, exponent, amount, amount_other);
    if (step == 0)
        step = select_application();
    if (step == 0)
        step = run_steps(result);
    // Runs on every path, so failures, aborts and regular results are all logged and mapped in one
    // place.
    map_outcome(step, result);

    resetConfigUpdate(params.property);
    /* The context keeps its objects until emvL2w_Terminate: the start command
     * builds its result template from them. */
    EMV_ContextReset(hEMV);
    int rc = 0;
    // Asked on every path. A card pulled out by now turns any result, an approval included, into
    // NO CARD; a card still present is powered down.
    if (!card_present(&rc)) {
        VQX_LOG("%sFINAL ERROR UPDATE :: TRANSACTION NOT POSSIBLE, NO CARD\n");
        *result = EMV_TXN_NO_CARD;
    } else {
        EMV_power_down_scr(hEMV);
    }
    // The return value is 0 on every path; callers must read result.
    return 0;
}

void eraseTLVTag(uint32_t tag)
{
    // The object is fetched for its length, because the zeros written must cover exactly as many
    // bytes as the value has.
    EMV_DATA_OBJECT o{};
    if (hEMV == nullptr || EMV_ContextGetDataObject(hEMV, tag, &o) != 0)
        return;
    // The zeros come from a fixed array of ERASE_TLV_MAX bytes; a longer value would make the
    // kernel read past it.
    if (o.length > ERASE_TLV_MAX) {
        VQX_LOG("%s%s: Upper bound reached for tag %lX; maximum is 1280, needed %d.\n",
                "eraseTLVTag", (unsigned long)tag, (int)o.length);
        return;
    }
    unsigned char zeros[ERASE_TLV_MAX] = {0};
    EMV_ContextSetTagValue(hEMV, tag, zeros, o.length);
}

int emvL2w_Terminate(void)
{
    // Must come before EMV_Terminate, since the tags are overwritten through the context that call
    // ends.
    SRED_EraseSensitiveTags([](uint32_t tag) {
        eraseTLVTag(tag);
        return 0;
    });
    releasePARAMS(&params);
    if (hEMV)
        EMV_Terminate(hEMV);
    VQX_LOG("%semvL2w_Terminate num_keys = %d.\n", num_keys);
    releaseCAPKeys(CAPKeys, num_keys);
    // Clearing the pointer, the count and the handle after the release makes a later start report
    // missing keys and makes eraseTLVTag do nothing.
    CAPKeys = nullptr;
    num_keys = 0;
    hEMV = nullptr;
    return 0;
}

/* ---- Host exchanges inside the start command ----
 *
 * The start command stays open while the host is asked: the message goes out
 * as an intermediate response (PCB 00, SW 90 00) and the session loop runs
 * nested passes with the caller's buffer until a continue command (DE D2)
 * delivers the host's answer (EVENT_LOOP_EMV_DATA). */

namespace {

/* data with SW 90 00: an intermediate response (PCB 00), or an unsolicited
 * message (PCB 40). */
bool host_send(const uint8_t *data, int length, uint8_t pcb = 0x00)
{
    static ResponseBlock resp;
    // Data that does not fit the response block is refused unsent, and the callers treat that like
    // a failed send.
    if (length < 0 || length > (int)sizeof resp.data)
        return false;
    // The block is static, so each message starts from a cleared one and takes nothing over from
    // the last.
    resp = ResponseBlock{};
    resp.PCB = pcb;
    memcpy(resp.data, data, (size_t)length);
    resp.len = length;
    resp.SW1 = 0x90;
    resp.SW2 = 0x00;
    bool sent = TX_Response(datasource, &resp) == 0;
    /* The copy may hold card data (risk management data on a test
     * terminal): it goes once sent. */
    explicit_bzero(&resp, sizeof resp);
    return sent;
}

/* A selection wait: any result but 0 ends it. The answer's length, or -1 when
 * the host aborted or sent nothing. */
int wait_selection(uint8_t *buffer, int capacity)
{
    int length = 0;
    unsigned rc = 0;
    while (!TxnAbort) {
        // Each pass gets the full capacity again; a pass that returns 0 is routine traffic, and
        // the loop goes on even if it left data in buffer.
        rc = Event_Loop(datasource, buffer, &length, capacity);
        if (rc != 0)
            break;
    }
    VQX_LOG("%sLoop ended with result %d size %d\n", (int)rc, length);
    // TxnAbort is tested before rc, so an abort wins even if an answer arrived in the same pass.
    // Unlike wait_stage, this wait does not set the flag itself.
    if (TxnAbort) {
        VQX_LOG("%sABORT requested, cancelling\n");
        return -1;
    }
    if (rc != EVENT_LOOP_EMV_DATA || length <= 0) {
        VQX_LOG("%sNo data received, cancelling\n");
        return -1;
    }
    return length;
}

/* A stage wait: passes without data go on; anything but delivered data is an
 * abort. The answer's length (0 for none), or -1 with TxnAbort set. */
int wait_stage(uint8_t *buffer, int capacity)
{
    int length = 0;
    unsigned rc = 0;
    while (!TxnAbort) {
        rc = Event_Loop(datasource, buffer, &length, capacity);
        // An answer delivered with length 0 also ends the wait and is returned as 0, which the
        // stages treat as nothing to apply.
        if (rc != 0 || length > 0)
            break;
    }
    VQX_LOG("%sEvent Loop done %d %d...\n", (int)rc, length);
    if (rc != EVENT_LOOP_EMV_DATA || TxnAbort) {
        VQX_LOG("%sABORT requested\n");
        // Setting the flag here is what stops the transaction, since both stages return nothing
        // and their callers look at TxnAbort.
        TxnAbort = 1;
        return -1;
    }
    return length;
}

/* The elements of an E0 answer, each handed to apply; false when the answer is
 * no E0 template or does not parse whole. */
template <typename Apply> bool for_each_e0_element(const uint8_t *data, int length, Apply apply)
{
    TLV *tree = nullptr;
    // The first byte is checked before parsing, so other answers are turned away without building
    // a tree.
    if (length < 2 || data[0] != 0xE0 || TLV_long_create(&tree, data, (uint32_t)length) != 0)
        return false;
    bool ok = tree->tag == 0xE0;
    // The elements belong to the tree and are gone after TLV_free, so apply must use or copy the
    // value before it returns.
    for (const TLV *e = ok ? tree->child : nullptr; e; e = e->next)
        apply(e);
    TLV_free(tree);
    return ok;
}

/* The raw tag string of a tag number (1 to 4 bytes, NUL-terminated). */
void tag_text(uint32_t tag, char out[5])
{
    // Leading zero bytes are skipped and later ones kept, because n is nonzero by then: 0x9F41
    // gives 9F 41. The shift == 0 test makes the number 0 give one byte.
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((tag >> shift) & 0xFF || n || shift == 0)
            out[n++] = (char)((tag >> shift) & 0xFF);
    out[n] = 0;
}

} // namespace

// Sends the objects listed in TRMDOL.CFG to the host as an E2 template and applies the elements of
// its E0 answer to the kernel before risk management runs. A failed send or wait sets TxnAbort,
// which run_steps tests on return.
void SendTRMData(EMV_HANDLE context)
{
    if (!TRMStageRequested)
        return;
    mbuf *list = emv_fixed_bytes(2040);
    mbuf *message = emv_fixed_bytes(2040);
    if (list == nullptr || message == nullptr) {
        mbuf_delete(&list);
        mbuf_delete(&message);
        VQX_LOG("%sTLV_Append DOL ERROR\n");
        return;
    }
    BuildDOLFromFile(context, "TRMDOL.CFG", list, 0);
    int length = (int)mbuf_rawsize(list);
    VQX_LOG("%s%s: BuildDOLFromFile(TRMDOL.CFG) return len = %d.\n", "SendTRMData", length);
    // An empty list sends nothing and sets no abort, so the transaction goes on without the host's
    // data.
    if (length == 0) {
        VQX_LOG("%sFailed to build DOL\n");
    } else if (TLV_Append(message, "\xE2", mbuf_begin(list), (uint32_t)length) < 0) {
        VQX_LOG("%sTLV_Append DOL ERROR\n");
    } else {
        const uint8_t *out = (const uint8_t *)mbuf_begin(message);
        int out_length = (int)mbuf_rawsize(message);
        debug_sensitive_data("onLineData: ", out, out_length, 0, 0);
        // Must come before host_send, which is where the message leaves.
        enableTxTagMasking();
        // The buffers hold up to 2040 bytes but a message may have 1024; a larger one ends the
        // transaction instead of being cut.
        if (out_length > 1024) {
            VQX_LOG("%sSendTRMData trmdatalen ERROR too long, ABORT requested\n");
            TxnAbort = 1;
        } else if (!host_send(out, out_length)) {
            TxnAbort = 1;
        } else {
            VQX_LOG("%sEvent Loop...\n");
            uint8_t answer[256];
            int n = wait_stage(answer, sizeof answer);
            if (n == 0)
                VQX_LOG("%sNo TRM Data Received\n");
            else if (n > 0 && answer[0] != 0xE0)
                VQX_LOG("%s%02X Received\n", answer[0]);
            else if (n > 0)
                for_each_e0_element(answer, n, [&](const TLV *e) {
                    char tag[5];
                    tag_text(e->tag, tag);
                    // This element is an option of the terminal and is kept from the kernel: any
                    // nonzero byte turns the override on, 00 turns it off. With another length it
                    // is handled like an ordinary tag.
                    if (e->tag == 0xDFA20B && e->length == 1) {
                        VQX_LOG("%sPIN Bypass override\n");
                        set_PIN_bypass_override(e->value[0] ? 1 : 0);
                    } else if (IsDataObjectExist(context, tag)) {
                        // Existing objects go through the checks of UpdateEMVDataObject, so the
                        // host can change them only at equal length and terminal origin; absent or
                        // empty ones are set freely.
                        UpdateEMVDataObject(context, tag, e->value, (int)e->length);
                    } else {
                        SetEMVDataObject(context, tag, e->value, (int)e->length);
                    }
                });
        }
    }
    mbuf_delete(&list);
    mbuf_delete(&message);
}

// Shows the host the selected AID, and 9F6E when it is stored, inside an E8 template before the
// application is initiated. Its E0 answer may change kernel objects; a message that cannot be
// built or sent, or an aborted wait, sets TxnAbort.
void SendGPOData(EMV_HANDLE context, const uint8_t *aid, int aid_length)
{
    mbuf *data = emv_fixed_bytes(64);
    mbuf *message = emv_fixed_bytes(60);
    // The null tests come first, so an append is tried only with both buffers there. A 7-byte AID
    // makes 10 bytes here and 12 once wrapped in E8.
    bool built = data && message && TLV_Append(data, "\x9F\x06", aid, (uint32_t)aid_length) > 0;
    uint8_t pan_data[256];
    uint32_t n = 0;
    // 9F6E is optional: one that is missing, empty or too large for the buffer does not stop the
    // message, which then carries the AID alone.
    if (built && tlvGetData("\x9F\x6E", pan_data, 254, &n) == 0 && n >= 1 && n <= 254 &&
        TLV_Append(data, "\x9F\x6E", pan_data, n) < 0)
        VQX_LOG("%s%s: Error appending tag 9F6E to the buffer.\n", "SendGPOData");
    /* The message must fit the host's answer buffer of 60 bytes: one that does
     * not is never sent, and the transaction stops. */
    built = built && TLV_Append(message, "\xE8", mbuf_begin(data),
                                (uint32_t)mbuf_rawsize(data)) > 0;
    if (!built) {
        VQX_LOG("%s%s: Error TLV Append failed\n", "SendGPOData");
        TxnAbort = 1;
    } else {
        const uint8_t *out = (const uint8_t *)mbuf_begin(message);
        int length = (int)mbuf_rawsize(message);
        debug_buffer("clientdata: ", out, length);
        uint8_t answer[60];
        // Stays -1 when the send fails, so none of the branches below looks at the unfilled
        // answer.
        int received = -1;
        if (!host_send(out, length)) {
            TxnAbort = 1;
        } else {
            VQX_LOG("%sEvent Loop...\n");
            received = wait_stage(answer, sizeof answer);
        }
        if (received == 0)
            VQX_LOG("%sNo Client Data Received\n");
        else if (received > 0 && answer[0] != 0xE0)
            VQX_LOG("%s?? Received\n");
        else if (received > 0)
            for_each_e0_element(answer, received, [&](const TLV *e) {
                char tag[5];
                tag_text(e->tag, tag);
                // Goes through the update in every case, so this stage changes objects the kernel
                // already has but adds no new ones.
                UpdateEMVDataObject(context, tag, e->value, (int)e->length);
            });
    }
    mbuf_delete(&data);
    mbuf_delete(&message);
}

/* ---- Application selection ---- */

namespace {

// A snapshot of one list entry. Slots keep their index when a candidate is removed, so an index
// returned by a chooser stays valid for the whole selection.
struct CandidateSlot {
    EMV_CANDIDATE *candidate; /* null once removed */
    // Holds the preferred name, the label or the AID in hex; the longest of these is 32 digits and
    // a NUL.
    char name[50];
    uint8_t aid[16];
    int aid_length;
};

/* A value of tag in a candidate's template, or null. */
const TLV *candidate_value(const TLV *tree, uint32_t tag)
{
    return tree ? TLV_find(tree, tag) : nullptr;
}

void fill_slot(CandidateSlot *slot, EMV_CANDIDATE *c)
{
    *slot = CandidateSlot{};
    slot->candidate = c;
    TLV *tree = nullptr;
    // A template that does not parse leaves tree null, which candidate_value accepts; the slot
    // then has an empty name and an AID length of 0.
    if (c->template_data && TLV_create(&tree, c->template_data, c->template_length) != 0)
        tree = nullptr;
    const TLV *aid = nullptr;
    // The AID is the DF name 84 in a card's FCI (6F) and the entry 4F in a directory entry (61).
    if (c->template_tag == 0x6F) {
        aid = candidate_value(tree, 0x84);
        // Checked before the copy below, as slot->aid has room for 16 bytes; a longer one is
        // treated as missing.
        if (aid && aid->length > sizeof slot->aid) {
            VQX_LOG("%sDF Name ERROR too long for buffer!\n");
            aid = nullptr;
        }
    } else if (c->template_tag == 0x61) {
        aid = candidate_value(tree, 0x4F);
        if (aid && aid->length > sizeof slot->aid) {
            VQX_LOG("%sAID ERROR too long for buffer!\n");
            aid = nullptr;
        }
    } else {
        VQX_LOG("%s!!! Oh dear - unexpected candidate list entry template\n");
    }
    if (aid) {
        memcpy(slot->aid, aid->value, aid->length);
        slot->aid_length = (int)aid->length;
    }
    const TLV *preferred = candidate_value(tree, 0x9F12);
    const TLV *label = candidate_value(tree, 0x50);
    const TLV *table = candidate_value(tree, 0x9F11);
    // Sixteen characters and a NUL. Card values carry no terminator, so the zeroed arrays supply
    // it.
    char preferred_text[17] = "", label_text[17] = "";
    if (preferred && preferred->length <= 16) {
        memcpy(preferred_text, preferred->value, preferred->length);
        VQX_LOG("%s*** Preferred name = \"%s\"\n", log_escape(preferred_text).c_str());
        tlvPutData("9F12", preferred->value, preferred->length);
    } else if (preferred) {
        VQX_LOG("%sPreferred name ERROR too long for buffer!\n");
    }
    if (label && label->length <= 16) {
        memcpy(label_text, label->value, label->length);
        VQX_LOG("%s*** Application label = \"%s\"\n", log_escape(label_text).c_str());
        tlvPutData("50", label->value, label->length);
    } else if (label) {
        VQX_LOG("%sApplication label ERROR too long for buffer!\n");
    }
    if (table)
        tlvPutData("9F11", table->value, table->length);
    // The preferred name may use a character set the device cannot show. It counts when the card
    // gives no code table (9F11) or names table 1; otherwise the label is used, and without a
    // label the AID in hex.
    bool preferred_usable = table == nullptr || (table->length > 0 && table->value[0] == 1);
    if (preferred_usable && preferred_text[0])
        snprintf(slot->name, sizeof slot->name, "%s", preferred_text);
    else if (label_text[0])
        snprintf(slot->name, sizeof slot->name, "%s", label_text);
    else if (2 * slot->aid_length + 1 <= (int)sizeof slot->name)
        for (int i = 0; i < slot->aid_length; i++)
            snprintf(slot->name + 2 * i, 3, "%02X", slot->aid[i]);
    else
        VQX_LOG("%sapp_name string ERROR too long for buffer!\n");
    // The low four bits are the priority and the top bit asks for the cardholder's confirmation:
    // 81 is priority 1, confirmation needed.
    VQX_LOG("%s*** Priority=%d, Cardholder conf req=%s ***\n", c->priority & 0x0F,
            c->priority & 0x80 ? "YES" : "NO");
    TLV_free(tree);
}

/* The host picks one of the remaining candidates by AID: its slot, or -1. */
int choose_by_host(CandidateSlot *slots, int count)
{
    mbuf *list = emv_fixed_bytes(512);
    mbuf *message = emv_fixed_bytes(512);
    bool built = list && message;
    int number = 0;
    // Each remaining candidate adds its AID and then its name as a pair. The first append that
    // fails ends the loop and nothing is sent, so the host does not see a partial list.
    for (int i = 0; built && i < count; i++) {
        if (slots[i].candidate == nullptr)
            continue;
        VQX_LOG("%sDISPLAY: (%d) %s\n", ++number, log_escape(slots[i].name).c_str());
        built = TLV_Append(list, "\x9F\x06", slots[i].aid, (uint32_t)slots[i].aid_length) > 0 &&
                TLV_Append(list, "\x50", slots[i].name, (uint32_t)strlen(slots[i].name)) > 0;
    }
    built = built && TLV_Append(message, "\xE2", mbuf_begin(list),
                                (uint32_t)mbuf_rawsize(list)) > 0;
    if (!built)
        VQX_LOG("%s%s: Error TLV Append failed\n", "ProcessCandidates");
    bool sent = built && host_send((const uint8_t *)mbuf_begin(message),
                                   (int)mbuf_rawsize(message));
    // Released before the wait, because the message has been sent and the nested loop may run
    // long.
    mbuf_delete(&list);
    mbuf_delete(&message);
    if (!sent)
        return -1;
    uint8_t answer[512];
    int n = wait_selection(answer, sizeof answer);
    if (n < 0)
        return -1;
    const TLV *chosen = nullptr;
    TLV *tree = nullptr;
    bool parsed = answer[0] == 0xE0 && TLV_long_create(&tree, answer, (uint32_t)n) == 0;
    // The first 9F06 of six or more bytes counts; shorter ones are passed over.
    for (const TLV *e = parsed ? tree->child : nullptr; e && !chosen; e = e->next)
        if (e->tag == 0x9F06 && e->length >= 6)
            chosen = e;
    int found = -1;
    if (chosen && chosen->length > 16) {
        VQX_LOG("%sAID supplied was too big!\n");
    } else {
        // Length and bytes must both match, so a partial AID selects nothing. Of two remaining
        // candidates with the same AID the earlier slot is taken.
        for (int i = 0; chosen && i < count && found < 0; i++)
            if (slots[i].candidate && slots[i].aid_length == (int)chosen->length &&
                memcmp(slots[i].aid, chosen->value, chosen->length) == 0)
                found = i;
        if (found < 0)
            VQX_LOG("%sFailed to match requested AID, cancelling\n");
        else
            tlvPutData("50", slots[found].name, (uint32_t)strlen(slots[found].name));
    }
    TLV_free(tree);
    return found;
}

/* Tells the host, unsolicited, that the cardholder is choosing:
 * E6 { C3 03, C4 "Application Selection" }. */
void send_selection_notice(void)
{
    static const char kText[] = "Application Selection";
    const uint8_t kind = 0x03;
    mbuf *inner = emv_fixed_bytes(64);
    mbuf *message = emv_fixed_bytes(64);
    // The length leaves out the text's NUL. The content is 3 + 23 = 26 bytes and the whole message
    // 28, well within the 64.
    if (inner && message && TLV_Append(inner, "\xC3", &kind, 1) > 0 &&
        TLV_Append(inner, "\xC4", kText, sizeof kText - 1) > 0 &&
        TLV_Append(message, "\xE6", mbuf_begin(inner), (uint32_t)mbuf_rawsize(inner)) > 0)
        host_send((const uint8_t *)mbuf_begin(message), (int)mbuf_rawsize(message), 0x40);
    mbuf_delete(&inner);
    mbuf_delete(&message);
}

/* The cardholder picks one of the remaining candidates on the device's menu:
 * its slot, or -1. */
int choose_on_device(CandidateSlot *slots, int count)
{
    char menu[256] = "";
    int shown = 0;
    for (int i = 0; i < count; i++) {
        if (slots[i].candidate == nullptr)
            continue;
        if (strlen(slots[i].name) > 49) {
            VQX_LOG("%sapp_name string ERROR too long for buffer!\n");
            continue;
        }
        // Each name needs room for itself and a comma. At the first that does not fit the list
        // ends, so the shown entries remain the first ones and their numbers still match the count
        // below.
        size_t used = strlen(menu);
        if (used + strlen(slots[i].name) + 1 >= sizeof menu - 1) {
            VQX_LOG("%ssAppList ERROR not long enough!\n");
            break;
        }
        snprintf(menu + used, sizeof menu - used, "%s,", slots[i].name);
        shown++;
    }
    VQX_LOG("%sApp labels: (%d) %s\n", shown, log_escape(menu).c_str());
    // Sent before Display_Menu3, so that the host knows the cardholder is choosing while that call
    // waits.
    send_selection_notice();
    EMV_DATA_OBJECT language{};
    char languages[9] = "";
    // The card's language preference is up to four two-letter codes, eight characters; a longer
    // value is ignored, and the ninth byte keeps the NUL.
    if (EMV_ContextGetDataObject(hEMV, 0x5F2D, &language) == 0 && language.length <= 8)
        memcpy(languages, language.value, language.length);
    char prompt[88] = "Select application", more[88] = "More";
    GetLanguagePrompt(prompt, sizeof prompt, "APP_Select_Menu_Prompt", languages);
    GetLanguagePrompt(more, sizeof more, "APP_Select_Menu_More", languages);
    int choice = Display_Menu3(prompt, menu, more);
    if (choice == 0) {
        VQX_LOG("%scand_info is NULL\n");
        return -1;
    }
    VQX_LOG("%sChoice was: (%d/%d)\n", choice, shown);
    // The choice counts from 1 over the shown entries, so the same slots are skipped here as in
    // the menu. With slot 0 removed and 1 and 2 left, choice 2 gives slot 2.
    int n = 0;
    for (int i = 0; i < count; i++) {
        if (slots[i].candidate == nullptr || strlen(slots[i].name) > 49)
            continue;
        VQX_LOG("%sChecking: (%d : /%d/%d) %s\n", i, n + 1, choice, log_escape(slots[i].name).c_str());
        if (++n == choice) {
            VQX_LOG("%sMatched: (%d) %s\n", choice, log_escape(slots[i].name).c_str());
            Display_String(slots[i].name);
            tlvPutData("50", slots[i].name, (uint32_t)strlen(slots[i].name));
            return i;
        }
    }
    VQX_LOG("%sFailed to match requested app, cancelling\n");
    return -1;
}

void remove_candidate(list_t *candidates, CandidateSlot *slot)
{
    for (list_node *n = list_begin(candidates); n != list_end(candidates); n = list_next(n))
        if (n->data == slot->candidate) {
            // The walk must stop here, as the removed node can no longer lead to the next one.
            list_remove(candidates, n);
            break;
        }
    // List and slot have to change together: ProcessCandidates counts the list, while both
    // choosers skip slots without a candidate.
    slot->candidate = nullptr;
}

} // namespace

/* ---- The host edits the candidate list ---- */

int Build61(list_t *candidates, mbuf *out)
{
    for (list_node *n = list_begin(candidates); n != list_end(candidates); n = list_next(n)) {
        const EMV_CANDIDATE *c = (const EMV_CANDIDATE *)n->data;
        // A directory entry already has the form the host expects and is appended as it is; an FCI
        // has to be rebuilt below.
        if (c->template_tag == 0x61) {
            if (TLV_Append(out, "\x61", c->entry, c->entry_length) < 0)
                return 12;
            continue;
        }
        if (c->template_tag != 0x6F) {
            VQX_LOG("%s!!! Oh dear - unexpected candidate list entry template\n");
            continue;
        }
        TLV *tree = nullptr;
        if (TLV_create(&tree, c->template_data, c->template_length) != 0)
            tree = nullptr;
        const TLV *name = tree ? TLV_find(tree, 0x84) : nullptr;
        const TLV *proprietary = tree ? TLV_find(tree, 0xA5) : nullptr;
        int rc = 0;
        mbuf *entry = emv_fixed_bytes(512);
        // A 6F entry becomes 61 { 4F name, content of A5 }. The A5 header is left out, so its
        // label and priority stand directly beside the AID as in a directory entry. Either part
        // missing fails the whole list.
        if (name == nullptr) {
            VQX_LOG("%s!!! Error: DF_NAME (0x84) tag not found\n");
            rc = 12;
        } else if (proprietary == nullptr) {
            VQX_LOG("%s!!! Error: 0xA5 tag not found\n");
            rc = 12;
        } else if (TLV_Append(entry, "\x4F", name->value, name->length) < 0 ||
                   mbuf_concat(entry, proprietary->value, proprietary->length) != 0 ||
                   TLV_Append(out, "\x61", mbuf_begin(entry), (uint32_t)mbuf_rawsize(entry)) < 0) {
            rc = 12;
        }
        mbuf_delete(&entry);
        TLV_free(tree);
        if (rc)
            return rc;
    }
    return 0;
}

// Waits for the host's list of candidate numbers and copies the first C0 element of at most 256
// bytes to out, which must have that much room. It returns 0, or 12 if the wait or the search
// fails; out_length is then not written.
int ReceiveUserModifiedAppList(uint8_t *out, int *out_length)
{
    uint8_t answer[512];
    int n = wait_selection(answer, sizeof answer);
    if (n < 0)
        return 12;
    debug_buffer("***** E0: ", answer, n);
    TLV *tree = nullptr;
    const TLV *c0 = nullptr;
    if (TLV_long_create(&tree, answer, (uint32_t)n) == 0 && tree->child)
        for (const TLV *e = tree->child; e && !c0; e = e->next)
            if (e->tag == 0xC0 && e->length <= 256)
                c0 = e;
    int rc = 12;
    if (c0 == nullptr) {
        VQX_LOG("%sTLV_Extract failed to get C0 tag\n");
    } else {
        // Copied before the tree holding the value is freed.
        memcpy(out, c0->value, c0->length);
        *out_length = (int)c0->length;
        rc = 0;
    }
    TLV_free(tree);
    return rc;
}

int FilterCandidateList(const uint8_t *numbers, int count, list_t *candidates)
{
    int size = (int)list_size(candidates);
    // The arrays below have 19 places; with more candidates or numbers the list stays as it is,
    // and this still counts as success.
    if (count > 19 || size > 19)
        return 0;
    void *all[19];
    int i = 0;
    // The data pointers are saved first, since list_init below empties the list they are reached
    // through.
    for (list_node *n = list_begin(candidates); n != list_end(candidates); n = list_next(n))
        all[i++] = n->data;
    void *chosen[19];
    bool taken[19] = {false};
    int kept = 0;
    for (int k = 0; k < count; k++) {
        // Numbers are 1-based positions. With three candidates, 03 01 03 05 keeps the third and
        // the first: the repeated 3 is ignored and 5 is out of range.
        int number = numbers[k];
        if (number == 0 || number > size) {
            VQX_LOG("%s!!! %d is out of range. valid range is between 1 and %d inclusive.\n",
                    number, size);
        } else if (taken[number - 1]) {
            VQX_LOG("%s!!! candidate_info %d has already been processed - ignoring.\n", number);
        } else {
            taken[number - 1] = true;
            chosen[kept++] = all[number - 1];
            VQX_LOG("%s[%d, %d] candidate_info[%d] found\n", k, number, number - 1);
        }
    }
    // An answer without a usable number must not empty the list, so the original candidates stay.
    if (kept == 0) {
        VQX_LOG("%s!!! No (valid) candidates supplied. candidate list will not be modified.\n");
        return 0;
    }
    // The list is filled again in the order the host gave, so its answer sets both the choice and
    // the sequence.
    list_init(candidates);
    for (int k = 0; k < kept; k++)
        list_push_back(candidates, chosen[k]);
    return 0;
}

// Sends the candidates as 61 entries in an E2 template, waits for the numbers to keep and filters
// the list in place. Any failure up to the answer gives 12, which ends the selection as CANCELLED.
int ProcessUserModifiedCandidates(list_t *candidates)
{
    mbuf *list = emv_fixed_bytes(512);
    mbuf *message = emv_fixed_bytes(1024);
    int rc = list && message ? Build61(candidates, list) : 12;
    if (rc) {
        VQX_LOG("%sFailed to convert candidate list to 61s\n");
    } else if (TLV_Append(message, "\xE2", mbuf_begin(list), (uint32_t)mbuf_rawsize(list)) < 0 ||
               !host_send((const uint8_t *)mbuf_begin(message), (int)mbuf_rawsize(message))) {
        VQX_LOG("%s%s: Error TLV Append failed\n", "SendAppData");
        VQX_LOG("%sFailed to send app list\n");
        rc = 12;
    }
    mbuf_delete(&list);
    mbuf_delete(&message);
    if (rc)
        return rc;
    // Its size must stay equal to the 256-byte limit that ReceiveUserModifiedAppList checks.
    uint8_t numbers[256];
    int count = 0;
    if (ReceiveUserModifiedAppList(numbers, &count) != 0) {
        VQX_LOG("%sReceive failed\n");
        return 12;
    }
    return FilterCandidateList(numbers, count, candidates);
}

/* ---- Common debit ---- */

int BuildCommonDebitsAidListFromFile(const char *name, CommonDebitAidEntry *table)
{
    char path[100];
    if (strlen(EMV_CONFIG_DIR) + 1 + strlen(name) >= 74) {
        VQX_LOG("%sfilename: %s %s is too long!\n", EMV_CONFIG_DIR, name);
        return 0;
    }
    snprintf(path, sizeof path, "%s/%s", EMV_CONFIG_DIR, name);
    FILE *f = fopen(vqx_path(path).c_str(), "r");
    // The named file is preferred; without it common-aid.cfg in the same folder is tried, and with
    // neither the table is empty.
    if (f == nullptr) {
        snprintf(path, sizeof path, "%s/common-aid.cfg", EMV_CONFIG_DIR);
        f = fopen(vqx_path(path).c_str(), "r");
    }
    if (f == nullptr)
        return 0;
    int stored = 0;
    char line[24];
    while (stored < MAX_COMMON_DEBIT_AIDS && fgets(line, sizeof line, f)) {
        char *eq = strchr(line, '=');
        char empty[1] = "";
        // A line without an equals sign gets an empty value to work on, so the steps below need no
        // null test.
        char *value = empty;
        if (eq) {
            *eq = 0;
            value = eq + 1;
        }
        size_t vlen = strlen(value);
        if (vlen > 0)
            value[vlen - 1] = 0; /* the line end */
        if (strlen(line) <= 1)
            continue;
        if (line[0] == '#' || strncmp(line, "//", 2) == 0) {
            VQX_LOG("%sIgnoring comment in common aid config \n");
            continue;
        }
        // Only the first three characters are compared, so numbered keys such as AID1 and AID2 are
        // accepted too.
        if (strncmp(line, "AID", 3) != 0)
            continue;
        int hex_length = (int)strlen(value);
        if (hex_length > 33) {
            VQX_LOG("%sERROR Illegal AID length %d :: %s\n", hex_length, value);
            continue;
        }
        // Decodes straight into the next free entry. stored advances only after the checks, so a
        // refused line's entry is reused by the next one.
        CommonDebitAidEntry &e = table[stored];
        int n = FromHEX(e.aid, value);
        // Two digits must have given one byte each: 14 digits have to decode to 7 bytes. This
        // refuses odd lengths and values with characters that stop the decoding.
        if (n * 2 != hex_length || n <= 0 || n > 16) {
            VQX_LOG("%sERROR AID %s length %d faild to store\n", value, hex_length);
            continue;
        }
        e.length = n;
        stored++;
    }
    fclose(f);
    return stored;
}

namespace {

/* A candidate's AID: 84 of a 6F template, 4F of a 61 one. */
bool candidate_aid(const EMV_CANDIDATE *c, std::string *aid, std::string *iin)
{
    TLV *tree = nullptr;
    if (TLV_create(&tree, c->template_data, c->template_length) != 0)
        return false;
    const TLV *a = TLV_find(tree, c->template_tag == 0x6F ? 0x84 : 0x4F);
    const TLV *i = TLV_find(tree, 0x42);
    // A template that is neither 6F nor 61 counts as having no AID, even if the search came upon
    // one.
    bool found = a != nullptr && (c->template_tag == 0x6F || c->template_tag == 0x61);
    if (found)
        aid->assign((const char *)a->value, a->length);
    // Cleared so that a candidate without tag 42 leaves an empty issuer number, which the caller
    // tests for.
    iin->clear();
    if (i && i->length > 0)
        iin->assign((const char *)i->value, i->length);
    TLV_free(tree);
    return found;
}

} // namespace

// For each configured debit AID, finds a candidate A that matches it and then one candidate B of
// the same issuer to delete. With a debit and a scheme candidate sharing an issuer number, mode 1
// deletes the scheme one and mode 2 the debit one, which may be A itself.
void ProcessCommonDebitCandList(list_t *candidates, int mode)
{
    VQX_LOG("%s*** ProcessUSCommonDebitCandList() *** \n");
    CommonDebitAidEntry table[MAX_COMMON_DEBIT_AIDS];
    int count = BuildCommonDebitsAidListFromFile("emv-common-aid.cfg", table);
    if (count == 0) {
        VQX_LOG("%s*** There are no any config in Common Debit config file\n");
        return;
    }
    for (int t = 0; t < count; t++) {
        std::string debit((const char *)table[t].aid, (size_t)table[t].length);
        for (list_node *a = list_begin(candidates); a != list_end(candidates); a = list_next(a)) {
            // A matches when its AID equals the configured one or is the beginning of it. A
            // candidate without an issuer number is passed over, as nothing would tie it to
            // another.
            std::string aid, iin;
            if (!candidate_aid((const EMV_CANDIDATE *)a->data, &aid, &iin) ||
                aid.size() > debit.size() || debit.compare(0, aid.size(), aid) != 0 ||
                iin.empty())
                continue;
            // Issuers are compared by the first three bytes of tag 42, which is six digits.
            std::string kept = iin.substr(0, 3);
            debug_buffer("**remove candidate ", (const uint8_t *)aid.data(), (int)aid.size());
            for (list_node *b = list_begin(candidates); b != list_end(candidates);
                 b = list_next(b)) {
                std::string other, other_iin;
                if (!candidate_aid((const EMV_CANDIDATE *)b->data, &other, &other_iin) ||
                    other.size() != debit.size())
                    continue;
                // Both modes need an AID as long as the configured one; mode 1 then wants a
                // different AID, mode 2 the same.
                bool qualifies = mode == 1 ? other != debit : other == debit;
                if (!qualifies || other_iin.substr(0, 3) != kept)
                    continue;
                debug_buffer(mode == 1 ? "***  Delete scheme candidate from the list AID/DF name = "
                                       : "***  Delete common debit candidate from the list AID/DF "
                                         "name = ",
                             (const uint8_t *)other.data(), (int)other.size());
                /* The walk of A goes on from the node before a removed A. */
                if (b == a)
                    a = a->prev;
                list_remove(candidates, b);
                break; /* the search for this A ends */
            }
        }
    }
}

int PrepareCommonDebitCandidateList(list_t *candidates, int mode)
{
    // Other modes keep the list, and the result is 0 whether or not something was deleted.
    if (mode == 1 || mode == 2)
        ProcessCommonDebitCandList(candidates, mode);
    return 0;
}

// Picks a candidate, selects it on the card and initiates it, going round again without it when
// the card refuses. It returns 0 with the application initiated, otherwise a code that
// select_application passes on or, for 2, changes.
int ProcessCandidates(EMV_HANDLE context, const void *selection_data, list_t *candidates)
{
    int count = (int)list_size(candidates);
    // The slots are a fixed array, so the count is checked before any is filled; 11 is reported as
    // NOT ACCEPTED.
    if (count > MAX_CANDIDATES) {
        VQX_LOG("%s!!! Oh dear - too many candidates in list! %d > %d\n", count, MAX_CANDIDATES);
        return 11;
    }
    CandidateSlot slots[MAX_CANDIDATES];
    int i = 0;
    for (list_node *n = list_begin(candidates); n != list_end(candidates); n = list_next(n))
        fill_slot(&slots[i++], (EMV_CANDIDATE *)n->data);
    for (;;) {
        VQX_LOG("%s*** Transaction: Application selection (local? %d)***\n",
                LocalApplicationSelection);
        // Counted afresh each round, because failed candidates leave the list while count keeps
        // covering all slots.
        int remaining = (int)list_size(candidates);
        int chosen = -1;
        // A single candidate is taken without asking unless its top priority bit demands
        // confirmation: 01 goes straight on, 81 is offered for choice.
        bool choice = remaining > 1 ||
                      (remaining == 1 && (((EMV_CANDIDATE *)list_begin(candidates)->data)
                                              ->priority & 0x80));
        if (!choice) {
            // An empty list has remaining 0, which ends the loop before list_begin is read and
            // leads to the return of 12.
            for (int s = 0; s < count && chosen < 0 && remaining; s++)
                if (slots[s].candidate == list_begin(candidates)->data)
                    chosen = s;
            if (chosen < 0) {
                VQX_LOG("%scand_info is NULL\n");
                return 12;
            }
        } else if (LocalApplicationSelection & 1) {
            if ((chosen = choose_on_device(slots, count)) < 0)
                return 12;
        } else if ((chosen = choose_by_host(slots, count)) < 0) {
            return 12;
        }
        VQX_LOG("%sSelecting application...\n");
        EMV_SELECTION_RESULT selected{};
        int rc = EMV_SelectApplication(context, slots[chosen].candidate, &selected);
        if (rc) {
            VQX_LOG("%sFAILED to select application, rv=%x\n", (unsigned)rc);
            // A blocked card or a failed read would hit the other candidates as well, so these end
            // the selection; other errors cost just this candidate.
            if ((unsigned)rc == EMV_RESULT_CARD_BLOCKED || rc == EMV_RESULT_READ_ERROR)
                return rc;
            remove_candidate(candidates, &slots[chosen]);
            if (list_empty(candidates)) {
                VQX_LOG("%sNo remaining Candidates\n");
                return rc;
            }
            continue;
        }
        TLV *fci = nullptr;
        // Parsed only to make sure the FCI is well formed before initiation; the tree itself is
        // not needed.
        if ((rc = TLV_create(&fci, selected.fci, selected.length)) != 0)
            return rc;
        TLV_free(fci);
        if (GPOStageRequested == 1) {
            const uint8_t *aid = nullptr;
            int aid_length = 0;
            TLV *tree = nullptr;
            const CandidateSlot &slot = slots[chosen];
            if (TLV_create(&tree, slot.candidate->template_data,
                           slot.candidate->template_length) == 0) {
                // 4F is tried first and 84 second, so one path serves both template kinds.
                const TLV *t = TLV_find(tree, 0x4F);
                if (t == nullptr)
                    t = TLV_find(tree, 0x84);
                if (t) {
                    VQX_LOG("%sGPO tlv_temp tag %02lX\n", (unsigned long)t->tag);
                    VQX_LOG("%sGPO tlv_temp len %02X\n", (unsigned)t->length);
                    aid = t->value;
                    aid_length = (int)t->length;
                }
            }
            if (aid) {
                // aid points into tree, so the tree may be freed only after this call.
                SendGPOData(context, aid, aid_length);
                TLV_free(tree);
                if (TxnAbort) {
                    VQX_LOG("%sTxn Aborted at GPO Stage\n");
                    return 12;
                }
            } else {
                TLV_free(tree);
                // Without an AID the stage is left out and the application is initiated anyway.
                VQX_LOG("%sTLV error at GPO Stage\n");
            }
        }
        VQX_LOG("%s*** Transaction: Initiate Application ***\n");
        rc = EMV_InitiateApplicationProcessing(context, &selected, selection_data);
        if (rc == 0)
            return 0;
        VQX_LOG("%sInitiate Application FAILED\n");
        // Here a cancel concerns this candidate alone: it is dropped and the choice repeated, and
        // the code is returned only when none is left.
        if (rc == EMV_RESULT_CANCELLED) {
            remove_candidate(candidates, &slots[chosen]);
            if (!list_empty(candidates))
                continue;
            return rc;
        }
        // Changed to 10 so that map_outcome reports a card read error instead of the general
        // TERMINATED.
        if (rc == EMV_RESULT_SELECT_FAILED) {
            VQX_LOG("%sEMV_InitiateApplicationProcessing error 0x0C filtered to: 0x%02X\n", 10);
            return 10;
        }
        return rc;
    }
}
