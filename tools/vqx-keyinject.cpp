/*
 * vqx-keyinject: the key-injection system's side of remote key injection, for
 * tests and for integrators trying a simulated terminal. From the files a
 * terminal exported in its first phase it makes the package that the second
 * phase installs.
 *
 *   vqx-keyinject --export DIR --out DIR [--bdk-file FILE|-]
 *                 [--iksn HEX20] [--acquirer N] [--version B|D] [--pci-pin]
 *                 [--sred] [--pin] [--pan-token | --pan-token-file FILE|-]
 *                 [--date-sign [PEMFILE]] [--hsm-organisation TEXT]
 *
 * --export   the folder the terminal exported to: temp-keyload.crt (checked
 *            against terminal.crt, the terminal CA) and suggested-iksn.txt
 * --out      the package folder to make; it must not exist. The package is made
 *            in a temporary folder beside it and renamed, so it is whole or
 *            absent.
 * --bdk-file the DUKPT base derivation key as 32 hex digits in a file, or on
 *            standard input when FILE is "-" (default: the published test key
 *            0123456789ABCDEFFEDCBA9876543210). A key on a command line can be
 *            read by any process: --bdk HEX32 and --pan-token HEX32, kept for
 *            tests with the published test keys and left out of the usage's
 *            synopsis, are wiped from the command line once read, but show
 *            there until then
 * --iksn     the initial key serial number (default: the terminal's suggested
 *            one); its transaction counter must be zero
 * --acquirer 1..99 (default 1), the NNNN of every file name
 * --version  the TR-31 version of the blocks: D (AES-256 KBPK, default) or B
 *            (double-length TDES KBPK)
 * --pci-pin  the HSM certificate's common name is "HSM-PCI-PIN", which approves
 *            the acquirer for PIN keys
 * --sred, --pin  DUKPT SRED and PIN keys: the initial key of the BDK at the IKSN
 *            (both keys share the IKSN); with no key option both are made
 * --pan-token  a TDES PAN-token key, a random one (or the one given after it)
 * --pan-token-file  a TDES PAN-token key as 32 hex digits in a file, or on
 *            standard input when FILE is "-" (not both keys on standard input)
 * --date-sign  an RSA date-signing key, the given PEM private key or a new
 *            RSA-2048 one
 * --hsm-organisation  the organisation (O) of the HSM certificate (default
 *            "VQX Key Injection"); a terminal given one that names the J-Mups
 *            network serves it (card APDUs with NAD 11, raw track 2)
 *
 * The package: HSM.crt (a new self-signed HSM certificate), kbpk-NNNN.rsa and
 * kbpk-NNNN.rsa.sig (a new KBPK under the terminal's key-load key, signed by
 * the HSM key; see sim/key_package.h), dukpt-sred-NNNN.tr31 with
 * dukpt-sred-iksn-NNNN.txt, dukpt-pin-NNNN.tr31 with dukpt-pin-iksn-NNNN.txt,
 * 3des-pan-token-NNNN.tr31, rsa-date-sign-NNNN.tr31. Every key is wiped from
 * memory on every way out. Exit status 0 when the package was made, 1 on bad
 * input or failure, 2 on a usage error.
 */
#include "sim/key_package.h"
#include "sim/sim_dukpt.h"
#include "sim/sim_files.h"
#include "sim/tr31.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace {

struct Options {
    std::string export_dir, out;
    TdesKey bdk = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    std::string iksn;
    int acquirer = 1;
    char version = 'D';
    bool pci_pin = false, sred = false, pin = false, pan_token = false, date_sign = false;
    bool pan_token_given = false; /* else a random one */
    TdesKey pan_token_key{};
    std::string date_sign_pem;
    std::string organisation = "VQX Key Injection";
    ~Options()
    {
        OPENSSL_cleanse(bdk.data(), bdk.size());
        OPENSSL_cleanse(pan_token_key.data(), pan_token_key.size());
    }
};

/* Runs f when the scope is left, on every way out. */
template <class F> struct AtExit {
    F f;
    ~AtExit() { f(); }
};
template <class F> AtExit(F) -> AtExit<F>;


int fail(const std::string &what)
{
    fprintf(stderr, "vqx-keyinject: %s\n", what.c_str());
    return 1;
}

/* Exactly size bytes of hex text (either case). */
bool parse_hex(const std::string &text, size_t size, std::vector<uint8_t> *out)
{
    long n = 0;
    unsigned char *bytes = OPENSSL_hexstr2buf(text.c_str(), &n);
    bool ok = bytes != nullptr && (size_t)n == size && text.size() == 2 * size;
    if (ok)
        out->assign(bytes, bytes + n);
    OPENSSL_clear_free(bytes, bytes ? (size_t)n : 0);
    return ok;
}

