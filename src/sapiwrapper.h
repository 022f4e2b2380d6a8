/*
 * The security-processor interface.
 *
 * Every key of the terminal lives in the security processor; the application
 * asks it to generate, load, use and certify keys by writing requests to its
 * character devices and reading the answers back:
 *   /dev/sapi   encryption, MAC, DUKPT and PIN-block requests, on the one
 *               process-wide descriptor sapi_fd, opened and closed by each
 *               operation;
 *   /dev/sapi0  key generation, key-file loading and certificates, on a
 *               descriptor of each call's own.
 * A request is a SapiRequestHeader followed by its data, written in one call;
 * an answer is taken by one read. A refused request makes the write (or the
 * read) fail with a device error code (E1..FF) in the low byte of errno.
 *
 * The module also runs the device tool /usr/bin/tavix-auth, which installs
 * signed key blocks and certificates.
 *
 * With SRED enforced (Environment.sred_enforced) no plain data of a request
 * reaches the log; otherwise it is dumped behind "SRED NOT FORCED".
 *
 * Main thread only: the operations run one after another and hold no lock.
 */
#pragma once

#include "core/mbuf.h"
#include "platform/secproc_dev.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Largest answer of the encryption request and its request buffer. */
constexpr int SAPI_CRYPT_BUFFER = 1024;
/* Largest PIN block and MAC answers. */
constexpr int SAPI_MAX_PIN_BLOCK = 32;
constexpr int SAPI_MAX_MAC = 32;
/* Text lookups copy at most this many bytes, the terminating zero included. */
constexpr size_t SAPI_TEXT_MAX = 53;

/* Key kinds of sapi_op_key_generate. */
constexpr int SAPI_KEY_RSA = 0;
constexpr int SAPI_KEY_TDES = 1;

/* Descriptor of /dev/sapi (-1 while closed). */
extern int sapi_fd;
/* Key loads (B8 requests) since start-up; reset and read by the session loop. */
extern int sapi_op_key_load_count;
/* The pause between the key-generation request and its answer, in
 * milliseconds (1000: the processor needs it; tests set 0). */
extern std::atomic<unsigned> sapi_keygen_pause_ms;

/* The texts of an operation code, a mode code and a device error code, copied
 * (at most SAPI_TEXT_MAX bytes with the zero) into buffer. 0; 1 for a missing
 * buffer or one shorter than SAPI_TEXT_MAX, each logged. */
int get_op_text(uint8_t op, char *buffer, size_t size);
int get_op_mode_text(uint8_t mode, char *buffer, size_t size);
int get_sapi_error_text(int code, char *buffer, size_t size);

/* Opens /dev/sapi into sapi_fd: 0, or 1 (logged with errno). */
int sapi_open(void);
int SapiOpen(void);
/* Closes sapi_fd and sets it to -1; always 0. */
int sapi_close(void);
int SapiClose(void);

/* Logs the request, then writes it (header and data, length bytes in all) in
 * one write to sapi_fd: 0, or 1. */
int sapi_write(const SapiRequestHeader *request, uint32_t length);
/* One read of at most *length bytes from sapi_fd; *length becomes the number
 * read. 0, or 1. */
int sapi_read(void *buffer, int *length);

/* Encrypts data_len bytes with the key in register key_index of acquirer:
 * mode SAPI_MODE_ECB sends the plain text alone (at most 1016 bytes), any other
 * mode an 8-byte zero IV before it (at most 1007 bytes). The output area holds
 * at least data_len bytes (it may be the input); the cipher text must be exactly
 * data_len bytes long. *out_len is 0 on entry, then the cipher-text length.
 * 0; 1 for missing pointers, too long data, a device failure or an answer of
 * another length (nothing is copied then). */
int sapi_encrypt_buffer(const uint8_t *data, int data_len, uint8_t *out, int *out_len,
                        uint8_t key_index, uint8_t acquirer, uint8_t mode);

/* The raw RSA private-key operation of the key in register key_index on input
 * (at most 4088 bytes); the result goes to output from index 0. 0; 1 on any
 * failure. */
int sapi_rsa_priv_enc(mbuf *input, mbuf *output, uint8_t key_index, uint8_t acquirer);

/* The online PIN block of the PIN the processor holds, in ISO 9564 format 0 or
 * (with J-Mups support) 1, for the PAN text (ASCII digits). *length is the
 * capacity of out on entry (at least 32), the block's size on return.
 * 0; 1 bad argument, PAN under 9 digits or open failure; 2 write failure of
 * the block request; 3 read failure; 4 unknown format; 5 write failure of the
 * format request. */
int sapi_online_pin_encrypt(uint8_t format, const char *pan, uint8_t *out, int *length,
                            uint8_t acquirer, uint8_t key_index);
/* The PAN digits the PIN block request of format carries: 0 with the first
 * and the count of them; 1 for a missing PAN or one under 9 digits (format
 * 0); 4 for an unknown format (format 1 without J-Mups support). */
int sapi_pin_block_pan_digits(uint8_t format, const char *pan, size_t *first, size_t *count);

/* Sends the MAC initialisation for acquirer on the open sapi_fd: 0, or 1. */
int sapi_mac_init(uint8_t acquirer);

/* The retail MAC of data under acquirer's MAC key, written to mac from index 0.
 * 0; 1 open failure; 2 bad length or buffer; 3 data not appended; 4 write
 * failure; 5 read failure or empty answer; 6 copy failure. */
int sapi_mac_generate(mbuf *data, mbuf *mac, uint8_t acquirer);

/* Results of sapi_mac_verify: the processor accepted the MAC, refused it as
 * wrong (device error "Invalid MAC"), or the check could not be made (bad
 * argument, sizes, device failure or any other refusal). */
enum {
    SAPI_MAC_ACCEPTED = 0,
    SAPI_MAC_REFUSED = 1,
    SAPI_MAC_VERIFY_FAILED = 2,
};
/* Has the processor check mac over data with acquirer's MAC key (register 1):
 * one of the three results above. */
int sapi_mac_verify(mbuf *mac, mbuf *data, uint8_t acquirer);

/* Asks /dev/sapi0 for a new key (SAPI_KEY_RSA: RSA-2048 pair; SAPI_KEY_TDES:
 * 128-bit TDES key) for register key_index and writes the protected key block
 * it answers to path. 0, or 1. */
int sapi_op_key_generate(int kind, const char *path, uint8_t key_index);

/* Loads the key file at path (at most 4096 bytes) into register key_index of
 * acquirer. When key_length is given, it receives the key's length in bytes
 * from the two-byte answer. 0, or 1. */
int sapi_op_key_load_file(const char *path, uint8_t key_index, uint8_t acquirer,
                          int *key_length);

/* Asks for the X.509 certificate of the key in register 0 and writes it to
 * path. 0, or 1. */
int sapi_op_x509_generate(const char *path);

/* sys_tavix_auth's answer when the tool could not be run at all (fork, exec or
 * wait failed, or the tool was killed): never an exit code of the tool. */
constexpr int TAVIX_AUTH_NOT_RUN = -1;

/* Runs /usr/bin/tavix-auth with "tavix-auth", option, first, second, third
 * (a null argument ends the vector) and waits for it: the tool's exit code, or
 * TAVIX_AUTH_NOT_RUN. */
int sys_tavix_auth(const char *option, const char *first, const char *second,
                   const char *third);

/* Installs the TR-31 key block at tr31_path for acquirer (decimal text) as the
 * key file key_path through the device tool: 0, or 1. */
int install_tr31_key(const char *acquirer, const char *tr31_path, const char *key_path);
