/*
 * vqx-host: the host side of a terminal's host link, for integrators and tests.
 *
 *   vqx-host --port PATH|HOST:PORT [options] HEX...   send one command APDU
 *   vqx-host --port PATH --file FILE [options]        send each line's command
 *   vqx-host --port PATH --listen [HEX...]            then print unsolicited
 *                                                     messages and deferred raw
 *                                                     answers as they arrive
 *   vqx-host --port PATH --raw HEX...                 send one raw TLV request
 *   vqx-host --port PATH --put FILE [NAME]            store a file on the terminal
 *   vqx-host --port PATH --get NAME FILE              fetch a file of the terminal
 * Options: --timeout MS (answer time-out, default 5000), --nad NN (default 01),
 * --text TEXT (the command's data as text after the four header bytes, Lc
 * computed: "\xNN" is the byte NN, such as a markup control byte, "\n" a
 * line feed, "\\" a backslash),
 * --wait-link MS (first bring the link up: until the terminal answers a probe
 * of an unknown class, 7F 00 00 00, then a D0 01 whose answer follows any
 * late probe answers, or MS pass; what a host writes before the
 * terminal has opened its end of the link is discarded, so a script starts
 * with `vqx-host --port ROOT/host/ttyGS0 --wait-link 30000`),
 * --persistent (--put and --get use the terminal's persistent folder instead of
 * its temporary one), --blocks (--put writes in blocks instead of one stream).
 * A simulated terminal's Bluetooth channel, PATH = ROOT/host/rfcomm-N: the host
 * connects as the device --bt-address ADDRESS (default 02:00:00:00:00:01);
 * --iap 2 (or 1) on ROOT/host/rfcomm-14 runs the simulated phone's iAP2 (or
 * iAP1) handshake first and carries the host blocks as the accessory
 * session's data.
 *
 * A transaction (DE D1, DE C1) keeps its command open while the terminal asks
 * the host things: it sends intermediate answers (SW 90 00, not unsolicited)
 * of template E2 (a candidate list, or the risk-management data), E4 (the
 * online request) or E8 (the selected application), each waiting for a
 * Continue Transaction command DE D2, and E6 status messages. The tool prints
 * each one, answers it with a DE D2 and reads on until the final answer:
 *   --issuer PROFILE[:ARC]  an online request E4 is answered as the issuer of
 *                           the simulated card PROFILE would: E0 { 8A ARC,
 *                           91 ARPC | ARC }, the ARPC made from the ARQC 9F26
 *                           and the ATC 9F36 of the request under the card's
 *                           master key; ARC is two characters (default 00).
 *                           PROFILE is a path, or the name of a profile of the
 *                           terminal's root (ROOT/sim/cards/PROFILE.ini, the
 *                           root being the folder above host/ of --port), else
 *                           of the simulator's own profiles;
 *   --choose AID            a candidate list E2 (of 9F06 AIDs) is answered
 *                           with E0 { 9F06 AID }.
 * Any other request, or one of these without its option, is answered with a
 * DE D2 without data: the terminal goes on as when the host has nothing to
 * say (an online request without answer, a candidate list without choice).
 *
 * File transfer uses the file commands of class 00: --put selects the file
 * (truncating it) and streams the bytes after the command (or writes blocks of
 * 240 bytes at their offsets); --get checks that the folder lists the file,
 * selects it without truncating and reads it in blocks. Either compares the
 * file's MD5 as the terminal reports it with the local one; --get writes the
 * local file only when they match (beside it first, then renamed into place).
 * NAME defaults to FILE's last component; a name holds letters, digits and
 * "-_." only.
 *
 * The APDU is given in hex, as one or several arguments ("D0 00 00 00" or
 * D0000000). A command file holds one APDU per line; blank lines and lines
 * starting with '#' are skipped. Each answer is printed as its status word and
 * its data as an indented BER-TLV tree (data that is no TLV is printed in hex);
 * unsolicited messages (PCB 40) are printed as they come, marked as such.
 *
 * Exit status: 0 every command was answered (whatever its status word) and, with
 * --listen, the link was closed by the terminal or the listening was
 * interrupted, or the file was transferred whole; 1 the link failed, an answer
 * did not come or did not parse, the terminal refused a file command or the
 * MD5 did not match;
 * 2 bad usage or bad input (odd hex, a non-hex character, an APDU of the wrong
 * length, a file that cannot be read).
 */
