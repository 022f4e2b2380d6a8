// The card APDU pass-through (NAD 11) against the simulated card, its CA and
// the simulated security processor: answers in plain or encrypted by the
// command, the key data kept from the card's answers, and the enciphered PIN
// VERIFY with the chain of certificates checked before the PIN is enciphered.
#include "src/Card_APDU.h"
#include "helper_build_paths.h"
#include "src/key_manager.h" // before the input header, which has a KEY_OK of its own

#include "helper_card_windows.h"
#include "helpers.h"
#include "src/helper_memory_scan.h"
#include "sim/emv_fixtures.h"
#include "platform/secproc_dev.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_secure_store.h"
#include "sim/simroot.h"
#include "src/CAPK-Import.h"
#include "src/Class_Base.h"
#include "src/Class_EMV.h"
#include "src/Class_ICC.h"
#include "src/card_status.h"
#include "src/helper_pin_person.h"
#include "src/host_block.h"
#include "src/helper_fake_clock.h"
#include "src/helper_terminal_keys.h"
#include "src/startup.h"
#include "src/tlv.h"

#include <openssl/sha.h>
#include <iniparser/iniparser.h>

#include <algorithm>
#include <climits>
#include <thread>

#include <cstring>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Reply {
    uint8_t nad;
    Bytes data;
    uint16_t sw;
};

class CardApdu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        sim_card_readers_install();
        VQX_open_scr();
        ASSERT_EQ(sim_card_insert("offline_pin"), 0);
        ASSERT_EQ(UpdateICCStatus(), 1);
        ASSERT_EQ(sim_secure_store_set_pin("1234"), 0);
        ResetTLVPool();
        sim_card_keep_log(true);
    }
    void TearDown() override
    {
        Environment.sred_enforced = 0; // a test terminal again, whatever failed
        sim_card_alter_answers(nullptr);
        sim_secure_store_clear();
        sim_card_remove();
        VQX_close_scr();
        tlvPurge();
    }
    // One block of NAD 11 with the APDU, as the block reader fills it.
    Reply send(const Bytes &apdu)
    {
        CommandBlock c = block(0x11, apdu);
        ResponseBlock r = {};
        Card_APDU(&r, &c);
        return {r.NAD, Bytes(r.data, r.data + r.len), (uint16_t)(r.SW1 << 8 | r.SW2)};
    }
    // A block of the NAD with the APDU, as the block reader fills it.
    static CommandBlock block(uint8_t nad, const Bytes &apdu)
    {
        CommandBlock c = {};
        c.NAD = nad;
        c.LEN = (uint8_t)apdu.size();
        c.CLA = apdu[0];
        c.INS = apdu[1];
        c.P1 = apdu[2];
        c.P2 = apdu[3];
        if (apdu.size() == 5) {
            c.Le = apdu[4];
        } else if (apdu.size() > 5) {
            c.Lc = apdu[4];
            std::copy(apdu.begin() + 5, apdu.begin() + 5 + c.Lc, c.data);
            if (apdu.size() == (size_t)c.Lc + 6)
                c.Le = apdu.back();
        }
        return c;
    }
    // The card's answer inside EE {DFAE02, DFAE03}, decrypted by the tests'
    // own DUKPT (zero padding included).
    static Bytes opened(const Reply &r)
    {
        uint8_t cipher[1024], ksn[16];
        uint32_t cipher_len = 0, ksn_len = 0;
        char tag[5] = {};
        if (TLV_Extract(r.data.data(), r.data.size(), 1, tag, cipher, sizeof cipher,
                        &cipher_len) != 0 ||
            TLV_Extract(r.data.data(), r.data.size(), 2, tag, ksn, sizeof ksn, &ksn_len) != 0 ||
            ksn_len != 10)
            return {};
        return TerminalKeys::sred_decrypt(ksn, Bytes(cipher, cipher + cipher_len));
    }
    // SELECT, the two records with the key data, GET CHALLENGE.
    void read_card()
    {
        ASSERT_EQ(send(hex_bytes("00A4040007A000000999101000")).sw, 0x9000);
        ASSERT_EQ(send(hex_bytes("00B2011400")).sw, 0x9000);
        ASSERT_EQ(send(hex_bytes("00B2021400")).sw, 0x9000);
        ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
    }
    // The card's answer as the host got it: with NAD 11 and its status word
    // (sw, when not 0: the block's own), its data in plain, or encrypted
    // whole (status word included).
    static void expect_answer(const Reply &r, const Bytes &answer, bool encrypted,
                              uint16_t sw = 0)
    {
        EXPECT_EQ(r.nad, 0x11);
        EXPECT_EQ(r.sw, sw != 0 ? sw : answer[answer.size() - 2] << 8 | answer.back());
        if (!encrypted) {
            EXPECT_EQ(hex_text(r.data), hex_text(Bytes(answer.begin(), answer.end() - 2)));
            return;
        }
        ASSERT_FALSE(r.data.empty());
        EXPECT_EQ(r.data[0], 0xEE);
        Bytes padded = answer;
        while (padded.size() % 8 != 0)
            padded.push_back(0);
        EXPECT_EQ(hex_text(opened(r)), hex_text(padded)) << "the whole answer, SW included";
    }
    Bytes verify() { return cat_verify(Bytes(128, 0x00)); }
    static Bytes cat_verify(const Bytes &data)
    {
        Bytes v = {0x00, 0x20, 0x00, 0x88, (uint8_t)data.size()};
        v.insert(v.end(), data.begin(), data.end());
        return v;
    }
    Bytes pool(const char *tag)
    {
        uint8_t v[512];
        uint32_t n = 0;
        return tlvGetData(tag, v, sizeof v, &n) == 0 ? Bytes(v, v + n) : Bytes();
    }
    std::vector<uint8_t> instructions()
    {
        std::vector<uint8_t> out;
        for (const SimApdu &a : sim_card_apdu_log())
            out.push_back(a.command[1]);
        return out;
    }

    SimRoot root_;
    TerminalKeys keys_{root_};
};

