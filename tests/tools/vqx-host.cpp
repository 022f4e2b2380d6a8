// vqx-host against a terminal played by the test: a pseudo-terminal pair, the
// tool on one end, the test reading its blocks and answering on the other.
#include "helper_emv_oracle.h"
#include "helper_build_paths.h"
#include "helper_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A block with its LRC.
Bytes block(uint8_t nad, uint8_t pcb, const Bytes &inf)
{
    Bytes b = {nad, pcb, (uint8_t)inf.size()};
    b.insert(b.end(), inf.begin(), inf.end());
    uint8_t lrc = 0;
    for (uint8_t x : b)
        lrc ^= x;
    b.push_back(lrc);
    return b;
}

// Two blocks one after the other.
Bytes joined(Bytes first, const Bytes &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The "Device powered on" message as the terminal sends it.
Bytes powered_on()
{
    std::string text = "Device powered on";
    Bytes inf = {0xE6, 0x16, 0xC3, 0x01, 0x01, 0xC4, (uint8_t)text.size()};
    inf.insert(inf.end(), text.begin(), text.end());
    inf.push_back(0x90);
    inf.push_back(0x00);
    return block(0x01, 0x40, inf);
}

using dukpt_oracle::to_hex;

// Bytes as the tool prints them: hex pairs between blanks.
std::string spaced(const Bytes &b)
{
    std::string s;
    for (uint8_t x : b) {
        char two[4];
        snprintf(two, sizeof two, "%s%02X", s.empty() ? "" : " ", x);
        s += two;
    }
    return s;
}

class VqxHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        port_ = ptsname(master_);
        // Keep the port open on this side so that its settings stay while the
        // tool opens and closes it.
        slave_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    void TearDown() override
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    std::unique_ptr<ChildProcess> run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {built_program("vqx-host"), "--port", port_});
        return std::make_unique<ChildProcess>(args);
    }

    // Reads n bytes the tool wrote, waiting up to 5 s.
    Bytes terminal_read(size_t n)
    {
        Bytes got;
        wait_until(
            [&] {
                struct pollfd p = {master_, POLLIN, 0};
                while (got.size() < n && poll(&p, 1, 0) == 1) {
                    uint8_t b[256];
                    ssize_t k = read(master_, b, std::min(sizeof b, n - got.size()));
                    if (k <= 0)
                        break;
                    got.insert(got.end(), b, b + k);
                }
                return got.size() >= n;
            },
            5000);
        return got;
    }
    void terminal_write(const Bytes &b) { ASSERT_EQ(write(master_, b.data(), b.size()), (ssize_t)b.size()); }

    // vqx-host --file - with the time-out, reading its commands from a pipe
    // that the test writes lines into as it goes.
    struct Session {
        explicit Session(const std::string &port, const std::string &timeout_ms)
        {
            if (mkdtemp(dir) == nullptr)
                return;
            fifo = std::string(dir) + "/commands";
            if (mkfifo(fifo.c_str(), 0600) != 0)
                return;
            tool = std::make_unique<ChildProcess>(std::vector<std::string>{
                "/bin/sh", "-c", "exec \"$0\" --port \"$1\" --timeout $2 --file - < \"$3\"",
                built_program("vqx-host"), port, timeout_ms, fifo});
            in = open(fifo.c_str(), O_WRONLY); // waits for the tool's end
        }
        ~Session()
        {
            if (in >= 0)
                close(in);
            unlink(fifo.c_str());
            rmdir(dir);
        }
        void send_line(const std::string &line)
        {
            ASSERT_EQ(write(in, line.data(), line.size()), (ssize_t)line.size());
        }
        char dir[32] = "/tmp/vqx-host-stdin-XXXXXX";
        std::string fifo;
        std::unique_ptr<ChildProcess> tool;
        int in = -1;
    };

    // Sends the session the line (comments and the command), reads the
    // command the tool sends, answers it and waits until the tool printed the
    // answer.
    void exchange(Session &session, const std::string &line, const Bytes &apdu, const Bytes &answer)
    {
        session.send_line(line);
        EXPECT_EQ(terminal_read(apdu.size() + 4), block(0x01, 0x00, apdu)) << session.tool->err();
        terminal_write(block(0x01, 0x00, answer));
        const std::string printed = spaced(answer) + "\n";
        ASSERT_TRUE(wait_until(
            [&] { return session.tool->out().find(printed) != std::string::npos; }, 5000));
    }

    int master_ = -1;
    int slave_ = -1;
    std::string port_;
};

TEST_F(VqxHost, SendsTheFramedCommandAndJoinsAChainedAnswer)
{
    auto tool = run({"D0", "00", "00", "00"});
    ASSERT_TRUE(tool->ok());
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));

    // 300 data bytes: DF 01 82 01 28 and 295 value bytes, in two blocks.
    Bytes data = {0xDF, 0x01, 0x82, 0x01, 0x27};
    for (int i = 0; i < 295; i++)
        data.push_back((uint8_t)i);
    Bytes first(data.begin(), data.begin() + 254);
    Bytes last(data.begin() + 254, data.end());
    last.push_back(0x90);
    last.push_back(0x00);
    terminal_write(block(0x01, 0x01, first));
    terminal_write(block(0x01, 0x00, last));

    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    std::string out = tool->out();
    EXPECT_NE(out.find("> D0 00 00 00\n90 00\n  DF 01 (295): 00 01 02"), std::string::npos) << out;
    EXPECT_NE(out.find("25 26\n"), std::string::npos) << out; // the value's last bytes
}

TEST_F(VqxHost, PrintsAnUnsolicitedMessageBeforeTheAnswerAsATree)
{
    auto tool = run({"D0000000"});
    ASSERT_EQ(terminal_read(8).size(), 8u);
    terminal_write(powered_on());
    terminal_write(block(0x01, 0x00, {0xE1, 0x03, 0x48, 0x01, 0x00, 0x90, 0x00}));
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_EQ(tool->out(), "> D0 00 00 00\n"
                           "unsolicited 90 00\n"
                           "  E6\n"
                           "    C3 (1): 01\n"
                           "    C4 (17): 44 65 76 69 63 65 20 70 6F 77 65 72 65 64 20 6F 6E"
                           "  \"Device powered on\"\n"
                           "90 00\n"
                           "  E1\n"
                           "    48 (1): 00\n");
}

TEST_F(VqxHost, DataThatIsNoTlvIsPrintedInHex)
{
    auto tool = run({"D0 01 00 00"});
    ASSERT_EQ(terminal_read(8).size(), 8u);
    terminal_write(block(0x01, 0x00, {0xE1, 0x05, 0x01, 0x6A, 0x88}));
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_NE(tool->out().find("6A 88\n  E1 05 01\n"), std::string::npos) << tool->out();
}