#include "sim/sim_emv_card.h"
#include "sim/sim_host.h"
#include "sim/sim_host_bt.h"
#include "tools/issuer.h"
#include "tools/tlv_tree.h"
#include "src/tlv.h"

#include <openssl/evp.h>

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
/* A Bluetooth channel of a simulated terminal: the device the host is, and
 * the accessory protocol on channel 14 (0: none). */
std::string bt_address = kHostBtAddress;
int iap_version = 0;

void on_signal(int) { stop_listening = 1; }

int usage(const char *why)
{
    fprintf(stderr, "vqx-host: %s\n", why);
    fprintf(stderr,
            "usage: vqx-host --port PATH|HOST:PORT [--timeout MS] [--nad NN] HEX...\n"
            "       vqx-host --port PATH|HOST:PORT --wait-link MS [HEX...]\n"
            "       vqx-host --port PATH|HOST:PORT [--timeout MS] [--nad NN] CLA INS P1 P2 --text TEXT\n"
            "       vqx-host --port PATH|HOST:PORT [--timeout MS] --file FILE\n"
            "  with --issuer PROFILE[:ARC] (answer an online request E4 as the card's\n"
            "  issuer, ARC default 00) and --choose AID (answer a candidate list E2)\n"
            "  for a transaction's requests; others are answered DE D2 without data\n"
            "       vqx-host --port PATH|HOST:PORT --listen [HEX...]\n"
            "       vqx-host --port PATH|HOST:PORT [--timeout MS] [--listen] --raw HEX...\n"
            "       vqx-host --port PATH|HOST:PORT [--persistent] [--blocks] --put FILE [NAME]\n"
            "       vqx-host --port PATH|HOST:PORT [--persistent] --get NAME FILE\n"
            "       (PATH ROOT/host/rfcomm-N also takes --bt-address ADDRESS and --iap 1|2)\n");
    return 2;
}

/* Bytes of a hex text with optional blanks; false with a reason otherwise. */
bool parse_bytes(const std::string &text, std::vector<uint8_t> *bytes, std::string *why)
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
    return true;
}

/* The bytes of a command APDU in hex. */
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *why)
{
    if (!parse_bytes(text, bytes, why))
        return false;
    if (bytes->size() < 4 || bytes->size() > 254) {
        *why = "an APDU has 4 to 254 bytes (CLA INS P1 P2 [Lc data] [Le])";
        return false;
    }
    return true;
}

/* The value of a raw TLV request in hex: 1 to 65535 bytes. */
bool parse_raw_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *why)
{
    if (!parse_bytes(text, bytes, why))
        return false;
    if (bytes->empty() || bytes->size() > 0xFFFF) {
        *why = "a raw request has 1 to 65535 bytes";
        return false;
    }
    return true;
}

/* The data of --text: the text's bytes with its escapes resolved. */
bool parse_text(const std::string &text, std::vector<uint8_t> *bytes, std::string *why)
{
    bytes->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            bytes->push_back((uint8_t)text[i]);
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == '\\' || next == 'n') {
            bytes->push_back(next == 'n' ? '\n' : '\\');
            i++;
        } else if (next == 'x' && i + 3 < text.size() && isxdigit((unsigned char)text[i + 2]) &&
                   isxdigit((unsigned char)text[i + 3])) {
            bytes->push_back((uint8_t)strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            *why = "bad escape in --text at character " + std::to_string(i + 1) +
                   " (\\xNN, \\n or \\\\)";
            return false;
        }
    }
    return true;
}

/* Header bytes and a text: the APDU with Lc computed. */
bool text_command(const std::string &hex, const std::string &text, std::vector<uint8_t> *apdu,
                  std::string *why)
{
    std::vector<uint8_t> data;
    if (!parse_hex(hex, apdu, why) || !parse_text(text, &data, why))
        return false;
    if (apdu->size() != 4) {
        *why = "--text goes with the four header bytes CLA INS P1 P2";
        return false;
    }
    if (data.empty() || apdu->size() + 1 + data.size() > 254) {
        *why = "--text takes 1 to 249 bytes, got " + std::to_string(data.size());
        return false;
    }
    apdu->push_back((uint8_t)data.size());
    apdu->insert(apdu->end(), data.begin(), data.end());
    return true;
}

