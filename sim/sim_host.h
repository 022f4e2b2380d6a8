/*
 * The host's side of the host link: what a point-of-sale program does to talk
 * to the terminal. It opens the link (a serial port in raw mode, or a TCP
 * address), frames a command APDU as a host block (NAD 01, PCB 00, LEN, the
 * APDU, LRC), and reads blocks back: a response that may come in several
 * chained blocks (PCB bit 0 set: more follows), and unsolicited messages
 * (PCB 40), which can arrive at any time, also between a command and its
 * answer. In the raw TLV mode a request is FF E0, a BER length and the value;
 * the terminal answers FF E1, a BER length and the value, and sends a
 * deferred raw answer the same way whenever it is ready.
 *
 * Used by tools/vqx-host, the whole-process tests and the benchmarks. Single
 * threaded; every read waits with poll and a time-out.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/* One block as it came off the link. */
struct HostBlockIn {
    uint8_t nad = 0;
    uint8_t pcb = 0;
    std::vector<uint8_t> inf;
};

/* A whole response (chained blocks joined) or an unsolicited message. */
struct HostAnswer {
    uint8_t nad = 0;
    bool unsolicited = false;
    bool raw = false;          /* a raw TLV answer (FF E1): data is its value */
    std::vector<uint8_t> data; /* without the status word */
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
};

/* Results of the reads. */
enum : int {
    HOST_OK = 0,
    HOST_TIMEOUT = -1, /* nothing (or not all of a block) within the time */
    HOST_BAD_BLOCK = -2, /* a prologue or LRC that is not a response block */
    HOST_LINK_ERROR = -3, /* the link failed or was closed */
};

/* Opens a serial path in raw mode (8N1, no echo, no translation), or, when
 * target has the form host:port and is no path, a TCP connection. The
 * descriptor, or -1 with errno set. */
int host_open(const std::string &target);

/* The block of one command APDU: NAD PCB LEN APDU LRC. Empty when the APDU is
 * shorter than 4 bytes (CLA INS P1 P2) or longer than 254. */
std::vector<uint8_t> host_frame(const std::vector<uint8_t> &apdu, uint8_t nad = 0x01);

/* The block of one raw TLV request: FF E0, the BER length, the value. Empty
 * when the value is empty or longer than 65535 bytes. */
std::vector<uint8_t> host_frame_raw(const std::vector<uint8_t> &value);

/* Writes all bytes, waiting for room: 0, or HOST_LINK_ERROR. */
int host_write(int fd, const std::vector<uint8_t> &bytes, int timeout_ms = 5000);

/* Reads one block within timeout_ms (for the whole block); a raw answer
 * comes as NAD FF, PCB E1 and its value. */
int host_read_block(int fd, HostBlockIn *block, int timeout_ms);

/* Reads blocks until a whole response, an unsolicited message or a raw
 * answer is in. An unsolicited message may be chained as a response is
 * (PCB 41 while more follows, 40 on the last block); a chain whose blocks
 * mix the two kinds does not parse. */
int host_read_answer(int fd, HostAnswer *answer, int timeout_ms);

/* Sends one command and reads its response; unsolicited messages that come
 * first are appended to *unsolicited (when given). */
int host_transact(int fd, const std::vector<uint8_t> &apdu, HostAnswer *response,
                  std::vector<HostAnswer> *unsolicited, int timeout_ms);

/* Brings a link up: opens target and sends a probe of an unknown class
 * (7F 00 00 00) each second until the terminal answers it, then a get-status
 * command (D0 01 00 00), dropping the late answers of earlier probes until its
 * own one comes, so nothing stale waits for the next command. Unsolicited
 * messages that come meanwhile are appended to *unsolicited (when given). The
 * descriptor, or -1 when the terminal did not answer within wait_ms. */
int host_wait_link(const std::string &target, int wait_ms,
                   std::vector<HostAnswer> *unsolicited = nullptr);

/* Traces every block written and read from now on to the stream (nullptr:
 * none): direction ('>' sent, '<' received), the time to the microsecond
 * and the length, then the bytes in hex. What was read of a block that
 * failed is traced too. */
void host_trace(FILE *to);

/* A text for a result code above. */
const char *host_result_text(int result);
