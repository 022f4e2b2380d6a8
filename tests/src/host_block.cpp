// The host block protocol over the simulated USB serial link, as a host sees
// it: byte streams into RX_Command (resynchronisation, headers, APDU forms,
// LRC, gaps around the read time-out), responses out of TX_Response byte for
// byte (chaining at every boundary, status words, NADs, the unsolicited PCB,
// refused lengths), and the raw TLV mode both ways.
#include "src/host_block.h"

#include "helper_link.h"
#include "helper_terminal_keys.h"
#include "helpers.h"
#include "sim/simroot.h"
#include "src/Class_NFC.h"
#include "src/Retail_API.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Tests RX_Command, TX_Response and the raw TLV calls with the test playing the host on a
// simulated link. The host's first bytes bring the link up, so reading tests hand their stream to
// up, while writing tests send one byte and take it off again before responding. Streams and chain
// layouts run as tables on the shared HostBlock fixture. Many cases also check the log, because
// different refusals return the same result and only the text tells which rule applied.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HostBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        link_ = std::make_unique<HostLink>();
        ASSERT_TRUE(link_->ok());
        // Short enough for the time-out cases to end soon, yet longer than the 250 ms pauses of
        // the gap test.
        host_block_set_read_timeout_ms(400);
        // This flag is global. Left at 1 by an earlier case, it would make RX_Command discard the
        // next good block.
        timedout = 0;
        Environment.options = 0;
    }
    // Brings the link up with the first bytes of the stream.
    int up(const std::vector<uint8_t> &first)
    {
        int h = link_->up(first);
        EXPECT_GE(h, 0);
        return h;
    }
    // Declared before the link, so the link is destroyed first, while the simulated root still
    // exists.
    SimRoot root_;
    std::unique_ptr<HostLink> link_;
};

// ---- reading ----

struct RxCase {
    const char *name;
    std::vector<uint8_t> stream;
    bool jmups;
    // RX_Command's return value: the length of the whole block with prologue and LRC, 3 for a raw
    // TLV header, 0 when no command came. Bytes dropped while resynchronising are not counted.
    int result;
    // Compared only when result is above 0; in the failing rows the zeros are fillers.
    uint8_t nad, cla, ins, lc, le;
    std::vector<uint8_t> data;
    const char *logged; // a text the log must hold, or nullptr
};

