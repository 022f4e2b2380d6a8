/*
 * The key options of the simulated device tool tavix-auth. The shell stand-in
 * <root>/usr/bin/tavix-auth records every call and runs this program for:
 *
 *   --install-cert HSMCERT         installs the HSM certificate (a PEM X.509
 *                                  certificate whose own signature verifies) as
 *                                  /usr/local/share/certs/HSM.crt
 *   --install-kbpk ACQ KBPKFILE    checks KBPKFILE.sig with the installed HSM
 *                                  certificate, opens the KBPK with the key in
 *                                  the processor's key-load register and keeps
 *                                  it in the processor for acquirer ACQ
 *   --remove-kbpk ACQ              drops the acquirer's KBPK (none is no error)
 *   --verify-kbpk-pci-pin ACQ      0: the KBPK came under an HSM certificate
 *                                  named "HSM-PCI-PIN"; 1: it did not (PIN keys
 *                                  may still go on, the application keeps its
 *                                  key-load files for a later upgrade)
 *   --update-kbpk-pci-pin ACQ KBPKFILE
 *                                  checks and opens KBPKFILE as --install-kbpk
 *                                  does; 0: the installed HSM certificate is
 *                                  named "HSM-PCI-PIN" and the KBPK is kept as
 *                                  approved; 1: it is not, nothing changes
 *   --install-key ACQ TR31FILE KEYFILE
 *                                  opens the TR-31 block under the acquirer's
 *                                  KBPK, checks its key usage and algorithm
 *                                  against the kind named by the file's name,
 *                                  and writes KEYFILE, the protected key file
 *                                  the security processor loads
 *
 * Kinds of key and what their blocks must hold:
 *   dukpt-pin-, dukpt-sred-  usage B1 (initial DUKPT key), algorithm T, 16
 *                            bytes: the processor derives the transaction keys
 *                            from the initial key and the key serial number; a
 *                            base derivation key (B0) never enters a terminal
 *   3des-pan-token-          usage D0 (data encryption), algorithm T, 16 bytes
 *   rsa-date-sign-           usage S0 (signature), algorithm R, an RSA private
 *                            key in DER
 *
 * Paths in arguments are paths of this machine (the application passes them
 * under its root); the tool's own paths are under $VQX_ROOT. Exit code 0 on
 * success, the answers 1 above, 2 for every refusal, with the reason on
 * standard error; a refusal writes nothing.
 */
#include "platform/root.h"
#include "platform/secproc_dev.h"
#include "sim/key_package.h"
#include "sim/sim_files.h"
#include "sim/sim_secproc.h"
#include "sim/tr31.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace {

constexpr int kRefused = 2;
const char kHsmCert[] = "/usr/local/share/certs/HSM.crt";

/* Longest TR-31 file: the four-digit block length and a line end. */
constexpr size_t kMaxBlockFile = 9999 + 2;

int refuse(const char *what, int code = 0)
{
    if (code != 0) {
        fprintf(stderr, "tavix-auth: %s: device error 0x%02X\n", what, (unsigned)code);
    } else {
        fprintf(stderr, "tavix-auth: %s\n", what);
    }
    return kRefused;
}

/* An acquirer number 1..99 in decimal; -1 otherwise. */
int acquirer_of(const char *text)
{
    if (text == nullptr || *text == '\0' || strlen(text) > 2)
        return -1;
    int n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n >= 1 && n <= 99 ? n : -1;
}


std::shared_ptr<SimSecproc> processor()
{
    return SimSecproc::open(vqx_path("/sim/secproc"));
}

int install_cert(const char *path)
{
    Cert cert(cert_read(path));
    if (!cert)
        return refuse("not a PEM certificate");
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    if (key == nullptr || X509_verify(cert.get(), key) != 1)
        return refuse("the certificate's own signature does not verify");
    std::vector<uint8_t> pem;
    if (!sim_file_read(path, &pem) ||
        !sim_file_write(vqx_path(kHsmCert), pem.data(), pem.size(), 0644))
        return refuse("cannot write the HSM certificate");
    return 0;
}

