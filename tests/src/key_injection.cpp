// Remote key injection against the simulated security processor: the first
// phase's exports, a package installed by the second phase whose keys then
// work (the published PIN block, SRED data an oracle decrypts, PAN tokens),
// packages that are refused while the previous keys keep working, and the
// saved files of a PIN KBPK that the next start-up upgrades.
#include "src/dukpt_keys.h"
#include "src/key_manager.h"

#include "helpers.h"
#include "sim/simroot.h"
#include "src/helper_key_injection.h"
#include "src/helper_terminal_keys.h"
#include "src/sapiwrapper.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFolder = "/home/zazu-zavu/VQXtempfiles/";
const std::string kStore = KEY_STORE_DIR;
const std::string kInstalled = TerminalKeys::kInstalled;
const std::string kHsm = INSTALLED_HSM_CERT_PATH;
// The published test IKSN, which the keys of the terminal before a package
// have, and another one for the keys a package brings.
const char kOldIksn[] = "FFFF9876543210E00000";
const char kNewIksn[] = "FFFF0123456789A00000";
const TdesKey kPanKey = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0D, 0x0E,
                         0x10, 0x13, 0x15, 0x16, 0x19, 0x1A, 0x1C, 0x1F};

std::string first_ksn(const char *iksn)
{
    std::string k = iksn;
    k.back() = '1';
    return k;
}

class Injection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        ASSERT_TRUE(tool_.ok());
        ASSERT_EQ(mkdir(at(kFolder).c_str(), 0700), 0);
    }
    std::string at(const std::string &p) const { return root_.path() + p; }
    bool exists(const std::string &p) const { return access(at(p).c_str(), F_OK) == 0; }
    void put(const std::string &p, const Bytes &content) const
    {
        ASSERT_TRUE(write_file(at(p), std::string(content.begin(), content.end()))) << p;
    }
    void put(const std::string &p, const std::string &content) const
    {
        ASSERT_TRUE(write_file(at(p), content)) << p;
    }

    // A package file in the folder. Its content follows from its name unless
    // given after '=': a DUKPT key block is the processor's initial key of the
    // test BDK at the new IKSN, an IKSN file names that IKSN, a PAN-token
    // block is kPanKey for the processor.
    void supply(const std::string &entry)
    {
        size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq != std::string::npos) {
            put(kFolder + name, entry.substr(eq + 1));
        } else if (name.find("iksn") != std::string::npos) {
            put(kFolder + name, std::string("IKSN: ") + kNewIksn + "\n");
        } else if (name.rfind("dukpt", 0) == 0) {
            TdesKey ipek;
            Ksn iksn;
            Bytes b = hex_bytes(kNewIksn);
            std::copy(b.begin(), b.end(), iksn.begin());
            ASSERT_TRUE(dukpt_ipek(SIM_TEST_BDK, iksn, &ipek));
            put(kFolder + name, keys_.processor().seal_initial_key(ipek));
        } else if (name.rfind("3des", 0) == 0) {
            put(kFolder + name, keys_.processor().seal_tdes_key(kPanKey));
        } else {
            put(kFolder + name, "content of " + name);
        }
    }
    void supply_hsm(const char *cn) { put(kFolder + "HSM.crt", hsm_certificate(cn)); }

    // The terminal before a package: key injection initialised, a SRED key and
    // a PCI-PIN approved PIN key of acquirer 1 at the published IKSN.
    void previous_keys()
    {
        ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
        ASSERT_TRUE(keys_.install("dukpt-sred", 1, kOldIksn));
        ASSERT_TRUE(keys_.install("dukpt-pin", 1, kOldIksn));
        put(kInstalled + "PIN-0001", "");
        put(kHsm, hsm_certificate("HSM-PCI-PIN"));
    }

    // The KSN of a SRED encryption, checked by decrypting it with the key
    // derived from the BDK at that KSN ("" when the encryption failed).
    std::string sred_ksn()
    {
        const Bytes plain = hex_bytes("5A0841111111111111115F2403251231");
        Bytes cipher(plain.size());
        uint8_t ksn[10];
        int n = 0;
        if (encrypt_sred_data(plain.data(), (int)plain.size(), cipher.data(), &n, ksn) != 0)
            return "";
        EXPECT_EQ(TerminalKeys::sred_decrypt(ksn, cipher), plain);
        return hex_text(Bytes(ksn, ksn + 10));
    }

    // The published PIN block of PIN 1234 and PAN 4012345678909 under the
    // first key of the published IKSN: the result, and the block when made.
    int pin_block(std::string *block)
    {
        uint8_t out[32], ksn[10];
        int len = sizeof out;
        keys_.processor().set_pin("1234");
        int rc = get_encrypted_pin_block(out, &len, 0, "4012345678909", ksn);
        if (rc == 0)
            *block = hex_text(Bytes(out, out + len)) + " " + hex_text(Bytes(ksn, ksn + 10));
        return rc;
    }

    // The files of a folder of the root, sorted.
    std::vector<std::string> files_in(const std::string &folder) const
    {
        std::vector<std::string> names;
        DIR *d = opendir(at(folder).c_str());
        for (struct dirent *e; d && (e = readdir(d)) != nullptr;)
            if (e->d_type == DT_REG)
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    SimRoot root_;
    TerminalKeys keys_{root_, TerminalKeys::Setup::Store};
    KeyTool tool_{root_};
};

