// MAC verification by the simulated security processor with the terminal's
// SRED DUKPT key: valid and invalid MACs, bad buffers, the file limit of the
// verification request, and errors that are no verdict on the MAC.
#include "src/key_manager.h"
#include "helper_build_paths.h"

#include "helpers.h"
#include "sim/simroot.h"
#include "src/helper_config_files.h"
#include "src/helper_terminal_keys.h"
#include "src/sapiwrapper.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <string>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class MacVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
    }
    SimRoot root_;
    TerminalKeys keys_{root_};
    ConfigFiles files_{root_, &keys_};
};

TEST_F(MacVerify, DataWithValidAndInvalidMac)
{
    Bytes data = {1, 2, 3, 4, 5, 6};
    Bytes mac = keys_.mac(data);
    mbuf d = {MBUF_BUFFER, 1, 6, 6, data.data()};
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0);
    EXPECT_EQ(valid, 1);
    // One bit of the data, or of the MAC, changed: refused, and no error.
    for (uint8_t *bit : {&data[0], &mac[7]}) {
        *bit ^= 0x01;
        valid = 9;
        EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0);
        EXPECT_EQ(valid, 0);
        *bit ^= 0x01;
    }
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0);
    EXPECT_EQ(valid, 1);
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
    EXPECT_EQ(verify_mac_data(nullptr, &m, &valid), KEY_MAC_FAILED);
    EXPECT_EQ(verify_mac_data(&d, nullptr, &valid), KEY_MAC_FAILED);
    EXPECT_EQ(verify_mac_data(&d, &short_mac, &valid), KEY_MAC_FAILED);
    EXPECT_EQ(verify_mac_data(&d, &word_mac, &valid), KEY_MAC_FAILED);
    EXPECT_EQ(verify_mac_data(&broken, &m, &valid), KEY_MAC_FAILED);
    EXPECT_EQ(verify_mac_data(&d, &m, nullptr), KEY_MAC_FAILED);
    EXPECT_EQ(valid, 9);
}

// A check that cannot be made is an error, never a refused MAC: the flag is
// left alone, whatever the step that failed.
TEST_F(MacVerify, ErrorsAreNoVerdict)
{
    Bytes data = {1, 2, 3, 4};
    Bytes mac = keys_.mac(data); // loads the key the check uses
    mbuf d = {MBUF_BUFFER, 1, 4, 4, data.data()};
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    struct Case {
        const char *name;
        std::function<void()> fault, undo;
        int result;
    } cases[] = {
        {"the processor fails the check",
         [&] { keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_MAC_VERIFY); }, [] {},
         KEY_MAC_FAILED},
        {"the device cannot be opened", [&] { keys_.sapi().fail_open(ENOENT); },
         [&] { keys_.sapi().fail_open(0); }, KEY_MAC_FAILED},
        {"no key loaded and the load refused",
         [&] {
             init_sred_key_status();
             keys_.processor().refuse_next(SAPI_ERR_DUKPT_CORRUPT, SAPI_OP_KEY_LOAD);
         },
         [] {}, KEY_DUKPT_LOAD_FAILED},
        {"no MAC support", [&] { set_mac_support(0); }, [&] { set_mac_support(1); },
         KEY_NO_MAC_SUPPORT},
    };
    for (const Case &c : cases) {
        c.fault();
        uint8_t valid = 9;
        EXPECT_EQ(verify_mac_data(&d, &m, &valid), c.result) << c.name;
        EXPECT_EQ(valid, 9) << c.name;
        c.undo();
    }
    // With the faults gone the same MAC verifies (with a fresh key: the MAC
    // of the key loaded before no longer fits).
    uint8_t valid = 9;
    Bytes fresh = keys_.mac(data);
    memcpy(mac.data(), fresh.data(), 8);
    EXPECT_EQ(verify_mac_data(&d, &m, &valid), 0);
    EXPECT_EQ(valid, 1);
}

struct FileCase {
    const char *name;
    size_t size; // content size; SIZE_MAX: no file
    int result;
};

class MacFile : public MacVerify, public ::testing::WithParamInterface<FileCase> {};