class RxTable : public HostBlock, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxTable, StreamGivesCommand)
{
    const RxCase &c = GetParam();
    // Bit 0 of the options is what makes NAD 11 acceptable to the reader.
    Environment.options = c.jmups ? 1 : 0;
    LogCapture log;
    int h = up(c.stream);
    CommandBlock cmd;
    int rc = RX_Command(h, &cmd);
    EXPECT_EQ(rc, c.result);
    // A result of 0 comes with timedout set for a bad LRC or a bad length too, not just for
    // silence on the link.
    EXPECT_EQ(timedout, c.result == 0 ? 1 : 0);
    if (c.result > 0) {
        EXPECT_EQ(cmd.NAD, c.nad);
        EXPECT_EQ(cmd.CLA, c.cla);
        EXPECT_EQ(cmd.INS, c.ins);
        EXPECT_EQ(cmd.Lc, c.lc);
        EXPECT_EQ(cmd.Le, c.le);
        EXPECT_EQ(std::vector<uint8_t>(cmd.data, cmd.data + cmd.Lc), c.data);
    }
    if (c.logged) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

// LEN 07 counts the four header bytes, Lc and two data bytes. With the prologue of 3 and the LRC
// the block is 11 bytes, the result its row expects.
const std::vector<uint8_t> SELECT = block({0x01, 0x00, 0x07, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00});

// A refused header costs one byte, then the next three are tried: 55 01 00 fails, 01 00 05 fits,
// and LEN 5 gives the result 3 + 5 + 1 = 9. A fifth APDU byte standing alone is Le, so Lc stays 0
// there. With Lc 02 the longest fitting LEN is 4 + 1 + 2 + 1 = 8, hence the refusal of 09. In
// BadLrc the log shows the received 00 and then the computed D5, the XOR of the bytes before it.
INSTANTIATE_TEST_SUITE_P(
    Table, RxTable,
    ::testing::Values(
        RxCase{"JunkByteIsDropped", cat({0x55}, block({0x01, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x10})),
               false, 9, 0x01, 0x00, 0xB0, 0, 0x10, {}, "BAD HEADER:550100"},
        RxCase{"ApduHeaderOnly", block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x02, 0x03}), false, 8, 0x01,
               0xD0, 0x01, 0, 0, {}, "RX: "},
        RxCase{"LcAndData", SELECT, false, 11, 0x01, 0x00, 0xA4, 2, 0, {0x3F, 0x00}, nullptr},
        RxCase{"LcDataAndLe", block({0x01, 0x00, 0x08, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x20}),
               false, 12, 0x01, 0x00, 0xA4, 2, 0x20, {0x3F, 0x00}, nullptr},
        RxCase{"LcTooShortForLen", block({0x01, 0x00, 0x09, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x20, 0x20}),
               false, 0, 0, 0, 0, 0, 0, {}, "BAD LEN - (Lc/Data/Le) 09"},
        RxCase{"LenBelowFour", block({0x01, 0x00, 0x03, 0xD0, 0x01, 0x02}), false, 0, 0, 0, 0, 0, 0,
               {}, "RX failed: "},
        RxCase{"LenOne", block({0x01, 0x00, 0x01, 0xD0}), false, 0, 0, 0, 0, 0, 0, {}, "RX failed: "},
        RxCase{"BadLrc", {0x01, 0x00, 0x04, 0xD0, 0x01, 0x02, 0x03, 0x00}, false, 0, 0, 0, 0, 0, 0, {},
               "BAD LRC:00 (D5)"},
        RxCase{"NadZeroIsRead", block({0x00, 0x00, 0x04, 0x00, 0xA4, 0x00, 0x00}), false, 8, 0x00, 0x00,
               0xA4, 0, 0, {}, nullptr},
        RxCase{"NadElevenWithoutJMups", cat({0x11}, block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00})),
               false, 8, 0x01, 0xD0, 0x01, 0, 0, {}, "BAD HEADER:110100"},
        RxCase{"NadElevenWithJMups", block({0x11, 0x00, 0x04, 0x00, 0xA4, 0x04, 0x00}), true, 8, 0x11,
               0x00, 0xA4, 0, 0, {}, nullptr},
        RxCase{"LenZeroIsBadHeader", cat({0x01, 0x00, 0x00}, block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00})),
               false, 0, 0, 0, 0, 0, 0, {}, "BAD HEADER:010000"},
        RxCase{"LenFFIsBadHeader", cat({0x01, 0x00, 0xFF}, block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00})),
               false, 8, 0x01, 0xD0, 0x01, 0, 0, {}, "BAD HEADER:0100FF"},
        RxCase{"PcbNotZeroIsBadHeader", cat({0x01, 0x01, 0x04}, block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00})),
               false, 8, 0x01, 0xD0, 0x01, 0, 0, {}, "BAD HEADER:010104"},
        RxCase{"RawTlvHeader", {0xFF, 0xE0, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, false, 3, 0xFF, 0, 0,
               0, 0, {}, nullptr},
        RxCase{"CutBlockTimesOut", {0x01, 0x00, 0x04, 0xD0}, false, 0, 0, 0, 0, 0, 0, {},
               "TIMEOUT (usually comms link gone)"}),
    [](const ::testing::TestParamInfo<RxCase> &i) { return std::string(i.param.name); });

TEST_F(HostBlock, LenZeroResynchronisesIntoTheNextBytes)
{
    // 01 00 00 is refused; the reader then takes 00 00 01 as a prologue of a
    // one-byte block (NAD 00 is read), which fails its LRC: one byte at a time.
    LogCapture log;
    int h = up(cat({0x01, 0x00, 0x00}, block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00})));
    CommandBlock cmd;
    // The false prologue 00 00 01 takes the following 00 as its INF and 04 as its LRC, but the
    // computed LRC is 01. The good block's start is used up that way, so the call gives no
    // command.
    EXPECT_EQ(RX_Command(h, &cmd), 0);
    EXPECT_NE(log.text().find("BAD LRC:"), std::string::npos) << log.text();
}