TEST_F(Injection, FirstPhaseExportsWhatTheInjectionSystemNeeds)
{
    LogCapture log;
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    EXPECT_EQ(files_in(kFolder), (std::vector<std::string>{"prod-sign.crt", "suggested-iksn.txt",
                                                           "temp-keyload.crt", "terminal.crt"}));
    EXPECT_EQ(read_file(at(kFolder + "terminal.crt")),
              read_file(at("/usr/local/share/certs/terminal.crt")));
    EXPECT_EQ(read_file(at(kFolder + "temp-keyload.crt")),
              read_file(at(kInstalled + "temp-keyload.crt")));
    EXPECT_NE(read_file(at(kFolder + "temp-keyload.crt")).find("BEGIN CERTIFICATE"),
              std::string::npos);
    // serial 1234567890, load count 0, which the export advances
    EXPECT_EQ(read_file(at(kFolder + "suggested-iksn.txt")), "IKSN: FFFFFF26580B48000000\n");
    EXPECT_EQ(read_file(at(kInstalled + "dukpt-load-count")), "1\n");
    KeyStatus st;
    ASSERT_EQ(get_key_status(&st, nullptr, nullptr), 0);
    EXPECT_EQ(st.temp_keyload_cert, 1);
    for (const char *line : {"Generating a temporary RSA key pair", "Exporting certificates...\n"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;

    // A repeated first phase makes a new key pair and the next IKSN.
    const std::string first = read_file(at(kInstalled + "temp-keyload.mpk"));
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    EXPECT_NE(read_file(at(kInstalled + "temp-keyload.mpk")), first);
    EXPECT_EQ(read_file(at(kFolder + "suggested-iksn.txt")), "IKSN: FFFFFF26580B48200000\n");
}

TEST_F(Injection, FirstPhaseFailures)
{
    struct Case {
        const char *name;
        uint8_t refused_op; // the processor refuses this request
        const char *remove; // this file is missing
        const char *folder;
        int result;
    } cases[] = {
        {"folder is a file", 0, nullptr, "/home/zazu-zavu/VQXtempfiles/terminal.crt",
         KEY_EXPORT_FAILED},
        {"no folder", 0, nullptr, "/home/zazu-zavu/none/", KEY_EXPORT_FAILED},
        {"terminal certificate", 0, "/usr/local/share/certs/terminal.crt", nullptr,
         KEY_NO_TERMINAL_CERT},
        {"key load", SAPI_OP_KEY_LOAD, nullptr, nullptr, KEY_REGISTER_LOAD_FAILED},
        {"key generation", SAPI_OP_KEY_GENERATE, nullptr, nullptr, KEY_NO_TEMP_RSA_KEY},
        {"certificate", SAPI_OP_X509_CERTIFICATE, nullptr, nullptr, KEY_NO_TEMP_CERT},
        {"load count", 0, "/home/zazu-zavu/key-store/installed-keys/dukpt-load-count", nullptr,
         KEY_EXPORT_FAILED},
    };
    put(kFolder + "terminal.crt", "a file, not a folder");
    const std::string terminal = read_file(at("/usr/local/share/certs/terminal.crt"));
    for (const Case &c : cases) {
        keys_.processor().refuse_next(c.refused_op ? SAPI_ERR_HARDWARE : 0, c.refused_op);
        if (c.remove != nullptr)
            unlink(at(c.remove).c_str());
        EXPECT_EQ(initialise_key_injection(c.folder ? c.folder : kFolder.c_str()), c.result)
            << c.name;
        put("/usr/local/share/certs/terminal.crt", terminal);
        put(kInstalled + "dukpt-load-count", "0\n");
    }
    EXPECT_EQ(initialise_key_injection(kFolder.c_str()), 0);
}

// The whole way: phase 1, a package with a KBPK, SRED, PIN and PAN-token keys,
// phase 2, and the keys at work.
TEST_F(Injection, PackageInstalledAndItsKeysWork)
{
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    supply_hsm("HSM-PCI-PIN");
    for (const char *f : {"kbpk-0001.rsa", "kbpk-0001.rsa.sig", "dukpt-sred-0002.tr31",
                          "dukpt-sred-iksn-0002.txt", "3des-pan-token-0001.tr31"})
        supply(f);
    // the PIN key at the published IKSN, for the published PIN block
    supply("dukpt-pin-0001.tr31");
    put(kFolder + "dukpt-pin-iksn-0001.txt", std::string("IKSN: ") + kOldIksn + "\n");
    TdesKey ipek;
    Ksn iksn;
    Bytes b = hex_bytes(kOldIksn);
    std::copy(b.begin(), b.end(), iksn.begin());
    ASSERT_TRUE(dukpt_ipek(SIM_TEST_BDK, iksn, &ipek));
    put(kFolder + "dukpt-pin-0001.tr31", keys_.processor().seal_initial_key(ipek));

    LogCapture log;
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0) << log.text();
    EXPECT_EQ(tool_.calls(),
              "--install-cert " + kStore + "HSM.crt\n"
              "--install-kbpk 1 " + kStore + "kbpk-0001.rsa\n"
              "--install-key 2 " + kStore + "dukpt-sred-0002.tr31 " + kInstalled +
                  "dukpt-sred-0002.mpk.new\n"
              "--verify-kbpk-pci-pin 1\n"
              "--install-key 1 " + kStore + "dukpt-pin-0001.tr31 " + kInstalled +
                  "dukpt-pin-0001.mpk.new\n"
              "--install-key 1 " + kStore + "3des-pan-token-0001.tr31 " + kInstalled +
                  "3des-pan-token-0001.mpk.new\n");
    EXPECT_EQ(files_in(kInstalled),
              (std::vector<std::string>{
                  "3des-pan-token-0001.mpk", "3des-pan-token-0001.tr31", "PIN-0001",
                  "dukpt-load-count", "dukpt-pin-0001.mpk", "dukpt-pin-0001.tr31",
                  "dukpt-pin-iksn-0001.txt", "dukpt-sred-0002.mpk", "dukpt-sred-0002.tr31",
                  "dukpt-sred-iksn-0002.txt", "kbpk-0001.rsa", "kbpk-0001.rsa.sig",
                  "sapi-workaround-key.mpk"}))
        << "the temporary key pair is deleted";
    EXPECT_EQ(files_in(kFolder), (std::vector<std::string>{"prod-sign.crt", "suggested-iksn.txt",
                                                           "temp-keyload.crt", "terminal.crt"}))
        << "the package is removed";
    EXPECT_EQ(files_in(kStore), (std::vector<std::string>{"OS_MAC_SUPPORT"}));
    EXPECT_NE(read_file(at(kHsm)).find("BEGIN CERTIFICATE"), std::string::npos);

    std::string block;
    ASSERT_EQ(pin_block(&block), 0);
    EXPECT_EQ(block, "1B9C1845EB993A7A FFFF9876543210E00001");
    EXPECT_EQ(sred_ksn(), first_ksn(kNewIksn));

    mbuf in = {MBUF_HEAP, 1, 0, 0, nullptr}, out = {MBUF_HEAP, 1, 0, 0, nullptr};
    const Bytes pan = hex_bytes("4012345678909FFF0000000000000000");
    mbuf_concat(&in, pan.data(), (uint32_t)pan.size());
    ASSERT_EQ(data_encrypt_3des_static_ecb(&in, &out), 0);
    Bytes token(16);
    ASSERT_TRUE(tdes_ecb_buffer(kPanKey, pan.data(), pan.size(), token.data(), true));
    EXPECT_EQ(Bytes((uint8_t *)mbuf_begin(&out), (uint8_t *)mbuf_end(&out)), token);
    mbuf_destroy(&in);
    mbuf_destroy(&out);
}

// Packages and what they leave: the result, the keys that work afterwards,
// whether the temporary key pair stays; the package's files are removed from
// the folder and the key store whatever the result.
struct PackageCase {
    const char *name;
    const char *hsm_cn; // nullptr: no HSM.crt
    std::vector<std::string> files;
    const char *answers; // of the device tool
    int result;
    const char *sred_iksn; // the SRED key at work afterwards (nullptr: none)
    const char *pin_iksn;  // the PIN key at work afterwards (nullptr: none)
    std::vector<std::string> installed; // further files in installed-keys
};

class Package : public Injection, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(Package, InstallsOrKeepsThePreviousKeys)
{
    const PackageCase &c = GetParam();
    previous_keys();
    if (c.hsm_cn != nullptr)
        supply_hsm(c.hsm_cn);
    for (const std::string &f : c.files)
        supply(f);
    ASSERT_TRUE(tool_.answer(c.answers));
    LogCapture log;
    EXPECT_EQ(install_keys_from_dir(kFolder.c_str()), c.result);
    // what the first phase exported stays, and what no pattern names
    EXPECT_EQ(files_in(kFolder),
              (std::vector<std::string>{"prod-sign.crt", "suggested-iksn.txt", "temp-keyload.crt",
                                        "terminal.crt"}))
        << "the package is removed";
    EXPECT_EQ(files_in(kStore), (std::vector<std::string>{"OS_MAC_SUPPORT"}));
    EXPECT_EQ(exists(kInstalled + "temp-keyload.crt"), c.result != 0);
    for (const std::string &f : c.installed)
        EXPECT_TRUE(exists(kInstalled + f)) << f;
    const std::string token_key = "3des-pan-token-0003.mpk";
    EXPECT_EQ(exists(kInstalled + token_key),
              std::count(c.installed.begin(), c.installed.end(), token_key) == 1);

    EXPECT_EQ(sred_ksn(), c.sred_iksn ? first_ksn(c.sred_iksn) : "");
    std::string block;
    EXPECT_EQ(pin_block(&block), c.pin_iksn ? 0 : KEY_NONE);
    if (c.pin_iksn == kOldIksn) {
        EXPECT_EQ(block, "1B9C1845EB993A7A FFFF9876543210E00001");
    } else if (c.pin_iksn != nullptr) {
        EXPECT_EQ(block.substr(block.size() - 20), first_ksn(c.pin_iksn));
    }
    EXPECT_EQ(exists(kInstalled + "dukpt-pin-0002.mpk.new"), false);
    EXPECT_EQ(exists(kInstalled + "dukpt-sred-0003.mpk.new"), false);
}

const std::vector<std::string> kKbpk3 = {"kbpk-0003.rsa", "kbpk-0003.rsa.sig"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Package,
    ::testing::Values(
        PackageCase{"NoHsmCertificate", nullptr,
                    with(kKbpk3, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt"}), "",
                    KEY_NO_HSM_CERT, kOldIksn, kOldIksn, {}},
        PackageCase{"PanTokenKeyWithoutDukptKeys", "HSM-PCI-PIN",
                    with(kKbpk3, {"3des-pan-token-0003.tr31"}), "", KEY_NONE, kOldIksn, kOldIksn,
                    {"kbpk-0003.rsa", "PIN-0003", "3des-pan-token-0003.mpk"}},
        PackageCase{"NoKbpkFiles", "HSM-PCI-PIN", {"3des-pan-token-0003.tr31"}, "",
                    KEY_NO_KBPK, kOldIksn, kOldIksn, {}},
        PackageCase{"SredKeyWithoutIksn", "HSM-PCI-PIN", with(kKbpk3, {"dukpt-sred-0003.tr31"}),
                    "", KEY_NO_IKSN, kOldIksn, kOldIksn, {}},
        PackageCase{"SredKeyWithBadIksn", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-sred-0003.tr31",
                                  "dukpt-sred-iksn-0003.txt=IKSN: FFFF0123456789A0000\n"}),
                    "", KEY_BAD_IKSN, kOldIksn, kOldIksn, {}},
        PackageCase{"TwoSredKeys", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt",
                                  "dukpt-sred-0004.tr31", "dukpt-sred-iksn-0004.txt"}),
                    "", KEY_TOO_MANY, kOldIksn, kOldIksn, {}},
        PackageCase{"TwoPinKeys", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-pin-0003.tr31", "dukpt-pin-iksn-0003.txt",
                                  "dukpt-pin-0004.tr31", "dukpt-pin-iksn-0004.txt"}),
                    "", KEY_TOO_MANY, kOldIksn, kOldIksn, {}},
        PackageCase{"PinKeyOfAcquirerWithoutMarker", "Acquirer HSM",
                    with(kKbpk3, {"dukpt-pin-0003.tr31", "dukpt-pin-iksn-0003.txt"}), "",
                    KEY_NOT_PCI_PIN, kOldIksn, kOldIksn, {"kbpk-0003.rsa"}},
        PackageCase{"PinKeyRefusedByTheDeviceTool", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-pin-0003.tr31", "dukpt-pin-iksn-0003.txt"}),
                    "--verify-kbpk-pci-pin 2\n", KEY_NOT_PCI_PIN, kOldIksn, kOldIksn,
                    {"PIN-0003"}},
        // the acquirer of the working keys gets a KBPK the device tool refuses
        PackageCase{"KbpkRefusedByTheDeviceTool", "HSM-PCI-PIN",
                    {"kbpk-0001.rsa", "kbpk-0001.rsa.sig", "dukpt-sred-0001.tr31",
                     "dukpt-sred-iksn-0001.txt"},
                    "--install-kbpk 2\n", KEY_KBPK_REFUSED, kOldIksn, kOldIksn,
                    {"dukpt-sred-0001.mpk", "dukpt-pin-0001.mpk", "PIN-0001"}},
        PackageCase{"KeyBlockRefusedByTheDeviceTool", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt"}),
                    "--install-key 3\n", KEY_TR31_FAILED, kOldIksn, kOldIksn, {}},
        PackageCase{"SredKeyOfAcquirerZero", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-sred-0000.tr31", "dukpt-sred-iksn-0000.txt"}), "",
                    KEY_FAILED, kOldIksn, kOldIksn, {}},
        PackageCase{"NewSredKeyReplacesTheOld", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt"}), "", 0,
                    kNewIksn, kOldIksn, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt"}},
        PackageCase{"NewPinKeyReplacesTheOld", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt-pin-0003.tr31", "dukpt-pin-iksn-0003.txt"}), "", 0,
                    kOldIksn, kNewIksn, {"dukpt-pin-0003.mpk", "PIN-0003"}},
        PackageCase{"LegacyNames", "HSM-PCI-PIN",
                    {"kbpk0001.rsa", "kbpk0001.rsa.sig", "dukpt_ipek.tr31", "dukpt-iksn.txt"},
                    "", 0, kNewIksn, nullptr,
                    {"kbpk-0001.rsa", "kbpk-0001.rsa.sig", "dukpt-sred-0001.mpk",
                     "dukpt-sred-0001.tr31", "PIN-0001"}},
        PackageCase{"LegacyNameBesideItsNewName", "HSM-PCI-PIN",
                    with(kKbpk3, {"dukpt_ipek.tr31", "dukpt-sred-0001.tr31", "dukpt-iksn.txt"}),
                    "", KEY_FAILED, kOldIksn, kOldIksn, {}},
        PackageCase{"ExtraFilesImportedAndCleaned", "HSM-PCI-PIN",
                    with(kKbpk3, {"master-key-0003.tr31", "mac-gen-0003.tr31", "rsa-0003.bin"}),
                    "", KEY_NONE, kOldIksn, kOldIksn, {"kbpk-0003.rsa"}}),
    [](const ::testing::TestParamInfo<PackageCase> &i) { return std::string(i.param.name); });

