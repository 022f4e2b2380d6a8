/*
 * iAP1 framing (see iap-comms.h).
 *
 * Failures are logged with the title "iAP comms Error" and the function name,
 * standard output is flushed, and 1 is returned; the link stays open (closing
 * it is the daemon's decision).
 */
#include "examples/made-for-apple/iap-comms.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "core/mbuf.h"
#include "examples/made-for-apple/iap-debug.h"
#include "examples/made-for-apple/rfcomm.h"

namespace {

// Frames commands for one link, writes them, and reads and checks what comes back. Sending picks a
// transaction ID, builds the packet in tx_buf and writes it; reading gathers one packet in rx_buf
// and leaves its checks to iap_check_command or check_response. The two sides meet in the
// transaction IDs: answers are matched against the accessory's counter, and replies carry the ID
// of the last checked device command. Set the descriptor before any transfer, and use or copy a
// received payload before the next send or read, since both clear rx_buf.
const char *const TITLE = "iAP comms Error";
const unsigned int DEFAULT_TIMEOUT_MS = 5000;
const unsigned int RECEIVE_TIMEOUT_MS = 1000;

int iap_comm_port = -1;
uint16_t max_payload = IAP_DEFAULT_MAX_PAYLOAD;
uint16_t tx_transaction_id = 0;
uint16_t rx_transaction_id = 0;
uint8_t tx_buf[IAP_BUFFER_SIZE];
uint8_t rx_buf[IAP_BUFFER_SIZE];
// Wraps tx_buf, so bytes appended here are read straight from that array, with tx_mbuf.used as the
// packet length.
mbuf tx_mbuf = {MBUF_BUFFER, 1, 0, IAP_BUFFER_SIZE, tx_buf};
iap_wait_stop_fn wait_stop = nullptr;

/* The module's error lines: its title and the function, then the message. */
#define log_error(function, ...) iap_log_error("%s: %s :", TITLE, function, __VA_ARGS__)

/* The layout of a packet that passed the start, size and checksum checks. */
struct Frame {
    int length;  /* L: payload + 4 */
    int header;  /* offset of the lingo byte */
    int total;   /* bytes the packet should have */
};

Frame frame_of(const uint8_t *data)
{
    // A zero after the start byte marks the long form. The total adds start, length field and
    // checksum to L: L = 4 gives 7 bytes in the short form, and L = 300 (0x01 0x2C) gives 305 in
    // the long one.
    if (data[1] != ZERO)
        return {data[1], 2, data[1] + 3};
    int length = data[2] << 8 | data[3];
    return {length, 4, length + 5};
}

/* The checks shared by commands and answers: start, size, checksum, length
 * and lingo. A length field below 4 cannot hold the header and is refused. */
bool check_frame(const uint8_t *data, int length, const char *function,
                 const char *length_text, Frame *frame)
{
    if (!data || length < IAP_MIN_PACKET) {
        log_error(function, "Packet is too short\n");
        return false;
    }
    if (data[0] != START_OF_PACKET) {
        log_error(function, "Invalid data packet\n");
        return false;
    }
    // The start byte is left out of the sum; the checksum byte is included, so an intact packet
    // sums to 0.
    if (iap_check_checksum(data + 1, length - 1) != 0) {
        log_error(function, "Checksum incorrect\n");
        return false;
    }
    *frame = frame_of(data);
    // L counts lingo, command and ID as well as the payload, so L = 3 would give a payload length
    // of -1.
    if (frame->length < 4 || frame->total != length) {
        log_error(function, "%s", length_text);
        return false;
    }
    if (data[frame->header] != BASE_LINGO) {
        log_error(function, "Unknown lingo: %02x\n", data[frame->header]);
        return false;
    }
    return true;
}

uint16_t transaction_id_of(const uint8_t *data, const Frame &frame)
{
    return static_cast<uint16_t>(data[frame.header + 2] << 8 | data[frame.header + 3]);
}

/* Builds the packet in tx_buf with transaction ID id. */
bool build_packet(const iap_packet *packet, uint16_t id, const char *function)
{
    mbuf_clear(&tx_mbuf);
    int payload_length = packet->payload ? packet->payload_length : 0;
    if (payload_length < 0 || payload_length > IAP_BUFFER_SIZE) {
        log_error(function, "Error packet is too big\n");
        return false;
    }
    // The bound above keeps this cast from wrapping. The limit applies to L, not to the payload
    // alone: with the default of 506, at most 502 payload bytes pass.
    uint16_t length = static_cast<uint16_t>(payload_length + 4);
    if (max_payload < length) {
        log_error(function, "Error packet is too big\n");
        return false;
    }
    uint8_t header[8];
    int n = 0;
    header[n++] = START_OF_PACKET;
    // A payload of 247 bytes gives L = 251 and one length byte; 248 gives L = 252, sent as 00 00
    // FC. The long form fills all 8 header bytes.
    if (length > IAP_SMALL_PACKET_MAX_LENGTH) {
        header[n++] = ZERO;
        header[n++] = static_cast<uint8_t>(length >> 8);
    }
    header[n++] = static_cast<uint8_t>(length);
    header[n++] = BASE_LINGO;
    header[n++] = static_cast<uint8_t>(packet->command);
    header[n++] = static_cast<uint8_t>(id >> 8);
    header[n++] = static_cast<uint8_t>(id);
    uint8_t checksum = 0;
    // The order matters: the checksum is taken over what is already in tx_buf, after header and
    // payload and before it is appended itself.
    if (mbuf_concat(&tx_mbuf, header, n) != 0 ||
        (payload_length > 0 &&
         mbuf_concat(&tx_mbuf, packet->payload, static_cast<uint32_t>(payload_length)) != 0) ||
        iap_checksum_buffer(tx_buf + 1, static_cast<int>(tx_mbuf.used) - 1, &checksum) != 0 ||
        mbuf_concat(&tx_mbuf, &checksum, 1) != 0) {
        log_error(function, "Error packet is too big\n");
        return false;
    }
    return true;
}

/* Writes the built packet whole. */
bool write_packet(const char *function)
{
    iap_debug_buffer("iap-comms tx: ", tx_buf, tx_mbuf.used);
    size_t done = 0;
    while (done < tx_mbuf.used) {
        // A write may take only part of the packet, so the loop goes on from the first unsent
        // byte.
        ssize_t n = write(iap_comm_port, tx_buf + done, tx_mbuf.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log_error(function, "Failed to write to iAP device. Error %i\n", errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool send_with_id(iap_packet *packet, const char *function)
{
    // A reply repeats the ID that iap_check_command recorded last, so the device command must have
    // been checked before it is answered.
    uint16_t id = packet->reply ? rx_transaction_id : tx_transaction_id;
    return build_packet(packet, id, function) && write_packet(function);
}

long long now_ms()
{
    struct timespec t;
    // The monotonic clock keeps deadlines right when the system time is changed.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/* Reads exactly count bytes before the deadline. zero_text is the log line
 * of a read that returns nothing (the peer closed). */
bool read_exact(uint8_t *buf, int count, long long deadline, const char *zero_text)
{
    int got = 0;
    while (got < count) {
        if (wait_stop && wait_stop()) {
            log_error("iap_read_packet", "Stopped\n");
            return false;
        }
        // The wait is cut into slices so that wait_stop is asked between them. With 1200 ms left
        // the slices are about 500, 500 and 200; only the last equals the time left, so only there
        // does a silent poll mean a timeout. A deadline already past skips poll and times out at
        // once.
        long long left = deadline - now_ms();
        long long slice = left < IAP_WAIT_SLICE_MS ? left : IAP_WAIT_SLICE_MS;
        struct pollfd p = {iap_comm_port, POLLIN, 0};
        int ready = slice > 0 ? poll(&p, 1, static_cast<int>(slice)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && slice < left)
            continue;
        if (ready == 0) {
            log_error("iap_read_packet", "Select timed out\n");
            return false;
        }
        if (ready < 0) {
            log_error("iap_read_packet", "Error received from select %i\n", errno);
            return false;
        }
        ssize_t n = read(iap_comm_port, buf + got, static_cast<size_t>(count - got));
        // The link had nothing to give after all, so wait again under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            log_error("iap_read_packet", "Read failed. Error %i\n", errno);
            return false;
        }
        if (n == 0) {
            log_error("iap_read_packet", "%s", zero_text);
            return false;
        }
        got += static_cast<int>(n);
    }
    return true;
}

bool check_response(const uint8_t *data, int length, int expected, uint16_t id,
                    const uint8_t **payload, int *payload_length, const char *function)
{
    Frame frame;
    if (!check_frame(data, length, function, "Invalid length in response\n", &frame))
        return false;
    int command = data[frame.header + 1];
    bool error_ack = command != expected;
    // An iPodAck in place of the expected answer is let through here so that its error code can be
    // logged once the ID matches. In the short form its 9 bytes are start, L, lingo, command, two
    // ID bytes, status, acknowledged command and checksum. When the ack is itself the expected
    // answer, the caller must read the status from the payload.
    if (error_ack && !(command == IAP_CMD_IPOD_ACK && length == IAP_ACK_PACKET)) {
        log_error(function, "Invalid response command\n");
        return false;
    }
    uint16_t received = transaction_id_of(data, frame);
    if (received != id) {
        log_error(function, "Incorrect transaction ID, was %i, expected %i\n", received, id);
        return false;
    }
    const uint8_t *body = data + frame.header + 4;
    if (error_ack) {
        log_error(function, "Error code is %02x, to message %02x\n", body[0], body[1]);
        return false;
    }
    if (payload)
        *payload = body;
    if (payload_length)
        *payload_length = frame.length - 4;
    return true;
}

} // namespace

void iap_set_bt_comm_port(int fd)
{
    iap_comm_port = fd;
}

int iap_get_bt_comm_port(void)
{
    return iap_comm_port;
}

void iap_set_wait_stop(iap_wait_stop_fn stop)
{
    wait_stop = stop;
}

int iap_close(void)
{
    if (iap_comm_port == -1)
        return -1;
    int result = rfcomm_close(iap_comm_port);
    // The descriptor is forgotten even when the close fails. The transaction IDs and the maximum
    // payload carry over to the next link.
    iap_comm_port = -1;
    return result;
}

void iAP_set_max_payload(uint16_t size)
{
    max_payload = size;
}

uint16_t iAP_get_max_payload(void)
{
    return max_payload;
}

int iap_send_packet(iap_packet *packet)
{
    if (!packet)
        return 1;
    // The payload to send must not point into rx_buf, because this clears it before the packet is
    // built.
    memset(rx_buf, 0, sizeof rx_buf);
    if (!send_with_id(packet, __func__))
        return 1;
    tx_transaction_id++;
    return 0;
}

int iAP_transmit(iap_packet *packet)
{
    if (!packet)
        return 1;
    memset(tx_buf, 0, sizeof tx_buf);
    memset(rx_buf, 0, sizeof rx_buf);
    if (!send_with_id(packet, __func__))
        return 1;
    uint8_t *answer = nullptr;
    int length = IAP_BUFFER_SIZE;
    if (iap_read_packet(packet->timeout, &answer, &length) != 0)
        return 1;
    // A reply is followed by a new device command, not an answer, so it is checked as one and the
    // accessory's counter stays put.
    if (packet->reply)
        return iap_check_command(answer, length, packet);
    // The counter still holds the ID just sent and advances only after a good answer. After a
    // failure the next command uses the same ID again.
    if (!check_response(answer, length, packet->expected_response, tx_transaction_id,
                        &packet->response_payload, &packet->response_payload_length,
                        "iap_check_response_old"))
        return 1;
    tx_transaction_id++;
    return 0;
}

int iap_receive_packet(iap_packet *packet)
{
    uint8_t *data = nullptr;
    int length = IAP_BUFFER_SIZE;
    if (!packet || iap_read_packet(RECEIVE_TIMEOUT_MS, &data, &length) != 0)
        return 1;
    return iap_check_command(data, length, packet);
}

int iap_read_packet(unsigned int timeout, uint8_t **packet, int *length)
{
    if (!packet || !length)
        return 1;
    memset(rx_buf, 0, sizeof rx_buf);
    int capacity = *length < IAP_BUFFER_SIZE ? *length : IAP_BUFFER_SIZE;
    // One deadline covers the whole packet, skipped bytes included, so noise on the link cannot
    // prolong the wait.
    long long deadline = now_ms() + (timeout ? timeout : DEFAULT_TIMEOUT_MS);
    const char *zero = "Error read zero bytes.";
    // Bytes before a start byte are dropped. Reading one at a time avoids taking bytes beyond the
    // packet.
    do {
        if (!read_exact(rx_buf, 1, deadline, "Error read zero bytes.\n"))
            return 1;
    } while (rx_buf[0] != START_OF_PACKET);
    if (!read_exact(rx_buf + 1, 1, deadline, zero))
        return 1;
    int header = 2;
    // What remains is L bytes plus the checksum.
    int rest = rx_buf[1] + 1;
    if (rx_buf[1] == ZERO) {
        if (!read_exact(rx_buf + 2, 2, deadline, zero))
            return 1;
        header = 4;
        rest = (rx_buf[2] << 8 | rx_buf[3]) + 1;
    }
    // L comes from the peer and can reach 65535, so the size is checked before the body is read
    // into rx_buf.
    if (header + rest > capacity) {
        log_error(__func__, "Packet is too long for supplied buffer\n");
        return 1;
    }
    if (!read_exact(rx_buf + header, rest, deadline, zero))
        return 1;
    iap_debug_buffer("iap-comms rx: ", rx_buf, static_cast<size_t>(header + rest));
    *packet = rx_buf;
    *length = header + rest;
    return 0;
}

int iap_check_command(const uint8_t *data, int length, iap_packet *packet)
{
    Frame frame;
    if (!packet || !check_frame(data, length, __func__, "Invalid packet length\n", &frame))
        return 1;
    // Overwrites the command the caller had set, so a packet struct that is reused needs it filled
    // in again. A failed check leaves the struct unchanged.
    packet->command = data[frame.header + 1];
    packet->response_payload = data + frame.header + 4;
    packet->response_payload_length = frame.length - 4;
    packet->received_transaction_id = transaction_id_of(data, frame);
    rx_transaction_id = packet->received_transaction_id;
    return 0;
}

int iap_check_response_old(const uint8_t *data, int length, int expected,
                           const uint8_t **payload, int *payload_length)
{
    return check_response(data, length, expected, tx_transaction_id, payload, payload_length,
                          __func__)
               ? 0
               : 1;
}

int iap_check_response(const uint8_t *data, int length, int expected, const uint8_t **payload,
                       int *payload_length)
{
    // The cast keeps the step back within 16 bits: a counter that has wrapped to 0 gives 65535.
    return check_response(data, length, expected, static_cast<uint16_t>(tx_transaction_id - 1),
                          payload, payload_length, __func__)
               ? 0
               : 1;
}

int iap_checksum_buffer(const uint8_t *data, int length, uint8_t *checksum)
{
    if (checksum)
        *checksum = static_cast<uint8_t>(-iap_check_checksum(data, length));
    return 0;
}

uint8_t iap_check_checksum(const uint8_t *data, int length)
{
    // The sum wraps at 256. Null or empty data also gives 0, the value of an intact packet, so
    // check_frame rules those out first.
    uint8_t sum = 0;
    for (int i = 0; data && i < length; i++)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}
