/*
 * The authentication co-processor.
 *
 * The chip holds the accessory certificate and its private key and signs the
 * challenge of an iOS device. Its driver at /dev/apple-co-pro (reached through
 * the device seam, platform/device.h) passes register requests: one write of
 * address, direction (1 read, 0 write), byte count and, for a write, the bytes;
 * a read request is followed by one read of the register contents.
 *
 * Each operation opens the device, works and closes it again on every path; the
 * chip keeps a written challenge between two openings. Used from the iAP daemon
 * thread only: there is one descriptor and one scratch buffer.
 */
#pragma once

#include <cstdint>

#include "core/mbuf.h"

#define APPLE_CO_PRO_DEVICE "/dev/apple-co-pro"

/* Registers. */
#define CO_PRO_REG_INFO 0x00         /* 9 bytes: versions, device ID 0x04-0x07, error */
#define CO_PRO_REG_AUTH_CONTROL 0x10 /* control; status result in bits 4-6 */
#define CO_PRO_REG_SIGNATURE 0x12    /* 128 bytes */
#define CO_PRO_REG_CHALLENGE 0x20    /* length (2 bytes), then the challenge */
#define CO_PRO_REG_CERT_LENGTH 0x30  /* 2 bytes, big-endian */
#define CO_PRO_REG_CERT_PAGE 0x31    /* first certificate page of 128 bytes */
#define CO_PRO_CERT_PAGES 15         /* pages 0x31 to 0x3F */
#define CO_PRO_PAGE_SIZE 128
#define CO_PRO_INFO_SIZE 9
#define CO_PRO_SIGNATURE_SIZE 128
#define CO_PRO_MAX_CHALLENGE 20
#define CO_PRO_MAX_WRITE 297 /* data bytes one write request carries */

/* Control values and results. */
#define CO_PRO_START_SIGNATURE 1
#define CO_PRO_LOW_POWER 5
#define CO_PRO_RESULT_SIGNATURE_READY 1

/* One register request: address, direction (1 read, 0 write), byte count. */
struct co_pro_request {
    uint8_t address;
    uint8_t direction;
    uint8_t count;
};

extern int apple_co_pro_fd;

/* Opens the device read-write; 0, or 1 with a log line. */
int open_co_pro_device(void);

/* Reads req.count bytes from req.address into buf; *size is the capacity on
 * entry and the bytes read on return. 0, or 1 (quietly when the chip did not
 * acknowledge the request: EREMOTEIO). Works on the open device. */
int co_pro_read(co_pro_request req, uint8_t *buf, int *size);

/* Writes req.count bytes of data to req.address; 0 or 1. Works on the open
 * device. */
int co_pro_write(co_pro_request req, const uint8_t *data);

/* Opens, reads the 9 information bytes into info, closes. 0 or 1. */
int get_co_pro_info(uint8_t info[CO_PRO_INFO_SIZE]);

/* Opens, appends the whole certificate to cert (a byte mbuf), closes. 0 or 1;
 * a length of 0 or beyond the page registers fails. */
int get_accessory_cert(mbuf *cert);

/* Opens, writes a challenge of 1 to 20 bytes, closes. 0 or 1. */
int set_challenge_data(const uint8_t *challenge, int length);

/* Opens, makes the chip sign the challenge written before, reads the 128-byte
 * signature into buf (*length: capacity on entry, 128 on return), closes. */
int get_challenge_signature(uint8_t *buf, int *length);

/* Register 0x10 on the open device. */
int set_auth_control(uint8_t value);
int get_auth_status(int *result);
int read_signature(uint8_t *buf, int *length);
int set_low_power_mode(void);

/* Hands written data to the debug hook. */
void print_info(co_pro_request req, const uint8_t *data);
