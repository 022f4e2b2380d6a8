// The key store and the DUKPT keys against the simulated security processor:
// start-up, MAC support, key status, IKSN files, the published PIN block
// through get_encrypted_pin_block, the SRED key state, an oracle that
// decrypts what the terminal produced, failures that change nothing, and
// crash-safe DUKPT saves.
#include "src/dukpt_keys.h"
#include "src/key_manager.h"

#include "core/allocator_hooks.h"
#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "sim/simroot.h"
#include "src/helper_terminal_keys.h"
#include "src/Retail_API.h"
#include "src/sapiwrapper.h"
#include "src/utils.h"

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kInstalled = TerminalKeys::kInstalled;
const std::string kSredInfo = kInstalled + "dukpt-sred-info-0001.mpk";

std::string hex10(const uint8_t *ksn)
{
    return hex_text(Bytes(ksn, ksn + 10));
}

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
    }
    void os_version(const std::string &v)
    {
        ASSERT_TRUE(write_file(at("/proc/cpuinfo"), "Hardware\t: R800\nSerial\t\t: 1234567890abcdef\n"
                                                    "Software\t: R800-tavixos-V" + v + "\n"));
    }
    std::string at(const std::string &p) { return root_.path() + p; }
    bool exists(const std::string &p) { return access(at(p).c_str(), F_OK) == 0; }
    mode_t mode_of(const std::string &p)
    {
        struct stat st = {};
        EXPECT_EQ(stat(at(p).c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }

    SimRoot root_;
    TerminalKeys keys_{root_, TerminalKeys::Setup::Devices};
};

// A store with its start-up done, for the key operations.
class StartedStore : public KeyStore {
protected:
    void SetUp() override
    {
        KeyStore::SetUp();
        ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    }
};

TEST_F(KeyStore, StartUpOnAnEmptyAndAnExistingStore)
{
    EXPECT_EQ(check_key_store_dir(), 1);
    KeyStatus st;
    EXPECT_EQ(get_key_status(&st, nullptr, nullptr), 1) << "no store yet";
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_STREQ(installed_keys_path, kInstalled.c_str());
    // Folders private to the application, and so are its files.
    EXPECT_EQ(mode_of("/home/zazu-zavu/key-store"), 0700u);
    EXPECT_EQ(mode_of(kInstalled), 0700u);
    EXPECT_EQ(read_file(at(kInstalled + "dukpt-load-count")), "0\n");
    for (const std::string &f : {kInstalled + "dukpt-load-count",
                                 kInstalled + SAPI_WORKAROUND_KEY_NAME,
                                 std::string(KEY_STORE_DIR) + OS_MAC_SUPPORT_FLAG_FILE})
        EXPECT_EQ(mode_of(f), 0600u) << f;
    EXPECT_EQ(get_mac_support(), 1);
    EXPECT_GT(read_file(at(kInstalled + SAPI_WORKAROUND_KEY_NAME)).size(), 16u);

    // A second start-up keeps the count, the workaround key and resets the SRED state.
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-load-count"), "5\n"));
    sred_key_status.loaded = 1;
    keys_.processor().clear_requests();
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_EQ(read_file(at(kInstalled + "dukpt-load-count")), "5\n");
    EXPECT_TRUE(keys_.processor().requests().empty()) << "the workaround key is kept";
    EXPECT_EQ(sred_key_status.loaded, 0);
}

TEST_F(KeyStore, StartUpFailures)
{
    // The workaround key cannot be made: the start-up fails, the paths stay set.
    keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_KEY_GENERATE);
    LogCapture log;
    EXPECT_EQ(set_key_store_dir(KEY_STORE_DIR), 1);
    EXPECT_NE(log.text().find("Failed to generate SAPI Prep key"), std::string::npos);
    EXPECT_STREQ(installed_keys_path, kInstalled.c_str());
    // No readable operating-system version fails it too.
    ASSERT_TRUE(write_file(at("/proc/cpuinfo"), "Hardware\t: R800\n"));
    EXPECT_EQ(set_key_store_dir(KEY_STORE_DIR), 1);
    EXPECT_NE(log.text().find("Error: Failed to get OS version and Name\n"), std::string::npos);
}

TEST_F(KeyStore, MacSupportByOperatingSystemVersion)
{
    struct Case {
        const char *version;
        int support;
    } cases[] = {{"B9-1", 0}, {"C1-0", 1}, {"c1-0", 1}, {"a1-0", 1}, {"A1-0", 0},
                 {"7-1", 1},  {"9-0", 1},  {"6-9", 0},  {"1-0", 0},  {"-1", 0}};
    for (const Case &c : cases) {
        os_version(c.version);
        ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0) << c.version;
        EXPECT_EQ(get_mac_support(), c.support) << c.version;
        EXPECT_EQ(exists(std::string(KEY_STORE_DIR) + OS_MAC_SUPPORT_FLAG_FILE), c.support == 1)
            << c.version;
    }
}

