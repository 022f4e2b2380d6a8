// The simulated contact card answers an EMV dialogue APDU by APDU as its
// profile says: selection through the PSE and by AID, records by the AFL,
// GENERATE AC with a cryptogram recomputed here, VERIFY and its try counter,
// issuer authentication and scripts, GET and PUT DATA, a blocked application.
#include "emv_test.h"
#include "helper_emv_oracle.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// CDOL1 data: amounts, country, TVR, currency, date, type, unpredictable number.
const std::string kCdol1Data = "000000001000 000000000000 0826 0000000000 0826 251212 00 11223344";

class EmvCard : public CardSlotTest {
protected:
    // Inserts a card, selects its application, starts processing (the offline
    // PIN card's PDOL asks for the country code) and asks for a first cryptogram
    // of type p1 over kCdol1Data: the objects of the answer.
    std::map<uint32_t, bytes> first_ac(const char *profile, const std::string &p1)
    {
        insert(profile);
        apdu("00A4040007A000000999101000");
        apdu(std::string(profile) == "offline_pin" ? "80A8000004 83020826 00"
                                                   : "80A80000028300 00");
        return objects_of(apdu("80AE" + p1 + "001D" + kCdol1Data + "00"));
    }
    // The ARPC of a first cryptogram's answer for the response code "00".
    static bytes arpc_of(std::map<uint32_t, bytes> &ac)
    {
        bytes x = ac[0x9F26];
        x[0] ^= '0';
        x[1] ^= '0';
        return des3(session_key(ac[0x9F36]), x);
    }
    // Writes the profile name: the shipped one with the text from replaced.
    void profile_variant(const char *shipped, const char *name, const std::string &from,
                         const std::string &to)
    {
        std::ifstream in(root_.path() + "/sim/cards/" + shipped + ".ini");
        std::stringstream text;
        text << in.rdbuf();
        std::string profile = text.str();
        size_t at = profile.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        profile.replace(at, from.size(), to);
        std::ofstream(root_.path() + "/sim/cards/" + name + ".ini") << profile;
    }
};

TEST_F(EmvCard, AnswersTheDialogueThroughThePseAsItsProfileSays)
{
    insert("offline_pin");

    bytes pse = apdu("00A404000E 315041592E5359532E4444463031 00");
    ASSERT_EQ(sw_of(pse), "9000");
    EXPECT_EQ(objects_of(pse)[0x88], hx("01")); // the directory's SFI

    bytes dir = apdu("00B2010C00");
    ASSERT_EQ(sw_of(dir), "9000");
    auto entry = objects_of(dir);
    EXPECT_EQ(entry[0x4F], hx("A0000009991010"));
    EXPECT_EQ(entry[0x50], bytes({'S', 'I', 'M', ' ', 'C', 'R', 'E', 'D', 'I', 'T'}));
    EXPECT_EQ(sw_of(apdu("00B2020C00")), "6A83"); // one directory record

    bytes fci = apdu("00A4040007A000000999101000");
    ASSERT_EQ(sw_of(fci), "9000");
    auto f = objects_of(fci);
    EXPECT_EQ(f[0x84], hx("A0000009991010"));
    EXPECT_EQ(f[0x9F38], hx("9F1A02")); // the PDOL

    EXPECT_EQ(sw_of(apdu("80A80000028300 00")), "6700"); // PDOL data missing
    int atc_before = sim_card_atc();
    bytes gpo = apdu("80A8000004 83020826 00");
    ASSERT_EQ(sw_of(gpo), "9000");
    auto g = objects_of(gpo);
    EXPECT_EQ(g[0x82], hx("3C00"));
    EXPECT_EQ(g[0x94], hx("08010101 10010200"));
    EXPECT_EQ(sim_card_atc(), atc_before + 1); // GPO counts a transaction

    // Records by the AFL: SFI 1 record 1, SFI 2 records 1 and 2.
    auto r11 = objects_of(apdu("00B2010C00"));
    EXPECT_EQ(r11[0x5A], hx("9999990010000012"));
    EXPECT_EQ(r11[0x57], hx("9999990010000012D30122010000000000"));
    EXPECT_EQ(r11[0x5F24], hx("301231"));
    EXPECT_EQ(r11[0x8E], hx("0000000000000000 4403 4103 1E03 1F00"));
    EXPECT_EQ(r11[0x8C], hx("9F02069F03069F1A0295055F2A029A039C019F3704"));
    auto r21 = objects_of(apdu("00B2011400"));
    EXPECT_EQ(r21[0x8F], hx("01"));
    EXPECT_EQ(r21[0x90].size(), 176u); // issuer certificate under the 1408-bit CA key
    auto r22 = objects_of(apdu("00B2021400"));
    EXPECT_EQ(r22[0x9F46].size(), 144u); // ICC certificate under the issuer key
    EXPECT_EQ(r22[0x9F49], hx("9F3704"));
    EXPECT_EQ(sw_of(apdu("00B2031400")), "6A83");

    // First GENERATE AC asking for a TC: the offline card gives one.
    bytes genac = apdu("80AE40001D" + kCdol1Data + "00");
    ASSERT_EQ(sw_of(genac), "9000");
    auto ac = objects_of(genac);
    EXPECT_EQ(ac[0x9F27], hx("40"));
    ASSERT_EQ(ac[0x9F36].size(), 2u);
    EXPECT_EQ(((int)ac[0x9F36][0] << 8 | ac[0x9F36][1]), sim_card_atc());
    bytes input = cat(cat(cat(hx(kCdol1Data), hx("3C00")), ac[0x9F36]), ac[0x9F10]);
    EXPECT_EQ(hexs(ac[0x9F26]), hexs(mac(session_key(ac[0x9F36]), input)));
    EXPECT_EQ(ac[0x9F10], hx("06010A03 40 00 00")); // TC, no PIN verified

    EXPECT_EQ(sw_of(apdu("80AE40001D" + kCdol1Data + "00")), "6985"); // transaction over
}