// A SRED key replaced under the same name: whatever the old key left -- its
// data block after use, the files a removal cut short kept, no IKSN file --
// the first KSN handed out belongs to the new key's IKSN, never the old
// block's next one.
TEST_F(Injection, ReplacedDukptKeyNeverRunsOnTheOldKeysBlock)
{
    const std::string key = kInstalled + "dukpt-sred-0001.mpk";
    const std::string copy = kInstalled + "dukpt-sred-0001.tr31";
    const std::string iksn = kInstalled + "dukpt-sred-iksn-0001.txt";
    const std::string info = kInstalled + "dukpt-sred-info-0001.mpk";
    struct Case {
        const char *name;
        std::vector<std::string> left; // files of the old key still there
    } cases[] = {
        {"replacement after use", {key, copy, iksn, info}},
        {"cut short after the data block", {key, copy, iksn}},
        {"cut short after the IKSN file", {key, copy}},
        {"cut short after the copy", {key}},
        {"key file gone, IKSN and block left", {iksn, info}},
        {"key file and IKSN gone, block left", {info}},
        {"old IKSN file missing", {key, copy, info}},
    };
    for (const Case &c : cases) {
        // The old key at the published IKSN, used once (its block exists).
        ASSERT_TRUE(keys_.install("dukpt-sred", 1, kOldIksn)) << c.name;
        put(copy, "old key block");
        init_sred_key_status();
        ASSERT_EQ(sred_ksn(), first_ksn(kOldIksn)) << c.name;
        for (const std::string &f : {key, copy, iksn, info})
            if (std::find(c.left.begin(), c.left.end(), f) == c.left.end())
                unlink(at(f).c_str());
        // The new key of the same name, at another IKSN.
        supply("dukpt-sred-0001.tr31");
        supply("dukpt-sred-iksn-0001.txt");
        for (const char *f : {"dukpt-sred-0001.tr31", "dukpt-sred-iksn-0001.txt"})
            ASSERT_EQ(rename(at(kFolder + f).c_str(), at(kStore + f).c_str()), 0);
        EXPECT_EQ(install_dukpt_sred_keys(), 0) << c.name;
        EXPECT_EQ(sred_ksn(), first_ksn(kNewIksn)) << c.name;
        for (const std::string &f : {key, copy, iksn, info})
            unlink(at(f).c_str());
    }
}

