// Class DE: the continue command carries the host's data to a waiting
// transaction step, and is refused outside a transaction; the instructions
// not offered answer as a missing class.
#include "src/Class_EMV.h"

#include "helpers.h"
#include "src/Retail_API.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

struct Answer {
    std::string data;
    uint8_t sw1, sw2;
};

Answer send(uint8_t ins, const std::string &hex)
{
    CommandBlock cmd{};
    cmd.CLA = 0xDE;
    cmd.INS = ins;
    std::vector<uint8_t> data = hex_bytes(hex);
    cmd.Lc = (uint8_t)data.size();
    if (!data.empty())
        memcpy(cmd.data, data.data(), data.size());
    ResponseBlock resp{};
    Class_EMV(&resp, &cmd);
    return {hex_text(std::vector<uint8_t>(resp.data, resp.data + resp.len)), resp.SW1, resp.SW2};
}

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
        {"not offered", 1, 0xD1, "", {"", 0x6D, 0x00}},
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

} // namespace