TEST_F(CardApdu, AnswersInPlainOrEncryptedByCommand)
{
    Reply select = send(hex_bytes("00A4040007A000000999101000"));
    EXPECT_EQ(select.nad, 0x11);
    EXPECT_EQ(select.sw, 0x9000);
    ASSERT_FALSE(select.data.empty());
    EXPECT_EQ(select.data[0], 0x6F) << "the FCI in plain";
    EXPECT_EQ(hex_text(pool("\x84")), "A0000009991010");

    Reply record = send(hex_bytes("00B2011400"));
    EXPECT_EQ(record.nad, 0x11);
    EXPECT_EQ(record.sw, 0x9000);
    ASSERT_FALSE(record.data.empty());
    EXPECT_EQ(record.data[0], 0xEE);
    Bytes plain = opened(record);
    auto log = sim_card_apdu_log();
    Bytes answer = log.back().answer;
    while (answer.size() % 8 != 0)
        answer.push_back(0);
    EXPECT_EQ(hex_text(plain), hex_text(answer)) << "the whole answer, SW included";
    EXPECT_FALSE(pool("\x90").empty());
    EXPECT_FALSE(pool("\x8F").empty());
    EXPECT_FALSE(pool("\x9F\x32").empty());

    Reply challenge = send(hex_bytes("0084000000"));
    EXPECT_EQ(challenge.sw, 0x9000);
    EXPECT_EQ(challenge.data[0], 0xEE);
    Bytes c = pool("\x9F\x37");
    ASSERT_EQ(c.size(), 8u);
    Bytes opened_challenge = opened(challenge);
    ASSERT_GE(opened_challenge.size(), 8u);
    EXPECT_EQ(hex_text(Bytes(opened_challenge.begin(), opened_challenge.begin() + 8)),
              hex_text(c));

    maskSADtag = false;
    Reply other = send(hex_bytes("80CA9F1700"));
    EXPECT_TRUE(maskSADtag) << "plain answers are logged masked too";
    EXPECT_EQ(other.nad, 0x11);
    EXPECT_EQ(other.sw, 0x9000);
    EXPECT_EQ(hex_text(other.data), "9F170103") << "another class in plain";
}

// With the SRED key in, an answer the filter passes in plain (SELECT, other
// instructions, other classes) goes out encrypted when its data holds card
// data anywhere in its TLV tree or is not TLV at all; bare status words and
// answers free of card data stay in plain.
TEST_F(CardApdu, AnswersHoldingCardDataLeaveOnlyEncrypted)
{
    struct Case {
        const char *apdu;
        const char *answer; // the card's, status word included
        bool encrypted;
    } cases[] = {
        {"80CA005A00", "5A0899999900100000109000", true},
        {"80CA005700", "57119999990010000010D25122010000000000009000", true},
        {"00CA005A00", "5A0899999900100000109000", true},
        {"84CA9F6B00", "9F6B0899999900100000109000", true},
        // An FCI without and with a PAN; a PAN behind padding; a kernel
        // template of FF (listed itself).
        {"00A4040007A000000999101000", "6F0E8407A0000009991010A503BF0C00" "9000", false},
        {"00A4040007A000000999101000",
         "6F198407A0000009991010A50EBF0C0B5F2D02656E5A049999990190 00", true},
        {"80CA000000", "0000005A0499999901" "9000", true},
        {"80CA000000", "FF8101055F2A020826" "9000", true},
        {"80CA000000", "E0055F20024141" "9000", false}, // the name 5F20 is not card data
        // Track 1 and track 2 discretionary data, alone and in a template.
        {"80CA9F1F00", "9F1F0431323334" "9000", true},
        {"80CA9F2000", "9F2003123456" "9000", true},
        {"80CA000000", "E0059F20021234" "9000", true},
        // The ICC PIN encipherment key certificate (the PAN inside it, as in
        // 9F46), alone and in a template; its exponent is no card data.
        {"80CA9F2D00", "9F2D056A1F2E3DBC" "9000", true},
        {"80CA000000", "E0079F2D046A1F2EBC" "9000", true},
        {"80CA9F2E00", "9F2E0103" "9000", false},
        // Not TLV: a length past the end, a tag past the end, raw bytes.
        {"80CA000000", "5A09999999001000001090 00", true},
        {"80CA000000", "9F9000", true},
        {"80CA000000", "01050304" "9000", true},
        // Free of card data, or no data at all.
        {"80CA9F1700", "9F1701039000", false},
        {"00CA9F3600", "9F360200129000", false},
        {"80CA9F1700", "6A88", false},
        {"00A4040007A000000999999900", "6A82", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.apdu) + " -> " + c.answer);
        std::string text = c.answer;
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        const Bytes answer = hex_bytes(text.c_str());
        sim_card_alter_answers([&](const Bytes &, Bytes *a) { *a = answer; });
        expect_answer(send(hex_bytes(c.apdu)), answer, c.encrypted);
    }
}

