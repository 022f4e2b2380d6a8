/*
 * iAP1 framing: builds, sends, reads and checks General-lingo packets on the
 * RFCOMM link of an iOS device.
 *
 * Packet: 0x55, length L (payload + 4; one byte up to 251, else 0x00 and L as
 * 16 bits), lingo 0x00, command, transaction ID (16 bits), payload, checksum
 * (the 8-bit sum of every byte after 0x55, checksum included, is 0). Multi-byte
 * fields are big-endian.
 *
 * The module keeps the link descriptor, the largest L the device takes, the
 * accessory's own transaction counter, the device's last transaction ID and one
 * transmit and one receive buffer of 4096 bytes. A checked packet's payload
 * points into the receive buffer until the next read. Used from the iAP daemon
 * thread only; nothing is locked.
 */
#pragma once

#include <cstdint>

#define START_OF_PACKET 0x55
#define ZERO 0x00
#define BASE_LINGO 0x00
#define IAP_BUFFER_SIZE 4096
#define IAP_SMALL_PACKET_MAX_LENGTH 251
#define IAP_MIN_PACKET 7
#define IAP_ACK_PACKET 9 /* an iPodAck: status and acknowledged command */
#define IAP_DEFAULT_MAX_PAYLOAD 506

/* General-lingo commands. */
#define IAP_CMD_REQUEST_IDENTIFY 0x00
#define IAP_CMD_IPOD_ACK 0x02
#define IAP_CMD_REQUEST_MAX_PAYLOAD 0x11
#define IAP_CMD_RETURN_MAX_PAYLOAD 0x12
#define IAP_CMD_GET_AUTH_INFO 0x14
#define IAP_CMD_RET_AUTH_INFO 0x15
#define IAP_CMD_ACK_AUTH_INFO 0x16
#define IAP_CMD_GET_AUTH_SIGNATURE 0x17
#define IAP_CMD_RET_AUTH_SIGNATURE 0x18
#define IAP_CMD_ACK_AUTH_STATUS 0x19
#define IAP_CMD_START_IDPS 0x38
#define IAP_CMD_SET_FID_TOKEN_VALUES 0x39
#define IAP_CMD_RET_FID_TOKEN_ACKS 0x3A
#define IAP_CMD_END_IDPS 0x3B
#define IAP_CMD_IDPS_STATUS 0x3C
#define IAP_CMD_OPEN_DATA_SESSION 0x3F
#define IAP_CMD_CLOSE_DATA_SESSION 0x40
#define IAP_CMD_ACCESSORY_ACK 0x41
#define IAP_CMD_ACCESSORY_DATA 0x42
#define IAP_CMD_IPOD_DATA 0x43

/* One transfer: filled by the caller, completed by the checks. */
struct iap_packet {
    int command;            /* to send; for a received packet, the command read */
    int expected_response;  /* command awaited by iAP_transmit */
    const uint8_t *payload; /* data to send */
    int payload_length;
    const uint8_t *response_payload; /* into the receive buffer */
    int response_payload_length;
    uint16_t received_transaction_id;
    int reply;            /* nonzero: carries the device's transaction ID and
                             awaits a device command */
    unsigned int timeout; /* ms for iAP_transmit's answer; 0 means 5 s */
};

void iap_set_bt_comm_port(int fd);
/* The link's descriptor, -1 when none. */
int iap_get_bt_comm_port(void);
/* Closes the link through rfcomm_close; its result, -1 when there was none. */
int iap_close(void);

/* Asked at least every IAP_WAIT_SLICE_MS while a packet read waits on the
 * link: nonzero ends the read as failed, so whoever owns the link can stop
 * within that bound. Null (the default) never stops a read. */
#define IAP_WAIT_SLICE_MS 500
typedef int (*iap_wait_stop_fn)(void);
void iap_set_wait_stop(iap_wait_stop_fn stop);

void iAP_set_max_payload(uint16_t size);
uint16_t iAP_get_max_payload(void);

/* Writes the packet; 0, or 1 (nothing written when it exceeds the maximum
 * payload). Advances the accessory's transaction counter after the write. */
int iap_send_packet(iap_packet *packet);

/* Writes the packet and reads and checks the answer; 0 or 1. */
int iAP_transmit(iap_packet *packet);

/* Reads one packet (1 s) and checks it as a device command; 0 or 1. */
int iap_receive_packet(iap_packet *packet);

/* Reads one whole packet into the receive buffer within timeout ms (0 means
 * 5 s) for the whole packet. *length: capacity on entry, bytes on return. */
int iap_read_packet(unsigned int timeout, uint8_t **packet, int *length);

/* Checks a device command; fills command, payload, its length and the
 * transaction ID and records that ID as the device's last. 0 or 1. */
int iap_check_command(const uint8_t *data, int length, iap_packet *packet);

/* Checks the answer to the last command sent (transaction ID = the counter);
 * 0 with the payload and its length. */
int iap_check_response_old(const uint8_t *data, int length, int expected,
                           const uint8_t **payload, int *payload_length);
/* As above, for use after the counter has advanced (counter - 1). */
int iap_check_response(const uint8_t *data, int length, int expected,
                       const uint8_t **payload, int *payload_length);

/* Stores the two's complement of the 8-bit sum of the bytes; returns 0. */
int iap_checksum_buffer(const uint8_t *data, int length, uint8_t *checksum);
/* The 8-bit sum of the bytes (0: a body with its checksum is intact). */
uint8_t iap_check_checksum(const uint8_t *data, int length);
