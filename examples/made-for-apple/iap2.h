/*
 * iAP2: the accessory side of the link layer and of the control sessions.
 *
 * The link layer detects an iAP2 device, synchronises the link (SYN), numbers
 * and acknowledges packets (cumulative ACK, EAK for packets ahead of sequence),
 * retransmits what the device has not acknowledged and resets on the device's
 * RST. On top of it the control session identifies the accessory,
 * authenticates it through the certificate and challenge callbacks, and opens
 * and closes the External Accessory (EA) session whose data the daemon's
 * client reads and writes.
 *
 * A link owns no descriptor and no thread: its owner feeds it every byte read
 * from the device (iap2_transport_write), sends what iap2_transport_read hands
 * out, and calls iap2_timeout when the one timer the link asks for through the
 * start-timer callback expires. Time is read through the core's clock
 * (core/timestamp.h), so a test that installs its own clock drives every timer.
 * One thread uses a link at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define IAP2_TRANSPORT_USB_DEVICE 0x01
#define IAP2_TRANSPORT_BLUETOOTH 0x04

/* Link states. */
enum {
    IAP2_STATE_DETECT = 0,        /* detect sent every second */
    IAP2_STATE_SYN_SENT = 1,
    IAP2_STATE_SYN_SEEN = 2,      /* the device's SYN arrived */
    IAP2_STATE_SYNCHRONISED = 3,
    IAP2_STATE_AUTHENTICATED = 4,
    IAP2_STATE_IDENTIFIED = 5,
    IAP2_STATE_SESSION_OPEN = 6,  /* External Accessory session open */
};

#define IAP2_TEXT_SIZE 64

/* What the accessory says of itself in the identification. Each text holds at
 * most 63 characters and its terminating zero. */
struct iap2_identity {
    char name[IAP2_TEXT_SIZE];
    char model[IAP2_TEXT_SIZE];
    char manufacturer[IAP2_TEXT_SIZE];
    char serial[IAP2_TEXT_SIZE];
    char firmware[IAP2_TEXT_SIZE];
    char hardware[IAP2_TEXT_SIZE];
    char protocol[IAP2_TEXT_SIZE];
    char team[IAP2_TEXT_SIZE];
    uint8_t address[6];
};

/* Zeroes the record and copies the values, each text cut to 63 characters;
 * nothing for no record. A missing text stays empty. */
void iap2_identity_init(iap2_identity *id, const char *name, const char *model,
                        const char *manufacturer, const char *serial,
                        const char *firmware, const char *hardware,
                        const char *protocol, const char *team,
                        const uint8_t address[6]);

struct iap2_link;

/* Arms the link's one timer for ms milliseconds, replacing an earlier request. */
typedef void (*iap2_start_timer_fn)(iap2_link *link, unsigned ms, void *user);
typedef void (*iap2_stop_timer_fn)(iap2_link *link, void *user);
/* The device speaks iAP1: non-zero when the owner falls back to iAP1. */
typedef int (*iap2_fallback_fn)(iap2_link *link, void *user);
/* Writes the accessory's certificate; its length, 0 on failure. */
typedef int (*iap2_certificate_fn)(iap2_link *link, uint8_t *buffer, int capacity,
                                   void *user);
/* Signs the challenge into out; the signature's length, 0 on failure. */
typedef int (*iap2_challenge_fn)(iap2_link *link, const uint8_t *challenge, int length,
                                 uint8_t *out, int capacity, void *user);
typedef void (*iap2_auth_status_fn)(iap2_link *link, int passed, void *user);

/* A new link for the transport types (IAP2_TRANSPORT_*), with the detect
 * message queued and the one-second timer requested; none for invalid
 * transport types or when memory runs out. */
iap2_link *iap2_create(int transport_types, const iap2_identity *identity,
                       iap2_start_timer_fn start_timer, iap2_stop_timer_fn stop_timer,
                       iap2_fallback_fn fallback, iap2_certificate_fn certificate,
                       iap2_challenge_fn challenge, iap2_auth_status_fn auth_status,
                       void *user);
/* Stops the timer and frees the link; -1 for an invalid link. */
int iap2_destroy(iap2_link *link);
void iap2_set_verbosity(iap2_link *link, int level);

/* Takes bytes received from the device and handles every whole packet; 0, or
 * -1 for an invalid link, no data or count 0. */
int iap2_transport_write(iap2_link *link, const uint8_t *data, int count);
/* Moves up to size bytes to send into buffer; the count, -1 for invalid
 * arguments. */
int iap2_transport_read(iap2_link *link, uint8_t *buffer, int size);
/* Bytes waiting to be sent, -1 for an invalid link. */
int iap2_transport_poll(iap2_link *link);
/* The requested timer expired. */
void iap2_timeout(iap2_link *link, void *user);

/* The link state (IAP2_STATE_*), -1 for an invalid link. */
int iap2_state(iap2_link *link);
/* 1 once a packet used up its retransmissions: data the device never
 * acknowledged is lost, so the owner drops the link and the device connects
 * again. -1 for an invalid link. */
int iap2_link_failed(iap2_link *link);

/* 1 while the External Accessory session is open. */
int iap2_session_active(iap2_link *link);
/* 1 while the session is open and the device can take another packet. */
int iap2_session_ready(iap2_link *link);
/* The most data one packet carries in the open session, else 0. */
int iap2_session_limit(iap2_link *link);
/* Queues one packet of session data; 0, or -1 for no data, length 0, a length
 * above the limit or no open session (nothing is queued then). */
int iap2_session_send(iap2_link *link, const uint8_t *data, int length);
/* Moves up to size bytes of received session data; the count, -1 for invalid
 * arguments. The link holds at most 8192 bytes of it: past that the device's
 * packets wait unacknowledged until the owner moves data out. */
int iap2_session_recv(iap2_link *link, uint8_t *buffer, int size);

/* Control-session messages: 40 40, length, identifier, parameters (length,
 * identifier, data), all big-endian. */

/* Clears buf and writes a message header for the identifier followed by the
 * parameters already in params (may be empty). */
void controlSessionPayloadCreate(std::vector<uint8_t> &buf, uint16_t id,
                                 const std::vector<uint8_t> &params);
/* Appends one parameter; value may be null for a parameter without data. */
void controlSessionParameterAppend(std::vector<uint8_t> &buf, uint16_t id,
                                   const void *value, size_t length);
/* Finds the first parameter id of the control message in a received packet
 * of the given length and copies its data into out; 1 and *found_length
 * when found and its data fits capacity, else 0. */
int controlSessionParameterDecode(const uint8_t *packet, int length, uint16_t id,
                                  uint8_t *out, int capacity, int *found_length);

/* The checksum of the link: two's complement of the 8-bit sum. */
uint8_t iap2_checksum(const uint8_t *data, size_t length);
