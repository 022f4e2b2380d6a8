/*
 * Certificates of the simulators (see sim_certs.h).
 */
#include "sim/sim_certs.h"

#include "sim/sim_files.h"

#include <cstdint>
#include <utility>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

// Each step runs only while ok holds, so the first failure skips the rest and the single exit at
// the end frees the certificate. The caller owns the result.
X509 *sim_make_cert(EVP_PKEY *key, const std::string &organisation, const std::string &cn,
                    X509 *issuer, EVP_PKEY *issuer_key, const char *usage, bool ca)
{
    X509 *x = X509_new();
    uint64_t serial = 0;
    // Version value 2 means X.509 v3, which extensions need. Shifting the random serial right by
    // one clears its top bit, so it stays positive within eight bytes.
    bool ok = x != nullptr && RAND_bytes((unsigned char *)&serial, sizeof serial) == 1 &&
              X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 86400) != nullptr &&
              X509_set_pubkey(x, key) == 1;
    // The name belongs to the certificate and is edited in place, so it is not freed here. The
    // issuer is set after both entries because setting it copies the name; a self-signed
    // certificate would otherwise get an incomplete issuer.
    X509_NAME *name = ok ? X509_get_subject_name(x) : nullptr;
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    (const unsigned char *)organisation.c_str(), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    (const unsigned char *)cn.c_str(), -1, -1, 0) == 1 &&
         X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    std::string usage_value = std::string("critical,") + usage;
    const char *constraints = ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    for (auto [nid, value] : {std::pair<int, const char *>{NID_basic_constraints, constraints},
                              {NID_key_usage, usage_value.c_str()}}) {
        // After a failure ext is null: ok stays false and freeing null does nothing. X509_add_ext
        // stores a copy, so the extension is freed on each pass.
        X509_EXTENSION *ext = ok ? X509V3_EXT_conf_nid(nullptr, &ctx, nid, value) : nullptr;
        ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; it returns the
    // signature's length, hence the test for more than 0.
    ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

std::string sim_pem_of(X509 *x)
{
    BIO *b = BIO_new(BIO_s_mem());
    std::string out;
    if (b != nullptr && PEM_write_bio_X509(b, x) == 1) {
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        char *p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        out.assign(p, (size_t)n);
    }
    BIO_free(b);
    return out;
}

namespace {

/* Issues a certificate for a new key of its own under the CA and writes it. */
bool issue(const std::string &path, const char *organisation, const char *cn, X509 *ca,
           EVP_PKEY *ca_key)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = key ? sim_make_cert(key, organisation, cn, ca, ca_key, "digitalSignature", false)
                  : nullptr;
    // An empty text stands for a failure in any step so far, so the one test in the return covers
    // them all. The new private key is freed without being written.
    std::string pem = x ? sim_pem_of(x) : "";
    X509_free(x);
    EVP_PKEY_free(key);
    return !pem.empty() && sim_file_write(path, pem.data(), pem.size());
}

} // namespace

int sim_maker_certs_write(const std::string &root)
{
    /* Elliptic-curve keys: quick to make for every fresh root. */
    EVP_PKEY *ca_key = EVP_EC_gen("P-256");
    X509 *ca = ca_key ? sim_make_cert(ca_key, "Tavix Systems Ltd", "Tavix Simulated Maker CA",
                                      nullptr, ca_key, "keyCertSign,cRLSign", true)
                      : nullptr;
    std::string ca_pem = ca ? sim_pem_of(ca) : "";
    // The empty-text test comes first, so issue is not reached with a null CA. A later failure
    // leaves the files already written in place.
    bool ok = !ca_pem.empty() &&
              sim_file_write(root + "/usr/ssl/cert.pem", ca_pem.data(), ca_pem.size()) &&
              issue(root + "/usr/local/share/certs/prod-sign.crt", "Tavix Systems Ltd",
                    "Tavix Product Signing", ca, ca_key) &&
              issue(root + "/usr/local/share/certs/keysign-zazu-zavu.crt",
                    SIM_KEYSIGN_ORGANISATION, "zazu-zavu Key Signing", ca, ca_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return ok ? 0 : -1;
}
