/*
 * iAP1 identification, authentication and the data session against the
 * simulated phone, on a simulated terminal (co-processor, stand-in tools).
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "examples/made-for-apple/iap-comms.h"
#include "examples/made-for-apple/iap.h"
#include "examples/made-for-apple/rfcomm.h"
#include "made-for-apple/helper_iap.h"
#include "sim/sim_phone_iap1.h"
#include "src/helper_memory_scan.h"

namespace {

// The address recorded for each link; the connection file is later expected to hold exactly this
// text.
const char *const PEER = "AA:BB:CC:DD:EE:01";

// Takes a std::string rather than a C string, so a terminator appended by the caller is counted
// and copied as a byte of its own.
Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Byte i is (i * 13 + seed) modulo 256, so seed 1 gives 1, 14, 27 and so on. As 13 is odd, the
// values repeat only after 256 bytes, and a lost, doubled or reordered chunk shows up in a
// comparison unless it is shifted by a multiple of 256.
Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// Holds one phone, one link and one client around the iap_ functions. Those functions take no
// session argument, so whichever connection was recorded last is the one they work on; a test that
// loops over several links must record each of them before use.
class IapSession : public testing::Test {
protected:
    // Must run before iAP_idenfify: it records the accessory's end as the current connection and
    // hands the other end to the simulated phone. Any file or co-processor change that
    // identification should see has to be in place before identification, not before this call.
    void start(SimPhoneIap1::Options options = SimPhoneIap1::Options())
    {
        rfcomm_record_connection(link.accessory, PEER);
        phone = std::make_unique<SimPhoneIap1>(link.take_phone(), options);
    }

    /* Handles device packets until done holds; false when it never does. */
    bool pump_until(const std::function<bool()> &done, int packets = 40)
    {
        // The condition is checked before each read, so no packet is taken once it holds. Results
        // of the reads are ignored: a refused packet merely uses up one of the allowed packets,
        // and tests that care about a result call iap_receive_data themselves.
        for (int i = 0; i < packets && !done(); i++)
            iap_receive_data();
        // Checked once more because the last allowed packet may be the one that made it true.
        return done();
    }

    // Fatal assertions leave only this helper, not the calling test, which is why it returns void
    // and why a failure here is usually followed by further failures in the caller.
    void identify_and_authenticate()
    {
        ASSERT_EQ(iAP_idenfify(), 0);
        ASSERT_TRUE(pump_until([&] { return iap_get_auth() == 1; }));
        ASSERT_EQ(phone->state().auth_status, 0);
    }

    // The request comes from the phone and takes effect only when the accessory reads it, hence
    // the pumping before the status is expected to be 1.
    void open_session()
    {
        phone->open_session();
        ASSERT_TRUE(pump_until([] { return iap_get_data_session_status() == 1; }));
    }

    // Each entry is a pair of status and acknowledged command. Only acknowledgements of data
    // packets are counted, so those for opening a session or for authentication do not disturb the
    // totals. It is static and takes the state, so that wait_for conditions without captures can
    // use it.
    static int acks_of(const SimPhoneIap1::State &state, uint8_t status)
    {
        int n = 0;
        for (const auto &ack : state.accessory_acks)
            n += ack.second == IAP_CMD_IPOD_DATA && ack.first == status;
        return n;
    }
    int data_acks(uint8_t status) const { return acks_of(phone->state(), status); }

    static int link_of(const IapLink &l) { return l.accessory; }
    /* Nothing waits on the accessory's end of the link. */
    static bool link_drained(int fd)
    {
        // Zero queued bytes means that every packet sent so far has been read, including one that
        // got no acknowledgement. A failing ioctl counts as not drained, so a pump waiting on it
        // runs out of packets instead of passing.
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
    }

    /* Everything the client end has received so far. */
    Bytes client_received()
    {
        Bytes out;
        uint8_t buf[8192];
        ssize_t n;
        // MSG_DONTWAIT makes recv return -1 on an empty socket instead of blocking, which ends the
        // loop. The bytes are consumed, so a second call returns only what came after the first
        // and callers must append the pieces.
        while ((n = recv(client[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    // client[0] is the end given to iap_data_read and iap_data_write, client[1] plays the client.
    // A stream socket keeps no packet boundaries, so tests compare the joined bytes.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0); }
    void TearDown() override
    {
        // The phone goes first, while the link and the terminal still exist; those are members and
        // are destroyed only after TearDown returns.
        phone.reset();
        close(client[0]);
        close(client[1]);
    }

    // Members are destroyed in reverse order of declaration, so the terminal outlives the link,
    // and the link outlives the phone. Keep this order when adding members.
    IapTerminal terminal;
    IapLink link;
    std::unique_ptr<SimPhoneIap1> phone;
    int client[2] = {-1, -1};
};

/* ---- Identification ---- */

TEST_F(IapSession, StartIdpsRefusedNineTimesThenAccepted)
{
    // Nine refusals and one acceptance make ten attempts, the last one allowed; the next test
    // shows that a tenth refusal ends it.
    SimPhoneIap1::Options options;
    options.refuse_start_idps = 9;
    options.authenticate = false;
    start(options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(iap_get_idps(), 1);
    EXPECT_EQ(phone->state().start_idps, 10);
}

// Pins the upper bound of the retries: after ten refusals there is no eleventh attempt,
// identification returns 1 and the IDPS state stays 0. The 4 in the first message is the status
// the phone gave.
TEST_F(IapSession, StartIdpsRefusedTenTimesFails)
{
    SimPhoneIap1::Options options;
    options.refuse_start_idps = 10;
    start(options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iap_get_idps(), 0);
    EXPECT_EQ(phone->state().start_idps, 10);
    EXPECT_NE(log.find("iAP Error:: iAP_idenfify :Failure reported from Apple device 4\n"),
              std::string::npos);
    EXPECT_NE(log.find("iAP Error:: iAP_idenfify :Could not connect to Apple device\n"),
              std::string::npos);
}

int stop_checks = 0;
// Returns 0 on the first two calls and 1 from the third on. As it is asked before each attempt,
// exactly two attempts reach the phone although ten refusals are configured.
int stop_after_two()
{
    return ++stop_checks > 2;
}

TEST_F(IapSession, StopCheckEndsIdentificationBetweenAttempts)
{
    SimPhoneIap1::Options options;
    options.refuse_start_idps = 10;
    start(options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(stop_after_two), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(phone->state().start_idps, 2);
}

// Here the start and the tokens are accepted and only the final status is bad, so the check covers
// the last step: a nonzero status must leave the IDPS state at 0.
TEST_F(IapSession, EndIdpsStatusOtherThanZeroFails)
{
    SimPhoneIap1::Options options;
    options.idps_status = 4;
    start(options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "iAP Error:: iAP_idenfify :Error received from end IDPS command 4\n"),
              std::string::npos);
    EXPECT_EQ(iap_get_idps(), 0);
}

TEST_F(IapSession, MaximumPayloadFollowsTheDevice)
{
    SimPhoneIap1::Options options;
    options.max_payload = 4100;
    options.authenticate = false;
    start(options);
    ASSERT_EQ(iAP_idenfify(), 0);
    EXPECT_EQ(iAP_get_max_payload(), 4100);
}

/* The token list of the simulated terminal, written out from the token table. */
Bytes reference_tokens()
{
    // The first byte is the number of tokens, 0x0C for twelve. Each token begins with a length
    // that leaves out the length byte itself: the name token has 0x0E, which is 3 bytes of type,
    // subtype and info type plus the 10 characters of the name and its terminator. Changing a text
    // therefore means changing its length byte too.
    std::vector<Bytes> parts = {
        hex_bytes("0C"),
        hex_bytes("0C 00 00  01 00  00 00 00 02  00 00 02 00"),
        hex_bytes("0A 00 01  00 00 00 00 00 00 02 00"),
        hex_bytes("0E 00 02 01"), text_bytes(std::string("VQX Reader") + '\0'),
        hex_bytes("06 00 02 04  03 0C 00"),
        hex_bytes("06 00 02 05  00 0D 00"),
        hex_bytes("11 00 02 06"), text_bytes(std::string("Tavix Systems") + '\0'),
        hex_bytes("07 00 02 07"), text_bytes(std::string("R13") + '\0'),
        hex_bytes("14 00 02 08"), text_bytes(std::string("0000000012345678") + '\0'),
        hex_bytes("05 00 02 09  10 00"),
        hex_bytes("07 00 02 0C  00 00 00 00"),
        hex_bytes("15 00 04 01"), text_bytes(std::string("com.tavix.payment") + '\0'),
        hex_bytes("0D 00 05"), text_bytes(std::string("E4E0E8C5A6") + '\0'),
    };
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares the complete list byte for byte, and the complete output, so an additional message
// fails the test as well. The protocol length of 17 leaves out the terminator.
TEST_F(IapSession, TokenListOfTheSimulatedTerminal)
{
    SimPhoneIap1::Options options;
    options.authenticate = false;
    start(options);
    testing::internal::CaptureStdout();
    ASSERT_EQ(iAP_idenfify(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "iAP Error:: iap_construct_fid_token_message :No iAP protocol string set, "
              "reverting to default\n");
    EXPECT_EQ(phone->state().fid_tokens, reference_tokens());
    char protocol[64];
    EXPECT_EQ(iap_get_proto_string(protocol, sizeof protocol), 17);
    EXPECT_STREQ(protocol, IAP_DEFAULT_PROTOCOL);
}

/* The tokens of a list: (subtype, info type) each; info type 0 for the rest. */
std::vector<std::pair<int, int>> tokens_of(const Bytes &list)
{
    std::vector<std::pair<int, int>> out;
    // Starts behind the count byte. At each token, offset 0 is the length, 2 the subtype and 3 the
    // info type, and the next token lies 1 + length further: the first one at 1 with length 12
    // leads to 14. The list must be well formed, since the offsets are not checked against its
    // end.
    size_t at = 1;
    while (at < list.size()) {
        int subtype = list[at + 2];
        out.push_back({subtype, subtype == 2 ? list[at + 3] : 0});
        at += 1 + list[at];
    }
    return out;
}

// One unreadable value must not fail the list: its token is dropped, the others keep their order,
// and a message names the cause. The model is the exception with a second effect, because the
// hardware version is taken from it and falls back to 01 00 00.
TEST_F(IapSession, TokensLeftOutWhenAValueCannotBeRead)
{
    struct Case {
        const char *name;
        std::function<void(IapTerminal &)> fault;
        std::pair<int, int> missing;
        const char *log;
        const char *hw; /* the hardware version token's bytes */
    } cases[] = {
        {"co-processor", [](IapTerminal &t) { t.copro->fail_open(ENODEV); }, {0, 0},
         "Failed to get co pro info\n", "00 0D 00"},
        {"name", [](IapTerminal &t) { t.write_file("/var/lib/vqx-sim/hciconfig.exit", "1"); },
         {2, 1}, "Failed to get Bluetooth name\n", "00 0D 00"},
        {"model", [](IapTerminal &t) {
             t.write_file("/proc/cpuinfo", "Serial : 0000000012345678\nSoftware : 3-12\n");
         },
         {2, 7}, "Failed to get hardware model string\n", "01 00 00"},
        {"serial", [](IapTerminal &t) {
             t.write_file("/proc/cpuinfo", "Hardware : R13\nSoftware : 3-12\n");
         },
         {2, 8}, "Failed to get serial number.\n", "00 0D 00"},
    };
    std::vector<std::pair<int, int>> all = tokens_of(reference_tokens());
    for (const Case &c : cases) {
        // A fresh terminal hides the fixture's in this scope, so the fault of one case cannot
        // reach the next.
        IapTerminal terminal;
        c.fault(terminal);
        uint8_t list[IAP_FID_BUFFER_SIZE];
        int size = sizeof list;
        testing::internal::CaptureStdout();
        ASSERT_EQ(iap_construct_fid_token_message(list, &size), 0) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        Bytes got(list, list + size);
        std::vector<std::pair<int, int>> expected;
        // Filtering the reference list keeps its order, so the comparison finds reordered tokens
        // as well as missing or surplus ones.
        for (const auto &t : all)
            if (t != c.missing)
                expected.push_back(t);
        EXPECT_EQ(tokens_of(got), expected) << c.name;
        // The count byte must follow the dropped token, from twelve to eleven.
        EXPECT_EQ(got[0], 11) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        Bytes hw = hex_bytes("06 00 02 05");
        Bytes hw_value = hex_bytes(c.hw);
        hw.insert(hw.end(), hw_value.begin(), hw_value.end());
        // Searched for by its bytes because its position shifts when an earlier token is missing.
        EXPECT_NE(std::search(got.begin(), got.end(), hw.begin(), hw.end()), got.end())
            << c.name;
    }
}

TEST_F(IapSession, TokenListThatCannotBeBuiltFailsIdentification)
{
    /* The list of the simulated terminal with a model of m and a serial of s
     * characters is 132 + m + s bytes; a token holds at most 255. */
    struct Case {
        // With a 3 character model and the usual 16 character serial the formula gives 151 bytes.
        // The first pair of cases tests the single token: 3 header bytes, 251 digits and a
        // terminator make 255, one digit more makes 256. The second pair keeps the serial at its
        // longest and tests the whole list: 132 + 129 + 251 is 512 and accepted, 513 is refused.
        size_t model, serial;
        int result;
    } cases[] = {{3, 251, 0}, {3, 252, 1}, {129, 251, 0}, {130, 251, 1}};
    for (const Case &c : cases) {
        IapTerminal terminal;
        terminal.write_file("/proc/cpuinfo", "Hardware : " + std::string(c.model, 'M') +
                                                 "\nSerial : " + std::string(c.serial, '7') +
                                                 "\nSoftware : 3-12\n");
        uint8_t list[IAP_FID_BUFFER_SIZE];
        int size = sizeof list;
        testing::internal::CaptureStdout();
        EXPECT_EQ(iap_construct_fid_token_message(list, &size), c.result)
            << c.model << " " << c.serial;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(static_cast<size_t>(size), 132 + c.model + c.serial);
        } else {
            EXPECT_NE(log.find("iap_construct_fid_token_message :FID token"), std::string::npos)
                << log;
        }
    }
}

// A serial of 300 digits cannot be put into a token. Unlike an unreadable value, which is left
// out, this ends identification, and the empty token record shows that no partial list was sent to
// the phone.
TEST_F(IapSession, OverlongTokenFailsIdentificationBeforeTheTokensGo)
{
    terminal.write_file("/proc/cpuinfo", "Hardware : R13\nSerial : " + std::string(300, '7') +
                                             "\nSoftware : 3-12\n");
    start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("iAP Error:: iAP_idenfify :FID token list cannot be built\n"),
              std::string::npos);
    EXPECT_TRUE(phone->state().fid_tokens.empty());
    EXPECT_EQ(iap_get_idps(), 0);
}

// The list is a count followed by acknowledgements, each with a length, two type bytes and a
// status; info and protocol tokens add one byte saying which one is meant. In 04 00 02 01 07 the
// code is 1 and the info token 7. The type bytes are read as one number, so 01 00 is reported as
// 256.
TEST(IapTokens, AcknowledgementChecks)
{
    struct Case {
        const char *name;
        const char *acks;
        const char *log; /* "" when accepted */
    } cases[] = {
        {"all accepted", "03  03 00 00 00  04 00 02 00 01  04 00 04 00 01", ""},
        {"none", "00", ""},
        {"identify refused", "01  03 00 00 05", "Problem with command 0x0, Code 0x05\n"},
        {"bundle seed refused", "01  03 00 05 02", "Problem with command 0x5, Code 0x02\n"},
        {"info refused", "01  04 00 02 01 07", "Problem with info token 0x7, Code 0x01\n"},
        {"protocol refused", "01  04 00 04 02 01", "Problem with protocol 0x1, Code 0x02\n"},
        {"identify size", "01  04 00 00 00 00", "Invalid token size for token 0x0\n"},
        {"info size", "01  03 00 02 00", "Invalid token size for token 0x2\n"},
        {"subtype 3", "01  03 00 03 00", "Unsupported token received: 3\n"},
        {"subtype 6", "01  03 00 06 00", "Unsupported token received: 6\n"},
        {"type 1", "01  03 01 00 00", "Unsupported token received: 256\n"},
        {"count beyond", "02  03 00 00 00", "Token acknowledgement 1 lies beyond the payload\n"},
        {"size beyond", "01  05 00 00 00", "Token acknowledgement 0 lies beyond the payload\n"},
        {"empty", "", "Empty token acknowledgement list\n"},
    };
    for (const Case &c : cases) {
        Bytes acks = hex_bytes(c.acks);
        testing::internal::CaptureStdout();
        // An empty list is passed as a null pointer with size 0, so the parser must reject it
        // before reading the count.
        int result = iAP_parse_fid_token_values(acks.empty() ? nullptr : acks.data(),
                                                static_cast<int>(acks.size()));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, *c.log ? 1 : 0) << c.name;
        // Compares the whole output, so acceptance must be silent and a refusal must print exactly
        // one message.
        EXPECT_EQ(log, *c.log ? std::string("iAP Error:: iAP_parse_fid_token_values :") + c.log
                              : std::string())
            << c.name;
    }
}

// The first acknowledgement accepts and the second refuses, so the parser has to go past the first
// one. Its status byte 03 comes before the info type 01, which is the order the message confirms.
TEST_F(IapSession, RefusedTokenFailsIdentification)
{
    SimPhoneIap1::Options options;
    options.replace_fid_acks = true;
    options.fid_acks = hex_bytes("02  03 00 00 00  04 00 02 03 01");
    start(options);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iAP_idenfify(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "iAP Error:: iAP_parse_fid_token_values :Problem with info token 0x1, Code "
                  "0x03\n"),
              std::string::npos);
    EXPECT_EQ(iap_get_idps(), 0);
}

TEST(IapSettings, ProtocolStringAndBundleSeed)
{
    // 63 characters is the longest protocol string. The getters return the length without the
    // terminator but need room for it, so a buffer of 63 is refused with -1 for a string of 63.
    EXPECT_EQ(iap_set_proto_string(std::string(63, 'p').c_str()), 0);
    char text[300];
    EXPECT_EQ(iap_get_proto_string(text, sizeof text), 63);
    EXPECT_EQ(iap_get_proto_string(text, 63), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap_set_proto_string(std::string(64, 'p').c_str()), 1);
    EXPECT_EQ(iap_set_proto_string(std::string(255, 'p').c_str()), 1);
    EXPECT_EQ(iap_set_proto_string(nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "iAP Error:: iap_set_proto_string :Protocol string too long\n"
              "iAP Error:: iap_set_proto_string :Protocol string too long\n"
              "iAP Error:: iap_set_proto_string :Invalid input parameter\n");
    // The three refused calls must have left the earlier string in place.
    EXPECT_EQ(iap_get_proto_string(text, sizeof text), 63);

    // A seed has exactly ten characters. The refused lengths of 12 and 9 come before the valid one
    // so that the default can still be read back afterwards; moving the valid call up would break
    // the next two checks.
    EXPECT_EQ(iap_set_bundle_seed_id("ABCDEFGHIJKL"), 1);
    EXPECT_EQ(iap_set_bundle_seed_id("ABCDEFGHI"), 1);
    EXPECT_EQ(iap_get_bundle_seed_id(text, sizeof text), 10);
    EXPECT_STREQ(text, "E4E0E8C5A6");
    EXPECT_EQ(iap_set_bundle_seed_id("ABCDEFGHIJ"), 0);
    EXPECT_EQ(iap_get_bundle_seed_id(text, 11), 10);
    EXPECT_STREQ(text, "ABCDEFGHIJ");
    EXPECT_EQ(iap_get_bundle_seed_id(text, 10), -1);
}

/* ---- Authentication ---- */

TEST_F(IapSession, AuthenticationWritesTheConnectionFile)
{
    start();
    identify_and_authenticate();
    std::string folder = terminal.root.path() + IAP_SETTINGS_DIR;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Compares all permission bits: the folder must be open to its owner and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream file(terminal.root.path() + IAP_CONNECTION_FILE_NAME);
    std::stringstream text;
    text << file.rdbuf();
    // The file holds the bare address, without a line end, so readers and tests can compare it
    // directly.
    EXPECT_EQ(text.str(), PEER);
    struct stat beside;
    // No file with the .new suffix may be left beside the connection file once authentication is
    // done.
    EXPECT_NE(stat((terminal.root.path() + IAP_CONNECTION_FILE_NAME + ".new").c_str(), &beside), 0);
    EXPECT_EQ(phone->state().certificate,
              Bytes(sim_copro_certificate_der,
                    sim_copro_certificate_der + sim_copro_certificate_der_len));
    // Each successful open of the co-processor must be matched by a close, however many opens
    // authentication needs.
    EXPECT_EQ(terminal.copro->closes(), terminal.copro->successful_opens());
    EXPECT_EQ(terminal.copro->open_descriptors(), 0);
}

// A connection file from an earlier device is put there first, so the test can tell an untouched
// file from one that was rewritten or removed.
TEST_F(IapSession, FlippedSignatureBitIsRefusedAndTheFileLeft)
{
    terminal.write_file(IAP_CONNECTION_FILE_NAME, "11:22:33:44:55:66");
    SimPhoneIap1::Options options;
    options.flip_signature_bit = true;
    start(options);
    ASSERT_EQ(iAP_idenfify(), 0);
    EXPECT_TRUE(pump_until([&] { return phone->state().auth_status >= 0 && iap_get_auth() == 0 &&
                                        phone->state().signatures == 1; }));
    // The condition above can hold as soon as the phone has decided, while its status packet still
    // waits on the link. Handling exactly one more packet makes the checks below about a status
    // that was read, not one that had not arrived.
    pump_until([] { return false; }, 1); /* the status packet */
    EXPECT_EQ(phone->state().auth_status, 8);
    EXPECT_EQ(iap_get_auth(), 0);
    std::ifstream file(terminal.root.path() + IAP_CONNECTION_FILE_NAME);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "11:22:33:44:55:66");
}

// A section carries at most 498 bytes, so 600 bytes become 498 and 102, while 996 must give two
// full sections and no empty third one. The last two header bytes are the section's index and the
// index of the last section: 0, 1 and then 1, 1 for two sections, and 0, 0 for a single one.
TEST_F(IapSession, CertificateSections)
{
    struct Case {
        size_t size;
        std::vector<size_t> sections;
    } cases[] = {{996, {498, 498}}, {600, {498, 102}}, {1, {1}}, {499, {498, 1}}};
    for (const Case &c : cases) {
        IapLink each;
        rfcomm_record_connection(each.accessory, PEER);
        SimPhoneIap1 peer(each.take_phone());
        terminal.copro->set_certificate(pattern(c.size));
        peer.send_command(IAP_CMD_GET_AUTH_INFO, {});
        testing::internal::CaptureStdout();
        // A single call must deliver the whole certificate, since the phone's state is read
        // straight after it.
        EXPECT_EQ(iap_receive_data(), 0) << c.size;
        testing::internal::GetCapturedStdout();
        SimPhoneIap1::State state = peer.state();
        EXPECT_EQ(state.section_sizes, c.sections) << c.size;
        EXPECT_EQ(state.certificate, pattern(c.size)) << c.size;
        for (size_t i = 0; i < state.section_headers.size(); i++)
            EXPECT_EQ(state.section_headers[i],
                      (Bytes{2, 0, static_cast<uint8_t>(i),
                             static_cast<uint8_t>(c.sections.size() - 1)}))
                << c.size;
    }
}

// The accepted request is 20 bytes of challenge and one more byte. The valid length comes last, so
// a signature count of 1 also proves that the two refused requests produced none, and the
// co-processor must have received the 20 bytes without the extra one.
TEST_F(IapSession, SignatureRequestNeedsTwentyOneBytes)
{
    SimPhoneIap1::Options options;
    options.authenticate = false;
    start(options);
    struct Case {
        size_t length;
        int result;
    } cases[] = {{20, 1}, {22, 1}, {21, 0}};
    for (const Case &c : cases) {
        phone->send_command(IAP_CMD_GET_AUTH_SIGNATURE, pattern(c.length));
        testing::internal::CaptureStdout();
        EXPECT_EQ(iap_receive_data(), c.result) << c.length;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result) {
            EXPECT_EQ(log, "iAP Error:: iap_receive_data :Invalid Data length for signature "
                           "challenge " + std::to_string(c.length) + "\n");
        }
    }
    EXPECT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) { return s.signatures == 1; }));
    EXPECT_EQ(terminal.copro->challenge(), pattern(20));
}

