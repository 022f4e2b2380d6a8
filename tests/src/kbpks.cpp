// Key-block protection keys: installing them with the removal of what their
// acquirer had, the PCI-PIN marker granted by the HSM certificate's common
// name, and the upgrade of a saved PIN KBPK at start-up.
#include "src/kbpks.h"
#include "src/key_manager.h"
#include "src/utils.h"

#include "helpers.h"
#include "sim/simroot.h"
#include "src/helper_key_injection.h"
#include "src/helper_terminal_keys.h"

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kStore = KEY_STORE_DIR;
const std::string kInstalled = TerminalKeys::kInstalled;
const std::string kPinKeys = kInstalled + "pin-keys/";
const std::string kHsm = INSTALLED_HSM_CERT_PATH;

class Kbpks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        ASSERT_TRUE(tool_.ok());
        hsm("HSM-PCI-PIN");
    }
    std::string at(const std::string &p) const { return root_.path() + p; }
    void put(const std::string &p, const std::string &content = "x") const
    {
        ASSERT_TRUE(write_file(at(p), content)) << p;
    }
    bool exists(const std::string &p) const { return access(at(p).c_str(), F_OK) == 0; }
    void hsm(const std::string &cn) const { put(kHsm, hsm_certificate(cn)); }
    // A KBPK with its signature in the key store.
    void supply_kbpk(const std::string &digits) const
    {
        put(kStore + "kbpk-" + digits + ".rsa", "kbpk " + digits);
        put(kStore + "kbpk-" + digits + ".rsa.sig", "signature " + digits);
    }
    int install() const { return install_kbpks(kStore.c_str(), kInstalled.c_str()); }

    SimRoot root_;
    TerminalKeys keys_{root_, TerminalKeys::Setup::Store};
    KeyTool tool_{root_};
};

// The device tool accepts a KBPK (and replaces the acquirer's KBPK in the
// processor) before anything of its acquirer is removed.
TEST_F(Kbpks, InstallsEachKbpkAndThenRemovesWhatItsAcquirerHad)
{
    // Acquirer 3 had a KBPK and keys; acquirer 13 has keys that stay.
    const std::vector<std::string> old3 = {"kbpk-0003.rsa", "kbpk-0003.rsa.sig",
                                           "dukpt-sred-0003.mpk", "dukpt-sred-iksn-0003.txt",
                                           "dukpt-sred-info-0003.mpk", "dukpt-sred-0003.tr31",
                                           "PIN-0003"};
    const std::vector<std::string> others = {"dukpt-sred-0013.mpk", "PIN-0030",
                                             "dukpt-pin-0033.mpk", "dukpt-load-count"};
    for (const std::string &f : old3)
        put(kInstalled + f, "old");
    for (const std::string &f : others)
        put(kInstalled + f, "other");
    supply_kbpk("0003");
    supply_kbpk("0005");
    hsm("Acquirer HSM"); // no PCI-PIN approval: no marker is made

    LogCapture log;
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(tool_.calls(), "--install-kbpk 3 " + kStore + "kbpk-0003.rsa\n"
                             "--install-kbpk 5 " + kStore + "kbpk-0005.rsa\n");
    for (const std::string &f : old3) {
        bool kept = f.rfind("kbpk", 0) == 0; // replaced by the new one
        EXPECT_EQ(exists(kInstalled + f), kept) << f;
    }
    EXPECT_EQ(read_file(at(kInstalled + "kbpk-0003.rsa")), "kbpk 0003");
    EXPECT_EQ(read_file(at(kInstalled + "kbpk-0005.rsa.sig")), "signature 0005");
    for (const std::string &f : others)
        EXPECT_TRUE(exists(kInstalled + f)) << f;
    for (const char *f : {"kbpk-0003.rsa", "kbpk-0003.rsa.sig", "kbpk-0005.rsa"})
        EXPECT_FALSE(exists(kStore + f)) << f;
    EXPECT_FALSE(exists(kInstalled + "PIN-0005"));
    EXPECT_NE(log.text().find("install_kbpks(): Found file " + kStore +
                              "kbpk-0003.rsa. Acquirer ID 0003.\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("uninstall_kbpk(): All keys installed under Acquirer ID 3 "
                              "removed. \n"),
              std::string::npos);
}

