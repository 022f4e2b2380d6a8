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
 * its temporary one), --blocks (--put writes in blocks instead of one stream),
 * --trace (every block sent and received goes to standard error in hex, with
 * the time to the microsecond), --abort-after MS (see below), --help (the
 * usage, exit status 0).
 * --wait-link prints "link up after N ms" and the messages the terminal sent
 * meanwhile (its greeting); when the port never appeared within MS it says
 * that the port does not exist (MS counts from the start: the wait for the
 * port is part of it). A command that gets no answer says that the terminal
 * did not answer within --timeout; when nothing at all came from the
 * terminal in the run (no stale byte, no answer, no message) and
 * --wait-link was not given, it adds that the terminal may not have opened
 * its end of the link yet, and points to --wait-link. When the link was up
 * (--wait-link brought it up, or something came) on a serial port, it adds
 * that another host may just have left the port and the terminal dropped
 * the bytes it could not tell apart, so the command is to be sent again. A
 * command the terminal cannot read as a block -- a NAD other than 01 and 00
 * (11 only with the J-Mups certificate, FF only with PCB E0 as --raw sends
 * it), an Lc that does not match the data after it -- goes unanswered (the terminal ends the session without a word, over
 * TCP by hanging up, and the next block sent 2 s later opens a new one with
 * the greeting), and the tool says that instead, over any link. A command
 * with data whose length is Lc + 6 is read with its last byte as Le: when
 * that byte is not 00 (the usual Le of a well-formed command) and the
 * command is answered with an error (neither 90 00 nor 61 xx), the tool
 * says which byte was taken as Le and what Lc would count it as data.
 *
 * Ctrl-C while a command waits for its answer sends the abort command D0 FF
 * 00 00, as a POS does when its user cancels, and prints what follows: the
 * abort's own answer and the command's final one (for an operation the abort
 * ended, as the terminal ends it: a contact transaction declined, 90 00 with
 * E5; an online PIN entry 90 00 with 08; a contactless transaction or an entry
 * of class D2 9F 41), in the order they come; a second Ctrl-C ends the tool.
 * --abort-after MS sends the same abort MS after each command was sent when
 * its final answer has not come by then, so that a script can do the same.
 *
 * A TCP address that refuses the connection (a terminal on Wi-Fi listens
 * only while no host holds its link, so it refuses the next host for a
 * moment after one leaves) is tried again until the --timeout has passed.
 *
 * One port, one host: a serial path is locked (flock) for the whole run, so
 * that two hosts never take each other's answers. A second vqx-host on a port
 * that is in use waits for it as long as its --timeout (or its --wait-link
 * time), then names the process that holds the port and exits with status 3.
 * A program that holds the port without the lock (a raw host: it reads
 * from the same stream) is waited for and refused the same way, before the
 * run and again before each command; the terminal's own end (the process
 * holding the pseudo-terminal's master, as a simulator's relay does, with
 * its one descriptor of the port) is no such holder.
 * Opening the port to send (without --wait-link, which reads away late
 * answers itself), whatever already waits there -- the late answer to a
 * command of an earlier host that gave up, messages nobody read -- is read
 * away and shown as "stale: " and its bytes in hex before anything is sent,
 * so that it never passes for the answer to this run's command (--listen
 * without commands prints what waits as the messages they are).
 *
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
 *                           of the simulator's own profiles; an unknown name
 *                           is refused with the names there are;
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
 * local file only when they match (beside it first, then renamed into place),
 * making the folders above it that are missing.
 * NAME defaults to FILE's last component; a name holds letters, digits and
 * "-_." only.
 *
 * The APDU is given in hex, as one or several arguments ("D0 00 00 00" or
 * D0000000). A command file holds one APDU per line; blank lines and lines
 * starting with '#' are skipped. --file - reads the lines from standard input
 * and sends each as it comes, so that a script keeps one session open (a bad
 * line ends the run with status 2; a command file is checked whole before
 * anything is sent). Each answer is printed as its status word and its data
 * as an indented BER-TLV tree (data that is no TLV is printed in hex);
 * unsolicited messages (PCB 40, chained or not) are printed as they come,
 * marked as such. The terminal answers D0 60 with its card status message,
 * sent as an unsolicited one: the first card status message (template E1
 * opening with tag 48, or no data) after a D0 60 is taken as its answer.
 *
 * Exit status: 0 every command was answered (whatever its status word) and, with
 * --listen, the link was closed by the terminal or the listening was
 * interrupted, or the file was transferred whole; 1 the link failed, an answer
 * did not come or did not parse, the terminal refused a file command or the
 * MD5 did not match;
 * 2 bad usage or bad input (odd hex, a non-hex character, an APDU of the wrong
 * length, a file that cannot be read); 3 the port stayed in use by another
 * process.
 */
