// The simulated contact kernel runs whole transactions against the shipped card
// profiles (and small variations of them), driven by a small driver that calls
// it in the order of the application's contact driver; each transaction is
// checked on its outcome, TVR, TSI, CVM results, the cryptograms the card
// produced and the order of the callbacks.
#include "emv_test.h"
#include "helper_build_paths.h"

#include "platform/emv_kernel.h"
#include "sim/emv_fixtures.h"
#include "sim/emvk.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_secure_store.h"
#include "src/CAPK-Import.h"
#include "src/emvL2config.h"

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using Calls = std::vector<std::string>;

// ---- The terminal's configuration, as the application builds it ----

// The parameter block from the simulated root's default files: emv.cfg split
// into the live folder, the CA keys of capkeys.cfg.
struct Config {
    PARAMS params{};

    Config()
    {
        EXPECT_EQ(createPARAMS(&params), 0);
        EXPECT_EQ(createCAPKeys(CAPKEYS_FILE, &params.capkeys, &params.num_keys), 0);
    }
    ~Config()
    {
        releaseCAPKeys(params.capkeys, params.num_keys);
        releasePARAMS(&params);
    }

    // The configured application of an AID.
    APPL *appl(const std::string &aid)
    {
        bytes want = hx(aid);
        for (uint32_t i = 0; params.property && i < params.property->appl_count; i++) {
            const OBJECT &o = params.property->appl[i].object[0];
            if (bytes(o.value, o.value + o.length) == want)
                return &params.property->appl[i];
        }
        ADD_FAILURE() << "no application " << aid;
        return nullptr;
    }
};

// ---- The issuer host, with the card's master key ----

// The ARPC of an ARQC: (ARQC XOR ARC | 00..) under the session key of the ATC.
bytes arpc(const bytes &atc, const bytes &arqc, const std::string &arc)
{
    bytes sk = session_key(atc);
    bytes x = arqc;
    x[0] ^= (uint8_t)arc[0];
    x[1] ^= (uint8_t)arc[1];
    return des3(sk, x);
}

// ---- Callbacks: what they were asked, in order, and how they answer ----

struct Script {
    std::vector<std::string> pins = {}; // entered in turn; "cancel" cancels
    std::string host_arc = "";          // "" = the host gives no answer
    bool bad_arpc = false;              // the host's ARPC is wrong
    uint8_t script_template = 0;        // 71 or 72: an APPLICATION BLOCK script
    bool bad_script_mac = false;        // ... whose MAC is wrong
    bool remove_card_at_pin = false;
};

Script script;
Calls calls;
std::vector<std::pair<int, bytes>> apdu_log; // (type, bytes) of the log callback
EMV_HANDLE handle = nullptr;

bytes object(uint32_t tag)
{
    EMV_DATA_OBJECT o{};
    if (EMV_ContextGetDataObject(handle, tag, &o) != 0)
        return {};
    return bytes(o.value, o.value + o.length);
}

void tlv(bytes *out, uint8_t tag, const bytes &v)
{
    out->push_back(tag);
    out->push_back((uint8_t)v.size());
    out->insert(out->end(), v.begin(), v.end());
}

int on_auth(const unsigned char *, int, unsigned char *response, int *length)
{
    calls.push_back("auth");
    *length = 0;
    if (script.host_arc.empty())
        return 0;
    const std::string &arc = script.host_arc;
    bytes cryptogram = arpc(object(0x9F36), object(0x9F26), arc);
    if (script.bad_arpc)
        cryptogram[0] ^= 1;
    bytes inner;
    tlv(&inner, 0x8A, {(uint8_t)arc[0], (uint8_t)arc[1]});
    cryptogram.push_back((uint8_t)arc[0]);
    cryptogram.push_back((uint8_t)arc[1]);
    tlv(&inner, 0x91, cryptogram);
    if (script.script_template) {
        // APPLICATION BLOCK with its MAC over the header, the ATC and the ARQC.
        bytes header = hx("841E000004");
        bytes m = mac(session_key(object(0x9F36)), cat(cat(header, object(0x9F36)), object(0x9F26)));
        m.resize(4);
        if (script.bad_script_mac)
            m[3] ^= 1;
        bytes body = hx("9F1804 00000001"); // the script's identifier
        tlv(&body, 0x86, cat(header, m));
        tlv(&inner, script.script_template, body);
    }
    bytes reply;
    tlv(&reply, 0x70, inner);
    memcpy(response, reply.data(), reply.size());
    *length = (int)reply.size();
    return 0;
}

void on_reversal(const unsigned char *, int) { calls.push_back("reversal"); }

int on_referral(const unsigned char *, int, void *, int *n)
{
    calls.push_back("referral");
    *n = 0;
    return 0;
}

void on_completion(const unsigned char *, int) { calls.push_back("completion"); }

int on_proprietary(const EMV_TLV_RECORD *) { return 0; }

int on_get_pin(unsigned char *pin, int *length)
{
    calls.push_back("get_pin");
    if (script.remove_card_at_pin)
        sim_card_remove();
    if (script.pins.empty() || script.pins.front() == "cancel")
        return EMV_PIN_CANCELLED;
    std::string p = script.pins.front();
    script.pins.erase(script.pins.begin());
    sim_secure_store_set_pin(p.c_str());
    memset(pin, '*', p.size());
    *length = (int)p.size();
    return EMV_PIN_ENTERED;
}

