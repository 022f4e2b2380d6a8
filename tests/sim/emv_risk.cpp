// Processing restrictions read two-digit years as EMV does (50 to 99 are
// 19YY), and terminal risk management sets its TVR bits: the exception file,
// random transaction selection below the floor limit (the draw fixed by the
// test) and velocity checking against the card's counters.
#include "emv_session.h"

#include "sim/emvk.h"
#include "sim/sim_emv_kernel.h"

namespace {

TEST(EmvRiskDates, YearsFiftyToNinetyNineAreLastCentury)
{
    struct Case {
        const char *today;
        uint32_t tag;
        const char *date;
        uint8_t tvr2;
    };
    const Case cases[] = {
        {"251212", 0x5F24, "991231", 0x40}, // expired in 1999
        {"251212", 0x5F24, "500101", 0x40}, // ... in 1950
        {"251212", 0x5F24, "491231", 0x00}, // expires in 2049
        {"251212", 0x5F25, "990101", 0x00}, // effective since 1999
        {"251212", 0x5F25, "491231", 0x20}, // effective from 2049
        {"991231", 0x5F24, "000101", 0x00}, // today in 1999, expiring in 2000
        {"000101", 0x5F25, "991231", 0x00}, // today in 2000, effective since 1999
    };
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x9A, hx(c.today), 'T');
        emvk_set(&ctx, c.tag, hx(c.date), 'C');
        emvk_processing_restrictions(&ctx);
        const bytes *tvr = emvk_get(&ctx, 0x95);
        EXPECT_EQ(tvr ? (*tvr)[1] : 0, c.tvr2) << c.today << " " << std::hex << c.tag << " "
                                                << c.date;
    }
}

// Terminal risk management on a context without a card: the floor limit is
// 100.00; random selection below it with a threshold of 50.00, a target of 20%
// and a maximum of 60%.
struct Selection {
    const char *amount;
    int draw;
    uint8_t tvr4;
    const char *terminal_type = "22";
    const char *target = "14";
};

class EmvRisk : public ::testing::Test {
protected:
    void TearDown() override
    {
        sim_emv_fix_random_draw(0);
        sim_emv_set_exception_file({});
    }

    bytes manage(const Selection &s, const bytes &pan = hx("9999990010000012"))
    {
        emv_context ctx;
        emvk_set(&ctx, 0x9F02, hx(s.amount), 'T');
        emvk_set(&ctx, 0x9F1B, hx("00002710"), 'T');
        emvk_set(&ctx, 0x9F35, hx(s.terminal_type), 'T');
        emvk_set(&ctx, 0xDFDF10, hx("00001388"), 'T');
        if (*s.target)
            emvk_set(&ctx, 0xDFDF11, hx(s.target), 'T');
        emvk_set(&ctx, 0xDFDF12, hx("3C"), 'T');
        emvk_set(&ctx, 0x5A, pan, 'C');
        sim_emv_fix_random_draw(s.draw);
        emvk_terminal_risk_management(&ctx);
        const bytes *tvr = emvk_get(&ctx, 0x95);
        return tvr ? *tvr : bytes(5, 0);
    }
};

TEST_F(EmvRisk, RandomSelectionBelowTheFloorLimit)
{
    const Selection cases[] = {
        // Below the threshold: the target percentage.
        {"000000004999", 20, 0x10},
        {"000000004999", 21, 0x00},
        {"000000005000", 20, 0x10},
        {"000000005000", 21, 0x00},
        // From the threshold the percentage rises towards the maximum: 40% half
        // way, 59% (rounded down) just under the floor limit.
        {"000000007500", 40, 0x10},
        {"000000007500", 41, 0x00},
        {"000000009999", 59, 0x10},
        {"000000009999", 60, 0x00},
        // At the floor limit the floor limit check sends it online instead.
        {"000000010000", 1, 0x80},
        // Offline-only terminals and terminals without a target never select.
        {"000000001000", 1, 0x00, "23"},
        {"000000001000", 1, 0x00, "22", ""},
    };
    for (const Selection &s : cases)
        EXPECT_EQ(manage(s)[3], s.tvr4) << s.amount << " draw " << s.draw << " "
                                        << s.terminal_type << " " << s.target;
}

TEST_F(EmvRisk, CardOnTheExceptionFile)
{
    sim_emv_set_exception_file({hx("9999990010000013"), hx("9999990010000012")});
    EXPECT_EQ(manage({"000000001000", 99, 0x00})[0], 0x10);
    EXPECT_EQ(manage({"000000001000", 99, 0x00}, hx("9999990010000014"))[0], 0x00);
}

