// Offline PIN at the card level against the simulated card and security
// processor: the enciphered VERIFY reaches the card with the entered PIN under
// its ICC key and its own challenge; the plaintext VERIFY likewise in clear.
#include "src/L1_PIN.h"

#include "helpers.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_secproc.h"
#include "sim/sim_secure_store.h"
#include "platform/emv_hal.h"
#include "sim/simroot.h"
#include "src/Class_ICC.h"
#include "src/card_status.h"
#include "src/startup.h"

#include <iniparser/iniparser.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for tests that start from one inserted card with its application already selected. A
// fatal assertion in SetUp skips the test body, so the tests can rely on key_ being complete;
// TearDown still runs.
class OfflinePin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sapi_ = sim_sapi_install();
        ASSERT_TRUE(sapi_.processor);
        sim_card_readers_install();
        VQX_open_scr();
        ASSERT_EQ(sim_card_insert("offline_pin"), 0);
        ASSERT_EQ(UpdateICCStatus(), 1);
        // The card's application, whose ICC key deciphers the PIN.
        Bytes select = hex_bytes("00A4040007A0000009991010");
        uint8_t answer[258];
        // n goes in as the capacity of the buffer and comes back as the number of bytes received.
        // The status word is the last two bytes, so the largest short answer needs 256 + 2 = 258.
        int n = sizeof answer;
        ASSERT_EQ(ICC_Transmit(select.data(), (int)select.size(), answer, &n), 0);
        ASSERT_EQ(answer[n - 2], 0x90);
        // The ICC key as the card profile gives it, exponent 3.
        dictionary *d = iniparser_load((root_.path() + "/sim/cards/offline_pin.ini").c_str());
        ASSERT_NE(d, nullptr);
        Bytes modulus = hex_bytes(iniparser_getstring(d, "credit.cert:icc_modulus", ""));
        iniparser_freedict(d);
        // Checked before the copy below, which writes into the fixed modulus array of the key.
        ASSERT_EQ(modulus.size(), 128u);
        key_.modulus_length = (uint32_t)modulus.size();
        std::copy(modulus.begin(), modulus.end(), key_.modulus);
        key_.exponent[0] = 0x03;
        key_.exponent_length = 1;
        // Switched on last, because the tests inspect only what the PIN calls send. The tests that
        // read the log also clear it just before the call.
        sim_card_keep_log(true);
    }
    // Undoes state held by the simulation rather than by the fixture. The answer hook has to go
    // because the one in the challenge test captures a loop variable by reference.
    void TearDown() override
    {
        sim_card_alter_answers(nullptr);
        sim_secure_store_clear();
        sim_card_remove();
        VQX_close_scr();
    }
    // The instructions the card received, in order.
    std::vector<uint8_t> instructions()
    {
        std::vector<uint8_t> out;
        // The instruction is the second byte of a command (class, instruction, parameters). A
        // command too short to hold one is listed as 0, so the length of the result still equals
        // the number of commands.
        for (const SimApdu &a : sim_card_apdu_log())
            out.push_back(a.command.size() > 1 ? a.command[1] : 0);
        return out;
    }
    SimRoot root_;
    SimSapi sapi_;
    ICC_PIN_Key key_ = {};
};