// On a production terminal the answers of GET RESPONSE, READ BINARY, READ
// RECORD, GET DATA, SEARCH BINARY, SEARCH RECORD, ENVELOPE and GET NEXT DATA,
// of any class, are windows the host picks: any data in them leaves only
// encrypted, whatever its bytes; a status word alone in plain. Other answers
// are judged as the NFC pass-through judges them: card data tags, data not
// read whole, a run of 12 or more digits outside an AID, and an answer whose
// last two bytes are data (no status word; its block then carries 6F 00)
// leave only encrypted. Every answer on a test terminal with its SRED key
// keeps the filter of card data tags.
TEST_F(CardApdu, OnAProductionTerminalWindowsLeaveOnlyEncrypted)
{
    // A window of a record starting inside track 2: 01 22 reads as one
    // element of 34 bytes that holds the whole PAN.
    const std::string inside_track2 = "0122" "0000000000" "5A089999990020000010" "5F200E"
                                      "53494D2F53494D20435245444954" "5F24" "9000";
    // PAN digits 5 to 14: two empty elements and padding by their bytes.
    const std::string digits = "9900300000" "9000";
    const char *select = "00A4040007A000000999101000";
    // A GET DATA answer cut in its last tag: no status word.
    const std::string cut = "9F170103" "5F24";
    // An FCI with the PAN in a proprietary tag of its discretionary data.
    const std::string pan_unlisted =
        "6F19" "8407A0000009991010" "A50E" "BF0C0B" "DF0108" "9999990020000010" "9000";
    // The AIDs (84, 4F of a directory entry): 13 digits each, not judged.
    const std::string aids =
        "6F19" "8407A0000009991010" "A50E" "BF0C0B" "6109" "4F07A0000009991010" "9000";
    const uint16_t no_sw = 0x6F00;
    struct Case {
        int sred;
        const char *apdu;
        std::string answer; // the card's, status word included
        bool encrypted;
        uint16_t sw = 0;    // the block's, when not the answer's last two bytes
    } cases[] = {
        {1, "00C0000024", inside_track2, true},
        {1, "00C0000005", digits, true},
        {1, "80C0000005", digits, true},
        {1, "00B0000005", digits, true},
        {1, "00B1000005", digits, true},
        {1, "80B2010C05", digits, true},
        {1, "00B3010C05", digits, true},
        {1, "00CA9F1700", "9F170103" "9000", true},
        {1, "80CA9F1700", "9F170103" "9000", true},
        {1, "00CB3FFF05", digits, true},
        {1, "00A0000003999900" "00", digits, true},         // SEARCH BINARY
        {1, "80A10000075402000053019900", digits, true},     // offset in data
        {1, "00A2010C03999900" "00", digits, true},         // SEARCH RECORD
        {1, "80C2000005" "00B2010C00" "00", digits, true},  // ENVELOPE
        {1, "0CC3000005" "00B2010C00" "00", digits, true},  // BER-TLV data
        {1, "00CC9F1F05", digits, true},                    // GET NEXT DATA
        {1, "84CD3FFF025C00" "05", digits, true},           // BER-TLV data
        {1, "00C0000005", "6985", false},
        {1, "80CA9F1700", "6A88", false},
        // Other answers are judged as NFC judges them: an FCI whose only long
        // runs of digits are its AIDs' (84, 4F) stays plain; a PAN in a
        // listed tag or in a tag of no list, 16 digits as ASCII text in the
        // label, a label whose letters read as 14 BCD digits (" CREDIT"),
        // and 10 digits that run on into 90 00 are sealed.
        {1, select, "6F0E8407A0000009991010A503BF0C00" "9000", false},
        {1, select, aids, false},
        {1, select, "6F0C5A0899999900200000109000", true},
        {1, select, "6F118407A0000009991010A5069F2D036A1FBC" "9000", true},
        {1, select, pan_unlisted, true},
        {1, select, "6F1D8407A0000009991010A5125010" "34373631373339303031303130303130" "9000",
         true},
        {1, select, "6F1F8407A0000009991010A514500A53494D204352454449548701015F2D02656E" "9000",
         true},
        {1, select, digits, true},
        // No status word: a few bytes, two, as a window's answer, another
        // command's and a record's.
        {1, "80CA9F1700", cut, true, no_sw},
        {1, select, "6F03840101" "5F24", true, no_sw},
        {1, select, "9F170103", true, no_sw},
        {1, select, "5F24", true, no_sw},
        {1, "80CA9F1700", "0103", true, no_sw},
        {1, "00B2010C00", cut, true, no_sw},
        // A test terminal with its SRED key: card data tags only.
        {0, "00C0000024", inside_track2, false},
        {0, "00C0000005", digits, false},
        {0, "80CA9F1700", "9F170103" "9000", false},
        {0, select, digits, false},
        {0, select, pan_unlisted, false},
        {0, select, "6F1F8407A0000009991010A514500A53494D204352454449548701015F2D02656E" "9000",
         false},
        {0, "80CA9F1700", cut, false},
        {0, "00B2010C00", cut, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sred) + ": " + c.apdu + " -> " + c.answer);
        Environment.sred_enforced = (uint8_t)c.sred;
        const Bytes answer = hex_bytes(c.answer);
        sim_card_alter_answers([&](const Bytes &, Bytes *a) { *a = answer; });
        expect_answer(send(hex_bytes(c.apdu)), answer, c.encrypted, c.sw);
    }
    Environment.sred_enforced = 0;
}