// A SRED key installed while the previous one is loaded and unused takes
// effect at once: the next MAC and encryption run on the new key.
TEST_F(Injection, InstalledSredKeyTakesEffectWhileAnotherIsLoaded)
{
    ASSERT_TRUE(keys_.install("dukpt-sred", 1, kOldIksn));
    uint8_t ksn[10];
    ASSERT_EQ(get_ksn_for_mac(ksn), 0); // loaded, not used yet
    ASSERT_EQ(hex_text(Bytes(ksn, ksn + 10)), first_ksn(kOldIksn));
    supply("dukpt-sred-0002.tr31");
    supply("dukpt-sred-iksn-0002.txt");
    for (const char *f : {"dukpt-sred-0002.tr31", "dukpt-sred-iksn-0002.txt"})
        ASSERT_EQ(rename(at(kFolder + f).c_str(), at(kStore + f).c_str()), 0);
    ASSERT_EQ(install_dukpt_sred_keys(), 0);
    ASSERT_EQ(get_ksn_for_mac(ksn), 0);
    EXPECT_EQ(hex_text(Bytes(ksn, ksn + 10)), first_ksn(kNewIksn));
    EXPECT_EQ(sred_ksn(), first_ksn(kNewIksn)) << "the first encryption uses the loaded key";
}

