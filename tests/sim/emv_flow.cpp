// The transaction flow around the cryptograms: what GENERATE AC asks for under
// each method, card answers that must be refused (tampered on their way to the
// kernel), the online exchange (issuer authentication and scripts), the
// marking of a failed authentication, and the data of DOLs.
#include "emv_session.h"

#include "sim/emvk.h"

#include <fstream>

namespace {

// ---- Card answers, taken apart and put together by the test ----

// The objects of a 77 template answer, in order, and its status word.
struct Answer {
    std::vector<std::pair<uint32_t, bytes>> objects;
    bytes sw;
};

size_t read_length(const bytes &b, size_t *at)
{
    size_t n = b[(*at)++];
    if (n == 0x81)
        n = b[(*at)++];
    return n;
}

bool split_answer(const bytes &a, Answer *out)
{
    if (a.size() < 4 || a[0] != 0x77)
        return false;
    size_t at = 1;
    size_t end = at + 1 + (a[1] == 0x81 ? 1 : 0);
    end += read_length(a, &at);
    while (at < end) {
        uint32_t tag = a[at++];
        if ((tag & 0x1F) == 0x1F)
            tag = tag << 8 | a[at++];
        size_t n = read_length(a, &at);
        out->objects.push_back({tag, bytes(a.begin() + (long)at, a.begin() + (long)(at + n))});
        at += n;
    }
    out->sw.assign(a.end() - 2, a.end());
    return true;
}

bytes join_answer(const Answer &a)
{
    bytes inner;
    for (const auto &[tag, value] : a.objects) {
        if (tag > 0xFF)
            inner.push_back((uint8_t)(tag >> 8));
        inner.push_back((uint8_t)tag);
        if (value.size() > 0x7F)
            inner.push_back(0x81);
        inner.push_back((uint8_t)value.size());
        inner.insert(inner.end(), value.begin(), value.end());
    }
    bytes out = {0x77};
    if (inner.size() > 0x7F)
        out.push_back(0x81);
    out.push_back((uint8_t)inner.size());
    return cat(cat(out, inner), a.sw);
}

bytes *object_in(Answer *a, uint32_t tag)
{
    for (auto &[t, value] : a->objects)
        if (t == tag)
            return &value;
    return nullptr;
}

// A value of the generated part of a shipped profile.
std::string profile_value(const std::string &path, const std::string &key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " = ", 0) == 0)
            return line.substr(key.size() + 3);
    return "";
}

// What a row does to the answer of one GENERATE AC.
enum Tamper { None, StrongerCid, WeakerCid, NoCid, NoAtc, Resigned, CidInsideSignature };

// Re-signs the signed dynamic data of a CDA answer with the card's own ICC
// key, the cryptogram type inside it set to cid; the unpredictable number is
// the last 4 bytes of the command's CDOL data.
void resign(Answer *a, const bytes &command, const bytes &modulus, const bytes &private_exponent,
            uint8_t cid)
{
    bytes *sdad = object_in(a, 0x9F4B);
    ASSERT_NE(sdad, nullptr);
    bytes x;
    ASSERT_EQ(emv_rsa(modulus, {0x03}, sdad->data(), sdad->size(), &x), 0);
    ASSERT_EQ(x[4], 8); // the ICC dynamic number's length, then its 8 bytes
    x[4 + 1 + 8] = cid;
    bytes unpredictable(command.end() - 5, command.end() - 1);
    bytes hashed = cat(bytes(x.begin() + 1, x.end() - 21), unpredictable);
    bytes digest = emv_sha1(hashed);
    std::copy(digest.begin(), digest.end(), x.end() - 21);
    ASSERT_EQ(emv_rsa(modulus, private_exponent, x.data(), x.size(), sdad), 0);
}

struct Row {
    const char *name;
    const char *profile, *amount;
    int which; // the GENERATE AC tampered: 1 or 2
    Tamper tamper;
    int step, result;
    const char *tvr1 = "";
};