// --text: the header's hex, then Lc and the text's bytes, escapes resolved;
// 249 bytes fill the largest command block.
TEST_F(VqxHost, TextDataWithComputedLength)
{
    struct Case {
        std::string text;
        Bytes data;
    } cases[] = {
        {"Hi", {'H', 'i'}},
        {"\\x02" "centre\\x03" "A\\nB\\\\", {0x02, 'c', 'e', 'n', 't', 'r', 'e', 0x03, 'A', '\n', 'B', '\\'}},
        {"\\xc3\\xA9", {0xC3, 0xA9}},
        {std::string(249, 'w'), Bytes(249, 'w')},
    };
    for (const Case &c : cases) {
        auto tool = run({"D2", "01", "00", "80", "--text", c.text});
        ASSERT_TRUE(tool->ok());
        Bytes apdu = {0xD2, 0x01, 0x00, 0x80, (uint8_t)c.data.size()};
        apdu.insert(apdu.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(terminal_read(apdu.size() + 4), block(0x01, 0x00, apdu)) << c.text;
        terminal_write(block(0x01, 0x00, {0x90, 0x00}));
        EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    }
}

// A transaction's requests -- intermediate answers 90 00 to DE D1 and DE D2 --
// are answered with a DE D2 each, through unsolicited status messages, until
// the final answer: the online request E4 as the card's issuer (the ARPC the
// tests' own issuer makes), a candidate list E2 with the AID chosen, and
// anything without its option with a DE D2 without data.
TEST_F(VqxHost, AnswersATransactionsRequestsUpToTheFinalAnswer)
{
    namespace oracle = emv_oracle;
    const std::string profile =
        std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards/online_pin.ini";
    const oracle::Card card = oracle::card_of(profile);
    ASSERT_TRUE(card.ok);
    const Bytes arqc = oracle::hex("1122334455667788"), atc = {0x00, 0x11};
    const Bytes online = oracle::hex("E4 19 9F0206000000001000 9F2608" + to_hex(arqc) +
                                     "9F3602" + to_hex(atc));
    const Bytes no_arqc = oracle::hex("E4 09 9F0206000000001000");
    const Bytes candidates = oracle::hex("E2 20 9F0607A0000009991010 500443524544"
                                         "9F0607A0000009992010 500444454249");
    // DE D2 with the issuer's answer for a code.
    auto issuer_answer = [&](const std::string &arc) {
        const Bytes code(arc.begin(), arc.end());
        return oracle::hex("DED2000012 E010 8A02" + to_hex(code) + "910A" +
                           to_hex(oracle::arpc(card.master, atc, arqc, code)) + to_hex(code));
    };
    const Bytes nothing = {0xDE, 0xD2, 0x00, 0x00};
    struct Case {
        std::vector<std::string> options;
        Bytes request;
        Bytes d2;
    } cases[] = {
        {{"--issuer", profile + ":05"}, online, issuer_answer("05")},
        {{"--issuer", "online_pin"}, online, issuer_answer("00")}, // a profile by name
        {{}, online, nothing},
        {{"--issuer", "online_pin"}, no_arqc, nothing},
        {{"--choose", "A0000009992010"}, candidates,
         oracle::hex("DED200000C E00A 9F0607A0000009992010")},
        {{"--choose", "A000000999"}, candidates, oracle::hex("DED200000A E008 9F0605A000000999")},
        {{}, candidates, nothing},
        {{"--issuer", "online_pin"}, oracle::hex("E8 09 9F0607A0000009991010"), nothing},
    };
    const Bytes d1 = oracle::hex("DE D1 00 00 05 E0 03 9C 01 00");
    const Bytes final_answer = {0xE3, 0x04, 0x9F, 0x27, 0x01, 0x40, 0x90, 0x00};
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.request) + " " + to_hex(c.d2));
        std::vector<std::string> args = c.options;
        args.push_back(to_hex(d1));
        auto tool = run(args);
        ASSERT_EQ(terminal_read(d1.size() + 4), block(0x01, 0x00, d1));
        terminal_write(powered_on());
        Bytes request = c.request;
        request.insert(request.end(), {0x90, 0x00});
        terminal_write(block(0x01, 0x00, request));
        ASSERT_EQ(terminal_read(c.d2.size() + 4), block(0x01, 0x00, c.d2));
        // A status message on the way waits for nothing.
        terminal_write(block(0x01, 0x00, {0xE6, 0x03, 0xC3, 0x01, 0x02, 0x90, 0x00}));
        terminal_write(block(0x01, 0x00, final_answer));
        EXPECT_EQ(tool->wait(5000), 0) << tool->err();
        const std::string out = tool->out();
        EXPECT_NE(out.find("> " + spaced(c.d2) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("90 00\n  E3\n    9F 27 (1): 40"), std::string::npos) << out;
        struct pollfd p = {master_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0); // nothing after the final answer
    }
}

// Intermediate templates count only as answers to a transaction's commands.
TEST_F(VqxHost, TheSameTemplatesAnsweringOtherCommandsAreFinal)
{
    for (const char *command : {"D0 00 00 00", "DE D6 01 00"}) {
        auto tool = run({command});
        ASSERT_EQ(terminal_read(8).size(), 8u);
        terminal_write(block(0x01, 0x00, {0xE4, 0x00, 0x90, 0x00}));
        EXPECT_EQ(tool->wait(5000), 0) << tool->err();
        struct pollfd p = {master_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << command;
    }
}

TEST_F(VqxHost, BadInputIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"D0", "0"}, "odd number of hex digits"},
        {{"D0", "ZZ", "00", "00"}, "not a hex digit"},
        {{"D0", "00"}, "4 to 254 bytes"},
        {{}, "no command given"},
        {{"--bogus"}, "unknown option"},
        {{"--put", "/nonexistent/none.cfg"}, "cannot read /nonexistent/none.cfg"},
        {{"--put", "/etc/hostname", "../emv.cfg"}, "not a file name of the terminal"},
        {{"--get", "a b", "/tmp/x"}, "not a file name of the terminal"},
        {{"--get", "emv.cfg", "/tmp/x", "D0000000"}, "without other commands"},
        {{"D2", "01", "00", "--text", "Hi"}, "4 to 254 bytes"},
        {{"D2", "01", "00", "00", "05", "--text", "Hi"}, "four header bytes"},
        {{"D2", "01", "00", "00", "--text", ""}, "1 to 249 bytes, got 0"},
        {{"D2", "01", "00", "00", "--text", std::string(250, 'a')}, "1 to 249 bytes, got 250"},
        {{"D2", "01", "00", "00", "--text", "a\\x4"}, "bad escape in --text at character 2"},
        {{"D2", "01", "00", "00", "--text", "a\\t"}, "bad escape"},
        {{"--issuer", "no_such_card", "DED10000"}, "unknown card profile 'no_such_card'"},
        {{"--issuer", "online_pin:5", "DED10000"}, "two characters"},
        {{"--issuer", "online_pin:", "DED10000"}, "two characters"},
        {{"--choose", "A0000009", "DED10000"}, "--choose takes an AID of 5 to 16 bytes"},
        {{"--choose", "A0000009991010" "FFFFFFFFFFFFFFFFFFFF", "DED10000"}, "--choose takes an AID"},
        {{"--choose", "A0000009991", "DED10000"}, "--choose takes an AID"},
        {{"--abort-after", "0", "D0000000"}, "--abort-after takes a time in ms above 0"},
        {{"--abort-after", "-300", "D0000000"}, "--abort-after takes a time in ms above 0"},
    };
    for (const auto &c : cases) {
        auto tool = run(c.args);
        EXPECT_EQ(tool->wait(5000), 2);
        EXPECT_NE(tool->err().find(c.error), std::string::npos) << tool->err();
    }
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0); // nothing reached the terminal
}

TEST_F(VqxHost, AnAnswerThatDoesNotParseIsAnError)
{
    struct Case {
        Bytes answer;
    } cases[] = {
        {{0x01, 0x00, 0x02, 0x90, 0x00, 0x00}}, // bad LRC
        {{0x05, 0x00, 0x02, 0x90, 0x00, 0x97}}, // NAD 05
        {block(0x01, 0x00, {0x90})},            // last block without a status word
        // a chain whose blocks mix a response's and an unsolicited message's
        {joined(block(0x01, 0x01, {0xE1, 0x02}), block(0x01, 0x40, {0x48, 0x00, 0x90, 0x00}))},
        {joined(block(0x01, 0x41, {0xE1, 0x02}), block(0x01, 0x00, {0x48, 0x00, 0x90, 0x00}))},
    };
    for (const auto &c : cases) {
        auto tool = run({"D0 00 00 00"});
        ASSERT_EQ(terminal_read(8).size(), 8u);
        terminal_write(c.answer);
        EXPECT_EQ(tool->wait(5000), 1);
        EXPECT_NE(tool->err().find("does not parse"), std::string::npos) << tool->err();
    }
}

