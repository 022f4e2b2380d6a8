// The card and stripe status: the stripe decoders on fixed records (written
// out bit by bit by hand, never by the encoder), the swipe's path through the
// simulated reader, the card status message for each reporting choice and
// SRED setting, the contact slot's changes, and what the log shows. Every
// swipe decoded and reported through the fixture runs under the freed-block
// scanner: no block given back meanwhile may hold the card's data.
#include "src/card_status.h"

#include "core/allocator_hooks.h"
#include "helper_memory_scan.h"
#include "helpers.h"
#include "platform/secproc_dev.h"
#include "src/helper_tlv.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_mag_swipe.h"
#include "sim/simroot.h"
#include "platform/emv_hal.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/helper_terminal_keys.h"
#include "src/host_block.h"
#include "src/startup.h"
#include "src/tlv.h"

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// One track field given by its significant bytes: at the start of the field
// (a forward swipe) or at its end (backwards); the rest is zero bits.
struct Field {
    const char *hex = "";
    bool at_end = false;
};

// ";4111111111111111=25121010000000000000?" with LRC "8", forwards and backwards.
const Field kT2 = {"00D12108421084210842108591582201804210842108421087E2"};
const Field kT2Backwards = {"47E1084210842108420180441A89A10842108421084210848B00", true};
const char kT2Text[] = ";4111111111111111=25121010000000000000?8";
// "%B4111111111111111^TEST/CARD^2512101000000000000?" with LRC "D".
const Field kT1 = {"00A28CAC58B162C58B162C58B162C58B15F16A59CB79C50D3137C96A454B1424508102040"
                   "8102040810204F84C"};
const char kT1Text[] = "%B4111111111111111^TEST/CARD^2512101000000000000?";
// JIS II: 7F "JIS2 CARD 0123456789" 7F and the LRC.
const Field kJis = {"00FF5393CA4D05C3824B22050C8D4DCC2DAC6CED1D9CFF11"};
const char kJisText[] = "JIS2 CARD 0123456789";
// The track 2 above spoilt: one data bit flipped (parity), an LRC off by two
// bits with good parity, no end sentinel; JIS II with a bad LRC, a bad parity.
const Field kT2Parity = {"00D12008421084210842108591582201804210842108421087E2"};
const Field kT2Lrc = {"00D12108421084210842108591582201804210842108421087FA"};
const Field kT2NoEnd = {"00D12108421084210842108591582201804210842108421084"};
const Field kJisLrc = {"00FF5393CA4D05C3824B22050C8D4DCC2DAC6CED1D9CFFD1"};
const Field kJisParity = {"00FF53934A4D05C3824B22050C8D4DCC2DAC6CED1D9CFF11"};

Bytes record(const Field &t1, const Field &t2, const Field &t3 = {})
{
    Bytes r(MAG_SWIPE_RECORD_SIZE, 0);
    const Field *fields[3] = {&t1, &t2, &t3};
    for (int i = 0; i < 3; i++) {
        Bytes b = hex_bytes(fields[i]->hex);
        size_t at = i * MAG_SWIPE_FIELD_SIZE + (fields[i]->at_end ? MAG_SWIPE_FIELD_SIZE - b.size() : 0);
        std::copy(b.begin(), b.end(), r.begin() + (long)at);
    }
    return r;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

const Bytes k5F21 = {0x5F, 0x21}, k5F22 = {0x5F, 0x22}, k5F23 = {0x5F, 0x23};
const Bytes kDFA121 = {0xDF, 0xA1, 0x21}, kDFA122 = {0xDF, 0xA1, 0x22}, kDFAE22 = {0xDF, 0xAE, 0x22};
const char kMasked[] = ";411111******1111=2512101*************?*";

class CardStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        reader_ = sim_mag_swipe_install();
        OpenMAGReader();
        ASSERT_GE(mag_swipe_fd, 0);
#ifdef VQX_ALLOCATOR_HOOKS
        ASSERT_TRUE(allocator_hooks::install());
        ASSERT_TRUE(allocator_hooks::sees_an_unwiped_block());
        ASSERT_TRUE(allocator_hooks::watch("PAN", "4111111111111111"));
        ASSERT_TRUE(allocator_hooks::watch("JIS II track", kJisText));
#endif
    }
    void TearDown() override { CloseMAGReader(); }

    // Runs fn and fails the test when a block freed meanwhile held the card
    // data of the fixed records (a sanitizer build's allocator sees every
    // free).
    template <class F> static void without_freed_card_data(F fn)
    {
#ifdef VQX_ALLOCATOR_HOOKS
        EXPECT_EQ(allocator_hooks::found_while(fn), "") << "card data left in freed blocks";
#else
        fn();
#endif
    }
    // One swipe decoded as the session loop decodes it.
    int swipe(const Bytes &r, uint8_t reporting = 0x1D)
    {
        MAG_Event_Reporting = reporting;
        reader_->swipe(r);
        int result = 0;
        without_freed_card_data([&] { result = UpdateMAGStatus(0); });
        return result;
    }
    // The card status message: the E1 template's value and the status word.
    std::pair<Bytes, uint16_t> message()
    {
        ResponseBlock resp = {};
        without_freed_card_data([&] { BuildCardStatus(&resp); });
        uint16_t sw = (uint16_t)(resp.SW1 << 8 | resp.SW2);
        if (resp.len < 2 || resp.data[0] != 0xE1)
            return {Bytes(resp.data, resp.data + resp.len), sw};
        size_t skip = resp.data[1] == 0x81 ? 3 : resp.data[1] == 0x82 ? 4 : 2;
        return {Bytes(resp.data + skip, resp.data + resp.len), sw};
    }
    void exclude(const std::string &bins)
    {
        ASSERT_TRUE(write_file(root_.path() + SRED_MAG_CONFIG, "[Track2Exclusions]\n" + bins));
    }

    SimRoot root_;
    std::shared_ptr<SimMagSwipe> reader_;
};

