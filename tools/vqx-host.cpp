/*
 * vqx-host: the host side of a terminal's host link, for integrators and tests.
 *
 *   vqx-host --port PATH|HOST:PORT [options] HEX...   send one command APDU
 *   vqx-host --port PATH --file FILE [options]        send each line's command
 *   vqx-host --port PATH --listen [HEX...]            then print unsolicited
 *                                                     messages as they arrive
 * Options: --timeout MS (answer time-out, default 5000), --nad NN (default 01).
 *
 * The APDU is given in hex, as one or several arguments ("D0 00 00 00" or
 * D0000000). A command file holds one APDU per line; blank lines and lines
 * starting with '#' are skipped. Each answer is printed as its status word and
 * its data as an indented BER-TLV tree (data that is no TLV is printed in hex);
 * unsolicited messages (PCB 40) are printed as they come, marked as such.
 *
 * Exit status: 0 every command was answered (whatever its status word) and, with
 * --listen, the link was closed by the terminal or the listening was
 * interrupted; 1 the link failed, an answer did not come or did not parse;
 * 2 bad usage or bad input (odd hex, a non-hex character, an APDU of the wrong
 * length, a file that cannot be read).
 */
#include "sim/sim_host.h"
#include "src/tlv.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

FILE *out = stdout; /* the tool's own output; library log lines go to stderr */
volatile sig_atomic_t stop_listening = 0;

void on_signal(int) { stop_listening = 1; }

int usage(const char *why)
{
    fprintf(stderr, "vqx-host: %s\n", why);
    fprintf(stderr,
            "usage: vqx-host --port PATH|HOST:PORT [--timeout MS] [--nad NN] HEX...\n"
            "       vqx-host --port PATH|HOST:PORT [--timeout MS] --file FILE\n"
            "       vqx-host --port PATH|HOST:PORT --listen [HEX...]\n");
    return 2;
}

/* Bytes of a hex text with optional blanks; false with a reason otherwise. */
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *why)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (!isxdigit((unsigned char)c)) {
            *why = std::string("not a hex digit: '") + c + "'";
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        *why = "odd number of hex digits";
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    if (bytes->size() < 4 || bytes->size() > 254) {
        *why = "an APDU has 4 to 254 bytes (CLA INS P1 P2 [Lc data] [Le])";
        return false;
    }
    return true;
}

void print_hex(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        fprintf(out, "%s%02X", i ? " " : "", p[i]);
}

/* One TLV element at data[pos]: tag text, value offset and length. */
struct Element {
    char tag[5];
    size_t tag_len;
    size_t value_at;
    uint32_t len;
};

/* Splits data into elements; false when it is not a run of whole TLVs. */
bool split_tlv(const uint8_t *data, size_t n, std::vector<Element> *elements)
{
    size_t pos = 0;
    while (pos < n) {
        pos += tlv_getpadding(data + pos, n - pos);
        if (pos == n)
            break;
        Element e;
        int t = tlv_gettag(data + pos, n - pos, e.tag);
        if (t == 0 || pos + (size_t)t >= n)
            return false;
        e.tag_len = (size_t)t;
        int l = tlv_getlen(data + pos + t, n - pos - t, &e.len);
        if (l == 0)
            return false;
        e.value_at = pos + (size_t)t + (size_t)l;
        if (e.len > n - e.value_at)
            return false;
        elements->push_back(e);
        pos = e.value_at + e.len;
    }
    return !elements->empty();
}