// No answer while nothing at all came from the terminal in the run: it may
// not have opened its end yet (what came before is lost). Anything heard --
// a greeting, an answer to an earlier command, a late answer waiting in the
// port, the first bytes of a block, the answers of --wait-link -- shows the
// link is up: then another host may just have left the port, and the
// terminal dropped the bytes it could not tell apart, this command's with
// them, and the hint says to send it again. A block the terminal cannot
// read -- a node address it does not take, an Lc that does not match the
// data -- goes unanswered whatever came before, and the hint says so.
TEST_F(VqxHost, NoAnswerEndsWithATimeOut)
{
    const std::string lost = "may not have opened its end of the link yet";
    const std::string dropped =
        "the link was up, so another host may just have left the port: the terminal drops the "
        "bytes it cannot tell apart (whose they are), this command's among them; send the "
        "command again";
    const std::string nad_hint = "(its addresses: 01 the application, 11 card commands with the "
                                 "J-Mups certificate, FF with PCB E0 the raw requests of --raw; "
                                 "00 is answered 9F FF)";
    char path[] = "/tmp/vqx-host-two-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "D0 01 00 00\nD0 00 00 00\n";
    enum Heard {
        kNothing,
        kGreeting,   // a greeting comes while the first command waits
        kStale,      // a late answer waits in the port before the tool opens it
        kPartOfABlock, // the first bytes of a block come while the first command waits
        kWaitLink,     // --wait-link brought the link up before the command
    };
    struct Case {
        std::vector<std::string> args;
        Heard heard;
        bool first_answered;    // the first of two commands is answered
        std::string hint;       // the reason given, "" for none
    } cases[] = {
        {{"D0 00 00 00"}, kNothing, false, lost},
        {{"D0 00 00 00"}, kGreeting, false, dropped},
        {{"D0 00 00 00"}, kStale, false, dropped},
        {{"D0 00 00 00"}, kPartOfABlock, false, dropped},
        {{"D0 00 00 00"}, kWaitLink, false, dropped},
        {{"--file", path}, kNothing, true, dropped},
        {{"--nad", "05", "D0 00 00 00"}, kNothing, false, "reads no command block of NAD 05 " + nad_hint},
        {{"--nad", "02", "D0 00 00 00"}, kNothing, false, "reads no command block of NAD 02 " + nad_hint},
        {{"--nad", "FF", "D0 00 00 00"}, kNothing, false, "reads no command block of NAD FF " + nad_hint},
        {{"--nad", "05", "D0 00 00 00"}, kWaitLink, false, "reads no command block of NAD 05"},
        {{"--nad", "11", "D0 00 00 00"}, kNothing, false, "without the J-Mups certificate"},
        {{"D0 00 00 00 02 AA"}, kNothing, false, "Lc 02 does not match the data after it (1 byte;"},
        {{"D0 00 00 00 02 AA"}, kStale, false, "Lc 02 does not match the data after it (1 byte;"},
        {{"D0 00 00 00 02 AA BB CC"}, kNothing, false, lost}, // the last byte is Le
        {{"D0 00 00 00 02 AA BB CC DD"}, kNothing, false, "Lc 02 does not match the data after it (4 bytes;"},
        {{"00 B2 01 0C 14"}, kNothing, false, lost},           // five bytes: the last is Le, not Lc
        {{"--nad", "00", "D0 00 00 00"}, kNothing, false, lost}, // read, and answered 9F FF
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " heard " + std::to_string(c.heard));
        std::vector<std::string> args = {"--timeout", "500"};
        if (c.heard == kWaitLink)
            args.insert(args.end(), {"--wait-link", "20000"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.heard == kStale)
            terminal_write(block(0x01, 0x00, {0x9F, 0x41}));
        auto tool = run(args);
        if (c.heard == kWaitLink) { // the probe and the D0 01 after it, answered
            ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0x7F, 0x00, 0x00, 0x00}));
            terminal_write(block(0x01, 0x00, {0x6D, 0x00}));
            ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
            terminal_write(block(0x01, 0x00, {0x90, 0x00}));
        }
        Bytes first = terminal_read(3);
        ASSERT_EQ(first.size(), 3u);
        terminal_read(first[2] + 1u); // the rest of the block
        if (c.heard == kGreeting)
            terminal_write(powered_on());
        if (c.heard == kPartOfABlock)
            terminal_write({0x01, 0x00, 0x02, 0x90});
        if (c.first_answered) {
            terminal_write(block(0x01, 0x00, {0x90, 0x00}));
            ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
        }
        EXPECT_EQ(tool->wait(5000), 1);
        const std::string err = tool->err();
        EXPECT_NE(err.find("no answer in time: the terminal did not answer within --timeout 500 ms\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find(lost) != std::string::npos, c.hint == lost) << err;
        EXPECT_EQ(err.find("--wait-link") != std::string::npos, c.hint == lost) << err;
        EXPECT_EQ(err.find(dropped) != std::string::npos, c.hint == dropped) << err;
        if (!c.hint.empty()) {
            EXPECT_NE(err.find(c.hint), std::string::npos) << err;
        }
        if (!c.hint.empty() && c.hint != lost && c.hint != dropped) {
            EXPECT_NE(err.find("wait 2 s and send again, the next block gets the greeting"), std::string::npos)
                << err;
        }
        EXPECT_EQ(tool->out().rfind("stale: ", 0) == 0, c.heard == kStale) << tool->out();
    }
    unlink(path);

    // --wait-link on a port that never appeared says so once its time is
    // over, not twice that (the margin is for a loaded machine's start-up).
    char dir[] = "/tmp/vqx-host-none-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string none = std::string(dir) + "/ttyGS0";
    const auto start = std::chrono::steady_clock::now();
    ChildProcess waiting({built_program("vqx-host"), "--port", none, "--wait-link", "3000"});
    EXPECT_EQ(waiting.wait(20000), 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(3000));
    EXPECT_LT(waited, std::chrono::milliseconds(6000));
    EXPECT_NE(waiting.err().find("the port " + none + " does not exist"), std::string::npos)
        << waiting.err();
    rmdir(dir);
}

// An Lc one short makes the terminal take the last data byte for Le and read
// a shorter command: when that command is answered with an error (neither
// 90 00 nor 61 xx), the tool says which byte was taken as Le and what Lc
// would count it as data. Not for a command of Lc + 5 bytes (no Le), nor
// of five bytes or fewer (no data), nor for one whose last byte is 00 (the
// usual Le of a well-formed command), nor for an error that answers an abort
// or ends a transaction that went on past the command.
TEST_F(VqxHost, AnErrorToACommandWhoseLastByteWasTakenAsLeSaysSo)
{
    const std::string short_by_one = "DC C1 00 01 05 DF A4 05 02 07 D0"; // Lc + 6
    const std::string d0_taken = "vqx-host: the last byte (D0) was taken as Le: Lc 05 counts 5 "
                                 "bytes of data; if D0 is data, Lc is 06\n";
    struct Case {
        std::string command;
        Bytes status;
        std::string hint; // the whole of standard error
    } cases[] = {
        {short_by_one, {0x9F, 0x43}, d0_taken},
        {short_by_one, {0x6A, 0x88}, d0_taken},
        {short_by_one, {0x90, 0x01}, d0_taken},
        {short_by_one, {0x62, 0x83}, d0_taken},
        {short_by_one, {0x60, 0x00}, d0_taken},
        {short_by_one, {0x90, 0x00}, ""},
        {short_by_one, {0x61, 0x10}, ""},
        {"DC C1 00 01 06 DF A4 05 02 07 D0", {0x9F, 0x43}, ""}, // Lc + 5
        {"D2 01 00 00 01 41 42", {0x9F, 0x14},
         "vqx-host: the last byte (42) was taken as Le: Lc 01 counts 1 byte of data; "
         "if 42 is data, Lc is 02\n"},
        {"D0 00 00 00 00 1C", {0x9F, 0x0F},
         "vqx-host: the last byte (1C) was taken as Le: Lc 00 counts 0 bytes of data; "
         "if 1C is data, Lc is 01\n"},
        {"00 B2 01 0C 14", {0x6A, 0x83}, ""}, // five bytes: Le, no data
        {"D0 01 00 00", {0x9F, 0x0F}, ""},
        // A well-formed command ending in Le 00 (all there is) gets its
        // error for its own reasons; a last byte 01 is no usual Le.
        {"00 A4 04 00 07 A0 00 00 09 99 99 99 00", {0x6A, 0x82}, ""},
        {"00 A4 04 00 07 A0 00 00 09 99 99 99 01", {0x6A, 0x82},
         "vqx-host: the last byte (01) was taken as Le: Lc 07 counts 7 bytes of data; "
         "if 01 is data, Lc is 08\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + " answered " + to_hex(c.status));
        auto tool = run({"--timeout", "20000", c.command});
        const Bytes header = terminal_read(3);
        ASSERT_EQ(header.size(), 3u);
        terminal_read(header[2] + 1u); // the rest of the block
        terminal_write(block(0x01, 0x00, c.status));
        EXPECT_EQ(tool->wait(20000), 0) << tool->err();
        EXPECT_EQ(tool->err(), c.hint);
        EXPECT_EQ(tool->out(), "> " + c.command + "\n" + spaced(c.status) + "\n");
    }

    // The error answers the abort, or ends what the command started.
    const Bytes d1 = {0xDE, 0xD1, 0x00, 0x00, 0x05, 0xE0, 0x03, 0x9C, 0x01, 0x00, 0x00};
    const Bytes d2 = {0xDE, 0xD2, 0x00, 0x00};
    const Bytes request = {0xE4, 0x04, 0x9F, 0x02, 0x01, 0x00, 0x90, 0x00};
    {
        auto aborted = run({"--abort-after", "300", "--timeout", "20000", to_hex(d1)});
        ASSERT_EQ(terminal_read(d1.size() + 4), block(0x01, 0x00, d1));
        ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0xFF, 0x00, 0x00}));
        terminal_write(block(0x01, 0x00, {0x90, 0x00}));
        terminal_write(block(0x01, 0x00, {0x9F, 0x41}));
        EXPECT_EQ(aborted->wait(20000), 0) << aborted->err();
        EXPECT_EQ(aborted->err(), "");
    }
    auto went_on = run({"--timeout", "20000", to_hex(d1)});
    ASSERT_EQ(terminal_read(d1.size() + 4), block(0x01, 0x00, d1));
    terminal_write(block(0x01, 0x00, request));
    ASSERT_EQ(terminal_read(d2.size() + 4), block(0x01, 0x00, d2));
    terminal_write(block(0x01, 0x00, {0x9F, 0x25}));
    EXPECT_EQ(went_on->wait(20000), 0) << went_on->err();
    EXPECT_EQ(went_on->err(), "");
    EXPECT_NE(went_on->out().find("> DE D2 00 00\n9F 25\n"), std::string::npos) << went_on->out();
}