TEST(EmvRiskActionCodes, CardWithoutADenialCodeDeniesNothing)
{
    // Without its denial code the card asks for no AAC, whatever the TVR says;
    // without its online and default codes it sends every TVR bit online, or
    // declines it when offline.
    struct Case {
        const char *tvr;
        uint8_t decision, default_action;
    };
    const Case cases[] = {{"0000000000", 0x40, 0x40}, {"FFFFFFFFFF", 0x80, 0x00}};
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x95, hx(c.tvr), 'T');
        emvk_set(&ctx, 0x9F35, hx("22"), 'T');
        for (uint32_t tac : {0xFF0Du, 0xFF0Eu, 0xFF0Fu})
            emvk_set(&ctx, tac, hx("0000000000"), 'T');
        EXPECT_EQ(emvk_terminal_action_analysis(&ctx), c.decision) << c.tvr;
        EXPECT_EQ(emvk_default_action(&ctx), c.default_action) << c.tvr;
    }
}

// Velocity checking against the offline PIN card's counters: its ATC is 0011
// once processing starts; its last online ATC and its limits come from the
// row (the limits in a record that is not signed).
struct Velocity {
    const char *name;
    const char *last_online; // "" the card keeps none
    const char *lower, *upper; // "" the card has none
    uint8_t tvr4, tvr2;
};

const Velocity kVelocity[] = {
    {"AtTheLowerLimit", "000E", "03", "05", 0x00, 0x00},
    {"OverTheLowerLimit", "000D", "03", "05", 0x40, 0x00},
    {"AtTheUpperLimit", "000C", "03", "05", 0x40, 0x00},
    {"OverTheUpperLimit", "000B", "03", "05", 0x60, 0x00},
    {"NewCard", "0000", "03", "30", 0x40, 0x08},
    {"CounterNotGiven", "", "03", "05", 0x60, 0x00},
    {"LastOnlineNotBehindTheAtc", "0011", "03", "05", 0x60, 0x00},
    {"NoLowerLimit", "0000", "", "05", 0x00, 0x00},
    {"NoUpperLimit", "0000", "03", "", 0x00, 0x00},
};

void PrintTo(const Velocity &v, std::ostream *os) { *os << v.name; }

class VelocityCheck : public EmvSession, public ::testing::WithParamInterface<Velocity> {};

TEST_P(VelocityCheck, CountsOfflineTransactionsSinceTheLastOnline)
{
    const Velocity &v = GetParam();
    Changes credit = {{"record.2.2", "9F46 9F47 9F48 9F49 9F14 9F23"}};
    if (*v.lower)
        credit.push_back({"tag.9F14", v.lower});
    if (*v.upper)
        credit.push_back({"tag.9F23", v.upper});
    Changes card = {{"last_online_atc", *v.last_online ? v.last_online : "-"}};
    script_.pins = {"1234"};
    EmvRun run = this->run(variant("offline_pin", "velocity", {{"credit", credit}, {"card", card}}));
    std::string tvr = run.hex(0x95);
    ASSERT_EQ(tvr.size(), 10u);
    EXPECT_EQ(std::stoi(tvr.substr(6, 2), nullptr, 16), v.tvr4) << tvr;
    EXPECT_EQ(std::stoi(tvr.substr(2, 2), nullptr, 16), v.tvr2) << tvr;
    bool asked = !run.sent(0x80, 0xCA).empty() &&
                 hexs(run.sent(0x80, 0xCA).back()).rfind("80CA9F13", 0) == 0;
    EXPECT_EQ(asked, *v.lower && *v.upper); // the counters only with both limits
}

INSTANTIATE_TEST_SUITE_P(EmvRisk, VelocityCheck, ::testing::ValuesIn(kVelocity),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EmvSession, LastOnlineCounterFollowsIssuerAuthentication)
{
    // Online and authenticated by the issuer: the card's register takes the
    // ATC, and the next offline transaction counts from there.
    std::string profile = variant("online_pin", "velocity",
                                  {{"card", {{"last_online_atc", "0005"}}}});
    script_.host = [] { return emv_host_answer(nullptr, "00"); };
    script_.pins = {"1234"}; // the online PIN
    EmvRun online = run(profile);
    ASSERT_EQ(online.result, EMV_OUTCOME_APPROVED);
    int reader = -1;
    ASSERT_EQ(hal_scr_open(&reader, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    unsigned char answer[HAL_SCR_ATR_MAX];
    int n = sizeof answer;
    ASSERT_EQ(hal_scr_power_up(0, answer, &n), HAL_SCR_OK);
    const unsigned char get_data[] = {0x80, 0xCA, 0x9F, 0x13, 0x00};
    n = sizeof answer;
    ASSERT_EQ(hal_scr_transmit(0, get_data, sizeof get_data, answer, &n), HAL_SCR_OK);
    EXPECT_EQ(hexs(bytes(answer, answer + n)), "9F130200119000");
    hal_scr_close(reader);
}

} // namespace
