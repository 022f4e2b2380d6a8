/*
 * The simulated security processor's MAC engine (see sim_secproc.h).
 */
#include "sim/sim_secproc.h"

#include "platform/secproc.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

/* The test key. Never a production key: it is in the source. */
const uint8_t test_key[24] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
    0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67,
};

std::atomic<bool> failing{false};

int verify(const uint8_t *data, size_t length, const uint8_t *mac, int *valid)
{
    if (failing.load())
        return -1;
    uint8_t expected[SECPROC_MAC_SIZE];
    if (sim_mac_sign(data, length, expected) != 0)
        return -1;
    *valid = CRYPTO_memcmp(expected, mac, SECPROC_MAC_SIZE) == 0;
    return 0;
}

} // namespace

void sim_secproc_install(void)
{
    secproc_set_mac_verifier(verify);
}

void sim_secproc_fail(bool fail)
{
    failing.store(fail);
}

int sim_mac_sign(const uint8_t *data, size_t length, uint8_t mac[8])
{
    static const uint8_t nothing = 0;
    if (data == nullptr)
        data = &nothing; /* EVP_MAC_update wants an address even for no bytes */
    EVP_MAC *alg = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = alg ? EVP_MAC_CTX_new(alg) : nullptr;
    char cipher[] = "DES-EDE3-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    size_t out = 0;
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, test_key, sizeof test_key, params) == 1 &&
              EVP_MAC_update(ctx, data, length) == 1 &&
              EVP_MAC_final(ctx, mac, &out, 8) == 1 && out == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(alg);
    return ok ? 0 : -1;
}

int sim_mac_companion(const char *path, bool smac)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad())
        return -1;
    if (smac) {
        std::string p(path);
        std::string base = p.substr(p.find_last_of('/') + 1);
        data.insert(data.begin(), base.begin(), base.end());
        uint8_t digest[32];
        unsigned int n = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1)
            return -1;
        data.assign(digest, digest + n);
    }
    uint8_t mac[8];
    if (sim_mac_sign(data.data(), data.size(), mac) != 0)
        return -1;
    std::string out = std::string(path) + (smac ? ".smac" : ".mac");
    FILE *f = fopen(out.c_str(), "wb");
    if (f == nullptr)
        return -1;
    bool ok = fwrite(mac, 1, sizeof mac, f) == sizeof mac;
    if (fclose(f) != 0)
        ok = false;
    if (!ok)
        remove(out.c_str()); /* no short companion left behind */
    return ok ? 0 : -1;
}
