/*
 * What a key-injection package and the device tool that installs it agree on,
 * beside the TR-31 key blocks (tr31.h):
 *
 *   - the key block protection key (KBPK) file kbpk-NNNN.rsa holds the KBPK
 *     encrypted with RSA-OAEP (SHA-256, MGF1 with SHA-256, no label) under the
 *     public key of the terminal's temporary key-load certificate;
 *   - its detached signature kbpk-NNNN.rsa.sig is the HSM key's signature
 *     (SHA-256; PKCS#1 v1.5 for an RSA key, DER ECDSA for an EC key) over the
 *     whole .rsa file, checked with the HSM certificate HSM.crt;
 *   - an HSM certificate whose subject common name is exactly "HSM-PCI-PIN"
 *     approves the acquirer's KBPK for PIN keys.
 *
 * Used by the simulated device tool and by tools/vqx-keyinject. Pure
 * functions of OpenSSL objects; any thread may call them.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include <openssl/x509.h>

/* Owners of OpenSSL's keys and certificates. */
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
    void operator()(X509 *x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

/* The common name that approves a KBPK for PIN keys. */
extern const char KEY_PACKAGE_PCI_PIN_CN[];

/* The KBPK envelope. False on any failure (a wrong key, a damaged envelope). */
bool kbpk_seal(EVP_PKEY *keyload_public, const std::vector<uint8_t> &kbpk,
               std::vector<uint8_t> *envelope);
bool kbpk_open(EVP_PKEY *keyload_private, const std::vector<uint8_t> &envelope,
               std::vector<uint8_t> *kbpk);

/* The detached signature of a package file. */
bool package_sign(EVP_PKEY *hsm_key, const std::vector<uint8_t> &data,
                  std::vector<uint8_t> *signature);
bool package_verify(X509 *hsm_cert, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &signature);

/* The subject common name of a certificate ("" when it has none). */
std::string cert_common_name(X509 *cert);

/* A PEM certificate from a file of this machine: null when it cannot be read.
 * The caller frees it. */
X509 *cert_read(const std::string &path);