void on_status(int status) { calls.push_back("status " + std::to_string(status)); }

void on_log(int type, const void *data, int length)
{
    const unsigned char *b = static_cast<const unsigned char *>(data);
    apdu_log.push_back({type, bytes(b, b + length)});
    if (type == EMV_LOG_CMD_APDU && length >= 2) {
        char name[16];
        snprintf(name, sizeof name, "apdu %02X%02X", b[0], b[1]);
        calls.push_back(name);
    }
}

// ---- The driver, in the order of the application's contact driver ----

struct Outcome {
    int step = -1;   // the kernel code that ended the flow (0: completed)
    int result = -1; // EMV_OUTCOME_ after completion
    bytes tvr, tsi, cvm, cid, arc, aid, ac;
    std::map<uint32_t, char> origin; // of a few objects, at the end
    Calls calls; // callbacks, and the APDUs that decide (GENERATE AC, VERIFY, ...)
    bool card_left = false;
};

// APDUs (CLA INS) kept in the compared order: VERIFY, GENERATE AC, EXTERNAL
// AUTHENTICATE and the script commands; the rest of the dialogue is the card's.
bool decisive(const std::string &call)
{
    if (call.rfind("apdu ", 0) != 0)
        return true;
    for (const char *kept : {"apdu 0020", "apdu 80AE", "apdu 0082", "apdu 841E", "apdu 8418",
                             "apdu 04DA"})
        if (call == kept)
            return true;
    return false;
}

class EmvKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        calls.clear();
        apdu_log.clear();
        script = Script();
        sim_emv_fault_clear();
        sim_secure_store_clear();
    }

    void TearDown() override
    {
        sim_card_alter_answers(nullptr);
        sim_card_remove();
    }

    std::string cards() const { return root_.path() + "/sim/cards/"; }

    // A variation of a shipped profile: each (key, value) replaces the line of
    // that key in the section, or is added at the section's head. Written under
    // the same folder as NAME.ini.
    std::string variant(const char *profile, const std::string &name, const std::string &section,
                        const std::vector<std::pair<std::string, std::string>> &changes)
    {
        std::ifstream in(cards() + profile + ".ini");
        std::stringstream out;
        std::string line, current;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[')
                current = line.substr(1, line.find(']') - 1);
            bool replaced = false;
            for (const auto &c : changes)
                if (current == section && line.rfind(c.first + " =", 0) == 0)
                    replaced = true;
            if (!replaced)
                out << line << "\n";
            if (line == "[" + section + "]")
                for (const auto &c : changes)
                    out << c.first << " = " << c.second << "\n";
        }
        std::ofstream(cards() + name + ".ini") << out.str();
        return name;
    }

    Outcome run(const std::string &profile, const char *amount = "000000001000")
    {
        std::string error;
        EXPECT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
        Config config;
        config_ = &config;
        PARAMS &params = config.params;
        params.callback_auth = on_auth;
        params.callback_reversal = on_reversal;
        params.callback_referral = on_referral;
        params.callback_completion = on_completion;
        params.callback_store_proprietary_tlv = on_proprietary;
        params.callback_get_pin = on_get_pin;
        params.callback_set_status = on_status;
        params.callback_log_info = on_log;

        Outcome o;
        o.step = flow(&params, hx(amount), &o.result);
        o.tvr = object(0x95);
        o.tsi = object(0x9B);
        o.cvm = object(0x9F34);
        o.cid = object(0x9F27);
        o.arc = object(0x8A);
        o.aid = object(0x9F06);
        o.ac = object(0x9F26);
        for (uint32_t tag : {0x5Au, 0x9F02u, 0x95u, 0x91u, 0x9F1Bu}) {
            EMV_DATA_OBJECT d{};
            if (EMV_ContextGetDataObject(handle, tag, &d) == 0)
                o.origin[tag] = d.origin;
        }
        if (handle) {
            EMV_ContextReset(handle);
            int status = -1;
            o.card_left = EMV_get_scr_status(handle, &status) == 0 && status == 0;
            if (o.card_left)
                EMV_power_down_scr(handle);
            EMV_Terminate(handle);
            handle = nullptr;
        }
        for (const std::string &c : calls)
            if (decisive(c))
                o.calls.push_back(c);
        return o;
    }

    // The steps in the driver's order; the first non-zero code ends the flow
    // (the driver's own decisions on the codes are not played here, except
    // the two cardholder verification outcomes that go on).
    int flow(PARAMS *params, const bytes &amount, int *result)
    {
        static const unsigned char now[6] = {0x25, 0x12, 0x12, 0x12, 0x00, 0x00};
        int rc;
        if ((rc = EMV_Init(params, &handle, HAL_SCR_DEVICE)) != 0)
            return rc;
        if ((rc = EMV_ApplSelectionInit(handle)) ||
            (rc = EMV_ApplSelectionBuildTerminalList(handle)) ||
            (rc = EMV_ContextInitFix(handle, 1)) || (rc = EMV_ContextInit(handle)) ||
            (rc = EMV_ContextInitFix(handle, 2)))
            return rc;
        int status = -1;
        if ((rc = EMV_get_scr_status(handle, &status)) || status != 0)
            return rc ? rc : EMV_RESULT_NO_CARD;
        const unsigned char exponent = 2;
        if ((rc = EMV_power_up_scr(handle)) || (rc = EMV_ContextAddCurTime(handle, now)) ||
            (rc = EMV_ContextSetTransactionType(handle, 0x00)) ||
            (rc = EMV_ContextSetAmount(handle, amount.data(), hx("0826").data())) ||
            (rc = EMV_ContextRemoveTag(handle, 0x5F36), 0) ||
            (rc = EMV_ContextSetTagValue(handle, 0x5F36, &exponent, 1)) ||
            (rc = EMV_ContextSetAmountOther(handle, hx("000000000000").data())))
            return rc;
        list_t *candidates = nullptr;
        if ((rc = EMV_ApplSelectionBuildCandidateList(handle, &candidates)))
            return rc;
        if (list_empty(candidates))
            return EMV_RESULT_NO_CANDIDATES;
        EMV_SELECTION_RESULT selected{};
        for (;;) { // the first candidate; one that fails is removed
            list_node *first = list_begin(candidates);
            auto *c = static_cast<EMV_CANDIDATE *>(first->data);
            rc = EMV_SelectApplication(handle, c, &selected);
            if (rc == 0)
                rc = EMV_InitiateApplicationProcessing(handle, &selected, nullptr);
            if (rc == 0)
                break;
            if (rc == (int)EMV_RESULT_CARD_BLOCKED || rc == EMV_RESULT_READ_ERROR)
                return rc;
            list_remove(candidates, first);
            if (list_empty(candidates))
                return rc;
        }
        if (after_selection_)
            after_selection_();
        unsigned char buffer[1250];
        int n = sizeof buffer;
        if ((rc = EMV_ReadApplData(handle, &selected, buffer, &n)))
            return rc;
        n = sizeof buffer;
        if ((rc = EMV_OfflineDataAuth(handle, buffer, &n)) ||
            (rc = EMV_ProcessRestrictions(handle)))
            return rc;
        n = sizeof buffer;
        rc = EMV_CardHolderVerification(handle, buffer, &n);
        if (rc != 0 && rc != EMV_RESULT_SIGNATURE && rc != EMV_RESULT_ONLINE_PIN)
            return rc;
        unsigned char decision = 0;
        if ((rc = EMV_TerminalRiskMng(handle)) ||
            (rc = EMV_TerminalActionAnalysis(handle, &decision)))
            return rc;
        unsigned char response[256];
        n = sizeof response;
        if ((rc = EMV_RequestApplCryptogram(handle, 1, decision, response, &n)))
            return rc;
        int m = sizeof buffer;
        if ((rc = EMV_CardActionAnalysis(handle, response, n, buffer, &m)) ||
            (rc = EMV_OnlineProcessing(handle)))
            return rc;
        m = sizeof buffer;
        return EMV_Completion(handle, result, buffer, &m);
    }

    SimRoot root_;
    std::function<void()> after_selection_; // the application's reconfiguration
    Config *config_ = nullptr;              // the configuration of the run
};