// A PIN KBPK whose load files the device tool wants kept: the folder for them
// holds this acquirer's files only, and the next start-up upgrades them.
TEST_F(Injection, SavedPinKbpkFilesAreThisAcquirersOnly)
{
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    const std::string saved = kInstalled + "pin-keys/";
    for (const char *f : {"kbpk-0002.rsa", "kbpk-0002.rsa.sig", "temp-keyload.mpk"})
        put(saved + f, "left from acquirer 2");
    const std::string temp_key = read_file(at(kInstalled + "temp-keyload.mpk"));
    supply_hsm("HSM-PCI-PIN");
    for (const char *f : {"kbpk-0001.rsa", "kbpk-0001.rsa.sig", "dukpt-pin-0001.tr31",
                          "dukpt-pin-iksn-0001.txt"})
        supply(f);
    ASSERT_TRUE(tool_.answer("--verify-kbpk-pci-pin 1\n"));
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0);
    EXPECT_EQ(files_in(saved), (std::vector<std::string>{"kbpk-0001.rsa", "kbpk-0001.rsa.sig",
                                                         "temp-keyload.mpk"}));
    EXPECT_EQ(read_file(at(saved + "kbpk-0001.rsa")), "content of kbpk-0001.rsa");
    EXPECT_EQ(read_file(at(saved + "temp-keyload.mpk")), temp_key);

    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_FALSE(exists(saved)) << "upgraded at start-up";
    EXPECT_NE(tool_.calls().find("--update-kbpk-pci-pin 1 " + saved + "kbpk-0001.rsa\n"),
              std::string::npos);
}