/* ---- The data session ---- */

TEST_F(IapSession, DataWithoutSessionIsAnsweredWithStatusFour)
{
    // Authentication alone does not admit data: the packet is answered with the no-session status
    // and nothing of it is kept for a client.
    start();
    identify_and_authenticate();
    phone->send_data(text_bytes("early"));
    ASSERT_TRUE(pump_until([&] { return data_acks(IAP_ACK_NO_SESSION) == 1; }));
    EXPECT_EQ(iap_data_ready(), 0);
}

TEST_F(IapSession, RepeatIsNeitherDeliveredTwiceNorAcknowledged)
{
    start();
    identify_and_authenticate();
    open_session();
    uint16_t id = phone->send_data(text_bytes("abc"));
    ASSERT_TRUE(pump_until([&] { return data_acks(0) == 1; }));
    // Sends the same packet again under the same id, as a phone does that missed the
    // acknowledgement.
    phone->send_raw(sim_iap1_encode(IAP_CMD_IPOD_DATA, id, {0x01, 0x02, 'a', 'b', 'c'}));
    // New data follows as a marker. Packets are handled in order, so once this one is acknowledged
    // the repeat has been dealt with. Had the repeat been acknowledged, the count could reach 2
    // too early, and the comparison of the delivered bytes would then miss "def".
    phone->send_data(text_bytes("def"));
    ASSERT_TRUE(pump_until([&] { return data_acks(0) == 2; }));
    EXPECT_EQ(data_acks(0), 2);
    while (iap_data_ready())
        ASSERT_GT(iap_data_write(client[0]), 0);
    EXPECT_EQ(client_received(), text_bytes("abcdef"));
}