// ---- Whole transactions against the shipped profiles ----

using Changes = std::vector<std::pair<std::string, std::string>>;

struct Transaction {
    const char *name;
    const char *profile;
    Script script;
    const char *amount;
    int step, result;
    const char *cid, *tvr, *tsi, *cvm, *arc, *aid;
    Calls calls;
    const char *section = ""; // a variation of the profile: this section's
    Changes changes = {};     // lines replaced or added
};

const char kCredit[] = "A0000009991010";
const char kDebit[] = "A0000009992010";

const Transaction kTransactions[] = {
    {"OfflineApprovedWithEncipheredPin", "offline_pin", {{"1234"}}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "440302", "Y1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "completion"}},
    {"WrongThenRightPin", "offline_pin", {{"9999", "1234"}}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "440302", "Y1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 2", "get_pin", "status 4", "apdu 0020",
      "status 1", "apdu 80AE", "completion"}},
    // Three wrong PINs block it; the plain PIN rule then finds it blocked and
    // the list falls through to signature.
    {"PinBlockedFallsToSignature", "offline_pin", {{"1111", "2222", "3333"}}, "000000001000",
     0, EMV_OUTCOME_APPROVED, "40", "0000200000", "E800", "1E0300", "Y1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 2", "get_pin", "status 4", "apdu 0020",
      "status 2", "status 0", "get_pin", "status 4", "apdu 0020", "status 2", "apdu 80AE",
      "completion"}},
    // Blocked before the transaction: no PIN is asked for at all.
    {"PinAlreadyBlocked", "offline_pin", {}, "000000001000", 0, EMV_OUTCOME_APPROVED, "40",
     "0000200000", "E800", "1E0300", "Y1", kCredit, {"apdu 80AE", "completion"}, "card",
     {{"pin_tries", "0"}}},
    {"PinCancelled", "offline_pin", {{"cancel"}}, "000000001000", EMV_RESULT_CANCELLED, -1,
     "", "0000000000", "C000", "440301", "", kCredit, {"get_pin"}},
    // The floor limit (100.00) is reached at its own amount: the terminal then
    // asks for an ARQC and the host approves.
    {"JustUnderTheFloorLimit", "offline_pin", {{"1234"}}, "000000009999", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "440302", "Y1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "completion"}},
    {"AtTheFloorLimitGoesOnline", "offline_pin", {{"1234"}, "00"}, "000000010000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000008000", "F800", "440302", "00", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "auth", "apdu 0082",
      "apdu 80AE", "completion"}},
    {"OnlinePinApprovedByTheHost", "online_pin", {{"1234"}, "00"}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000040000", "F800", "420300", "00", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "completion"}},
    {"OnlineDeclinedByTheHost", "online_pin", {{"1234"}, "05"}, "000000001000", 0,
     EMV_OUTCOME_DECLINED, "00", "0000040000", "F800", "420300", "05", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "completion"}},
    // A referral asks the referral callback and declines.
    {"HostRefers", "online_pin", {{"1234"}, "01"}, "000000001000", 0, EMV_OUTCOME_DECLINED, "00",
     "0000040000", "F800", "420300", "01", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "referral", "apdu 80AE", "completion"}},
    // No answer: the default action (TC) is asked for, and the card, which
    // wants issuer authentication, declines.
    {"UnableToGoOnline", "online_pin", {{"1234"}}, "000000001000", 0, EMV_OUTCOME_DECLINED, "00",
     "0000040000", "E800", "420300", "Y3", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 80AE", "completion"}},
    // A wrong ARPC: issuer authentication fails and the card declines, so the
    // host's approval is reversed.
    {"IssuerAuthenticationFails", "online_pin", {{"1234"}, "00", true}, "000000001000", 0,
     EMV_OUTCOME_DECLINED, "00", "0000040040", "F800", "420300", "00", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "reversal", "completion"}},
    // The host approves, the card declines its second cryptogram all the same.
    {"CardDeclinesWhatTheHostApproved", "online_pin", {{"1234"}, "00"}, "000000001000", 0,
     EMV_OUTCOME_DECLINED, "00", "0000040000", "F800", "420300", "00", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "reversal", "completion"}, "credit",
     {{"second_ac", "decline"}}},
    // Issuer scripts: 72 runs after the second cryptogram, 71 before it; a
    // script command the card refuses is noted in the TVR.
    {"ScriptAfterTheSecondCryptogram", "online_pin", {{"1234"}, "00", false, 0x72}, "000000001000",
     0, EMV_OUTCOME_APPROVED, "40", "0000040000", "FC00", "420300", "00", kCredit,
     {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "apdu 841E", "completion"}},
    {"RefusedScriptBeforeTheSecondCryptogram", "online_pin", {{"1234"}, "00", false, 0x71, true},
     "000000001000", 0, EMV_OUTCOME_APPROVED, "40", "0000040020", "FC00", "420300", "00",
     kCredit, {"get_pin", "apdu 80AE", "auth", "apdu 0082", "apdu 841E", "apdu 80AE", "completion"}},
    {"DeclinedOfflineAfterSda", "decline", {}, "000000001000", EMV_RESULT_DECLINED, -1, "00",
     "0200000000", "E800", "1E0300", "Z1", kCredit, {"apdu 80AE"}},
    // Signed data changed after certification: DDA fails, and the card's
    // denial code (changed with it) makes the terminal ask for an AAC.
    // Without the ICC key the enciphered PIN fails before any PIN is asked
    // for, and the plain PIN rule that follows is used.
    {"FailedDdaDeniedByTheIssuerCode", "offline_pin", {{"1234"}}, "000000001000",
     EMV_RESULT_DECLINED, -1, "00", "0800000000", "E800", "410302", "Z1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE"}, "credit",
     {{"tag.9F0E", "0800000000"}}},
    // A dynamic signature that does not verify: DDA fails and the transaction
    // goes on; the card cannot read the enciphered PIN either, and the plain
    // PIN rule that follows is used.
    {"DdaSignatureFails", "offline_pin", {{"1234", "1234"}}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0800000000", "E800", "410302", "Y1", kCredit,
     {"get_pin", "status 4", "apdu 0020", "get_pin", "status 4", "apdu 0020", "status 1",
      "apdu 80AE", "completion"},
     "credit.cert", {{"icc_private_exponent", "03"}}},
    // Combined DDA/AC generation: the cryptograms come signed, offline and
    // online; a signature that fails declines the transaction offline.
    {"CdaApprovedOffline", "cda", {}, "000000001000", 0, EMV_OUTCOME_APPROVED, "40",
     "0000000000", "E800", "1F0002", "Y1", kCredit, {"apdu 80AE", "completion"}},
    {"CdaOnlineApproved", "cda", {{}, "00"}, "000000020000", 0, EMV_OUTCOME_APPROVED, "40",
     "0000008000", "F800", "1F0002", "00", kCredit,
     {"apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "completion"}},
    {"CdaSignatureFails", "cda", {}, "000000001000", EMV_RESULT_DECLINED, -1, "40",
     "0400000000", "E800", "1F0002", "Z1", kCredit, {"apdu 80AE"}, "credit.cert",
     {{"icc_private_exponent", "03"}}},
    // The only application blocked: found through the directory it fails at
    // its final selection; found by its AID it is never a candidate.
    {"BlockedApplicationInTheDirectory", "blocked", {}, "000000001000",
     EMV_RESULT_APP_BLOCKED, -1, "", "0000000000", "0000", "", "", "", {}},
    {"BlockedApplicationByAid", "blocked", {}, "000000001000", EMV_RESULT_NO_CANDIDATES, -1,
     "", "0000000000", "0000", "", "", "", {}, "card", {{"pse", "0"}}},
    // The first application blocked: the transaction falls back to the second.
    {"BlockedApplicationFallsBackToTheNext", "two_apps", {}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "1F0002", "Y1", kDebit,
     {"apdu 80AE", "completion"}, "credit", {{"blocked", "1"}}},
};

void PrintTo(const Transaction &t, std::ostream *os) { *os << t.name; }

class Transactions : public EmvKernel, public ::testing::WithParamInterface<Transaction> {};

TEST_P(Transactions, RunAsTheProfileSays)
{
    const Transaction &t = GetParam();
    script = t.script;
    std::string profile = t.profile;
    if (!t.changes.empty())
        profile = variant(t.profile, "variant", t.section, t.changes);
    Outcome o = run(profile, t.amount);
    EXPECT_EQ(o.step, t.step);
    EXPECT_EQ(o.result, t.result);
    EXPECT_EQ(hexs(o.cid), t.cid);
    EXPECT_EQ(hexs(o.tvr), t.tvr);
    EXPECT_EQ(hexs(o.tsi), t.tsi);
    EXPECT_EQ(hexs(o.cvm), t.cvm);
    EXPECT_EQ(std::string(o.arc.begin(), o.arc.end()), t.arc);
    EXPECT_EQ(hexs(o.aid), t.aid);
    EXPECT_EQ(o.calls, t.calls);
    EXPECT_TRUE(o.card_left);

    // The log callback brackets every APDU: a command, then its answer.
    ASSERT_EQ(apdu_log.size() % 2, 0u);
    for (size_t i = 0; i < apdu_log.size(); i += 2) {
        EXPECT_EQ(apdu_log[i].first, EMV_LOG_CMD_APDU) << i;
        EXPECT_EQ(apdu_log[i + 1].first, EMV_LOG_RESP_APDU) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(EmvKernel, Transactions, ::testing::ValuesIn(kTransactions),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Single behaviours ----

TEST_F(EmvKernel, CardRemovedDuringPinEntryEndsTheVerification)
{
    script.pins = {"1234"};
    script.remove_card_at_pin = true;
    Outcome o = run("offline_pin");
    EXPECT_EQ(o.step, EMV_RESULT_NO_CARD);
    EXPECT_EQ(o.calls, (Calls{"get_pin", "status 4"})); // the challenge found no card
    EXPECT_FALSE(o.card_left);
}

TEST_F(EmvKernel, BlockedApplicationAnswerReachesTheLogCallback)
{
    // The application's fallback watch reads the FCI that came with 62 83.
    Outcome o = run(variant("blocked", "variant", "card", {{"pse", "0"}}));
    EXPECT_EQ(o.step, EMV_RESULT_NO_CANDIDATES);
    bool seen = false;
    for (const auto &[type, b] : apdu_log)
        seen |= type == EMV_LOG_RESP_APDU && b.size() > 2 && b[0] == 0x6F &&
                hexs(bytes(b.end() - 2, b.end())) == "6283";
    EXPECT_TRUE(seen);
}

TEST_F(EmvKernel, MalformedIssuerCertificateIsAFormatError)
{
    // The issuer certificate with one bit changed recovers to no certificate.
    std::ifstream in(cards() + "offline_pin.ini");
    std::string line, certificate;
    while (std::getline(in, line))
        if (line.rfind("tag.90 = ", 0) == 0)
            certificate = line.substr(9);
    ASSERT_FALSE(certificate.empty());
    certificate.back() = certificate.back() == '0' ? '1' : '0';
    Outcome o = run(variant("offline_pin", "variant", "credit.cert", {{"tag.90", certificate}}));
    EXPECT_EQ(o.step, EMV_RESULT_INVALID_FORMAT);
    EXPECT_EQ(hexs(o.tvr), "0000000000"); // the driver decides what it marks
    EXPECT_EQ(hexs(o.tsi), "8000");
}

TEST_F(EmvKernel, FaultSwitchAnswersOnTheChosenCall)
{
    struct Case {
        const char *function;
        int call, code, step;
    };
    // EMV_ContextInitFix is called twice per transaction.
    const Case cases[] = {{"EMV_TerminalRiskMng", 1, 0x77, 0x77},
                          {"EMV_ContextInitFix", 2, 0x55, 0x55},
                          {"EMV_ContextInitFix", 3, 0x55, 0},
                          {"EMV_CardHolderVerification", 1, EMV_RESULT_ONLINE_PIN, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.call));
        calls.clear();
        apdu_log.clear();
        script = Script();
        script.pins = {"1234"};
        sim_emv_fault_set(c.function, c.call, c.code);
        EXPECT_EQ(run("offline_pin").step, c.step);
        sim_emv_fault_clear();
    }
}

TEST_F(EmvKernel, ObjectsKeepTheirOrigin)
{
    script.host_arc = "00";
    script.pins = {"1234"}; // the online PIN
    Outcome o = run("online_pin");
    EXPECT_EQ(o.origin, (std::map<uint32_t, char>{
                            {0x5A, 'C'}, {0x9F02, 'T'}, {0x95, 'T'}, {0x91, 'I'}, {0x9F1B, 'T'}}));
}

TEST_F(EmvKernel, SelectedApplicationsConfigurationIsReadAgainBeforeTheRecords)
{
    // After selection the application re-reads the selected application's
    // configuration: a lower floor limit must make the 10.00 go online.
    script.pins = {"1234"};
    script.host_arc = "00";
    after_selection_ = [this] { configOBJECT(&config_->appl(kCredit)->object[5], "00000064"); };
    Outcome o = run("offline_pin");
    EXPECT_EQ(hexs(o.tvr), "0000008000");
    EXPECT_EQ(o.calls, (Calls{"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "auth",
                              "apdu 0082", "apdu 80AE", "completion"}));
}

TEST_F(EmvKernel, ValueTheApplicationChangedSurvivesTheReload)
{
    // A host's update at a stage exchange changes the object in the context;
    // reloading the configuration must not undo it.
    script.pins = {"1234"};
    script.host_arc = "00";
    after_selection_ = [] {
        const unsigned char floor[4] = {0, 0, 0, 0x64};
        EMV_ContextSetTagValue(handle, 0x9F1B, floor, 4);
    };
    Outcome o = run("offline_pin");
    EXPECT_EQ(hexs(o.tvr), "0000008000");
}

// The object of tag taken out of a 77 template answer (SW1 SW2 last, short
// lengths): false when it was not there.
bool strip(bytes *answer, uint16_t tag)
{
    bytes &a = *answer;
    if (a.size() < 4 || a[0] != 0x77 || (a[1] & 0x80) || a[1] + 4u != a.size())
        return false;
    for (size_t at = 2; at + 1 < a.size() - 2;) {
        size_t tag_length = (a[at] & 0x1F) == 0x1F ? 2 : 1;
        uint16_t t = tag_length == 2 ? (uint16_t)(a[at] << 8 | a[at + 1]) : a[at];
        size_t next = at + tag_length + 1 + a[at + tag_length];
        if (t == tag) {
            a[1] = (uint8_t)(a[1] - (next - at));
            a.erase(a.begin() + (long)at, a.begin() + (long)next);
            return true;
        }
        at = next;
    }
    return false;
}

TEST_F(EmvKernel, SecondCryptogramMissingIsNotTakenFromTheFirst)
{
    // The host approves; the card answers its second GENERATE AC without the
    // cryptogram. The first one (plain, or recovered from its signature) must
    // not stand for it: the answer is invalid and no cryptogram is left.
    struct Case {
        const char *profile, *amount;
    };
    for (const Case &c : {Case{"online_pin", "000000001000"}, Case{"cda", "000000020000"}}) {
        SCOPED_TRACE(c.profile);
        calls.clear();
        apdu_log.clear();
        script = Script();
        script.host_arc = "00";
        script.pins = {"1234"}; // the online PIN of online_pin; cda asks for none
        int generate_ac = 0;
        bool stripped = false;
        sim_card_alter_answers([&](const bytes &command, bytes *answer) {
            if (command.size() > 2 && command[0] == 0x80 && command[1] == 0xAE &&
                ++generate_ac == 2)
                stripped = strip(answer, 0x9F26);
        });
        // The CDA card declines the second: an AAC comes unsigned, with 9F26.
        Outcome o = run(variant(c.profile, "variant", "credit", {{"second_ac", "decline"}}),
                        c.amount);
        EXPECT_TRUE(stripped);
        EXPECT_EQ(o.step, EMV_RESULT_INVALID_ICC_DATA);
        EXPECT_EQ(hexs(o.ac), "");
    }
}

TEST_F(EmvKernel, CdaAsksForSignedCryptogramsExceptAnAac)
{
    script.host_arc = "05";
    Outcome o = run("cda", "000000020000");
    EXPECT_EQ(o.result, EMV_OUTCOME_DECLINED);
    std::vector<uint8_t> p1;
    for (const auto &[type, b] : apdu_log)
        if (type == EMV_LOG_CMD_APDU && b.size() > 2 && b[0] == 0x80 && b[1] == 0xAE)
            p1.push_back(b[2]);
    EXPECT_EQ(p1, (std::vector<uint8_t>{0x90, 0x00})); // ARQC signed, then a plain AAC
}

TEST(EmvKernelDol, DataAreFittedToTheirLengths)
{
    emv_context ctx;
    emvk_set(&ctx, 0x9F02, hx("000000012345"), 'T');
    emvk_set(&ctx, 0x9F1A, hx("0826"), 'T');
    emvk_set(&ctx, 0x50, hx("41424344"), 'C');
    emvk_set(&ctx, 0x9F37, hx("11223344"), 'T');
    struct Case {
        const char *dol, *data;
    };
    const Case cases[] = {
        {"9F0204", "00012345"},       // numeric: cut on the left
        {"9F0208", "0000000000012345"}, // ... padded on the left
        {"9F1A03", "000826"},
        {"5002", "4142"},             // others: cut on the right
        {"5006", "414243440000"},     // ... padded on the right
        {"9F3704", "11223344"},
        {"DF0102", "0000"},           // absent: zeros
        {"9F02069F3702", "0000000123451122"},
        {"9F02", ""},                 // a tag without its length ends the list
    };
    for (const Case &c : cases)
        EXPECT_EQ(hexs(emvk_dol_data(&ctx, hx(c.dol))), c.data) << c.dol;
}

TEST(EmvKernelDol, CardAnswersNeverReplaceTerminalObjects)
{
    emv_context ctx;
    emvk_set(&ctx, 0x9F02, hx("000000001000"), 'T');
    emvk_set(&ctx, 0x95, hx("0000000000"), 'T');
    // A record that carries an amount and a TVR of its own beside the PAN.
    ASSERT_TRUE(emvk_store_objects(&ctx, hx("70 14 9F0206 000000000001 9505 FFFFFFFFFF 5A02 4761"),
                                   'C'));
    EXPECT_EQ(hexs(*emvk_get(&ctx, 0x9F02)), "000000001000");
    EXPECT_EQ(hexs(*emvk_get(&ctx, 0x95)), "0000000000");
    EXPECT_EQ(hexs(*emvk_get(&ctx, 0x5A)), "4761");
    EXPECT_FALSE(emvk_store_objects(&ctx, hx("70 05 5A04 4761"), 'C')); // cut short
}

TEST(EmvKernelRisk, ProcessingRestrictionsSetTheirTvrBits)
{
    struct Case {
        const char *name;
        uint32_t tag;
        const char *value;
        uint8_t tvr2;
    };
    // Today 12 December 2025, a domestic purchase (country 0826); the card:
    // version 0002, valid 2020 to 2030, usage FF00; each case changes one.
    const Case cases[] = {
        {"all valid", 0, "", 0x00},
        {"other version", 0x9F08, "0003", 0x80},
        {"expired yesterday", 0x5F24, "251211", 0x40},
        {"expires today", 0x5F24, "251212", 0x00},
        {"effective tomorrow", 0x5F25, "251213", 0x20},
        {"effective today", 0x5F25, "251212", 0x00},
        {"not valid at other terminals than ATMs", 0x9F07, "FE00", 0x10},
    };
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x9A, hx("251212"), 'T');
        emvk_set(&ctx, 0x9C, hx("00"), 'T');
        emvk_set(&ctx, 0x9F1A, hx("0826"), 'T');
        emvk_set(&ctx, 0x9F09, hx("0002"), 'T');
        emvk_set(&ctx, 0x9F08, hx("0002"), 'C');
        emvk_set(&ctx, 0x5F24, hx("301231"), 'C');
        emvk_set(&ctx, 0x5F25, hx("200101"), 'C');
        emvk_set(&ctx, 0x5F28, hx("0826"), 'C');
        emvk_set(&ctx, 0x9F07, hx("FF00"), 'C');
        if (c.tag)
            emvk_set(&ctx, c.tag, hx(c.value), 'C');
        emvk_processing_restrictions(&ctx);
        const bytes *tvr = emvk_get(&ctx, 0x95);
        EXPECT_EQ(tvr ? (*tvr)[1] : 0, c.tvr2) << c.name;
    }
}

TEST(EmvKernelRisk, UsageControlByTransactionAndCountry)
{
    struct Case {
        const char *usage, *type, *country;
        uint8_t tvr2;
    };
    const Case cases[] = {
        {"2100", "00", "0826", 0x00}, // domestic goods
        {"2100", "00", "0840", 0x10}, // ... abroad
        {"1100", "00", "0840", 0x00}, // international goods
        {"0900", "00", "0826", 0x00}, // domestic services
        {"8100", "01", "0826", 0x00}, // domestic cash
        {"4100", "01", "0826", 0x10}, // international cash only, at home
        {"0180", "09", "0826", 0x00}, // domestic cashback
        {"0140", "09", "0826", 0x10},
    };
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x9C, hx(c.type), 'T');
        emvk_set(&ctx, 0x9F1A, hx("0826"), 'T');
        emvk_set(&ctx, 0x5F28, hx(c.country), 'C');
        emvk_set(&ctx, 0x9F07, hx(c.usage), 'C');
        emvk_processing_restrictions(&ctx);
        const bytes *tvr = emvk_get(&ctx, 0x95);
        EXPECT_EQ(tvr ? (*tvr)[1] : 0, c.tvr2) << c.usage << " " << c.type << " " << c.country;
    }
}