TEST_F(KeyStore, PathLimits)
{
    LogCapture log;
    EXPECT_EQ(set_key_store_dir(nullptr), 1);
    EXPECT_NE(log.text().find("Error: Invalid argument\n"), std::string::npos);
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_EQ(set_key_store_dir(("/" + std::string(255, 'a')).c_str()), 1);
    EXPECT_STREQ(key_store_dir, KEY_STORE_DIR) << "refused before anything is stored";
    EXPECT_NE(log.text().find("Error: Failed to store key dir\n"), std::string::npos);
    // Room for the folder but not for installed-keys/ and its longest file name.
    std::string deep = "/tmp/" + std::string(207, 'k') + "/";
    ASSERT_LT(deep.size(), 256u);
    EXPECT_EQ(set_key_store_dir(deep.c_str()), 1);
    EXPECT_NE(log.text().find("Error: failed to create installed key path.\n"), std::string::npos);
    // One character shorter fits: the longest name ends at the last byte.
    std::string fits = "/tmp/" + std::string(206, 'k') + "/";
    EXPECT_EQ(set_key_store_dir(fits.c_str()), 0);
}

TEST_F(StartedStore, KeyStatusCases)
{
    KeyStatus st;
    memset(&st, 7, sizeof st);
    ASSERT_EQ(get_key_status(&st, nullptr, nullptr), 0);
    EXPECT_EQ(st.temp_keyload_cert + st.pin_key + st.pin_key_info + st.sred_key +
                  st.sred_key_info + st.rsa_date_sign_key,
              0);
    EXPECT_EQ(get_key_status(nullptr, nullptr, nullptr), 1);

    ASSERT_TRUE(keys_.install("dukpt-pin", 2));
    ASSERT_TRUE(keys_.install("dukpt-pin", 1));
    ASSERT_TRUE(keys_.install("dukpt-sred", 3));
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-sred-01.mpk"), "x")); // not four digits
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-pin-info-0001.mpk"), "block"));
    ASSERT_TRUE(write_file(at(kInstalled + "temp-keyload.crt"), "c"));
    ASSERT_TRUE(write_file(at(kInstalled + "rsa-date-sign-0001.mpk"), "k"));
    mstr sred = {MSTR_HEAP, 0, 0, nullptr}, pin = {MSTR_HEAP, 0, 0, nullptr};
    ASSERT_EQ(get_key_status(&st, &sred, &pin), 0);
    EXPECT_EQ(st.temp_keyload_cert, 1);
    EXPECT_EQ(st.pin_key, 1);
    EXPECT_EQ(st.pin_key_info, 1) << "the first PIN key in sorted order has its block";
    EXPECT_EQ(st.sred_key, 1);
    EXPECT_EQ(st.sred_key_info, 0);
    EXPECT_EQ(st.rsa_date_sign_key, 1);
    EXPECT_EQ(std::string(mstr_get(&pin)), kInstalled + "dukpt-pin-0001.mpk");
    EXPECT_EQ(std::string(mstr_get(&sred)), kInstalled + "dukpt-sred-0003.mpk");
    mstr_destroy(&sred);
    mstr_destroy(&pin);

    // Two date-signing keys, or two SRED keys, are too many.
    ASSERT_TRUE(write_file(at(kInstalled + "rsa-date-sign-0002.mpk"), "k"));
    EXPECT_EQ(get_key_status(&st, nullptr, nullptr), KEY_TOO_MANY);
    unlink(at(kInstalled + "rsa-date-sign-0002.mpk").c_str());
    ASSERT_TRUE(keys_.install("dukpt-sred", 4));
    EXPECT_EQ(get_key_status(&st, nullptr, nullptr), KEY_TOO_MANY);

    // A missing certificate of the chain is returned as it is, nothing filled.
    unlink(at("/usr/local/share/certs/terminal.crt").c_str());
    memset(&st, 7, sizeof st);
    EXPECT_EQ(get_key_status(&st, nullptr, nullptr), KEY_NO_TERMINAL_CERT);
    EXPECT_EQ(st.pin_key, 7) << "nothing filled";
}

TEST_F(StartedStore, CertificateChainInOrder)
{
    const char *chain[] = {"/usr/ssl/cert.pem", "/usr/local/share/certs/prod-sign.crt",
                           "/usr/local/share/certs/terminal.crt",
                           "/usr/local/share/certs/keysign-zazu-zavu.crt"};
    EXPECT_EQ(check_installed_key_chain(), 0);
    // Removed from the last to the first, each missing one is the first reported.
    for (int i = 3; i >= 0; i--) {
        unlink(at(chain[i]).c_str());
        EXPECT_EQ(check_installed_key_chain(), KEY_NO_TAVIX_CERT + i) << chain[i];
    }
}