TEST_F(IapSession, ReceiveBufferHoldsFourKilobytes)
{
    // Two packets of 2048 bytes fill the 4096 bytes exactly; with 2049 the total is 4097 and the
    // second packet does not fit.
    struct Case {
        size_t second;
        bool held; /* the second packet waits for the client */
    } cases[] = {{2048, false}, {2049, true}};
    for (const Case &c : cases) {
        IapLink each;
        rfcomm_record_connection(each.accessory, PEER);
        phone = std::make_unique<SimPhoneIap1>(each.take_phone());
        identify_and_authenticate();
        open_session();
        Bytes first = pattern(2048, 1), second = pattern(c.second, 2);
        phone->send_data(first);
        uint16_t id = phone->send_data(second);
        /* Both packets taken from the link; the acknowledgements follow. */
        ASSERT_TRUE(pump_until([&] { return link_drained(link_of(each)) && data_acks(0) >= 1; }));
        Bytes delivered;
        while (iap_data_ready()) {
            ASSERT_GT(iap_data_write(client[0]), 0);
            Bytes got = client_received();
            delivered.insert(delivered.end(), got.begin(), got.end());
        }
        // A packet that does not fit is left out as a whole, never cut: the client gets 2048
        // bytes, not 4096.
        EXPECT_EQ(delivered.size(), c.held ? 2048u : 2048u + c.second) << c.second;
        if (c.held) {
            EXPECT_EQ(phone->unacknowledged(), std::vector<uint16_t>{id});
            // The resend uses the same id. It must be taken as new, so a packet that was refused
            // for lack of room may not be remembered as already received.
            phone->resend_data(id);
            ASSERT_TRUE(pump_until([&] { return link_drained(link_of(each)) && iap_data_ready(); }));
            while (iap_data_ready())
                ASSERT_GT(iap_data_write(client[0]), 0);
            Bytes got = client_received();
            delivered.insert(delivered.end(), got.begin(), got.end());
        }
        Bytes expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(delivered, expected) << c.second;
        EXPECT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) { return acks_of(s, 0) == 2; }))
            << c.second;
        EXPECT_TRUE(phone->unacknowledged().empty());
        phone.reset();
        // Makes the library let go of this link before the next case records its own.
        iap_close_session();
    }
}

