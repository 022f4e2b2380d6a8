/*
 * iAP1 framing: packets as they go out, the checks of packets coming in, and
 * reading a packet from a link that splits, stalls, closes or babbles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "examples/made-for-apple/iap-comms.h"
#include "made-for-apple/helper_iap.h"
#include "sim/sim_phone_iap1.h"

namespace {

// Sends one command through the real send path and returns its result, 0 when the packet was
// written. An empty payload is passed as a null pointer with length 0. A nonzero `reply` makes the
// packet carry the ID of the last received packet instead of the own counter.
int send_command(int command, const Bytes &payload, int reply = 0)
{
    iap_packet packet{};
    packet.command = command;
    packet.payload = payload.empty() ? nullptr : payload.data();
    packet.payload_length = static_cast<int>(payload.size());
    packet.reply = reply;
    return iap_send_packet(&packet);
}

TEST(IapFraming, StartIdpsWithTransactionZeroIsSevenExactBytes)
{
    IapLink link;
    ASSERT_EQ(send_command(0x38, {}), 0);
    // The length 04 counts lingo, command and the two transaction bytes. The checksum brings the
    // sum from the length byte on to zero: 04 + 38 = 3C, and 100 - 3C = C4.
    EXPECT_EQ(link.phone_read_available(), hex_bytes("55 04 00 38 00 00 C4"));
}

// The length value is the payload plus 4. A payload of 247 gives 251 (FB), the last value in one
// byte; 248 gives 252, written as 00 and two bytes, 00 FC. 1000 gives 1004, or 03 EC.
TEST(IapFraming, LengthFormFollowsTheLengthValue)
{
    struct Case {
        size_t payload;
        const char *header; /* start and length bytes */
    } cases[] = {
        {0, "55 04"}, {247, "55 FB"}, {248, "55 00 00 FC"}, {1000, "55 00 03 EC"},
    };
    // It lives outside the loop because the expected IDs run on from 0 to 3 although each case
    // opens a new link.
    uint8_t id = 0; /* the counter advances with every packet sent */
    for (const Case &c : cases) {
        IapLink link;
        // The limit must be above 1004 for the largest case to be sent at all.
        iAP_set_max_payload(4096);
        Bytes payload(c.payload, 0xA5);
        ASSERT_EQ(send_command(0x42, payload), 0) << c.payload;
        Bytes header = hex_bytes(c.header);
        Bytes body = header;
        // Lingo, command, then the transaction ID with its high byte first.
        body.insert(body.end(), {0x00, 0x42, 0x00, id++});
        body.insert(body.end(), payload.begin(), payload.end());
        EXPECT_EQ(link.phone_read_available(), with_checksum(body)) << c.payload;
    }
}

// The maximum is compared with the payload plus the 4 bytes of lingo, command and transaction ID.
// With 506, a payload of 502 just fits and 503 does not; with 7, the edge lies between 3 and 4.
TEST(IapFraming, PacketBeyondTheMaximumPayloadWritesNothing)
{
    struct Case {
        uint16_t max;
        size_t payload;
        int result;
    } cases[] = {
        {506, 502, 0}, {506, 503, 1}, {7, 3, 0}, {7, 4, 1},
    };
    for (const Case &c : cases) {
        IapLink link;
        iAP_set_max_payload(c.max);
        testing::internal::CaptureStdout();
        EXPECT_EQ(send_command(0x42, Bytes(c.payload, 1)), c.result) << c.payload;
        std::string log = testing::internal::GetCapturedStdout();
        Bytes sent = link.phone_read_available();
        if (c.result == 0) {
            // The small form adds 7 bytes: start, length, the 4 counted bytes and the checksum.
            // The large form has two more length bytes, so 502 bytes of payload make 511 on the
            // wire.
            EXPECT_EQ(sent.size(), c.payload + (c.payload + 4 > 251 ? 9 : 7));
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(log, "iAP comms Error: iap_send_packet :Error packet is too big\n");
        }
    }
}