TEST_F(HostBlock, UploadBlockIsNotLoggedButOthersAre)
{
    LogCapture log;
    // The INF is 5 + 249 = 254 bytes, LEN FE, the longest a block can have since FF is refused as
    // a header. The result below is therefore 3 + 254 + 1 = 258.
    std::vector<uint8_t> inf = {0x00, 0xD6, 0x00, 0x00, 0xF9};
    inf.insert(inf.end(), 249, 0xAB);
    int h = up(block(cat({0x01, 0x00, 0xFE}, inf)));
    CommandBlock cmd;
    EXPECT_EQ(RX_Command(h, &cmd), 258);
    // A dump of the data would contain this run of AB bytes, so its absence shows that the data
    // was kept out of the log.
    EXPECT_EQ(log.text().find("ABAB"), std::string::npos) << "the upload is not dumped";
}

TEST_F(HostBlock, GapsShorterThanTheReadTimeoutAreBridged)
{
    std::vector<uint8_t> b = block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00});
    int h = up({b[0], b[1]});
    // The two pauses add up to 500 ms, more than the 400 ms time-out, while each one alone is
    // below it. A single deadline for the whole block would fail here.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        link_->host_write({b[2], b[3], b[4]});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        link_->host_write({b[5], b[6], b[7]});
    });
    CommandBlock cmd;
    EXPECT_EQ(RX_Command(h, &cmd), 8) << "each wait is bounded, not the whole block";
    // A thread still joinable at the end of its scope terminates the process, so the check above
    // must be an EXPECT, which lets the test reach this line.
    late.join();
}

TEST_F(HostBlock, AGapLongerThanTheReadTimeoutEndsTheRead)
{
    std::vector<uint8_t> b = block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00});
    // LEN 04 promises four INF bytes and an LRC, but just one INF byte is sent, so the reader
    // waits until its time-out.
    int h = up({b[0], b[1], b[2], b[3]});
    LogCapture log;
    CommandBlock cmd;
    EXPECT_EQ(RX_Command(h, &cmd), 0);
    EXPECT_EQ(timedout, 1);
    EXPECT_NE(log.text().find("timedout RX: "), std::string::npos) << log.text();
}

TEST_F(HostBlock, ABlockThatArrivesAfterTheSessionTimedOutIsDiscarded)
{
    int h = up(block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00}));
    CommandBlock cmd;
    // The waiting block is complete and correct, so the flag set here is the one reason for the
    // result 0.
    timedout = 1;
    EXPECT_EQ(RX_Command(h, &cmd), 0);
}

// ---- writing ----

// (PCB, LEN) of each block a response of n data bytes is sent in.
struct TxCase {
    int n;
    // LEN includes the two status bytes in the last block only; chained blocks carry data alone.
    std::vector<std::pair<uint8_t, uint8_t>> blocks;
};

class TxTable : public HostBlock, public ::testing::WithParamInterface<TxCase> {};

TEST_P(TxTable, ResponseIsChainedByteForByte)
{
    const TxCase &c = GetParam();
    int h = up({0x01});
    link_->device_read(h, 1); // the first byte that made the link pending
    ResponseBlock resp = {};
    resp.len = c.n;
    // Since 13 is odd, the values repeat only after 256 bytes, and a block holds at most 254. A
    // block lost, repeated or sent out of order therefore changes the joined data.
    for (int i = 0; i < c.n; i++)
        resp.data[i] = (uint8_t)(i * 13 + 1);
    resp.SW1 = 0x90;
    resp.SW2 = 0x00;
    ASSERT_EQ(TX_Response(h, &resp), 0);

    std::vector<uint8_t> data;
    for (size_t k = 0; k < c.blocks.size(); k++) {
        auto [pcb, len] = c.blocks[k];
        // The prologue takes 3 bytes and the LRC 1, around len bytes of INF.
        std::vector<uint8_t> b = link_->host_read(len + 4u);
        ASSERT_EQ(b.size(), len + 4u) << "block " << k;
        EXPECT_EQ(b[0], 0x01);
        EXPECT_EQ(b[1], pcb) << "block " << k;
        EXPECT_EQ(b[2], len) << "block " << k;
        EXPECT_EQ(block_lrc(std::vector<uint8_t>(b.begin(), b.end() - 1)), b.back()) << "block " << k;
        bool last = k + 1 == c.blocks.size();
        // The last block ends in SW1, SW2 and LRC, which are not data; the other blocks end in the
        // LRC alone.
        data.insert(data.end(), b.begin() + 3, b.end() - (last ? 3 : 1));
        if (last) {
            // The INF starts at index 3, so its last two bytes, the status word, are at len + 1
            // and len + 2.
            EXPECT_EQ(b[len + 1], 0x90);
            EXPECT_EQ(b[len + 2], 0x00);
            // TX_Response changes the caller's block: len no longer holds the data length
            // afterwards.
            EXPECT_EQ(resp.len, len) << "len of the last block's INF";
            EXPECT_EQ(resp.LRC, b.back());
        }
    }
    ASSERT_EQ(data.size(), (size_t)c.n);
    for (int i = 0; i < c.n; i++)
        ASSERT_EQ(data[i], (uint8_t)(i * 13 + 1)) << i;
    EXPECT_TRUE(link_->host_drain().empty()) << "nothing more is sent";
}