// The card's own answers, as a host meets them. READ RECORD, GET CHALLENGE
// and VERIFY of class 00 are encrypted on any terminal, a status word alone
// too: a record past the last, a refused challenge, a wrong PIN. On a
// production terminal the card's counters read with GET DATA through NAD 11
// come encrypted, a status word alone in plain; with class 80 and NAD 01
// the PIN try counter comes in plain.
TEST_F(CardApdu, WhatTheCardsOwnAnswersGiveThroughNad11)
{
    CommandBlock get_tries = {};
    get_tries.NAD = 0x01;
    get_tries.CLA = 0x80;
    get_tries.INS = 0xCA;
    get_tries.P1 = 0x9F;
    get_tries.P2 = 0x17;
    for (int sred : {1, 0}) {
        SCOPED_TRACE(sred);
        Environment.sred_enforced = (uint8_t)sred;
        ResponseBlock tries = {};
        Class_ICC(&tries, &get_tries);
        EXPECT_EQ(tries.SW1 << 8 | tries.SW2, 0x9000);
        EXPECT_EQ(hex_text(Bytes(tries.data, tries.data + tries.len)),
                  sred ? "9F170103" : "9F170102"); // the wrong PIN below

        read_card();
        auto last_answer = [] { return sim_card_apdu_log().back().answer; };
        Reply past_last = send(hex_bytes("00B2051400"));
        EXPECT_EQ(hex_text(last_answer()), "6A83");
        expect_answer(past_last, hex_bytes("6A83"), true);
        sim_card_alter_answers([](const Bytes &, Bytes *a) { *a = hex_bytes("6985"); });
        expect_answer(send(hex_bytes("0084000000")), hex_bytes("6985"), true);
        sim_card_alter_answers(nullptr);
        ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
        ASSERT_EQ(sim_secure_store_set_pin("9999"), 0);
        Reply wrong = send(verify());
        EXPECT_EQ(wrong.sw, sred ? 0x63C2 : 0x63C1);
        expect_answer(wrong, last_answer(), true);
        ASSERT_EQ(sim_secure_store_set_pin("1234"), 0);

        // The counters: ATC, PIN tries; the last online ATC of a card never
        // online, and GET DATA of class 00, which the card does not know.
        for (const char *counter : {"80CA9F3600", "80CA9F1700"}) {
            SCOPED_TRACE(counter);
            Reply r = send(hex_bytes(counter));
            EXPECT_EQ(r.sw, 0x9000);
            expect_answer(r, last_answer(), sred == 1);
        }
        expect_answer(send(hex_bytes("80CA9F1300")), hex_bytes("6A88"), false);
        expect_answer(send(hex_bytes("00CA9F1700")), hex_bytes("6D00"), false);
    }
}

// The ICC PIN encipherment key certificate of a record the host reads with
// NAD 11 stays in the pool for the enciphered PIN; a GET DATA of the pool
// with NAD 01 then refuses it on a production terminal as it refuses 9F46
// (6A 88, no data), and gives it on a test terminal with its SRED key.
TEST_F(CardApdu, PinKeyCertificateReadWithNad11IsNotGivenByThePool)
{
    const std::string cert = "6A1F2E3D4C5BBC";
    const Bytes record = hex_bytes("700C" "9F2D07" + cert + "9F2E0103" "9000");
    sim_card_alter_answers([&](const Bytes &command, Bytes *a) {
        if (command.size() > 3 && command[1] == 0xB2 && command[2] == 0x03)
            *a = record;
    });
    for (uint8_t production : {1, 0}) {
        SCOPED_TRACE(production ? "production terminal" : "test terminal with the SRED key");
        Environment.sred_enforced = production;
        ResetTLVPool();
        ASSERT_EQ(send(hex_bytes("00A4040007A000000999101000")).sw, 0x9000);
        expect_answer(send(hex_bytes("00B2031400")), record, true);
        EXPECT_EQ(hex_text(pool("\x9F\x2D")), cert);
        const CommandBlock get = block(0x01, hex_bytes("00CA9F2D00"));
        ResponseBlock r = {};
        Class_Base(&r, &get);
        EXPECT_EQ(r.SW1 << 8 | r.SW2, production ? 0x6A88 : 0x9000);
        EXPECT_EQ(hex_text(Bytes(r.data, r.data + r.len)), production ? "" : cert);
    }
    Environment.sred_enforced = 0;
}

// A host reads windows of the first record of a card that honours a short
// Le, with the shipped PAN and two others: READ RECORD with Le = offset,
// then GET RESPONSE with Le = length, every offset with one length (1, 2,
// the longest or one picked with a fixed seed, in turn). On a production
// terminal no answer leaves in plain with data, so none with a PAN or track 2
// byte; each window opens to the card's bytes.
TEST_F(CardApdu, OnAProductionTerminalNoWindowOfARecordLeavesInPlain)
{
    const std::string shipped = "9999990020000010";
    for (const std::string &pan : card_windows::pans(shipped)) {
        SCOPED_TRACE(pan);
        Environment.sred_enforced = 1;
        // The terminal's log of the windows, to a file: about a megabyte,
        // which a busy test runner reads slowly from its pipe. No entry of it
        // holds the PAN.
        LogCapture log;
        const std::string path = root_.path() + "/sim/cards/windows.ini";
        ASSERT_TRUE(write_file(
            path,
            card_windows::profile(read_file(root_.path() + "/sim/cards/online_pin.ini"), pan)));
        ASSERT_EQ(sim_card_remove(), 0);
        UpdateICCStatus();
        ASSERT_EQ(sim_card_insert(path.c_str()), 0);
        ASSERT_EQ(UpdateICCStatus(), 1);
        ASSERT_EQ(send(hex_bytes("00A4040007A000000999101000")).sw, 0x9000);
        // The whole record, opened: where its secrets lie.
        Bytes record = opened(send(hex_bytes("00B2010C00")));
        ASSERT_GT(record.size(), 3u);
        const size_t size = record[1] == 0x81 ? 3u + record[2] : 2u + record[1];
        ASSERT_GE(record.size(), size + 2);
        ASSERT_EQ(hex_text(Bytes(record.begin() + (long)size, record.begin() + (long)size + 2)),
                  "9000");
        record.resize(size);
        const auto spans = card_windows::secret_spans(record, pan);
        ASSERT_EQ(spans.size(), 2u) << hex_text(record);

        for (const auto &[offset, length] : card_windows::windows(record.size(), 1)) {
            SCOPED_TRACE(std::to_string(offset) + ", " + std::to_string(length));
            Reply cut = send({0x00, 0xB2, 0x01, 0x0C, (uint8_t)offset});
            ASSERT_FALSE(cut.data.empty());
            ASSERT_EQ(cut.data[0], 0xEE);
            Reply window = send({0x00, 0xC0, 0x00, 0x00, (uint8_t)length});
            ASSERT_EQ(window.sw, 0x9000);
            ASSERT_FALSE(window.data.empty());
            if (window.data[0] != 0xEE) {
                ADD_FAILURE() << "in plain" << (card_windows::overlaps(spans, offset, length)
                                                     ? ", with PAN or track 2 bytes: "
                                                     : ": ")
                              << hex_text(window.data);
                continue;
            }
            Bytes expected(record.begin() + (long)offset,
                           record.begin() + (long)(offset + length));
            expected.push_back(0x90);
            expected.push_back(0x00);
            while (expected.size() % 8 != 0)
                expected.push_back(0);
            ASSERT_EQ(hex_text(opened(window)), hex_text(expected));
        }
        for (const std::string &entry : log_entries(log.text()))
            EXPECT_EQ(entry.find(pan), std::string::npos) << entry;
    }
    Environment.sred_enforced = 0;
}

