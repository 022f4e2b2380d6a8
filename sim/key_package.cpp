/*
 * The KBPK envelope and the package signatures (see key_package.h).
 */
#include "sim/key_package.h"

#include <cstdio>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

// Wraps a key under an RSA key, signs and checks byte strings with SHA-256, and reads a
// certificate and its subject common name. Sealing and opening share one path, oaep_run on top of
// oaep_context, so both directions agree on padding and digests. No state is kept between calls,
// and an output parameter is written only on success.
const char KEY_PACKAGE_PCI_PIN_CN[] = "HSM-PCI-PIN";

namespace {

// Returns a context the caller must free, or null for a null key, a key that is not RSA, or a
// refused setting. Init has to come first, since the padding and digest settings apply to the
// operation it chose.
EVP_PKEY_CTX *oaep_context(EVP_PKEY *key, bool encrypt)
{
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
    if (!ok) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

namespace {

/* RSA-OAEP encryption or decryption of in. */
bool oaep_run(EVP_PKEY *key, bool encrypt, const std::vector<uint8_t> &in,
              std::vector<uint8_t> *out)
{
    EVP_PKEY_CTX *ctx = oaep_context(key, encrypt);
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t n = 0;
    // The first run only asks for the output size, which for decryption is an upper bound.
    bool ok = ctx != nullptr && !in.empty() && run(ctx, nullptr, &n, in.data(), in.size()) == 1;
    std::vector<uint8_t> result(n);
    ok = ok && run(ctx, result.data(), &n, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        // n now holds the true length: with a 2048-bit key, opening a 32-byte key allocates 256
        // bytes and shrinks to 32.
        result.resize(n);
        *out = std::move(result);
    }
    // After a failed decryption the buffer may hold part of the plaintext, so it is wiped before
    // it is freed.
    OPENSSL_cleanse(result.data(), result.size());
    return ok;
}

} // namespace

bool kbpk_seal(EVP_PKEY *keyload_public, const std::vector<uint8_t> &kbpk,
               std::vector<uint8_t> *envelope)
{
    return oaep_run(keyload_public, true, kbpk, envelope);
}

bool kbpk_open(EVP_PKEY *keyload_private, const std::vector<uint8_t> &envelope,
               std::vector<uint8_t> *kbpk)
{
    return oaep_run(keyload_private, false, envelope, kbpk);
}

bool package_sign(EVP_PKEY *hsm_key, const std::vector<uint8_t> &data,
                  std::vector<uint8_t> *signature)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t n = 0;
    bool ok = ctx != nullptr && hsm_key != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, hsm_key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
    std::vector<uint8_t> out(n);
    ok = ok && EVP_DigestSign(ctx, out.data(), &n, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) {
        // A DER ECDSA signature varies in length, so the size asked for first is a maximum and the
        // excess is cut off.
        out.resize(n);
        *signature = std::move(out);
    }
    return ok;
}

bool package_verify(X509 *hsm_cert, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &signature)
{
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY *key = hsm_cert ? X509_get0_pubkey(hsm_cert) : nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for an error, hence
    // the comparison with 1.
    bool ok = ctx != nullptr && key != nullptr && !signature.empty() &&
              EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string cert_common_name(X509 *cert)
{
    X509_NAME *name = cert ? X509_get_subject_name(cert) : nullptr;
    // Searching from -1 finds the first common name if there are several.
    int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    ASN1_STRING *value = at >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at))
                                 : nullptr;
    unsigned char *utf8 = nullptr;
    int n = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    // The explicit length keeps an embedded NUL in the string, so a name with text after a NUL
    // does not compare equal to its shorter beginning.
    std::string cn = n > 0 ? std::string((const char *)utf8, (size_t)n) : std::string();
    OPENSSL_free(utf8);
    return cn;
}

X509 *cert_read(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return nullptr;
    // Null also when the file opens but holds no readable PEM certificate.
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}