/* Data a phone sent that its client never read ends with the session,
 * whether the session is reset (the phone asks to identify again), closed
 * with the link or closed by the phone's command: it is wiped from the
 * receive buffer, and the next phone's client receives only its own data. */
TEST_F(IapSession, DataNotTakenEndsWithItsSession)
{
    struct Case {
        const char *what;
        std::function<void()> end;
    } cases[] = {
        {"reset", iap_reset_session},
        {"closed", iap_close_session},
        {"closed by the phone", [&] {
             phone->close_session();
             ASSERT_TRUE(pump_until([] { return iap_get_data_session_status() == 0; }));
         }},
    };
    /* A phone on the link, up to its open session. */
    auto phone_on = [&](IapLink &l) {
        rfcomm_record_connection(l.accessory, PEER);
        phone = std::make_unique<SimPhoneIap1>(l.take_phone());
        identify_and_authenticate();
        open_session();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            IapLink first;
            phone_on(first);
            /* Two packets: together they lie only in the receive buffer,
             * never in the one packet the framing holds. */
            const Bytes data = pattern(64, 9);
            phone->send_data(Bytes(data.begin(), data.begin() + 32));
            phone->send_data(Bytes(data.begin() + 32, data.end()));
            ASSERT_TRUE(pump_until([&] { return data_acks(0) == 2; }));
            ASSERT_EQ(iap_data_ready(), 1);
            // Shows first that the search finds the data while it is held; without this the later
            // check for its absence would prove nothing.
            ASSERT_TRUE(static_storage_holds(data.data() + 16, 32));
            c.end();
            EXPECT_EQ(iap_data_ready(), 0);
            // With nothing buffered, a write to the client returns 0 and puts no bytes on the
            // socket.
            EXPECT_EQ(iap_data_write(client[0]), 0);
            EXPECT_FALSE(static_storage_holds(data.data() + 16, 32)) << "left in memory";
            phone.reset();
            iap_close_session();
            // The descriptor was closed with the session and its number may be given to the next
            // link, so this object must no longer refer to it.
            first.accessory = -1;
        }
        IapLink second;
        phone_on(second);
        phone->send_data(text_bytes("phone B"));
        ASSERT_TRUE(pump_until([&] { return data_acks(0) == 1; }));
        while (iap_data_ready())
            ASSERT_GT(iap_data_write(client[0]), 0);
        // An exact match: a single leftover byte of the first phone's data in front of the text
        // would fail here.
        EXPECT_EQ(client_received(), text_bytes("phone B"));
        phone.reset();
        iap_close_session();
        second.accessory = -1;
    }
}