// An --issuer name that no folder holds is refused with the names there are
// and the folders they come from, in the order they are looked in: the
// terminal's root above host/ of --port, then the simulator's own profiles.
// A path that cannot be read, or a profile that does not load, says so.
TEST(VqxHostIssuer, AnUnknownProfileIsNamedWithTheProfilesThereAre)
{
    char dir[] = "/tmp/vqx-host-issuer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir, cards = root + "/sim/cards";
    ASSERT_EQ(mkdir((root + "/sim").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cards.c_str(), 0700), 0);
    std::ofstream(cards + "/own_card.ini") << "[card]\n"; // no ATR: does not load
    const std::string own = std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards";
    struct Case {
        std::string port, profile;
        std::vector<std::string> said; // in this order
    } cases[] = {
        {root + "/host/ttyGS0", "nosuch",
         {"vqx-host: --issuer: unknown card profile 'nosuch'; the profiles are ", "online_pin",
          "own_card", "two_apps", " (NAME.ini in " + cards + ", else " + own + "), or give a profile's path\n"}},
        {"/dev/null", "nosuch:05",
         {"unknown card profile 'nosuch'", "online_pin, ", " (NAME.ini in " + own + "), or give"}},
        {root + "/host/ttyGS0", root + "/none.ini",
         {"vqx-host: --issuer: cannot read the card profile " + root + "/none.ini: No such file"}},
        {root + "/host/ttyGS0", "own_card",
         {"vqx-host: --issuer: the card profile " + cards + "/own_card.ini does not load: card:atr"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port + " " + c.profile);
        ChildProcess tool({built_program("vqx-host"), "--port", c.port, "--issuer", c.profile, "DED10000"});
        EXPECT_EQ(tool.wait(20000), 2);
        const std::string err = tool.err();
        size_t at = 0;
        for (const std::string &part : c.said) {
            at = err.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << "\n" << err;
        }
        if (c.port == "/dev/null") { // no root above the port: its profiles are not listed
            EXPECT_EQ(err.find("own_card"), std::string::npos) << err;
        }
    }
    unlink((cards + "/own_card.ini").c_str());
    rmdir(cards.c_str());
    rmdir((root + "/sim").c_str());
    rmdir(dir);
}

// Ctrl-C while a command waits sends the abort D0 FF 00 00 and prints what
// follows -- the abort's answer and the command's, in the order they come --
// and answers no transaction request that crossed the abort; --abort-after
// sends the same abort when the answer has not come by then.
TEST_F(VqxHost, AnAbortGoesWhileACommandWaits)
{
    const Bytes abort_block = block(0x01, 0x00, {0xD0, 0xFF, 0x00, 0x00});
    const Bytes d1 = {0xDE, 0xD1, 0x00, 0x00, 0x05, 0xE0, 0x03, 0x9C, 0x01, 0x00};
    const Bytes crossed = {0xE4, 0x04, 0x9F, 0x02, 0x01, 0x00, 0x90, 0x00};
    struct Case {
        std::vector<std::string> options; // with --abort-after, no Ctrl-C
        Bytes command;
        std::vector<Bytes> answers; // after the abort
        std::string shown;          // after the abort was sent
    } cases[] = {
        {{}, {0xD2, 0x04, 0x00, 0x00},
         {block(0x01, 0x00, {0x90, 0x00}), block(0x01, 0x00, {0x9F, 0x41})},
         "90 00\n9F 41\n"},
        {{}, d1,
         {block(0x01, 0x00, crossed), block(0x01, 0x00, {0x90, 0x00}),
          block(0x01, 0x00, {0x9F, 0x41})},
         "90 00\n  E4\n    9F 02 (1): 00\n90 00\n9F 41\n"},
        {{"--abort-after", "300"}, {0xD2, 0x04, 0x00, 0x00},
         {block(0x01, 0x00, {0x9F, 0x41}), block(0x01, 0x00, {0x90, 0x00})},
         "9F 41\n90 00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.command));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--timeout", "30000", to_hex(c.command)});
        auto tool = run(args);
        ASSERT_EQ(terminal_read(c.command.size() + 4), block(0x01, 0x00, c.command));
        if (c.options.empty())
            tool->kill(SIGINT);
        ASSERT_EQ(terminal_read(abort_block.size()), abort_block);
        for (const Bytes &b : c.answers)
            terminal_write(b);
        EXPECT_EQ(tool->wait(20000), 0) << tool->err();
        EXPECT_EQ(tool->out(), "> " + spaced(c.command) + "\n> D0 FF 00 00\n" + c.shown);
        struct pollfd p = {master_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0); // no DE D2 for the crossed request
    }

    // Answered before the time: no abort.
    auto answered = run({"--abort-after", "300", "--timeout", "30000", "D0 00 00 00"});
    ASSERT_EQ(terminal_read(8).size(), 8u);
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(answered->wait(20000), 0) << answered->err();
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(answered->out(), "> D0 00 00 00\n90 00\n");
}

// Ctrl-C once the abort went -- sent by a first Ctrl-C or by --abort-after --
// ends the tool at once.
TEST_F(VqxHost, ACtrlCAfterTheAbortQuits)
{
    for (bool by_time : {false, true}) {
        SCOPED_TRACE(by_time ? "--abort-after" : "Ctrl-C");
        std::vector<std::string> args = {"--timeout", "30000", "D2 04 00 00"};
        if (by_time)
            args.insert(args.begin(), {"--abort-after", "300"});
        auto tool = run(args);
        ASSERT_EQ(terminal_read(8).size(), 8u);
        if (!by_time)
            tool->kill(SIGINT);
        ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0xFF, 0x00, 0x00}));
        ASSERT_TRUE(wait_until(
            [&] { return tool->out().find("> D0 FF") != std::string::npos; }, 5000));
        tool->kill(SIGINT);
        EXPECT_EQ(tool->wait(5000), 128 + SIGINT) << tool->err();
        EXPECT_EQ(tool->out(), "> D2 04 00 00\n> D0 FF 00 00\n");
    }
}