// The status word is never split: 252 data bytes and 2 status bytes just fill a block of 254,
// while 253 bytes go out as a chained block of their own (FD) followed by one with the status word
// alone. The same happens one block later at 507 = 254 + 253. For 1024, four full blocks carry
// 1016 bytes and the last holds 8 + 2 = 0A.
INSTANTIATE_TEST_SUITE_P(
    Table, TxTable,
    ::testing::Values(TxCase{0, {{0x00, 0x02}}}, TxCase{1, {{0x00, 0x03}}},
                      TxCase{252, {{0x00, 0xFE}}}, TxCase{253, {{0x01, 0xFD}, {0x00, 0x02}}},
                      TxCase{254, {{0x01, 0xFE}, {0x00, 0x02}}},
                      TxCase{255, {{0x01, 0xFE}, {0x00, 0x03}}},
                      TxCase{300, {{0x01, 0xFE}, {0x00, 0x30}}},
                      TxCase{506, {{0x01, 0xFE}, {0x00, 0xFE}}},
                      TxCase{507, {{0x01, 0xFE}, {0x01, 0xFD}, {0x00, 0x02}}},
                      TxCase{1024,
                             {{0x01, 0xFE}, {0x01, 0xFE}, {0x01, 0xFE}, {0x01, 0xFE}, {0x00, 0x0A}}}));

TEST_F(HostBlock, NadAndUnsolicitedPcb)
{
    int h = up({0x01});
    link_->device_read(h, 1);
    struct {
        // NAD 11 is kept, while 00 and 05 are sent as 01. PCB 40, the unsolicited mark, goes out
        // unchanged.
        uint8_t nad, pcb, sent_nad;
    } cases[] = {{0x11, 0x00, 0x11}, {0x00, 0x00, 0x01}, {0x05, 0x00, 0x01}, {0x00, 0x40, 0x01}};
    for (auto &c : cases) {
        ResponseBlock resp = {};
        resp.NAD = c.nad;
        resp.PCB = c.pcb;
        resp.len = 1;
        resp.data[0] = 0x42;
        resp.SW1 = 0x90;
        ASSERT_EQ(TX_Response(h, &resp), 0);
        EXPECT_EQ(link_->host_read(7), block({c.sent_nad, c.pcb, 0x03, 0x42, 0x90, 0x00}));
        // The NAD actually sent is also written back into the caller's block.
        EXPECT_EQ(resp.NAD, c.sent_nad);
    }
}

// "Write failed" names the write's own error, never one an earlier call left
// in errno.
TEST_F(HostBlock, AFailedWriteLogsItsOwnError)
{
    ResponseBlock resp = {};
    resp.SW1 = 0x90;
    LogCapture log;
    // Were this stale value used, the log line would name a missing file instead of the bad
    // descriptor.
    errno = ENOENT;
    EXPECT_EQ(TX_Response(9999, &resp), 1); // a handle the manager does not know
    EXPECT_NE(log.text().find("Write failed: Bad file descriptor\n"), std::string::npos)
        << log.text();
    // A failed write sets the same flag as a read time-out, so a later RX_Command discards what it
    // reads.
    EXPECT_EQ(timedout, 1);
}