// ---- decoding ----

TEST_F(CardStatus, DecodersOnFixedRecords)
{
    struct Case {
        const char *name;
        Field t1, t2;
        uint8_t status;
        const char *track1, *track2;
    } cases[] = {
        {"standard", kT1, kT2, 0x07, kT1Text, kT2Text},
        {"track 2 backwards", {}, kT2Backwards, 0x05, "", kT2Text},
        {"JIS II", {}, kJis, 0x05, "", kJisText},
        {"parity error", kT1, kT2Parity, 0x03, kT1Text, ""},
        {"LRC error", {}, kT2Lrc, 0x00, "", ""},
        {"no end sentinel", {}, kT2NoEnd, 0x00, "", ""},
        {"JIS II LRC error", {}, kJisLrc, 0x00, "", ""},
        {"JIS II parity error", {}, kJisParity, 0x00, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(swipe(record(c.t1, c.t2)), 1) << c.name;
        EXPECT_EQ(MAG_Status, c.status) << c.name;
        EXPECT_STREQ(MAG_Track1, c.track1) << c.name;
        EXPECT_STREQ(MAG_Track2, c.track2) << c.name;
    }
}

// A bit string of a standard track 2 of ";", n "0" and "?" with its LRC, or
// of a JIS II track of n "A": the character groups written out by hand.
std::string aba_zeros(size_t n)
{
    std::string bits = "11010"; // ";"
    for (size_t i = 0; i < n; i++)
        bits += "00001";
    return bits + "11111" + "00100"; // "?", LRC 4
}
std::string jis_letters(size_t n)
{
    std::string bits = "11111111"; // start sentinel
    for (size_t i = 0; i < n; i++)
        bits += "10000010"; // "A"
    // End sentinel, then the LRC: 7F for an even count, 3E for an odd one.
    return bits + "11111111" + (n % 2 == 0 ? "11111111" : "01111101");
}

// The decoders return texts of up to MAG_TEXT_MAX characters, more than one
// field read with its zero bits can hold; a longer one does not decode.
TEST(StripeDecoders, TextsUpToTheLongest)
{
    struct Case {
        const char *name;
        std::string bits, text; // text "": does not decode
    } cases[] = {
        {"standard, longest", aba_zeros(MAG_TEXT_MAX - 3),
         ";" + std::string(MAG_TEXT_MAX - 3, '0') + "?4"},
        {"standard, one more", aba_zeros(MAG_TEXT_MAX - 2), ""},
        {"JIS II, longest", jis_letters(MAG_TEXT_MAX), std::string(MAG_TEXT_MAX, 'A')},
        {"JIS II, one more", jis_letters(MAG_TEXT_MAX + 1), ""},
    };
    for (const Case &c : cases) {
        char *text = c.name[0] == 's' ? parse_ABA(c.bits.c_str()) : parse_JIS2(c.bits.c_str(), 2);
        EXPECT_EQ(text == nullptr ? "" : std::string(text), c.text) << c.name;
        free(text);
    }
    EXPECT_GE(MAG_TEXT_MAX, (8 + MAG_SWIPE_FIELD_SIZE * 8 + 8) / 5) << "a whole field fits";
}

// The encoder of the simulated reader writes the same bits as the fixed
// records.
TEST_F(CardStatus, EncoderMatchesTheFixedRecords)
{
    struct Case {
        StripeTrack t1, t2;
        bool backwards;
        Bytes expected;
    } cases[] = {
        {{"B4111111111111111^TEST/CARD^2512101000000000000"},
         {"4111111111111111=25121010000000000000"}, false, record(kT1, kT2)},
        {{}, {"4111111111111111=25121010000000000000"}, true, record({}, kT2Backwards)},
        {{}, {kJisText, StripeCoding::JisII}, false, record({}, kJis)},
    };
    for (const Case &c : cases) {
        StripeTrack tracks[3] = {c.t1, c.t2, {}};
        EXPECT_EQ(hex_text(stripe_record(tracks, c.backwards)), hex_text(c.expected));
    }
    StripeTrack bad[3] = {{}, {"41A1"}, {}};
    EXPECT_TRUE(stripe_record(bad).empty()) << "A is not a track 2 character";
}

// A probe (a long operation asking whether to stop) takes only a swipe whose
// track 2 reads forwards, and keeps it for the next pass, which reports it.
TEST_F(CardStatus, ProbeRefusesABackwardsTrack2AndLatchesAForwardOne)
{
    MAG_Event_Reporting = 0x09;
    reader_->swipe(record({}, kT2Backwards));
    EXPECT_EQ(is_mag_data_ready(), 0);
    EXPECT_EQ(MAG_Status, 0);
    EXPECT_EQ(UpdateMAGStatus(0), 0) << "the refused record was consumed";

    reader_->swipe(record({}, kT2));
    EXPECT_EQ(is_mag_data_ready(), 1);
    EXPECT_EQ(UpdateMAGStatus(0), 1) << "the latched record";
    EXPECT_STREQ(MAG_Track2, kT2Text);
    EXPECT_EQ(UpdateMAGStatus(0), 0) << "reported once";
}

// Track 2 texts of up to 10 characters are not kept; 70 and more refuse the
// whole swipe (track 1 with it).
TEST_F(CardStatus, Track2LengthBounds)
{
    struct Case {
        size_t data; // characters between the sentinels; the text is 3 longer
        int result;
        uint8_t status;
    } cases[] = {{7, 1, 0x03}, {8, 1, 0x07}, {66, 1, 0x07}, {67, 0, 0x00}};
    for (const Case &c : cases) {
        StripeTrack tracks[3] = {{"BTEST^CARD^"}, {std::string(c.data, '5')}, {}};
        Bytes r = stripe_record(tracks);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(swipe(r), c.result) << c.data;
        EXPECT_EQ(MAG_Status, c.status) << c.data;
        EXPECT_EQ(strlen(MAG_Track2), c.status & 0x04 ? c.data + 3 : 0) << c.data;
    }
}

// A record of the wrong length is dropped and nothing is decoded.
TEST_F(CardStatus, ShortRecordIsDropped)
{
    Bytes r = record(kT1, kT2);
    r.resize(MAG_SWIPE_RECORD_SIZE - 1);
    EXPECT_EQ(swipe(r), 0);
    EXPECT_EQ(MAG_Status, 0);
    EXPECT_EQ(swipe(record(kT1, kT2)), 1) << "the next swipe reads";
}

// The reader is opened with its three requests and closed with two; a reader
// that cannot be opened is absent, and one whose requests fail still reads.
TEST_F(CardStatus, ReaderOpenAndClose)
{
    EXPECT_TRUE(reader_->powered());
    EXPECT_EQ(reader_->leading_zeros(), 8);
    CloseMAGReader();
    EXPECT_EQ(mag_swipe_fd, -1);
    EXPECT_FALSE(reader_->powered());
    EXPECT_EQ(PollMAGReader(), -1);

    reader_->fail_open(ENODEV);
    OpenMAGReader();
    EXPECT_EQ(mag_swipe_fd, -1);
    reader_->fail_open(0);

    reader_->fail_request(MAG_SWIPE_POWER, EIO);
    OpenMAGReader();
    ASSERT_GE(mag_swipe_fd, 0);
    EXPECT_EQ(swipe(record({}, kT2)), 1);
}

// A reader handed descriptor 0 is a reader like any other.
TEST_F(CardStatus, ReaderOnDescriptorZero)
{
    CloseMAGReader();
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    OpenMAGReader();
    EXPECT_EQ(mag_swipe_fd, 0);
    reader_->swipe(record({}, kT2));
    EXPECT_EQ(PollMAGReader(), 1);
    MAG_Event_Reporting = 0x09;
    EXPECT_EQ(UpdateMAGStatus(0), 1);
    EXPECT_STREQ(MAG_Track2, kT2Text);
    CloseMAGReader();
    dup2(saved, 0);
    close(saved);
}

// PollMAGReader reports the edge: once per swipe waiting.
TEST_F(CardStatus, PollReportsEachSwipeOnce)
{
    EXPECT_EQ(PollMAGReader(), 0);
    reader_->swipe(record({}, kT2));
    EXPECT_EQ(PollMAGReader(), 1);
    EXPECT_EQ(PollMAGReader(), 0) << "the same swipe";
    MAG_Event_Reporting = 0x09;
    EXPECT_EQ(UpdateMAGStatus(0), 1);
    EXPECT_EQ(PollMAGReader(), 0);
    reader_->swipe(record({}, kT2));
    EXPECT_EQ(PollMAGReader(), 1) << "the next swipe";
}

// The module's checks of a buffer and of track 3.
TEST(CardStatusChecks, IsEmpty)
{
    const uint8_t bytes[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const uint8_t *data;
        size_t size;
        int empty;
    } cases[] = {
        {bytes, 0, 1},
        {bytes, 9, 1}, // the 1 right after is not looked at
        {bytes, 10, 0},
        {bytes + 9, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_empty(c.data, c.size), c.empty) << c.size;
}

// A track 3 holds an account number when it reads ";", 11 to 19 characters,
// "=" and ends with "?" and its LRC character.
TEST(CardStatusChecks, Track3ForPan)
{
    struct Case {
        const char *track3;
        int pan;
    } cases[] = {
        {";4111111111111111=2512101?8", 1}, // 26 characters up to "?"
        {";4111111111111111=251210?9", 1},  // 25
        {";41111111111=2512?9", 1},         // "=" at index 12
        {";41111111111=25121?8", 1},        // at 12, an odd count
        {";4111111111=2512?8", 0},          // at 11
        {";4111111111111111111=25?:", 1},   // at 20
        {";4111111111111111111=251?;", 1},  // at 20, an odd count
        {";41111111111111111111=25?;", 0},  // at 21
        {";1234=41111111111111=25?2", 0},   // the first "=" decides
        {";4111111111111111=2512101?9", 0}, // LRC off by one
        {";4111111111111111=2512101?\x08", 0}, // the LRC's data bits, not a character
        {";4111111111111111=2512101?", 0},  // no LRC
        {";4111111111111111=2512101", 0},   // no end sentinel
        {"4111111111111111=2512101?8", 0},  // no start sentinel
        {";41111111111111112512101?1", 0},  // no "="
        {"", 0},
    };
    for (const Case &c : cases) {
        explicit_bzero(MAG_Track3, sizeof MAG_Track3);
        strcpy(MAG_Track3, c.track3);
        EXPECT_EQ(checkTrack3forPAN(), c.pan) << c.track3;
    }
}

// ---- the card status message ----

// Without an SRED key: the tracks in plain on a test terminal, left out under
// SRED unless the exclusion list names the card; DFAE22 masked in every case.
TEST_F(CardStatus, MessageWithoutSredKey)
{
    const Bytes status7 = {0x48, 0x02, 0x00, 0x07};
    const Bytes t1 = tlv(k5F21, text(kT1Text)), t2 = tlv(k5F22, text(kT2Text));
    const Bytes masked = tlv(kDFAE22, text(kMasked));
    const Bytes status5 = {0x48, 0x02, 0x00, 0x05};
    // Exclusion lists of n entries whose last one names the card's prefix.
    auto bins_up_to = [](int n) {
        std::string list;
        for (int i = 1; i <= n; i++)
            list += "BIN-" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                    (i == n ? " = 41\n" : " = 55\n");
        return list;
    };
    const std::string bin98 = bins_up_to(98), bin99 = bins_up_to(99);
    struct Case {
        const char *name;
        uint8_t reporting;
        bool sred;
        const char *exclusions;
        Field t1, t2;
        Bytes expected;
        int jmups = -1; // the J-Mups flag; -1: set when raw track 2 is asked
    } cases[] = {
        {"test terminal", 0x0D, false, nullptr, kT1, kT2, cat({status7, t1, t2, masked})},
        {"track 3 asked, none held", 0x1D, false, nullptr, kT1, kT2,
         cat({status7, t1, t2, masked})},
        {"track 2 only", 0x09, false, nullptr, kT1, kT2, cat({status5, t2, masked})},
        {"events only", 0x01, false, nullptr, kT1, kT2, status5},
        {"SRED", 0x0D, true, nullptr, kT1, kT2, cat({status7, masked})},
        {"SRED, excluded", 0x0D, true, "BIN-01 = 4\nBIN-02 = 41111\n", kT1, kT2,
         cat({status7, t1, t2, masked})},
        {"SRED, other BIN", 0x0D, true, "BIN-01 = 5\nBIN-02 = 41112\n", kT1, kT2,
         cat({status7, masked})},
        {"SRED, one-character BIN ignored", 0x0D, true, "BIN-01 = 4\n", kT1, kT2,
         cat({status7, masked})},
        {"SRED, excluded at BIN-98", 0x0D, true, bin98.c_str(), kT1, kT2,
         cat({status7, t1, t2, masked})},
        {"SRED, BIN-99 not read", 0x0D, true, bin99.c_str(), kT1, kT2, cat({status7, masked})},
        {"SRED, JIS II", 0x0D, true, "BIN-01 = JI\n", {}, kJis, cat({status5, tlv(kDFA122, text(kJisText))})},
        {"SRED, JIS II not excluded", 0x0D, true, "BIN-01 = 41\n", {}, kJis, status5},
        {"JIS II", 0x0D, false, nullptr, {}, kJis, cat({status5, tlv(kDFA122, text(kJisText))})},
        // One mode per swipe, that of the last track decoded (track 1 after
        // track 2): both tracks carry the JIS II tags and no masked track 2.
        {"JIS II track 1 after a standard track 2", 0x0D, false, nullptr, kJis, kT2,
         cat({status7, tlv(kDFA121, text(kJisText)), tlv(kDFA122, text(kT2Text))})},
        // raw track 2 (J-Mups terminals only): the bare text, then DFAE22
        {"raw track 2", 0x21, false, nullptr, kT1, kT2, cat({status5, text(kT2Text), masked})},
        {"raw track 2, SRED", 0x21, true, nullptr, kT1, kT2, cat({status5, masked})},
        {"raw track 2 asked without the J-Mups flag", 0x21, false, nullptr, kT1, kT2,
         cat({status5, masked}), 0},
    };
    for (const Case &c : cases) {
        Environment.sred_enforced = c.sred;
        Environment.options = c.jmups >= 0 ? c.jmups : (c.reporting & 0x20) ? 1 : 0;
        unlink((root_.path() + SRED_MAG_CONFIG).c_str());
        if (c.exclusions != nullptr)
            exclude(c.exclusions);
        ASSERT_EQ(swipe(record(c.t1, c.t2), c.reporting), 1) << c.name;
        maskSADtag = false;
        auto [data, sw] = message();
        EXPECT_TRUE(maskSADtag) << c.name << ": the block is logged with its tracks masked";
        EXPECT_EQ(sw, 0x9000) << c.name;
        EXPECT_EQ(hex_text(data), hex_text(c.expected)) << c.name;
        EXPECT_EQ(MAG_Status, 0) << c.name;
        EXPECT_EQ(MAG_Track1[0] | MAG_Track2[0] | MAG_Track3[0], 0) << c.name;
    }
}

// A track 3 as the reader decodes it, of an odd and an even count of
// characters, passes the account number check.
TEST_F(CardStatus, DecodedTrack3HoldsAPan)
{
    for (const char *data : {"4111111111111111=2512101", "4111111111111111=251210"}) {
        StripeTrack tracks[3] = {{}, {}, {data}};
        ASSERT_EQ(swipe(stripe_record(tracks), 0x11), 1) << data;
        EXPECT_EQ(checkTrack3forPAN(), 1) << MAG_Track3;
    }
}

// Track 3 is never encrypted: it goes only while SRED is not enforced.
TEST_F(CardStatus, Track3OnlyWithoutSred)
{
    const std::string t3 = ";0123456789=0123456789?";
    for (bool sred : {false, true}) {
        Environment.sred_enforced = sred;
        StripeTrack tracks[3] = {{}, {}, {"0123456789=0123456789"}};
        ASSERT_EQ(swipe(stripe_record(tracks), 0x11), 1);
        EXPECT_EQ(MAG_Status, 0x09);
        auto [data, sw] = message();
        EXPECT_EQ(sw, 0x9000);
        Bytes expected = {0x48, 0x02, 0x00, 0x09};
        if (!sred) {
            std::string kept = t3;
            kept.push_back('9'); // the LRC character
            expected = cat({expected, tlv(k5F23, text(kept))});
        }
        EXPECT_EQ(hex_text(data), hex_text(expected)) << sred;
    }
}

// The account number is masked between its first six and last four digits
// only when it is longer than ten digits.
TEST_F(CardStatus, MaskedTrack2KeepsShortAccountNumbers)
{
    struct Case {
        const char *data;
        const char *masked; // without the LRC character's position
    } cases[] = {
        {"1234567890=25121011234", ";1234567890=2512101****?*"},
        {"12345678901=25121011234", ";123456*8901=2512101****?*"},
        {"1234567890=2512101", ";1234567890=2512101?*"},
        // No separator: only the first four and the last four characters
        // stay (the LRC of this track is "1").
        {"4111111111111111", ";411***********11?1"},
    };
    for (const Case &c : cases) {
        StripeTrack tracks[3] = {{}, {c.data}, {}};
        ASSERT_EQ(swipe(stripe_record(tracks), 0x01 | 0x20 | 0x08), 1) << c.data;
        auto [data, sw] = message();
        EXPECT_EQ(sw, 0x9000);
        Bytes m = tlv(kDFAE22, text(c.masked));
        EXPECT_NE(hex_text(data).find(hex_text(m)), std::string::npos)
            << c.data << " " << hex_text(data);
    }
}

// With an SRED key the track group leaves as DFAE02 (the group, zero-padded,
// under the DUKPT SRED key) and DFAE03, with SRED enforced or not.
TEST_F(CardStatus, TracksEncryptedWithSredKey)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    Environment.sred_enforced = 1;
    ASSERT_EQ(swipe(record(kT1, kT2), 0x0D), 1);
    auto [data, sw] = message();
    ASSERT_EQ(sw, 0x9000);
    Bytes whole = tlv({0xE1}, data);
    uint8_t cipher[256], ksn[16];
    uint32_t cipher_len = 0, ksn_len = 0;
    char tag[5] = {};
    ASSERT_EQ(TLV_Extract(whole.data(), whole.size(), 2, tag, cipher, sizeof cipher, &cipher_len), 0);
    EXPECT_STREQ(tag, "\xDF\xAE\x02");
    ASSERT_EQ(TLV_Extract(whole.data(), whole.size(), 3, tag, ksn, sizeof ksn, &ksn_len), 0);
    EXPECT_STREQ(tag, "\xDF\xAE\x03");
    ASSERT_EQ(ksn_len, 10u);
    Bytes group = cat({tlv(k5F21, text(kT1Text)), tlv(k5F22, text(kT2Text))});
    while (group.size() % 8 != 0)
        group.push_back(0);
    EXPECT_EQ(hex_text(TerminalKeys::sred_decrypt(ksn, Bytes(cipher, cipher + cipher_len))),
              hex_text(group));
    Bytes tail = tlv(kDFAE22, text(kMasked));
    EXPECT_EQ(hex_text(Bytes(data.end() - (long)tail.size(), data.end())), hex_text(tail));
    EXPECT_STREQ(OP_Track2, kT2Text);
}

// The message's elements in order, "tag:value" in hex each, DFAE02's cipher
// text opened with DFAE03's KSN (its zero padding kept) and DFAE03 shown as
// "KSN" when it has the KSN's 10 bytes.
std::vector<std::string> opened_elements(const Bytes &data)
{
    const Bytes whole = tlv({0xE1}, data);
    std::vector<std::string> out;
    uint8_t ksn[16] = {};
    uint32_t ksn_len = 0;
    char tag[8] = "\xDF\xAE\x03";
    TLV_Extract(whole.data(), whole.size(), 0, tag, ksn, sizeof ksn, &ksn_len);
    for (unsigned i = 1;; i++) {
        uint8_t value[512];
        uint32_t len = 0;
        if (TLV_Extract(whole.data(), whole.size(), i, tag, value, sizeof value, &len) != 0)
            break;
        const std::string name = hex_text(Bytes(tag, tag + strlen(tag)));
        Bytes v(value, value + len);
        if (name == "DFAE02")
            v = ksn_len == 10 ? TerminalKeys::sred_decrypt(ksn, v) : Bytes{};
        out.push_back(name + ":" + (name == "DFAE03" && len == 10 ? "KSN" : hex_text(v)));
    }
    return out;
}

// A stripe whose track 2 is of an excluded range and whose track 1 names
// another account. Under SRED the list frees only the accounts it names:
// track 2 goes in plain, track 1 leaves encrypted (after track 2), or not at
// all without the SRED key; a track 1 goes in plain only when the list names
// its own account number, never a prefix that runs past it. A test terminal
// sends the whole group in plain, as for any excluded track 2. A raw track 2
// (J-Mups) replaces the whole group, track 1 included: it leaves in plain,
// whole, with no part of it taken for track 1's.
TEST_F(CardStatus, MixedStripeFreesOnlyTheExcludedAccount)
{
    const std::string t1 = "%B5500000000000004^OTHER/CARD^2512101?";
    StripeTrack tracks[3] = {{t1.substr(1, t1.size() - 2)},
                             {"4111111111111111=25121010000000000000"}, {}};
    const Bytes record = stripe_record(tracks);
    ASSERT_FALSE(record.empty());
    std::string padded_t1 = hex_text(tlv(k5F21, text(t1)));
    while (padded_t1.size() % 16 != 0)
        padded_t1 += "00";
    const std::string status = "48:0007", plain_t1 = "5F21:" + hex_text(text(t1)),
                      plain_t2 = "5F22:" + hex_text(text(kT2Text)),
                      encrypted_t1 = "DFAE02:" + padded_t1,
                      masked = "DFAE22:" + hex_text(text(kMasked));
    const char *track2_listed = "BIN-01 = 41111\n";
    const Bytes raw_t2 =
        cat({{0x48, 0x02, 0x00, 0x07}, text(kT2Text), tlv(kDFAE22, text(kMasked))});
    struct Case {
        const char *name;
        bool sred, key;
        std::string exclusions;
        std::vector<std::string> expected; // the elements
        uint8_t reporting = 0x0D;
        Bytes whole = {}; // else the data as they must be, for data that are not all TLV
    } cases[] = {
        {"test terminal", false, false, track2_listed, {status, plain_t1, plain_t2, masked}},
        {"test terminal with the key", false, true, track2_listed,
         {status, plain_t1, plain_t2, masked}},
        {"SRED", true, false, track2_listed, {status, plain_t2, masked}},
        {"SRED with the key", true, true, track2_listed,
         {status, plain_t2, encrypted_t1, "DFAE03:KSN", masked}},
        {"SRED, track 1's whole account listed", true, true,
         std::string(track2_listed) + "BIN-02 = 5500000000000004\n",
         {status, plain_t1, plain_t2, masked}},
        {"SRED, a prefix past track 1's account", true, true,
         std::string(track2_listed) + "BIN-02 = 5500000000000004^\n",
         {status, plain_t2, encrypted_t1, "DFAE03:KSN", masked}},
        {"SRED with the key, raw track 2", true, true, track2_listed, {}, 0x25, raw_t2},
        {"SRED, raw track 2", true, false, track2_listed, {}, 0x25, raw_t2},
    };
    for (const Case &c : cases) {
        std::unique_ptr<TerminalKeys> keys;
        if (c.key) {
            keys = std::make_unique<TerminalKeys>(root_);
            ASSERT_TRUE(keys->ok()) << c.name;
        }
        Environment.sred_enforced = c.sred;
        Environment.options = (c.reporting & 0x20) ? 1 : 0; // raw track 2: J-Mups only
        exclude(c.exclusions);
        ASSERT_EQ(swipe(record, c.reporting), 1) << c.name;
        auto [data, sw] = message();
        EXPECT_EQ(sw, 0x9000) << c.name;
        if (c.whole.empty()) {
            EXPECT_EQ(opened_elements(data), c.expected) << c.name;
        } else {
            EXPECT_EQ(hex_text(data), hex_text(c.whole)) << c.name;
        }
    }
}

// An encryption that fails leaves no copy of the track group behind in the
// module's buffers: the host gets it in plain on a test terminal, not at all
// under SRED.
TEST_F(CardStatus, FailedEncryptionLeavesNoGroupBehind)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    const Bytes group = cat({tlv(k5F21, text(kT1Text)), tlv(k5F22, text(kT2Text))});
    for (bool sred : {false, true}) {
        Environment.sred_enforced = sred;
        ASSERT_EQ(swipe(record(kT1, kT2), 0x0D), 1);
        keys.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_ENCRYPT);
        LogCapture log;
        auto [data, sw] = message();
        EXPECT_EQ(sw, 0x9000) << sred;
        EXPECT_NE(log.text().find("Failed to encrypt the response, error 4"), std::string::npos)
            << log.text();
        const Bytes status7 = {0x48, 0x02, 0x00, 0x07};
        const Bytes masked = tlv(kDFAE22, text(kMasked));
        EXPECT_EQ(hex_text(data), hex_text(sred ? cat({status7, masked})
                                                : cat({status7, group, masked})))
            << sred;
        EXPECT_EQ(static_storage_finds({{"track group", group},
                                        {"track 1", text(kT1Text)}}),
                  "")
            << sred;
    }
}