TEST_F(Injection, SecondPhaseRefusals)
{
    // No temporary key pair: the package is refused after the HSM certificate.
    supply_hsm("HSM-PCI-PIN");
    for (const std::string &f : with(kKbpk3, {"dukpt-sred-0003.tr31", "dukpt-sred-iksn-0003.txt"}))
        supply(f);
    EXPECT_EQ(install_keys_from_dir(kFolder.c_str()), KEY_REGISTER_LOAD_FAILED);
    EXPECT_EQ(files_in(kFolder), std::vector<std::string>{});
    EXPECT_FALSE(exists(kInstalled + "dukpt-sred-0003.mpk"));
    // A refused HSM certificate leaves the installed one in place: it is
    // never removed before the new one is accepted.
    put(kHsm, hsm_certificate("HSM-PCI-PIN"));
    const std::string installed_hsm = read_file(at(kHsm));
    supply_hsm("HSM-PCI-PIN");
    ASSERT_TRUE(tool_.answer("--install-cert 6\n"));
    EXPECT_EQ(install_keys_from_dir(kFolder.c_str()), KEY_HSM_INSTALL_FAILED);
    EXPECT_EQ(read_file(at(kHsm)), installed_hsm);
    EXPECT_EQ(tool_.calls().find("--remove "), std::string::npos);
    // A digit offset beyond the file name finds no acquirer.
    put(kStore + "dukpt-sred-0003.tr31", "block");
    EXPECT_EQ(install_keys(dukpt_sred_key_tr31_file_pattern.pattern, 40), KEY_FAILED);
}

} // namespace