void print_hex(const uint8_t *p, size_t n)
{
    host_print_hex(out, p, n);
}

void print_answer(const HostAnswer &a)
{
    if (a.raw) {
        fprintf(out, "raw\n");
        host_print_tlv_tree(out, a.data.data(), a.data.size(), 1);
        fflush(out);
        return;
    }
    fprintf(out, "%s%02X %02X\n", a.unsolicited ? "unsolicited " : "", a.sw1, a.sw2);
    if (!a.data.empty())
        host_print_tlv_tree(out, a.data.data(), a.data.size(), 1);
    fflush(out);
}

/* Sends the value of one raw TLV request and prints its answer; unsolicited
 * messages that come first are printed too. A raw request of settings only
 * gets no answer, which is no error. */
int send_raw(int fd, const std::vector<uint8_t> &value, int timeout_ms)
{
    int r = host_write(fd, host_frame_raw(value), timeout_ms);
    fprintf(out, "> raw ");
    print_hex(value.data(), value.size());
    fprintf(out, "\n");
    HostAnswer a;
    while (r == HOST_OK) {
        r = host_read_answer(fd, &a, timeout_ms);
        if (r == HOST_OK)
            print_answer(a);
        if (r != HOST_OK || a.raw)
            break;
    }
    if (r == HOST_TIMEOUT) {
        fprintf(out, "no raw answer\n");
        fflush(out);
        return 0;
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

/* ---- File transfer (class 00) ---- */

using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = 240;           /* bytes per update or read */
constexpr uint16_t kStreamWait = 1000;   /* x 10 ms for each wait for data */
constexpr size_t kStreamMax = 0xFFFFFF;  /* three length bytes */

struct Link {
    int fd;
    uint8_t nad;
    int timeout_ms;
    bool persistent;
};

bool valid_name(const std::string &name)
{
    if (name.empty() || name.size() > 96)
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && !strchr("-_.", c))
            return false;
    return true;
}

std::string md5_hex(const Bytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

std::string hex_of(const Bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        snprintf(two, sizeof two, "%02X", x);
        s += two;
    }
    return s;
}

/* ---- A transaction's requests (class DE) ---- */

/* How the host answers a transaction's requests. */
struct Replies {
    bool issuer = false;
    Bytes master_key; /* the card's, with --issuer */
    Bytes arc = {'0', '0'};
    Bytes choice; /* the AID of --choose; empty: none */
};

/* The profile's path: PROFILE itself when it names a path, else the one of
 * the terminal's root above port, else the simulator's own. */
std::string profile_path(const std::string &profile, const std::string &port)
{
    if (profile.find('/') != std::string::npos)
        return profile;
    const std::string name = profile + ".ini";
    size_t host = port.rfind("/host/");
    if (host != std::string::npos) {
        std::string in_root = port.substr(0, host) + "/sim/cards/" + name;
        if (access(in_root.c_str(), R_OK) == 0)
            return in_root;
    }
    return std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards/" + name;
}

/* --issuer PROFILE[:ARC]: the card's master key and the code. */
bool parse_issuer(const std::string &spec, const std::string &port, Replies *r, std::string *why)
{
    std::string profile = spec, arc = "00";
    size_t colon = spec.rfind(':');
    if (colon != std::string::npos) {
        profile = spec.substr(0, colon);
        arc = spec.substr(colon + 1);
    }
    if (arc.size() != 2 || !isprint((unsigned char)arc[0]) || !isprint((unsigned char)arc[1])) {
        *why = "--issuer: the response code is two characters, such as 00 or 05: '" + arc + "'";
        return false;
    }
    std::string error;
    const std::string path = profile_path(profile, port);
    auto card = profile.empty() ? nullptr : SimEmvCard::load(path, &error);
    if (card == nullptr) {
        *why = "--issuer: no card profile " + path + (error.empty() ? "" : ": " + error);
        return false;
    }
    r->issuer = true;
    r->master_key = card->master_key();
    r->arc.assign(arc.begin(), arc.end());
    return true;
}

/* True when an answer to a transaction command is a request of the
 * transaction rather than its end. */
bool intermediate(const Bytes &sent, const HostAnswer &a)
{
    const bool transaction = sent.size() >= 2 && sent[0] == 0xDE &&
                             (sent[1] == 0xD1 || sent[1] == 0xC1 || sent[1] == 0xD2);
    return transaction && !a.unsolicited && a.sw1 == 0x90 && a.sw2 == 0x00 && !a.data.empty() &&
           (a.data[0] == 0xE2 || a.data[0] == 0xE4 || a.data[0] == 0xE6 || a.data[0] == 0xE8);
}

/* The Continue Transaction command that answers a request. */
Bytes continue_command(const HostAnswer &request, const Replies &r)
{
    Bytes data, aid;
    if (request.data[0] == 0xE4 && r.issuer) {
        std::string why;
        data = issuer_answer(r.master_key, request.data, r.arc, &why);
        if (data.empty())
            fprintf(stderr, "vqx-host: the online request goes unanswered: %s\n", why.c_str());
    } else if (request.data[0] == 0xE2 && !r.choice.empty() &&
               host_find_tlv(request.data, "\x9F\x06", 2, &aid)) {
        Bytes inner;
        host_append_tlv(&inner, {0x9F, 0x06}, r.choice);
        host_append_tlv(&data, {0xE0}, inner);
    }
    Bytes apdu = {0xDE, 0xD2, 0x00, 0x00};
    if (!data.empty()) {
        apdu.push_back((uint8_t)data.size());
        apdu.insert(apdu.end(), data.begin(), data.end());
    }
    return apdu;
}

/* Sends one command and prints what comes back up to its final answer,
 * answering a transaction's requests on the way. */
int send_command(int fd, const Bytes &apdu, uint8_t nad, int timeout_ms, const Replies &replies)
{
    Bytes sent = apdu;
    bool send = true;
    int r = HOST_OK;
    HostAnswer a;
    while (r == HOST_OK) {
        if (send) {
            r = host_write(fd, host_frame(sent, nad), timeout_ms);
            fprintf(out, "> ");
            print_hex(sent.data(), sent.size());
            fprintf(out, "\n");
            send = false;
            continue;
        }
        r = host_read_answer(fd, &a, timeout_ms);
        if (r != HOST_OK)
            break;
        print_answer(a);
        if (a.unsolicited || a.raw) /* a deferred raw answer: printed, read on */
            continue;
        if (!intermediate(sent, a))
            break;
        if (a.data[0] != 0xE6) { /* a status message waits for nothing */
            sent = continue_command(a, replies);
            send = true;
        }
    }
    if (r != HOST_OK)
        fprintf(stderr, "vqx-host: %s\n", host_result_text(r));
    return r == HOST_OK ? 0 : 1;
}

/* One command; false (with a message) unless it was answered 90 00. */
bool transact(const Link &link, const Bytes &apdu, HostAnswer *a, const char *what)
{
    int r = host_write(link.fd, host_frame(apdu, link.nad), link.timeout_ms);
    while (r == HOST_OK) {
        r = host_read_answer(link.fd, a, link.timeout_ms);
        if (r != HOST_OK || !a->unsolicited)
            break;
    }
    if (r != HOST_OK) {
        fprintf(stderr, "vqx-host: %s: %s\n", what, host_result_text(r));
        return false;
    }
    if (a->sw1 != 0x90 || a->sw2 != 0x00) {
        fprintf(stderr, "vqx-host: %s: the terminal answered %02X %02X\n", what, a->sw1, a->sw2);
        return false;
    }
    return true;
}

/* SELECT of name: truncate or keep, the MD5 asked for. */
Bytes select_command(const Link &link, const std::string &name, bool truncate)
{
    Bytes apdu = {0x00, 0xA4, (uint8_t)(0x80 | (truncate ? 0x01 : 0x00)),
                  (uint8_t)(link.persistent ? 0x01 : 0x00), (uint8_t)name.size()};
    apdu.insert(apdu.end(), name.begin(), name.end());
    return apdu;
}

/* P1 P2 (and a leading data byte past 32767) of an offset. */
void put_offset(Bytes *apdu, size_t offset, Bytes *data_prefix)
{
    if (offset <= 0x7FFF) {
        apdu->push_back((uint8_t)(offset >> 8));
        apdu->push_back((uint8_t)offset);
        return;
    }
    apdu->push_back((uint8_t)(0x80 | ((offset >> 16) & 0x7F)));
    apdu->push_back((uint8_t)(offset >> 8));
    data_prefix->push_back((uint8_t)offset);
}

bool put_blocks(const Link &link, const Bytes &data)
{
    for (size_t at = 0; at < data.size(); at += kBlock) {
        size_t n = std::min(kBlock, data.size() - at);
        Bytes apdu = {0x00, 0xD6}, prefix;
        put_offset(&apdu, at, &prefix);
        apdu.push_back((uint8_t)(prefix.size() + n));
        apdu.insert(apdu.end(), prefix.begin(), prefix.end());
        apdu.insert(apdu.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
        HostAnswer a;
        if (!transact(link, apdu, &a, "update"))
            return false;
    }
    return true;
}

/* Streams data after the command; the terminal's MD5 of the file in *md5. */
bool put_stream(const Link &link, const Bytes &data, Bytes *md5)
{
    size_t n = data.size();
    Bytes params = {0xDF, 0xA3, 0x01, 0x03, 0x00, 0x00, 0x00,
                    0xDF, 0xA3, 0x02, 0x03, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                    0xDF, 0xA3, 0x03, 0x02, (uint8_t)(kStreamWait >> 8), (uint8_t)kStreamWait};
    Bytes apdu = {0x00, 0xD7, 0x01, 0x00, (uint8_t)(params.size() + 2), 0xE0,
                  (uint8_t)params.size()};
    apdu.insert(apdu.end(), params.begin(), params.end());
    Bytes block = host_frame(apdu, link.nad);
    block.insert(block.end(), data.begin(), data.end());
    int r = host_write(link.fd, block, link.timeout_ms);
    HostAnswer a;
    while (r == HOST_OK) {
        r = host_read_answer(link.fd, &a, link.timeout_ms);
        if (r != HOST_OK || !a.unsolicited)
            break;
    }
    if (r != HOST_OK) {
        fprintf(stderr, "vqx-host: stream: %s\n", host_result_text(r));
        return false;
    }
    if (a.sw1 != 0x90 || a.sw2 != 0x00) {
        fprintf(stderr, "vqx-host: stream: the terminal answered %02X %02X\n", a.sw1, a.sw2);
        return false;
    }
    return host_find_tlv(a.data, "\xDF\xA3\x04", 3, md5);
}

bool read_local(const std::string &path, Bytes *data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data->assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

/* Writes the file beside its place, then renames it there. */
bool write_local(const std::string &path, const Bytes &data)
{
    std::string partial = path + ".part";
    FILE *f = fopen(partial.c_str(), "wbx");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        return false;
    }
    return true;
}

int put_file(const Link &link, const std::string &path, const std::string &name, bool blocks)
{
    Bytes data;
    if (!read_local(path, &data)) {
        fprintf(stderr, "vqx-host: cannot read %s\n", path.c_str());
        return 2;
    }
    if (data.size() > kStreamMax) {
        fprintf(stderr, "vqx-host: %s is larger than %zu bytes\n", path.c_str(), kStreamMax);
        return 2;
    }
    HostAnswer a;
    if (!transact(link, select_command(link, name, true), &a, "select"))
        return 1;
    Bytes md5;
    if (blocks) {
        if (!put_blocks(link, data) ||
            !transact(link, select_command(link, name, false), &a, "select") ||
            !host_find_tlv(a.data, "\xDF\xA3\x04", 3, &md5)) {
            fprintf(stderr, "vqx-host: %s was not stored whole\n", name.c_str());
            return 1;
        }
    } else if (!put_stream(link, data, &md5)) {
        fprintf(stderr, "vqx-host: %s was not stored whole\n", name.c_str());
        return 1;
    }
    if (hex_of(md5) != md5_hex(data)) {
        fprintf(stderr, "vqx-host: MD5 of %s differs: terminal %s, local %s\n", name.c_str(),
                hex_of(md5).c_str(), md5_hex(data).c_str());
        return 1;
    }
    fprintf(out, "stored %s: %zu bytes, MD5 %s\n", name.c_str(), data.size(),
            md5_hex(data).c_str());
    return 0;
}

/* True when the folder's listing names the file. */
bool listed(const Link &link, const std::string &name)
{
    HostAnswer a;
    Bytes apdu = {0x00, 0xA6, 0x00, (uint8_t)(link.persistent ? 0x01 : 0x00)};
    if (!transact(link, apdu, &a, "list"))
        return false;
    std::vector<HostTlvElement> outer, inner;
    if (!host_split_tlv(a.data.data(), a.data.size(), &outer) || outer.size() != 1)
        return false;
    const uint8_t *v = a.data.data() + outer[0].value_at;
    if (!host_split_tlv(v, outer[0].len, &inner))
        return false;
    for (const HostTlvElement &e : inner)
        if (e.tag_len == 2 && memcmp(e.tag, "\xDF\x0D", 2) == 0 && e.len == name.size() &&
            memcmp(v + e.value_at, name.data(), e.len) == 0)
            return true;
    return false;
}

int get_file(const Link &link, const std::string &name, const std::string &path)
{
    if (!listed(link, name)) {
        fprintf(stderr, "vqx-host: the terminal has no file %s\n", name.c_str());
        return 1;
    }
    HostAnswer a;
    Bytes size_bytes, md5;
    if (!transact(link, select_command(link, name, false), &a, "select") ||
        !host_find_tlv(a.data, "\x80", 1, &size_bytes) || size_bytes.size() > 4 ||
        !host_find_tlv(a.data, "\xDF\xA3\x04", 3, &md5))
        return 1;
    size_t size = 0;
    for (uint8_t b : size_bytes)
        size = size << 8 | b;
    Bytes data;
    while (data.size() < size) {
        size_t n = std::min(kBlock, size - data.size());
        Bytes apdu = {0x00, 0xB0}, prefix;
        put_offset(&apdu, data.size(), &prefix);
        if (!prefix.empty()) {
            apdu.push_back(1);
            apdu.push_back(prefix[0]);
        }
        apdu.push_back((uint8_t)n);
        if (!transact(link, apdu, &a, "read") || a.data.empty())
            return 1;
        data.insert(data.end(), a.data.begin(), a.data.end());
    }
    if (data.size() != size || hex_of(md5) != md5_hex(data)) {
        fprintf(stderr, "vqx-host: MD5 of %s differs: terminal %s, received %s\n", name.c_str(),
                hex_of(md5).c_str(), md5_hex(data).c_str());
        return 1;
    }
    if (!write_local(path, data)) {
        fprintf(stderr, "vqx-host: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    fprintf(out, "fetched %s: %zu bytes, MD5 %s\n", name.c_str(), data.size(),
            md5_hex(data).c_str());
    return 0;
}

/* The link: a serial path, a TCP address or a simulated terminal's
 * Bluetooth channel. The descriptor, or -1 with the reason printed. */
int open_port(const std::string &port, int timeout_ms)
{
    if (iap_version != 0 || host_is_bluetooth_path(port)) {
        std::string why;
        int fd = host_open_bluetooth(port, bt_address, iap_version, timeout_ms, &why);
        if (fd < 0)
            fprintf(stderr, "vqx-host: %s\n", why.c_str());
        return fd;
    }
    int fd = host_open(port);
    if (fd < 0)
        fprintf(stderr, "vqx-host: cannot open %s: %s\n", port.c_str(), strerror(errno));
    return fd;
}

/* Brings the link up (host_wait_link) within wait_ms: the descriptor, or -1. */
int wait_for_link(const std::string &port, int wait_ms)
{
    int fd = host_wait_link(port, wait_ms);
    if (fd < 0)
        fprintf(stderr, "vqx-host: the terminal did not answer on %s within %d ms\n",
                port.c_str(), wait_ms);
    return fd;
}

/* --put or --get on its own. */
int transfer(const std::string &port, Link link, const std::string &path, std::string name,
             bool get, bool blocks, bool other_commands)
{
    if (other_commands)
        return usage("--put and --get go without other commands");
    if (name.empty()) {
        size_t slash = path.find_last_of('/');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (!valid_name(name))
        return usage(("not a file name of the terminal: " + name).c_str());
    link.fd = open_port(port, link.timeout_ms);
    if (link.fd < 0)
        return 1;
    int status = get ? get_file(link, name, path) : put_file(link, path, name, blocks);
    host_close_bluetooth(link.fd);
    fflush(out);
    return status;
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

    std::string port, file, hex, text;
    bool has_text = false;
    int timeout_ms = 5000, wait_link_ms = 0;
    unsigned nad = 0x01;
    bool listening = false, persistent = false, blocks = false, raw = false;
    std::string put_path, get_name, file_name, issuer, choice;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value)
            port = argv[++i];
        else if (a == "--file" && has_value)
            file = argv[++i];
        else if (a == "--timeout" && has_value)
            timeout_ms = atoi(argv[++i]);
        else if (a == "--wait-link" && has_value)
            wait_link_ms = atoi(argv[++i]);
        else if (a == "--nad" && has_value)
            nad = (unsigned)strtoul(argv[++i], nullptr, 16);
        else if (a == "--text" && has_value) {
            text = argv[++i];
            has_text = true;
        } else if (a == "--issuer" && has_value)
            issuer = argv[++i];
        else if (a == "--choose" && has_value)
            choice = argv[++i];
        else if (a == "--listen")
            listening = true;
        else if (a == "--bt-address" && has_value)
            bt_address = argv[++i];
        else if (a == "--iap" && has_value)
            iap_version = atoi(argv[++i]);
        else if (a == "--raw")
            raw = true;
        else if (a == "--persistent")
            persistent = true;
        else if (a == "--blocks")
            blocks = true;
        else if (a == "--put" && has_value) {
            put_path = argv[++i];
            if (i + 1 < argc && argv[i + 1][0] != '-')
                file_name = argv[++i];
        } else if (a == "--get" && i + 2 < argc) {
            get_name = argv[++i];
            put_path = argv[++i];
        }
        else if (a.rfind("--", 0) == 0)
            return usage(("unknown option or missing value: " + a).c_str());
        else
            hex += a + " ";
    }
    if (port.empty())
        return usage("--port is required");
    if (timeout_ms <= 0 || nad > 0xFF || wait_link_ms < 0)
        return usage("bad --timeout, --wait-link or --nad");
    if (wait_link_ms > 0 && (iap_version != 0 || host_is_bluetooth_path(port)))
        return usage("--wait-link is for the USB serial or a TCP link");
    if (iap_version < 0 || iap_version > 2)
        return usage("--iap is 1 or 2");
    if (!put_path.empty() && wait_link_ms > 0)
        return usage("--wait-link goes alone or before commands, not with --put or --get");
    if (!put_path.empty())
        return transfer(port, Link{-1, (uint8_t)nad, timeout_ms, persistent}, put_path,
                        get_name.empty() ? file_name : get_name, !get_name.empty(), blocks,
                        !hex.empty() || !file.empty() || listening);

    std::vector<std::vector<uint8_t>> commands;
    std::string why;
    Replies replies;
    if (!issuer.empty() && !parse_issuer(issuer, port, &replies, &why))
        return usage(why.c_str());
    if (!choice.empty() && (!parse_bytes(choice, &replies.choice, &why) ||
                            replies.choice.size() < 5 || replies.choice.size() > 16))
        return usage(("--choose takes an AID of 5 to 16 bytes in hex: " + choice).c_str());
    if (raw && (has_text || !file.empty() || hex.empty()))
        return usage("--raw takes the request's value in hex, alone");
    if (raw) {
        std::vector<uint8_t> value;
        if (!parse_raw_hex(hex, &value, &why))
            return usage(why.c_str());
        commands.push_back(value);
    } else if (has_text) {
        std::vector<uint8_t> apdu;
        if (!text_command(hex, text, &apdu, &why))
            return usage(why.c_str());
        commands.push_back(apdu);
    } else if (!hex.empty()) {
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
    if (commands.empty() && !listening && wait_link_ms == 0)
        return usage("no command given");

    int fd = wait_link_ms > 0 ? wait_for_link(port, wait_link_ms)
                              : open_port(port, timeout_ms);
    if (fd < 0)
        return 1;
    int status = 0;
    for (const auto &apdu : commands) {
        status = raw ? send_raw(fd, apdu, timeout_ms)
                     : send_command(fd, apdu, (uint8_t)nad, timeout_ms, replies);
        if (status != 0)
            break;
    }
    if (status == 0 && listening)
        status = listen(fd);
    host_close_bluetooth(fd);
    fflush(out);
    return status;
}