TEST_F(OfflinePin, EncipheredPinIsVerifiedByTheCard)
{
    // The order of the rows matters, since they share one card and its try counter. The right PIN
    // leaves 3 tries, the wrong one leaves 2 (the last digit of 63C2), and a block the card cannot
    // decipher is answered 6A80 without using up a further try.
    struct Case {
        const char *entered;
        bool wrong_key;
        uint16_t sw;
        int tries;
    } cases[] = {
        {"1234", false, 0x9000, 3},
        {"9999", false, 0x63C2, 2},
        {"1234", true, 0x6A80, 2},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(sim_secure_store_set_pin(c.entered), 0);
        ICC_PIN_Key key = key_;
        // Flipping bit 1 of the last byte keeps the length and the odd value of the modulus. The
        // request is still accepted and sent, and only the card finds that the block does not fit
        // its key.
        if (c.wrong_key)
            key.modulus[127] ^= 0x02;
        sim_card_clear_log();
        uint8_t answer[258];
        int n = sizeof answer;
        // The return value reports that the exchange took place, not the verdict: it is 0 for the
        // wrong PIN too. The verdict is the status word in answer.
        EXPECT_EQ(L1_EncipheredPIN(4, &key, answer, &n), 0) << c.entered;
        ASSERT_EQ(n, 2) << c.entered;
        EXPECT_EQ(answer[0] << 8 | answer[1], c.sw) << c.entered;
        EXPECT_EQ(sim_card_pin_tries(), c.tries) << c.entered;
        EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x84, 0x20})) << c.entered;
        auto log = sim_card_apdu_log();
        ASSERT_EQ(log.size(), 2u);
        // The header is class 00, VERIFY 20, P1 00, P2 88 for an enciphered PIN, and length 80,
        // which is the 128 bytes of the modulus.
        EXPECT_EQ(hex_text(Bytes(log[1].command.begin(), log[1].command.begin() + 5)),
                  "0020008880");
    }
}

TEST_F(OfflinePin, ChallengeOfTheWrongLengthStopsBeforeVerify)
{
    ASSERT_EQ(sim_secure_store_set_pin("1234"), 0);
    // The lengths count the status word. A proper answer has 8 + 2 = 10 bytes, so 9 and 11 miss it
    // by one on either side and 2 leaves no room for a challenge.
    for (size_t length : {9u, 11u, 2u}) {
        sim_card_alter_answers([&](const Bytes &command, Bytes *answer) {
            if (command[1] == 0x84)
                answer->resize(length, 0x90);
        });
        sim_card_clear_log();
        uint8_t answer[258];
        int n = sizeof answer;
        EXPECT_EQ(L1_EncipheredPIN(4, &key_, answer, &n), 101) << length;
        EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x84})) << length;
    }
}

TEST_F(OfflinePin, EncipherRequestRefusals)
{
    uint8_t challenge[8] = {};
    int length = 0;
    // The refusals work on copies with a single field changed, so the result 3 can only come from
    // that field.
    ICC_PIN_Key big = key_;
    big.modulus_length = 256;
    EXPECT_EQ(offline_encipher_PIN(&big, challenge, &length), 3) << "no length byte for 256";
    ICC_PIN_Key no_exponent = key_;
    no_exponent.exponent_length = 0;
    EXPECT_EQ(offline_encipher_PIN(&no_exponent, challenge, &length), 3);
    // The open error gives 1, apart from the 3 of a refused key. The same arguments succeed once
    // the error is lifted, which shows that the key was not the cause.
    sapi_.sapi->fail_open(EACCES);
    EXPECT_EQ(offline_encipher_PIN(&key_, challenge, &length), 1);
    sapi_.sapi->fail_open(0);
    EXPECT_EQ(offline_encipher_PIN(&key_, challenge, &length), 0);
    EXPECT_EQ(length, 128);
}

// Without an entered PIN nothing is enciphered and the VERIFY never reaches
// the card.
TEST_F(OfflinePin, NoEnteredPinNoVerify)
{
    sim_card_clear_log();
    uint8_t answer[258];
    int n = sizeof answer;
    // The challenge is fetched before the missing PIN is noticed, hence the single 0x84 in the
    // log. The untouched counter of 3 confirms that no try was spent.
    EXPECT_EQ(L1_EncipheredPIN(4, &key_, answer, &n), HAL_SCR_NO_PIN);
    EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x84}));
    EXPECT_EQ(sim_card_pin_tries(), 3);
}

TEST_F(OfflinePin, PlaintextPin)
{
    struct Case {
        const char *entered;
        uint16_t sw;
    } cases[] = {{"1234", 0x9000}, {"4321", 0x63C2}};
    // The right PIN comes first, so the wrong one meets a full counter and the card answers 63C2.
    for (const Case &c : cases) {
        ASSERT_EQ(sim_secure_store_set_pin(c.entered), 0);
        uint8_t answer[258];
        int n = sizeof answer;
        EXPECT_EQ(L1_PlaintextPIN(4, answer, &n), 0);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(answer[0] << 8 | answer[1], c.sw) << c.entered;
    }
}

} // namespace