// The chain: SELECT, the records, GET CHALLENGE, then the enciphered VERIFY
// that the card accepts only with its key and its challenge.
TEST_F(CardApdu, EncipheredPinVerifyChain)
{
    read_card();
    Reply v = send(verify());
    EXPECT_EQ(v.nad, 0x11);
    EXPECT_EQ(v.sw, 0x9000);
    EXPECT_EQ(hex_text(opened(v)), "9000000000000000");
    EXPECT_EQ(sim_card_pin_tries(), 3);

    // A wrong PIN in the store: the card counts it.
    ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
    ASSERT_EQ(sim_secure_store_set_pin("9999"), 0);
    EXPECT_EQ(send(verify()).sw, 0x63C2);
}

TEST_F(CardApdu, Failures)
{
    // No key data yet: the card is not addressed.
    Reply early = send(verify());
    EXPECT_EQ(early.nad, 0x01);
    EXPECT_EQ(early.sw, 0xFF01);
    EXPECT_TRUE(early.data.empty());
    EXPECT_TRUE(instructions().empty());

    // A card that does not answer.
    sim_card_mute(true);
    Reply mute = send(hex_bytes("00A4040007A000000999101000"));
    EXPECT_EQ(mute.nad, 0x01);
    EXPECT_EQ(mute.sw, 0xFF00);
    sim_card_mute(false);

    // An answer too short to hold a status word, one byte of data, on either
    // terminal: nothing of it leaves.
    sim_card_alter_answers([](const Bytes &, Bytes *a) { a->resize(1); });
    for (int sred : {0, 1}) {
        Environment.sred_enforced = (uint8_t)sred;
        for (const char *apdu : {"80CA9F1700", "00A4040007A000000999101000"}) {
            SCOPED_TRACE(std::to_string(sred) + ": " + apdu);
            Reply cut = send(hex_bytes(apdu));
            EXPECT_EQ(cut.nad, 0x01);
            EXPECT_EQ(cut.sw, 0xFF00);
            EXPECT_TRUE(cut.data.empty());
        }
    }
    Environment.sred_enforced = 0;
    sim_card_alter_answers(nullptr);

    // An answer that cannot be encrypted never leaves in plain.
    keys_.processor().refuse_next(SAPI_ERR_HARDWARE);
    Reply refused = send(hex_bytes("00B2011400"));
    EXPECT_EQ(refused.sw, 0xFF00);
    EXPECT_TRUE(refused.data.empty());
}

