/*
 * A stand-in accessory key for iAP2 runs that have no co-processor model
 * behind them: one RSA-1024 key and a self-signed certificate over it, made
 * once per process, and signatures of challenges as the simulated phone
 * verifies them.
 */
#include "sim/sim_phone_iap2.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

struct StandInKey {
    EVP_PKEY *key = nullptr;
    std::vector<uint8_t> der;
};

const StandInKey &stand_in_key()
{
    static StandInKey k = [] {
        StandInKey t;
        t.key = EVP_RSA_gen(1024);
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, t.key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Stand-in Accessory"),
                                   -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, t.key, EVP_sha256());
        int n = i2d_X509(x, nullptr);
        t.der.resize(static_cast<size_t>(n));
        unsigned char *at = t.der.data();
        i2d_X509(x, &at);
        X509_free(x);
        return t;
    }();
    return k;
}

} // namespace

const std::vector<uint8_t> &sim_iap2_stand_in_certificate() { return stand_in_key().der; }

std::vector<uint8_t> sim_iap2_stand_in_sign(const uint8_t *challenge, size_t n)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    std::vector<uint8_t> sig(256);
    size_t len = sig.size();
    bool ok = ctx &&
              EVP_DigestSignInit(ctx, &pctx, EVP_sha1(), nullptr, stand_in_key().key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, challenge, n) == 1;
    EVP_MD_CTX_free(ctx);
    sig.resize(ok ? len : 0);
    return sig;
}