// Names are taken from the base name of a key file, never from the folders
// above it (the root's own path has dashes and digits too).
TEST(KeyFileNames, BaseNameOnly)
{
    struct Case {
        const char *path;
        int offset, acquirer;
        const char *info; // nullptr: no name
    } cases[] = {
        {"/k/dukpt-sred-0001.mpk", 11, 1, "/k/dukpt-sred-info-0001.mpk"},
        {"/k/dukpt-pin-0099.mpk", 10, 99, "/k/dukpt-pin-info-0099.mpk"},
        {"/k/dukpt-pin-0100.mpk", 10, -1, "/k/dukpt-pin-info-0100.mpk"},
        {"/k/dukpt-pin-0000.mpk", 10, -1, "/k/dukpt-pin-info-0000.mpk"},
        {"/tmp/root-0007/dukpt-pin-0001/key.mpk", 10, -1, nullptr},
        {"/tmp/a-1.b/keympk", 0, -1, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(key_file_acquirer(c.path, c.offset), c.acquirer) << c.path;
        char info[KEY_PATH_MAX];
        int rc = get_dukpt_info_file_name(c.path, info, sizeof info);
        EXPECT_EQ(rc == 0, c.info != nullptr) << c.path;
        if (rc == 0 && c.info != nullptr) {
            EXPECT_STREQ(info, c.info);
        }
    }
    char iksn[KEY_PATH_MAX];
    ASSERT_EQ(get_dukpt_iksn_file_name("/k/dukpt-sred-0001.tr31", iksn, sizeof iksn), 0);
    EXPECT_STREQ(iksn, "/k/dukpt-sred-iksn-0001.txt");
}

TEST_F(StartedStore, SuggestedIksn)
{
    char text[21];
    struct Case {
        const char *serial;
        int count, rc;
        const char *iksn;
    } cases[] = {
        {"1234567890", 0, 0, "FFFFFF26580B48000000"},
        {"1234567890", 37, 0, "FFFFFF26580B48A00000"},
        {"12ab34567890", 0, 0, "FFFFFF26580B48000000"}, // letters skipped
        {"123456789012", 0, 0, nullptr},                // twelve digits fit
        {"1234567890123", 0, 1, nullptr},               // a thirteenth does not
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dukpt_create_iksn(text, c.serial, c.count), c.rc) << c.serial;
        if (c.iksn != nullptr) {
            EXPECT_STREQ(text, c.iksn) << c.serial;
        }
    }
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-load-count"), "37\n"));
    ASSERT_EQ(export_dukpt_iksn("/tmp/suggested-iksn.txt"), 0);
    EXPECT_EQ(read_file(at(kInstalled + "dukpt-load-count")), "38\n");
    // the serial's first ten characters: "1234567890"
    EXPECT_EQ(read_file(at("/tmp/suggested-iksn.txt")), "IKSN: FFFFFF26580B48A00000\n");
    int count = 0;
    ASSERT_EQ(get_dukpt_load_count(&count), 0);
    EXPECT_EQ(count, 38);
}

TEST_F(StartedStore, IksnFiles)
{
    struct Case {
        const char *content;
        int rc;
    } cases[] = {
        {"IKSN: FFFF9876543210E00000\n", 0},
        {"IKSN: ffff9876543210e00000", 0},
        {"IKSN: FFFF9876543210E0000\n", KEY_BAD_IKSN}, // 19 digits and the newline
        {"IKSN: FFFF9876543210E0000", KEY_BAD_IKSN},
        {"KSN:  FFFF9876543210E00000\n", KEY_BAD_IKSN},
        {"IKSN: FFFF9876543210G00000\n", KEY_BAD_IKSN},
        {"", KEY_BAD_IKSN},
        // the line the reader uses is the one checked: the last IKSN line
        {"IKSN: FFFF9876543210E00000\nIKSN: XX\n", KEY_BAD_IKSN},
        {"IKSN: XX\nIKSN: FFFF9876543210E00000\n", 0},
        {"# comment\nIKSN: FFFF9876543210E00000\n", 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(at("/tmp/x-iksn-0001.txt"), c.content));
        EXPECT_EQ(validate_IKSN("/tmp/x-iksn-0001.txt"), c.rc) << c.content;
        uint8_t iksn[10];
        EXPECT_EQ(get_iksn_from_file("/tmp/x-0001.mpk", iksn) == 0, c.rc == 0) << c.content;
    }
    LogCapture log;
    ASSERT_TRUE(write_file(at("/tmp/x-iksn-0001.txt"), "IKSN: FFFF9876543210E0000\n"));
    EXPECT_EQ(validate_IKSN("/tmp/x-iksn-0001.txt"), KEY_BAD_IKSN);
    EXPECT_NE(log.text().find("Invalid character 0A found inside key string at position 26\n"),
              std::string::npos);

    // Installation: copied into installed-keys (private) and removed from the store.
    const std::string tr31 = std::string(KEY_STORE_DIR) + "dukpt-sred-0002.tr31";
    const std::string supplied = std::string(KEY_STORE_DIR) + "dukpt-sred-iksn-0002.txt";
    EXPECT_EQ(install_dukpt_iksn(tr31.c_str(), installed_keys_path), KEY_NO_IKSN);
    ASSERT_TRUE(write_file(at(supplied), "IKSN: FFFF98765432\n"));
    EXPECT_EQ(install_dukpt_iksn(tr31.c_str(), installed_keys_path), KEY_BAD_IKSN);
    EXPECT_TRUE(exists(supplied));
    ASSERT_TRUE(write_file(at(supplied), "IKSN: FFFF9876543210E00000\n"));
    EXPECT_EQ(install_dukpt_iksn(tr31.c_str(), installed_keys_path), 0);
    EXPECT_FALSE(exists(supplied));
    EXPECT_EQ(read_file(at(kInstalled + "dukpt-sred-iksn-0002.txt")),
              "IKSN: FFFF9876543210E00000\n");
    EXPECT_EQ(mode_of(kInstalled + "dukpt-sred-iksn-0002.txt"), 0600u);

    // Removal: the IKSN file must exist; the info file may.
    const std::string key = kInstalled + "dukpt-sred-0002.mpk";
    EXPECT_EQ(uninstall_dukpt_info(key.c_str()), 0);
    EXPECT_EQ(uninstall_dukpt_iksn(key.c_str()), 0);
    EXPECT_EQ(uninstall_dukpt_iksn(key.c_str()), 1);
}

