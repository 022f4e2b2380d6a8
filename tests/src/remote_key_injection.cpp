// Remote key injection end to end: the terminal's first phase, a package that
// tools/vqx-keyinject makes from the published DUKPT test BDK and IKSN, the
// second phase through the simulated device tool, and the installed keys at
// work: a PIN block and SRED data that keys derived from the BDK open, a date
// signature that the key's public half verifies, a PAN token that is TDES-ECB
// under the key given.
#include "src/dukpt_keys.h"
#include "src/key_manager.h"

#include "helper_process.h"
#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "src/helper_mbuf.h"
#include "sim/simroot.h"
#include "src/helper_terminal_keys.h"
#include "src/Retail_API.h"
#include "src/sapiwrapper.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <vector>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFolder = "/home/zazu-zavu/VQXtempfiles/";
const char kIksn[] = "FFFF9876543210E00000";
const char kPanKey[] = "0123456789ABCDEFFEDCBA9876543210";

class RemoteKeyInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        sapi_keygen_pause_ms = 0;
        ASSERT_EQ(mkdir(at(kFolder).c_str(), 0700), 0);
    }
    std::string at(const std::string &p) const { return root_.path() + p; }

    // Runs the key-injection tool on the folder's export with options, its
    // standard input fed with input: the exit code.
    int keyinject(const std::string &options, const std::string &input = "")
    {
        const std::string command = "printf '" + input + "' | " +
                                    built_program("vqx-keyinject") + " --export " +
                                    at(kFolder) + " --out " + at("/tmp/package") + " --iksn " +
                                    kIksn + " " + options + " 2>/dev/null";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Makes the package from the folder's export and moves it into the folder.
    void supply_package(const std::string &options,
                        const std::string &bdk = "--bdk 0123456789ABCDEFFEDCBA9876543210",
                        const std::string &input = "")
    {
        ASSERT_EQ(keyinject(bdk + " " + options, input), 0) << options;
        DIR *d = opendir(at("/tmp/package").c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                EXPECT_EQ(rename(at(std::string("/tmp/package/") + e->d_name).c_str(),
                                 at(kFolder + e->d_name).c_str()),
                          0);
            }
        }
        closedir(d);
    }

    SimRoot root_;
    TerminalKeys keys_{root_, TerminalKeys::Setup::Store};
};

TEST_F(RemoteKeyInjection, InstalledKeysOfAPackageWork)
{
    // the date-signing key the acquirer hands over, and its public half
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    FILE *f = fopen(at("/tmp/date-sign.pem").c_str(), "we");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PrivateKey(f, rsa, nullptr, nullptr, 0, nullptr, nullptr), 1);
    fclose(f);

    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    supply_package("--pci-pin --sred --pin --pan-token " + std::string(kPanKey) +
                   " --date-sign " + at("/tmp/date-sign.pem"));
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0);

    // An online PIN block: format 0 of PIN 1234 and PAN 4111111111111111
    // under the PIN variant of the BDK's key at the KSN handed out.
    keys_.processor().set_pin("1234");
    uint8_t block[32], ksn[10];
    int length = sizeof block;
    ASSERT_EQ(get_encrypted_pin_block(block, &length, 0, "4111111111111111", ksn), 0);
    ASSERT_EQ(length, 8);
    EXPECT_EQ(hex_text(Bytes(ksn, ksn + 7)), std::string(kIksn).substr(0, 14));
    Bytes clear = dukpt_oracle::tdes_ecb(dukpt_oracle::pin_key(TerminalKeys::key_at(ksn)),
                                         Bytes(block, block + 8), false);
    EXPECT_EQ(hex_text(clear), "041225EEEEEEEEEE"); // 041234FF.. ^ 00001111..

    // SRED data: TDES-CBC under the data encryption key of the key at its KSN.
    const Bytes data = hex_bytes("5A0841111111111111115F24032512310000000000000000");
    Bytes cipher(data.size());
    int out_length = 0;
    ASSERT_EQ(encrypt_sred_data(data.data(), (int)data.size(), cipher.data(), &out_length, ksn),
              0);
    ASSERT_EQ(out_length, (int)data.size());
    EXPECT_EQ(TerminalKeys::sred_decrypt(ksn, cipher), data);

    // The date signature: the raw private-key operation, undone by the public half.
    int key_length = 0;
    ASSERT_EQ(load_date_sign_rsa_key(&key_length), 0);
    ASSERT_EQ(key_length, 256);
    Bytes to_sign(256, 0x5A);
    to_sign[0] = 0x00;
    Buf in(to_sign), signature;
    ASSERT_EQ(rsa_date_sign(&in.b, &signature.b), 0);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    Bytes recovered(256);
    size_t n = recovered.size();
    const Bytes sig = signature.bytes();
    ASSERT_TRUE(ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                EVP_PKEY_verify_recover(ctx, recovered.data(), &n, sig.data(), sig.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(rsa);
    EXPECT_EQ(recovered, to_sign);

    // The PAN token: TDES-ECB under the key given.
    const Bytes pan = hex_bytes("4111111111111111");
    Buf pan_in(pan), token;
    ASSERT_EQ(data_encrypt_3des_static_ecb(&pan_in.b, &token.b), 0);
    TdesKey pan_key;
    const Bytes k = hex_bytes(kPanKey);
    memcpy(pan_key.data(), k.data(), 16);
    uint8_t expected[8];
    ASSERT_TRUE(tdes_ecb(pan_key, pan.data(), expected, true));
    EXPECT_EQ(token.bytes(), Bytes(expected, expected + 8));
}

// The HSM certificate's organisation decides whether the terminal serves the
// J-Mups network.
TEST_F(RemoteKeyInjection, HsmOrganisationNamingJMupsGivesItsSupport)
{
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    supply_package("--sred --hsm-organisation 'J-Mups Center'");
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0);
    EXPECT_EQ(GetJMupsSupport(), 1);
}