TEST_F(IapSession, ClientTakingOneByteAtATimeGetsEveryByteOnce)
{
    start();
    identify_and_authenticate();
    open_session();
    Bytes first = pattern(700, 3), second = pattern(500, 4);
    phone->send_data(first);
    phone->send_data(second);
    ASSERT_TRUE(pump_until([&] { return data_acks(0) == 2; }));

    /* A file whose size limit grows by one byte per write takes one byte at
     * each write. */
    std::string path = terminal.root.path() + "/tmp/client-data";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // A write at the size limit raises SIGXFSZ, which ends the process by default; ignored, it
    // becomes an ordinary write error that the assertion reports.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    size_t written = 0;
    while (iap_data_ready()) {
        // With 10 bytes written the limit is 11, so a write of all the remaining bytes is cut to
        // one. The library must then advance by the count actually written, not by the count it
        // offered.
        limit.rlim_cur = written + 1;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ASSERT_EQ(iap_data_write(file), 1);
        written++;
    }
    // The limit holds for the whole process and would cut the files of later tests. Only the soft
    // limit was lowered, so it may be raised to the hard one again.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    close(file);
    std::ifstream in(path, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(got, expected);
}

// The phone keeps its acknowledgement back, so the second read must return 0 and leave "world" in
// the client's socket. Nothing is lost: after the acknowledgement is released and handled, the
// same five bytes are read and sent.
TEST_F(IapSession, OneTransferToTheDeviceOutstanding)
{
    SimPhoneIap1::Options options;
    options.hold_data_acks = true;
    start(options);
    identify_and_authenticate();
    open_session();
    ASSERT_EQ(write(client[1], "hello", 5), 5);
    EXPECT_EQ(iap_data_read(client[0]), 5);
    ASSERT_EQ(write(client[1], "world", 5), 5);
    EXPECT_EQ(iap_data_read(client[0]), 0);
    // The phone works on its own side of the link, so its state is waited for before the packet
    // count is checked.
    ASSERT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) { return s.held_acks == 1; }));
    EXPECT_EQ(phone->state().data_packets, 1);
    phone->release_data_acks();
    ASSERT_EQ(iap_receive_data(), 0);
    EXPECT_EQ(iap_data_read(client[0]), 5);
    ASSERT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) { return s.data_packets == 2; }));
    EXPECT_EQ(phone->state().data, text_bytes("helloworld"));
}