TEST_F(EmvCard, SelectsByAidThroughTheCandidateListWithoutAPse)
{
    insert("two_apps");
    EXPECT_EQ(sw_of(apdu("00A404000E315041592E5359532E444446303100")), "6A82");
    // Partial selection by the RID: first, next, then no more occurrences.
    auto first = objects_of(apdu("00A4040005A00000099900"));
    EXPECT_EQ(first[0x84], hx("A0000009991010"));
    EXPECT_EQ(first[0x87], hx("01"));
    bytes next = apdu("00A4040205A00000099900");
    ASSERT_EQ(sw_of(next), "9000");
    EXPECT_EQ(objects_of(next)[0x84], hx("A0000009992010"));
    EXPECT_EQ(objects_of(next)[0x87], hx("02"));
    EXPECT_EQ(sw_of(apdu("00A4040205A00000099900")), "6A82");
    EXPECT_EQ(sw_of(apdu("00A4040007A000000999301000")), "6A82");
}

// VERIFY with a plaintext PIN block 2L | digits | F fill.
std::string plain_verify(const std::string &pin)
{
    std::string block = "2" + std::to_string(pin.size()) + pin;
    while (block.size() < 16)
        block += "F";
    return "0020008008" + block;
}

TEST_F(EmvCard, CountsPinTriesDownToBlocked)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    struct Step {
        const char *pin;
        const char *sw;
        int tries_after;
    } steps[] = {
        {"1234", "9000", 3}, // right
        {"9999", "63C2", 2}, // wrong: two left
        {"1234", "9000", 3}, // right again: the counter is reset
        {"0009", "63C2", 2}, // (an all-zero block is a template the reader completes)
        {"0001", "63C1", 1},
        {"0002", "63C0", 0}, // the last try spent
        {"1234", "6983", 0}, // blocked: even the right PIN is refused
    };
    for (const Step &s : steps) {
        EXPECT_EQ(sw_of(apdu(plain_verify(s.pin))), s.sw) << s.pin;
        EXPECT_EQ(sim_card_pin_tries(), s.tries_after) << s.pin;
    }
    auto counter = objects_of(apdu("80CA9F1700"));
    EXPECT_EQ(counter[0x9F17], hx("00"));
}