// What a package of KBPK files gives, and that a refusal -- the device tool's
// too -- leaves the acquirer's installed keys alone.
TEST_F(Kbpks, RefusedPackagesKeepTheInstalledKeys)
{
    struct Case {
        std::vector<std::string> files; // supplied in the key store
        const char *answers;            // of the device tool
        int result;
        bool removed; // acquirer 7's installed keys are gone
        const char *log;
        bool stuck = false; // a folder of the acquirer's name, which no unlink removes
    } cases[] = {
        {{}, "", KEY_NO_KBPK, false, "No KBPK files found.\n"},
        {{"kbpk-0007.rsa"}, "", KEY_NO_KBPK, false, "No KBPK files found.\n"},
        {{"kbpk-0007.rsa.sig"}, "", 0, false, "Installing KBPKs...\n"},
        {{"kbpk-0007.rsa", "kbpk-0001.rsa.sig"}, "", KEY_NO_KBPK_SIGNATURE, false,
         "Failed to find matching signature for KBPK"},
        {{"kbpk-0007.rsa", "kbpk-0007.rsa.sig"}, "", 0, true, "removed."},
        {{"kbpk-0100.rsa", "kbpk-0100.rsa.sig"}, "", KEY_KBPK_REFUSED, false,
         "Invalid Aquirer ID\n"},
        {{"kbpk-0000.rsa", "kbpk-0000.rsa.sig"}, "", KEY_KBPK_REFUSED, false,
         "Invalid Aquirer ID\n"},
        {{"kbpk-0007.rsa", "kbpk-0007.rsa.sig"}, "", KEY_KBPK_REMOVE_FAILED, true,
         "Error uninstalling KBPK 7.\n", true},
        {{"kbpk-0007.rsa", "kbpk-0007.rsa.sig"}, "--install-kbpk 4\n", KEY_KBPK_REFUSED, false,
         "Call to tavix-auth failed with code 4."},
    };
    for (const Case &c : cases) {
        const std::string name = c.files.empty() ? "(none)" : c.files.front();
        put(kInstalled + "kbpk-0007.rsa", "old");
        put(kInstalled + "dukpt-sred-0007.mpk", "old");
        put(kInstalled + "dukpt-sred-0100.mpk", "old");
        for (const std::string &f : c.files)
            put(kStore + f);
        if (c.stuck)
            put(kInstalled + "stuck-0007/x");
        ASSERT_TRUE(tool_.answer(c.answers));
        LogCapture log;
        EXPECT_EQ(install(), c.result) << name;
        EXPECT_NE(exists(kInstalled + "dukpt-sred-0007.mpk"), c.removed) << name;
        EXPECT_TRUE(exists(kInstalled + "dukpt-sred-0100.mpk")) << name;
        EXPECT_NE(log.text().find(c.log), std::string::npos) << name << "\n" << log.text();
        for (const std::string &f : c.files)
            unlink(at(kStore + f).c_str());
        unlink(at(kInstalled + "stuck-0007/x").c_str());
        rmdir(at(kInstalled + "stuck-0007").c_str());
        EXPECT_EQ(tool_.calls().find("--remove-kbpk"), std::string::npos) << name;
    }
}

TEST_F(Kbpks, MarkerOnlyForTheWholeCommonName)
{
    struct Case {
        const char *cn;
        bool marker;
    } cases[] = {{"HSM-PCI-PIN", true},
                 {"HSM-PCI-PIN ", false},
                 {"HSM-PCI-PINX", false},
                 {"HSM-PCI-PI", false},
                 {"hsm-pci-pin", false}};
    for (const Case &c : cases) {
        unlink(at(kInstalled + "PIN-0042").c_str());
        hsm(c.cn);
        EXPECT_EQ(kbpk_check_pin_key_use(42, kInstalled.c_str()), 0) << c.cn;
        EXPECT_EQ(exists(kInstalled + "PIN-0042"), c.marker) << c.cn;
    }
    // A common name that only reads as the approving one up to a zero byte
    // is no name at all: no marker.
    unlink(at(kInstalled + "PIN-0042").c_str());
    hsm(std::string("HSM-PCI-PIN\0X", 13));
    EXPECT_EQ(kbpk_check_pin_key_use(42, kInstalled.c_str()), 1);
    EXPECT_FALSE(exists(kInstalled + "PIN-0042"));

    // The marker is an empty file; a KBPK installed under the approving
    // certificate gets it.
    hsm("HSM-PCI-PIN");
    supply_kbpk("0099");
    ASSERT_EQ(install(), 0);
    EXPECT_TRUE(exists(kInstalled + "PIN-0099"));
    EXPECT_EQ(read_file(at(kInstalled + "PIN-0099")), "");

    // Acquirers 1..99 only; no readable certificate is a failure.
    EXPECT_EQ(kbpk_check_pin_key_use(0, kInstalled.c_str()), 1);
    EXPECT_EQ(kbpk_check_pin_key_use(100, kInstalled.c_str()), 1);
    EXPECT_EQ(kbpk_check_pin_key_use(1, nullptr), 1);
    unlink(at(kHsm).c_str());
    LogCapture log;
    EXPECT_EQ(kbpk_check_pin_key_use(1, kInstalled.c_str()), 1);
    EXPECT_NE(log.text().find("Error: Failed to get certificate common name\n"),
              std::string::npos);
    EXPECT_FALSE(exists(kInstalled + "PIN-0001"));
}

