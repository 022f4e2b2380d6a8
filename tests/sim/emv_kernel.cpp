// The simulated contact kernel runs whole transactions against the shipped card
// profiles (and small variations of them), driven by a small driver that calls
// it in the order of the application's contact driver; each transaction is
// checked on its outcome, TVR, TSI, CVM results, the cryptograms the card
// produced and the order of the callbacks.
#include "emv_test.h"

#include "platform/emv_kernel.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_secure_store.h"

#include <fstream>
#include <sstream>

namespace {

using Calls = std::vector<std::string>;

// ---- The terminal's configuration, as the application hands it over ----

struct Config {
    Property property{};
    KernelInfo kernel{};
    APPL appl[2]{};
    std::vector<bytes> values; // owns every value
    std::vector<CAPKEntry> keys;
    std::vector<bytes> key_parts;

    void set(OBJECT *o, uint32_t tag, const bytes &v)
    {
        values.push_back(v);
        o->tag = tag;
        o->length = (uint32_t)v.size();
        o->value = values.back().data();
    }

    explicit Config(const std::string &capkeys)
    {
        values.reserve(64);
        key_parts.reserve(64);
        set(&property.object[8], 0x9F1A, hx("0826"));
        set(&property.object[12], 0xDFDF02, hx("9F2608 9F2701 9F3602 9503"));
        set(&property.object[15], 0xDFDF05, hx("9F2608 9F3602"));
        set(&property.object[17], 0xFF0D, hx("0000000000")); // default
        set(&property.object[18], 0xFF0E, hx("0000000000")); // denial
        set(&property.object[19], 0xFF0F, hx("0000008000")); // online: over the floor limit
        set(&kernel.object[0], 0x9F33, hx("E0F8C8"));
        set(&kernel.object[1], 0x9F35, hx("22"));
        set(&kernel.object[2], 0x9F40, hx("6000F0A001"));
        const char *aids[] = {"A0000009991010", "A0000009992010"};
        for (int i = 0; i < 2; i++) {
            set(&appl[i].object[0], 0x84, hx(aids[i]));
            set(&appl[i].object[4], 0x9F09, hx("0002"));
            set(&appl[i].object[5], 0x9F1B, hx("00002710")); // floor limit 100.00
            appl[i].object[7].tag = 0xE001;
        }
        property.appl = appl;
        property.appl_count = 2;
        property.kernel_info = &kernel;
        read_keys(capkeys);
    }

    // The key blocks of a capkeys.cfg: RID, CAPKI, EXP, HASH, the modulus lines
    // and an empty line.
    void read_keys(const std::string &path)
    {
        std::ifstream in(path);
        std::string line;
        bytes rid, index, exp, hash, modulus;
        auto flush = [&]() {
            if (modulus.empty() || rid.size() != 5 || index.size() != 1)
                return;
            for (const bytes *b : {&rid, &exp, &hash, &modulus})
                key_parts.push_back(*b);
            size_t n = key_parts.size();
            CAPKEntry k{};
            k.rid = key_parts[n - 4].data();
            k.index = index[0];
            k.exponent = key_parts[n - 3].data();
            k.hash = key_parts[n - 2].data();
            k.modulus = key_parts[n - 1].data();
            k.modulus_bits = (uint16_t)(modulus.size() * 8);
            keys.push_back(k);
            modulus.clear();
        };
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#') {
                flush();
            } else if (eq == std::string::npos) {
                bytes b = hx(line);
                modulus.insert(modulus.end(), b.begin(), b.end());
            } else {
                std::string k = line.substr(0, eq);
                bytes v = hx(line.substr(eq + 1));
                if (k == "RID")
                    rid = v;
                else if (k == "CAPKI")
                    index = v;
                else if (k == "EXP")
                    exp = v;
                else if (k == "HASH")
                    hash = v;
            }
        }
        flush();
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
    bytes scripts = {};                 // 71 / 72 templates added to the answer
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
    inner.insert(inner.end(), script.scripts.begin(), script.scripts.end());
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
    bytes tvr, tsi, cvm, cid, arc, aid;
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

    void TearDown() override { sim_card_remove(); }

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