std::string hex_text(const uint8_t *bytes, size_t length)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

/* The IKSN of the terminal's suggestion: the line "IKSN: " and 20 hex digits. */
bool suggested_iksn(const std::string &path, std::string *iksn)
{
    std::vector<uint8_t> text;
    if (!sim_file_read(path, &text))
        return false;
    std::string s(text.begin(), text.end());
    if (s.compare(0, 6, "IKSN: ") != 0 || s.size() < 26)
        return false;
    *iksn = s.substr(6, 20);
    return true;
}

/* A self-signed HSM certificate of a new EC key. */
bool make_hsm(bool pci_pin, const std::string &organisation, Pkey *key, std::string *pem)
{
    key->reset(EVP_EC_gen("P-256"));
    Cert x(X509_new());
    const std::string cn = pci_pin ? KEY_PACKAGE_PCI_PIN_CN : "VQX Simulated HSM";
    X509_NAME *name = x ? X509_get_subject_name(x.get()) : nullptr;
    uint64_t serial = 0;
    bool ok = *key && x && RAND_bytes((unsigned char *)&serial, sizeof serial) == 1 &&
              X509_set_version(x.get(), 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 86400) != nullptr &&
              X509_set_pubkey(x.get(), key->get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                         (const unsigned char *)organisation.c_str(), -1,
                                         -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         (const unsigned char *)cn.c_str(), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x.get(), name) == 1 &&
              X509_sign(x.get(), key->get(), EVP_sha256()) > 0;
    BIO *b = ok ? BIO_new(BIO_s_mem()) : nullptr;
    ok = b != nullptr && PEM_write_bio_X509(b, x.get()) == 1;
    if (ok) {
        char *p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        pem->assign(p, (size_t)n);
    }
    BIO_free(b);
    return ok;
}

/* The terminal's temporary key-load key, from its certificate, which the
 * terminal CA must have issued. */
bool keyload_key(const std::string &export_dir, Pkey *key, std::string *error)
{
    Cert temp(cert_read(export_dir + "/temp-keyload.crt"));
    Cert ca(cert_read(export_dir + "/terminal.crt"));
    if (!temp || !ca) {
        *error = "the export folder lacks temp-keyload.crt or terminal.crt";
        return false;
    }
    EVP_PKEY *ca_key = X509_get0_pubkey(ca.get());
    if (ca_key == nullptr || X509_verify(temp.get(), ca_key) != 1) {
        *error = "temp-keyload.crt was not issued by the terminal's certificate";
        return false;
    }
    EVP_PKEY *k = X509_get0_pubkey(temp.get());
    if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        *error = "temp-keyload.crt does not hold an RSA key";
        return false;
    }
    EVP_PKEY_up_ref(k);
    key->reset(k);
    return true;
}

std::string der_of(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    std::string out = n > 0 ? std::string((const char *)der, (size_t)n) : std::string();
    OPENSSL_clear_free(der, n > 0 ? (size_t)n : 0);
    return out;
}

class Package {
public:
    explicit Package(std::string folder) : folder_(std::move(folder)) {}
    bool add(const std::string &name, const std::string &content)
    {
        return sim_file_write(folder_ + "/" + name, content.data(), content.size(), 0644);
    }
    bool add(const std::string &name, const std::vector<uint8_t> &content)
    {
        return sim_file_write(folder_ + "/" + name, content.data(), content.size(), 0644);
    }

private:
    std::string folder_;
};

