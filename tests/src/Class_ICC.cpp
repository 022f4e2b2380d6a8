// Command class 80 against the simulated card in the contact slot: which tags
// reach the card (its APDU log shows what it was sent), the card's answers
// passed back as they are, and a card a transaction left unpowered.
#include "src/Class_ICC.h"

#include "helper_session.h"
#include "sim/sim_card_slot.h"
#include "sim/simroot.h"
#include "src/card_status.h"
#include "src/host_block.h"
#include "src/startup.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class ClassIcc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        VQX_open_scr();
        ASSERT_EQ(sim_card_insert("offline_pin"), 0);
        ASSERT_EQ(UpdateICCStatus(), 1);
        ASSERT_EQ(ICC_Status, 3);
        sim_card_keep_log(true);
    }
    void TearDown() override
    {
        sim_card_alter_answers(nullptr);
        sim_card_remove();
        VQX_close_scr();
    }
    Answer icc(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {})
    {
        return handle(Class_ICC, 0x80, ins, p1, p2, data);
    }
    // The commands the card received.
    std::vector<Bytes> sent()
    {
        std::vector<Bytes> out;
        for (const SimApdu &a : sim_card_apdu_log())
            out.push_back(a.command);
        return out;
    }
    SimRoot root_;
};

TEST_F(ClassIcc, TagsReachTheCardOnlyWhenAllowed)
{
    struct Case {
        uint8_t ins, p1, p2;
        size_t data;
        uint16_t sw;
        Bytes command; // what the card receives; empty: nothing
    } cases[] = {
        {0xCA, 0x9F, 0x17, 0, 0x9000, {0x80, 0xCA, 0x9F, 0x17, 0x00}},
        {0xCA, 0x00, 0x00, 0, 0x6A88, {}},
        {0xCA, 0x00, 0x5A, 0, 0x6A88, {}},
        {0xCA, 0x5A, 0x00, 0, 0x6A88, {}},
        {0xCA, 0x9F, 0x16, 0, 0x6A88, {}},
        {0xCA, 0x9F, 0x7A, 0, 0x6A88, {}},
        {0xCA, 0x9F, 0x79, 0, 0x6A88, {0x80, 0xCA, 0x9F, 0x79, 0x00}}, // the card lacks it
        {0xDA, 0x9F, 0x70, 0, 0x6A88, {}},
        {0xDA, 0x9F, 0x70, 249, 0x9000, {}},
        {0xDA, 0x9F, 0x70, 250, 0x6A88, {}},
        {0xDA, 0x5F, 0x20, 4, 0x6A88, {}},
        {0xB0, 0x9F, 0x17, 0, 0x9F0F, {}},
    };
    for (const Case &c : cases) {
        sim_card_clear_log();
        Bytes data(c.data, 0x41);
        Answer a = icc(c.ins, c.p1, c.p2, data);
        EXPECT_EQ(a.sw, c.sw) << hex_text({c.ins, c.p1, c.p2}) << " " << c.data;
        Bytes expected = c.command;
        if (c.ins == 0xDA && c.sw == 0x9000) {
            expected = {0x80, 0xDA, c.p1, c.p2, (uint8_t)c.data};
            expected.insert(expected.end(), data.begin(), data.end());
        }
        std::vector<Bytes> want;
        if (!expected.empty())
            want.push_back(expected);
        EXPECT_EQ(sent(), want) << hex_text({c.ins, c.p1, c.p2}) << " " << c.data;
    }
}

TEST_F(ClassIcc, TryCounterAndWrittenData)
{
    Answer a = icc(0xCA, 0x9F, 0x17);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "9F170103");
    EXPECT_EQ(icc(0xDA, 0x9F, 0x70, {0x12, 0x34}).sw, 0x9000);
    a = icc(0xCA, 0x9F, 0x70);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "9F70021234");
}

// The card's answer comes back as it is; under two bytes is 9F FF.
TEST_F(ClassIcc, CardAnswersPassThrough)
{
    struct Case {
        Bytes answer;
        Bytes data;
        uint16_t sw;
    } cases[] = {
        {{0x90, 0x00}, {}, 0x9000},
        {{0x6A, 0x81}, {}, 0x6A81},
        {{0x01, 0x02, 0x63, 0xC2}, {0x01, 0x02}, 0x63C2},
        {{0x90}, {}, 0x9FFF},
        {{}, {}, 0x9FFF},
    };
    for (const Case &c : cases) {
        sim_card_alter_answers([&](const Bytes &, Bytes *answer) { *answer = c.answer; });
        Answer a = icc(0xCA, 0x9F, 0x17);
        EXPECT_EQ(a.sw, c.sw) << hex_text(c.answer);
        EXPECT_EQ(a.data, c.data) << hex_text(c.answer);
    }
    sim_card_alter_answers(nullptr);
    sim_card_mute(true);
    EXPECT_EQ(icc(0xCA, 0x9F, 0x17).sw, 0x9FFF) << "a mute card";
    sim_card_mute(false);
}

// A transaction powers the card down while it stays in the slot: the command
// powers it up again and reads it, without a card status change.
TEST_F(ClassIcc, CardPoweredDownIsPoweredUpAgain)
{
    sim_card_power_down();
    ASSERT_FALSE(sim_card_powered());
    Answer a = icc(0xCA, 0x9F, 0x17);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "9F170103");
    EXPECT_TRUE(sim_card_powered());
    EXPECT_EQ(ICC_Status, 3);
    EXPECT_GT(ICC_ATR_Len, 0);
    EXPECT_EQ(UpdateICCStatus(), 0) << "no card status message";

    sim_card_power_down();
    sim_card_fail_power_up(true);
    EXPECT_EQ(icc(0xCA, 0x9F, 0x17).sw, 0x9FFF);
    sim_card_fail_power_up(false);
}

// The log shows the card's answers with their card data masked, all of an
// answer that is not TLV; the host gets them as they are.
TEST_F(ClassIcc, LogMasksCardDataInAnswers)
{
    struct Case {
        Bytes answer;
        bool shown;
    } cases[] = {
        {{0x5A, 0x08, 0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10, 0x90, 0x00}, false},
        {{0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10, 0x90, 0x00}, false},
        {{0x70, 0x0B, 0x9F, 0x70, 0x08, 0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10, 0x90,
          0x00},
         true},
    };
    for (const Case &c : cases) {
        sim_card_alter_answers([&](const Bytes &, Bytes *answer) { *answer = c.answer; });
        LogCapture log;
        maskSADtag = false;
        Answer a = icc(0xCA, 0x9F, 0x70);
        EXPECT_TRUE(maskSADtag) << "the block is logged masked too";
        EXPECT_EQ(a.data, Bytes(c.answer.begin(), c.answer.end() - 2));
        EXPECT_EQ(log.text().find("4761739001010010") != std::string::npos, c.shown)
            << log.text();
    }
}

TEST_F(ClassIcc, CardAvailable)
{
    EXPECT_EQ(cardavailable(), 1);
    sim_card_remove();
    EXPECT_EQ(cardavailable(), 0);
}

} // namespace