// The published vector: the X9.24-1 test IPEK, PIN 1234, PAN 4012345678909.
TEST_F(StartedStore, PublishedPinBlockThroughTheKeyStore)
{
    ASSERT_TRUE(keys_.install("dukpt-pin", 1));
    uint8_t block[32], ksn[10];
    int len = sizeof block;
    keys_.processor().set_pin("1234");
    EXPECT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), KEY_NOT_PCI_PIN);
    ASSERT_TRUE(write_file(at(kInstalled + "PIN-0001"), ""));
    ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), 0);
    EXPECT_EQ(hex_text(Bytes(block, block + len)), "1B9C1845EB993A7A");
    EXPECT_EQ(hex10(ksn), "FFFF9876543210E00001");
    EXPECT_TRUE(exists(kInstalled + "dukpt-pin-info-0001.mpk"));
    EXPECT_EQ(mode_of(kInstalled + "dukpt-pin-info-0001.mpk"), 0600u);

    // Two PIN keys: 19 before the certificate chain is looked at.
    ASSERT_TRUE(keys_.install("dukpt-pin", 2));
    unlink(at("/usr/local/share/certs/terminal.crt").c_str());
    len = sizeof block;
    EXPECT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), KEY_TOO_MANY);
}

// The published data-key vector of X9.24-1 (2009): SRED data leaves the
// terminal under the data encryption key, which a host following the
// standard derives -- here the tests' own derivation, checked against the
// published keys first.
TEST_F(StartedStore, PublishedDataKeyVectorThroughSredEncryption)
{
    using namespace dukpt_oracle;
    const Bytes first = from_hex("FFFF9876543210E00001");
    const Key key = transaction_key(kTestBdk, first);
    ASSERT_EQ(to_hex(key), "042666B49184CFA368DE9628D0397BC9");
    ASSERT_EQ(to_hex(pin_key(key)), "042666B49184CF5C68DE9628D0397B36");
    ASSERT_EQ(to_hex(mac_key(key)), "042666B4918430A368DE9628D03984C9");
    ASSERT_EQ(to_hex(data_key(key)), "448D3F076D8304036A55A3D7E0055A78");

    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    Bytes data = from_hex("000102030405060708090A0B0C0D0E0F");
    uint8_t ksn[10];
    int n = 0;
    ASSERT_EQ(encrypt_sred_data(data.data(), (int)data.size(), data.data(), &n, ksn), 0);
    EXPECT_EQ(hex10(ksn), "FFFF9876543210E00001");
    EXPECT_EQ(to_hex(data), "18ED3E930F1EEF0DCB2FAB5DB2DBB765");
    EXPECT_EQ(to_hex(tdes_cbc(data_key(transaction_key(kTestBdk, Bytes(ksn, ksn + 10))), data,
                           false)),
              "000102030405060708090A0B0C0D0E0F");
}

// Arguments the block request would refuse are refused before the key is
// loaded: no request reaches the processor, no KSN is spent.
TEST_F(StartedStore, BadPinBlockArgumentsSpendNoKsn)
{
    ASSERT_TRUE(keys_.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(at(kInstalled + "PIN-0001"), ""));
    uint8_t block[32], ksn[10];
    int len = sizeof block;
    keys_.processor().set_pin("1234");
    ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), 0);
    const std::string info = read_file(at(kInstalled + "dukpt-pin-info-0001.mpk"));
    struct Case {
        const char *name;
        int capacity;
        uint8_t format;
        const char *pan;
    } cases[] = {
        {"capacity under 32", 31, 0, "4012345678909"},
        {"unknown format", 32, 2, "4012345678909"},
        {"format 1 without J-Mups support", 32, 1, "4012345678909"},
        {"PAN of 8 digits", 32, 0, "40123456"},
        {"PAN with a letter", 32, 0, "40123456789A9"},
        {"no PAN", 32, 0, nullptr},
    };
    for (const Case &c : cases) {
        keys_.processor().clear_requests();
        len = c.capacity;
        EXPECT_EQ(get_encrypted_pin_block(block, &len, c.format, c.pan, ksn), KEY_FAILED)
            << c.name;
        EXPECT_TRUE(keys_.processor().requests().empty()) << c.name;
        EXPECT_EQ(read_file(at(kInstalled + "dukpt-pin-info-0001.mpk")), info) << c.name;
    }
    // The bounds themselves are accepted: 32 bytes, a PAN of 9 digits.
    len = 32;
    keys_.processor().set_pin("1234");
    ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "401234567", ksn), 0);
    EXPECT_EQ(hex10(ksn), "FFFF9876543210E00002") << "no KSN was spent before";
}

TEST_F(StartedStore, PinBlockRefusals)
{
    uint8_t block[32], ksn[10];
    int len = sizeof block;
    EXPECT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), KEY_NONE);
    // Acquirer 0 is found by the search and refused where the key is used.
    ASSERT_TRUE(keys_.install("dukpt-pin", 0));
    EXPECT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), KEY_BAD_ACQUIRER);
}