// The data of the last offline PIN command goes in front of the VERIFY answer
// it was kept for, inside the encryption, and for that one answer only.
TEST_F(CardApdu, VerifyAnswerCarriesTheOfflinePinCommandData)
{
    ASSERT_TRUE(keys_.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    Environment.options = 1; // J-Mups
    PinPerson person;
    const Bytes objects = hex_bytes("9F0206000000001000" "5F2A020826" "5F2D02656E");
    Bytes request = {0xE0, (uint8_t)objects.size()};
    request.insert(request.end(), objects.begin(), objects.end());
    CommandBlock d7 = {};
    d7.CLA = 0xDE;
    d7.INS = 0xD7;
    d7.P1 = 0x01; // keep the command data for the card
    d7.Lc = (uint8_t)request.size();
    std::copy(request.begin(), request.end(), d7.data);
    ResponseBlock r = {};
    std::thread typing([&] { person.press("1234E"); });
    Class_EMV(&r, &d7);
    typing.join();
    ASSERT_EQ(r.SW1 << 8 | r.SW2, 0x9000);

    read_card();
    Reply v = send(verify());
    ASSERT_EQ(v.sw, 0x9000);
    Bytes expected = request;
    expected.insert(expected.end(), {0x90, 0x00});
    while (expected.size() % 8 != 0)
        expected.push_back(0);
    EXPECT_EQ(hex_text(opened(v)), hex_text(expected));

    ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
    EXPECT_EQ(hex_text(opened(send(verify()))), "9000000000000000");
    Environment.options = 0;
}

// A CA key of 2048 bits, the longest a key record holds, is taken for the
// card's RID and index: what fails then is the certificate under it.
TEST_F(CardApdu, CaKeyOfTheLongestLengthIsTaken)
{
    Bytes modulus(256);
    for (size_t i = 0; i < modulus.size(); i++)
        modulus[i] = (uint8_t)(i * 7 + 1);
    modulus[0] |= 0x80;
    Bytes hashed = hex_bytes("A00000099901");
    hashed.insert(hashed.end(), modulus.begin(), modulus.end());
    hashed.push_back(0x03);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(hashed.data(), hashed.size(), digest);
    std::string file = "RID=A000000999\nCAPKI=01\nEXP=03\nHASH=" +
                       hex_text(Bytes(digest, digest + sizeof digest)) + "\n";
    const std::string text = hex_text(modulus);
    for (size_t at = 0; at < text.size(); at += 80)
        file += text.substr(at, 80) + "\n";
    file += "\n";
    ASSERT_TRUE(write_file(root_.path() + CAPKEYS_FILE, file));
    read_card();
    LogCapture log;
    Reply v = send(verify());
    EXPECT_EQ(v.nad, 0x01);
    EXPECT_EQ(v.sw >> 8, 0xFF);
    EXPECT_EQ(log.text().find("Error loading CAPKey"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Not enough memory inside key->mod"), std::string::npos);
}

// Certificates that the CA signed but that are not valid stop the PIN before
// it is enciphered: a wrong hash, a past expiry, a wrong format.
TEST_F(CardApdu, IssuerCertificateChecked)
{
    EmvCaKey ca;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key",
                                  &ca, &error),
              0)
        << error;
    read_card();
    const Bytes good = pool("\x90");
    Bytes recovered;
    ASSERT_EQ(emv_rsa(ca.modulus, ca.exponent, good.data(), good.size(), &recovered), 0);
    ASSERT_EQ(recovered[0], 0x6A);
    const Bytes remainder = pool("\x92"), exponent = pool("\x9F\x32");
    // Re-signs a changed certificate; rehash: its hash made anew.
    auto resign = [&](Bytes c, bool rehash) {
        if (rehash) {
            Bytes covered(c.begin() + 1, c.end() - 21);
            covered.insert(covered.end(), remainder.begin(), remainder.end());
            covered.insert(covered.end(), exponent.begin(), exponent.end());
            SHA1(covered.data(), covered.size(), c.data() + c.size() - 21);
        }
        Bytes signed_cert;
        EXPECT_EQ(emv_rsa(ca.modulus, ca.private_exponent, c.data(), c.size(), &signed_cert), 0);
        return signed_cert;
    };
    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
        bool rehash;
        uint16_t sw;
        uint8_t month = 0; // of the expiry (MM), when at is the year (YY)
    } cases[] = {
        {"as issued", 0, 0x6A, true, 0x9000},
        {"wrong hash", recovered.size() - 5, (uint8_t)(recovered[recovered.size() - 5] ^ 1), false,
         0xFF02},
        // MMYY: valid to the end of its month (the clock is at 15/12/2026)
        {"expiring this month", 7, 0x26, true, 0x9000, 0x12},
        {"expired last month", 7, 0x26, true, 0xFF02, 0x11},
        {"wrong format", 1, 0x04, true, 0xFF02},
    };
    fake_clock_install(1797292800); // 2026-12-15 00:00 UTC
    for (const Case &c : cases) {
        Bytes changed = recovered;
        if (c.month != 0)
            changed[6] = c.month;
        changed[c.at] = c.value;
        Bytes cert = resign(changed, c.rehash);
        ASSERT_EQ(tlvPutData("\x90", cert.data(), (uint32_t)cert.size()), 0);
        ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
        sim_card_clear_log();
        Reply v = send(verify());
        EXPECT_EQ(v.sw, c.sw) << c.name;
        if (c.sw != 0x9000) {
            EXPECT_EQ(v.nad, 0x01) << c.name;
            EXPECT_TRUE(instructions().empty()) << c.name << ": the card is not addressed";
        }
    }
}

// A certificate as an issuer or CA makes it: 6A | body | SHA-1(body | extra)
// | BC under the private key (the tests' own layout, OpenSSL's SHA-1).
Bytes certificate(const Bytes &n, const Bytes &d, const Bytes &body, const Bytes &extra,
                  bool good_hash = true)
{
    Bytes hashed = body;
    hashed.insert(hashed.end(), extra.begin(), extra.end());
    Bytes plain = {0x6A};
    plain.insert(plain.end(), body.begin(), body.end());
    uint8_t digest[20];
    SHA1(hashed.data(), hashed.size(), digest);
    if (!good_hash)
        digest[0] ^= 1;
    plain.insert(plain.end(), digest, digest + 20);
    plain.push_back(0xBC);
    Bytes out;
    EXPECT_EQ(emv_rsa(n, d, plain.data(), plain.size(), &out), 0);
    return out;
}

// The key field of a certificate (BB padded) and the remainder.
void split(const Bytes &key, size_t field_size, Bytes *field, Bytes *remainder)
{
    *field = Bytes(key.begin(), key.begin() + (long)std::min(field_size, key.size()));
    field->resize(field_size, 0xBB);
    *remainder = key.size() > field_size ? Bytes(key.begin() + (long)field_size, key.end())
                                         : Bytes();
}

