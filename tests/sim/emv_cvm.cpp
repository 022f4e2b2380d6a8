// Cardholder verification walks the card's CVM list: each rule's condition
// (amounts against X and Y, the terminal's support), the terminal's
// capabilities and the PIN entries decide the CVM results, TVR byte 3 and
// whether the TSI shows verification performed. The card is the offline PIN
// card (PIN 1234, three tries) with the list of the row, an application
// currency and certificates made again for its changed records.
#include "emv_session.h"
#include "helper_emv_oracle.h"

namespace {

struct Row {
    const char *name;
    const char *list;   // 8E: X (50.00), Y (80.00) and the rules; "" for none
    const char *caps;   // 9F33
    const char *amount; // 9F02
    std::vector<std::string> pins;
    const char *cvm, *tvr3;
    bool performed;     // TSI "cardholder verification performed"
    const char *currency = "0826"; // the card's application currency
};

// Rules: 01 plain PIN, 02 online PIN, 04 enciphered PIN, 1E signature, 1F no
// CVM, 00 fail; 40 added: the next rule applies when this one fails.
// Conditions: 00 always, 03 the terminal supports it, 06/07 under/over X,
// 08/09 under/over Y.
#define XY "00001388 00001F40 "
const char kAll[] = "E0F8C8";

const Row kRows[] = {
    // Amounts around X: under X only below it.
    {"UnderXBelowX", XY "4106 1F00", kAll, "000000004999", {"1234"}, "410602", "00", true},
    {"UnderXAtX", XY "4106 1F00", kAll, "000000005000", {}, "1F0002", "00", true},
    {"OverXAtX", XY "1E07 1F00", kAll, "000000005000", {}, "1F0002", "00", true},
    {"OverXAboveX", XY "1E07 1F00", kAll, "000000005001", {}, "1E0700", "00", true},
    {"UnderYBelowY", XY "1E08 1F00", kAll, "000000007999", {}, "1E0800", "00", true},
    {"UnderYAtY", XY "1E08 1F00", kAll, "000000008000", {}, "1F0002", "00", true},
    {"OverYAtY", XY "1E09 1F00", kAll, "000000008000", {}, "1F0002", "00", true},
    {"OverYAboveY", XY "1E09 1F00", kAll, "000000008001", {}, "1E0900", "00", true},
    // Amount conditions hold only in the application's currency.
    {"UnderXInAnotherCurrency", XY "4106 1F00", kAll, "000000004999", {}, "1F0002", "00", true,
     "0978"},
    // PIN scripts: right, wrong then right, bypassed, the tries spent.
    {"PlainPinRight", XY "4100 1E00", kAll, "000000001000", {"1234"}, "410002", "00", true},
    {"PlainPinWrongThenRight", XY "4100 1E00", kAll, "000000001000", {"9999", "1234"}, "410002",
     "00", true},
    {"PlainPinBypassed", XY "4100 1E00", kAll, "000000001000", {"bypass"}, "1E0000", "08", true},
    {"PlainPinTriesSpent", XY "4100 1E00", kAll, "000000001000", {"1111", "2222", "3333"},
     "1E0000", "20", true},
    {"EncipheredPinRight", XY "4400 1E00", kAll, "000000001000", {"1234"}, "440002", "00", true},
    // The PIN pad fails, or the PIN never reached the secure store.
    {"PinPadFails", XY "4100 1E00", kAll, "000000001000", {"fail"}, "1E0000", "10", true},
    {"PinNotInTheStore", XY "4100 1E00", kAll, "000000001000", {"unstored"}, "1E0000", "10",
     true},
    // The terminal without the PIN the rule needs: the PIN pad counts as
    // absent, unless the rule applies only where the terminal supports it.
    {"NoPlainPinPad", XY "4100 1E00", "E078C8", "000000001000", {}, "1E0000", "10", true},
    {"NoEncipheredPinPad", XY "4400 1E00", "E0E8C8", "000000001000", {}, "1E0000", "10", true},
    {"NoOnlinePinPad", XY "4200 1E00", "E0B8C8", "000000001000", {}, "1E0000", "10", true},
    {"NoPlainPinPadOnlyWhereSupported", XY "4103 1E03", "E078C8", "000000001000", {}, "1E0300",
     "00", true},
    {"OnlinePin", XY "4200 1E00", kAll, "000000001000", {"1234"}, "420000", "04", true},
    // Online PIN is entered before the kernel says so: bypassed or failed, the
    // next rule applies.
    {"OnlinePinBypassed", XY "4200 1E00", kAll, "000000001000", {"bypass"}, "1E0000", "08",
     true},
    {"OnlinePinPadFails", XY "4200 1E00", kAll, "000000001000", {"fail"}, "1E0000", "10", true},
    {"NoSignature", XY "5E00 1F00", "E0D8C8", "000000001000", {}, "1F0002", "00", true},
    // Codes the kernel does not know.
    {"ReservedEmvCode", XY "4800 1F00", kAll, "000000001000", {}, "1F0002", "40", true},
    {"PaymentSystemCode", XY "6000 1F00", kAll, "000000001000", {}, "1F0002", "40", true},
    {"IssuerCode", XY "7E00 1F00", kAll, "000000001000", {}, "1F0002", "40", true},
    // Failure that ends the list.
    {"FailCvm", XY "0000 1F00", kAll, "000000001000", {}, "000001", "80", true},
    {"FailureWithoutNext", XY "0100 1F00", kAll, "000000001000", {"bypass"}, "010001", "88",
     true},
    {"NoRuleApplies", XY "1E06", kAll, "000000009000", {}, "3F0001", "80", true},
    // Without a list nothing is verified.
    {"NoList", "", kAll, "000000001000", {}, "3F0000", "00", false},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class Cvm : public EmvSession, public ::testing::WithParamInterface<Row> {};

TEST_P(Cvm, ResultsFollowTheList)
{
    const Row &r = GetParam();
    std::string profile = variant(
        "offline_pin", "cvm",
        {{"credit",
          {{"record.1.1", "57 5A 5F20 5F24 5F25 5F28 5F34 9F07 9F08 8E 8C 8D 9F0D 9F0E 9F0F "
                          "9F4A 9F42"},
           {"tag.8E", *r.list ? r.list : "-"},
           {"tag.9F42", r.currency}}}});
    certify(profile);
    terminal_.set(0x9F33, r.caps);
    script_.pins = r.pins;
    EmvRun run = this->run(profile, r.amount);
    EXPECT_EQ(run.hex(0x9F34), r.cvm);
    std::string tvr = run.hex(0x95);
    EXPECT_EQ(tvr.substr(4, 2), r.tvr3) << tvr;
    std::string tsi = run.hex(0x9B);
    ASSERT_EQ(tsi.size(), 4u);
    EXPECT_EQ((std::stoi(tsi.substr(0, 2), nullptr, 16) & 0x40) != 0, r.performed) << tsi;
    EXPECT_EQ(tvr.substr(0, 2), *r.list ? "00" : "20") << tvr; // ICC data missing: no list
    if (r.pins.empty() || r.pins[0] == "unstored" || r.pins[0] == "fail") {
        EXPECT_EQ(sim_card_pin_tries(), 3); // no try spent
    }
}

TEST_F(EmvSession, NoPinEntryCountsAsNoPinPad)
{
    // The offline PIN card's list: enciphered PIN, plain PIN (each where the
    // terminal supports it), signature.
    script_.pin_entry = false;
    EmvRun run = this->run("offline_pin");
    EXPECT_EQ(run.hex(0x9F34), "1E0300");
    EXPECT_EQ(run.hex(0x95).substr(4, 2), "10");
    EXPECT_EQ(sim_card_pin_tries(), 3);
}

// The card with a PIN encipherment key (PIN 7351; enciphered PIN where
// supported, else signature): its PIN goes enciphered under the key of 9F2D,
// which the card deciphers with; a card without 9F2D gets it under the ICC
// key. A PIN key that cannot be had (its exponent or remainder not given, a
// certificate that does not hold) fails the CVM before any PIN is asked, one
// the card cannot decipher with fails it without spending a try, and neither
// falls back to the ICC key.
struct PinKeyRow {
    const char *name;
    EmvSession::Changes record, cert; // the changes to [credit] and [credit.cert]
    std::vector<std::string> pins;
    const char *cvm;
    size_t verifies; // VERIFY commands sent
    int tries;       // the card's try counter after
};

const PinKeyRow kPinKeyRows[] = {
    {"UnderThePinKey", {}, {}, {"7351"}, "440302", 1, 3},
    {"WrongThenRightUnderThePinKey", {}, {}, {"1357", "7351"}, "440302", 2, 3},
    {"WithoutAPinKeyUnderTheIccKey", {{"afl", "08010101 10010200"}, {"record.2.3", "-"}},
     {{"pin_modulus", "-"}}, {"7351"}, "440302", 1, 3},
    {"NoExponent", {{"record.2.3", "9F2D 9F2F"}}, {}, {"7351"}, "1E0300", 0, 3},
    {"NoRemainder", {{"record.2.3", "9F2D 9F2E"}}, {}, {"7351"}, "1E0300", 0, 3},
    {"IccCertificateAsPinKeyCertificate", {}, {{"tag.9F2D", "icc"}}, {"7351"}, "1E0300", 0, 3},
    {"CardDeciphersWithItsIccKey", {}, {{"pin_modulus", "icc"}, {"pin_private_exponent", "icc"}},
     {"7351"}, "1E0300", 1, 3},
};

void PrintTo(const PinKeyRow &r, std::ostream *os) { *os << r.name; }

class PinKey : public EmvSession, public ::testing::WithParamInterface<PinKeyRow> {};

TEST_P(PinKey, EnciphersUnderTheCardsPinKeyWhenItGivesOne)
{
    const PinKeyRow &r = GetParam();
    // "icc": the ICC key's counterpart of the value (9F46, its pair).
    auto shipped = emv_oracle::read_profile(cards() + "pin_key.ini");
    const std::map<std::string, std::string> icc = {
        {"tag.9F2D", "tag.9F46"},
        {"pin_modulus", "icc_modulus"},
        {"pin_private_exponent", "icc_private_exponent"}};
    Changes cert = r.cert;
    for (auto &[key, value] : cert)
        if (value == "icc")
            value = shipped["credit.cert:" + icc.at(key)];
    std::string profile =
        variant("pin_key", "pin_key_changed", {{"credit", r.record}, {"credit.cert", cert}});
    script_.pins = r.pins;
    EmvRun run = this->run(profile);
    EXPECT_EQ(run.hex(0x9F34), r.cvm);
    EXPECT_EQ(run.hex(0x95).substr(4, 2), "00") << run.hex(0x95);
    EXPECT_EQ(run.sent(0x00, 0x20).size(), r.verifies);
    EXPECT_EQ(sim_card_pin_tries(), r.tries);
}

INSTANTIATE_TEST_SUITE_P(EmvCvm, PinKey, ::testing::ValuesIn(kPinKeyRows),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(EmvCvm, Cvm, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