#include "sim/sim_emv_card.h"
#include "vqx_build_paths.h"
#include "sim/sim_host.h"
#include "sim/sim_host_bt.h"
#include "tools/issuer.h"
#include "tools/tlv_tree.h"
#include "src/tlv.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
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

/* Exit status when the port stayed in use by another process. */
constexpr int kPortBusy = 3;

void print_usage(FILE *to)
{
    fprintf(to,
            "usage: vqx-host --port PATH|HOST:PORT [--timeout MS] [--nad NN] [--abort-after MS] HEX...\n"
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
            "       (PATH ROOT/host/rfcomm-N also takes --bt-address ADDRESS and --iap 1|2)\n"
            "  --file - reads the commands from standard input, each sent as its line comes;\n"
            "  --trace prints every block sent and received in hex on standard error;\n"
            "  Ctrl-C while an answer is awaited sends the abort D0 FF 00 00 and prints\n"
            "  what follows (a second Ctrl-C quits); --abort-after MS sends it MS after\n"
            "  each command unless its final answer came first;\n"
            "  --wait-link MS prints \"link up after N ms\" and what the terminal sent meanwhile.\n"
            "  Whatever waits in the port before the first command is read away and shown\n"
            "  as \"stale: ...\". A serial port is locked for the run: a second vqx-host on\n"
            "  it, or a program that holds it without the lock, is waited for up to the\n"
            "  time-out, then named, and vqx-host exits with status 3.\n"
            "  Exit status: 0 answered, 1 link or answer failed, 2 bad usage or input,\n"
            "  3 port in use.\n");
}