TEST(EmvKernelRisk, ActionAnalysisFromTheTvrAndTheActionCodes)
{
    struct Case {
        const char *name, *tvr, *terminal_type;
        const char *tac_denial, *tac_online, *tac_default;
        const char *iac_denial, *iac_online, *iac_default; // "" = the card has none
        uint8_t decision, default_action;
    };
    const Case cases[] = {
        {"nothing set", "0000000000", "22", "0000000000", "0000000000", "0000000000", "", "", "",
         0x40, 0x40},
        {"issuer denies", "0000008000", "22", "0000000000", "0000000000", "0000000000",
         "0000008000", "0000000000", "0000000000", 0x00, 0x40},
        {"terminal denies", "0000008000", "22", "0000008000", "0000000000", "0000000000",
         "0000000000", "0000000000", "0000000000", 0x00, 0x40},
        {"terminal goes online", "0000008000", "22", "0000000000", "0000008000", "0000000000",
         "0000000000", "0000000000", "0000000000", 0x80, 0x40},
        // Without the card's online code every TVR bit goes online; without its
        // default code every TVR bit declines when offline.
        {"no issuer online code", "0000008000", "22", "0000000000", "0000000000", "0000000000",
         "0000000000", "", "", 0x80, 0x00},
        {"offline-only terminal", "0000008000", "23", "0000000000", "0000008000", "0000000000",
         "0000000000", "0000000000", "0000008000", 0x00, 0x00},
        {"offline-only, nothing to decline", "0000008000", "23", "0000000000", "0000008000",
         "0000000000", "0000000000", "0000000000", "0000000000", 0x40, 0x40},
    };
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x95, hx(c.tvr), 'T');
        emvk_set(&ctx, 0x9F35, hx(c.terminal_type), 'T');
        emvk_set(&ctx, 0xFF0E, hx(c.tac_denial), 'T');
        emvk_set(&ctx, 0xFF0F, hx(c.tac_online), 'T');
        emvk_set(&ctx, 0xFF0D, hx(c.tac_default), 'T');
        for (auto [tag, value] : {std::pair{0x9F0Eu, c.iac_denial}, {0x9F0Fu, c.iac_online},
                                  {0x9F0Du, c.iac_default}})
            if (*value)
                emvk_set(&ctx, tag, hx(value), 'C');
        EXPECT_EQ(emvk_terminal_action_analysis(&ctx), c.decision) << c.name;
        EXPECT_EQ(emvk_default_action(&ctx), c.default_action) << c.name;
    }
}