TEST_F(IapSession, ClientDataFitsWhatThePacketCarries)
{
    struct Case {
        uint16_t max_payload;
        // With a payload of 506 the device's maximum decides, leaving 500 bytes for data. 4100 and
        // 8000 both give 4085, so beyond some size the accessory's own limit decides and a larger
        // device maximum changes nothing.
        int first_packet; /* data bytes the first packet carries */
    } cases[] = {{506, 500}, {4100, 4085}, {8000, 4085}};
    for (const Case &c : cases) {
        IapLink each;
        rfcomm_record_connection(each.accessory, PEER);
        SimPhoneIap1::Options options;
        options.max_payload = c.max_payload;
        phone = std::make_unique<SimPhoneIap1>(each.take_phone(), options);
        identify_and_authenticate();
        open_session();
        Bytes data = pattern(5000, 5);
        ASSERT_EQ(write(client[1], data.data(), data.size()), 5000);
        int sent = 0;
        bool first = true;
        while (sent < 5000) {
            int n = iap_data_read(client[0]);
            ASSERT_GT(n, 0) << c.max_payload;
            if (first) {
                EXPECT_EQ(n, c.first_packet) << c.max_payload;
            }
            first = false;
            sent += n;
            // Each further read needs the previous transfer acknowledged. After the last one there
            // is nothing left to send, so its acknowledgement stays unread.
            if (sent < 5000) {
                ASSERT_EQ(iap_receive_data(), 0); /* the device's acknowledgement */
            }
        }
        ASSERT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) {
            return s.data.size() == 5000;
        })) << c.max_payload;
        EXPECT_EQ(phone->state().data, data) << c.max_payload;
        phone.reset();
        iap_close_session();
    }
}

