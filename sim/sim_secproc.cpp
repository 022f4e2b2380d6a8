/*
 * The simulated security processor (see sim_secproc.h).
 * The request format and the codes are the device's (platform/secproc_dev.h).
 */
#include "sim/sim_secproc.h"

#include "core/wiped_bytes.h"
#include "platform/root.h"
#include "platform/emv_util.h"
#include "platform/secproc_dev.h"
#include "sim/sim_certs.h"
#include "sim/sim_files.h"
#include "sim/sim_secure_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>


/* ---------------------------------------------------------------------------
 * The simulated processor behind /dev/sapi and /dev/sapi0.
 * ------------------------------------------------------------------------- */

/* What a working-key register holds. */
struct SimSecproc::Register {
    // The kind decides what a register may do: Tdes serves ECB encryption, Dukpt serves CBC
    // encryption, PIN blocks and MACs, and Rsa serves the raw private-key operation and
    // certificates. The operations check it and answer SAPI_ERR_INVALID_KEY_USAGE or
    // SAPI_ERR_INVALID_KEY_DATA on a mismatch.
    enum Kind { Tdes, Dukpt, Rsa } kind;
    TdesKey key{};            /* Tdes, Dukpt: the key */
    Ksn ksn{};                /* Dukpt: the KSN of the key */
    EVP_PKEY *rsa = nullptr;  /* Rsa */
    // The register owns rsa. A copied Register would free the same key a second time, so registers
    // are shared through the shared_ptr made in key_load and not copied.
    ~Register()
    {
        OPENSSL_cleanse(key.data(), key.size());
        EVP_PKEY_free(rsa);
    }
};