// The SRED key state: when a key is loaded and which KSN is handed out.
TEST_F(StartedStore, SredStateAndOracle)
{
    uint8_t ksn[10];
    int n = 0;
    Bytes data(16, 1);
    EXPECT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), KEY_NONE);
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));

    uint8_t ksn0[10], ksn1[10], ksn2[10];
    ASSERT_EQ(get_ksn_for_mac(ksn0), 0); // loads a key before any encryption
    EXPECT_EQ(hex10(ksn0), "FFFF9876543210E00001");
    ASSERT_EQ(get_ksn_for_mac(ksn), 0);
    EXPECT_EQ(hex10(ksn), hex10(ksn0)) << "a second query loads nothing";

    const Bytes plain = hex_bytes("5A0841111111111111115F24032512310000000000000000");
    Bytes c1 = plain, c2 = plain;
    ASSERT_EQ(encrypt_sred_data(c1.data(), (int)c1.size(), c1.data(), &n, ksn1), 0);
    EXPECT_EQ(n, (int)plain.size());
    EXPECT_EQ(hex10(ksn1), hex10(ksn0)) << "the first encryption reuses the loaded key";
    ASSERT_EQ(encrypt_sred_data(c2.data(), (int)c2.size(), c2.data(), &n, ksn2), 0);
    EXPECT_EQ(hex10(ksn2), "FFFF9876543210E00002");

    // The oracle: keys derived here from the BDK and the KSN handed out.
    for (auto [cipher, k] : {std::pair<Bytes *, uint8_t *>{&c1, ksn1}, {&c2, ksn2}}) {
        EXPECT_EQ(TerminalKeys::sred_decrypt(k, *cipher), plain);
    }

    // A MAC after them is made with the second key, and checked by the oracle.
    mbuf in = {MBUF_HEAP, 1, 0, 0, nullptr}, mac = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf_concat(&in, plain.data(), (uint32_t)plain.size());
    uint8_t mac_ksn[10] = {};
    ASSERT_EQ(generate_mac(&in, &mac, mac_ksn), 0);
    EXPECT_EQ(hex10(mac_ksn), "00000000000000000000") << "no key was loaded for it";
    ASSERT_EQ(get_ksn_for_mac(ksn), 0);
    EXPECT_EQ(hex10(ksn), hex10(ksn2));
    Bytes made((uint8_t *)mbuf_begin(&mac), (uint8_t *)mbuf_begin(&mac) + mbuf_rawsize(&mac));
    EXPECT_EQ(made, dukpt_oracle::retail_mac(dukpt_oracle::mac_key(TerminalKeys::key_at(ksn2)),
                                             plain));
    // The terminal accepts its own MAC and refuses it with one bit changed.
    uint8_t valid = 9;
    EXPECT_EQ(verify_mac_data(&in, &mac, &valid), 0);
    EXPECT_EQ(valid, 1);
    ((uint8_t *)mbuf_begin(&mac))[0] ^= 0x10;
    EXPECT_EQ(verify_mac_data(&in, &mac, &valid), 0);
    EXPECT_EQ(valid, 0);

    // After a reset of the state, the first MAC loads a key and reports its KSN.
    init_sred_key_status();
    ASSERT_EQ(generate_mac(&in, &mac, mac_ksn), 0);
    EXPECT_EQ(hex10(mac_ksn), "FFFF9876543210E00003");
    mbuf_destroy(&in);
    mbuf_destroy(&mac);
}

TEST_F(StartedStore, WithoutMacSupport)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_EQ(set_mac_support(0), 0);
    uint8_t ksn[10];
    int n = 0;
    Bytes data(8, 3);
    keys_.processor().clear_requests();
    ASSERT_EQ(encrypt_sred_data(data.data(), 8, data.data(), &n, ksn), 0);
    for (const SapiLogEntry &r : keys_.processor().requests())
        if (r.request[0] == SAPI_OP_KEY_LOAD || r.request[0] == SAPI_OP_ENCRYPT) {
            EXPECT_EQ(r.request[3], 0) << "register 0 without MAC support";
        }
    mbuf in = {MBUF_HEAP, 1, 0, 0, nullptr}, mac = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf_concat(&in, data.data(), 8);
    uint8_t valid = 9;
    EXPECT_EQ(generate_mac(&in, &mac, ksn), KEY_NO_MAC_SUPPORT);
    EXPECT_EQ(verify_mac_data(&in, &in, &valid), KEY_NO_MAC_SUPPORT);
    EXPECT_EQ(valid, 9);
    EXPECT_EQ(get_ksn_for_mac(ksn), KEY_NO_MAC_SUPPORT);
    mbuf_destroy(&in);
    mbuf_destroy(&mac);
}