// A card with a PIN encipherment key deciphers an enciphered PIN with that
// key's pair: a block enciphered here (the tests' own RSA) under the key its
// profile certifies in 9F2D is checked against its PIN; one under its ICC key
// is refused without spending a try, as is a VERIFY without a challenge.
TEST_F(EmvCard, DeciphersAnEncipheredPinWithItsPinEnciphermentKey)
{
    namespace oracle = emv_oracle;
    auto profile = oracle::read_profile(root_.path() + "/sim/cards/pin_key.ini");
    const bytes pin_key = oracle::hex(profile["credit.cert:pin_modulus"]);
    const bytes icc_key = oracle::hex(profile["credit.cert:icc_modulus"]);
    ASSERT_EQ(pin_key.size(), 128u);
    insert("pin_key");
    apdu("00A4040007A000000999101000");
    apdu("80A80000028300 00");
    // 7F | 2L, the digits, F fill | the card's challenge | padding
    auto verify = [&](const bytes &key, const std::string &pin, bool challenge) {
        bytes plain = {0x7F};
        bytes block = hx(plain_verify(pin).substr(10));
        plain.insert(plain.end(), block.begin(), block.end());
        bytes number = challenge ? data_of(apdu("0084000000")) : bytes(8, 0x00);
        plain.insert(plain.end(), number.begin(), number.end());
        plain.resize(key.size(), 0x33);
        bytes command = {0x00, 0x20, 0x00, 0x88, (uint8_t)key.size()};
        bytes enciphered = oracle::rsa(key, {0x03}, plain);
        command.insert(command.end(), enciphered.begin(), enciphered.end());
        bytes answer;
        EXPECT_TRUE(sim_card_transmit(command, &answer));
        return sw_of(answer);
    };
    struct Step {
        const bytes *key;
        const char *pin;
        bool challenge;
        const char *sw;
        int tries_after;
    } steps[] = {
        {&pin_key, "7351", true, "9000", 3},
        {&pin_key, "1357", true, "63C2", 2},
        // Not the key the card deciphers with: what it deciphers is no PIN
        // block (or, once in 256, one for another challenge).
        {&icc_key, "7351", true, "6A80 6985", 2},
        {&pin_key, "7351", false, "6985", 2}, // no challenge asked for
        {&pin_key, "7351", true, "9000", 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.key == &pin_key ? "PIN key " : "ICC key ") + s.pin);
        const std::string sw = verify(*s.key, s.pin, s.challenge);
        EXPECT_NE(std::string(s.sw).find(sw), std::string::npos) << sw;
        EXPECT_EQ(sw.size(), 4u);
        EXPECT_EQ(sim_card_pin_tries(), s.tries_after);
    }
}

TEST_F(EmvCard, RefusesMalformedPinBlocksWithoutSpendingATry)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    for (const char *block : {"0020008008 141234FFFFFFFFFF", "0020008008 2312FFFFFFFFFFFF",
                              "0020008008 24123AFFFFFFFFFF", "0020008008 24123412FFFFFFFF"})
        EXPECT_EQ(sw_of(apdu(block)), "6A80") << block;
    EXPECT_EQ(sim_card_pin_tries(), 3);
}

TEST_F(EmvCard, AuthenticatesTheIssuerAndRunsItsScripts)
{
    // The online card answers a TC request with an ARQC.
    auto ac = first_ac("online_pin", "40");
    ASSERT_EQ(ac[0x9F27], hx("80"));
    bytes sk = session_key(ac[0x9F36]);
    bytes arqc = ac[0x9F26];

    // ARPC = ARQC XOR (ARC | 00..) under the session key.
    bytes x = arqc;
    x[0] ^= '0';
    x[1] ^= '0';
    bytes arpc = des3(sk, x);
    bytes wrong = arpc;
    wrong[7] ^= 1;
    // A script command before issuer authentication needs a MAC all the same.
    bytes header = hx("841E000004");
    bytes script_mac = mac(sk, cat(cat(header, ac[0x9F36]), arqc));
    EXPECT_EQ(sw_of(apdu(cat(header, {script_mac[0], script_mac[1], script_mac[2],
                                      (uint8_t)(script_mac[3] ^ 1)}))),
              "6988");

    EXPECT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), arpc), hx("3030")))), "9000");
    EXPECT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), wrong), hx("3030")))), "6985"); // once only

    // Second GENERATE AC: a TC after issuer authentication.
    std::string cdol2 = "3030" + kCdol1Data;
    auto tc = objects_of(apdu("80AE40001F" + cdol2 + "00"));
    EXPECT_EQ(tc[0x9F27], hx("40"));
    bytes input = cat(cat(cat(hx(cdol2), hx("3C00")), tc[0x9F36]), tc[0x9F10]);
    EXPECT_EQ(hexs(tc[0x9F26]), hexs(mac(sk, input)));

    // APPLICATION BLOCK with the right MAC: the next selection finds it blocked.
    EXPECT_EQ(sw_of(apdu(cat(header, bytes(script_mac.begin(), script_mac.begin() + 4)))),
              "9000");
    EXPECT_EQ(sw_of(apdu("00A4040007A000000999101000")), "6283");
}