// Each payload lacks bytes its command needs. The refusal must come before any effect, so after
// every case the authentication, the session and the empty receive buffer are as they were.
TEST_F(IapSession, ShortDevicePayloadsAreRefusedBeforeUse)
{
    start();
    identify_and_authenticate();
    open_session();
    struct Case {
        uint8_t command;
        Bytes payload;
    } cases[] = {
        {IAP_CMD_IPOD_ACK, {0x00}},     {IAP_CMD_ACK_AUTH_STATUS, {}},
        {IAP_CMD_OPEN_DATA_SESSION, {0x01}}, {IAP_CMD_CLOSE_DATA_SESSION, {0x01}},
        {IAP_CMD_IPOD_DATA, {}},        {IAP_CMD_IPOD_DATA, {0x01}},
    };
    for (const Case &c : cases) {
        phone->send_command(c.command, c.payload);
        testing::internal::CaptureStdout();
        EXPECT_EQ(iap_receive_data(), 1) << int(c.command);
        std::string log = testing::internal::GetCapturedStdout();
        char expected[128];
        snprintf(expected, sizeof expected,
                 "iAP Error:: iap_receive_data :Payload of %zu bytes too short for command "
                 "0x%02x\n",
                 c.payload.size(), c.command);
        EXPECT_EQ(log, expected);
        EXPECT_EQ(iap_get_auth(), 1);
        EXPECT_EQ(iap_get_data_session_status(), 1);
        EXPECT_EQ(iap_data_ready(), 0);
    }
    /* Acknowledgements arrive in order: after the data's, none of the refused. */
    phone->send_data(text_bytes("x"));
    EXPECT_EQ(iap_receive_data(), 0);
    ASSERT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) {
        return s.accessory_acks.size() >= 2;
    }));
    // The complete list is compared, which leaves exactly the opening of the session and the final
    // data packet; an acknowledgement of a refused packet would stand between them.
    EXPECT_EQ(phone->state().accessory_acks,
              (std::vector<std::pair<uint8_t, uint8_t>>{{0, IAP_CMD_OPEN_DATA_SESSION},
                                                        {0, IAP_CMD_IPOD_DATA}}));
}