TEST(IapFraming, ReplyCarriesTheDeviceIdWhileTheOwnCounterAdvances)
{
    IapLink link;
    // The ID 0x1234 is far from the accessory's own counter, so the reply's ID cannot match by
    // chance.
    link.phone_write(sim_iap1_encode(0x14, 0x1234, {}));
    iap_packet received{};
    ASSERT_EQ(iap_receive_packet(&received), 0);
    EXPECT_EQ(received.command, 0x14);
    EXPECT_EQ(received.received_transaction_id, 0x1234);

    ASSERT_EQ(send_command(0x41, {0x00, 0x14}, 1), 0);
    ASSERT_EQ(send_command(0x38, {}), 0);
    // Both packets come back in one run of bytes, and the decoder takes them apart in the order
    // they were sent.
    Bytes sent = link.phone_read_available();
    SimIap1Decoder decoder;
    decoder.feed(sent.data(), sent.size());
    SimIap1Packet reply, own;
    ASSERT_TRUE(decoder.next(&reply));
    ASSERT_TRUE(decoder.next(&own));
    EXPECT_EQ(reply.transaction, 0x1234);
    EXPECT_EQ(own.transaction, 1); /* the reply's write advanced the counter */
}

TEST(IapFraming, TransmitTakesTheAnswerAndAdvancesTheCounter)
{
    IapLink link;
    // The simulated phone takes over the link's phone end and answers from there, so the transmit
    // calls below get real replies.
    SimPhoneIap1 phone(link.take_phone());
    iap_packet packet{};
    packet.command = 0x38;
    packet.expected_response = 0x02;
    ASSERT_EQ(iAP_transmit(&packet), 0);
    // The answer's payload is two bytes, the second being the command it answers.
    ASSERT_EQ(packet.response_payload_length, 2);
    EXPECT_EQ(packet.response_payload[1], 0x38);
    // The same packet structure is sent again and still gets a fresh ID, so the phone records 0
    // and then 1.
    ASSERT_EQ(iAP_transmit(&packet), 0);
    EXPECT_EQ(phone.state().accessory_ids, (std::vector<uint16_t>{0, 1}));
}

/* ---- Checks of received packets ---- */

struct CheckCase {
    const char *name;
    Bytes packet;
    // Only the part after the "iAP comms Error: function :" prefix, which the tests put in front.
    const char *log; /* "" when accepted */
};

// Appends a correct checksum, so a malformed packet is refused for the field under test and not
// for its checksum.
Bytes packet_of(const char *body_hex)
{
    return with_checksum(hex_bytes(body_hex));
}

// Flips the lowest bit of the last byte, the checksum. The packet must not be empty; the caller's
// copy stays as it was.
Bytes with_bad_checksum(Bytes packet)
{
    packet.back() ^= 0x01;
    return packet;
}

// A packet's size must be L + 3 in the small form and L + 5 in the large one. The large cases with
// L 2 and L 3 do agree with their sizes, 7 and 8 bytes, and are refused because L cannot cover the
// 4 bytes of lingo, command and transaction ID.
TEST(IapFraming, DeviceCommandChecks)
{
    const CheckCase cases[] = {
        {"smallest", packet_of("55 04 00 43 00 07"), ""},
        {"large form L + 5", packet_of("55 00 00 06 00 43 00 07 AA BB"), ""},
        {"six bytes", hex_bytes("55 04 00 43 00 07"), "Packet is too short\n"},
        {"no start", packet_of("54 04 00 43 00 07"), "Invalid data packet\n"},
        {"checksum", with_bad_checksum(packet_of("55 04 00 43 00 07")), "Checksum incorrect\n"},
        {"small length", packet_of("55 05 00 43 00 07"), "Invalid packet length\n"},
        {"large length", packet_of("55 00 00 07 00 43 00 07 AA BB"), "Invalid packet length\n"},
        {"large L 2", packet_of("55 00 00 02 00 43"), "Invalid packet length\n"},
        {"large L 3", packet_of("55 00 00 03 00 43 00"), "Invalid packet length\n"},
        {"lingo", packet_of("55 04 03 43 00 07"), "Unknown lingo: 03\n"},
    };
    for (const CheckCase &c : cases) {
        iap_packet packet{};
        testing::internal::CaptureStdout();
        int result = iap_check_command(c.packet.data(), static_cast<int>(c.packet.size()), &packet);
        std::string log = testing::internal::GetCapturedStdout();
        if (*c.log == 0) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(packet.command, 0x43) << c.name;
            EXPECT_EQ(packet.received_transaction_id, 7) << c.name;
            // A nonzero second byte marks the small form with 7 bytes around the payload; zero
            // marks the large form with 9. The 11-byte large case thus leaves a payload of 2.
            EXPECT_EQ(packet.response_payload_length, static_cast<int>(c.packet.size()) -
                                                          (c.packet[1] ? 7 : 9))
                << c.name;
        } else {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_EQ(log, std::string("iAP comms Error: iap_check_command :") + c.log) << c.name;
        }
    }
}