TEST_F(EmvCard, DeclinesWhenIssuerAuthenticationFails)
{
    auto ac = first_ac("online_pin", "80");
    ASSERT_EQ(ac[0x9F27], hx("80"));
    EXPECT_EQ(sw_of(apdu("008200000A 0000000000000000 3030")), "6300");
    auto second = objects_of(apdu("80AE40001F3030" + kCdol1Data + "00"));
    EXPECT_EQ(second[0x9F27], hx("00")); // AAC: authentication required and failed
    EXPECT_EQ(second[0x9F10], hx("06010A03 00 00 80"));
}

TEST_F(EmvCard, DecisionOfTheProfileCapsTheCryptogram)
{
    struct Case {
        const char *profile;
        const char *asked; // P1
        const char *cid;
    } cases[] = {
        {"offline_pin", "40", "40"}, {"offline_pin", "80", "80"}, {"offline_pin", "00", "00"},
        {"online_pin", "40", "80"},  {"online_pin", "00", "00"},  {"decline", "40", "00"},
        {"decline", "80", "00"},
    };
    for (const Case &c : cases) {
        auto ac = first_ac(c.profile, c.asked);
        EXPECT_EQ(hexs(ac[0x9F27]), c.cid) << c.profile << " asked " << c.asked;
    }
    sim_card_keep_log(true);
    first_ac("offline_pin", "C0"); // the reserved type
    EXPECT_EQ(sw_of(sim_card_apdu_log().back().answer), "6A86");
}

TEST_F(EmvCard, BlockedApplicationAnswers6283AndRefusesProcessing)
{
    insert("blocked");
    bytes fci = apdu("00A4040007A000000999101000");
    EXPECT_EQ(sw_of(fci), "6283");
    EXPECT_EQ(objects_of(fci)[0x84], hx("A0000009991010")); // the FCI still comes
    EXPECT_EQ(sw_of(apdu("80A80000028300 00")), "6985");
}

TEST_F(EmvCard, GetsAndPutsDataObjects)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    EXPECT_EQ(objects_of(apdu("80CA9F1700"))[0x9F17], hx("03"));
    EXPECT_EQ(objects_of(apdu("80CA9F3600"))[0x9F36], hx("0010"));
    EXPECT_EQ(sw_of(apdu("80CA9F7100")), "6A88");
    EXPECT_EQ(sw_of(apdu("80DA9F7102ABCD")), "9000"); // writable
    EXPECT_EQ(objects_of(apdu("80CA9F7100"))[0x9F71], hx("ABCD"));
    EXPECT_EQ(sw_of(apdu("80DA005A021234")), "6985"); // not writable in plain
    EXPECT_EQ(objects_of(apdu("80CA005A00"))[0x5A], hx("9999990010000012"));

    bytes c1 = apdu("0084000000");
    bytes c2 = apdu("0084000000");
    ASSERT_EQ(c1.size(), 10u); // 8 bytes and the SW
    EXPECT_EQ(sw_of(c1), "9000");
    EXPECT_NE(data_of(c1), data_of(c2));
}