int usage(const char *why)
{
    fprintf(stderr, "vqx-host: %s\n", why);
    print_usage(stderr);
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

/* One line of a command file: its APDU, or none (*apdu empty) for a blank
 * line or a comment ('#'); false with a reason when it is no APDU. */
bool parse_command_line(const std::string &line, std::vector<uint8_t> *apdu, std::string *why)
{
    apdu->clear();
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
        return true;
    return parse_hex(line, apdu, why);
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

/* Prints unsolicited messages until the link closes or a signal comes. The
 * wait for a message looks at the signal's flag now and then; a message
 * that has begun gets the answer time-out, so that the blocks of a chain
 * are read whole. */
int listen(int fd, int timeout_ms)
{
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!stop_listening) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        HostAnswer a;
        int r = host_read_answer(fd, &a, timeout_ms);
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

/* The folders where --issuer looks a profile's name up, in turn: the
 * terminal's root above port (ROOT/sim/cards, when the port is
 * ROOT/host/...), then the simulator's own profiles. */
std::vector<std::string> profile_folders(const std::string &port)
{
    std::vector<std::string> folders;
    size_t host = port.rfind("/host/");
    if (host != std::string::npos)
        folders.push_back(port.substr(0, host) + "/sim/cards");
    folders.push_back(std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards");
    return folders;
}

/* The profile's path: PROFILE itself when it names a path, else NAME.ini of
 * the first folder that holds it; "" when none does. */
std::string profile_path(const std::string &profile, const std::vector<std::string> &folders)
{
    if (profile.find('/') != std::string::npos)
        return profile;
    for (const std::string &folder : folders) {
        std::string path = folder + "/" + profile + ".ini";
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return "";
}

/* Why a profile's name is not known: the names the folders hold and where
 * they were looked for. */
std::string unknown_profile(const std::string &profile, const std::vector<std::string> &folders)
{
    std::set<std::string> names;
    for (const std::string &folder : folders) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().extension() == ".ini")
                names.insert(entry.path().stem().string());
    }
    std::string known, where;
    for (const std::string &name : names)
        known += (known.empty() ? "" : ", ") + name;
    for (const std::string &folder : folders)
        where += (where.empty() ? "" : ", else ") + folder;
    return "--issuer: unknown card profile '" + profile + "'; the profiles are " +
           (known.empty() ? "none" : known) + " (NAME.ini in " + where +
           "), or give a profile's path";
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
    const std::vector<std::string> folders = profile_folders(port);
    const std::string path = profile_path(profile, folders);
    if (path.empty()) {
        *why = unknown_profile(profile, folders);
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        *why = "--issuer: cannot read the card profile " + path + ": " + strerror(errno);
        return false;
    }
    std::string error;
    auto card = SimEmvCard::load(path, &error);
    if (card == nullptr) {
        *why = "--issuer: the card profile " + path + " does not load: " + error;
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

/* True when an unsolicited message is the answer to the command sent: D0 60
 * is answered with the card status message, sent unsolicited (PCB 40). A card
 * status message is template E1 opening with tag 48 (a keyboard status
 * message is E1 too, with DF A2 05), or, when it could not be built, a status
 * word without data. */
bool card_status_answer(const Bytes &sent, const HostAnswer &a)
{
    if (!a.unsolicited || sent.size() < 2 || sent[0] != 0xD0 || sent[1] != 0x60)
        return false;
    if (a.data.empty())
        return a.sw1 != 0x90 || a.sw2 != 0x00;
    std::vector<HostTlvElement> outer, inner;
    if (!host_split_tlv(a.data.data(), a.data.size(), &outer) || outer[0].tag_len != 1 ||
        (uint8_t)outer[0].tag[0] != 0xE1)
        return false;
    return host_split_tlv(a.data.data() + outer[0].value_at, outer[0].len, &inner) &&
           inner[0].tag_len == 1 && inner[0].tag[0] == 0x48;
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

/* ---- The host abort: Ctrl-C or --abort-after while a command waits ---- */

/* A POS whose user cancels sends the abort command; the terminal answers it
 * (90 00 during a long operation) and ends the operation (9F 41). */
const Bytes kAbortCommand = {0xD0, 0xFF, 0x00, 0x00};

/* The handler only raises the flag and writes a byte into the pipe whose
 * read end the answer's wait polls, so that the wait wakes at once. */
volatile sig_atomic_t interrupt_asked = 0;
int interrupt_pipe[2] = {-1, -1};

void on_interrupt(int)
{
    const int saved = errno;
    interrupt_asked = 1;
    if (write(interrupt_pipe[1], "!", 1) < 0) {
        /* the pipe is full: a byte already waits */
    }
    errno = saved;
}

/* Empties the pipe of the handler's bytes. */
void drain_interrupt_pipe()
{
    char drained[16];
    while (read(interrupt_pipe[0], drained, sizeof drained) > 0) {
    }
}

/* Ctrl-C sends the abort while this is armed. The handler is one-shot
 * (SA_RESETHAND), and sending the abort puts the default action back too: a
 * second Ctrl-C ends the process. Disarmed, Ctrl-C ends it as usual. */
struct InterruptSendsAbort {
    InterruptSendsAbort()
    {
        if (interrupt_pipe[0] < 0 && pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        drain_interrupt_pipe();
        interrupt_asked = 0;
        struct sigaction act = {};
        act.sa_handler = on_interrupt;
        act.sa_flags = SA_RESETHAND | SA_RESTART;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, nullptr);
    }
    ~InterruptSendsAbort() { quit_on_interrupt(); }
    static void quit_on_interrupt()
    {
        struct sigaction act = {};
        act.sa_handler = SIG_DFL;
        sigemptyset(&act.sa_mask);
        sigaction(SIGINT, &act, nullptr);
    }
};

/* --abort-after: the abort goes this long after a command was sent, when
 * its final answer has not come by then (0: never). */
int abort_after_ms = 0;

enum { ANSWER_WAITS = 1, ABORT_NOW = 2 };

/* Waits until an answer begins to come (ANSWER_WAITS), the abort is due
 * (ABORT_NOW: Ctrl-C, or the --abort-after time abort_at has come while
 * abort_armed) or the deadline passes (HOST_TIMEOUT). */
int wait_for_answer(int fd, std::chrono::steady_clock::time_point deadline, bool abort_armed,
                    std::chrono::steady_clock::time_point abort_at)
{
    using namespace std::chrono;
    for (;;) {
        const auto now = steady_clock::now();
        if (abort_armed && (interrupt_asked || (abort_after_ms > 0 && now >= abort_at)))
            return ABORT_NOW;
        if (now >= deadline)
            return HOST_TIMEOUT;
        auto until = deadline;
        if (abort_armed && abort_after_ms > 0)
            until = std::min(until, abort_at);
        const int wait_ms = (int)duration_cast<milliseconds>(until - now).count() + 1;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
        const int r = poll(p, interrupt_pipe[0] >= 0 ? 2 : 1, wait_ms);
        if (r < 0 && errno != EINTR)
            return HOST_LINK_ERROR;
        if (r > 0 && p[0].revents != 0)
            return ANSWER_WAITS; /* data, or a hang-up the read reports */
        if (r > 0 && p[1].revents != 0)
            drain_interrupt_pipe();
    }
}

/* Says why a command may have gone unanswered when nothing at all came
 * from the terminal in the run: what a host writes before the terminal has
 * opened its end of the link is lost. */
void explain_lost_command()
{
    fprintf(stderr, "vqx-host: the terminal may not have opened its end of the link yet "
                    "(what is sent before it does is lost): bring the link up first with "
                    "--wait-link MS\n");
}

/* Says why a command may have gone unanswered on a serial port whose link
 * was up: when a host leaves the port and another comes at once (or the
 * machine is busy), the terminal cannot tell whose the bytes waiting there
 * are and drops them all, the next host's first command with them. */
void explain_dropped_command()
{
    fprintf(stderr, "vqx-host: the link was up, so another host may just have left the port: "
                    "the terminal drops the bytes it cannot tell apart (whose they are), this "
                    "command's among them; send the command again (or the command takes "
                    "longer than --timeout)\n");
}

/* When a command with data was read with its last byte taken as Le (its
 * length is Lc + 6) and answered with an error (neither 90 00 nor 61 xx),
 * an Lc one short may be the cause: says what the terminal read. "" otherwise,
 * and for a last byte 00: Le 00 (all the answer there is) ends a well-formed
 * command, such as a SELECT by name, which an error answers for its own
 * reasons. */
std::string le_taken_hint(const Bytes &apdu, uint8_t sw1, uint8_t sw2)
{
    if (apdu.size() <= 5 || apdu.size() != apdu[4] + 6u || apdu.back() == 0x00 ||
        (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61)
        return "";
    const unsigned lc = apdu[4], le = apdu.back();
    char hint[160];
    snprintf(hint, sizeof hint,
             "the last byte (%02X) was taken as Le: Lc %02X counts %u byte%s of data; "
             "if %02X is data, Lc is %02X",
             le, lc, lc, lc == 1 ? "" : "s", le, lc + 1);
    return hint;
}

/* Why the terminal reads no block of this command and node address, or ""
 * when it reads it. It reads a command block (PCB 00) of NAD 01, of 00
 * (answered 9F FF) and of 11 (only with the J-Mups certificate installed);
 * NAD FF goes with PCB E0, the raw requests, never with a command. It takes
 * an APDU of more than five bytes only when its
 * length is Lc + 5 (data) or Lc + 6 (data and Le). A block it cannot read
 * gets no answer: the terminal ends the session without a word (at once, or
 * when nothing has come for 2 s); no greeting comes by itself, the next block
 * opens a new session with it. */
std::string unreadable_block(const Bytes &apdu, uint8_t nad)
{
    char why[200] = "";
    if (nad == 0x11)
        snprintf(why, sizeof why, "a terminal without the J-Mups certificate reads no block of NAD 11");
    else if (nad != 0x00 && nad != 0x01)
        snprintf(why, sizeof why,
                 "the terminal reads no command block of NAD %02X (its addresses: 01 the "
                 "application, 11 card commands with the J-Mups certificate, FF with PCB E0 "
                 "the raw requests of --raw; 00 is answered 9F FF)",
                 nad);
    else if (apdu.size() > 5 && apdu.size() != apdu[4] + 5u && apdu.size() != apdu[4] + 6u)
        snprintf(why, sizeof why,
                 "Lc %02X does not match the data after it (%zu byte%s; Lc counts the data, "
                 "and one byte after the data is taken as Le), so the terminal reads no block",
                 apdu[4], apdu.size() - 5, apdu.size() == 6 ? "" : "s");
    return why;
}

/* Says why a command the terminal cannot read went unanswered. */
void explain_unread_block(const std::string &why)
{
    fprintf(stderr, "vqx-host: %s: it answers nothing and ends the session; wait 2 s and "
                    "send again, the next block gets the greeting and its answer\n", why.c_str());
}

/* How the run's commands go, and which hint a command without an answer
 * gets. Until the link is known to be up -- --wait-link brought it up, or
 * something came from the terminal in the run: a stale byte, a byte of an
 * answer or a message -- the terminal may not have opened its end of the
 * link. Once it is up, a serial port's command may have been dropped with a
 * host's that just left (a Bluetooth channel or a TCP connection is each
 * host's own: there a time-out is a command slower than --timeout). */
struct CommandRun {
    uint8_t nad;
    int timeout_ms;
    bool link_up;
    bool shared_port; /* a serial port that hosts hand over to one another */
    bool bluetooth;
};

/* Writes one command and shows it. */
int write_command(int fd, const Bytes &apdu, uint8_t nad, int timeout_ms)
{
    int r = host_write(fd, host_frame(apdu, nad), timeout_ms);
    fprintf(out, "> ");
    print_hex(apdu.data(), apdu.size());
    fprintf(out, "\n");
    fflush(out);
    return r;
}

/* Sends one command and prints what comes back up to its final answer,
 * answering a transaction's requests on the way. Ctrl-C meanwhile (or the
 * --abort-after time) sends the abort: then the abort's answer and the
 * command's final one are both printed, in the order they come, and a
 * request of the transaction that crossed the abort is left unanswered. */
int send_command(int fd, const Bytes &apdu, CommandRun &run, const Replies &replies)
{
    using namespace std::chrono;
    InterruptSendsAbort armed;
    const auto abort_at = steady_clock::now() + milliseconds(abort_after_ms);
    Bytes sent = apdu;
    bool aborted = false;
    std::string le_hint; /* an error answered at once to a command whose last byte was Le */
    int finals_due = 1; /* the command's final answer, and the abort's once sent */
    int r = write_command(fd, sent, run.nad, run.timeout_ms);
    HostAnswer a;
    while (r == HOST_OK && finals_due > 0) {
        const auto deadline = steady_clock::now() + milliseconds(run.timeout_ms);
        r = wait_for_answer(fd, deadline, !aborted, abort_at);
        if (r == ABORT_NOW) {
            aborted = true;
            InterruptSendsAbort::quit_on_interrupt();
            finals_due++;
            r = write_command(fd, kAbortCommand, run.nad, run.timeout_ms);
            continue;
        }
        if (r == ANSWER_WAITS) { /* the rest of the answer's time for the answer whole */
            run.link_up = true;
            r = host_read_answer(
                fd, &a,
                (int)std::max<long long>(
                    1, duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
        }
        if (r != HOST_OK)
            break;
        if (card_status_answer(sent, a))
            a.unsolicited = false;
        print_answer(a);
        if (a.unsolicited || a.raw) /* a deferred raw answer: printed, read on */
            continue;
        if (!intermediate(sent, a)) {
            finals_due--;
            if (!aborted && sent == apdu) /* the terminal's answer to the command as it read it */
                le_hint = le_taken_hint(apdu, a.sw1, a.sw2);
        } else if (a.data[0] != 0xE6 && !aborted) { /* a status message waits for nothing */
            sent = continue_command(a, replies);
            r = write_command(fd, sent, run.nad, run.timeout_ms);
        }
    }
    if (r == HOST_TIMEOUT)
        fprintf(stderr, "vqx-host: %s: the terminal did not answer within --timeout %d ms\n",
                host_result_text(r), run.timeout_ms);
    else if (r != HOST_OK)
        fprintf(stderr, "vqx-host: %s\n", host_result_text(r));
    if (!le_hint.empty())
        fprintf(stderr, "vqx-host: %s\n", le_hint.c_str());
    /* A block the terminal cannot read goes unanswered: over USB the answer
     * does not come in time, over TCP the terminal hangs up. */
    const std::string unread = unreadable_block(apdu, run.nad);
    if ((r == HOST_TIMEOUT || r == HOST_LINK_ERROR) && !unread.empty())
        explain_unread_block(unread);
    else if (r == HOST_TIMEOUT && !run.link_up && !run.bluetooth)
        explain_lost_command();
    else if (r == HOST_TIMEOUT && run.link_up && run.shared_port)
        explain_dropped_command();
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

/* Makes the folders above path that are missing, as a user who names a
 * file in a new folder expects: false when one cannot be made. */
bool make_parent_folders(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    return true;
}

/* Writes the file beside its place, then renames it there. */
bool write_local(const std::string &path, const Bytes &data)
{
    if (!make_parent_folders(path))
        return false;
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

/* ---- One host on a port ---- */

constexpr int kStaleQuietMs = 100; /* the rest of a block being written comes within this */
constexpr int kLockRetryMs = 50;   /* the lock wait looks at its deadline this often */
constexpr int kPortLookMs = 100;   /* a port still to come is looked for this often */
constexpr int kRefusedRetryMs = 50; /* a refused connection is tried again this often */

void on_lock_alarm(int) {}

/* The processes that hold or wait for a lock (flock) on the file st
 * describes, as /proc/locks lists them ("N: FLOCK ADVISORY WRITE PID
 * MAJ:MIN:INODE ...", a waiter's line with "->" after the number). */
struct FileLocks {
    long holder = 0; /* 0: none listed */
    std::set<long> waiters;
};

FileLocks file_locks(const struct stat &st)
{
    FileLocks locks;
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr)
        return locks;
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
             (unsigned long)st.st_ino);
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        const bool waiter = strstr(line, "->") != nullptr;
        char kind[16], file[64];
        long pid = 0;
        if (sscanf(line, waiter ? "%*s %*s %15s %*s %*s %ld %63s" : "%*s %15s %*s %*s %ld %63s",
                   kind, &pid, file) != 3 ||
            strcmp(kind, "FLOCK") != 0 || strcmp(file, want) != 0)
            continue;
        if (waiter)
            locks.waiters.insert(pid);
        else if (locks.holder == 0)
            locks.holder = pid;
    }
    fclose(f);
    return locks;
}

/* ---- Hosts that hold the port without the lock ---- */

/* The tty number of the pseudo-terminal master whose descriptor's
 * /proc/PID/fdinfo file is fdinfo ("tty-index:"), or -1. */
int pty_master_index(const std::string &fdinfo)
{
    std::ifstream in(fdinfo);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("tty-index:", 0) == 0)
            return atoi(line.c_str() + strlen("tty-index:"));
    return -1;
}

/* One open descriptor of a process. */
struct Descriptor {
    long pid;
    int fd;
};

/* The descriptors in /proc/PID/fd of the processes other than this one that
 * are the file st describes (a link with the name path, checked by its
 * inode), and of those that are a pseudo-terminal master (ptmx) of tty
 * number pty_index (-1: none looked for). Processes of other users are not
 * seen unless this one may look. */
void descriptors_of(const std::string &path, const struct stat &st, int pty_index,
                    std::vector<Descriptor> *on_port, std::vector<Descriptor> *masters)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return;
    const long self = getpid();
    char target[256];
    while (struct dirent *p = readdir(proc)) {
        if (!isdigit((unsigned char)p->d_name[0]) || atol(p->d_name) == self)
            continue;
        const std::string folder = std::string("/proc/") + p->d_name;
        DIR *fds = opendir((folder + "/fd").c_str());
        if (fds == nullptr)
            continue; /* gone, or not ours to see */
        while (struct dirent *f = readdir(fds)) {
            if (!isdigit((unsigned char)f->d_name[0]))
                continue;
            const std::string link = folder + "/fd/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            const Descriptor d = {atol(p->d_name), atoi(f->d_name)};
            struct stat at;
            if (path == target && stat(link.c_str(), &at) == 0 && at.st_dev == st.st_dev &&
                at.st_ino == st.st_ino)
                on_port->push_back(d);
            else if (pty_index >= 0 && strstr(target, "ptmx") != nullptr &&
                     pty_master_index(folder + "/fdinfo/" + f->d_name) == pty_index)
                masters->push_back(d);
        }
        closedir(fds);
    }
    closedir(proc);
}

/* Whether two descriptors are the same open file (one a copy of the other,
 * as a child has between its fork and its exec). */
bool same_open_file(const Descriptor &a, const Descriptor &b)
{
    return syscall(SYS_kcmp, (pid_t)a.pid, (pid_t)b.pid, KCMP_FILE, a.fd, b.fd) == 0;
}

/* A process other than this one that holds the port, the character device
 * st describes, without vqx-host's lock; 0 when there is none. Two holders
 * of a serial port read from the same stream, so one takes what the
 * terminal sends the other. Not holders: the terminal's end of a
 * pseudo-terminal, the process that holds its master (a simulated
 * terminal's USB relay, which keeps one descriptor of the host's port open
 * itself, and copies of that descriptor in a child between its fork and
 * its exec); and a vqx-host waiting for the lock. */
long unlocked_holder(const std::string &port, const struct stat &st)
{
    char *real = realpath(port.c_str(), nullptr);
    if (real == nullptr)
        return 0;
    const std::string path = real;
    free(real);
    int pty_index = -1;
    if (path.rfind("/dev/pts/", 0) == 0)
        pty_index = atoi(path.c_str() + strlen("/dev/pts/"));
    std::vector<Descriptor> on_port, masters;
    descriptors_of(path, st, pty_index, &on_port, &masters);
    const std::set<long> waiting = file_locks(st).waiters;
    std::set<long> relays;
    for (const Descriptor &m : masters)
        relays.insert(m.pid);
    std::vector<Descriptor> relay_holds;
    for (const Descriptor &d : on_port)
        if (relays.count(d.pid) != 0)
            relay_holds.push_back(d);
    std::set<long> relay_counted; /* a relay's own hold: its first descriptor */
    for (const Descriptor &d : on_port) {
        if (waiting.count(d.pid) != 0)
            continue;
        if (relays.count(d.pid) != 0) {
            if (!relay_counted.insert(d.pid).second)
                return d.pid; /* a host in the relay's own process */
            continue;
        }
        if (std::none_of(relay_holds.begin(), relay_holds.end(),
                         [&](const Descriptor &r) { return same_open_file(r, d); }))
            return d.pid;
    }
    return 0;
}

/* A process's command line, its arguments between blanks. */
std::string process_command_line(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text.empty() ? "?" : text;
}

/* Waits for the lock on fd up to wait_ms: true when taken. A timer
 * interrupts the blocking flock now and then to look at the deadline. */
bool wait_for_lock(int fd, int wait_ms)
{
    struct sigaction alarm = {}, saved = {};
    alarm.sa_handler = on_lock_alarm; /* no SA_RESTART: flock returns EINTR */
    sigaction(SIGALRM, &alarm, &saved);
    struct itimerval tick = {{0, kLockRetryMs * 1000}, {0, kLockRetryMs * 1000}}, off = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        taken = flock(fd, LOCK_EX) == 0;
        if (!taken && errno != EINTR)
            break;
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    return taken;
}

/* The lock that keeps other hosts off a serial port while this one runs. */
struct PortLock {
    int fd = -1;
    ~PortLock()
    {
        if (fd >= 0)
            close(fd); /* the lock goes with it */
    }
};

/* Waits up to wait_ms until no other host holds the port (locked through
 * lock_fd) without the lock: true then, else false with the holder named.
 * A program that opened the port without vqx-host's lock (a raw host)
 * reads from the same stream, and would take this run's answers or hand it
 * its own; the lock alone cannot keep it off, nor can the tty's exclusive
 * mode, which a privileged program passes and which holds nobody off who
 * came first. */
bool wait_for_sole_hold(const std::string &port, int lock_fd, int wait_ms)
{
    struct stat st;
    if (lock_fd < 0 || fstat(lock_fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const long holder = unlocked_holder(port, st);
        if (holder == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            fprintf(stderr, "vqx-host: %s is in use by process %ld (%s), which holds it without "
                            "the port's lock: two hosts on one port take each other's answers\n",
                    port.c_str(), holder, process_command_line(holder).c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
}

/* lock_port for a path that is there, then the wait for the hosts that hold
 * it without the lock, both within wait_ms. */
bool lock_existing_port(const std::string &port, int wait_ms, PortLock *lock)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(wait_ms);
    struct stat st;
    lock->fd = open(port.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (lock->fd < 0)
        return true;
    if (flock(lock->fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
        !wait_for_lock(lock->fd, wait_ms)) {
        fstat(lock->fd, &st);
        long holder = file_locks(st).holder;
        if (holder > 0)
            fprintf(stderr, "vqx-host: %s is in use by process %ld (%s)\n", port.c_str(), holder,
                    process_command_line(holder).c_str());
        else
            fprintf(stderr, "vqx-host: %s is in use by another process\n", port.c_str());
        return false;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return wait_for_sole_hold(port, lock->fd, (int)std::max<long long>(left, 1));
}

/* Locks a serial path, waiting up to wait_ms for a host that holds it:
 * false (with the holder named) when it stayed in use. A TCP address or a
 * Bluetooth channel (a socket: each connection is a link of its own) has
 * nothing to lock, nor has a path that cannot be opened (opening the port
 * says why). With --wait-link the port may not be there yet (a simulator
 * links it once its devices are up): it is looked for within that wait. */
bool lock_port(const std::string &port, int wait_ms, bool port_may_come, PortLock *lock)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(wait_ms);
    struct stat st;
    while (port_may_come && stat(port.c_str(), &st) != 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(kPortLookMs));
    if (stat(port.c_str(), &st) != 0 || S_ISSOCK(st.st_mode))
        return true;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return lock_existing_port(port, (int)std::max<long long>(left, 1), lock);
}

/* Reads away what already waits in the port -- a late answer to an earlier
 * host's command, messages nobody read -- and shows it, so that it never
 * passes for an answer to what this run sends. Once something came, reading
 * goes on until the port stays quiet for a moment, so that a block being
 * written is taken whole. True when something came. */
bool read_away_stale(int fd)
{
    Bytes stale;
    int wait_ms = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !(p.revents & POLLIN))
            break;
        uint8_t buf[512];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0)
            break;
        stale.insert(stale.end(), buf, buf + k);
        wait_ms = kStaleQuietMs;
    }
    if (stale.empty())
        return false;
    fprintf(out, "stale: ");
    print_hex(stale.data(), stale.size());
    fprintf(out, "\n");
    fflush(out);
    return true;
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
    /* A terminal on Wi-Fi listens only while no host holds its link: for a
     * moment after a host leaves, the next is refused. */
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = host_open(port);
    for (bool told = false; fd < 0 && errno == ECONNREFUSED &&
                            std::chrono::steady_clock::now() < deadline;
         told = true) {
        if (!told)
            fprintf(stderr, "vqx-host: %s refused the connection; trying again for up to %d ms\n",
                    port.c_str(), timeout_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefusedRetryMs));
        fd = host_open(port);
    }
    if (fd < 0)
        fprintf(stderr, "vqx-host: cannot open %s: %s\n", port.c_str(), strerror(errno));
    return fd;
}

/* Whether the port names a path rather than a TCP address HOST:PORT. */
bool is_path(const std::string &port)
{
    return port.find('/') != std::string::npos || port.find(':') == std::string::npos;
}

/* Brings the link up (host_wait_link) within wait_ms of start -- the time
 * spent waiting for the port to appear counts -- and says after how long,
 * with the messages the terminal sent meanwhile: the descriptor, or -1. */
int wait_for_link(const std::string &port, int wait_ms, std::chrono::steady_clock::time_point start)
{
    using namespace std::chrono;
    const auto spent = duration_cast<milliseconds>(steady_clock::now() - start).count();
    std::vector<HostAnswer> greeting;
    int fd = spent < wait_ms ? host_wait_link(port, (int)(wait_ms - spent), &greeting) : -1;
    struct stat st;
    if (fd < 0 && is_path(port) && stat(port.c_str(), &st) != 0) {
        fprintf(stderr, "vqx-host: the port %s does not exist (no terminal linked it within %d ms)\n",
                port.c_str(), wait_ms);
        return -1;
    }
    if (fd < 0) {
        fprintf(stderr, "vqx-host: the terminal did not answer on %s within %d ms\n",
                port.c_str(), wait_ms);
        return -1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    fprintf(out, "link up after %lld ms\n", (long long)ms.count());
    for (const HostAnswer &a : greeting)
        print_answer(a);
    fflush(out);
    return fd;
}

/* Opens the port as --wait-link (its wait counted from start) or plainly,
 * with what already waits read away when something is to be sent (a
 * listener alone hears it as it is): the descriptor, or -1. *stale (when
 * given) says whether something waited. */
int open_link(const std::string &port, int timeout_ms, int wait_link_ms,
              std::chrono::steady_clock::time_point start, bool sending, bool *stale = nullptr)
{
    if (wait_link_ms > 0)
        return wait_for_link(port, wait_link_ms, start);
    int fd = open_port(port, timeout_ms);
    const bool waited = fd >= 0 && sending && read_away_stale(fd);
    if (stale != nullptr)
        *stale = waited;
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
    PortLock lock;
    if (!lock_port(port, link.timeout_ms, false, &lock))
        return kPortBusy;
    link.fd = open_link(port, link.timeout_ms, 0, std::chrono::steady_clock::now(), true);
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
        if (a == "--help") {
            print_usage(out);
            return 0;
        } else if (a == "--trace")
            host_trace(stderr);
        else if (a == "--port" && has_value)
            port = argv[++i];
        else if (a == "--file" && has_value)
            file = argv[++i];
        else if (a == "--timeout" && has_value)
            timeout_ms = atoi(argv[++i]);
        else if (a == "--wait-link" && has_value)
            wait_link_ms = atoi(argv[++i]);
        else if (a == "--abort-after" && has_value) {
            abort_after_ms = atoi(argv[++i]);
            if (abort_after_ms <= 0)
                return usage("--abort-after takes a time in ms above 0");
        }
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
    if (abort_after_ms > 0 && (!put_path.empty() || raw))
        return usage("--abort-after goes with commands, not with --raw, --put or --get");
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
    const bool from_stdin = file == "-";
    if (!file.empty() && !from_stdin) {
        std::ifstream in(file);
        if (!in)
            return usage(("cannot read " + file).c_str());
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            std::vector<uint8_t> apdu;
            if (!parse_command_line(line, &apdu, &why))
                return usage((file + ":" + std::to_string(n) + ": " + why).c_str());
            if (!apdu.empty())
                commands.push_back(apdu);
        }
    }
    if (commands.empty() && !listening && wait_link_ms == 0 && !from_stdin)
        return usage("no command given");

    PortLock lock;
    const auto started = std::chrono::steady_clock::now();
    if (!lock_port(port, wait_link_ms > 0 ? wait_link_ms : timeout_ms, wait_link_ms > 0, &lock))
        return kPortBusy;
    bool stale = false;
    int fd = open_link(port, timeout_ms, wait_link_ms, started, !commands.empty() || from_stdin,
                       &stale);
    if (fd < 0)
        return 1;
    int status = 0;
    const bool bluetooth = iap_version != 0 || host_is_bluetooth_path(port);
    CommandRun run = {(uint8_t)nad, timeout_ms, wait_link_ms > 0 || stale,
                      is_path(port) && !bluetooth, bluetooth};
    /* Each command looks again for a host that came beside this one. */
    auto send_next = [&](const std::vector<uint8_t> &apdu) {
        if (!wait_for_sole_hold(port, lock.fd, timeout_ms))
            return kPortBusy;
        return raw ? send_raw(fd, apdu, timeout_ms) : send_command(fd, apdu, run, replies);
    };
    for (const auto &apdu : commands) {
        status = send_next(apdu);
        if (status != 0)
            break;
    }
    /* Standard input's commands go one by one as their lines come. */
    std::string line;
    for (int n = 1; status == 0 && from_stdin && std::getline(std::cin, line); n++) {
        std::vector<uint8_t> apdu;
        if (!parse_command_line(line, &apdu, &why)) {
            fprintf(stderr, "vqx-host: -:%d: %s\n", n, why.c_str());
            status = 2;
        } else if (!apdu.empty()) {
            status = send_next(apdu);
        }
    }
    if (status == 0 && listening)
        status = listen(fd, timeout_ms);
    host_close_bluetooth(fd);
    fflush(out);
    return status;
}
