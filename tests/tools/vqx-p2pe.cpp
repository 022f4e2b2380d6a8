// vqx-p2pe against cipher text made here with the tests' own DUKPT: the plain
// TLVs come back for the key of the KSN given, and bad input is refused.
#include "helper_dukpt_oracle.h"
#include "helper_process.h"

#include <gtest/gtest.h>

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

// The plain data is the record only when whole TLVs are followed by zeros
// alone: a right key that opens something else is refused all the same.
TEST(VqxP2pe, PlainDataThatIsNoRecordIsRefused)
{
    const std::string ksn = "FFFF9876543210E00001";
    struct Case {
        const char *plain;
        int status;
    } cases[] = {
        {"5A081234567890123456", 0},             // a TLV, then zero padding
        {"5A0E1234567890123456789012345678", 0}, // a TLV filling the blocks
        {"5A081234567890123456000000000001", 1}, // a non-zero byte in the padding
        {"5A201234567890123456", 1},             // a value past the end
        {"0000000000000000", 1},                 // nothing but padding
    };
    for (const Case &c : cases) {
        std::string plain = c.plain;
        while (plain.size() % 16 != 0)
            plain += "00";
        ChildProcess tool(
            {built_program("vqx-p2pe"), "--bdk", kBdk, "--ksn", ksn, encrypted(ksn, plain)});
        EXPECT_EQ(tool.wait(10000), c.status) << c.plain << " " << tool.err();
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