TEST_F(EmvCard, AnswersMalformedCommandsWithTheirStatusWords)
{
    insert("offline_pin");
    struct Case {
        const char *command;
        const char *sw;
    } cases[] = {
        {"00A4040007A0000009991010", "9000"}, // case 3 without Le
        {"00A4040009A000000999101000", "6700"}, // Lc past the data
        {"00CA000000", "6D00"},                  // unknown instruction
        {"90A4040000", "6E00"},                  // unknown class
        {"00B2000C00", "6A86"},                  // record 0
        {"80AE40001D" "00", "6700"},             // Lc without its data
    };
    for (const Case &c : cases)
        EXPECT_EQ(sw_of(apdu(c.command)), c.sw) << c.command;
}

// A card whose profile says honour_le answers a short Le with the first Le
// bytes of its data and 90 00, and GET RESPONSE with what is left, cut to
// its own Le; by default Le is ignored and GET RESPONSE is not known.
TEST_F(EmvCard, HonouringLeCutsAnswersAndGetResponseGivesTheRest)
{
    profile_variant("offline_pin", "honour_le", "[card]\n", "[card]\nhonour_le = 1\n");
    for (bool honour : {false, true}) {
        SCOPED_TRACE(honour ? "honour_le" : "default");
        sim_card_remove();
        insert(honour ? "honour_le" : "offline_pin");
        apdu("00A4040007A000000999101000");
        const bytes record = data_of(apdu("00B2010C00")); // Le 00: the whole record
        ASSERT_GT(record.size(), 40u);
        ASSERT_EQ(record[0], 0x70);
        const bytes head = apdu("00B2010C14"); // Le 20
        if (!honour) {
            EXPECT_EQ(head, cat(record, hx("9000")));
            EXPECT_EQ(sw_of(apdu("00C0000000")), "6D00");
            continue;
        }
        EXPECT_EQ(hexs(head), hexs(cat(bytes(record.begin(), record.begin() + 20), hx("9000"))));
        const bytes next = apdu("00C000000A"); // the next 10
        EXPECT_EQ(hexs(next),
                  hexs(cat(bytes(record.begin() + 20, record.begin() + 30), hx("9000"))));
        const bytes rest = apdu("00C0000000"); // all that is left
        EXPECT_EQ(hexs(rest), hexs(cat(bytes(record.begin() + 30, record.end()), hx("9000"))));
        EXPECT_EQ(sw_of(apdu("00C0000000")), "6985"); // nothing left
        // A case 4 command's Le too; another command forgets what was left.
        const bytes fci = data_of(apdu("00A4040007A000000999101000"));
        EXPECT_EQ(hexs(apdu("00A4040007A000000999101005")),
                  hexs(cat(bytes(fci.begin(), fci.begin() + 5), hx("9000"))));
        apdu("0084000000");
        EXPECT_EQ(sw_of(apdu("00C0000000")), "6985");
        // An answer no longer than Le, and an error, come whole.
        EXPECT_EQ(apdu("00B2010CFF"), cat(record, hx("9000")));
        EXPECT_EQ(sw_of(apdu("00B2090C05")), "6A83");
    }
    // A warning comes whole with its data, whatever Le: the blocked card's
    // SELECT answers its whole FCI and 62 83 to Le 05, and leaves nothing to
    // GET RESPONSE.
    profile_variant("blocked", "blocked_honour_le", "[card]\n", "[card]\nhonour_le = 1\n");
    sim_card_remove();
    insert("blocked_honour_le");
    const bytes whole = apdu("00A4040007A000000999101000");
    ASSERT_EQ(sw_of(whole), "6283");
    ASSERT_GT(whole.size(), 7u);
    EXPECT_EQ(hexs(apdu("00A4040007A000000999101005")), hexs(whole));
    EXPECT_EQ(sw_of(apdu("00C0000000")), "6985");
}

TEST_F(EmvCard, LogsEveryApduWithItsAnswerOnlyWhenSwitchedOn)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    EXPECT_TRUE(sim_card_apdu_log().empty()); // off unless a test asks for it
    sim_card_keep_log(true);
    bytes answer = apdu("00A4040007A000000999101000");
    apdu("0084000000");
    std::vector<SimApdu> log = sim_card_apdu_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].command, hx("00A4040007A000000999101000"));
    EXPECT_EQ(log[0].answer, answer);
    EXPECT_EQ(log[1].command, hx("0084000000"));
    sim_card_keep_log(false);
    EXPECT_TRUE(sim_card_apdu_log().empty());
}

