// The device tool's key options run as a process in a fresh simulated root,
// with packages made by tools/vqx-keyinject from what the terminal exports:
// the HSM certificate, key block protection keys and their signatures, the
// TR-31 blocks of each kind and the key files the security processor loads,
// the PCI-PIN answers, and refusals that exit non-zero and write nothing.
#include "platform/root.h"
#include "sim/key_package.h"
#include "sim/sim_files.h"
#include "sim/sim_secproc.h"
#include "sim/simroot.h"
#include "sim/tr31.h"
#include "src/sapiwrapper.h"

#include "helper_process.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const char kInstalled[] = "/home/zazu-zavu/key-store/installed-keys/";
const char kExport[] = "/tmp/export";
const char kIksn[] = "FFFF9876543210E00000";
const char kPanKey[] = "0123456789ABCDEF0011223344556677";

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

class KeyTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(sapi_.processor);
        sapi_keygen_pause_ms = 0;
        // What the terminal's first phase leaves: the temporary key-load key
        // made and loaded, its certificate and the suggested IKSN exported.
        ASSERT_EQ(mkdir(at("/home/zazu-zavu/key-store").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at(kInstalled).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(at(kExport).c_str(), 0755), 0);
        const std::string temp = std::string(kInstalled) + "temp-keyload.mpk";
        ASSERT_EQ(sapi_op_key_generate(SAPI_KEY_RSA, temp.c_str(), 0), 0);
        ASSERT_EQ(sapi_op_key_load_file(temp.c_str(), 0, 0, nullptr), 0);
        ASSERT_EQ(sapi_op_x509_generate((std::string(kExport) + "/temp-keyload.crt").c_str()), 0);
        put(std::string(kExport) + "/terminal.crt", sapi_.processor->terminal_cert_pem());
        put(std::string(kExport) + "/suggested-iksn.txt", std::string("IKSN: ") + kIksn + "\n");
    }

    std::string at(const std::string &p) const { return root_.path() + p; }
    void put(const std::string &p, const std::string &text) const
    {
        ASSERT_TRUE(sim_file_write(at(p), text.data(), text.size()));
    }
    std::string get(const std::string &p) const
    {
        Bytes b;
        return sim_file_read(at(p), &b) ? std::string(b.begin(), b.end()) : std::string();
    }
    bool exists(const std::string &p) const { return access(at(p).c_str(), F_OK) == 0; }

    static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    // The package maker; args after the export and output folders.
    int keyinject(const std::string &out, const std::string &args) const
    {
        return exit_code(std::system((built_program("vqx-keyinject") + " --export " +
                                      at(kExport) + " --out " + at(out) + " " + args +
                                      " 2>/dev/null")
                                         .c_str()));
    }
    // The device tool as the application runs it (paths under the root).
    int tool(const std::string &args) const
    {
        return exit_code(
            std::system((at("/usr/bin/tavix-auth") + " " + args + " 2>/dev/null").c_str()));
    }
    int install_key(int acquirer, const std::string &tr31, const std::string &key) const
    {
        return tool("--install-key " + std::to_string(acquirer) + " " + at(tr31) + " " +
                    at(std::string(kInstalled) + key));
    }
    // The HSM certificate and the KBPK of a package, for acquirer 1.
    void install_hsm_and_kbpk(const std::string &package) const
    {
        ASSERT_EQ(tool("--install-cert " + at(package + "/HSM.crt")), 0);
        ASSERT_EQ(tool("--install-kbpk 1 " + at(package + "/kbpk-0001.rsa")), 0);
    }
    // The KBPK the processor keeps for acquirer 1.
    Bytes kbpk() const
    {
        Bytes key;
        bool pci_pin = false;
        EXPECT_TRUE(sapi_.processor->kbpk(1, &key, &pci_pin));
        return key;
    }
    std::set<std::string> files_of(const std::string &p) const
    {
        std::set<std::string> names;
        DIR *d = opendir(at(p).c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        return names;
    }

    SimRoot root_;
    SimSapi sapi_ = sim_sapi_install();
};

