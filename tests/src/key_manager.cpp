// MAC verification through the simulated security processor: valid and invalid
// MACs, bad buffers, the 4096-byte file limit and a processor that fails.
#include "src/key_manager.h"

#include "sim/sim_secproc.h"
#include "sim/simroot.h"
#include "src/helper_config_files.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

class MacVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_secproc_install();
    }
    SimRoot root_;
    ConfigFiles files_{root_};
};

TEST_F(MacVerify, DataWithValidAndInvalidMac)
{
    uint8_t data[] = {1, 2, 3, 4, 5, 6};
    uint8_t mac[8];
    ASSERT_EQ(sim_mac_sign(data, sizeof data, mac), 0);
    mbuf d = {MBUF_BUFFER, 1, sizeof data, sizeof data, data};
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac};
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0);
    EXPECT_EQ(valid, 1);
    data[0] ^= 0x80;
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0); // a refused MAC is no error
    EXPECT_EQ(valid, 0);
}

TEST_F(MacVerify, BadBuffersAnswer29)
{
    uint8_t data[4] = {}, mac[8] = {}, words[32] = {};
    mbuf d = {MBUF_BUFFER, 1, 4, 4, data};
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac};
    mbuf short_mac = {MBUF_BUFFER, 1, 7, 8, mac};
    mbuf word_mac = {MBUF_BUFFER, 4, 2, 8, words};
    mbuf broken = {0x12345678, 1, 4, 4, data};
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_data(nullptr, &m, &valid), KM_INVALID_PARAMETER);
    EXPECT_EQ(verify_mac_data(&d, nullptr, &valid), KM_INVALID_PARAMETER);
    EXPECT_EQ(verify_mac_data(&d, &short_mac, &valid), KM_INVALID_PARAMETER);
    EXPECT_EQ(verify_mac_data(&d, &word_mac, &valid), KM_INVALID_PARAMETER);
    EXPECT_EQ(verify_mac_data(&broken, &m, &valid), KM_INVALID_PARAMETER);
    EXPECT_EQ(verify_mac_data(&d, &m, nullptr), KM_INVALID_PARAMETER);
    EXPECT_EQ(valid, 9);
}

TEST_F(MacVerify, ProcessorFailureLeavesTheFlag)
{
    uint8_t data[4] = {}, mac[8];
    ASSERT_EQ(sim_mac_sign(data, sizeof data, mac), 0);
    mbuf d = {MBUF_BUFFER, 1, 4, 4, data};
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac};
    sim_secproc_fail(true);
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), KM_KEY_LOAD_FAILED);
    EXPECT_EQ(valid, 9);
}

struct FileCase {
    const char *name;
    size_t size;      // content size; SIZE_MAX: no file
    int result;
    int valid;        // expected flag when result is 0
};

class MacFile : public MacVerify, public ::testing::WithParamInterface<FileCase> {};

TEST_P(MacFile, WholeFileUpTo4096Bytes)
{
    const FileCase &c = GetParam();
    const std::string path = "/home/zazu-zavu/data.bin";
    uint8_t mac[8] = {};
    if (c.size != SIZE_MAX) {
        std::string content(c.size, 'x');
        files_.write(path, content);
        ASSERT_EQ(sim_mac_sign(reinterpret_cast<const uint8_t *>(content.data()),
                               content.size(), mac),
                  0);
    }
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac};
    uint8_t valid = 9;
    testing::internal::CaptureStdout();
    EXPECT_EQ(verify_mac_file(path.c_str(), &m, &valid), c.result);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.result == 0) {
        EXPECT_EQ(valid, c.valid);
    }
    if (c.size > 4096 && c.size != SIZE_MAX) {
        EXPECT_NE(out.find("Error file size too large for MAC\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MacFile,
    ::testing::Values(FileCase{"Empty", 0, 0, 1}, FileCase{"Small", 100, 0, 1},
                      FileCase{"AtTheLimit", 4096, 0, 1},
                      FileCase{"OverTheLimit", 4097, KM_INVALID_PARAMETER, 0},
                      FileCase{"Missing", SIZE_MAX, KM_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<FileCase> &i) { return i.param.name; });

TEST_F(MacVerify, FileMacOfOtherContentIsInvalid)
{
    files_.write("/home/zazu-zavu/a.cfg", "[VQX]\ndisplayinit=1\n");
    files_.mac("/home/zazu-zavu/a.cfg");
    std::string mac = files_.read("/home/zazu-zavu/a.cfg.mac");
    ASSERT_EQ(mac.size(), 8u);
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_file("/home/zazu-zavu/a.cfg", &m, &valid), 0);
    EXPECT_EQ(valid, 1);
    files_.write("/home/zazu-zavu/a.cfg", "[VQX]\ndisplayinit=0\n");
    EXPECT_EQ(verify_mac_file("/home/zazu-zavu/a.cfg", &m, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(verify_mac_file("/home/zazu-zavu", &m, &valid), KM_INVALID_PARAMETER);
}

} // namespace