// A loopback TCP socket bound to a free port, not listening yet (a connection
// is refused until listen): its descriptor, and the port as --port takes it.
int bound_loopback(std::string *target)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0)
        return -1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server, (sockaddr *)&address, sizeof address) != 0 ||
        getsockname(server, (sockaddr *)&address, &length) != 0) {
        close(server);
        return -1;
    }
    *target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return server;
}

// Reads n bytes from a connected socket, each read waiting up to 10 s: what
// came, shorter when the peer stopped sending.
Bytes socket_read(int link, size_t n)
{
    Bytes got(n);
    size_t have = 0;
    while (have < n) {
        struct pollfd in = {link, POLLIN, 0};
        if (poll(&in, 1, 10000) != 1)
            break;
        ssize_t k = read(link, got.data() + have, n - have);
        if (k <= 0)
            break;
        have += (size_t)k;
    }
    got.resize(have);
    return got;
}

// A TCP terminal that refuses the connection for a moment (it listens only
// while no host holds its link) is tried again within the time-out, often
// enough that the tool connects within a second or so of its listening.
TEST(VqxHostTcp, ARefusedConnectionIsTriedAgainWithinTheTimeOut)
{
    std::string target;
    int server = bound_loopback(&target);
    ASSERT_GE(server, 0);

    auto refused = std::make_unique<ChildProcess>(std::vector<std::string>{
        built_program("vqx-host"), "--port", target, "--timeout", "300", "D0 00 00 00"});
    EXPECT_EQ(refused->wait(10000), 1);
    EXPECT_NE(refused->err().find("Connection refused"), std::string::npos) << refused->err();

    ChildProcess tool({built_program("vqx-host"), "--port", target, "--timeout", "20000",
                       "D0 00 00 00"});
    ASSERT_TRUE(wait_until([&] { return tool.err().find("refused") != std::string::npos; }, 10000))
        << tool.err();
    ASSERT_EQ(listen(server, 1), 0);
    struct pollfd p = {server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1500), 1) << "the tool did not connect within 1.5 s of the listen";
    int link = accept(server, nullptr, nullptr);
    ASSERT_GE(link, 0);
    EXPECT_EQ(socket_read(link, 8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
    const Bytes answer = block(0x01, 0x00, {0x90, 0x00});
    ASSERT_EQ(write(link, answer.data(), answer.size()), (ssize_t)answer.size());
    EXPECT_EQ(tool.wait(20000), 0) << tool.err();
    EXPECT_EQ(tool.out(), "> D0 00 00 00\n90 00\n");
    close(link);
    close(server);
}

// Over TCP the terminal hangs up on a block it cannot read: the tool gives
// the same reason as over USB, where the answer does not come in time. A
// hang-up after a block it reads has no such reason.
TEST(VqxHostTcp, AHangUpOnABlockTheTerminalCannotReadSaysWhy)
{
    const std::string again = "wait 2 s and send again, the next block gets the greeting";
    struct Case {
        std::vector<std::string> args;
        std::string hint; // "" for none
    } cases[] = {
        {{"D0 00 00 00 02 AA"}, "Lc 02 does not match the data after it (1 byte;"},
        {{"--nad", "05", "D0 00 00 00"}, "reads no command block of NAD 05"},
        {{"D0 00 00 00"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string target;
        int server = bound_loopback(&target);
        ASSERT_GE(server, 0);
        ASSERT_EQ(listen(server, 1), 0);
        std::vector<std::string> args = {built_program("vqx-host"), "--port", target,
                                         "--timeout", "20000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess tool(args);
        struct pollfd p = {server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the tool did not connect";
        int link = accept(server, nullptr, nullptr);
        ASSERT_GE(link, 0);
        Bytes header = socket_read(link, 3);
        ASSERT_EQ(header.size(), 3u);
        EXPECT_EQ(socket_read(link, header[2] + 1u).size(), header[2] + 1u); // the rest
        close(link); // the terminal hangs up
        EXPECT_EQ(tool.wait(20000), 1);
        const std::string err = tool.err();
        EXPECT_NE(err.find("the link failed or was closed"), std::string::npos) << err;
        EXPECT_EQ(err.find(again) != std::string::npos, !c.hint.empty()) << err;
        if (!c.hint.empty()) {
            EXPECT_NE(err.find(c.hint), std::string::npos) << err;
        }
        close(server);
    }
}

// A terminal that has not opened its end yet loses what the host writes: the
// tool probes until the probe is answered, and only then sends the command.
TEST_F(VqxHost, WaitLinkProbesUntilAnsweredThenSendsTheCommand)
{
    const Bytes probe = block(0x01, 0x00, {0x7F, 0x00, 0x00, 0x00});
    auto tool = run({"--wait-link", "20000", "D0 00 00 00"});
    ASSERT_TRUE(tool->ok());
    EXPECT_EQ(terminal_read(probe.size()), probe); // lost: no answer
    EXPECT_EQ(terminal_read(probe.size()), probe); // sent again after a second
    // Both probes are answered late: the second answer must not pass for the
    // answer to the command, so the tool reads on to its D0 01's own answer.
    terminal_write(block(0x01, 0x00, {0x6D, 0x00}));
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x6D, 0x00}));
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0xE1, 0x00, 0x90, 0x00}));
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_EQ(tool->out().find("7F 00"), std::string::npos) << tool->out();
    EXPECT_NE(tool->out().find("> D0 00 00 00\n90 00\n  E1"), std::string::npos) << tool->out();

    // A terminal that never answers: the tool gives up when the wait is over.
    auto alone = run({"--wait-link", "1500"});
    ASSERT_TRUE(alone->ok());
    EXPECT_EQ(alone->wait(10000), 1);
    EXPECT_NE(alone->err().find("did not answer"), std::string::npos) << alone->err();
}

TEST_F(VqxHost, CommandsFromAFileAreSentInTurn)
{
    char path[] = "/tmp/vqx-host-cmds-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "# status\nD0 00 00 00\n\n  D0010000\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    auto tool = run({"--file", path});
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x9F, 0x0F}));
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_EQ(tool->out(), "> D0 00 00 00\n90 00\n> D0 01 00 00\n9F 0F\n");

    // A bad line names the file and the line.
    std::ofstream(path) << "D0 00 00 00\nD0 0\n";
    auto bad = run({"--file", path});
    EXPECT_EQ(bad->wait(5000), 2);
    EXPECT_NE(bad->err().find(std::string(path) + ":2: odd number"), std::string::npos)
        << bad->err();
    unlink(path);
}

TEST_F(VqxHost, ListenPrintsUnsolicitedMessagesUntilTheLinkCloses)
{
    auto tool = run({"--listen"});
    ASSERT_TRUE(tool->ok());
    terminal_write(powered_on());
    ASSERT_TRUE(wait_until([&] { return tool->out().find("Device powered on") != std::string::npos; }, 5000));
    close(slave_);
    slave_ = -1;
    close(master_); // the port hangs up
    master_ = -1;
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_NE(tool->out().find("link closed"), std::string::npos);
}

// A late answer to an earlier host's command waits in the port: the tool
// reads it away and shows it as stale before it sends, and takes the answer
// that follows its own command -- also when the late answer is still being
// written as the tool opens the port.
TEST_F(VqxHost, WhatWaitsInThePortIsShownAsStaleAndNeverTakenForTheAnswer)
{
    const Bytes late = block(0x01, 0x00, {0x9F, 0x41});
    terminal_write(late);
    auto tool = run({"--timeout", "30000", "D0 00 00 00"});
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0xE1, 0x03, 0x48, 0x01, 0x00, 0x90, 0x00}));
    EXPECT_EQ(tool->wait(20000), 0) << tool->err();
    EXPECT_EQ(tool->out(), "stale: " + spaced(late) + "\n"
                           "> D0 00 00 00\n"
                           "90 00\n"
                           "  E1\n"
                           "    48 (1): 00\n");

    // Nothing waiting: nothing stale.
    auto clean = run({"--timeout", "30000", "D0 00 00 00"});
    EXPECT_EQ(terminal_read(8).size(), 8u);
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(clean->wait(20000), 0) << clean->err();
    EXPECT_EQ(clean->out(), "> D0 00 00 00\n90 00\n");
}