// A PIN key loaded into the register the SRED key shares (register 0 without
// MAC support) takes the SRED key out: the next encryption loads a fresh SRED
// key, never encrypting under the PIN key while reporting the SRED KSN.
TEST_F(StartedStore, PinKeyInTheSharedRegisterInvalidatesTheSredState)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_TRUE(keys_.install("dukpt-pin", 2, "FFFF0000000000200000"));
    ASSERT_TRUE(write_file(at(kInstalled + "PIN-0002"), ""));
    struct Case {
        int mac_support;
        bool reloads;
    } cases[] = {{0, true}, {1, false}};
    for (const Case &c : cases) {
        ASSERT_EQ(set_mac_support(c.mac_support), 0);
        init_sred_key_status();
        uint8_t ksn1[10], ksn2[10], pin_ksn[10], block[32];
        int n = 0, len = sizeof block;
        ASSERT_EQ(get_ksn_for_mac(ksn1) == 0 || !c.mac_support, true);
        Bytes data(8, 5);
        if (!c.mac_support) { // without MAC support a first encryption loads the key
            ASSERT_EQ(encrypt_sred_data(data.data(), 8, data.data(), &n, ksn1), 0);
        }
        sred_key_status.used = 0; // as if the key were loaded but not used yet
        keys_.processor().set_pin("1234");
        ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", pin_ksn), 0);
        data.assign(8, 5);
        ASSERT_EQ(encrypt_sred_data(data.data(), 8, data.data(), &n, ksn2), 0);
        EXPECT_EQ(hex10(ksn2) != hex10(ksn1), c.reloads) << c.mac_support;
        // Whatever happened, the cipher text is under the key of the KSN reported.
        EXPECT_EQ(TerminalKeys::sred_decrypt(ksn2, data), Bytes(8, 5)) << c.mac_support;
    }
}

// Every processor failure leaves the files and the state as they were.
TEST_F(StartedStore, InjectedProcessorFailuresChangeNothing)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_TRUE(keys_.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(at(kInstalled + "PIN-0001"), ""));
    uint8_t ksn[10];
    ASSERT_EQ(get_ksn_for_mac(ksn), 0); // blocks exist, a key is loaded
    mbuf in = {MBUF_HEAP, 1, 0, 0, nullptr}, mac = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf_concat(&in, "abcdefgh", 8);
    ASSERT_EQ(generate_mac(&in, &mac, nullptr), 0);
    uint8_t block[32];
    int block_len = sizeof block;
    keys_.processor().set_pin("1234");
    ASSERT_EQ(get_encrypted_pin_block(block, &block_len, 0, "4012345678909", ksn), 0);
    Bytes data(16, 9), out(16);
    int n = 0;
    // advanced: the key's block moved on before the failure (a key was
    // loaded and its KSN is spent; going back would use it twice).
    const std::string pin_info = kInstalled + "dukpt-pin-info-0001.mpk";
    struct Op {
        const char *name;
        uint8_t refused_op;
        int result;
        std::function<int()> call;
        std::string advanced = "";
    } ops[] = {
        {"encryption: key load", SAPI_OP_KEY_LOAD, KEY_DUKPT_LOAD_FAILED,
         [&] {
             sred_key_status.used = 1; // the next encryption needs a fresh key
             return encrypt_sred_data(data.data(), 16, out.data(), &n, ksn);
         }},
        {"encryption", SAPI_OP_ENCRYPT, KEY_CRYPT_FAILED,
         [&] { return encrypt_sred_data(data.data(), 16, out.data(), &n, ksn); }},
        {"MAC generation", SAPI_OP_MAC_GENERATE, KEY_MAC_FAILED,
         [&] { return generate_mac(&in, &mac, ksn); }},
        {"MAC verification", SAPI_OP_MAC_VERIFY, KEY_MAC_FAILED,
         [&] {
             uint8_t v = 9;
             return verify_mac_data(&in, &mac, &v);
         }},
        {"PIN block: key load", SAPI_OP_KEY_LOAD, KEY_DUKPT_LOAD_FAILED,
         [&] {
             int len = 32;
             uint8_t b[32];
             return get_encrypted_pin_block(b, &len, 0, "4012345678909", ksn);
         }},
        {"PIN block", SAPI_OP_ONLINE_PIN_BLOCK, KEY_CRYPT_FAILED,
         [&] {
             int len = 32;
             uint8_t b[32];
             keys_.processor().set_pin("1234");
             return get_encrypted_pin_block(b, &len, 0, "4012345678909", ksn);
         },
         pin_info},
    };
    const std::string files[] = {kSredInfo, pin_info, kInstalled + "dukpt-load-count"};
    for (const Op &op : ops) {
        std::vector<std::string> before;
        for (const std::string &f : files)
            before.push_back(read_file(at(f)));
        SredKeyStatus state = sred_key_status;
        keys_.processor().refuse_next(SAPI_ERR_HARDWARE, op.refused_op);
        EXPECT_EQ(op.call(), op.result) << op.name;
        for (size_t i = 0; i < std::size(files); i++)
            EXPECT_EQ(read_file(at(files[i])) == before[i], files[i] != op.advanced)
                << op.name << ": " << files[i];
        if (op.refused_op != SAPI_OP_KEY_LOAD) { // a failed load forgets the loaded key
            EXPECT_EQ(memcmp(&state, &sred_key_status, sizeof state), 0) << op.name;
        }
        sred_key_status = state;
    }
    mbuf_destroy(&in);
    mbuf_destroy(&mac);
}