// The ICC or PIN encipherment key certificate, signed by an issuer the CA
// certified: its format and expiry are checked, and the hash of a PIN
// encipherment key certificate (9F2D), whose hash covers no static data.
TEST_F(CardApdu, IccAndPinKeyCertificatesChecked)
{
    EmvCaKey ca;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key",
                                  &ca, &error),
              0)
        << error;
    read_card();
    const Bytes three = {0x03};
    Bytes issuer_n, issuer_d;
    ASSERT_EQ(emv_fixture_make_key(1152, &issuer_n, &issuer_d), 0);
    Bytes field, remainder;
    split(issuer_n, ca.modulus.size() - 36, &field, &remainder);
    Bytes body = hex_bytes("02999999FF1249000001010190");
    body.back() = (uint8_t)issuer_n.size();
    body.push_back(0x01);
    body.insert(body.end(), field.begin(), field.end());
    Bytes extra = remainder;
    extra.push_back(0x03);
    Bytes issuer = certificate(ca.modulus, ca.private_exponent, body, extra);
    ASSERT_EQ(tlvPutData("\x90", issuer.data(), (uint32_t)issuer.size()), 0);
    ASSERT_EQ(tlvPutData("\x92", remainder.data(), (uint32_t)remainder.size()), 0);
    ASSERT_EQ(tlvPutData("\x9F\x32", three.data(), 1), 0);

    dictionary *d = iniparser_load((root_.path() + "/sim/cards/offline_pin.ini").c_str());
    ASSERT_NE(d, nullptr);
    const Bytes icc_n = hex_bytes(iniparser_getstring(d, "credit.cert:icc_modulus", ""));
    iniparser_freedict(d);
    Bytes icc_field, icc_remainder;
    split(icc_n, issuer_n.size() - 42, &icc_field, &icc_remainder);
    struct Case {
        const char *name;
        bool pin_key;
        uint8_t format;
        uint8_t expiry_year;
        bool good_hash;
        uint16_t sw;
    } cases[] = {
        {"ICC key", false, 0x04, 0x49, true, 0x9000},
        {"ICC key, hash over static data not checked", false, 0x04, 0x49, false, 0x9000},
        {"ICC key, wrong format", false, 0x02, 0x49, true, 0xFF02},
        {"ICC key, expired", false, 0x04, 0x20, true, 0xFF02},
        {"PIN key", true, 0x04, 0x49, true, 0x9000},
        {"PIN key, wrong hash", true, 0x04, 0x49, false, 0xFF02},
        {"PIN key, expired", true, 0x04, 0x20, true, 0xFF02},
    };
    for (const Case &c : cases) {
        Bytes icc_body = {c.format};
        Bytes pan = hex_bytes("9999990010000012FFFF");
        icc_body.insert(icc_body.end(), pan.begin(), pan.end());
        icc_body.insert(icc_body.end(), {0x12, c.expiry_year, 0x00, 0x00, 0x01, 0x01, 0x01,
                                         (uint8_t)icc_n.size(), 0x01});
        icc_body.insert(icc_body.end(), icc_field.begin(), icc_field.end());
        Bytes icc_extra = icc_remainder;
        icc_extra.push_back(0x03);
        Bytes cert = certificate(issuer_n, issuer_d, icc_body, icc_extra, c.good_hash);
        const char *tags[3] = {"\x9F\x46", "\x9F\x47", "\x9F\x48"};
        if (c.pin_key) {
            tags[0] = "\x9F\x2D";
            tags[1] = "\x9F\x2E";
            tags[2] = "\x9F\x2F";
        }
        ASSERT_EQ(tlvPutData(tags[0], cert.data(), (uint32_t)cert.size()), 0);
        ASSERT_EQ(tlvPutData(tags[1], three.data(), 1), 0);
        ASSERT_EQ(tlvPutData(tags[2], icc_remainder.data(), (uint32_t)icc_remainder.size()), 0);
        ASSERT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
        sim_card_clear_log();
        Reply v = send(verify());
        EXPECT_EQ(v.sw, c.sw) << c.name;
        if (c.sw != 0x9000) {
            EXPECT_TRUE(instructions().empty()) << c.name << ": the card is not addressed";
        }
    }
}

// The log of the whole chain: the card's PAN and track data appear nowhere
// under SRED, and on a test terminal only behind "SRED NOT FORCED: ".
TEST_F(CardApdu, LogShowsNoCardData)
{
    for (int sred : {1, 0}) {
        Environment.sred_enforced = (uint8_t)sred;
        LogCapture log;
        read_card();
        EXPECT_EQ(send(hex_bytes("00B2010C00")).sw, 0x9000); // the record of 57 and 5A
        EXPECT_EQ(send(hex_bytes("0084000000")).sw, 0x9000);
        EXPECT_EQ(send(verify()).sw, 0x9000);
        EXPECT_EQ(send(hex_bytes("80CA9F1700")).sw, 0x9000);
        std::string text = log.text();
        ASSERT_FALSE(text.empty());
        for (const std::string &line :
             sred ? log_entries(text) : lines_outside_unforced_dumps(text))
            EXPECT_EQ(line.find("999999001000"), std::string::npos) << line;
    }
}

// A READ RECORD answer leaves the call encrypted only: neither the card's
// answer nor the copy made for the encryption stays in the frames below.
TEST_F(CardApdu, PlainRecordLeftOffTheStack)
{
    const Bytes track2 = hex_bytes("9999990010000012D30122010000000000"); // the record's 57
    ASSERT_EQ(send(hex_bytes("00A4040007A000000999101000")).sw, 0x9000);
    Reply record = send(hex_bytes("00B2010C00"));
    const bool left = stack_holds(track2.data(), track2.size());
    ASSERT_EQ(record.sw, 0x9000);
    ASSERT_FALSE(record.data.empty());
    EXPECT_EQ(record.data[0], 0xEE);
    Bytes plain = opened(record);
    EXPECT_NE(std::search(plain.begin(), plain.end(), track2.begin(), track2.end()), plain.end())
        << "the record holds the track 2 looked for";
    EXPECT_FALSE(left) << "the plain record was left on the stack";
}