// The log of swipes and messages: masked tracks only; under SRED no account
// digit beyond DFAE22's, on a test terminal plain data only behind
// "SRED NOT FORCED: ".
TEST_F(CardStatus, LogShowsNoCardData)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    for (bool sred : {true, false}) {
        Environment.sred_enforced = sred;
        LogCapture log;
        ASSERT_EQ(swipe(record(kT1, kT2), 0x0D), 1);
        message();
        ASSERT_EQ(swipe(record({}, kT2Backwards), 0x0D), 1);
        message();
        std::string text = log.text();
        EXPECT_NE(text.find(kMasked), std::string::npos) << text;
        // Plain data may follow "SRED NOT FORCED: " on a test terminal only.
        for (const std::string &line : sred ? log_entries(text) : lines_outside_unforced_dumps(text)) {
            EXPECT_EQ(line.find("41111111"), std::string::npos) << line;
            EXPECT_EQ(line.find("1111111111"), std::string::npos) << line;
            EXPECT_EQ(line.find("313131313131"), std::string::npos) << line;
            if (sred) {
                EXPECT_EQ(line.find("TEST/CARD"), std::string::npos) << line;
            }
        }
    }
}

// ---- the contact slot ----

class CardSlot : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        VQX_open_scr();
    }
    void TearDown() override
    {
        sim_card_remove();
        VQX_close_scr();
    }
    SimRoot root_;
};