// A key load answers the KSN and the updated data block: an answer without a
// block (or without a whole KSN) is a failed load that saves nothing and hands
// out no KSN; one byte of block is a block.
TEST_F(StartedStore, DukptLoadAnswerNeedsAKsnAndABlock)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    uint8_t ksn[10];
    int n = 0;
    Bytes data(16, 1);
    ASSERT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), 0);
    const std::string block = read_file(at(kSredInfo));
    struct Case {
        size_t answer; // bytes of the answer kept
        int result;
    } cases[] = {{0, KEY_DUKPT_LOAD_FAILED}, {10, KEY_DUKPT_LOAD_FAILED}, {11, 0}};
    for (const Case &c : cases) {
        sred_key_status.used = 1; // the next encryption loads a key
        keys_.processor().cut_next_answer(c.answer);
        uint8_t got[10] = {};
        EXPECT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, got), c.result) << c.answer;
        EXPECT_EQ(sred_key_status.loaded, c.result == 0) << c.answer;
        if (c.result == 0) {
            EXPECT_EQ(read_file(at(kSredInfo)).size(), c.answer - 10) << c.answer;
            EXPECT_EQ(hex10(got), "FFFF9876543210E00002") << "no failed load handed its KSN out";
        } else {
            EXPECT_EQ(read_file(at(kSredInfo)), block) << c.answer;
            EXPECT_EQ(hex10(got), "00000000000000000000") << c.answer;
        }
    }
}

// The first use of a key without data block makes it by the initial load; a
// refused initial load leaves no block.
TEST_F(StartedStore, InitialLoadFailures)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    uint8_t ksn[10];
    keys_.processor().refuse_next(SAPI_ERR_INVALID_IKSN, SAPI_OP_DUKPT_INITIAL_LOAD);
    EXPECT_EQ(get_ksn_for_mac(ksn), KEY_DUKPT_INIT_FAILED);
    EXPECT_FALSE(exists(kSredInfo));
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-sred-iksn-0001.txt"), "IKSN: nothing\n"));
    EXPECT_EQ(get_ksn_for_mac(ksn), KEY_DUKPT_INIT_FAILED);
    EXPECT_FALSE(exists(kSredInfo));
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_TRUE(write_file(at(kInstalled + "dukpt-sred-0001.mpk"), ""));
    EXPECT_EQ(get_ksn_for_mac(ksn), KEY_DUKPT_INIT_FAILED);
    EXPECT_FALSE(exists(kSredInfo));
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_EQ(get_ksn_for_mac(ksn), 0);
    EXPECT_EQ(hex10(ksn), "FFFF9876543210E00001");
}

// A save cut short keeps the file as it was and logs how far it got.
TEST_F(StartedStore, ShortSaveOfADataBlockLogsTheBytesWritten)
{
    const std::string key = kInstalled + "dukpt-sred-0001.mpk";
    const Bytes block(16, 0x42);
    ASSERT_EQ(save_dukpt_info(key.c_str(), block.data(), block.size()), 0);
    LogCapture log;
    dukpt_save_faults = 1;
    EXPECT_EQ(save_dukpt_info(key.c_str(), Bytes(16, 0x17).data(), 16), 2);
    EXPECT_NE(log.text().find("save_dukpt_info(): Error writing to file. Bytes written = 8 of 16."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(read_file(at(kSredInfo)), std::string(block.begin(), block.end()));
}

// A DUKPT block whose rename may not survive a power cut could bring back a
// counter already handed out: a failed sync of the key folder fails the load
// and hands out no KSN; the load count file is synced the same way.
TEST_F(StartedStore, UnsyncedBlockHandsOutNoKsn)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    static int syncs = 0;
    static int result = 0;
    file_replace_folder_sync = [](int) { syncs++; return result; };
    uint8_t ksn[10];
    int n = 0;
    Bytes data(16, 1);
    ASSERT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), 0);
    EXPECT_EQ(syncs, 2) << "the initial block and the advanced one";
    result = -1;
    sred_key_status.used = 1;
    EXPECT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), KEY_DUKPT_LOAD_FAILED);
    EXPECT_EQ(sred_key_status.loaded, 0);
    EXPECT_EQ(export_dukpt_iksn("/tmp/suggested-iksn.txt"), KEY_FAILED);
    result = 0;
    ASSERT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), 0);
    EXPECT_EQ(hex10(ksn), "FFFF9876543210E00003") << "the unsynced counter is skipped, not reused";
    file_replace_folder_sync = fsync;
}