TEST_F(IapSession, CloseRequestIdentifyAndUnknownCommands)
{
    start();
    identify_and_authenticate();
    open_session();
    // The id is not that of the open session. This prints a message, yet the call returns 0 and
    // the session ends all the same.
    phone->send_command(IAP_CMD_CLOSE_DATA_SESSION, {0x09, 0x09});
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap_receive_data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error incorrect session ID\n");
    EXPECT_EQ(iap_get_data_session_status(), 0);
    phone->send_command(0x77, {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap_receive_data(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unrecognized packet received from Apple device\n");
    // A request to identify drops both the IDPS state and the authentication, so the accessory has
    // to start again from the beginning.
    phone->send_command(IAP_CMD_REQUEST_IDENTIFY, {});
    EXPECT_EQ(iap_receive_data(), 0);
    EXPECT_EQ(iap_get_idps(), 0);
    EXPECT_EQ(iap_get_auth(), 0);
}

TEST_F(IapSession, DataBothWaysUnderThePhonesFaults)
{
    SimPhoneIap1::Options options;
    options.garbage_before_packets = true;
    options.split_writes = true;
    options.repeat_data = true;
    options.max_payload = 1000;
    start(options);
    identify_and_authenticate();
    open_session();
    // Up runs from the client to the phone and down from the phone to the client; different seeds
    // keep one from passing for the other.
    const Bytes up = pattern(20000, 6), down = pattern(20000, 7);
    ASSERT_EQ(write(client[1], up.data(), up.size()), 20000);
    size_t down_sent = 0;
    Bytes delivered;
    bool awaiting = false; /* a transfer to the phone is unacknowledged */
    for (int pass = 0; pass < 5000; pass++) {
        if (delivered.size() == down.size() && phone->state().data.size() == up.size())
            break;
        // The phone sends its next chunk only when the last one is acknowledged: 28 chunks of 700
        // bytes and one of 400 make up the 20000.
        if (down_sent < down.size() && phone->unacknowledged().empty()) {
            size_t chunk = std::min<size_t>(700, down.size() - down_sent);
            phone->send_data(Bytes(down.begin() + static_cast<long>(down_sent),
                                   down.begin() + static_cast<long>(down_sent + chunk)));
            down_sent += chunk;
        }
        struct pollfd p[2] = {{link.accessory, POLLIN, 0}, {client[0], POLLIN, 0}};
        // While a transfer is outstanding only the link is polled. The client's socket still has
        // data to read, so polling it too would return at once each time and use up the passes
        // without progress.
        ASSERT_GE(poll(p, awaiting ? 1 : 2, 1000), 0);
        if (p[0].revents & POLLIN) {
            ASSERT_EQ(iap_receive_data(), 0);
            // Set after any packet, also one that carries data and not the acknowledgement. The
            // next read may therefore find the transfer still outstanding and return 0, which is
            // why the check on n below allows zero.
            awaiting = false;
        }
        if (!awaiting && (p[1].revents & POLLIN)) {
            int n = iap_data_read(client[0]);
            ASSERT_GE(n, 0);
            awaiting = true;
        }
        while (iap_data_ready())
            ASSERT_GT(iap_data_write(client[0]), 0);
        Bytes got = client_received();
        delivered.insert(delivered.end(), got.begin(), got.end());
    }
    // Equality in both directions shows that repeated packets were delivered once and that split
    // or garbage-led ones were put together correctly.
    EXPECT_EQ(delivered, down);
    EXPECT_EQ(phone->state().data, up);
    EXPECT_EQ(phone->state().rejected, 0);
}

// The packet begins but never completes. The read has to give up by itself with a result of 1, and
// none of the partial data may become ready for the client.
TEST_F(IapSession, PhoneStallingMidPacketEndsTheReadAtItsDeadline)
{
    start();
    identify_and_authenticate();
    open_session();
    phone->stall();
    phone->send_data(pattern(300));
    testing::internal::CaptureStdout();
    EXPECT_EQ(iap_receive_data(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "iAP comms Error: iap_read_packet :Select timed out\n");
    EXPECT_EQ(iap_data_ready(), 0);
}

TEST_F(IapSession, ClosingTheSessionClosesTheLinkOnce)
{
    start();
    identify_and_authenticate();
    EXPECT_EQ(current_bt_conections.load(), 1);
    iap_close_session();
    EXPECT_EQ(iap_get_idps(), 0);
    EXPECT_EQ(iap_get_bt_comm_port(), -1);
    EXPECT_EQ(current_bt_conections.load(), 0);
    // A second close finds no port and returns -1, and the connection count must not drop below
    // zero.
    EXPECT_EQ(iap_close(), -1);
    EXPECT_EQ(rfcomm_close(link.accessory), 0); /* closed already: not counted again */
    EXPECT_EQ(current_bt_conections.load(), 0);
    // The session has closed this descriptor already, so the link object must not keep its number.
    link.accessory = -1;
    // The phone sees the end of the link from its own side, which shows that the descriptor was
    // really closed and not only forgotten.
    EXPECT_TRUE(phone->wait_for([](const SimPhoneIap1::State &s) { return s.closed; }));
}

} // namespace