namespace {

/* Sealed blobs: magic, version, type, GCM nonce, cipher text, GCM tag. The
 * first six bytes are authenticated with the content. */
const uint8_t kBlobMagic[4] = {'V', 'Q', 'X', 'K'};
// Sealing adds 6 + 12 + 16 = 34 bytes, so a 16-byte key becomes a 50-byte blob.
constexpr size_t kBlobHead = 6, kNonce = 12, kTag = 16;
constexpr uint8_t kBlobVersion = 1;

/* Blob types. */
constexpr uint8_t kSealedTdes = 'T';    /* 16-byte static TDES key */
constexpr uint8_t kSealedRsa = 'R';     /* RSA private key, DER */
constexpr uint8_t kSealedInitial = 'I'; /* 16-byte initial DUKPT key (IPEK) */
constexpr uint8_t kSealedDukpt = 'D';   /* IPEK, IKSN, counter (4 bytes) */
constexpr uint8_t kSealedCa = 'C';      /* the terminal CA's private key, DER */
constexpr uint8_t kSealedKbpk = 'K';    /* PCI-PIN flag (1 byte), the KBPK */

/* The processor's copy of the key-load register, for the device tool. */
const char kKeyloadFile[] = "/keyload.key";

// Plain content of a kSealedDukpt blob: IPEK at offset 0, IKSN at 16, counter at 26. The 30 bytes
// seal to 64.
constexpr size_t kDukptBlock = 16 + 10 + 4;

/* Requests the log keeps. */
constexpr size_t kRequestLogLimit = 512;

/* The processor's own name, in the certificates it makes. */
const char kProcessorName[] = "VQX-SIM";

/* Largest register number, largest acquirer. */
constexpr uint8_t kMaxKeyIndex = 2;
// Requests may name acquirer 0, whose register 0 is the key-load register, but key block
// protection keys are stored only for acquirers 1 to 99.
constexpr uint8_t kMaxAcquirer = 99;

/* Whether the data of a request is card data in clear: what is encrypted,
 * the PAN digits of a PIN block, the message of a MAC. */
bool carries_card_data(const uint8_t *bytes, size_t length)
{
    if (length == 0)
        return false;
    // The operation is taken from the first byte alone, so a request too short for a whole header
    // is still classified before it is logged.
    switch (bytes[0]) {
    case SAPI_OP_ENCRYPT:
    case SAPI_OP_ONLINE_PIN_BLOCK:
    case SAPI_OP_MAC_GENERATE:
    case SAPI_OP_MAC_VERIFY:
        return true;
    default:
        return false;
    }
}

/* Makes path and its missing parents, mode 0700. */
bool make_folder(const std::string &path)
{
    // Parents are made first by recursion, which ends at a path that exists or has no parent left
    // to make. With only /a present, /a/b/c recurses to /a/b and then /a; mkdir on /a gives
    // EEXIST, which counts as success, and the two missing folders follow on the way back.
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && access(path.c_str(), F_OK) != 0 &&
        !make_folder(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

/* AES-256-GCM under the master key. */
bool gcm(bool encrypt, const std::vector<uint8_t> &key, const uint8_t *nonce,
         const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t length,
         uint8_t *out, uint8_t *tag)
{
    // The cipher reads 32 key bytes whatever the vector holds, so the caller must pass a key of
    // that size; open checks this for the master key. The nonce is 12 bytes, the default GCM
    // length, so no length is set. The tag is an output when encrypting and an input when
    // decrypting.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    int n = 0, tail = 0;
    // The null output pointer marks the first update as authenticated data only. It must come
    // before the content, and an empty content skips the second update.
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad, (int)aad_len) == 1 &&
              (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, (int)length) == 1);
    // The expected tag has to be in place before the final call, because that call compares it and
    // fails on a mismatch. Until then the decrypted bytes in out are unverified.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1;
    // With empty content n still holds the length of the authenticated data, so the offset is
    // forced to 0 to stay inside out.
    ok = ok && EVP_CipherFinal_ex(ctx, out + (length == 0 ? 0 : n), &tail) == 1;
    // The tag exists only once the final call has finished the computation.
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

std::vector<uint8_t> der_of(EVP_PKEY *key)
{
    // A null der makes i2d_PrivateKey allocate the buffer itself. An empty result means the key
    // could not be encoded.
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    std::vector<uint8_t> out;
    if (n > 0)
        out.assign(der, der + n);
    // OpenSSL's buffer holds the private key in clear, so it is wiped as it is freed. The returned
    // copy is the caller's to wipe.
    OPENSSL_clear_free(der, n > 0 ? (size_t)n : 0);
    return out;
}

EVP_PKEY *key_of(const std::vector<uint8_t> &der)
{
    // The d2i call advances the pointer it is given, hence the local copy. The caller owns the
    // returned key, and null means the bytes are no private key that OpenSSL can read.
    const unsigned char *p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, (long)der.size());
}


/* The key usages a certificate request may name. */
bool known_usage(const std::string &usage)
{
    // The whole string must equal one name. A list such as "digitalSignature,keyAgreement" is
    // refused, so a request cannot bring further text into the extension value that certificate
    // passes on.
    for (const char *u : {"digitalSignature", "nonRepudiation", "keyEncipherment",
                          "dataEncipherment", "keyAgreement"})
        if (usage == u)
            return true;
    return false;
}

bool all_digits(const uint8_t *p, size_t n)
{
    // An empty range passes, so pin_block tests for length 0 separately.
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

/* Enciphers the secure store's PIN under the card key of a C9 request
 * (modulus length, modulus, exponent length, exponent, challenge) and leaves
 * the block with the card reader layer, as the EMV helpers do. The request
 * has no answer: without a PIN, or with a key too short for the block, no
 * block is left and the reader refuses the next enciphered VERIFY. */
void encipher_offline_pin(const uint8_t *data, size_t m, size_t e)
{
    // The caller has already checked that the data holds m + e + 10 bytes and that e is 1 to 4.
    // With m = 128 and e = 1, the modulus is at 1, the exponent's length at 129, the exponent at
    // 130 and the challenge at 131 to 138.
    EmvCryptoPublicKey key = {};
    // m comes from a length byte and may reach 255, so it is checked against the array before the
    // copy.
    if (m > sizeof key.modulus)
        return;
    key.modulus_length = (uint32_t)m;
    memcpy(key.modulus, data + 1, m);
    key.exponent_length = (uint32_t)e;
    memcpy(key.exponent, data + 2 + m, e);
    key.key_algorithm = 0x01;
    key.hash_algorithm = 0x01;
    unsigned char out[EMV_CRYPTO_MAX_MODULUS];
    (void)sim_secure_store_take_enciphered(); /* an older block is void */
    eagle_encipherPinBlock(&key, data + 2 + m + e, out);
    // This local copy of the block is not used further; the reader gets its block through the
    // helper's own path.
    OPENSSL_cleanse(out, sizeof out);
}

} // namespace

const TdesKey SIM_TEST_BDK = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

int sim_install_dukpt_key(const SimSecproc &processor, const std::string &installed,
                          const char *kind, int acquirer, const TdesKey &bdk, const Ksn &iksn)
{
    // Four digits at most keep the "-%04d" suffix within its buffer. Acquirer 7 and kind "x" give
    // the files x-0007.mpk and x-iksn-0007.txt.
    if (kind == nullptr || acquirer < 0 || acquirer > 9999)
        return -1;
    TdesKey ipek;
    if (!dukpt_ipek(bdk, iksn, &ipek))
        return -1;
    // The initial key is needed in clear only for sealing, so it is wiped at once, before the file
    // steps that may fail. The files can be used only with a processor that has the same master
    // key.
    std::vector<uint8_t> sealed = processor.seal_initial_key(ipek);
    OPENSSL_cleanse(ipek.data(), ipek.size());
    char number[8], text[21];
    snprintf(number, sizeof number, "-%04d", acquirer);
    // Each pass writes two hex digits and a terminator, and the next pass overwrites that
    // terminator. Ten KSN bytes fill 20 characters plus the final one.
    for (size_t i = 0; i < iksn.size(); i++)
        snprintf(text + 2 * i, 3, "%02X", iksn[i]);
    const std::string line = std::string("IKSN: ") + text + "\n";
    const std::string folder = vqx_path(installed.c_str());
    // Trailing slashes are cut because make_folder would take the empty part after them for a
    // folder name. Below, folder and kind are joined without a separator, so the path itself must
    // end in a slash for the files to land inside the folder.
    if (sealed.empty() || !make_folder(folder.substr(0, folder.find_last_not_of('/') + 1)))
        return -1;
    // The sealed key is written first; if that fails, the IKSN file is not attempted.
    return sim_file_write(folder + kind + number + ".mpk", sealed.data(), sealed.size()) &&
                   sim_file_write(folder + kind + "-iksn" + number + ".txt", line.data(),
                               line.size())
               ? 0
               : -1;
}

bool sim_dukpt_mac_key(const TdesKey &bdk, const Ksn &ksn, TdesKey *mac_key)
{
    TdesKey ipek, key;
    // Setting the counter to zero turns a transaction's KSN back into the IKSN from which the
    // initial key was derived. The remaining steps match those of key_load and the MAC operations,
    // so the result equals the key the processor uses for that KSN.
    Ksn iksn = dukpt_with_counter(ksn, 0);
    bool ok = dukpt_ipek(bdk, iksn, &ipek) && dukpt_transaction_key(ipek, ksn, &key);
    // On failure *mac_key is left untouched.
    if (ok)
        *mac_key = dukpt_mac_key(key);
    OPENSSL_cleanse(ipek.data(), ipek.size());
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

int sim_mac_companion(const char *path, bool smac, const TdesKey &mac_key)
{
    // The plain form computes the MAC over the file's content. The smac form computes it over a
    // SHA-256 digest of the file's base name followed by the content, so renaming the file makes
    // its companion invalid.
    std::vector<uint8_t> data;
    if (path == nullptr || !sim_file_read(path, &data))
        return -1;
    if (smac) {
        std::string p(path);
        // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
        // the name. For /a/b/app.bin the digest starts with "app.bin".
        std::string base = p.substr(p.find_last_of('/') + 1);
        data.insert(data.begin(), base.begin(), base.end());
        uint8_t digest[32];
        unsigned int n = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1)
            return -1;
        data.assign(digest, digest + n);
    }
    Block8 mac;
    if (!retail_mac(mac_key, data.data(), data.size(), &mac))
        return -1;
    std::string out = std::string(path) + (smac ? ".smac" : ".mac");
    /* written whole or not at all: no short companion left behind */
    return sim_file_write(out, mac.data(), mac.size()) ? 0 : -1;
}

std::shared_ptr<SimSecproc> SimSecproc::open(const std::string &folder)
{
    // Setup order matters: the folder must exist before the master key is stored, and the master
    // key must be present before load_or_make_ca can seal or unseal anything. A failed step
    // returns null, and the destructor releases what was made so far.
    std::shared_ptr<SimSecproc> p(new SimSecproc());
    std::string master = folder + "/master.key";
    if (!make_folder(folder))
        return nullptr;
    p->folder_ = folder;
    // A new master key is made only when none can be read. Blobs sealed under an earlier key do
    // not open with the new one.
    if (!sim_file_read(master, &p->master_)) {
        p->master_.resize(32);
        if (RAND_priv_bytes(p->master_.data(), 32) != 1 ||
            !sim_file_write(master, p->master_.data(), 32))
            return nullptr;
    }
    // A stored key of the wrong size is refused and left in place, not replaced, as gcm depends on
    // exactly 32 bytes.
    if (p->master_.size() != 32 || !p->load_or_make_ca(folder))
        return nullptr;
    return p;
}

SimSecproc::~SimSecproc()
{
    EVP_PKEY_free(ca_key_);
    X509_free(ca_cert_);
    // This key opens the sealed files on disk, so its bytes are cleared before the vector gives up
    // its memory.
    OPENSSL_cleanse(master_.data(), master_.size());
}

bool SimSecproc::load_or_make_ca(const std::string &folder)
{
    std::string key_path = folder + "/terminal-ca.key";
    std::string cert_path = folder + "/terminal-ca.crt";
    std::vector<uint8_t> sealed, pem;
    // Both files must be readable for the CA to be reused. If one is missing, a new pair is made
    // and both files are written, after which certificates from the old CA no longer match the
    // terminal CA.
    if (sim_file_read(key_path, &sealed) && sim_file_read(cert_path, &pem)) {
        uint8_t type = 0;
        std::vector<uint8_t> der;
        // A key file that does not open, or holds another type of blob, makes the call fail
        // instead of quietly starting a new CA.
        if (!unseal(sealed.data(), sealed.size(), &type, &der) || type != kSealedCa)
            return false;
        ca_key_ = key_of(der);
        OPENSSL_cleanse(der.data(), der.size());
        BIO *b = BIO_new_mem_buf(pem.data(), (int)pem.size());
        ca_cert_ = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        // If only one of the two parsed, it stays in its member and the destructor frees it.
        return ca_key_ != nullptr && ca_cert_ != nullptr;
    }
    /* An elliptic-curve CA: quick to make for every fresh root. */
    ca_key_ = EVP_EC_gen("P-256");
    if (ca_key_ == nullptr)
        return false;
    // The same key is passed as the certificate's key and as the signing key, with no issuer
    // certificate: the CA signs itself.
    ca_cert_ = sim_make_cert(ca_key_, "VQX Simulator", "VQX Simulated Terminal CA", nullptr, ca_key_,
                         "keyCertSign,cRLSign", true);
    if (ca_cert_ == nullptr)
        return false;
    std::vector<uint8_t> der = der_of(ca_key_);
    sealed = seal(kSealedCa, der.data(), der.size());
    OPENSSL_cleanse(der.data(), der.size());
    std::string cert = sim_pem_of(ca_cert_);
    // The private key goes to disk sealed, the certificate as plain PEM. If the second write
    // fails, the next open finds one file missing and makes a new pair.
    return !sealed.empty() && !cert.empty() &&
           sim_file_write(key_path, sealed.data(), sealed.size()) &&
           sim_file_write(cert_path, cert.data(), cert.size());
}

std::vector<uint8_t> SimSecproc::seal(uint8_t type, const uint8_t *plain, size_t length) const
{
    // Layout: header at 0, nonce at 6, cipher text at 18, tag in the last 16 bytes. The header has
    // to be filled in before gcm runs, since it is authenticated along with the content; changing
    // the type byte later makes unseal fail.
    std::vector<uint8_t> blob(kBlobHead + kNonce + length + kTag);
    memcpy(blob.data(), kBlobMagic, 4);
    blob[4] = kBlobVersion;
    blob[5] = type;
    uint8_t *nonce = blob.data() + kBlobHead;
    // Each blob gets a fresh random nonce, because GCM loses its protection when a nonce repeats
    // under one key. An empty vector reports failure, which callers test with empty().
    if (RAND_bytes(nonce, kNonce) != 1 ||
        !gcm(true, master_, nonce, blob.data(), kBlobHead, plain, length, nonce + kNonce,
             blob.data() + blob.size() - kTag))
        return {};
    return blob;
}

bool SimSecproc::unseal(const uint8_t *blob, size_t length, uint8_t *type,
                        std::vector<uint8_t> *plain) const
{
    // The length test comes first: it covers the reads of the magic and version and keeps the
    // subtraction below from wrapping. A 50-byte blob leaves 16 bytes of content. The type is
    // returned unjudged, so callers must check it themselves.
    if (length < kBlobHead + kNonce + kTag || memcmp(blob, kBlobMagic, 4) != 0 ||
        blob[4] != kBlobVersion)
        return false;
    size_t n = length - kBlobHead - kNonce - kTag;
    std::vector<uint8_t> out(n);
    uint8_t tag[kTag];
    memcpy(tag, blob + length - kTag, kTag);
    if (!gcm(false, master_, blob + kBlobHead, blob, kBlobHead, blob + kBlobHead + kNonce, n,
             out.data(), tag)) {
        // gcm decrypts before it can compare the tag, so on failure this buffer may hold
        // unverified plain text. The output parameters are written only on success.
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    *type = blob[5];
    *plain = std::move(out);
    return true;
}

std::vector<uint8_t> SimSecproc::dukpt_block(const TdesKey &ipek, const Ksn &iksn,
                                             uint32_t counter) const
{
    WipedBytes plain(ipek.begin(), ipek.end());
    plain.insert(plain.end(), iksn.begin(), iksn.end());
    // The counter is stored most significant byte first: 0x00000102 becomes 00 00 01 02.
    // open_dukpt_block and key_load read it back in that order.
    for (int shift = 24; shift >= 0; shift -= 8)
        plain.push_back((uint8_t)(counter >> shift));
    return seal(kSealedDukpt, plain.data(), plain.size());
}

bool SimSecproc::open_dukpt_block(const std::vector<uint8_t> &block, TdesKey *ipek,
                                  Ksn *iksn, uint32_t *counter) const
{
    uint8_t type = 0;
    std::vector<uint8_t> plain;
    // Blobs of other types are refused even though they unseal, and the exact size check makes the
    // fixed offsets below valid. The counter is only reported here; advancing it is the work of
    // key_load.
    if (!unseal(block.data(), block.size(), &type, &plain) || type != kSealedDukpt ||
        plain.size() != kDukptBlock)
        return false;
    memcpy(ipek->data(), plain.data(), 16);
    memcpy(iksn->data(), plain.data() + 16, 10);
    *counter = (uint32_t)plain[26] << 24 | (uint32_t)plain[27] << 16 |
               (uint32_t)plain[28] << 8 | plain[29];
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

std::vector<uint8_t> SimSecproc::seal_tdes_key(const TdesKey &key) const
{
    return seal(kSealedTdes, key.data(), key.size());
}

std::vector<uint8_t> SimSecproc::seal_initial_key(const TdesKey &ipek) const
{
    // The separate type keeps an initial key out of the registers: initial_load accepts it, while
    // key_load refuses it with SAPI_ERR_INVALID_KEY_USAGE.
    return seal(kSealedInitial, ipek.data(), ipek.size());
}

std::vector<uint8_t> SimSecproc::seal_rsa_key(const std::vector<uint8_t> &der) const
{
    // The DER is sealed without being parsed, so bytes that are no RSA key are noticed only when
    // the blob is opened or loaded.
    return seal(kSealedRsa, der.data(), der.size());
}

EVP_PKEY *SimSecproc::open_rsa_key(const std::vector<uint8_t> &blob) const
{
    uint8_t type = 0;
    std::vector<uint8_t> der;
    if (!unseal(blob.data(), blob.size(), &type, &der))
        return nullptr;
    EVP_PKEY *key = type == kSealedRsa ? key_of(der) : nullptr;
    OPENSSL_cleanse(der.data(), der.size());
    // key_of accepts private keys of other algorithms too, so the algorithm is checked after
    // parsing. The caller owns the key returned and must free it.
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

EVP_PKEY *SimSecproc::keyload_key() const
{
    std::vector<uint8_t> blob;
    // The file is the sealed blob as key_load received it, so it is still there after the
    // in-memory registers are gone. Null is returned until an RSA key has been loaded into
    // register 0 of acquirer 0, and the caller frees the key.
    return sim_file_read(folder_ + kKeyloadFile, &blob) ? open_rsa_key(blob) : nullptr;
}

std::string SimSecproc::kbpk_path(int acquirer) const
{
    char name[16];
    // Callers check the acquirer first, which keeps the name short enough for the buffer: 7 gives
    // "/kbpk-0007".
    snprintf(name, sizeof name, "/kbpk-%04d", acquirer);
    return folder_ + name;
}

int SimSecproc::store_kbpk(int acquirer, const std::vector<uint8_t> &key, bool pci_pin)
{
    if (acquirer < 1 || acquirer > kMaxAcquirer || key.empty())
        return -1;
    // The flag is sealed in front of the key, so it is authenticated with it and cannot be changed
    // on its own. The key's length is not judged here beyond being non-empty.
    WipedBytes plain{(uint8_t)(pci_pin ? 1 : 0)};
    plain.insert(plain.end(), key.begin(), key.end());
    std::vector<uint8_t> blob = seal(kSealedKbpk, plain.data(), plain.size());
    return !blob.empty() && sim_file_write(kbpk_path(acquirer), blob.data(), blob.size()) ? 0
                                                                                        : -1;
}

bool SimSecproc::kbpk(int acquirer, std::vector<uint8_t> *key, bool *pci_pin) const
{
    std::vector<uint8_t> blob, plain;
    uint8_t type = 0;
    // The order of tests matters: the range check comes before a file name is built, and the type
    // and size are looked at only after the blob has unsealed. Two bytes are the minimum, the flag
    // and one key byte.
    if (acquirer < 1 || acquirer > kMaxAcquirer || !sim_file_read(kbpk_path(acquirer), &blob) ||
        !unseal(blob.data(), blob.size(), &type, &plain) || type != kSealedKbpk ||
        plain.size() < 2)
        return false;
    *pci_pin = plain[0] == 1;
    // The caller receives the key in clear and has to wipe it after use.
    key->assign(plain.begin() + 1, plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

int SimSecproc::remove_kbpk(int acquirer)
{
    if (acquirer < 1 || acquirer > kMaxAcquirer)
        return -1;
    // A key that is already gone counts as removed, so a second call also returns 0.
    return unlink(kbpk_path(acquirer).c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

std::string SimSecproc::terminal_cert_pem() const
{
    std::lock_guard<std::mutex> g(lock_);
    return sim_pem_of(ca_cert_);
}

void SimSecproc::refuse_next(uint8_t code, uint8_t op)
{
    std::lock_guard<std::mutex> g(lock_);
    // An op of 0 matches whichever request comes next. A request with another operation passes and
    // leaves the refusal armed, and a code of 0 disarms it.
    refuse_next_ = code;
    refuse_op_ = op;
}

void SimSecproc::refuse_next_read(uint8_t code)
{
    std::lock_guard<std::mutex> g(lock_);
    // Held apart from refuse_next because reads do not pass through write; SimSapiDevice::read
    // collects it with take_read_refusal.
    refuse_read_ = code;
}

void SimSecproc::short_write_next(uint8_t op)
{
    std::lock_guard<std::mutex> g(lock_);
    // The matching request is reported as one byte short and is not carried out. As with
    // refuse_next, op 0 matches whatever comes next.
    short_write_ = true;
    short_write_op_ = op;
}

void SimSecproc::cut_next_answer(size_t length)
{
    std::lock_guard<std::mutex> g(lock_);
    // The limit waits for the next request that produces an answer. 0 empties that answer, and the
    // member is set back to -1 once used.
    cut_answer_ = (int64_t)length;
}

void SimSecproc::fault_next_answer(AnswerFault fault)
{
    std::lock_guard<std::mutex> g(lock_);
    answer_fault_ = fault;
}

void SimSecproc::dukpt_counter_next(uint32_t counter)
{
    std::lock_guard<std::mutex> g(lock_);
    // The value stands in for the counter inside the next DUKPT block loaded. key_load still
    // advances from it, so the register receives the counter that follows this one. The mask keeps
    // it within the KSN's counter bits.
    dukpt_counter_next_ = counter & DUKPT_COUNTER_MASK;
}

void SimSecproc::set_pin(const std::string &digits)
{
    // When the store rejects the digits, the earlier PIN is cleared too, so a failed call cannot
    // leave an old PIN to be used by mistake.
    if (sim_secure_store_set_pin(digits.c_str()) != 0)
        sim_secure_store_clear_pin();
}

bool SimSecproc::pin_held() const
{
    char pin[SIM_SECURE_PIN_MAX + 1];
    // The PIN is fetched only to learn whether there is one, and the local copy is wiped. The
    // stored PIN stays available for the next block.
    bool held = sim_secure_store_pin(pin, sizeof pin) == 0;
    OPENSSL_cleanse(pin, sizeof pin);
    return held;
}

void SimSecproc::keep_plain_requests(bool keep)
{
    std::lock_guard<std::mutex> g(lock_);
    // Only requests logged from now on are affected; entries already stored keep the form they
    // have.
    keep_plain_ = keep;
}

std::vector<SapiLogEntry> SimSecproc::requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    // The caller gets a copy made under the lock, so later writes do not change it.
    return log_;
}

void SimSecproc::clear_requests()
{
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
}

int SimSecproc::take_read_refusal()
{
    std::lock_guard<std::mutex> g(lock_);
    // Taking the code and resetting it under one lock means that a refusal reaches a single read,
    // even with two readers at once.
    int code = refuse_read_;
    refuse_read_ = 0;
    return code;
}

long SimSecproc::write(const char *device, const uint8_t *bytes, size_t length,
                       std::vector<uint8_t> *answer, bool *answered, int *code)
{
    // The lock is held for the whole request, including handle and the operations it calls. These
    // must not call the public methods that take lock_, because std::mutex cannot be locked again
    // by its holder. Logging comes first, so requests that are refused or cut short appear in the
    // log as well.
    std::lock_guard<std::mutex> g(lock_);
    *answered = false;
    if (log_.size() >= kRequestLogLimit) /* a long-running simulator keeps the last ones */
        log_.erase(log_.begin());
    // For operations with card data in clear, only the header is kept unless keep_plain_ is set.
    // The full length goes into the entry separately, so the log still shows how long the request
    // was.
    size_t kept = keep_plain_ || !carries_card_data(bytes, length)
                      ? length
                      : std::min(length, sizeof(SapiRequestHeader));
    log_.push_back({device, std::vector<uint8_t>(bytes, bytes + kept), 0, length});
    // The request is not handled here, so registers stay as they are, and an armed refusal or
    // answer fault waits for a later request.
    if (short_write_ && length > 0 && (short_write_op_ == 0 || bytes[0] == short_write_op_)) {
        short_write_ = false;
        return (long)length - 1;
    }
    int refused = 0;
    if (refuse_next_ != 0 && (refuse_op_ == 0 || (length > 0 && bytes[0] == refuse_op_))) {
        refused = refuse_next_;
        refuse_next_ = 0;
    }
    // A forced refusal skips handle altogether, so it changes no register and uses up no DUKPT
    // counter.
    if (refused == 0)
        refused = handle(device, bytes, length, answer, answered);
    if (refused != 0) {
        // The last entry is this request's own, since the lock has been held since it was added.
        log_.back().refused = refused;
        *answered = false;
        *code = refused;
        return -1;
    }
    // Faults are spent only on requests with an answer; PIN format, MAC init and MAC verify leave
    // them armed.
    if (*answered) {
        switch (answer_fault_) {
        case AnswerFault::None:
            break;
        case AnswerFault::Short:
            if (!answer->empty())
                answer->pop_back();
            break;
        case AnswerFault::Empty:
            answer->clear();
            break;
        case AnswerFault::OverLong:
            answer->insert(answer->end(), 8, 0xA5);
            break;
        }
        answer_fault_ = AnswerFault::None;
        // The cut applies after the fault: an 8-byte answer made over-long has 16 bytes, and a cut
        // at 10 leaves 10. It is spent even when the answer was already short enough.
        if (cut_answer_ >= 0 && answer->size() > (size_t)cut_answer_)
            answer->resize((size_t)cut_answer_);
        cut_answer_ = -1;
    }
    return (long)length;
}

int SimSecproc::handle(const char *device, const uint8_t *bytes, size_t length,
                       std::vector<uint8_t> *answer, bool *answered)
{
    (void)device;
    if (length < sizeof(SapiRequestHeader))
        return SAPI_ERR_INVALID_DATA_LENGTH;
    SapiRequestHeader h;
    // The header is copied out because the request buffer need not be aligned for the struct.
    memcpy(&h, bytes, sizeof h);
    const uint8_t *data = bytes + sizeof h;
    const size_t n = length - sizeof h;
    // The declared length must match the bytes that follow exactly, so truncated requests and
    // trailing bytes are both refused before an operation sees them.
    if (h.data_len != n)
        return SAPI_ERR_INVALID_DATA_LENGTH;
    if (h.acquirer > kMaxAcquirer)
        return SAPI_ERR_INVALID_ACQUIRER;
    if (h.key_index > kMaxKeyIndex)
        return SAPI_ERR_INVALID_KEY_INDEX;
    auto it = registers_.find({h.acquirer, h.key_index});
    // A null reg means that nothing has been loaded there, and operations that need a key test for
    // it. KEY_LOAD may replace the entry and destroy this object, so the pointer must not be used
    // after that call.
    const Register *reg = it == registers_.end() ? nullptr : it->second.get();
    int rc = 0;
    *answered = true;
    switch (h.op) {
    case SAPI_OP_ENCRYPT:
        rc = reg ? encrypt(*reg, h.op_mode, data, n, answer) : SAPI_ERR_INVALID_KEY_DATA;
        break;
    case SAPI_OP_DUKPT_INITIAL_LOAD:
        rc = h.op_mode != SAPI_MODE_NONE ? SAPI_ERR_INVALID_OPERATION_MODE
                                         : initial_load(data, n, answer);
        break;
    case SAPI_OP_KEY_GENERATE:
        rc = h.op_mode != SAPI_MODE_NONE ? SAPI_ERR_INVALID_OPERATION_MODE
                                         : generate(data, n, answer);
        break;
    case SAPI_OP_KEY_LOAD:
        rc = h.op_mode != SAPI_MODE_NONE ? SAPI_ERR_INVALID_OPERATION_MODE
                                         : key_load(h.acquirer, h.key_index, data, n, answer);
        break;
    case SAPI_OP_PIN_BLOCK_FORMAT:
        *answered = false;
        // The accepted format, 0 or 1, stays in force for later PIN blocks, whichever register
        // they use.
        if (n != 1)
            rc = SAPI_ERR_INVALID_DATA_LENGTH;
        else if (data[0] > 1)
            rc = SAPI_ERR_INVALID_PIN_FORMAT;
        else
            pin_format_ = data[0];
        break;
    case SAPI_OP_ONLINE_PIN_BLOCK:
        rc = h.op_mode != SAPI_MODE_ECB ? SAPI_ERR_INVALID_OPERATION_MODE
             : reg                      ? pin_block(*reg, data, n, answer)
                                        : SAPI_ERR_INVALID_KEY_DATA;
        break;
    case SAPI_OP_X509_CERTIFICATE:
        rc = h.op_mode != SAPI_MODE_NONE ? SAPI_ERR_INVALID_OPERATION_MODE
                                         : certificate(data, n, answer);
        break;
    case SAPI_OP_MAC_INIT:
        *answered = false;
        // Only algorithm 3 is accepted and nothing is stored: the MAC operations below work
        // without this request and use the retail MAC in each case.
        if (n != 1)
            rc = SAPI_ERR_INVALID_DATA_LENGTH;
        else if (data[0] != 3)
            rc = SAPI_ERR_INVALID_MAC_ALGORITHM;
        break;
    case SAPI_OP_MAC_GENERATE:
    case SAPI_OP_MAC_VERIFY: {
        // These early returns leave *answered true, but write resets it whenever a code comes
        // back.
        if (h.op_mode != SAPI_MODE_MAC_PAD1)
            return SAPI_ERR_INVALID_OPERATION_MODE;
        if (reg == nullptr)
            return SAPI_ERR_INVALID_KEY_DATA;
        if (reg->kind != Register::Dukpt)
            return SAPI_ERR_INVALID_KEY_USAGE;
        const bool verify = h.op == SAPI_OP_MAC_VERIFY;
        // A verify request holds a length byte, the MAC and then the message. With 20 bytes of
        // data and a 4-byte MAC, the message starts at offset 5 and has 15 bytes.
        size_t mac_len = verify && n > 0 ? data[0] : 0;
        // A MAC may be shortened to its first 4 to 8 bytes. The first test also keeps the message
        // length below from wrapping.
        if (verify && (n < 1 + mac_len || mac_len < 4 || mac_len > 8))
            return SAPI_ERR_INVALID_DATA_LENGTH;
        const uint8_t *message = verify ? data + 1 + mac_len : data;
        Block8 mac;
        if (!retail_mac(dukpt_mac_key(reg->key), message, n - (verify ? 1 + mac_len : 0),
                        &mac))
            return SAPI_ERR_INTERNAL;
        *answered = !verify;
        if (!verify)
            answer->assign(mac.begin(), mac.end());
        else if (CRYPTO_memcmp(mac.data(), data + 1, mac_len) != 0)
            rc = SAPI_ERR_INVALID_MAC;
        break;
    }
    case SAPI_OP_OFFLINE_PIN_ENCIPHER: {
        /* modulus length and bytes, exponent length and bytes, 8-byte challenge */
        *answered = false;
        // Both length bytes are read only where the data reaches them. The total must be m + e +
        // 10: two length bytes and the 8-byte challenge besides the modulus and exponent, which
        // fixes the offsets used by encipher_offline_pin.
        size_t m = n > 0 ? data[0] : 0;
        size_t e = n > 1 + m ? data[1 + m] : 0;
        if (h.op_mode != SAPI_MODE_NONE)
            rc = SAPI_ERR_INVALID_OPERATION_MODE;
        else if (n < 2 || n != m + e + 10)
            rc = SAPI_ERR_INVALID_DATA_LENGTH;
        else if (m == 0)
            rc = SAPI_ERR_INVALID_MODULUS;
        else if (e == 0 || e > 4)
            rc = SAPI_ERR_INVALID_EXPONENT;
        else
            encipher_offline_pin(data, m, e);
        break;
    }
    default:
        rc = SAPI_ERR_INVALID_OPERATION;
        break;
    }
    return rc;
}

int SimSecproc::encrypt(const Register &reg, uint8_t mode, const uint8_t *data,
                        size_t length, std::vector<uint8_t> *answer)
{
    switch (mode) {
    case SAPI_MODE_NONE: { /* the raw RSA private-key operation */
        if (reg.kind != Register::Rsa)
            return SAPI_ERR_INVALID_KEY_USAGE;
        // Without padding the input must be as long as the modulus, 256 bytes for a 2048-bit key.
        size_t size = (size_t)EVP_PKEY_get_size(reg.rsa);
        if (length != size)
            return SAPI_ERR_INVALID_DATA_LENGTH;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, reg.rsa, nullptr);
        answer->resize(size);
        size_t out = size;
        bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, answer->data(), &out, data, length) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) /* the input is not below the modulus */
            return SAPI_ERR_INVALID_MODULUS;
        // out holds the length OpenSSL reports, so the answer is trimmed to it.
        answer->resize(out);
        return 0;
    }
    case SAPI_MODE_ECB:
        if (reg.kind != Register::Tdes)
            return SAPI_ERR_INVALID_KEY_USAGE;
        // No padding is added, so the sender must supply whole 8-byte blocks.
        if (length == 0 || length % 8 != 0)
            return SAPI_ERR_INVALID_DATA_LENGTH;
        answer->resize(length);
        return tdes_ecb_buffer(reg.key, data, length, answer->data(), true)
                   ? 0
                   : SAPI_ERR_INTERNAL;
    case SAPI_MODE_CBC: {
        if (reg.kind != Register::Dukpt)
            return SAPI_ERR_INVALID_KEY_USAGE;
        // The data starts with the length byte 8 and the 8-byte IV. Testing the length first keeps
        // data[0] from being read in an empty request. A request of 25 bytes leaves 16 to encrypt.
        if (length < 1 || data[0] != 8 || length < 9)
            return SAPI_ERR_INVALID_IV_LENGTH;
        const uint8_t *iv = data + 1;
        size_t plain = length - 9;
        if (plain == 0 || plain % 8 != 0)
            return SAPI_ERR_INVALID_DATA_LENGTH;
        /* CBC under the IV: the IV is folded into the first block. */
        std::vector<uint8_t> in(data + 9, data + length);
        // tdes_cbc takes no IV argument. XOR into the first block gives what CBC does with an IV,
        // and work on a copy leaves the request unchanged.
        for (int i = 0; i < 8; i++)
            in[i] ^= iv[i];
        answer->resize(plain);
        TdesKey key;
        // The data is encrypted under a key derived from the register's transaction key, not under
        // that key itself; PIN blocks and MACs use derivations of their own.
        bool ok = dukpt_data_encryption_key(reg.key, &key) &&
                  tdes_cbc(key, in.data(), plain, answer->data(), true);
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(in.data(), in.size());
        return ok ? 0 : SAPI_ERR_INTERNAL;
    }
    default:
        return SAPI_ERR_INVALID_OPERATION_MODE;
    }
}

int SimSecproc::generate(const uint8_t *data, size_t length, std::vector<uint8_t> *answer)
{
    /* '0' 'K' (key usage), algorithm, 'D' (mode of use), bits little-endian */
    if (length != 6)
        return SAPI_ERR_INVALID_DATA_LENGTH;
    if (data[0] != '0' || data[1] != 'K')
        return SAPI_ERR_INVALID_KEY_USAGE;
    if (data[2] != 'R' && data[2] != 'T')
        return SAPI_ERR_INVALID_KEY_ALGORITHM;
    if (data[3] != 'D')
        return SAPI_ERR_INVALID_KEY_MODE;
    // The low byte comes first: 00 08 means 2048, 80 00 means 128. The new key is only returned
    // sealed; to use it, the caller has to load it with SAPI_OP_KEY_LOAD.
    unsigned bits = data[4] | data[5] << 8;
    if (data[2] == 'R') {
        if (bits != 2048)
            return SAPI_ERR_INVALID_KEY_LENGTH;
        EVP_PKEY *key = EVP_RSA_gen(2048);
        std::vector<uint8_t> der = key ? der_of(key) : std::vector<uint8_t>();
        EVP_PKEY_free(key);
        *answer = der.empty() ? der : seal(kSealedRsa, der.data(), der.size());
        OPENSSL_cleanse(der.data(), der.size());
    } else {
        if (bits != 128)
            return SAPI_ERR_INVALID_KEY_LENGTH;
        TdesKey key;
        if (RAND_priv_bytes(key.data(), (int)key.size()) != 1)
            return SAPI_ERR_HARDWARE;
        // The low bit is set when the upper seven have an even number of ones: 0x06 has two and
        // becomes 0x07, while 0x02 has one and stays 0x02.
        for (uint8_t &b : key) /* DES keys carry odd parity */
            b = (uint8_t)((b & 0xFE) | !(std::popcount((unsigned)(b & 0xFE)) & 1));
        *answer = seal_tdes_key(key);
        OPENSSL_cleanse(key.data(), key.size());
    }
    // der_of and seal report failure as an empty vector, so this one test covers both branches.
    return answer->empty() ? SAPI_ERR_INTERNAL : 0;
}

int SimSecproc::key_load(uint8_t acquirer, uint8_t index, const uint8_t *data,
                         size_t length, std::vector<uint8_t> *answer)
{
    uint8_t type = 0;
    std::vector<uint8_t> plain;
    // When the blob does not open, its type byte is unverified and serves only to choose the error
    // code.
    if (!unseal(data, length, &type, &plain))
        return length >= 6 && data[5] == kSealedDukpt ? SAPI_ERR_DUKPT_CORRUPT
                                                      : SAPI_ERR_INVALID_PROTECTED_KEY;
    // The key is built in a new Register and stored only at the end, so a failed load leaves the
    // old key working.
    auto reg = std::make_shared<Register>();
    int rc = 0;
    switch (type) {
    case kSealedTdes:
        reg->kind = Register::Tdes;
        // The copy is limited to the smaller size, because the length is judged only on the next
        // line.
        memcpy(reg->key.data(), plain.data(), std::min(plain.size(), reg->key.size()));
        rc = plain.size() == 16 ? 0 : SAPI_ERR_INVALID_KEY_LENGTH;
        *answer = {0, 16};
        break;
    case kSealedRsa: {
        reg->kind = Register::Rsa;
        reg->rsa = key_of(plain);
        // The answer gives the modulus size in bytes, high byte first: 256 for a 2048-bit key
        // becomes 01 00.
        int size = reg->rsa ? EVP_PKEY_get_size(reg->rsa) : 0;
        rc = size > 0 ? 0 : SAPI_ERR_INVALID_KEY_DATA;
        *answer = {(uint8_t)(size >> 8), (uint8_t)size};
        break;
    }
    case kSealedDukpt: {
        /* The advance: the next counter, its key into the register, the KSN
         * and the updated block back. */
        TdesKey ipek;
        Ksn iksn;
        uint32_t counter = 0;
        if (plain.size() != kDukptBlock) {
            rc = SAPI_ERR_DUKPT_CORRUPT;
            break;
        }
        memcpy(ipek.data(), plain.data(), 16);
        memcpy(iksn.data(), plain.data() + 16, 10);
        counter = (uint32_t)plain[26] << 24 | (uint32_t)plain[27] << 16 |
                  (uint32_t)plain[28] << 8 | plain[29];
        if (dukpt_counter_next_ >= 0)
            counter = (uint32_t)dukpt_counter_next_;
        // The override is cleared even if the steps below fail, so it affects one DUKPT load only.
        dukpt_counter_next_ = -1;
        // A negative result means that the initial key has no counter values left, and the load is
        // refused without touching the register.
        int64_t next = dukpt_next_counter(counter);
        if (next < 0) {
            rc = SAPI_ERR_DUKPT_EXHAUSTED;
            break;
        }
        reg->kind = Register::Dukpt;
        reg->ksn = dukpt_with_counter(iksn, (uint32_t)next);
        if (!dukpt_transaction_key(ipek, reg->ksn, &reg->key)) {
            rc = SAPI_ERR_INTERNAL;
            break;
        }
        // The advanced counter exists only in this new block; the processor keeps none of its own.
        // The caller must store the block and use it for the next load, since loading the old one
        // again would yield the same KSN and key.
        std::vector<uint8_t> block = dukpt_block(ipek, iksn, (uint32_t)next);
        OPENSSL_cleanse(ipek.data(), ipek.size());
        // The answer is the 10-byte KSN followed by the 64-byte block, 74 bytes in all.
        answer->assign(reg->ksn.begin(), reg->ksn.end());
        answer->insert(answer->end(), block.begin(), block.end());
        rc = block.empty() ? SAPI_ERR_INTERNAL : 0;
        break;
    }
    // Sealed CA and key block protection keys end up here too, so they cannot enter a working
    // register.
    default: /* an initial key is only for the initial load */
        rc = SAPI_ERR_INVALID_KEY_USAGE;
        break;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    /* The device tool unwraps key block protection keys with the key-load
     * register's key: the processor keeps a copy where the tool finds it. */
    if (rc == 0 && reg->kind == Register::Rsa && acquirer == 0 && index == 0 &&
        !sim_file_write(folder_ + kKeyloadFile, data, length))
        rc = SAPI_ERR_HARDWARE;
    // This comes after the file copy, so the key-load register changes only once its copy is on
    // disk. The register replaced wipes its key when its last reference goes.
    if (rc == 0)
        registers_[{acquirer, index}] = reg;
    return rc;
}

int SimSecproc::initial_load(const uint8_t *data, size_t length, std::vector<uint8_t> *answer)
{
    /* the 10-byte IKSN, then the initial key's sealed file */
    if (length <= 10)
        return SAPI_ERR_INVALID_DATA_LENGTH;
    Ksn iksn;
    memcpy(iksn.data(), data, 10);
    // An IKSN has a zero counter part; the running count is kept separately in the block.
    if (dukpt_counter(iksn) != 0)
        return SAPI_ERR_INVALID_IKSN;
    uint8_t type = 0;
    std::vector<uint8_t> plain;
    if (!unseal(data + 10, length - 10, &type, &plain))
        return SAPI_ERR_INVALID_PROTECTED_KEY;
    // Content of another type or size is reported as a bad initial key. With good content the
    // block starts at counter 0, so the first key_load moves on from there. No register is changed
    // by this operation.
    int rc = SAPI_ERR_INVALID_IPEK;
    if (type == kSealedInitial && plain.size() == 16) {
        TdesKey ipek;
        memcpy(ipek.data(), plain.data(), 16);
        *answer = dukpt_block(ipek, iksn, 0);
        OPENSSL_cleanse(ipek.data(), ipek.size());
        rc = answer->empty() ? SAPI_ERR_INTERNAL : 0;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

int SimSecproc::pin_block(const Register &reg, const uint8_t *data, size_t length,
                          std::vector<uint8_t> *answer)
{
    if (reg.kind != Register::Dukpt)
        return SAPI_ERR_INVALID_KEY_USAGE;
    // The value is negative until SAPI_OP_PIN_BLOCK_FORMAT has been accepted, so that request has
    // to come first.
    if (pin_format_ < 0)
        return SAPI_ERR_INVALID_PIN_FORMAT;
    char pin[SIM_SECURE_PIN_MAX + 1];
    if (sim_secure_store_pin(pin, sizeof pin) != 0)
        return SAPI_ERR_INVALID_OPERATION; /* no PIN was entered */
    // Bad digits return before the stored PIN is cleared, so the request can be repeated with the
    // same PIN.
    const size_t max_digits = pin_format_ == 0 ? 12 : 10;
    if (length == 0 || length > max_digits || !all_digits(data, length)) {
        OPENSSL_cleanse(pin, sizeof pin);
        return SAPI_ERR_INVALID_DIGIT;
    }
    // The view points into pin, so it must not be used after pin is wiped.
    const std::string_view digits(pin);
    /* The PIN field as 16 nibbles: control, length, PIN digits, fill. */
    uint8_t nibble[16];
    nibble[0] = (uint8_t)pin_format_;
    nibble[1] = (uint8_t)digits.size();
    // PIN 1234 in format 0 gives 0, 4, 1, 2, 3, 4 and then ten nibbles of F.
    for (size_t i = 0; i < 14; i++)
        nibble[2 + i] = i < digits.size() ? (uint8_t)(digits[i] - '0') : 0xF;
    uint8_t field[8];
    if (pin_format_ == 1) {
        /* Format 1 has no account field: the transaction field after the PIN is
         * filled from the digits given, right-aligned, random before them. */
        uint8_t random[14];
        if (RAND_bytes(random, sizeof random) != 1) {
            OPENSSL_cleanse(pin, sizeof pin);
            OPENSSL_cleanse(nibble, sizeof nibble);
            return SAPI_ERR_HARDWARE;
        }
        // Filling starts after the PIN, so its digits are not overwritten. With PIN 1234 and data
        // "56", nibbles 6 to 13 are random and the last two are 5 and 6. If the space is short,
        // the last digits given are the ones that stay.
        for (size_t i = 2 + digits.size(), k = 0; i < 16; i++, k++) {
            size_t from_end = 15 - i;
            nibble[i] = from_end < length ? (uint8_t)(data[length - 1 - from_end] - '0')
                                          : (uint8_t)(random[k] & 0xF);
        }
    }
    for (int i = 0; i < 8; i++)
        field[i] = (uint8_t)(nibble[2 * i] << 4 | nibble[2 * i + 1]);
    if (pin_format_ == 0) {
        /* Format 0: XOR with 0000 and the 12 account digits, zero-filled left. */
        uint8_t pan[16] = {};
        for (size_t i = 0; i < length; i++)
            pan[16 - length + i] = (uint8_t)(data[i] - '0');
        // PIN 1234 with account digits 123456789012 turns 04 12 34 FF FF FF FF FF into 04 12 26 CB
        // A9 87 6F ED.
        for (int i = 0; i < 8; i++)
            field[i] ^= (uint8_t)(pan[2 * i] << 4 | pan[2 * i + 1]);
    }
    answer->resize(8);
    bool ok = tdes_ecb(dukpt_pin_key(reg.key), field, answer->data(), true);
    // From here on the PIN is used up whether or not the encryption succeeded, so another block
    // needs a new entry.
    OPENSSL_cleanse(field, sizeof field);
    OPENSSL_cleanse(nibble, sizeof nibble);
    OPENSSL_cleanse(pin, sizeof pin);
    sim_secure_store_clear_pin(); /* a PIN serves one block */
    return ok ? 0 : SAPI_ERR_INTERNAL;
}

int SimSecproc::certificate(const uint8_t *data, size_t length, std::vector<uint8_t> *answer)
{
    /* length byte and common-name suffix, length byte and key usage */
    size_t cn_len = length > 0 ? data[0] : 0;
    // The second length byte is read only if the data reaches it. Suffix "-01" with usage
    // "keyAgreement" gives lengths 3 and 12, found at offsets 0 and 4, and a total of 17.
    size_t usage_len = length > 1 + cn_len ? data[1 + cn_len] : 0;
    if (length < 2 || length != 2 + cn_len + usage_len)
        return SAPI_ERR_INVALID_DATA_LENGTH;
    std::string suffix((const char *)data + 1, cn_len);
    std::string usage((const char *)data + 2 + cn_len, usage_len);
    // Only printable ASCII is allowed. Where char is signed, bytes from 0x80 up are negative and
    // fail the lower bound; where it is unsigned, they fail the upper one.
    if (cn_len == 0 || cn_len > 32 || std::any_of(suffix.begin(), suffix.end(), [](char c) {
            return c < 0x20 || c > 0x7E;
        }))
        return SAPI_ERR_INVALID_COMMON_NAME;
    if (!known_usage(usage))
        return SAPI_ERR_INVALID_STRING;
    // The certificate is made for the key in register 0 of acquirer 0, whatever register the
    // request names.
    auto it = registers_.find({0, 0});
    if (it == registers_.end() || it->second->kind != Register::Rsa)
        return SAPI_ERR_INVALID_KEY_DATA;
    // The terminal CA signs, so the result can be checked against the certificate from
    // terminal_cert_pem.
    X509 *x = sim_make_cert(it->second->rsa, "VQX Simulator", kProcessorName + suffix, ca_cert_, ca_key_,
                        usage.c_str(), false);
    if (x == nullptr)
        return SAPI_ERR_INTERNAL;
    std::string pem = sim_pem_of(x);
    X509_free(x);
    answer->assign(pem.begin(), pem.end());
    return pem.empty() ? SAPI_ERR_INTERNAL : 0;
}

// SOCK_SEQPACKET keeps record boundaries, so two answers waiting on a descriptor are not run
// together.
SimSapiDevice::SimSapiDevice(const char *path, std::shared_ptr<SimSecproc> processor)
    : SimDevice(path, SOCK_SEQPACKET), processor_(std::move(processor))
{
}

ssize_t SimSapiDevice::write(int fd, const void *buf, size_t count)
{
    std::vector<uint8_t> answer;
    bool answered = false;
    int code = 0;
    // A refusal reaches the caller as -1 with the processor's own code in errno. A short write
    // returns a smaller count and leaves errno alone.
    long n = processor_->write(path().c_str(), static_cast<const uint8_t *>(buf), count,
                               &answer, &answered, &code);
    if (n < 0) {
        errno = code;
        return -1;
    }
    /* Each answer is one record on the descriptor, read whole by one read. */
    if (answered && !push_to(fd, answer.data(), answer.size())) {
        // The request has been carried out by now; only its answer is lost.
        errno = SAPI_ERR_HARDWARE;
        return -1;
    }
    return n;
}

ssize_t SimSapiDevice::read(int fd, void *buf, size_t count)
{
    // The refusal is tested before the socket is read, so an answer already waiting stays there
    // for the next read.
    int code = processor_->take_read_refusal();
    if (code != 0) {
        errno = code;
        return -1;
    }
    /* A read with no answer waiting is an invalid operation, never a wait. */
    ssize_t n = ::recv(fd, buf, count, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = SAPI_ERR_INVALID_OPERATION;
    return n;
}

int SimSapiDevice::answer(unsigned long, unsigned long)
{
    // The device works by write and read alone, so control requests get the usual errno for an
    // unsupported one.
    return ENOTTY;
}

SimSapi sim_sapi_install()
{
    SimSapi s;
    // The processor and the terminal certificate file come first, so if either fails no device is
    // installed and s.processor is not set.
    auto p = SimSecproc::open(vqx_path("/sim/secproc"));
    if (!p)
        return s;
    std::string cert = p->terminal_cert_pem();
    if (!sim_file_write(vqx_path("/usr/local/share/certs/terminal.crt"), cert.data(), cert.size()))
        return s;
    s.processor = p;
    // Both devices share one processor, so a key loaded through one can be used through the other,
    // and a refusal or fault armed on it strikes whichever is used next.
    s.sapi = sim_install<SimSapiDevice>(SAPI_DEVICE, p);
    s.sapi0 = sim_install<SimSapiDevice>(SAPI0_DEVICE, p);
    return s;
}