// One port, one host: while one vqx-host holds the port, a second waits for
// it up to its time-out, then names the holder and exits 3 without sending;
// one that waits long enough sends once the first is done.
TEST_F(VqxHost, ASecondHostOnThePortWaitsForItOrNamesTheHolder)
{
    auto first = run({"--timeout", "30000", "D0 00 00 00"});
    ASSERT_EQ(terminal_read(8).size(), 8u); // the first holds the port now

    auto refused = run({"--timeout", "300", "D0 01 00 00"});
    EXPECT_EQ(refused->wait(20000), 3) << refused->err();
    EXPECT_NE(refused->err().find("in use by process " + std::to_string(first->pid())),
              std::string::npos)
        << refused->err();
    EXPECT_NE(refused->err().find("vqx-host"), std::string::npos) << refused->err();
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0); // the refused one sent nothing

    auto patient = run({"--timeout", "20000", "D0 01 00 00"});
    EXPECT_EQ(poll(&p, 1, 300), 0); // it waits for the port
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(first->wait(20000), 0) << first->err();
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x9F, 0x0F}));
    EXPECT_EQ(patient->wait(20000), 0) << patient->err();
    EXPECT_EQ(patient->out(), "> D0 01 00 00\n9F 0F\n");

    // --wait-link before the port is there (a simulator links it once its
    // devices are up): the port is locked as soon as it comes.
    char dir[] = "/tmp/vqx-host-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string later = std::string(dir) + "/ttyGS0";
    ChildProcess waiting({built_program("vqx-host"), "--port", later, "--wait-link", "30000"});
    ASSERT_EQ(poll(&p, 1, 300), 0);
    ASSERT_EQ(symlink(port_.c_str(), later.c_str()), 0);
    ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0x7F, 0x00, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x6D, 0x00}));
    ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    auto second = run({"--timeout", "300", "D0 00 00 00"});
    EXPECT_EQ(second->wait(20000), 3) << second->err();
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(waiting.wait(20000), 0) << waiting.err();
    unlink(later.c_str());
    rmdir(dir);
}

// A late answer written in two parts, the second within the port's quiet
// time after the first, is read away whole: none of it passes for the
// answer.
TEST_F(VqxHost, AStaleBlockWrittenInTwoPartsIsReadAwayWhole)
{
    using namespace std::chrono;
    const Bytes late = block(0x01, 0x00, {0x9F, 0x41});
    const auto half = late.begin() + (long)late.size() / 2;
    auto unread = [&] {
        int n = -1;
        ioctl(slave_, FIONREAD, &n);
        return n;
    };
    // The rest comes 60 ms after the tool read the first part, within the
    // 100 ms of quiet it waits for. A run that the machine's load held up
    // until the quiet time may have passed proves nothing: it is run again.
    for (int attempt = 0; attempt < 5; attempt++) {
        terminal_write(Bytes(late.begin(), half));
        auto unread_seen = steady_clock::now(); // the tool has not read it by then
        auto tool = run({"--timeout", "5000", "D0 00 00 00"});
        for (;;) {
            const auto checked = steady_clock::now();
            ASSERT_LT(checked - unread_seen, seconds(5)) << "the tool read nothing";
            if (unread() == 0)
                break;
            unread_seen = checked;
            std::this_thread::sleep_for(milliseconds(1));
        }
        std::this_thread::sleep_for(milliseconds(60));
        terminal_write(Bytes(half, late.end()));
        if (steady_clock::now() - unread_seen >= milliseconds(95)) {
            tool->kill(SIGKILL);
            tool->wait(5000);
            tcflush(master_, TCIOFLUSH);
            tcflush(slave_, TCIOFLUSH);
            continue;
        }
        EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00}));
        terminal_write(block(0x01, 0x00, {0x90, 0x00}));
        EXPECT_EQ(tool->wait(10000), 0) << tool->err();
        EXPECT_EQ(tool->out(), "stale: " + spaced(late) + "\n> D0 00 00 00\n90 00\n");
        return;
    }
    FAIL() << "the machine was too busy to write the second part in time";
}

// --put and --get wait for a port in use like every other mode, and send
// once it is free.
TEST_F(VqxHost, PutAndGetWaitForThePortInUse)
{
    char local[] = "/tmp/vqx-host-file-XXXXXX";
    int f = mkstemp(local);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "x", 1), 1);
    close(f);
    const std::vector<std::string> modes[] = {{"--put", local}, {"--get", "emv.cfg", local}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode[0]);
        int holder = open(port_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        std::vector<std::string> args = {"--timeout", "20000"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto tool = run(args);
        struct pollfd p = {master_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0); // nothing sent while the port is in use
        EXPECT_TRUE(tool->running()) << tool->err();
        close(holder);
        const Bytes first = terminal_read(2);
        EXPECT_EQ(first, (Bytes{0x01, 0x00})) << tool->err();
        tool->kill(SIGKILL);
        EXPECT_EQ(tool->wait(5000), 128 + SIGKILL);
        uint8_t rest[512];
        while (poll(&p, 1, 0) == 1 && read(master_, rest, sizeof rest) > 0) {
        }
    }
    unlink(local);
}

// --get into a folder that is not there yet makes it, as the user who named
// the file expects: the file lands whole where it was named.
TEST_F(VqxHost, GetMakesTheFoldersAboveTheFile)
{
    char dir[] = "/tmp/vqx-host-get-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string local = std::string(dir) + "/export/keys/temp-keyload.crt";
    const std::string name = "temp-keyload.crt";
    auto tool = run({"--timeout", "20000", "--get", name, local});
    ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0x00, 0xA6, 0x00, 0x00}));
    Bytes listing = {0xE1, (uint8_t)(name.size() + 3), 0xDF, 0x0D, (uint8_t)name.size()};
    listing.insert(listing.end(), name.begin(), name.end());
    listing.insert(listing.end(), {0x90, 0x00});
    terminal_write(block(0x01, 0x00, listing));
    ASSERT_EQ(terminal_read(name.size() + 9).size(), name.size() + 9); // the select
    // MD5("hello") = 5d41402abc4b2a76b9719d911017c592
    Bytes fci = {0x6F, 0x17, 0x80, 0x01, 0x05, 0xDF, 0xA3, 0x04, 0x10, 0x5D, 0x41, 0x40, 0x2A,
                 0xBC, 0x4B, 0x2A, 0x76, 0xB9, 0x71, 0x9D, 0x91, 0x10, 0x17, 0xC5, 0x92, 0x90, 0x00};
    terminal_write(block(0x01, 0x00, fci));
    ASSERT_EQ(terminal_read(9), block(0x01, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x05}));
    terminal_write(block(0x01, 0x00, {'h', 'e', 'l', 'l', 'o', 0x90, 0x00}));
    EXPECT_EQ(tool->wait(20000), 0) << tool->err();
    std::ifstream in(local);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    unlink(local.c_str());
    rmdir((std::string(dir) + "/export/keys").c_str());
    rmdir((std::string(dir) + "/export").c_str());
    rmdir(dir);
}