TEST_F(EmvCard, LogNeverKeepsAPinBlock)
{
    insert("offline_pin");
    sim_card_keep_log(true);
    apdu("00A4040007A000000999101000");
    bytes verify = apdu("0020008008 241234FFFFFFFFFF");
    ASSERT_EQ(sw_of(verify), "9000"); // the card saw the PIN
    std::vector<SimApdu> log = sim_card_apdu_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(hexs(log[1].command), "0020008008FFFFFFFFFFFFFFFF");
    EXPECT_EQ(log[1].answer, verify);
}

TEST_F(EmvCard, LogKeepsOnlyTheLatestExchanges)
{
    insert("offline_pin");
    sim_card_keep_log(true);
    for (int i = 0; i <= SIM_CARD_LOG_MAX; i++)
        apdu(i == 0 ? "00A4040007A000000999101000" : "0084000000");
    std::vector<SimApdu> log = sim_card_apdu_log();
    ASSERT_EQ(log.size(), (size_t)SIM_CARD_LOG_MAX); // the SELECT was dropped
    EXPECT_EQ(hexs(log.front().command), "0084000000");
}

TEST_F(EmvCard, RefusesAnArpcWrongInItsLastByteAndAScriptWithABadMac)
{
    auto ac = first_ac("online_pin", "80");
    bytes sk = session_key(ac[0x9F36]);
    bytes x = ac[0x9F26];
    x[0] ^= '0';
    x[1] ^= '0';
    bytes arpc = des3(sk, x);
    arpc[7] ^= 0x01;
    EXPECT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), arpc), hx("3030")))), "6300");

    // A secured PUT DATA: its MAC over the header, the ATC, the ARQC and the
    // value; one bit off in the MAC's last byte and nothing is written.
    bytes header = hx("04DA9F7005"), value = hx("AB");
    bytes m = mac(sk, cat(cat(cat(header, ac[0x9F36]), ac[0x9F26]), value));
    m.resize(4);
    bytes wrong = m;
    wrong[3] ^= 0x01;
    EXPECT_EQ(sw_of(apdu(cat(cat(header, value), wrong))), "6988");
    EXPECT_EQ(objects_of(apdu("80CA9F7000"))[0x9F70], hx("00")); // as the profile has it
    EXPECT_EQ(sw_of(apdu(cat(cat(header, value), m))), "9000");
    EXPECT_EQ(objects_of(apdu("80CA9F7000"))[0x9F70], hx("AB"));
}

TEST_F(EmvCard, ExhaustedTransactionCounterRefusesProcessing)
{
    struct Case {
        const char *atc, *sw;
    };
    for (const Case &c : {Case{"FFFE", "9000"}, Case{"FFFF", "6985"}}) {
        std::ifstream in(root_.path() + "/sim/cards/offline_pin.ini");
        std::stringstream text;
        text << in.rdbuf();
        std::string profile = text.str();
        profile.replace(profile.find("atc = 0010"), 10, std::string("atc = ") + c.atc);
        std::ofstream(root_.path() + "/sim/cards/counter.ini") << profile;
        insert("counter");
        apdu("00A4040007A000000999101000");
        EXPECT_EQ(sw_of(apdu("80A8000004 83020826 00")), c.sw) << c.atc;
        EXPECT_EQ(hexs(objects_of(apdu("80CA9F3600"))[0x9F36]), "FFFF") << c.atc;
    }
}