/* Checks a KBPK file's signature with the installed HSM certificate and opens
 * it with the key-load register's key. 0, or the exit code of a refusal. */
int open_kbpk_file(SimSecproc &p, const char *path, std::vector<uint8_t> *kbpk,
                   bool *pci_pin)
{
    Cert hsm(cert_read(vqx_path(kHsmCert)));
    if (!hsm)
        return refuse("no HSM certificate installed", SAPI_ERR_ACCESS_DENIED);
    std::vector<uint8_t> envelope, signature;
    if (!sim_file_read(path, &envelope) ||
        !sim_file_read(std::string(path) + ".sig", &signature))
        return refuse("the key block protection key or its signature cannot be read");
    if (!package_verify(hsm.get(), envelope, signature))
        return refuse("bad signature", SAPI_ERR_INVALID_KBPK);
    Pkey keyload(p.keyload_key());
    if (!keyload)
        return refuse("no key-load key loaded", SAPI_ERR_INVALID_KEY_DATA);
    if (!kbpk_open(keyload.get(), envelope, kbpk))
        return refuse("cannot open the key block protection key", SAPI_ERR_INVALID_KBPK);
    if (kbpk->size() != 16 && kbpk->size() != 24 && kbpk->size() != 32) {
        OPENSSL_cleanse(kbpk->data(), kbpk->size());
        return refuse("key block protection key", SAPI_ERR_INVALID_KEY_LENGTH);
    }
    *pci_pin = cert_common_name(hsm.get()) == KEY_PACKAGE_PCI_PIN_CN;
    return 0;
}

int install_kbpk(int acquirer, const char *path, bool update)
{
    auto p = processor();
    if (!p)
        return refuse("the security processor's state cannot be opened", SAPI_ERR_HARDWARE);
    std::vector<uint8_t> kbpk;
    bool pci_pin = false;
    int rc = open_kbpk_file(*p, path, &kbpk, &pci_pin);
    if (rc == 0 && update && !pci_pin)
        rc = 1; /* only an approved HSM can upgrade it */
    else if (rc == 0 && p->store_kbpk(acquirer, kbpk, pci_pin) != 0)
        rc = refuse("cannot keep the key block protection key", SAPI_ERR_HARDWARE);
    OPENSSL_cleanse(kbpk.data(), kbpk.size());
    return rc;
}

int remove_kbpk(int acquirer)
{
    auto p = processor();
    if (!p || p->remove_kbpk(acquirer) != 0)
        return refuse("cannot drop the key block protection key", SAPI_ERR_HARDWARE);
    return 0;
}

int verify_pci_pin(int acquirer)
{
    auto p = processor();
    std::vector<uint8_t> kbpk;
    bool pci_pin = false;
    if (!p || !p->kbpk(acquirer, &kbpk, &pci_pin))
        return refuse("no key block protection key", SAPI_ERR_INVALID_KBPK);
    OPENSSL_cleanse(kbpk.data(), kbpk.size());
    return pci_pin ? 0 : 1;
}

/* What a kind of key file takes. */
struct Kind {
    const char *prefix;
    const char *usage;
    char algorithm;
};

const Kind kKinds[] = {
    {"dukpt-pin-", "B1", 'T'},
    {"dukpt-sred-", "B1", 'T'},
    {"3des-pan-token-", "D0", 'T'},
    {"rsa-date-sign-", "S0", 'R'},
};

const Kind *kind_of(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (const Kind &k : kKinds)
        if (name.compare(0, strlen(k.prefix), k.prefix) == 0)
            return &k;
    return nullptr;
}