// A run of every key operation on card data with the freed-block scanner
// watching the run's PIN, PAN, track and keys: no freed block holds any of
// them, and the simulator's request log keeps no plain data either.
TEST_F(StartedStore, NoCardDataOrKeyLeftInFreedMemory)
{
#ifdef VQX_ALLOCATOR_HOOKS
    using namespace dukpt_oracle;
    const char kPinIksn[] = "FFFF0000000000200000";
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    ASSERT_TRUE(keys_.install("dukpt-pin", 1, kPinIksn));
    ASSERT_TRUE(write_file(at(kInstalled + "PIN-0001"), ""));
    const TdesKey pan_key = key_of("0B1C2D3E4F5061728394A5B6C7D8E9F0");
    const Bytes sealed = keys_.processor().seal_tdes_key(pan_key);
    ASSERT_TRUE(write_file(at(kInstalled + "3des-pan-token-0001.mpk"),
                           std::string(sealed.begin(), sealed.end())));
    Environment.sred_enforced = 1;

    // The run's secrets, kept out of the heap: the keys of the counters the
    // run reaches, derived before the scanner starts.
    static uint8_t track[24], pan_block[16];
    static Key keys[2][6][5];
    memcpy(track, from_hex("4761739001010010D22122011143804400000F0000000000").data(), 24);
    memcpy(pan_block, from_hex("4012345678909FFF0000000000000000").data(), 16);
    const char *iksns[2] = {TerminalKeys::kIksn, kPinIksn};
    for (int k = 0; k < 2; k++)
        for (int counter = 0; counter < 6; counter++) {
            Bytes ksn = from_hex(iksns[k]);
            ksn[9] = (uint8_t)counter;
            Key t = counter == 0 ? ipek(kTestBdk, ksn) : transaction_key(kTestBdk, ksn);
            Key derived[5] = {t, pin_key(t), mac_key(t), data_variant(t), data_key(t)};
            std::copy(derived, derived + 5, keys[k][counter]);
        }
    ASSERT_TRUE(allocator_hooks::install());
    ASSERT_TRUE(allocator_hooks::watch("track", track, sizeof track));
    ASSERT_TRUE(allocator_hooks::watch("PAN digits", "401234567890"));
    ASSERT_TRUE(allocator_hooks::watch("PAN block", pan_block, 8));
    ASSERT_TRUE(allocator_hooks::watch("PIN", "908172635445"));
    ASSERT_TRUE(allocator_hooks::watch("PAN-token key", pan_key.data(), 16));
    for (int k = 0; k < 2; k++)
        for (int counter = 0; counter < 6; counter++)
            for (int variant = 0; variant < 5; variant++) {
                static const char *names[2][5] = {
                    {"SRED key", "SRED PIN variant", "SRED MAC key", "SRED data variant",
                     "SRED data key"},
                    {"PIN key", "PIN key's PIN variant", "PIN key's MAC key",
                     "PIN key's data variant", "PIN key's data key"}};
                if (counter > 0 || variant == 0) { // the initial keys have no variants
                    ASSERT_TRUE(allocator_hooks::watch(names[k][variant],
                                                       keys[k][counter][variant].data(), 16));
                }
            }

    uint8_t ksn[10], data[24], block[32], mac_bytes[8];
    int n = 0, len = sizeof block;
    for (int i = 0; i < 2; i++) {
        memcpy(data, track, sizeof data);
        ASSERT_EQ(encrypt_sred_data(data, 24, data, &n, ksn), 0);
    }
    mbuf in = {MBUF_BUFFER, 1, 24, 24, track};
    mbuf mac = {MBUF_HEAP, 1, 0, 0, nullptr};
    ASSERT_EQ(generate_mac(&in, &mac, ksn), 0);
    memcpy(mac_bytes, mbuf_begin(&mac), 8);
    mbuf check = {MBUF_BUFFER, 1, 8, 8, mac_bytes};
    uint8_t valid = 0;
    ASSERT_EQ(verify_mac_data(&in, &check, &valid), 0);
    EXPECT_EQ(valid, 1);
    keys_.processor().set_pin("908172635445");
    ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), 0);
    mbuf token_in = {MBUF_BUFFER, 1, 16, 16, pan_block};
    mbuf token = {MBUF_HEAP, 1, 0, 0, nullptr};
    ASSERT_EQ(data_encrypt_3des_static_ecb(&token_in, &token), 0);
    mbuf_destroy(&mac);
    mbuf_destroy(&token);

    EXPECT_EQ(allocator_hooks::found(), "");
    EXPECT_TRUE(allocator_hooks::sees_an_unwiped_block());
    for (const SapiLogEntry &r : keys_.processor().requests()) {
        EXPECT_EQ(memmem(r.request.data(), r.request.size(), track, 8), nullptr);
        EXPECT_EQ(memmem(r.request.data(), r.request.size(), "401234567890", 12), nullptr);
        EXPECT_EQ(memmem(r.request.data(), r.request.size(), pan_block, 8), nullptr);
    }
#else
    GTEST_SKIP() << "needs the allocator hooks of a sanitizer build";
#endif
}

// Over many encryptions and restarts the KSNs strictly increase; every save
// of an advanced block is interrupted once (a short write), which leaves the
// previous block loadable and hands out no KSN.
TEST_F(StartedStore, KsnsStrictlyIncreaseAcrossRestartsAndInterruptedSaves)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1));
    std::vector<std::string> seen;
    Bytes data(16, 0x42);
    int n = 0;
    for (int i = 0; i < 12; i++) {
        if (i % 4 == 3)
            init_sred_key_status(); // a restart: the state lives in memory only
        uint8_t ksn[10] = {};
        if (i > 0) {
            std::string before = read_file(at(kSredInfo));
            dukpt_save_faults = 1;
            EXPECT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn),
                      KEY_DUKPT_LOAD_FAILED)
                << i;
            EXPECT_EQ(read_file(at(kSredInfo)), before) << i;
            EXPECT_EQ(sred_key_status.loaded, 0) << i;
        }
        ASSERT_EQ(encrypt_sred_data(data.data(), 16, data.data(), &n, ksn), 0) << i;
        std::string k = hex10(ksn);
        if (!seen.empty()) {
            EXPECT_GT(k, seen.back()) << i;
        }
        seen.push_back(k);
    }
    EXPECT_EQ(mode_of(kSredInfo), 0600u);
}

} // namespace
