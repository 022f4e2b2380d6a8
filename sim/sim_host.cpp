/*
 * The host's side of the host link (see sim_host.h).
 */
#include "sim/sim_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Sends command APDUs to a terminal over one descriptor and joins the blocks that come back into
// answers. A command runs through host_transact: host_frame builds the block, host_write sends it,
// and host_read_answer collects blocks from host_read_block until an answer is whole. Failures
// travel up as HOST_ result codes. Time-outs become deadlines on a steady clock, so the steps of
// one call share one budget. The trace stream is the only state kept between calls.
constexpr size_t kMaxInf = 254;
constexpr uint8_t kPcbMore = 0x01;
constexpr uint8_t kPcbUnsolicited = 0x40;
constexpr uint8_t kNadRaw = 0xFF;
constexpr uint8_t kPcbRawRequest = 0xE0;
constexpr uint8_t kPcbRawAnswer = 0xE1;
/* The longest raw answer value the tools take. */
constexpr uint32_t kMaxRaw = 0xFFFF;

/* Where every block sent and received is traced; none by default. */
FILE *trace_to = nullptr;

/* One traced transfer: direction, wall-clock time to the microsecond and
 * length, then the bytes in hex, sixteen a line, and "--". */
void trace(char direction, const uint8_t *bytes, size_t n)
{
    // A read that fails before its three-byte head is complete has collected nothing, so it leaves
    // no record.
    if (trace_to == nullptr || n == 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    localtime_r(&now.tv_sec, &t);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &t);
    fprintf(trace_to, "%c %s.%06ld  length=%zu\n", direction, when, now.tv_nsec / 1000, n);
    // The two newline conditions are joined, so 16 bytes end in one newline, and 18 give a line of
    // 16 and a line of 2.
    for (size_t i = 0; i < n; i++)
        fprintf(trace_to, " %02X%s", bytes[i], (i % 16 == 15 || i + 1 == n) ? "\n" : "");
    fprintf(trace_to, "--\n");
    fflush(trace_to);
}

int64_t now_ms()
{
    using namespace std::chrono;
    // Steady, not wall-clock, time: setting the system clock must not stretch or cut a running
    // time-out.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Reads exactly n bytes before the deadline. */
int read_exact(int fd, uint8_t *out, size_t n, int64_t deadline)
{
    size_t got = 0;
    while (got < n) {
        // Worked out anew on every pass, so bytes that trickle in cannot extend the wait: with
        // 1000 ms given and 400 used, poll gets 600. The check below also keeps a negative value
        // from poll, which would wait without end.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return HOST_TIMEOUT;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return HOST_LINK_ERROR;
        if (r == 0)
            return HOST_TIMEOUT;
        ssize_t k = read(fd, out + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A read of 0 bytes is the end of the stream, so a closed peer is a link error and not a
        // time-out.
        if (k <= 0)
            return HOST_LINK_ERROR;
        got += (size_t)k;
    }
    return HOST_OK;
}

/* The rest of a raw answer after its first three bytes (FF E1 and the first
 * length byte): the BER length, the value. */
int read_raw_rest(int fd, const uint8_t head[3], HostBlockIn *block, int64_t deadline,
                  std::vector<uint8_t> *seen)
{
    // 0x80 gives no length at all, and anything above 0x84 announces more length bytes than
    // more[4] and the 32-bit len can hold.
    if (head[1] != kPcbRawAnswer || head[2] == 0x80 || head[2] > 0x84)
        return HOST_BAD_BLOCK;
    uint32_t len = head[2];
    if (head[2] > 0x80) {
        uint8_t more[4];
        size_t n = head[2] - 0x80u;
        int r = read_exact(fd, more, n, deadline);
        if (r != HOST_OK)
            return r;
        seen->insert(seen->end(), more, more + n);
        // Most significant byte first: 82 01 2C has n = 2 and gives 0x01 << 8 | 0x2C = 300.
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = len << 8 | more[i];
    }
    // Checked before the buffer is allocated, as four length bytes could ask for up to 4 GB.
    if (len == 0 || len > kMaxRaw)
        return HOST_BAD_BLOCK;
    std::vector<uint8_t> value(len);
    int r = read_exact(fd, value.data(), len, deadline);
    if (r != HOST_OK)
        return r;
    seen->insert(seen->end(), value.begin(), value.end());
    // Filled only once the whole value is in; on a failure the caller's block stays as it was.
    block->nad = head[0];
    block->pcb = head[1];
    block->inf = std::move(value);
    return HOST_OK;
}

int open_tcp(const std::string &target)
{
    // Split at the last colon, so the host part may hold colons itself: ::1:5000 is host ::1, port
    // 5000.
    size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
        // getaddrinfo reports through its return value, while the callers of host_open look at
        // errno.
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (struct addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // close may overwrite errno, and the caller needs the reason connect failed.
            int saved = errno;
            close(fd);
            fd = -1;
            errno = saved;
        }
    }
    freeaddrinfo(list);
    return fd;
}

bool is_tcp_target(const std::string &target)
{
    struct stat st;
    size_t colon = target.rfind(':');
    // Both sides of the colon must be there: localhost:5000 passes, while :5000 and localhost: are
    // opened as paths. So is an existing file whose name holds a colon.
    return colon != std::string::npos && colon > 0 && colon + 1 < target.size() &&
           target.find('/') == std::string::npos && stat(target.c_str(), &st) != 0;
}

} // namespace