/* The protected key file of an opened block: 0, or the refusal's code. */
int protect(const SimSecproc &p, const Kind &kind, const std::vector<uint8_t> &key,
            std::vector<uint8_t> *file)
{
    if (kind.algorithm == 'T') {
        if (key.size() != 16)
            return SAPI_ERR_INVALID_KEY_LENGTH;
        TdesKey k;
        memcpy(k.data(), key.data(), k.size());
        *file = kind.usage[0] == 'B' ? p.seal_initial_key(k) : p.seal_tdes_key(k);
        OPENSSL_cleanse(k.data(), k.size());
        return file->empty() ? SAPI_ERR_INTERNAL : 0;
    }
    const unsigned char *der = key.data();
    Pkey rsa(d2i_AutoPrivateKey(nullptr, &der, (long)key.size()));
    if (!rsa || EVP_PKEY_get_base_id(rsa.get()) != EVP_PKEY_RSA ||
        der != key.data() + key.size())
        return SAPI_ERR_INVALID_KEY_DATA;
    *file = p.seal_rsa_key(key);
    return file->empty() ? SAPI_ERR_INTERNAL : 0;
}

int install_key(int acquirer, const char *tr31_path, const char *key_path)
{
    const Kind *kind = kind_of(tr31_path);
    if (kind == nullptr)
        return refuse("unknown kind of key file", SAPI_ERR_INVALID_KEY_USAGE);
    auto p = processor();
    std::vector<uint8_t> kbpk, text;
    bool pci_pin = false;
    if (!p || !p->kbpk(acquirer, &kbpk, &pci_pin))
        return refuse("no key block protection key for the acquirer", SAPI_ERR_INVALID_KBPK);
    if (!sim_file_read(tr31_path, &text) || text.size() > kMaxBlockFile) {
        OPENSSL_cleanse(kbpk.data(), kbpk.size());
        return refuse("the key block cannot be read", SAPI_ERR_INVALID_TR31);
    }
    /* a text file: one line end may follow the block */
    std::string block(text.begin(), text.end());
    if (!block.empty() && block.back() == '\n')
        block.pop_back();
    if (!block.empty() && block.back() == '\r')
        block.pop_back();
    Tr31Key key;
    int rc = tr31_unwrap(block, kbpk, &key);
    OPENSSL_cleanse(kbpk.data(), kbpk.size());
    if (rc == 0 && key.header.usage != kind->usage)
        rc = SAPI_ERR_INVALID_KEY_USAGE;
    else if (rc == 0 && key.header.algorithm != kind->algorithm)
        rc = SAPI_ERR_INVALID_KEY_ALGORITHM;
    std::vector<uint8_t> file;
    if (rc == 0)
        rc = protect(*p, *kind, key.key, &file);
    OPENSSL_cleanse(key.key.data(), key.key.size());
    if (rc != 0)
        return refuse(tr31_path, rc);
    if (!sim_file_write(key_path, file.data(), file.size()))
        return refuse("cannot write the key file", SAPI_ERR_HARDWARE);
    return 0;
}

int usage()
{
    return refuse("usage: --install-cert FILE | --install-kbpk ACQ FILE | --remove-kbpk ACQ"
                  " | --verify-kbpk-pci-pin ACQ | --update-kbpk-pci-pin ACQ FILE"
                  " | --install-key ACQ TR31FILE KEYFILE");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const std::string option = argv[1];
    if (option == "--install-cert")
        return argc == 3 ? install_cert(argv[2]) : usage();
    const int acquirer = acquirer_of(argv[2]);
    if (acquirer < 0)
        return refuse(argv[2], SAPI_ERR_INVALID_ACQUIRER);
    if (option == "--install-kbpk" && argc == 4)
        return install_kbpk(acquirer, argv[3], false);
    if (option == "--update-kbpk-pci-pin" && argc == 4)
        return install_kbpk(acquirer, argv[3], true);
    if (option == "--remove-kbpk" && argc == 3)
        return remove_kbpk(acquirer);
    if (option == "--verify-kbpk-pci-pin" && argc == 3)
        return verify_pci_pin(acquirer);
    if (option == "--install-key" && argc == 5)
        return install_key(acquirer, argv[3], argv[4]);
    return usage();
}