// The file limit is what one verification request carries beside an 8-byte
// MAC: 4096 - 9 - 8 bytes.
TEST_P(MacFile, WholeFileUpToWhatTheRequestCarries)
{
    const FileCase &c = GetParam();
    const std::string path = "/home/zazu-zavu/data.bin";
    Bytes mac(8, 0);
    if (c.size != SIZE_MAX) {
        std::string content(c.size, 'x');
        files_.write(path, content);
        mac = keys_.mac(Bytes(content.begin(), content.end()));
    }
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    uint8_t valid = 9;
    LogCapture log;
    EXPECT_EQ(verify_mac_file(path.c_str(), &m, &valid), c.result);
    EXPECT_EQ(valid, c.result == 0 ? 1 : 9);
    EXPECT_EQ(log.text().find("Error file size too large for MAC\n") != std::string::npos,
              c.size != SIZE_MAX && c.size > 4079);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MacFile,
    ::testing::Values(FileCase{"Empty", 0, 0}, FileCase{"Small", 100, 0},
                      FileCase{"AtTheLimit", 4079, 0},
                      FileCase{"OverTheLimit", 4080, KEY_MAC_FAILED},
                      FileCase{"Missing", SIZE_MAX, KEY_MAC_FAILED}),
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
    EXPECT_EQ(verify_mac_file("/home/zazu-zavu", &m, &valid), KEY_MAC_FAILED);
}

// The host's tool makes companions the terminal accepts: the KSN the terminal
// reports for its next MAC, the key derived from the BDK.
TEST_F(MacVerify, SigningToolMakesAcceptedCompanions)
{
    const std::string path = "/home/zazu-zavu/b.cfg";
    files_.write(path, "[VQX]\nsleep=30\n");
    uint8_t ksn[10];
    ASSERT_EQ(get_ksn_for_mac(ksn), 0);
    std::string cmd = std::string(VQX_BINARY_DIR) + "/vqx-mac-sign --ksn " +
                      hex_text(Bytes(ksn, ksn + 10)) + " " + root_.path() + path;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string mac = files_.read(path + ".mac");
    ASSERT_EQ(mac.size(), 8u);
    mbuf m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_file(path.c_str(), &m, &valid), 0);
    EXPECT_EQ(valid, 1);
    // Another BDK gives a companion the terminal refuses; a bad KSN is a usage error.
    cmd = std::string(VQX_BINARY_DIR) + "/vqx-mac-sign --bdk " + std::string(32, '1') +
          " --ksn " + hex_text(Bytes(ksn, ksn + 10)) + " " + root_.path() + path;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    mac = files_.read(path + ".mac");
    m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
    EXPECT_EQ(verify_mac_file(path.c_str(), &m, &valid), 0);
    EXPECT_EQ(valid, 0);
    cmd = std::string(VQX_BINARY_DIR) + "/vqx-mac-sign --ksn 12 " + root_.path() + path +
          " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 2);

    // The BDK from a file or standard input, never the command line: the
    // test BDK gives an accepted companion again; a file holding anything
    // else writes none.
    struct Case {
        const char *name, *input, *file; // file: the BDK file's content (nullptr: stdin)
        int exit_code;
        uint8_t valid;
    } cases[] = {
        {"another BDK in a file", "", "11111111111111111111111111111111\n", 0, 0},
        {"31 digits on standard input", "0123456789ABCDEFFEDCBA987654321", nullptr, 1, 0},
        {"two keys in a file", "", "0123456789ABCDEFFEDCBA9876543210 00", 1, 0},
        {"the test BDK on standard input", "0123456789ABCDEFFEDCBA9876543210\\n", nullptr, 0, 1},
        {"another BDK in a file again", "", "11111111111111111111111111111111", 0, 0},
        {"the test BDK in a file", "", "0123456789ABCDEFFEDCBA9876543210", 0, 1},
    };
    for (const Case &c : cases) {
        std::string source = "-";
        if (c.file != nullptr) {
            files_.write("/tmp/bdk.txt", c.file);
            source = root_.path() + "/tmp/bdk.txt";
        }
        cmd = std::string("printf '") + c.input + "' | " + VQX_BINARY_DIR +
              "/vqx-mac-sign --bdk-file " + source + " --ksn " + hex_text(Bytes(ksn, ksn + 10)) +
              " " + root_.path() + path + " 2>/dev/null";
        EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), c.exit_code) << c.name;
        mac = files_.read(path + ".mac");
        m = {MBUF_BUFFER, 1, 8, 8, mac.data()};
        valid = 9;
        EXPECT_EQ(verify_mac_file(path.c_str(), &m, &valid), 0) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
    }
}

} // namespace
