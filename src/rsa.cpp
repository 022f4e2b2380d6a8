/*
 * Software RSA with keys in PEM text (see rsa.h).
 */
#include "src/rsa.h"

#include "src/logging.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

// Runs the four RSA operations through OpenSSL's EVP interface, parsing the PEM key afresh for
// each call and freeing it afterwards. The public functions only name the operation; rsa_operation
// does the work and createRSA supplies the key. All four share this padding value, so a change
// affects every later call. With RSA_NO_PADDING the input to encryption must be as long as the
// modulus, 256 bytes for a 2048-bit key.
int padding = RSA_NO_PADDING;

namespace {

enum class Op { PublicEncrypt, PrivateDecrypt, PrivateEncrypt, PublicDecrypt };

/* One operation of key (the public half for the public operations) on data:
 * the output's length, or -1. */
int rsa_operation(Op op, const unsigned char *data, int length, const char *pem,
                  unsigned char *output)
{
    const bool public_key = op == Op::PublicEncrypt || op == Op::PublicDecrypt;
    if (data == nullptr || length < 0 || output == nullptr)
        return -1;
    EVP_PKEY *key = createRSA(pem, public_key ? 1 : 0);
    if (key == nullptr)
        return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Goes in as the room in output and comes back as the length written. The caller must provide
    // that many bytes, 256 for a 2048-bit key, even when the result is shorter.
    size_t out = (size_t)EVP_PKEY_get_size(key);
    const size_t in = (size_t)length;
    // Once ok is false the remaining steps are skipped, so a null context is never used; freeing a
    // null context does nothing.
    bool ok = ctx != nullptr;
    switch (op) {
    case Op::PublicEncrypt:
        ok = ok && EVP_PKEY_encrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_encrypt(ctx, output, &out, data, in) == 1;
        break;
    case Op::PrivateDecrypt:
        ok = ok && EVP_PKEY_decrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_decrypt(ctx, output, &out, data, in) == 1;
        break;
    case Op::PrivateEncrypt: /* a signature of the data as it stands */
        ok = ok && EVP_PKEY_sign_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_sign(ctx, output, &out, data, in) == 1;
        break;
    case Op::PublicDecrypt:
        // Recovers the data from a signature, which makes it the counterpart of PrivateEncrypt
        // under the same padding.
        ok = ok && EVP_PKEY_verify_recover_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
             EVP_PKEY_verify_recover(ctx, output, &out, data, in) == 1;
        break;
    }
    if (!ok)
        rsa_debugLastError("rsa");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? (int)out : -1;
}

} // namespace

// The caller owns the returned key and releases it with EVP_PKEY_free. The public form expects a
// "BEGIN PUBLIC KEY" block, and the text must end in a NUL, since the length is given as -1.
EVP_PKEY *createRSA(const char *pem, int public_key)
{
    BIO *bio = pem != nullptr ? BIO_new_mem_buf(pem, -1) : nullptr;
    if (bio == nullptr) {
        VQX_LOG("%sFailed to create key BIO");
        return nullptr;
    }
    EVP_PKEY *key = public_key ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)
                               : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // PEM can hold other key types, such as EC; these are freed and reported like a failed parse.
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (key == nullptr)
        VQX_LOG("%sFailed to create RSA");
    return key;
}

int rsa_public_encrypt(const unsigned char *data, int length, const char *pem,
                       unsigned char *output)
{
    return rsa_operation(Op::PublicEncrypt, data, length, pem, output);
}

int rsa_private_decrypt(const unsigned char *data, int length, const char *pem,
                        unsigned char *output)
{
    return rsa_operation(Op::PrivateDecrypt, data, length, pem, output);
}

int rsa_private_encrypt(const unsigned char *data, int length, const char *pem,
                        unsigned char *output)
{
    return rsa_operation(Op::PrivateEncrypt, data, length, pem, output);
}

int rsa_public_decrypt(const unsigned char *data, int length, const char *pem,
                       unsigned char *output)
{
    return rsa_operation(Op::PublicDecrypt, data, length, pem, output);
}

// ERR_get_error takes the oldest entry off the thread's error queue, so one call logs one error
// and leaves later ones queued.
void rsa_debugLastError(const char *text)
{
    char error[256];
    ERR_error_string_n(ERR_get_error(), error, sizeof error);
    VQX_LOG("%s%s ERROR: %s\n", text ? text : "", error);
}