/* Every file of the package into folder: "" or what failed. */
std::string build(const Options &o, const std::string &folder)
{
    std::string error;
    Pkey keyload;
    if (!keyload_key(o.export_dir, &keyload, &error))
        return error;
    std::string iksn_text = o.iksn;
    if (iksn_text.empty() && !suggested_iksn(o.export_dir + "/suggested-iksn.txt", &iksn_text))
        return "no --iksn and no readable suggested-iksn.txt in the export folder";
    std::vector<uint8_t> iksn_bytes;
    if (!parse_hex(iksn_text, 10, &iksn_bytes))
        return "the IKSN must be 20 hex digits: " + iksn_text;
    Ksn iksn;
    memcpy(iksn.data(), iksn_bytes.data(), iksn.size());
    if (dukpt_counter(iksn) != 0)
        return "the IKSN's transaction counter (its low 21 bits) must be zero";
    char number[8];
    snprintf(number, sizeof number, "%04d", o.acquirer);
    Package package(folder);

    Pkey hsm;
    std::string hsm_pem;
    if (!make_hsm(o.pci_pin, o.organisation, &hsm, &hsm_pem) || !package.add("HSM.crt", hsm_pem))
        return "cannot make the HSM certificate";

    /* The secrets of the package, wiped however build is left. */
    std::vector<uint8_t> kbpk(o.version == 'B' ? 16 : 32), envelope, signature, initial;
    TdesKey ipek{};
    struct Block {
        bool wanted;
        const char *kind;
        const char *usage;
        char algorithm, mode;
        std::vector<uint8_t> key;
    };
    std::vector<Block> blocks;
    AtExit wipe{[&] {
        OPENSSL_cleanse(kbpk.data(), kbpk.size());
        OPENSSL_cleanse(initial.data(), initial.size());
        OPENSSL_cleanse(ipek.data(), ipek.size());
        for (Block &b : blocks)
            OPENSSL_cleanse(b.key.data(), b.key.size());
    }};
    blocks.reserve(4); /* no key is moved (and left behind) by a growth */
    bool ok = RAND_priv_bytes(kbpk.data(), (int)kbpk.size()) == 1 &&
              kbpk_seal(keyload.get(), kbpk, &envelope) &&
              package_sign(hsm.get(), envelope, &signature) &&
              package.add(std::string("kbpk-") + number + ".rsa", envelope) &&
              package.add(std::string("kbpk-") + number + ".rsa.sig", signature);
    if (!ok)
        return "cannot make the key block protection key";

    if (!dukpt_ipek(o.bdk, iksn, &ipek))
        return "cannot derive the initial DUKPT key";
    initial.assign(ipek.begin(), ipek.end());
    const bool any = o.sred || o.pin || o.pan_token || o.date_sign;
    blocks.push_back({o.sred || !any, "dukpt-sred", "B1", 'T', 'X', initial});
    blocks.push_back({o.pin || !any, "dukpt-pin", "B1", 'T', 'X', initial});
    if (o.pan_token) {
        blocks.push_back({true, "3des-pan-token", "D0", 'T', 'E',
                          std::vector<uint8_t>(o.pan_token_key.begin(),
                                               o.pan_token_key.end())});
        if (!o.pan_token_given && RAND_priv_bytes(blocks.back().key.data(), 16) != 1)
            return "cannot make a PAN-token key";
    }
    if (o.date_sign) {
        Pkey rsa;
        if (o.date_sign_pem.empty()) {
            rsa.reset(EVP_RSA_gen(2048));
        } else {
            FILE *f = fopen(o.date_sign_pem.c_str(), "re");
            rsa.reset(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
            if (f)
                fclose(f);
        }
        if (!rsa || EVP_PKEY_get_base_id(rsa.get()) != EVP_PKEY_RSA)
            return "the date-signing key must be an RSA private key in PEM";
        std::string der = der_of(rsa.get());
        blocks.push_back({true, "rsa-date-sign", "S0", 'R', 'S',
                          std::vector<uint8_t>(der.begin(), der.end())});
        OPENSSL_cleanse(der.data(), der.size());
    }
    const std::string iksn_line = "IKSN: " + hex_text(iksn.data(), iksn.size()) + "\n";
    for (Block &b : blocks) {
        if (!b.wanted)
            continue;
        Tr31Header h;
        h.version = o.version;
        h.usage = b.usage;
        h.algorithm = b.algorithm;
        h.mode = b.mode;
        std::string block = tr31_wrap(h, b.key, kbpk);
        const std::string kind = b.kind;
        if (block.empty() || !package.add(kind + "-" + number + ".tr31", block + "\n") ||
            (kind.compare(0, 5, "dukpt") == 0 &&
             !package.add(kind + "-iksn-" + number + ".txt", iksn_line)))
            return "cannot make " + kind + "-" + number + ".tr31";
    }
    return "";
}

void remove_folder(const std::string &folder)
{
    DIR *d = opendir(folder.c_str());
    if (d != nullptr) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
}

/* The usage on to; status is the exit status that goes with it. */
int usage(FILE *to = stderr, int status = 2)
{
    fprintf(to,
            "usage: vqx-keyinject --export DIR --out DIR [--bdk-file FILE|-]\n"
            "       [--iksn HEX20] [--acquirer N] [--version B|D] [--pci-pin] [--sred]\n"
            "       [--pin] [--pan-token | --pan-token-file FILE|-]\n"
            "       [--date-sign [PEMFILE]] [--hsm-organisation TEXT]\n"
            "       vqx-keyinject --help\n"
            "  Keys come from a file or from standard input (-): any process can read a\n"
            "  command line. --bdk HEX32 and --pan-token HEX32 take a key there for the\n"
            "  published test keys only; it is wiped from the command line once read,\n"
            "  but shows until then. Without a BDK the published test BDK is used.\n");
    return status;
}

/* Reads a 16-byte key from a file, or from standard input for "-" (once:
 * *stdin_taken tells whether an earlier key came from it). */
bool take_key_file(const char *path, bool *stdin_taken, uint8_t *key, std::string *error)
{
    if (strcmp(path, "-") == 0) {
        if (*stdin_taken) {
            *error = "only one key can come from standard input";
            return false;
        }
        *stdin_taken = true;
    }
    return sim_key_file_read(path, key, 16, error);
}

/* The value after option i, when there is one that is not another option. */
char *optional_value(int argc, char **argv, int *i)
{
    if (*i + 1 < argc && strncmp(argv[*i + 1], "--", 2) != 0)
        return argv[++*i];
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    bool stdin_taken = false;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        const bool has_value = i + 1 < argc;
        std::vector<uint8_t> bytes;
        if (opt == "--help") {
            return usage(stdout, 0);
        } else if (opt == "--export" && has_value) {
            o.export_dir = argv[++i];
        } else if (opt == "--out" && has_value) {
            o.out = argv[++i];
        } else if (opt == "--bdk" && has_value) {
            bool ok = parse_hex(argv[++i], 16, &bytes);
            OPENSSL_cleanse(argv[i], strlen(argv[i])); /* off the process's command line */
            if (ok)
                memcpy(o.bdk.data(), bytes.data(), 16);
            OPENSSL_cleanse(bytes.data(), bytes.size());
            if (!ok)
                return fail("the BDK must be 32 hex digits");
        } else if (opt == "--bdk-file" && has_value) {
            std::string error;
            if (!take_key_file(argv[++i], &stdin_taken, o.bdk.data(), &error))
                return fail(error);
        } else if (opt == "--pan-token-file" && has_value) {
            std::string error;
            if (!take_key_file(argv[++i], &stdin_taken, o.pan_token_key.data(), &error))
                return fail(error);
            o.pan_token = o.pan_token_given = true;
        } else if (opt == "--iksn" && has_value) {
            o.iksn = argv[++i];
        } else if (opt == "--acquirer" && has_value) {
            char *end = nullptr;
            long n = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < 1 || n > 99)
                return fail("the acquirer must be 1..99");
            o.acquirer = (int)n;
        } else if (opt == "--version" && has_value) {
            const std::string v = argv[++i];
            if (v != "B" && v != "D")
                return fail("the version must be B or D");
            o.version = v[0];
        } else if (opt == "--hsm-organisation" && has_value) {
            o.organisation = argv[++i];
            if (o.organisation.empty())
                return fail("the HSM organisation must not be empty");
        } else if (opt == "--pci-pin") {
            o.pci_pin = true;
        } else if (opt == "--sred") {
            o.sred = true;
        } else if (opt == "--pin") {
            o.pin = true;
        } else if (opt == "--pan-token") {
            o.pan_token = true;
            if (char *v = optional_value(argc, argv, &i)) {
                bool ok = parse_hex(v, 16, &bytes);
                OPENSSL_cleanse(v, strlen(v));
                if (ok)
                    memcpy(o.pan_token_key.data(), bytes.data(), 16);
                OPENSSL_cleanse(bytes.data(), bytes.size());
                if (!ok)
                    return fail("the PAN-token key must be 32 hex digits");
                o.pan_token_given = true;
            }
        } else if (opt == "--date-sign") {
            o.date_sign = true;
            if (const char *v = optional_value(argc, argv, &i))
                o.date_sign_pem = v;
        } else {
            return usage();
        }
    }
    if (o.export_dir.empty() || o.out.empty())
        return usage();
    while (o.out.size() > 1 && o.out.back() == '/')
        o.out.pop_back();
    struct stat st;
    if (lstat(o.out.c_str(), &st) == 0 || errno != ENOENT)
        return fail(o.out + " exists already");
    std::string temp = o.out + ".partial-XXXXXX";
    if (mkdtemp(temp.data()) == nullptr)
        return fail("cannot make a folder beside " + o.out + ": " + strerror(errno));
    std::string error = build(o, temp);
    if (error.empty() && rename(temp.c_str(), o.out.c_str()) != 0)
        error = "cannot rename the package to " + o.out + ": " + strerror(errno);
    if (!error.empty()) {
        remove_folder(temp);
        return fail(error);
    }
    return 0;
}