// The DUKPT initial key a key file and an IKSN give the processor.
TdesKey initial_key_of(SimSecproc &p, const Bytes &file, const Bytes &iksn)
{
    SapiRequestHeader h = {SAPI_OP_DUKPT_INITIAL_LOAD, SAPI_MODE_NONE, 1, 0,
                           (uint32_t)(iksn.size() + file.size())};
    Bytes request((const uint8_t *)&h, (const uint8_t *)&h + sizeof h);
    request.insert(request.end(), iksn.begin(), iksn.end());
    request.insert(request.end(), file.begin(), file.end());
    Bytes answer;
    bool answered = false;
    int code = 0;
    EXPECT_EQ(p.write(SAPI_DEVICE, request.data(), request.size(), &answer, &answered, &code),
              (long)request.size());
    TdesKey ipek{};
    Ksn block_iksn;
    uint32_t counter = 1;
    EXPECT_TRUE(p.open_dukpt_block(answer, &ipek, &block_iksn, &counter));
    EXPECT_EQ(counter, 0u);
    return ipek;
}

TEST_F(KeyTool, InstallsEveryKindOfAPackageItsMakerBuilt)
{
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    FILE *pem = fopen(at("/tmp/date-sign.pem").c_str(), "we");
    ASSERT_NE(pem, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(pem, rsa, nullptr, nullptr, 0, nullptr, nullptr), 1);
    fclose(pem);

    ASSERT_EQ(keyinject("/tmp/pkg", "--pci-pin --sred --pin --pan-token " + std::string(kPanKey) +
                                        " --date-sign " + at("/tmp/date-sign.pem")),
              0);
    EXPECT_EQ(files_of("/tmp/pkg"),
              (std::set<std::string>{"HSM.crt", "kbpk-0001.rsa", "kbpk-0001.rsa.sig",
                                     "dukpt-sred-0001.tr31", "dukpt-sred-iksn-0001.txt",
                                     "dukpt-pin-0001.tr31", "dukpt-pin-iksn-0001.txt",
                                     "3des-pan-token-0001.tr31", "rsa-date-sign-0001.tr31"}));
    EXPECT_EQ(get("/tmp/pkg/dukpt-pin-iksn-0001.txt"), std::string("IKSN: ") + kIksn + "\n");

    install_hsm_and_kbpk("/tmp/pkg");
    EXPECT_EQ(get("/usr/local/share/certs/HSM.crt"), get("/tmp/pkg/HSM.crt"));
    EXPECT_EQ(kbpk().size(), 32u);
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 0);

    for (const char *kind : {"dukpt-sred", "dukpt-pin", "3des-pan-token", "rsa-date-sign"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(install_key(1, std::string("/tmp/pkg/") + kind + "-0001.tr31",
                              std::string(kind) + "-0001.mpk"),
                  0);
    }
    // The DUKPT keys are the initial key of the test BDK at the IKSN.
    TdesKey expected;
    Ksn iksn;
    memcpy(iksn.data(), hex(kIksn).data(), iksn.size());
    ASSERT_TRUE(dukpt_ipek(SIM_TEST_BDK, iksn, &expected));
    for (const char *kind : {"dukpt-sred", "dukpt-pin"}) {
        Bytes file;
        ASSERT_TRUE(sim_file_read(at(std::string(kInstalled) + kind + "-0001.mpk"), &file));
        EXPECT_EQ(initial_key_of(*sapi_.processor, file, hex(kIksn)), expected) << kind;
    }
    // The PAN-token key encrypts as TDES ECB under the key given.
    const std::string pan_key = std::string(kInstalled) + "3des-pan-token-0001.mpk";
    ASSERT_EQ(sapi_op_key_load_file(pan_key.c_str(), 2, 1, nullptr), 0);
    uint8_t plain[8] = {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, cipher[8];
    int out_len = 0;
    ASSERT_EQ(sapi_encrypt_buffer(plain, 8, cipher, &out_len, 2, 1, SAPI_MODE_ECB), 0);
    TdesKey token_key;
    memcpy(token_key.data(), hex(kPanKey).data(), 16);
    uint8_t expect[8];
    ASSERT_TRUE(tdes_ecb(token_key, plain, expect, true));
    EXPECT_EQ(Bytes(cipher, cipher + 8), Bytes(expect, expect + 8));
    // The date-signing key is the one given.
    Bytes sealed;
    ASSERT_TRUE(sim_file_read(at(std::string(kInstalled) + "rsa-date-sign-0001.mpk"), &sealed));
    EVP_PKEY *installed = sapi_.processor->open_rsa_key(sealed);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(installed, rsa), 1);
    EVP_PKEY_free(installed);
    EVP_PKEY_free(rsa);

    // Without the KBPK nothing more is installed.
    EXPECT_EQ(tool("--remove-kbpk 1"), 0);
    EXPECT_EQ(tool("--remove-kbpk 1"), 0); // none left is no error
    EXPECT_EQ(install_key(1, "/tmp/pkg/dukpt-sred-0001.tr31", "again.mpk"), 2);
    EXPECT_FALSE(exists(std::string(kInstalled) + "again.mpk"));
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 2);
}