const Row kRows[] = {
    // The first answer: asked for an ARQC (over the floor limit), a TC goes
    // further and is refused; asked for a TC, an ARQC is allowed.
    {"AsAsked", "offline_pin", "000000020000", 1, None, 0, EMV_OUTCOME_APPROVED},
    {"StrongerThanAsked", "offline_pin", "000000020000", 1, StrongerCid,
     EMV_RESULT_INVALID_ICC_DATA, -1},
    // (the card itself thinks it gave the TC, and refuses a second cryptogram)
    {"WeakerThanAsked", "offline_pin", "000000001000", 1, WeakerCid,
     EMV_RESULT_GENAC_NOT_ACCEPTED, -1},
    {"FirstWithoutCid", "offline_pin", "000000001000", 1, NoCid, EMV_RESULT_INVALID_ICC_DATA, -1},
    {"FirstWithoutAtc", "offline_pin", "000000001000", 1, NoAtc, EMV_RESULT_INVALID_ICC_DATA, -1},
    // The second answer stands alone: nothing of the first stands in for it.
    {"SecondAsGiven", "online_pin", "000000001000", 2, None, 0, EMV_OUTCOME_APPROVED},
    {"SecondWithoutCid", "online_pin", "000000001000", 2, NoCid, EMV_RESULT_INVALID_ICC_DATA, -1},
    {"SecondWithoutAtc", "online_pin", "000000001000", 2, NoAtc, EMV_RESULT_INVALID_ICC_DATA, -1},
    // Under CDA the type inside the signature must be the answer's.
    {"SignatureMadeAgain", "cda", "000000001000", 1, Resigned, 0, EMV_OUTCOME_APPROVED,
     "00"},
    {"CidInsideTheSignatureDiffers", "cda", "000000001000", 1, CidInsideSignature,
     EMV_RESULT_DECLINED, -1, "04"},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class CryptogramAnswer : public EmvSession, public ::testing::WithParamInterface<Row> {};

TEST_P(CryptogramAnswer, IsTakenOrRefused)
{
    const Row &r = GetParam();
    std::string path = cards() + r.profile + ".ini";
    bytes modulus = hx(profile_value(path, "icc_modulus"));
    bytes private_exponent = hx(profile_value(path, "icc_private_exponent"));
    int count = 0;
    bool tampered = false;
    sim_card_alter_answers([&](const bytes &command, bytes *answer) {
        Answer a;
        if (command[0] != 0x80 || command[1] != 0xAE || ++count != r.which ||
            !split_answer(*answer, &a))
            return;
        bytes *cid = object_in(&a, 0x9F27);
        switch (r.tamper) {
        case None: break;
        case StrongerCid: (*cid)[0] = 0x40; break;
        case WeakerCid: (*cid)[0] = 0x80; break;
        case NoCid: a.objects.erase(a.objects.begin()); break;
        case NoAtc: a.objects.erase(a.objects.begin() + 1); break;
        case Resigned: resign(&a, command, modulus, private_exponent, (*cid)[0]); break;
        case CidInsideSignature: resign(&a, command, modulus, private_exponent, 0x80); break;
        }
        *answer = join_answer(a);
        tampered = true;
    });
    script_.pins = {"1234"};
    script_.host = [] { return emv_host_answer(nullptr, "00"); };
    EmvRun run = this->run(r.profile, r.amount);
    EXPECT_TRUE(tampered);
    EXPECT_EQ(run.step, r.step);
    EXPECT_EQ(run.result, r.result);
    if (*r.tvr1) {
        EXPECT_EQ(run.hex(0x95).substr(0, 2), r.tvr1);
    }
}

INSTANTIATE_TEST_SUITE_P(EmvFlow, CryptogramAnswer, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What GENERATE AC asks for ----

TEST_F(EmvSession, GenerateAcAsksForASignatureOnlyUnderCda)
{
    struct Case {
        const char *profile, *caps, *amount;
        int method;
        std::vector<uint8_t> p1; // of each GENERATE AC
        const char *arc = "00";  // the host's answer
    };
    // AIP: cda 3D00 (DDA and CDA), offline_pin 3C00 (DDA), decline 5C00 (SDA).
    const Case cases[] = {
        {"cda", "E0F8C8", "000000001000", EMV_ODA_CDA, {0x50}},
        {"cda", "E0F8C8", "000000020000", EMV_ODA_CDA, {0x90, 0x50}},
        {"cda", "E0F8C8", "000000020000", EMV_ODA_CDA, {0x90, 0x00}, "05"}, // an AAC: plain
        {"cda", "E0F8C0", "000000001000", EMV_ODA_DDA, {0x40}},    // no CDA in the terminal
        {"cda", "E0F8C0", "000000020000", EMV_ODA_DDA, {0x80, 0x40}},
        {"cda", "E0F880", "000000001000", EMV_ODA_NONE, {0x40}},   // nothing shared
        {"offline_pin", "E0F8C8", "000000001000", EMV_ODA_DDA, {0x40}},
        {"decline", "E0F8C8", "000000001000", EMV_ODA_SDA, {0x40}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.caps + " " + c.amount);
        terminal_.set(0x9F33, c.caps);
        script_.pins = {"1234"};
        script_.host = [&c] { return emv_host_answer(nullptr, c.arc); };
        EmvRun run = this->run(c.profile, c.amount);
        EXPECT_EQ(run.method, c.method);
        std::vector<uint8_t> p1;
        for (const bytes &command : run.sent(0x80, 0xAE))
            p1.push_back(command[2]);
        EXPECT_EQ(p1, c.p1);
    }
}

// ---- Online ----

TEST_F(EmvSession, IssuerAuthenticationOnlyWhenTheAipOffersIt)
{
    struct Case {
        const char *aip;
        size_t external_authenticate;
        const char *tsi;
        int result;
    };
    // The card wants issuer authentication before it approves.
    const Case cases[] = {{"3C00", 1, "F800", EMV_OUTCOME_APPROVED},
                          {"3800", 0, "E800", EMV_OUTCOME_DECLINED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.aip);
        script_.host = [] { return emv_host_answer(nullptr, "00"); };
        script_.pins = {"1234"}; // the online PIN
        EmvRun run = this->run(variant("online_pin", "aip", {{"credit", {{"aip", c.aip}}}}));
        EXPECT_EQ(run.sent(0x00, 0x82).size(), c.external_authenticate);
        EXPECT_EQ(run.hex(0x9B), c.tsi);
        EXPECT_EQ(run.result, c.result);
    }
}

TEST_F(EmvSession, ScriptStopsAtItsFirstFailedCommand)
{
    struct Case {
        uint8_t which;
        bool first_mac_wrong;
        std::vector<std::string> sent;
        const char *tvr5;
    };
    // APPLICATION BLOCK, then APPLICATION UNBLOCK, in one script.
    const Case cases[] = {
        {0x71, false, {"841E", "8418"}, "00"},
        {0x71, true, {"841E"}, "20"},
        {0x72, false, {"841E", "8418"}, "00"},
        {0x72, true, {"841E"}, "10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.which) + (c.first_mac_wrong ? " wrong MAC" : ""));
        script_.host = [&c] {
            bytes body = cat(hx("9F1804 00000001"),
                             emv_tlv(0x86, emv_script_command(nullptr, hx("841E0000"), {},
                                                              c.first_mac_wrong)));
            body = cat(body, emv_tlv(0x86, emv_script_command(nullptr, hx("84180000"), {})));
            return emv_host_answer(nullptr, "00", false, emv_tlv(c.which, body));
        };
        script_.pins = {"1234"}; // the online PIN
        EmvRun run = this->run("online_pin");
        std::vector<std::string> sent;
        for (const bytes &command : run.commands)
            if (command[0] == 0x84)
                sent.push_back(hexs(bytes(command.begin(), command.begin() + 2)));
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(run.hex(0x95).substr(8, 2), c.tvr5);
        EXPECT_EQ(run.hex(0x9B).substr(0, 2), "FC"); // script processing performed
    }
}

TEST(EmvFlowAuthStatus, MarksTheMethodThatFailed)
{
    struct Case {
        int method;
        const char *tvr;
    };
    const Case cases[] = {{EMV_ODA_SDA, "4000000000"},
                          {EMV_ODA_DDA, "0800000000"},
                          {EMV_ODA_CDA, "0400000000"}};
    for (const Case &c : cases) {
        emv_context ctx;
        EXPECT_EQ(EMV_setAuthStatus(&ctx, c.method, 24), EMV_OK);
        EXPECT_EQ(hexs(*emvk_get(&ctx, 0x95)), c.tvr) << c.method;
        EXPECT_EQ(hexs(*emvk_get(&ctx, 0x9B)), "8000") << c.method;
    }
}

// ---- Data object lists ----

TEST(EmvFlowDol, CompressedNumericDataArePaddedWithF)
{
    emv_context ctx;
    emvk_set(&ctx, 0x5A, hx("9999990010000012"), 'C');
    emvk_set(&ctx, 0x9F20, hx("1234"), 'C');
    emvk_set(&ctx, 0x9F02, hx("000000012345"), 'T');
    struct Case {
        const char *dol, *data;
    };
    const Case cases[] = {
        {"5A0A", "9999990010000012FFFF"}, // cn: padded on the right with F
        {"5A08", "9999990010000012"},
        {"5A04", "99999900"},             // ... cut on the right
        {"9F2003", "1234FF"},
        {"9F2006", "1234FFFFFFFF"},
        {"9F0208", "0000000000012345"},   // n: still zeros on the left
        {"5F2002", "0000"},               // absent: zeros, whatever the format
    };
    for (const Case &c : cases)
        EXPECT_EQ(hexs(emvk_dol_data(&ctx, hx(c.dol))), c.data) << c.dol;
}

} // namespace