TEST_F(Kbpks, UninstallBounds)
{
    EXPECT_EQ(uninstall_kbpk(0, kInstalled.c_str()), 1);
    EXPECT_EQ(uninstall_kbpk(100, kInstalled.c_str()), 1);
    EXPECT_EQ(uninstall_kbpk(1, nullptr), 1);
    LogCapture log;
    EXPECT_EQ(uninstall_kbpk(99, kInstalled.c_str()), 0);
    EXPECT_NE(log.text().find("No installed keys for Acquirer ID 99 found\n"), std::string::npos);
    EXPECT_EQ(tool_.calls(), "");
}

// The saved files of a PIN KBPK: the upgrade's outcome by what the folder
// holds and what the device tool answers.
TEST_F(Kbpks, UpgradeOfSavedPinKbpk)
{
    struct Case {
        const char *name;
        std::vector<std::string> kbpks;
        bool load_key; // temp-keyload.mpk is a key the processor loads
        const char *answers;
        int result;
        bool kept; // the folder stays
        bool asked; // the device tool was asked to upgrade kbpk-0004.rsa
    } cases[] = {
        {"upgraded", {"kbpk-0004.rsa"}, true, "", 0, false, true},
        {"only enforcing", {"kbpk-0004.rsa"}, true, "--update-kbpk-pci-pin 1\n", 0, true, true},
        {"refused", {"kbpk-0004.rsa"}, true, "--update-kbpk-pci-pin 2\n", 1, true, true},
        {"two KBPKs", {"kbpk-0004.rsa", "kbpk-0005.rsa"}, true, "", 1, true, false},
        {"no KBPK", {}, true, "", 1, true, false},
        {"acquirer 100", {"kbpk-0100.rsa"}, true, "", 1, true, false},
        {"no key-load key", {"kbpk-0004.rsa"}, false, "", 1, true, false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(tool_.answer(c.answers));
        std::vector<uint8_t> key = keys_.processor().seal_tdes_key({});
        put(kPinKeys + "temp-keyload.mpk", c.load_key ? std::string(key.begin(), key.end()) : "");
        for (const std::string &k : c.kbpks) {
            put(kPinKeys + k);
            put(kPinKeys + k + ".sig");
        }
        const size_t before = tool_.calls().size();
        EXPECT_EQ(upgrade_pin_kbpks(kPinKeys.c_str()), c.result) << c.name;
        EXPECT_EQ(exists(kPinKeys), c.kept) << c.name;
        EXPECT_EQ(tool_.calls().substr(before),
                  c.asked ? "--update-kbpk-pci-pin 4 " + kPinKeys + "kbpk-0004.rsa\n" : "")
            << c.name;
        ASSERT_EQ(remove_tree(kPinKeys.c_str()) == 0, c.kept) << c.name;
    }
    EXPECT_EQ(upgrade_pin_kbpks(nullptr), 1);
}

// Each start-up of the store tries the upgrade while the saved files exist;
// a failed one does not stop the start-up.
TEST_F(Kbpks, StartUpUpgradesSavedPinKbpk)
{
    LogCapture log;
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_NE(log.text().find("check_kbpk_pin(): No keys to upgrade\n"), std::string::npos);
    EXPECT_EQ(tool_.calls(), "");

    std::vector<uint8_t> key = keys_.processor().seal_tdes_key({});
    put(kPinKeys + "temp-keyload.mpk", std::string(key.begin(), key.end()));
    put(kPinKeys + "kbpk-0004.rsa");
    put(kPinKeys + "kbpk-0006.rsa");
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_TRUE(exists(kPinKeys)) << "two KBPKs: nothing to upgrade";
    EXPECT_NE(log.text().find("Error: More than 1 kbpk found.\n"), std::string::npos);

    unlink(at(kPinKeys + "kbpk-0006.rsa").c_str());
    ASSERT_EQ(set_key_store_dir(KEY_STORE_DIR), 0);
    EXPECT_FALSE(exists(kPinKeys));
    EXPECT_EQ(tool_.calls(), "--update-kbpk-pci-pin 4 " + kPinKeys + "kbpk-0004.rsa\n");
}

} // namespace
