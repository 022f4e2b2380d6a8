/*
 * Software RSA with keys in PEM text, through OpenSSL.
 *
 * Kept beside the security processor's RSA operations and not called by the
 * application: every key of the terminal lives in the processor. Each
 * operation reads its key from PEM text held in memory and uses the padding
 * mode held in `padding` (RSA_NO_PADDING, 3, unless changed).
 *
 * Results follow OpenSSL's: the length of the output, or -1 (the reason is
 * logged). The output holds at least the key's size in bytes.
 *
 * Any thread may call the operations; `padding` is a plain global.
 */
#pragma once

#include <openssl/evp.h>

extern int padding;

/* The RSA public key (public set) or private key of PEM text, or null (logged).
 * Free with EVP_PKEY_free. */
EVP_PKEY *createRSA(const char *pem, int public_key);

int rsa_public_encrypt(const unsigned char *data, int length, const char *pem,
                       unsigned char *output);
int rsa_private_decrypt(const unsigned char *data, int length, const char *pem,
                        unsigned char *output);
int rsa_private_encrypt(const unsigned char *data, int length, const char *pem,
                        unsigned char *output);
int rsa_public_decrypt(const unsigned char *data, int length, const char *pem,
                       unsigned char *output);

/* Logs OpenSSL's last error after text. */
void rsa_debugLastError(const char *text);