// Command 0x02 in place of the expected 0x12 is reported as an error acknowledgement when the
// packet has nine bytes: code 04, message 11. With one byte more it is just a wrong command,
// though its length and checksum are right.
TEST(IapFraming, AnswerChecks)
{
    /* The counter is 0: answers must carry transaction ID 0. */
    const CheckCase cases[] = {
        {"expected", packet_of("55 06 00 12 00 00 01 FA"), ""},
        {"large form", packet_of("55 00 00 06 00 12 00 00 01 FA"), ""},
        {"six bytes", hex_bytes("55 04 00 12 00 00"), "Packet is too short\n"},
        {"checksum", with_bad_checksum(packet_of("55 06 00 12 00 00 01 FA")), "Checksum incorrect\n"},
        {"length", packet_of("55 07 00 12 00 00 01 FA"), "Invalid length in response\n"},
        {"large L 2", packet_of("55 00 00 02 00 12"), "Invalid length in response\n"},
        {"large L 3", packet_of("55 00 00 03 00 12 00"), "Invalid length in response\n"},
        {"lingo", packet_of("55 06 0A 12 00 00 01 FA"), "Unknown lingo: 0a\n"},
        {"other command", packet_of("55 06 00 13 00 00 01 FA"), "Invalid response command\n"},
        {"ten-byte ack", packet_of("55 07 00 02 00 00 04 11 00"), "Invalid response command\n"},
        {"transaction", packet_of("55 06 00 12 00 01 01 FA"),
         "Incorrect transaction ID, was 1, expected 0\n"},
        {"error ack", packet_of("55 06 00 02 00 00 04 11"), "Error code is 04, to message 11\n"},
    };
    for (const CheckCase &c : cases) {
        const uint8_t *payload = nullptr;
        // Starts at -1 so that an accepted case passes only if the check has written the length.
        int length = -1;
        testing::internal::CaptureStdout();
        int result = iap_check_response_old(c.packet.data(), static_cast<int>(c.packet.size()),
                                            0x12, &payload, &length);
        std::string log = testing::internal::GetCapturedStdout();
        if (*c.log == 0) {
            EXPECT_EQ(result, 0) << c.name;
            // Stops the test before the payload is read if the length is wrong.
            ASSERT_EQ(length, 2) << c.name;
            EXPECT_EQ(payload[0], 0x01) << c.name;
            EXPECT_EQ(payload[1], 0xFA) << c.name;
        } else {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_EQ(log, std::string("iAP comms Error: iap_check_response_old :") + c.log)
                << c.name;
        }
    }
}

// This check runs after the send has advanced the counter, so it expects the counter minus one: at
// 1 it accepts ID 0 and refuses ID 1. `iap_check_response_old` compares with the counter as it
// stands.
TEST(IapFraming, LateAnswerCheckComparesWithTheIdBeforeTheCounter)
{
    IapLink link;
    ASSERT_EQ(send_command(0x38, {}), 0); /* the counter is now 1 */
    const Bytes answers[] = {packet_of("55 06 00 12 00 00 01 FA"),
                             packet_of("55 06 00 12 00 01 01 FA")};
    const int results[] = {0, 1};
    for (int i = 0; i < 2; i++) {
        const uint8_t *payload = nullptr;
        int length = 0;
        // Keeps the refused answer's error line out of the test output; the text is dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(iap_check_response(answers[i].data(), static_cast<int>(answers[i].size()), 0x12,
                                     &payload, &length),
                  results[i]);
        testing::internal::GetCapturedStdout();
    }
}