TEST_F(CardSlot, InsertionRemovalAndAFailedPowerUp)
{
    ICC_ATR_Reporting = 1;
    EXPECT_EQ(UpdateICCStatus(), 0);
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    EXPECT_EQ(UpdateICCStatus(), 1);
    EXPECT_EQ(ICC_Status, 3);
    ASSERT_GT(ICC_ATR_Len, 0);
    ResponseBlock resp = {};
    BuildCardStatus(&resp);
    const Bytes atr = hex_bytes("3B65000053494D3031"); // the profile's "atr"
    Bytes inner = cat({{0x48, 0x02, 0x03, 0x00}, tlv({0x63}, atr)});
    EXPECT_EQ(hex_text(Bytes(resp.data, resp.data + resp.len)), hex_text(tlv({0xE1}, inner)));
    EXPECT_EQ(UpdateICCStatus(), 0) << "no change while the card stays";

    ASSERT_EQ(sim_card_remove(), 0);
    EXPECT_EQ(UpdateICCStatus(), 1);
    EXPECT_EQ(ICC_Status, 0);
    EXPECT_EQ(ICC_ATR_Len, 0);

    sim_card_fail_power_up(true);
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    {
        LogCapture log;
        EXPECT_EQ(UpdateICCStatus(), 1);
        EXPECT_NE(log.text().find("VQX_open_scr: result 0"), std::string::npos)
            << "the reader is opened anew after a failed power-up";
    }
    EXPECT_EQ(ICC_Status, 1);
    EXPECT_EQ(UpdateICCStatus(), 0) << "no retry while the card stays in";
    resp = {};
    BuildCardStatus(&resp);
    EXPECT_EQ(hex_text(Bytes(resp.data, resp.data + resp.len)), "E10448020100");
}