// An unsolicited message of more than 252 data bytes comes as a chain (PCB
// 41 while more follows, 40 on the last block), as the card status message
// of a long swipe does: it is joined and printed as one message, by a
// listener and by a command waiting for its answer alike.
TEST_F(VqxHost, ChainedUnsolicitedMessagesAreJoined)
{
    // E1 { 48 (2), 5F21 (n) }: 300 data bytes.
    Bytes data = {0xE1, 0x82, 0x01, 0x28, 0x48, 0x02, 0x00, 0x03, 0x5F, 0x21, 0x82, 0x01, 0x1F};
    while (data.size() < 300)
        data.push_back((uint8_t)('A' + data.size() % 26));
    Bytes last(data.begin() + 254, data.end());
    last.insert(last.end(), {0x90, 0x00});
    const Bytes chain[] = {block(0x01, 0x41, Bytes(data.begin(), data.begin() + 254)),
                           block(0x01, 0x40, last)};
    const std::string shown = "unsolicited 90 00\n  E1\n    48 (2): 00 03\n    5F 21 (287): ";

    auto listener = run({"--listen"});
    ASSERT_TRUE(listener->ok());
    for (const Bytes &b : chain)
        terminal_write(b);
    terminal_write(powered_on()); // and the link goes on
    EXPECT_TRUE(wait_until(
        [&] { return listener->out().find("Device powered on") != std::string::npos; }, 5000))
        << listener->out() << listener->err();
    EXPECT_NE(listener->out().find(shown), std::string::npos) << listener->out();
    listener->kill(SIGTERM);
    EXPECT_EQ(listener->wait(20000), 0) << listener->err();

    auto command = run({"--timeout", "30000", "D0 00 00 00"});
    ASSERT_EQ(terminal_read(8).size(), 8u);
    for (const Bytes &b : chain)
        terminal_write(b);
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(command->wait(20000), 0) << command->err();
    EXPECT_NE(command->out().find("> D0 00 00 00\n" + shown), std::string::npos)
        << command->out();
    EXPECT_EQ(command->out().substr(command->out().size() - 6), "90 00\n") << command->out();
}

// D0 60 is answered with the card status message, sent unsolicited: the
// first card status message after it is its answer (printed as one), while
// other messages on the way -- a keyboard status message is template E1
// too -- stay unsolicited; after another command the same message is only
// unsolicited.
TEST_F(VqxHost, TheCardStatusMessageAnswersD060)
{
    const Bytes card_status = block(0x01, 0x40, {0xE1, 0x04, 0x48, 0x02, 0x03, 0x00, 0x90, 0x00});
    const Bytes key_status =
        block(0x01, 0x40, {0xE1, 0x05, 0xDF, 0xA2, 0x05, 0x01, 0x0D, 0x90, 0x00});
    struct Case {
        Bytes failed_status; // a card status message that could not be built
        const char *shown;
    } cases[] = {
        {{}, "90 00\n  E1\n    48 (2): 03 00\n"},
        {block(0x01, 0x40, {0x9F, 0xE6}), "9F E6\n"},
    };
    for (const Case &c : cases) {
        auto tool = run({"--timeout", "20000", "D0 60 01 00"});
        ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x60, 0x01, 0x00}));
        terminal_write(key_status);
        terminal_write(c.failed_status.empty() ? card_status : c.failed_status);
        EXPECT_EQ(tool->wait(20000), 0) << tool->err();
        EXPECT_EQ(tool->out(), std::string("> D0 60 01 00\n"
                                           "unsolicited 90 00\n"
                                           "  E1\n"
                                           "    DF A2 05 (1): 0D\n") +
                                   c.shown);
    }

    auto other = run({"--timeout", "20000", "D0 00 00 00"});
    ASSERT_EQ(terminal_read(8).size(), 8u);
    terminal_write(card_status);
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(other->wait(20000), 0) << other->err();
    EXPECT_EQ(other->out(), "> D0 00 00 00\nunsolicited 90 00\n  E1\n    48 (2): 03 00\n90 00\n");
}

// --trace shows each block sent and received in hex, with its time and
// length, on standard error; what the tool prints stays as it was.
TEST_F(VqxHost, TraceShowsEveryBlockInHex)
{
    auto tool = run({"--trace", "--timeout", "30000", "D0 00 00 00"});
    const Bytes sent = block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00});
    ASSERT_EQ(terminal_read(8), sent);
    const Bytes answer = block(0x01, 0x00, {0xE1, 0x03, 0x48, 0x01, 0x00, 0x90, 0x00});
    terminal_write(answer);
    EXPECT_EQ(tool->wait(20000), 0) << tool->err();
    const std::string err = tool->err();
    const size_t out_at = err.find("length=8\n " + spaced(sent) + "\n--\n");
    const size_t in_at = err.find("length=11\n " + spaced(answer) + "\n--\n");
    EXPECT_NE(out_at, std::string::npos) << err;
    EXPECT_NE(in_at, std::string::npos) << err;
    EXPECT_LT(out_at, in_at) << err;
    EXPECT_EQ(err.rfind("> 20", out_at), 0u) << err; // "> YYYY/MM/DD HH:MM:SS.UUUUUU"
    EXPECT_NE(err.find("\n< 20"), std::string::npos) << err;
    EXPECT_EQ(tool->out(), "> D0 00 00 00\n90 00\n  E1\n    48 (1): 00\n");
}

// --wait-link says after how long the link came up and shows the greeting
// the terminal sent while it did.
TEST_F(VqxHost, WaitLinkSaysWhenTheLinkCameUpAndShowsTheGreeting)
{
    auto tool = run({"--wait-link", "20000"});
    ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0x7F, 0x00, 0x00, 0x00}));
    terminal_write(powered_on());
    terminal_write(block(0x01, 0x00, {0x6D, 0x00}));
    ASSERT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(tool->wait(20000), 0) << tool->err();
    const std::string out = tool->out();
    unsigned ms = 0;
    char rest[2] = "";
    EXPECT_EQ(sscanf(out.c_str(), "link up after %u ms%1[\n]", &ms, rest), 2) << out;
    EXPECT_LT(ms, 20000u);
    EXPECT_NE(out.find("\nunsolicited 90 00\n  E6\n    C3 (1): 01\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Device powered on\""), std::string::npos) << out;
}

// --file - takes the commands from standard input and sends each as its line
// comes, all in one session; a bad line ends the run with status 2.
TEST_F(VqxHost, CommandsFromStandardInputGoAsTheirLinesCome)
{
    Session session(port_, "30000");
    ASSERT_GE(session.in, 0);
    ChildProcess &tool = *session.tool;
    auto send_line = [&](const std::string &line) { session.send_line(line); };
    exchange(session, "# status first\nD0 00 00 00\n", {0xD0, 0x00, 0x00, 0x00}, {0x90, 0x00});
    send_line("D0 01 00 00\n"); // the second line only after the first answer
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x01, 0x00, 0x00}));
    terminal_write(block(0x01, 0x00, {0x9F, 0x0F}));
    send_line("D0 0\n");
    close(session.in);
    session.in = -1;
    EXPECT_EQ(tool.wait(20000), 2) << tool.err();
    EXPECT_EQ(tool.out(), "> D0 00 00 00\n90 00\n> D0 01 00 00\n9F 0F\n");
    EXPECT_NE(tool.err().find("-:4: odd number of hex digits"), std::string::npos) << tool.err();
}

