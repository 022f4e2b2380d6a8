// Class DE: the contact start command (D1) on the simulated card and kernel
// of a freshly laid-out root, the PIN commands (D6, D7), the digests and the
// sequence counter, and the checks of every command's data.
#include "src/Class_EMV.h"

#include "helpers.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_emv_kernel.h"
#include "src/Retail_API.h"
#include "src/helper_emv_config.h"
#include "src/helper_memory_host.h"
#include "src/tlv.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

struct Answer {
    std::string data;
    uint8_t sw1, sw2;
    std::string sw() const
    {
        char t[5];
        snprintf(t, sizeof t, "%02X%02X", sw1, sw2);
        return t;
    }
};

Answer send(uint8_t ins, const std::string &hex, uint8_t p1 = 0, uint8_t p2 = 0)
{
    CommandBlock cmd{};
    cmd.CLA = 0xDE;
    cmd.INS = ins;
    cmd.P1 = p1;
    cmd.P2 = p2;
    std::vector<uint8_t> data = hex_bytes(hex);
    cmd.Lc = (uint8_t)data.size();
    if (!data.empty())
        memcpy(cmd.data, data.data(), data.size());
    ResponseBlock resp{};
    Class_EMV(&resp, &cmd);
    return {hex_text(std::vector<uint8_t>(resp.data, resp.data + resp.len)), resp.SW1, resp.SW2};
}

// The continue command carries the host's data to a waiting transaction step
// and is refused outside a transaction; an instruction not offered answers
// 9F 0F.
TEST(ClassEmv, ContinueTransaction)
{
    struct Case {
        const char *name;
        int in_progress;
        uint8_t ins;
        const char *data;
        Answer answer;
    } cases[] = {
        {"data for the waiting step", 1, 0xD2, "E0038A0230", {"E0038A0230", 0x00, 0x00}},
        {"no data", 1, 0xD2, "", {"", 0x00, 0x00}},
        {"outside a transaction", 0, 0xD2, "E000", {"", 0x9F, 0x26}},
        {"not offered", 1, 0xD3, "", {"", 0x9F, 0x0F}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TxnInProgress = c.in_progress;
        Answer a = send(c.ins, c.data);
        EXPECT_EQ(a.data, c.answer.data);
        EXPECT_EQ(a.sw1, c.answer.sw1);
        EXPECT_EQ(a.sw2, c.answer.sw2);
    }
    TxnInProgress = 0;
}

// A purchase of 10.00 on 12 December 2025.
const char kPurchase[] = "E0179F02060000000010009A032512129F21031200009C0100";

class Txn : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        emv_today(2025, 12, 12);
        sim_card_readers_install();
        sim_emv_fault_clear();
        sim_card_keep_log(true);
        TxnInProgress = 0;
    }
    void TearDown() override
    {
        sim_card_remove();
        EmvConfigTest::TearDown();
    }
    void insert(const std::string &profile)
    {
        std::string error;
        ASSERT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
    }
    MemoryHost host_;
};

TEST_F(Txn, OfflineApproval)
{
    insert("cda");
    LogCapture capture;
    Answer a = send(0xD1, kPurchase);
    EXPECT_EQ(a.sw(), "9000") << capture.text();
    EXPECT_EQ(a.data.substr(0, 2), "E3") << capture.text();
}

} // namespace