TEST_F(HostBlock, LengthsOutsideTheDataArrayAreRefused)
{
    int h = up({0x01});
    link_->device_read(h, 1);
    LogCapture log;
    struct {
        uint8_t pcb;
        // With PCB bit 0 set the caller does the chaining, so the data must fit one block and 255
        // is already too long, also with the unsolicited bit (41). With the bit clear, the limit
        // is the data array.
        int len;
    } refused[] = {{0x00, -1}, {0x00, HOST_DATA_SIZE + 1}, {0x00, 100000}, {0x01, 255},
                   {0x41, 255}, {0x01, HOST_DATA_SIZE}};
    for (auto &c : refused) {
        ResponseBlock resp = {};
        resp.PCB = c.pcb;
        resp.len = c.len;
        // The code 3 marks a refused length, apart from the 1 of a failed write.
        EXPECT_EQ(TX_Response(h, &resp), 3) << (int)c.pcb << " " << c.len;
    }
    EXPECT_NE(log.text().find("TX_Response() - Error, length is negative!"), std::string::npos);
    EXPECT_TRUE(link_->host_drain().empty()) << "nothing is sent";
    EXPECT_EQ(loopNumber, 0);

    // A block the caller chains itself is sent whole up to one block's room.
    ResponseBlock resp = {};
    resp.PCB = 0x01;
    resp.len = 254;
    ASSERT_EQ(TX_Response(h, &resp), 0);
    // Prologue 3, INF 254 and LRC 1 make 258: the caller's bytes fill the INF and no status word
    // is added.
    EXPECT_EQ(link_->host_read(258).size(), 258u);
}

TEST_F(HostBlock, MaskedLogHidesPinBlockValues)
{
    int h = up({0x01});
    link_->device_read(h, 1);
    ResponseBlock resp = {};
    // Template E1 holds six bytes: tag DFAE02, length 02 and the value C0 FE, which the log must
    // not show while masking is on.
    const uint8_t tlv[] = {0xE1, 0x06, 0xDF, 0xAE, 0x02, 0x02, 0xC0, 0xFE};
    memcpy(resp.data, tlv, sizeof tlv);
    resp.len = sizeof tlv;
    resp.SW1 = 0x90;
    LogCapture log;
    // Masking lasts for one response: TX_Response clears maskSADtag, so it has to be enabled again
    // before each response that needs it.
    enableTxTagMasking();
    ASSERT_EQ(TX_Response(h, &resp), 0);
    EXPECT_EQ(log.text().find("C0FE"), std::string::npos) << log.text();
    EXPECT_FALSE(maskSADtag) << "the next response is logged plainly";
    // The first send left len at 10, the 8 data bytes plus the status word, so it must be set
    // again before the block is reused.
    resp.len = sizeof tlv;
    ASSERT_EQ(TX_Response(h, &resp), 0);
    EXPECT_NE(log.text().find("C0FE"), std::string::npos) << log.text();
}

// ---- raw TLV mode ----

TEST_F(HostBlock, RawResponsesCarryTheShortestLength)
{
    int h = up({0x01});
    link_->device_read(h, 1);
    for (int n : {100, 200}) {
        // The item must point at the contents of txTLVProtBuf and give exactly their length, so
        // the buffer is refilled for each round.
        mbuf_clear(&txTLVProtBuf);
        std::vector<uint8_t> v(n, 0x5A);
        ASSERT_EQ(mbuf_concat(&txTLVProtBuf, v.data(), (uint32_t)n), 0);
        RawTlvItem item = {};
        item.tag[0] = (char)0xE1;
        item.len = n;
        item.value = (uint8_t *)mbuf_begin(&txTLVProtBuf);
        ASSERT_EQ(TX_RawTLVResponse(h, &item), 0);
        // After the FF come the tag and the BER length: one byte up to 127, so 100 is 64, and 81
        // C8 for 200. Raw mode has no status word and no LRC.
        std::vector<uint8_t> head = n < 128 ? std::vector<uint8_t>{0xFF, 0xE1, (uint8_t)n}
                                            : std::vector<uint8_t>{0xFF, 0xE1, 0x81, (uint8_t)n};
        EXPECT_EQ(link_->host_read(head.size() + n), cat(head, v));
    }
}