/* ---- Reading ---- */

int read_packet(unsigned timeout, Bytes *out, int capacity = IAP_BUFFER_SIZE)
{
    uint8_t *packet = nullptr;
    // Carries the buffer's capacity in and the packet's length out.
    int length = capacity;
    int result = iap_read_packet(timeout, &packet, &length);
    // On failure `out` is left alone, since the pointer and length then describe no packet.
    if (result == 0)
        out->assign(packet, packet + length);
    return result;
}

TEST(IapReading, BytesBeforeTheStartAreSkipped)
{
    IapLink link;
    // None of the leading bytes is 55, so the first 55 the reader meets is the true start.
    link.phone_write(hex_bytes("00 AA 13 FF 55 04 00 38 00 00 C4"));
    Bytes packet;
    ASSERT_EQ(read_packet(1000, &packet), 0);
    EXPECT_EQ(packet, hex_bytes("55 04 00 38 00 00 C4"));
}

/* Waits until the reader has taken everything written so far. */
void wait_drained(int fd)
{
    // Polls the count of unread bytes for at least ten seconds before giving up. The caller must
    // write first, or an empty queue says nothing about the reader.
    for (int i = 0; i < 10000; i++) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Records a failure but does not stop the caller, which goes on to write the rest.
    ADD_FAILURE() << "the reader did not take its bytes";
}

TEST(IapReading, PacketSplitAtEveryOffset)
{
    // 300 bytes force the large length form, and the small packet carries 55 in its payload, which
    // must not be taken for a new start.
    Bytes large_payload(300);
    for (size_t i = 0; i < large_payload.size(); i++)
        large_payload[i] = static_cast<uint8_t>(i);
    const Bytes packets[] = {sim_iap1_encode(0x43, 0x0102, {0x00, 0x01, 0x55, 0x55}),
                             sim_iap1_encode(0x43, 0x0103, large_payload)};
    for (const Bytes &whole : packets) {
        // Leaves at least one byte on each side: the 11-byte packet is split at 1 to 10.
        for (size_t split = 1; split < whole.size(); split++) {
            IapLink link;
            link.phone_write(Bytes(whole.begin(), whole.begin() + split));
            // The read blocks, so it needs its own thread. Without the async policy it might be
            // deferred until `get`, and the wait for the drained socket would then run out.
            std::future<Bytes> reader = std::async(std::launch::async, [] {
                Bytes packet;
                EXPECT_EQ(read_packet(10000, &packet), 0);
                return packet;
            });
            // Without this wait both parts could be queued together and the reader would never see
            // the split.
            wait_drained(link.accessory);
            link.phone_write(Bytes(whole.begin() + split, whole.end()));
            ASSERT_EQ(reader.get(), whole) << "split at " << split;
        }
    }
}

// The two messages tell the stages apart: the one logged while still looking for the start byte
// ends in a newline, the one logged inside a packet does not.
TEST(IapReading, PeerClosingAtEachStageFails)
{
    struct Case {
        const char *prefix;
        const char *log;
    } cases[] = {
        {"", "Error read zero bytes.\n"},
        {"AA 01", "Error read zero bytes.\n"},
        {"55", "Error read zero bytes."},
        {"55 00", "Error read zero bytes."},
        {"55 00 01", "Error read zero bytes."},
        {"55 04 00 38", "Error read zero bytes."},
    };
    for (const Case &c : cases) {
        IapLink link;
        if (*c.prefix)
            link.phone_write(hex_bytes(c.prefix));
        // Closes only the sending direction. Bytes already written can still be read, and after
        // them the reader gets zero bytes, well before its 5000 ms timeout.
        shutdown(link.phone, SHUT_WR);
        Bytes packet;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_packet(5000, &packet), 1) << c.prefix;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("iAP comms Error: iap_read_packet :") + c.log)
            << c.prefix;
    }
}