// Version B blocks under a TDES KBPK install the same way.
TEST_F(KeyTool, InstallsVersionBBlocks)
{
    ASSERT_EQ(keyinject("/tmp/pkg", "--version B --sred --acquirer 7"), 0);
    ASSERT_EQ(tool("--install-cert " + at("/tmp/pkg/HSM.crt")), 0);
    ASSERT_EQ(tool("--install-kbpk 7 " + at("/tmp/pkg/kbpk-0007.rsa")), 0);
    EXPECT_EQ(get("/tmp/pkg/dukpt-sred-0007.tr31")[0], 'B');
    EXPECT_EQ(install_key(7, "/tmp/pkg/dukpt-sred-0007.tr31", "dukpt-sred-0007.mpk"), 0);
    // an acquirer without a KBPK cannot install it
    EXPECT_EQ(install_key(8, "/tmp/pkg/dukpt-sred-0007.tr31", "dukpt-sred-0008.mpk"), 2);
}

// Blocks the tool must refuse: each exits 2 and writes no key file.
class KeyBlocks : public KeyTool {
protected:
    void SetUp() override
    {
        KeyTool::SetUp();
        ASSERT_EQ(keyinject("/tmp/pkg", "--sred --pan-token"), 0);
        install_hsm_and_kbpk("/tmp/pkg");
        key_ = kbpk();
        sred_ = get("/tmp/pkg/dukpt-sred-0001.tr31");
        ASSERT_EQ(mkdir(at("/tmp/bad").c_str(), 0755), 0);
    }
    std::string block(const char *usage, char algorithm, const Bytes &k) const
    {
        Tr31Header h;
        h.usage = usage;
        h.algorithm = algorithm;
        return tr31_wrap(h, k, key_);
    }
    struct Case {
        const char *name;
        std::string file; // under /tmp/bad/
        std::string content;
        int acquirer;
    };
    void refused(const Case &c)
    {
        SCOPED_TRACE(c.name);
        put("/tmp/bad/" + c.file, c.content);
        EXPECT_EQ(install_key(c.acquirer, "/tmp/bad/" + c.file, "out.mpk"), 2);
        EXPECT_FALSE(exists(std::string(kInstalled) + "out.mpk"));
        EXPECT_FALSE(exists(std::string(kInstalled) + "out.mpk.partial"));
        unlink(at("/tmp/bad/" + c.file).c_str());
    }
    Bytes key_;
    std::string sred_;
    const Bytes tdes_ = Bytes(16, 0x5A);
};

TEST_F(KeyBlocks, RefusesKeysThatDoNotFitTheirKind)
{
    const Case cases[] = {
        {"initial key as a PAN-token key", "3des-pan-token-0001.tr31", sred_, 1},
        {"PAN-token key as a SRED key", "dukpt-sred-0001.tr31",
         get("/tmp/pkg/3des-pan-token-0001.tr31"), 1},
        {"base derivation key", "dukpt-pin-0001.tr31", block("B0", 'T', tdes_), 1},
        {"AES data key", "3des-pan-token-0001.tr31", block("D0", 'A', tdes_), 1},
        {"initial key of 24 bytes", "dukpt-sred-0001.tr31", block("B1", 'T', Bytes(24, 1)), 1},
        {"signing key that is no RSA key", "rsa-date-sign-0001.tr31", block("S0", 'R', tdes_),
         1},
        {"unknown kind of file", "master-key-0001.tr31", sred_, 1},
    };
    for (const Case &c : cases)
        refused(c);
    // the same kinds of block, where they belong, install
    put("/tmp/bad/dukpt-pin-0001.tr31", block("B1", 'T', tdes_));
    EXPECT_EQ(install_key(1, "/tmp/bad/dukpt-pin-0001.tr31", "out.mpk"), 0);
    EXPECT_EQ(install_key(1, "/tmp/pkg/3des-pan-token-0001.tr31", "pan.mpk"), 0);
}

