// vqx-p2pe against cipher text made here with the tests' own DUKPT: the plain
// TLVs come back for the key of the KSN given, and bad input is refused.
#include "helper_dukpt_oracle.h"
#include "helper_process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using dukpt_oracle::Bytes;

const char kBdk[] = "0123456789ABCDEFFEDCBA9876543210";

// Data of the test BDK's device at ksn, as the terminal encrypts it.
std::string encrypted(const std::string &ksn, const std::string &plain)
{
    dukpt_oracle::Key key = dukpt_oracle::data_key(
        dukpt_oracle::transaction_key(dukpt_oracle::key_of(kBdk), dukpt_oracle::from_hex(ksn)));
    return dukpt_oracle::to_hex(dukpt_oracle::tdes_cbc(key, dukpt_oracle::from_hex(plain)));
}

TEST(VqxP2pe, OpensTheDataOfTheKsnGiven)
{
    struct Case {
        const char *ksn;
        const char *plain; // the TLVs, zero-padded
        const char *tree;  // what the tool prints of them
    } cases[] = {
        {"FFFF9876543210E00001", "5A0812345678901234560000000000000000",
         "  5A (8): 12 34 56 78 90 12 34 56\n"},
        {"FFFF9876543210E00012",
         "5A081234567890123456570C4761739001010010D2212201",
         "  5A (8): 12 34 56 78 90 12 34 56\n"
         "  57 (12): 47 61 73 90 01 01 00 10 D2 21 22 01\n"},
    };
    for (const Case &c : cases) {
        std::string plain = c.plain;
        while (plain.size() % 16 != 0)
            plain += "00";
        ChildProcess tool({built_program("vqx-p2pe"), "--bdk", kBdk, "--ksn", c.ksn,
                           encrypted(c.ksn, plain)});
        ASSERT_EQ(tool.wait(10000), 0) << tool.err();
        std::string out = tool.out();
        EXPECT_NE(out.find(c.tree), std::string::npos) << out;
        // With the KSN of another transaction, or another BDK, the data does
        // not come back: the tool says so and fails, printing nothing.
        const std::string other_ksn = std::string(c.ksn).substr(0, 19) + "3";
        const std::string other_bdk = "1" + std::string(kBdk).substr(1);
        for (const auto &[bdk, ksn] : {std::make_pair(std::string(kBdk), other_ksn),
                                       std::make_pair(other_bdk, std::string(c.ksn))}) {
            ChildProcess wrong({built_program("vqx-p2pe"), "--bdk", bdk, "--ksn", ksn,
                                encrypted(c.ksn, plain)});
            EXPECT_EQ(wrong.wait(10000), 1) << bdk << " " << ksn;
            EXPECT_EQ(wrong.out(), "");
            EXPECT_NE(wrong.err().find("does not open as BER-TLV"), std::string::npos)
                << wrong.err();
        }
    }
}

// The plain data opens as a record when whole TLVs are followed by zeros
// alone, as a card's answer (the terminal seals the whole answer) when it
// ends in a status word before fewer than 8 zeros: printed in hex alone.
// Anything else is refused, whatever the key.
TEST(VqxP2pe, PlainDataOpensAsARecordOrACardsAnswer)
{
    const std::string ksn = "FFFF9876543210E00001";
    const std::string answer = "  not BER-TLV: a card's answer, status word last, then 00 padding\n";
    struct Case {
        const char *plain; // zero-padded to a multiple of 8 bytes here
        int status;
        std::string out;
    } cases[] = {
        {"5A081234567890123456", 0,
         "plain: 5A 08 12 34 56 78 90 12 34 56 00 00 00 00 00 00\n"
         "  5A (8): 12 34 56 78 90 12 34 56\n"},                      // a TLV, then zero padding
        {"5A0E1234567890123456789012345678", 0, ""},                  // a TLV filling the blocks
        {"5A081234567890123456000000000001", 1, ""},                  // a non-zero byte in the padding
        {"5A201234567890123456", 1, ""},                              // a value past the end
        {"0000000000000000", 1, ""},                                  // nothing but padding
        {"0D0E0F9000", 0, "plain: 0D 0E 0F 90 00 00 00 00\n" + answer}, // a tag's answer
        {"0102030405066A82", 0, "plain: 01 02 03 04 05 06 6A 82\n" + answer}, // no padding
        // SW1 61 to 6F and 90 to 9F, the status word just before the padding
        // (0D 7F: an element longer than the data, never a record)
        {"0D7F03040506 6000", 1, ""},
        {"0D7F03040506 6100", 0, ""},
        {"0D7F03040506 6F00", 0, ""},
        {"0D7F03040506 7000", 1, ""},
        {"0D7F03040506 8F00", 1, ""},
        {"0D7F03040506 9000", 0, ""},
        {"0D7F03040506 9F00", 0, ""},
        {"0D7F03040506 A000", 1, ""},
        // at most 7 bytes of padding, all zero
        {"0D7F0304050607 9F00 00000000000000", 0, ""},
        {"0D7F03040506 9F00 0000000000000000", 1, ""},
        {"0D7F0304050607 9F00 01000000000000", 1, ""},
    };
    for (const Case &c : cases) {
        std::string plain = c.plain;
        plain.erase(std::remove(plain.begin(), plain.end(), ' '), plain.end());
        while (plain.size() % 16 != 0)
            plain += "00";
        ChildProcess tool(
            {built_program("vqx-p2pe"), "--bdk", kBdk, "--ksn", ksn, encrypted(ksn, plain)});
        EXPECT_EQ(tool.wait(10000), c.status) << c.plain << " " << tool.err();
        if (c.status != 0) {
            EXPECT_EQ(tool.out(), "") << c.plain;
            EXPECT_NE(tool.err().find("a wrong BDK or KSN"), std::string::npos) << tool.err();
        } else if (!c.out.empty()) {
            EXPECT_EQ(tool.out(), c.out) << c.plain;
        }
    }
}

TEST(VqxP2pe, BadInputIsRefused)
{
    const std::string ksn = "FFFF9876543210E00001";
    const std::string cipher = encrypted(ksn, "5A081234567890123456000000000000");
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--ksn", ksn, cipher}, "no --bdk"},
        {{"--bdk", kBdk, cipher}, "no --ksn"},
        {{"--bdk", "0123", "--ksn", ksn, cipher}, "32 hex digits"},
        {{"--bdk", kBdk, "--ksn", "FFFF98", cipher}, "20 hex digits"},
        {{"--bdk", kBdk, "--ksn", ksn, cipher.substr(0, 30)}, "8-byte blocks"},
        {{"--bdk", kBdk, "--ksn", ksn, "ZZ"}, "8-byte blocks"},
        {{"--bdk", kBdk, "--ksn", ksn}, "8-byte blocks"},
        {{"--bdk", kBdk, "--ksn"}, "needs a value"},
        {{"--bogus"}, "unknown option"},
    };
    for (auto &c : cases) {
        c.args.insert(c.args.begin(), built_program("vqx-p2pe"));
        ChildProcess tool(c.args);
        EXPECT_EQ(tool.wait(10000), 2);
        EXPECT_NE(tool.err().find(c.error), std::string::npos) << tool.err();
        EXPECT_TRUE(tool.out().empty());
    }
}

} // namespace