TEST(EmvKernelOda, CertifiedKeyTooShortForItsCertificateIsRefused)
{
    // A hostile card: a CA-signed issuer key of 32 bytes with the exponent 1,
    // so that its ICC "certificate" is the plain block itself, which recovers
    // and hashes right but is too short to hold a key field.
    EmvCaKey ca;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(VQX_SOURCE_DIR + "/tests/fixtures/emv/sim-ca.key", &ca, &error), 0)
        << error;
    auto plain = [](bytes body, const bytes &extra) {
        bytes p = cat(cat({0x6A}, body), emv_sha1(cat(body, extra)));
        p.push_back(0xBC);
        return p;
    };
    bytes issuer_modulus(32, 0xFF);
    bytes issuer_body = cat(hx("02 99999900 1230 000001 01 01 20 01"), issuer_modulus);
    issuer_body.resize(ca.modulus.size() - 22, 0xBB);
    bytes issuer_plain = plain(issuer_body, {0x01}), issuer_certificate;
    ASSERT_EQ(emv_rsa(ca.modulus, ca.private_exponent, issuer_plain.data(), issuer_plain.size(),
                      &issuer_certificate),
              0);
    bytes icc_certificate = plain(hx("04 999999001000001F 01"), {0x03}); // 32 bytes

    CAPKEntry key{};
    key.rid = ca.rid.data();
    key.index = ca.index;
    key.modulus_bits = (uint16_t)(ca.modulus.size() * 8);
    key.exponent = ca.exponent.data();
    key.modulus = ca.modulus.data();
    PARAMS params{};
    params.capkeys = &key;
    params.num_keys = 1;
    emv_context ctx;
    ctx.params = &params;
    emvk_set(&ctx, 0x9F33, hx("E0F8C8"), 'T');
    emvk_set(&ctx, 0x9F06, cat(ca.rid, hx("1010")), 'T');
    emvk_set(&ctx, 0x5A, hx("9999990010000012"), 'C');
    emvk_set(&ctx, 0x82, hx("3C00"), 'C');
    emvk_set(&ctx, 0x8F, {ca.index}, 'C');
    emvk_set(&ctx, 0x90, issuer_certificate, 'C');
    emvk_set(&ctx, 0x9F32, {0x01}, 'C');
    emvk_set(&ctx, 0x9F46, icc_certificate, 'C');
    emvk_set(&ctx, 0x9F47, {0x03}, 'C');
    EXPECT_EQ(emvk_offline_data_authentication(&ctx), EMV_OK);
    EXPECT_EQ(hexs(*emvk_get(&ctx, 0x95)), "0800000000"); // DDA failed
    EXPECT_TRUE(ctx.icc_modulus.empty());
}

} // namespace
