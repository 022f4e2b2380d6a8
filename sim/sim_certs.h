/*
 * X.509 certificates the simulators issue: the simulated terminal CA of the
 * security processor and the simulated maker's certificate chain that a fresh
 * root holds. Any thread; no state.
 */
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

/* A certificate of key with the subject O=organisation, CN=cn, signed by
 * issuer_key as issuer (itself when issuer is null), with the key usage given
 * and valid for twenty years from now; null when OpenSSL fails. */
X509 *sim_make_cert(EVP_PKEY *key, const std::string &organisation, const std::string &cn,
                    X509 *issuer, EVP_PKEY *issuer_key, const char *usage, bool ca);
/* The certificate in PEM ("" when OpenSSL fails). */
std::string sim_pem_of(X509 *x);

/* The organisation of the maker's key-signing certificate. */
constexpr const char SIM_KEYSIGN_ORGANISATION[] = "Tavix Systems Ltd";

/* Writes the maker's chain under the root folder root: the maker CA
 * (/usr/ssl/cert.pem), the product-signing and the key-signing certificates
 * it issued (/usr/local/share/certs/prod-sign.crt and keysign-zazu-zavu.crt).
 * The CA's key is thrown away. 0, or -1. */
int sim_maker_certs_write(const std::string &root);