// A card keeps its transaction counter from one insertion to the next, as a
// real card does: each transaction's GPO moves it on, and a host sees the
// counter advance. The counter is kept per root, beside the other state of
// the simulator, in a file written whole.
TEST_F(EmvCard, TheTransactionCounterAdvancesAcrossInsertions)
{
    auto transaction = [&] {
        insert("offline_pin");
        apdu("00A4040007A000000999101000");
        EXPECT_EQ(sw_of(apdu("80A8000004 83020826 00")), "9000");
        bytes atc = objects_of(apdu("80CA9F3600"))[0x9F36];
        sim_card_remove();
        return hexs(atc);
    };
    EXPECT_EQ(transaction(), "0011"); // the profile says 0010
    EXPECT_EQ(transaction(), "0012");
    insert("offline_pin"); // inserted without a transaction: the counter stays
    apdu("00A4040007A000000999101000");
    EXPECT_EQ(hexs(objects_of(apdu("80CA9F3600"))[0x9F36]), "0012");
    sim_card_remove();
    EXPECT_EQ(transaction(), "0013");

    const std::string kept = root_.path() + "/sim/card-counters/offline_pin.ini";
    std::ifstream in(kept);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("atc = 0013\n"), std::string::npos) << text.str();
    struct stat st;
    EXPECT_NE(stat((kept + ".partial").c_str(), &st), 0);

    // A profile edited since is a new card: it starts from its own counter.
    const std::string profile = root_.path() + "/sim/cards/offline_pin.ini";
    std::ifstream original(profile);
    std::stringstream edited;
    edited << original.rdbuf();
    std::string edited_text = edited.str();
    edited_text.replace(edited_text.find("atc = 0010"), 10, "atc = 0100");
    std::ofstream(profile) << edited_text;
    EXPECT_EQ(transaction(), "0101");

    // Another card keeps a counter of its own.
    insert("online_pin");
    EXPECT_EQ(sim_card_atc(), 0x0010);
}

// A contactless GPO is a transaction too: it moves the counter on, and its
// answer carries the counter it used.
TEST_F(EmvCard, AContactlessGpoAdvancesTheTransactionCounter)
{
    insert("ctls_offline");
    ASSERT_EQ(sw_of(apdu("00A4040007A000000999101000")), "9000");
    auto gpo = objects_of(apdu("80A8000023 8321" + std::string(66, '0') + "00"));
    EXPECT_EQ(gpo[0x9F36], hx("0021")); // the profile says 0020
    EXPECT_EQ(sim_card_atc(), 0x0021);
}

// The last online counter that the issuer's authentication set is kept with
// the other counters: the card has it again at its next insertion.
TEST_F(EmvCard, TheLastOnlineCounterOutlivesTheInsertion)
{
    profile_variant("online_pin", "last_online", "atc = 0010\n",
                    "atc = 0010\nlast_online_atc = 0005\n");
    auto ac = first_ac("last_online", "80");
    ASSERT_EQ(ac[0x9F27], hx("80"));
    ASSERT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), arpc_of(ac)), hx("3030")))), "9000");
    EXPECT_EQ(objects_of(apdu("80CA9F1300"))[0x9F13], hx("0011"));
    sim_card_remove();
    insert("last_online");
    EXPECT_EQ(objects_of(apdu("80CA9F1300"))[0x9F13], hx("0011"));
}

TEST(EmvCardProfile, RefusesUnknownAndMalformedProfiles)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    std::string error;
    EXPECT_EQ(sim_card_insert("no_such_card", &error), -1);
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_FALSE(sim_card_present());

    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"[card]\natr = 3B00\napplications = a\nmaster_key = 00\n", "master_key"},
        {"[card]\natr = 3G\n", "atr"},
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\napplications = a\n",
         "no section"},
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\nlast_online_atc = 01\n",
         "card:last_online_atc"},
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\napplications = a\n"
         "[a]\naid = A0000009991010\naip = 3C00\nafl = 0801\n",
         "a:afl"},
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\napplications = a\n"
         "[a]\naid = A0000009991010\naip = 3C00\nafl = 08010100\nrecord.1 = 5A\n",
         "a:record.1"},
        // The nested directory: a name of 5 to 16 bytes, its own SFI.
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\nddf = A0000009\n",
         "nested directory"},
        {"[card]\natr = 3B00\nmaster_key = 00112233445566778899AABBCCDDEEFF\n"
         "ddf = A000000999DD01\nddf_sfi = 1\n",
         "nested directory"},
    };
    std::string path = root.path() + "/bad.ini";
    for (const Case &c : cases) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        fclose(f);
        EXPECT_EQ(sim_card_insert(path.c_str(), &error), -1) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(sim_card_present());
    }
}

} // namespace