    Outcome run(const std::string &profile, const char *amount = "000000001000",
                const char *capkeys = "capkeys.cfg")
    {
        std::string error;
        EXPECT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
        Config config(cards() + capkeys);
        PARAMS params{};
        params.property = &config.property;
        params.capkeys = config.keys.data();
        params.num_keys = (int)config.keys.size();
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
};

// ---- Whole transactions against the shipped profiles ----

struct Transaction {
    const char *name;
    const char *profile;
    Script script;
    const char *amount;
    int step, result;
    const char *cid, *tvr, *tsi, *cvm, *arc;
    Calls calls;
};

const Transaction kTransactions[] = {
    {"OfflineApprovedWithEncipheredPin", "offline_pin", {{"1234"}}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "440302", "Y1",
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "completion"}},
    {"WrongThenRightPin", "offline_pin", {{"9999", "1234"}}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000000000", "E800", "440302", "Y1",
     {"get_pin", "status 4", "apdu 0020", "status 2", "get_pin", "status 4", "apdu 0020",
      "status 1", "apdu 80AE", "completion"}},
    // Three wrong PINs block it; the plain PIN rule then finds it blocked and
    // the list falls through to signature.
    {"PinBlockedFallsToSignature", "offline_pin", {{"1111", "2222", "3333"}}, "000000001000",
     0, EMV_OUTCOME_APPROVED, "40", "0000200000", "E800", "1E0300", "Y1",
     {"get_pin", "status 4", "apdu 0020", "status 2", "get_pin", "status 4", "apdu 0020",
      "status 2", "status 0", "get_pin", "status 4", "apdu 0020", "status 2", "apdu 80AE",
      "completion"}},
    {"PinCancelled", "offline_pin", {{"cancel"}}, "000000001000", EMV_RESULT_CANCELLED, -1,
     "", "0000000000", "C000", "440301", "", {"get_pin"}},
    // Over the floor limit the terminal asks for an ARQC; the host approves.
    {"OverTheFloorLimitGoesOnline", "offline_pin", {{"1234"}, "00"}, "000000020000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000008000", "F800", "440302", "00",
     {"get_pin", "status 4", "apdu 0020", "status 1", "apdu 80AE", "auth", "apdu 0082",
      "apdu 80AE", "completion"}},
    {"OnlinePinApprovedByTheHost", "online_pin", {{}, "00"}, "000000001000", 0,
     EMV_OUTCOME_APPROVED, "40", "0000040000", "F800", "420300", "00",
     {"apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "completion"}},
    {"OnlineDeclinedByTheHost", "online_pin", {{}, "05"}, "000000001000", 0,
     EMV_OUTCOME_DECLINED, "00", "0000040000", "F800", "420300", "05",
     {"apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "completion"}},
    // A referral asks the referral callback and declines.
    {"HostRefers", "online_pin", {{}, "01"}, "000000001000", 0, EMV_OUTCOME_DECLINED, "00",
     "0000040000", "F800", "420300", "01",
     {"apdu 80AE", "auth", "apdu 0082", "referral", "apdu 80AE", "completion"}},
    // No answer: the default action (TC) is asked for, and the card, which
    // wants issuer authentication, declines.
    {"UnableToGoOnline", "online_pin", {}, "000000001000", 0, EMV_OUTCOME_DECLINED, "00",
     "0000040000", "E800", "420300", "Y3", {"apdu 80AE", "auth", "apdu 80AE", "completion"}},
    // A wrong ARPC: issuer authentication fails and the card declines, so the
    // host's approval is reversed.
    {"IssuerAuthenticationFails", "online_pin", {{}, "00", true}, "000000001000", 0,
     EMV_OUTCOME_DECLINED, "00", "0000040040", "F800", "420300", "00",
     {"apdu 80AE", "auth", "apdu 0082", "apdu 80AE", "reversal", "completion"}},
    {"DeclinedOfflineBySda", "decline", {}, "000000001000", EMV_RESULT_DECLINED, -1, "00",
     "0200000000", "E800", "1E0300", "Z1", {"apdu 80AE"}},
};

class Transactions : public EmvKernel, public ::testing::WithParamInterface<Transaction> {};

TEST_P(Transactions, RunAsTheProfileSays)
{
    const Transaction &t = GetParam();
    script = t.script;
    Outcome o = run(t.profile, t.amount);
    EXPECT_EQ(o.step, t.step);
    EXPECT_EQ(o.result, t.result);
    EXPECT_EQ(hexs(o.cid), t.cid);
    EXPECT_EQ(hexs(o.tvr), t.tvr);
    EXPECT_EQ(hexs(o.tsi), t.tsi);
    EXPECT_EQ(hexs(o.cvm), t.cvm);
    EXPECT_EQ(std::string(o.arc.begin(), o.arc.end()), t.arc);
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

} // namespace