TEST_F(RemoteKeyInjection, HsmOfAnotherOrganisationGivesNoJMupsSupport)
{
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    supply_package("--sred --hsm-organisation 'J-Mup Center'");
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0);
    EXPECT_EQ(GetJMupsSupport(), 0);
}

// The keys may come from a file or standard input instead of the command
// line; a key file that holds anything but the key makes no package.
TEST_F(RemoteKeyInjection, KeysFromAFileOrStandardInput)
{
    ASSERT_EQ(initialise_key_injection(kFolder.c_str()), 0);
    struct Case {
        const char *name;
        const char *bdk_file, *pan_file; // contents; nullptr: no such option
        const char *input;               // standard input
        int exit_code;
    } refused[] = {
        {"a BDK of 31 digits", "0123456789ABCDEFFEDCBA987654321\n", nullptr, "", 1},
        {"a BDK of 33 digits", "0123456789ABCDEFFEDCBA98765432100", nullptr, "", 1},
        {"a BDK with a letter beyond F", "0123456789ABCDEFFEDCBA987654321G", nullptr, "", 1},
        {"an empty BDK file", "", nullptr, "", 1},
        {"both keys on standard input", "-", "-", "0123456789ABCDEFFEDCBA9876543210\n", 1},
    };
    for (const Case &c : refused) {
        std::string options;
        for (auto [option, content, file] :
             {std::tuple{"--bdk-file", c.bdk_file, "/tmp/bdk.txt"},
              std::tuple{"--pan-token-file", c.pan_file, "/tmp/pan.txt"}}) {
            if (content == nullptr)
                continue;
            if (std::string(content) == "-") {
                options += std::string(" ") + option + " -";
            } else {
                ASSERT_TRUE(write_file(at(file), content));
                options += std::string(" ") + option + " " + at(file);
            }
        }
        EXPECT_EQ(keyinject(options, c.input), c.exit_code) << c.name;
        EXPECT_NE(access(at("/tmp/package").c_str(), F_OK), 0) << c.name;
    }
    EXPECT_NE(keyinject("--bdk-file " + at("/tmp/none.txt")), 0);

    // The BDK on standard input, the PAN-token key in a file: the keys work.
    ASSERT_TRUE(write_file(at("/tmp/pan.txt"), std::string("  ") + kPanKey + "\r\n"));
    supply_package("--pci-pin --sred --pan-token-file " + at("/tmp/pan.txt"), "--bdk-file -",
                   "0123456789abcdeffedcba9876543210\n");
    ASSERT_EQ(install_keys_from_dir(kFolder.c_str()), 0);
    const Bytes data = hex_bytes("5A0841111111111111115F2403251231");
    Bytes cipher(data.size());
    uint8_t ksn[10];
    int n = 0;
    ASSERT_EQ(encrypt_sred_data(data.data(), (int)data.size(), cipher.data(), &n, ksn), 0);
    EXPECT_EQ(TerminalKeys::sred_decrypt(ksn, cipher), data);
    const Bytes pan = hex_bytes("4111111111111111");
    Buf pan_in(pan), token;
    ASSERT_EQ(data_encrypt_3des_static_ecb(&pan_in.b, &token.b), 0);
    EXPECT_EQ(token.bytes(),
              dukpt_oracle::tdes_ecb(dukpt_oracle::key_of(kPanKey), pan));
}

} // namespace