TEST_F(KeyBlocks, RefusesBlocksItCannotOpen)
{
    std::string changed_header = sred_;
    changed_header[11] = changed_header[11] == 'N' ? 'E' : 'N';
    Bytes wrong_kbpk = key_;
    wrong_kbpk[0] ^= 1;
    Tr31Header sred_header;
    sred_header.usage = "B1";
    const Case cases[] = {
        {"changed header byte", "dukpt-sred-0001.tr31", changed_header, 1},
        {"block under another KBPK", "dukpt-sred-0001.tr31",
         tr31_wrap(sred_header, tdes_, wrong_kbpk), 1},
        {"truncated block", "dukpt-sred-0001.tr31", sred_.substr(0, sred_.size() - 3), 1},
        {"empty file", "dukpt-sred-0001.tr31", "", 1},
        {"acquirer without KBPK", "dukpt-sred-0001.tr31", sred_, 2},
        {"acquirer 0", "dukpt-sred-0001.tr31", sred_, 0},
        {"acquirer 100", "dukpt-sred-0001.tr31", sred_, 100},
    };
    for (const Case &c : cases)
        refused(c);
}

// A KBPK goes in only with a good signature by the installed HSM certificate,
// opened by the terminal's key-load key; a refusal keeps nothing.
TEST_F(KeyTool, RefusesKeyBlockProtectionKeysThatDoNotCheck)
{
    ASSERT_EQ(keyinject("/tmp/pkg", "--sred"), 0);
    ASSERT_EQ(keyinject("/tmp/other", "--sred"), 0); // another HSM, another KBPK
    const std::string rsa = "/tmp/pkg/kbpk-0001.rsa";
    auto install = [&] { return tool("--install-kbpk 1 " + at(rsa)); };
    auto kept = [&] {
        Bytes k;
        bool pci = false;
        return sapi_.processor->kbpk(1, &k, &pci);
    };
    EXPECT_EQ(install(), 2); // no HSM certificate yet
    ASSERT_EQ(tool("--install-cert " + at("/tmp/other/HSM.crt")), 0);
    EXPECT_EQ(install(), 2); // signed by another HSM
    ASSERT_EQ(tool("--install-cert " + at("/tmp/pkg/HSM.crt")), 0);

    const std::string good_sig = get(rsa + ".sig"), good_rsa = get(rsa);
    std::string bad = good_sig;
    bad[bad.size() / 2] ^= 1;
    put(rsa + ".sig", bad);
    EXPECT_EQ(install(), 2);
    put(rsa + ".sig", good_sig);
    bad = good_rsa;
    bad[bad.size() / 2] ^= 1;
    put(rsa, bad);
    EXPECT_EQ(install(), 2);
    put(rsa, good_rsa);
    unlink(at(rsa + ".sig").c_str());
    EXPECT_EQ(install(), 2);
    EXPECT_FALSE(kept());
    put(rsa + ".sig", good_sig);
    EXPECT_EQ(tool("--install-kbpk 0 " + at(rsa)), 2);
    EXPECT_EQ(install(), 0);
    EXPECT_TRUE(kept());

    // a KBPK for another terminal's key-load key does not open
    Bytes envelope;
    EVP_PKEY *stranger = EVP_RSA_gen(2048);
    ASSERT_TRUE(kbpk_seal(stranger, Bytes(32, 7), &envelope));
    EVP_PKEY_free(stranger);
    ASSERT_TRUE(sapi_.processor->remove_kbpk(1) == 0);
    put(rsa, std::string(envelope.begin(), envelope.end()));
    put(rsa + ".sig", good_sig); // the signature no longer fits either
    EXPECT_EQ(install(), 2);
    EXPECT_FALSE(kept());
}