bool printable(const uint8_t *p, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

void print_tree(const uint8_t *data, size_t n, int depth)
{
    std::vector<Element> elements;
    if (!split_tlv(data, n, &elements)) {
        fprintf(out, "%*s", depth * 2, "");
        print_hex(data, n);
        fprintf(out, "\n");
        return;
    }
    for (const Element &e : elements) {
        const uint8_t *value = data + e.value_at;
        fprintf(out, "%*s", depth * 2, "");
        print_hex((const uint8_t *)e.tag, e.tag_len);
        std::vector<Element> inner;
        bool constructed = (e.tag[0] & 0x20) && split_tlv(value, e.len, &inner);
        if (constructed) {
            fprintf(out, "\n");
            print_tree(value, e.len, depth + 1);
            continue;
        }
        fprintf(out, " (%u):%s", e.len, e.len ? " " : "");
        print_hex(value, e.len);
        if (printable(value, e.len))
            fprintf(out, "  \"%.*s\"", (int)e.len, (const char *)value);
        fprintf(out, "\n");
    }
}

void print_answer(const HostAnswer &a)
{
    fprintf(out, "%s%02X %02X\n", a.unsolicited ? "unsolicited " : "", a.sw1, a.sw2);
    if (!a.data.empty())
        print_tree(a.data.data(), a.data.size(), 1);
    fflush(out);
}

int send_command(int fd, const std::vector<uint8_t> &apdu, uint8_t nad, int timeout_ms)
{
    std::vector<uint8_t> block = host_frame(apdu, nad);
    int r = host_write(fd, block, timeout_ms);
    fprintf(out, "> ");
    print_hex(apdu.data(), apdu.size());
    fprintf(out, "\n");
    HostAnswer a;
    while (r == HOST_OK) {
        r = host_read_answer(fd, &a, timeout_ms);
        if (r == HOST_OK)
            print_answer(a);
        if (r != HOST_OK || !a.unsolicited)
            break;
    }
    if (r != HOST_OK)
        fprintf(stderr, "vqx-host: %s\n", host_result_text(r));
    return r == HOST_OK ? 0 : 1;
}

/* Prints unsolicited messages until the link closes or a signal comes. */
int listen(int fd)
{
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!stop_listening) {
        HostAnswer a;
        int r = host_read_answer(fd, &a, 200);
        if (r == HOST_TIMEOUT)
            continue;
        if (r == HOST_LINK_ERROR) {
            fprintf(out, "link closed\n");
            return 0;
        }
        if (r != HOST_OK) {
            fprintf(stderr, "vqx-host: %s\n", host_result_text(r));
            return 1;
        }
        print_answer(a);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    /* The decoder's own diagnostics are log lines on standard output: they
     * go to standard error, the tree to standard output. */
    int saved = dup(STDOUT_FILENO);
    out = saved >= 0 ? fdopen(saved, "w") : stdout;
    if (out == nullptr)
        out = stdout;
    else
        dup2(STDERR_FILENO, STDOUT_FILENO);

    std::string port, file, hex;
    int timeout_ms = 5000;
    unsigned nad = 0x01;
    bool listening = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value)
            port = argv[++i];
        else if (a == "--file" && has_value)
            file = argv[++i];
        else if (a == "--timeout" && has_value)
            timeout_ms = atoi(argv[++i]);
        else if (a == "--nad" && has_value)
            nad = (unsigned)strtoul(argv[++i], nullptr, 16);
        else if (a == "--listen")
            listening = true;
        else if (a.rfind("--", 0) == 0)
            return usage(("unknown option or missing value: " + a).c_str());
        else
            hex += a + " ";
    }
    if (port.empty())
        return usage("--port is required");
    if (timeout_ms <= 0 || nad > 0xFF)
        return usage("bad --timeout or --nad");

    std::vector<std::vector<uint8_t>> commands;
    std::string why;
    if (!hex.empty()) {
        std::vector<uint8_t> apdu;
        if (!parse_hex(hex, &apdu, &why))
            return usage(why.c_str());
        commands.push_back(apdu);
    }
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in)
            return usage(("cannot read " + file).c_str());
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#')
                continue;
            std::vector<uint8_t> apdu;
            if (!parse_hex(line, &apdu, &why))
                return usage((file + ":" + std::to_string(n) + ": " + why).c_str());
            commands.push_back(apdu);
        }
    }
    if (commands.empty() && !listening)
        return usage("no command given");

    int fd = host_open(port);
    if (fd < 0) {
        fprintf(stderr, "vqx-host: cannot open %s: %s\n", port.c_str(), strerror(errno));
        return 1;
    }
    int status = 0;
    for (const auto &apdu : commands) {
        status = send_command(fd, apdu, (uint8_t)nad, timeout_ms);
        if (status != 0)
            break;
    }
    if (status == 0 && listening)
        status = listen(fd);
    close(fd);
    fflush(out);
    return status;
}