// A host that holds the port without the lock (a raw program that opened
// it) reads from the same stream as vqx-host: the tool refuses to share the
// port, names that process and exits 3 without sending, as for a second
// vqx-host. Not holders: the terminal's end (the process that holds the
// pseudo-terminal's master keeps one descriptor of the port, as the
// simulator's relay does), a copy of that descriptor in a child between its
// fork and its exec, and a vqx-host waiting for the lock.
TEST_F(VqxHost, AHostBesideWithoutTheLockIsRefused)
{
    enum Other {
        kRawProcess,        // another program opened the port
        kRawInRelayProcess, // a second descriptor in the master's own process
        kRelayCopyInChild,  // a forked child holds a copy of the master process's descriptor
    };
    struct Case {
        Other other;
        bool refused;
    } cases[] = {
        {kRawProcess, true},
        {kRawInRelayProcess, true},
        {kRelayCopyInChild, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.other);
        std::unique_ptr<ChildProcess> raw;
        int raw_fd = -1, go[2] = {-1, -1}, ready[2] = {-1, -1};
        pid_t child = -1;
        long holder = getpid();
        if (c.other == kRawProcess) {
            raw = std::make_unique<ChildProcess>(std::vector<std::string>{
                "/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 600", port_});
            const std::string fd3 = "/proc/" + std::to_string(raw->pid()) + "/fd/3";
            ASSERT_TRUE(wait_until(
                [&] {
                    char target[256] = "";
                    return readlink(fd3.c_str(), target, sizeof target - 1) > 0 && port_ == target;
                },
                5000));
            holder = raw->pid();
        } else if (c.other == kRawInRelayProcess) {
            raw_fd = open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(raw_fd, 0);
        } else {
            ASSERT_EQ(pipe(go), 0);
            ASSERT_EQ(pipe(ready), 0);
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) { // keeps its copy of slave_, not the master
                close(master_);
                close(go[1]);
                char b = 0;
                if (write(ready[1], &b, 1) == 1 && read(go[0], &b, 1) >= 0)
                    _exit(0);
                _exit(1);
            }
            char b;
            ASSERT_EQ(read(ready[0], &b, 1), 1);
        }
        auto tool = run({"--timeout", "300", "D0 00 00 00"});
        if (c.refused) {
            EXPECT_EQ(tool->wait(20000), 3) << tool->err();
            EXPECT_NE(tool->err().find("is in use by process " + std::to_string(holder) + " ("),
                      std::string::npos)
                << tool->err();
            EXPECT_NE(tool->err().find("without the port's lock"), std::string::npos) << tool->err();
            struct pollfd p = {master_, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0); // nothing was sent
        } else {
            EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00})) << tool->err();
            terminal_write(block(0x01, 0x00, {0x90, 0x00}));
            EXPECT_EQ(tool->wait(20000), 0) << tool->err();
        }
        if (raw_fd >= 0)
            close(raw_fd);
        if (child > 0) {
            close(go[1]);
            waitpid(child, nullptr, 0);
            for (int fd : {go[0], ready[0], ready[1]})
                close(fd);
        }
    }

    // A raw host that leaves while the tool waits for the port: the command
    // goes once it is gone.
    ChildProcess raw({"/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 600", port_});
    const std::string fd3 = "/proc/" + std::to_string(raw.pid()) + "/fd/3";
    ASSERT_TRUE(wait_until([&] { return access(fd3.c_str(), F_OK) == 0; }, 5000));
    auto patient = run({"--timeout", "20000", "D0 00 00 00"});
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0); // it waits for the port
    raw.kill(SIGKILL);
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x00, 0x00, 0x00})) << patient->err();
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(patient->wait(20000), 0) << patient->err();
}

// A session of commands from standard input looks for a host beside it
// before each command: one that opened the port without the lock between
// two commands ends the run with status 3 before the second is sent. A
// vqx-host waiting for the lock meanwhile is no such host.
TEST_F(VqxHost, AHostThatComesBesideASessionEndsItBeforeTheNextCommand)
{
    Session session(port_, "500");
    ASSERT_GE(session.in, 0);
    ChildProcess &tool = *session.tool;
    exchange(session, "D0 00 00 00\n", {0xD0, 0x00, 0x00, 0x00}, {0x90, 0x00});

    // A second vqx-host waits for the lock: listed as a waiter, it holds
    // the port open meanwhile.
    struct stat st;
    ASSERT_EQ(stat(port_.c_str(), &st), 0);
    auto waiter = run({"--timeout", "30000", "D0 02 00 00"});
    char inode[64];
    snprintf(inode, sizeof inode, ":%lu ", (unsigned long)st.st_ino);
    const std::string waiting = " " + std::to_string(waiter->pid()) + " ";
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);)
                if (line.find("->") != std::string::npos && line.find(waiting) != std::string::npos &&
                    (line + " ").find(inode) != std::string::npos)
                    return true;
            return false;
        },
        5000));
    exchange(session, "D0 01 00 00\n", {0xD0, 0x01, 0x00, 0x00}, {0x9F, 0x0F});

    // A raw host opens the port: the next command is not sent.
    int raw = open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    session.send_line("D0 00 00 00\n");
    EXPECT_EQ(tool.wait(20000), 3) << tool.err();
    EXPECT_NE(tool.err().find("in use by process " + std::to_string(getpid())), std::string::npos)
        << tool.err();
    EXPECT_EQ(tool.out(), "> D0 00 00 00\n90 00\n> D0 01 00 00\n9F 0F\n");
    close(raw);
    // The waiter has the port to itself now.
    EXPECT_EQ(terminal_read(8), block(0x01, 0x00, {0xD0, 0x02, 0x00, 0x00})) << waiter->err();
    terminal_write(block(0x01, 0x00, {0x90, 0x00}));
    EXPECT_EQ(waiter->wait(20000), 0) << waiter->err();
}

} // namespace

namespace {

// A raw block: NAD FF, the PCB, the shortest BER length, the value.
Bytes raw_block(uint8_t pcb, const Bytes &value)
{
    Bytes b = {0xFF, pcb};
    size_t n = value.size();
    if (n < 0x80)
        b.push_back((uint8_t)n);
    else if (n <= 0xFF)
        b.insert(b.end(), {0x81, (uint8_t)n});
    else
        b.insert(b.end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

std::vector<std::string> hex_args(const Bytes &value)
{
    std::vector<std::string> args;
    for (uint8_t v : value) {
        char h[3];
        snprintf(h, sizeof h, "%02X", v);
        args.push_back(h);
    }
    return args;
}

} // namespace

// --raw frames the value with NAD FF, PCB E0 and its BER length (one byte up
// to 127, 81 up to 255, 82 above), and prints the FF E1 answer's value as a
// tree, whatever the length form of the answer.
TEST_F(VqxHost, RawRequestsAndTheirAnswers)
{
    for (size_t n : {5u, 127u, 128u, 255u, 256u}) {
        SCOPED_TRACE(n);
        Bytes value = {0xDF, 0xA4, 0x01};
        size_t data = n - 3 - (n - 3 > 0x80 ? (n - 3 > 0x100 ? 3 : 2) : 1);
        Bytes tail = raw_block(0x00, Bytes(data, 0x0A));
        value.insert(value.end(), tail.begin() + 2, tail.end());
        ASSERT_EQ(value.size(), n);
        std::vector<std::string> args = hex_args(value);
        args.insert(args.begin(), "--raw");
        auto tool = run(args);
        Bytes request = raw_block(0xE0, value);
        EXPECT_EQ(terminal_read(request.size()), request);
        Bytes card(n, 0x5A);
        Bytes answer = {0xDF, 0xA4, 0x03};
        Bytes inner = raw_block(0x00, card);
        answer.insert(answer.end(), inner.begin() + 2, inner.end());
        terminal_write(powered_on()); // unsolicited messages may come first
        terminal_write(raw_block(0xE1, answer));
        EXPECT_EQ(tool->wait(5000), 0) << tool->err();
        std::string out = tool->out();
        EXPECT_NE(out.find("raw\n  DF A4 03 (" + std::to_string(n) + "): 5A 5A"), std::string::npos)
            << out;
    }
}

TEST_F(VqxHost, ListenPrintsDeferredRawAnswers)
{
    auto tool = run({"--listen", "--raw", "DF", "A4", "01", "01", "06"});
    EXPECT_EQ(terminal_read(8), raw_block(0xE0, {0xDF, 0xA4, 0x01, 0x01, 0x06}));
    terminal_write(raw_block(0xE1, {0xDF, 0xA4, 0x04, 0x01, 0x40}));
    terminal_write(raw_block(0xE1, {0xDF, 0xA4, 0x03, 0x02, 0x0F, 0x01}));
    EXPECT_TRUE(wait_until([&] { return tool->out().find("0F 01") != std::string::npos; }, 5000));
    close(slave_);
    slave_ = -1;
    close(master_); // the terminal hangs up
    master_ = -1;
    EXPECT_EQ(tool->wait(5000), 0) << tool->err();
    EXPECT_EQ(tool->out(), "> raw DF A4 01 01 06\n"
                           "raw\n"
                           "  DF A4 04 (1): 40  \"@\"\n"
                           "raw\n"
                           "  DF A4 03 (2): 0F 01\n"
                           "link closed\n");
}

TEST_F(VqxHost, RawRequestsRefusedBeforeAnythingIsSent)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--raw"},
                                          {"--raw", "DF", "A4", "0"},
                                          {"--raw", "XY"},
                                          {"--raw", "DF", "--text", "x"}}) {
        auto tool = run(args);
        EXPECT_EQ(tool->wait(5000), 2) << args.back();
    }
    struct pollfd p = {master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0); // nothing was written
}