TEST_F(KeyTool, InstallsOnlyWholeCertificates)
{
    ASSERT_EQ(keyinject("/tmp/pkg", "--sred"), 0);
    std::string cert = get("/tmp/pkg/HSM.crt");
    put("/tmp/not.crt", "not a certificate\n");
    EXPECT_EQ(tool("--install-cert " + at("/tmp/not.crt")), 2);
    EXPECT_EQ(tool("--install-cert " + at("/tmp/missing.crt")), 2);
    // a certificate whose own signature was changed
    X509 *x = cert_read(at("/tmp/pkg/HSM.crt"));
    ASSERT_NE(x, nullptr);
    const ASN1_BIT_STRING *sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    const_cast<ASN1_BIT_STRING *>(sig)->data[10] ^= 1;
    FILE *f = fopen(at("/tmp/forged.crt").c_str(), "we");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_X509(f, x), 1);
    fclose(f);
    X509_free(x);
    EXPECT_EQ(tool("--install-cert " + at("/tmp/forged.crt")), 2);
    EXPECT_FALSE(exists("/usr/local/share/certs/HSM.crt"));
    EXPECT_EQ(tool("--install-cert " + at("/tmp/pkg/HSM.crt")), 0);
    EXPECT_EQ(get("/usr/local/share/certs/HSM.crt"), cert);
    // the removal of the subsystem's installer still works beside the key options
    EXPECT_EQ(tool("--remove " + at("/usr/local/share/certs/HSM.crt")), 0);
    EXPECT_FALSE(exists("/usr/local/share/certs/HSM.crt"));
}

// The PCI-PIN answers: a KBPK under an HSM that is not approved may carry PIN
// keys (1: the key-load files are kept) and is upgraded once an approved HSM
// signs it.
TEST_F(KeyTool, UpgradesAKbpkOnceAnApprovedHsmSignsIt)
{
    ASSERT_EQ(keyinject("/tmp/plain", "--pin"), 0);
    ASSERT_EQ(keyinject("/tmp/pci", "--pin --pci-pin"), 0);
    install_hsm_and_kbpk("/tmp/plain");
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 1);
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 2"), 2);
    EXPECT_EQ(tool("--update-kbpk-pci-pin 1 " + at("/tmp/plain/kbpk-0001.rsa")), 1);
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 1);

    ASSERT_EQ(tool("--install-cert " + at("/tmp/pci/HSM.crt")), 0);
    // the old file is not signed by the approved HSM
    EXPECT_EQ(tool("--update-kbpk-pci-pin 1 " + at("/tmp/plain/kbpk-0001.rsa")), 2);
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 1);
    EXPECT_EQ(tool("--update-kbpk-pci-pin 1 " + at("/tmp/pci/kbpk-0001.rsa")), 0);
    EXPECT_EQ(tool("--verify-kbpk-pci-pin 1"), 0);
    EXPECT_EQ(install_key(1, "/tmp/pci/dukpt-pin-0001.tr31", "dukpt-pin-0001.mpk"), 0);
}

// Bad input to the package maker: a clear error, exit 1, no package and no
// partial folder left.
TEST_F(KeyTool, PackageMakerRefusesBadInput)
{
    struct Case {
        const char *name;
        std::string args;
    } cases[] = {
        {"BDK too short", "--bdk 0123456789ABCDEFFEDCBA98765432"},
        {"BDK not hex", "--bdk 0123456789ABCDEFFEDCBA987654321G"},
        {"IKSN with a counter", "--iksn FFFF9876543210E00001"},
        {"IKSN too short", "--iksn FFFF9876543210E000"},
        {"acquirer 0", "--acquirer 0"},
        {"acquirer 100", "--acquirer 100"},
        {"version C", "--version C"},
        {"PAN-token key not hex", "--pan-token 0123"},
        {"date-signing key missing", "--date-sign " + at("/tmp/missing.pem")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyinject("/tmp/pkg", c.args), 1);
        EXPECT_EQ(files_of("/tmp"), (std::set<std::string>{"export"}));
    }
    // an export folder without the key-load certificate, or one whose
    // certificate another terminal issued
    const std::string cert = get(std::string(kExport) + "/temp-keyload.crt");
    unlink(at(std::string(kExport) + "/temp-keyload.crt").c_str());
    EXPECT_EQ(keyinject("/tmp/pkg", ""), 1);
    ASSERT_EQ(keyinject("/tmp/hsm", "--sred"), 1); // (no certificate yet)
    put(std::string(kExport) + "/temp-keyload.crt", cert);
    ASSERT_EQ(keyinject("/tmp/hsm", "--sred"), 0);
    put(std::string(kExport) + "/terminal.crt", get("/tmp/hsm/HSM.crt"));
    EXPECT_EQ(keyinject("/tmp/pkg", ""), 1);
    EXPECT_EQ(files_of("/tmp"), (std::set<std::string>{"export", "hsm"}));
    // an existing package is never overwritten
    EXPECT_EQ(keyinject("/tmp/hsm", "--sred"), 1);
    EXPECT_EQ(get("/tmp/hsm/HSM.crt").empty(), false);
}

} // namespace