// Values of 128 bytes and more inside a nested template are read with their
// long length form.
TEST_F(CardApdu, LongValuesInNestedTemplates)
{
    Bytes cert(144, 0x5C);
    Bytes inner = {0x90, 0x81, 0x90};
    inner.insert(inner.end(), cert.begin(), cert.end());
    inner.insert(inner.end(), {0x8F, 0x01, 0x07});
    Bytes a5 = {0xA5, 0x81, (uint8_t)inner.size()};
    a5.insert(a5.end(), inner.begin(), inner.end());
    Bytes answer = {0x70, 0x81, (uint8_t)a5.size()};
    answer.insert(answer.end(), a5.begin(), a5.end());
    answer.insert(answer.end(), {0x90, 0x00});
    sim_card_alter_answers([&](const Bytes &, Bytes *a) { *a = answer; });
    EXPECT_EQ(send(hex_bytes("00B2011400")).sw, 0x9000);
    EXPECT_EQ(hex_text(pool("\x90")), hex_text(cert));
    EXPECT_EQ(hex_text(pool("\x8F")), "07");
}

// Key recovery from a recovered certificate, on certificates laid out by hand:
// 6A, format, the fields up to the key length, the key field (the key's
// leading bytes, BB padding when it is shorter), 20 bytes of hash, BC.
TEST(ExtractKey, FieldPaddingRemainderAndLayout)
{
    const size_t N = 64;
    struct Case {
        const char *name;
        int offset;
        uint8_t key_length;        // K, as the certificate states it
        size_t key_in_field;       // key bytes in the field; the rest BB
        size_t remainder;          // R
        size_t spoil = SIZE_MAX;   // index in the field of a byte that is not BB
        size_t exponent = 1;
        uint8_t header = 0x6A, trailer = 0xBC;
        int result;
    } cases[] = {
        {"padded key", 0, 20, 20, 0, SIZE_MAX, 1, 0x6A, 0xBC, 0},
        {"padding spoilt at its last byte", 0, 20, 20, 0, 27, 1, 0x6A, 0xBC, 2},
        {"padding spoilt at its first byte", 0, 20, 20, 0, 20, 1, 0x6A, 0xBC, 2},
        {"key filling the field", 0, 28, 28, 0, SIZE_MAX, 1, 0x6A, 0xBC, 0},
        {"field and remainder", 0, 32, 28, 4, SIZE_MAX, 1, 0x6A, 0xBC, 0},
        {"remainder missing", 0, 32, 28, 0, SIZE_MAX, 1, 0x6A, 0xBC, 2},
        {"remainder too short", 0, 32, 28, 3, SIZE_MAX, 1, 0x6A, 0xBC, 2},
        {"ICC layout, padded", 6, 16, 16, 0, SIZE_MAX, 1, 0x6A, 0xBC, 0},
        {"ICC layout, spoilt", 6, 16, 16, 0, 21, 1, 0x6A, 0xBC, 2},
        {"exponent of 3 bytes", 0, 20, 20, 0, SIZE_MAX, 3, 0x6A, 0xBC, 0},
        {"exponent of 4 bytes", 0, 20, 20, 0, SIZE_MAX, 4, 0x6A, 0xBC, 2},
        {"wrong header", 0, 20, 20, 0, SIZE_MAX, 1, 0x6B, 0xBC, 2},
        {"wrong trailer", 0, 20, 20, 0, SIZE_MAX, 1, 0x6A, 0xBD, 2},
    };
    for (const Case &c : cases) {
        const size_t field_at = (size_t)c.offset + 15, field_size = N - (size_t)c.offset - 36;
        Bytes cert(N, 0x00);
        cert[0] = c.header;
        cert[N - 1] = c.trailer;
        cert[(size_t)c.offset + 11] = 0x01; // hash algorithm
        cert[(size_t)c.offset + 12] = 0x03; // public key algorithm, told apart
        cert[(size_t)c.offset + 13] = c.key_length;
        Bytes key(c.key_in_field + c.remainder);
        for (size_t i = 0; i < key.size(); i++)
            key[i] = (uint8_t)(0x10 + i);
        for (size_t i = 0; i < field_size; i++)
            cert[field_at + i] = i < c.key_in_field ? key[i] : 0xBB;
        if (c.spoil != SIZE_MAX)
            cert[field_at + c.spoil] = 0xBA;
        const Bytes remainder(key.begin() + (long)c.key_in_field, key.end());
        const Bytes exponent(c.exponent, 0x03);
        EmvCryptoPublicKey out = {};
        int rc = extract_key(cert.data(), (uint32_t)N, c.offset, exponent.data(),
                             (uint32_t)exponent.size(), remainder.empty() ? nullptr : remainder.data(),
                             (uint32_t)remainder.size(), &out);
        EXPECT_EQ(rc, c.result) << c.name;
        if (rc != 0 || c.result != 0)
            continue;
        EXPECT_EQ(out.modulus_length, c.key_length) << c.name;
        EXPECT_EQ(hex_text(Bytes(out.modulus, out.modulus + out.modulus_length)), hex_text(key))
            << c.name;
        EXPECT_EQ(out.exponent_length, c.exponent) << c.name;
        EXPECT_EQ(out.hash_algorithm, 0x01) << c.name;
        EXPECT_EQ(out.key_algorithm, 0x03) << c.name;
    }
}

} // namespace