int host_open(const std::string &target)
{
    if (is_tcp_target(target))
        return open_tcp(target);
    int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios t;
    // Fails on a descriptor that is no terminal, which is then used as it is. With VMIN 1 and
    // VTIME 0 a read gives at least one byte; a return of 0 on an idle line would look like a
    // closed link to read_exact. The line speed is not changed.
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

std::vector<uint8_t> host_frame(const std::vector<uint8_t> &apdu, uint8_t nad)
{
    if (apdu.size() < 4 || apdu.size() > kMaxInf)
        return {};
    std::vector<uint8_t> block = {nad, 0x00, (uint8_t)apdu.size()};
    block.insert(block.end(), apdu.begin(), apdu.end());
    // XOR of everything before it: for the APDU 7F 00 00 00 the block starts 01 00 04, and 01 ^ 04
    // ^ 7F gives 7A.
    uint8_t lrc = 0;
    for (uint8_t b : block)
        lrc ^= b;
    block.push_back(lrc);
    return block;
}

std::vector<uint8_t> host_frame_raw(const std::vector<uint8_t> &value)
{
    size_t n = value.size();
    if (n == 0 || n > 0xFFFF)
        return {};
    std::vector<uint8_t> block = {kNadRaw, kPcbRawRequest};
    // The shortest BER form is used: 100 becomes 64, 200 becomes 81 C8, 300 becomes 82 01 2C.
    // Unlike a command block, a raw one gets no LRC.
    if (n < 0x80) {
        block.push_back((uint8_t)n);
    } else if (n <= 0xFF) {
        block.insert(block.end(), {0x81, (uint8_t)n});
    } else {
        block.insert(block.end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
    }
    block.insert(block.end(), value.begin(), value.end());
    return block;
}

int host_write(int fd, const std::vector<uint8_t> &bytes, int timeout_ms)
{
    trace('>', bytes.data(), bytes.size());
    int64_t deadline = now_ms() + timeout_ms;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        if (k > 0) {
            done += (size_t)k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN)
            return HOST_LINK_ERROR;
        // Reached when the link has no room. Running out of time here is HOST_LINK_ERROR, not
        // HOST_TIMEOUT; part of the block may already be sent.
        int64_t left = deadline - now_ms();
        struct pollfd p = {fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0)
            return HOST_LINK_ERROR;
    }
    return HOST_OK;
}

namespace {

/* Reads one block (see host_read_block); *seen collects every byte read. */
int read_block(int fd, HostBlockIn *block, int timeout_ms, std::vector<uint8_t> *seen)
{
    int64_t deadline = now_ms() + timeout_ms;
    uint8_t head[3];
    int r = read_exact(fd, head, 3, deadline);
    if (r != HOST_OK)
        return r;
    seen->assign(head, head + 3);
    if (head[0] == kNadRaw)
        return read_raw_rest(fd, head, block, deadline, seen);
    bool nad_ok = head[0] == 0x01 || head[0] == 0x11;
    // Only the two known bits may be set, so the PCB is one of 00, 01, 40 and 41.
    bool pcb_ok = (head[1] & ~(kPcbMore | kPcbUnsolicited)) == 0;
    if (!nad_ok || !pcb_ok || head[2] == 0 || head[2] > kMaxInf)
        return HOST_BAD_BLOCK;
    // LEN counts the INF alone; the extra byte is the LRC, so LEN 6 reads 7 bytes.
    std::vector<uint8_t> rest(head[2] + 1u);
    r = read_exact(fd, rest.data(), rest.size(), deadline);
    if (r != HOST_OK)
        return r;
    seen->insert(seen->end(), rest.begin(), rest.end());
    uint8_t lrc = head[0] ^ head[1] ^ head[2];
    for (size_t i = 0; i + 1 < rest.size(); i++)
        lrc ^= rest[i];
    if (lrc != rest.back())
        return HOST_BAD_BLOCK;
    block->nad = head[0];
    block->pcb = head[1];
    block->inf.assign(rest.begin(), rest.end() - 1);
    return HOST_OK;
}

} // namespace

void host_trace(FILE *to)
{
    // The stream is neither copied nor closed here, so it must stay open until another one or
    // nullptr is set.
    trace_to = to;
}

int host_read_block(int fd, HostBlockIn *block, int timeout_ms)
{
    std::vector<uint8_t> seen;
    int r = read_block(fd, block, timeout_ms, &seen);
    trace('<', seen.data(), seen.size());
    return r;
}

int host_read_answer(int fd, HostAnswer *answer, int timeout_ms)
{
    // One deadline for the whole chain; a further block does not restart the time.
    int64_t deadline = now_ms() + timeout_ms;
    *answer = HostAnswer();
    std::vector<uint8_t> data;
    bool chained = false; /* blocks of a chain came before this one */
    for (;;) {
        HostBlockIn block;
        int left = (int)std::max<int64_t>(0, deadline - now_ms());
        int r = host_read_block(fd, &block, left);
        if (r != HOST_OK)
            return r;
        if (block.nad == kNadRaw) {
            if (chained)
                return HOST_BAD_BLOCK; /* a raw answer inside a chain */
            answer->nad = block.nad;
            answer->raw = true;
            answer->data = std::move(block.inf);
            return HOST_OK;
        }
        /* A chain is a response's or an unsolicited message's throughout:
         * the unsolicited bit of every block after the first must match. */
        const bool unsolicited = (block.pcb & kPcbUnsolicited) != 0;
        if (chained && unsolicited != answer->unsolicited)
            return HOST_BAD_BLOCK;
        answer->unsolicited = unsolicited;
        if (block.pcb & kPcbMore) {
            data.insert(data.end(), block.inf.begin(), block.inf.end());
            chained = true;
            continue;
        }
        // The status word may not be split over two blocks: a last block of one byte is refused
        // even when earlier blocks brought data.
        if (block.inf.size() < 2)
            return HOST_BAD_BLOCK; /* the last block carries the status word */
        // Joined example: a first block with 11 22 and a last one with 33 90 00 give the data 11
        // 22 33 and the status 90 00.
        data.insert(data.end(), block.inf.begin(), block.inf.end() - 2);
        answer->nad = block.nad;
        answer->data = std::move(data);
        answer->sw1 = block.inf[block.inf.size() - 2];
        answer->sw2 = block.inf.back();
        return HOST_OK;
    }
}

int host_transact(int fd, const std::vector<uint8_t> &apdu, HostAnswer *response,
                  std::vector<HostAnswer> *unsolicited, int timeout_ms)
{
    std::vector<uint8_t> block = host_frame(apdu);
    if (block.empty())
        return HOST_BAD_BLOCK;
    int64_t deadline = now_ms() + timeout_ms;
    int r = host_write(fd, block, timeout_ms);
    if (r != HOST_OK)
        return r;
    for (;;) {
        int left = (int)std::max<int64_t>(0, deadline - now_ms());
        r = host_read_answer(fd, response, left);
        // A raw answer ends the loop too, as its unsolicited flag stays false.
        if (r != HOST_OK || !response->unsolicited)
            return r;
        if (unsolicited != nullptr)
            unsolicited->push_back(*response);
    }
}

int host_wait_link(const std::string &target, int wait_ms,
                   std::vector<HostAnswer> *unsolicited)
{
    const std::vector<uint8_t> probe = {0x7F, 0x00, 0x00, 0x00};
    int64_t deadline = now_ms() + wait_ms;
    int fd = -1;
    bool answered = false;
    while (!answered && now_ms() < deadline) {
        // The descriptor is kept after a time-out or a bad block and opened again only after a
        // link error.
        if (fd < 0)
            fd = host_open(target);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        HostAnswer a; /* a probe waits a second at most, and never past the deadline */
        // At least 1 ms, because opening the target may have used up the time that was left.
        int r = host_transact(fd, probe, &a, unsolicited,
                              (int)std::clamp<int64_t>(deadline - now_ms(), 1, 1000));
        if (r == HOST_LINK_ERROR) {
            close(fd);
            fd = -1;
        }
        // Any other status does not count as the probe's answer, and the loop probes again.
        answered = r == HOST_OK && a.sw1 == 0x6D;
    }
    if (answered) {
        HostAnswer a;
        int left = (int)std::max<int64_t>(0, deadline - now_ms());
        int r = host_transact(fd, {0xD0, 0x01, 0x00, 0x00}, &a, unsolicited, left);
        // Several probes may have been sent before the first was answered. If three went out, two
        // more 6D answers can arrive ahead of the one to get-status. They are only read here,
        // since host_transact would send the command again.
        while (r == HOST_OK && (a.unsolicited || a.sw1 == 0x6D)) {
            if (a.unsolicited && unsolicited != nullptr)
                unsolicited->push_back(a);
            left = (int)std::max<int64_t>(0, deadline - now_ms());
            r = host_read_answer(fd, &a, left);
        }
        if (r == HOST_OK && a.sw1 == 0x90)
            return fd;
    }
    // The descriptor goes to the caller only on success; every other way out closes it here.
    if (fd >= 0)
        close(fd);
    return -1;
}

const char *host_result_text(int result)
{
    switch (result) {
    case HOST_OK:
        return "ok";
    case HOST_TIMEOUT:
        return "no answer in time";
    case HOST_BAD_BLOCK:
        return "the terminal sent a block that does not parse";
    case HOST_LINK_ERROR:
        return "the link failed or was closed";
    default:
        return "unknown result";
    }
}
