/*
 * The co-processor model's key for iAP2 runs that have no device behind
 * them (a benchmark in one process): its fixed certificate, and signatures
 * of challenges as the chip makes them.
 */
#include "sim/sim_copro.h"
#include "sim/sim_phone_iap2.h"

#include <openssl/evp.h>

const std::vector<uint8_t> &sim_iap2_stand_in_certificate()
{
    static const std::vector<uint8_t> der(sim_copro_certificate_der,
                                          sim_copro_certificate_der +
                                              sim_copro_certificate_der_len);
    return der;
}

std::vector<uint8_t> sim_iap2_stand_in_sign(const uint8_t *challenge, size_t n)
{
    const unsigned char *der = sim_copro_private_key_der;
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &der, sim_copro_private_key_der_len);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> sig(256);
    size_t len = sig.size();
    bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, challenge, n) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    sig.resize(ok ? len : 0);
    return sig;
}