TEST(IapReading, PacketLongerThanTheCapacityFails)
{
    struct Case {
        int capacity;
        int result;
    } cases[] = {{11, 0}, {10, 1}};
    // The packet is 4 payload bytes plus 7 around them, 11 in all, so a capacity of 11 is just
    // enough.
    for (const Case &c : cases) {
        IapLink link;
        link.phone_write(sim_iap1_encode(0x43, 1, {0, 1, 2, 3}));
        Bytes packet;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_packet(1000, &packet, c.capacity), c.result) << c.capacity;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result) {
            EXPECT_EQ(log, "iAP comms Error: iap_read_packet :Packet is too long for supplied "
                           "buffer\n");
        }
    }
}

/* Reads with a short deadline while the phone misbehaves; the read must end
 * at its deadline. A reader held past a generous bound is freed by closing
 * the phone's end and fails the test. */
void expect_read_ends_at_deadline(IapLink &link, const std::function<void()> &misbehave,
                                  const std::function<void()> &stop)
{
    std::future<int> reader = std::async(std::launch::async, [] {
        Bytes packet;
        return read_packet(200, &packet);
    });
    misbehave();
    // The bound is a hundred times the read's 200 ms, so a slow machine does not fail the test.
    bool ended = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Runs whether or not the read ended, so a thread started by `misbehave` is finished before
    // this function returns.
    stop();
    if (!ended)
        shutdown(link.phone, SHUT_RDWR);
    EXPECT_TRUE(ended) << "the read outlived its deadline";
    // Waits for the reader to finish, which is why an overdue one has to be released first.
    EXPECT_EQ(reader.get(), 1);
}

TEST(IapReading, StallingPhoneEndsAtTheDeadline)
{
    IapLink link;
    testing::internal::CaptureStdout();
    // Start, length and lingo arrive, then nothing, so the reader is stuck inside a packet.
    expect_read_ends_at_deadline(link, [&] { link.phone_write(hex_bytes("55 04 00")); }, [] {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "iAP comms Error: iap_read_packet :Select timed out\n");
}

TEST(IapReading, BabblingPhoneEndsAtTheDeadline)
{
    IapLink link;
    // Shared between the test's thread and the babbler, hence atomic.
    std::atomic<bool> babbling{true};
    std::thread babbler;
    testing::internal::CaptureStdout();
    expect_read_ends_at_deadline(
        link,
        [&] {
            babbler = std::thread([&] {
                // One 13 and 63 zeros, with no 55 among them, so the reader keeps skipping. Bytes
                // are nearly always ready, so a timeout that began anew with each byte would never
                // run out.
                const uint8_t noise[64] = {0x13};
                // The sends do not block: a full socket gives EAGAIN and the loop tries again, so
                // the babbler always gets back to the flag and can be joined.
                while (babbling)
                    if (send(link.phone, noise, sizeof noise, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN)
                        break;
            });
        },
        [&] {
            // The flag must fall before the join, or the join could wait forever.
            babbling = false;
            babbler.join();
        });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "iAP comms Error: iap_read_packet :Select timed out\n");
}

TEST(IapFraming, ChecksumOfEmptyBufferIsZero)
{
    // Starts nonzero to show that the call writes a 0 even for a null buffer of length 0.
    uint8_t checksum = 0xFF;
    EXPECT_EQ(iap_checksum_buffer(nullptr, 0, &checksum), 0);
    EXPECT_EQ(checksum, 0);
    // The StartIDPS packet without its start byte, which the checksum leaves out: 04 + 38 + C4 =
    // 100, whose low byte is zero.
    const uint8_t body[] = {0x04, 0x00, 0x38, 0x00, 0x00, 0xC4};
    EXPECT_EQ(iap_check_checksum(body, sizeof body), 0);
}

} // namespace