TEST_F(HostBlock, RawResponsesAreRefusedUnlessWhole)
{
    mbuf_clear(&txTLVProtBuf);
    uint8_t v[4] = {1, 2, 3, 4};
    ASSERT_EQ(mbuf_concat(&txTLVProtBuf, v, 4), 0);
    // A pointer outside txTLVProtBuf; it is refused for where it points, so its contents don't
    // matter.
    uint8_t other[4];
    struct {
        const char *tag;
        int len;
        uint8_t *value;
        const char *logged;
    } cases[] = {
        {"\xE1", 4, other, "Invalid Value"},
        {"\xE1", 0, (uint8_t *)mbuf_begin(&txTLVProtBuf), "Invalid Value"},
        {"\xE1", 3, (uint8_t *)mbuf_begin(&txTLVProtBuf), "Insane Length (3/2057/4)."},
        {"\xE1", 5000, (uint8_t *)mbuf_begin(&txTLVProtBuf), "Insane Length"},
        {"", 4, (uint8_t *)mbuf_begin(&txTLVProtBuf), "Invalid Tag"},
        {"\x01\x02\x03\x04\x05", 4, (uint8_t *)mbuf_begin(&txTLVProtBuf), "Invalid Tag"},
    };
    for (auto &c : cases) {
        RawTlvItem item = {};
        // The copy stops one byte short of the array, so the zero from the initialiser still ends
        // the tag.
        strncpy(item.tag, c.tag, sizeof item.tag - 1);
        item.len = c.len;
        item.value = c.value;
        LogCapture log;
        // Each of these cases returns 1, so the log text is what shows which check refused it.
        EXPECT_EQ(TX_RawTLVResponse(10000, &item), 1) << c.logged;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(TX_RawTLVResponse(-1, nullptr), 1);
}

TEST_F(HostBlock, RawRequestValueIsRead)
{
    std::vector<uint8_t> value(300, 0x77);
    // 82 announces two length bytes, and 01 2C is 256 + 44 = 300.
    int h = up(cat({0xFF, 0xE0, 0x82, 0x01, 0x2C}, value));
    CommandBlock cmd;
    ASSERT_EQ(RX_Command(h, &cmd), 3);
    // RX_Command has already taken FF E0 and the first length byte, here 82, and passes that byte
    // on in LEN. The rest of the length and the value are still on the link, so this call must
    // come directly after it.
    ASSERT_EQ(RX_RawTLVCommand(h, cmd.LEN), 0);
    ASSERT_EQ(mbuf_size(&rxTLVProtBuf), 300);
    EXPECT_EQ(memcmp(mbuf_begin(&rxTLVProtBuf), value.data(), 300), 0);
}

// The raw request's value may hold card data (an NFC exchange, a PAN): under
// SRED its log line gives the length only; a test terminal (no SRED key
// either) dumps it.
TEST_F(HostBlock, RawRequestLoggedByLengthUnderSred)
{
    TerminalKeys keys(root_, TerminalKeys::Setup::Store);
    ASSERT_TRUE(keys.ok());
    // Fourteen bytes: tag DFA401 with length 0A around tag 5A, whose 8-byte value is the number
    // searched for in the log.
    const std::vector<uint8_t> value = {0xDF, 0xA4, 0x01, 0x0A, 0x5A, 0x08, 0x47, 0x61,
                                        0x73, 0x90, 0x01, 0x01, 0x00, 0x10};
    const std::vector<uint8_t> request = cat({0xFF, 0xE0, (uint8_t)value.size()}, value);
    int h = up(request);
    for (uint8_t sred : {0, 1}) {
        Environment.sred_enforced = sred;
        // The first request came in with up; the second round has to send its own.
        if (sred == 1) {
            ASSERT_TRUE(link_->host_write(request));
        }
        CommandBlock cmd;
        ASSERT_EQ(RX_Command(h, &cmd), 3);
        // Started after RX_Command, so the text holds only what RX_RawTLVCommand logs.
        LogCapture log;
        ASSERT_EQ(RX_RawTLVCommand(h, cmd.LEN), 0);
        const std::string t = log.text();
        // Both checks turn with sred: at 0 the number is in the log and the length line is absent,
        // at 1 the other way round.
        EXPECT_EQ(t.find("4761739001010010") == std::string::npos, sred == 1) << t;
        EXPECT_EQ(t.find("RX (TLV Protocol): (14 bytes, SRED enforced)") != std::string::npos,
                  sred == 1)
            << t;
    }
    // SetUp resets options but not this field, so the case has to put it back for those that
    // follow.
    Environment.sred_enforced = 0;
}

TEST_F(HostBlock, AnOversizeRawValueIsDroppedNotReadAsBlocks)
{
    // The value is longer than the request buffer; its bytes look like a
    // command block. After the refusal the next real block is read.
    std::vector<uint8_t> fake = block({0x01, 0x00, 0x04, 0xD0, 0xFF, 0x00, 0x00});
    std::vector<uint8_t> value;
    while (value.size() < 3000)
        value.insert(value.end(), fake.begin(), fake.end());
    value.resize(3000);
    std::vector<uint8_t> real = block({0x01, 0x00, 0x04, 0xD0, 0x01, 0x00, 0x00});
    // 0B B8 is 3000, the exact size of the value; the real block begins right behind it.
    int h = up(cat(cat({0xFF, 0xE0, 0x82, 0x0B, 0xB8}, value), real));
    CommandBlock cmd;
    ASSERT_EQ(RX_Command(h, &cmd), 3);
    LogCapture log;
    // The refusal must also take all 3000 bytes off the link; otherwise the next RX_Command would
    // find an imitation block.
    EXPECT_EQ(RX_RawTLVCommand(h, cmd.LEN), 1);
    EXPECT_NE(log.text().find("Invalid TLV format."), std::string::npos);
    ASSERT_EQ(RX_Command(h, &cmd), 8);
    EXPECT_EQ(cmd.INS, 0x01) << "the value's bytes were never parsed as a block";
}

struct RawLenCase {
    std::vector<uint8_t> len_bytes; // the BER length after FF E0
    uint32_t value_length;          // bytes of value that follow
    int result;
};

class RawLengths : public HostBlock, public ::testing::WithParamInterface<RawLenCase> {};

TEST_P(RawLengths, LengthFormGivesTheValue)
{
    const RawLenCase &c = GetParam();
    int h = up(cat(cat({0xFF, 0xE0}, c.len_bytes), std::vector<uint8_t>(c.value_length, 0x33)));
    CommandBlock cmd;
    // LEN values 00 and FF, refused in a block's header, pass here: after FF E0 the third byte is
    // a BER length, and judging it is left to RX_RawTLVCommand.
    ASSERT_EQ(RX_Command(h, &cmd), 3);
    EXPECT_EQ(RX_RawTLVCommand(h, cmd.LEN), c.result);
    if (c.result == 0) {
        EXPECT_EQ(mbuf_size(&rxTLVProtBuf), (int64_t)c.value_length);
    }
}

// 82 08 10 is 2064, the longest value accepted, and 08 11 is one too many. Longer forms than
// needed are allowed: 83 00 00 10 and 84 00 00 00 10 both mean 16. The first bytes 80, 85 and FF
// are refused for their form; four bytes follow each of them.
INSTANTIATE_TEST_SUITE_P(
    Table, RawLengths,
    ::testing::Values(RawLenCase{{0x00}, 0, 0}, RawLenCase{{0x7F}, 0x7F, 0},
                      RawLenCase{{0x81, 0x80}, 0x80, 0}, RawLenCase{{0x82, 0x08, 0x10}, 2064, 0},
                      RawLenCase{{0x82, 0x08, 0x11}, 2065, 1},
                      RawLenCase{{0x83, 0x00, 0x00, 0x10}, 0x10, 0},
                      RawLenCase{{0x84, 0x00, 0x00, 0x00, 0x10}, 0x10, 0},
                      RawLenCase{{0x80}, 4, 1}, RawLenCase{{0x85}, 4, 1},
                      RawLenCase{{0xFF}, 4, 1}));

} // namespace