// A card inserted just before the host starts a contact transaction: the poll
// saw the slot empty, and the kernel powered the card and selected its
// application before the next poll. The poll during the transaction (the
// online wait polls the slot) reports the card without powering it up again,
// which would reset it and lose the transaction.
TEST_F(CardSlot, ACardTheTransactionPoweredIsNotResetUnderIt)
{
    ASSERT_EQ(UpdateICCStatus(), 0);
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    unsigned char atr[64];
    int atr_length = sizeof atr;
    ASSERT_EQ(hal_scr_power_up(0, atr, &atr_length), HAL_SCR_OK);
    auto send = [](const Bytes &command) {
        unsigned char answer[300];
        int length = sizeof answer;
        if (hal_scr_transmit(0, command.data(), (int)command.size(), answer, &length) !=
                HAL_SCR_OK ||
            length < 2)
            return -1;
        return answer[length - 2] << 8 | answer[length - 1];
    };
    ASSERT_EQ(send(hex_bytes("00A4040007A000000999101000")), 0x9000);

    TxnInProgress = 1;
    CTLSTxnInProgress = 0;
    EXPECT_EQ(UpdateICCStatus(), 1) << "the insertion is reported";
    EXPECT_EQ(ICC_Status, 3);
    EXPECT_EQ(UpdateICCStatus(), 0);
    EXPECT_EQ(send(hex_bytes("80A80000048302082600")), 0x9000)
        << "the card keeps its selected application";
    TxnInProgress = 0;

    ASSERT_EQ(sim_card_remove(), 0);
    EXPECT_EQ(UpdateICCStatus(), 1);
    EXPECT_EQ(ICC_Status, 0);
}

// A contactless transaction (its online wait polls the slot too) has not
// touched the contact card: one inserted during it is powered as usual.
TEST_F(CardSlot, ACardInsertedDuringAContactlessTransactionIsPowered)
{
    ASSERT_EQ(UpdateICCStatus(), 0);
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    TxnInProgress = 1;
    CTLSTxnInProgress = 1;
    EXPECT_EQ(UpdateICCStatus(), 1);
    TxnInProgress = 0;
    CTLSTxnInProgress = 0;
    EXPECT_EQ(ICC_Status, 3);
    EXPECT_TRUE(sim_card_powered());
    EXPECT_GT(ICC_ATR_Len, 0);
}

} // namespace
