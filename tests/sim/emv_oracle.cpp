// The tests' issuer (helper_emv_oracle.h) against the simulated card: it
// recomputes the card's TC, AAC, ARQC and CDA signature from the profile
// alone, its ARPC is the one the card accepts, and a change of any one byte
// of its inputs makes it refuse the card's cryptogram.
#include "emv_test.h"
#include "helper_build_paths.h"
#include "helper_emv_oracle.h"

namespace {

namespace oracle = emv_oracle;

std::string profile_path(const std::string &name)
{
    return std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards/" + name + ".ini";
}

// The terminal's side of CDOL1: amounts, country, TVR, currency, date, type,
// unpredictable number.
const oracle::Objects kTerminal = {
    {0x9F02, hx("000000001000")}, {0x9F03, hx("000000000000")}, {0x9F1A, hx("0826")},
    {0x95, hx("0000008000")},     {0x5F2A, hx("0826")},         {0x9A, hx("261212")},
    {0x9C, hx("00")},             {0x9F37, hx("A1B2C3D4")},
};

class EmvOracle : public CardSlotTest {
protected:
    // Inserts the card, selects its application and starts processing (with
    // the PDOL's country code when it asks for one): the objects known so far.
    oracle::Objects start(const std::string &profile)
    {
        insert(profile.c_str());
        card_ = oracle::card_of(profile_path(profile));
        EXPECT_TRUE(card_.ok) << profile;
        EXPECT_EQ(sw_of(apdu("00A4040007A000000999101000")), "9000");
        bytes gpo = apdu(profile == "offline_pin" || profile == "cda" ? "80A8000004 83020826 00"
                                                                     : "80A80000028300 00");
        EXPECT_EQ(sw_of(gpo), "9000") << profile;
        oracle::Objects known = kTerminal;
        known[0x82] = objects_of(gpo)[0x82];
        return known;
    }

    // A GENERATE AC with P1 over the DOL's data from known; the answer's
    // objects are added to known.
    void generate_ac(const std::string &p1, const bytes &dol, oracle::Objects *known)
    {
        bytes data;
        std::string why;
        ASSERT_TRUE(oracle::dol_data(dol, *known, &data, &why)) << why;
        bytes command = cat(hx("80AE" + p1 + "00"), {(uint8_t)data.size()});
        command = cat(cat(command, data), {0x00});
        bytes answer = apdu(command);
        ASSERT_EQ(sw_of(answer), "9000");
        for (const auto &[tag, value] : objects_of(answer))
            (*known)[tag] = value;
    }

    oracle::Card card_;
};

// The cryptogram of every decision, first and second, as the card gives it.
TEST_F(EmvOracle, RecomputesTheCardsCryptograms)
{
    struct Case {
        const char *profile;
        const char *p1;   // what the terminal asks for
        const char *cid;  // what the card gives
    } cases[] = {
        {"offline_pin", "40", "40"}, // TC offline
        {"decline", "40", "00"},     // AAC
        {"online_pin", "40", "80"},  // ARQC
        {"two_apps", "00", "00"},    // AAC asked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        oracle::Objects known = start(c.profile);
        generate_ac(c.p1, card_.cdol1, &known);
        EXPECT_EQ(hexs(known[0x9F27]), c.cid);
        std::string why;
        EXPECT_TRUE(oracle::check(card_, 1, known, &why)) << why;
        EXPECT_FALSE(oracle::check(card_, 2, known, &why)); // 8A is no input yet
        sim_card_remove();
    }
}

// Online: the oracle's ARPC authenticates the issuer, so the card approves
// with a TC that the oracle recomputes over CDOL2; an ARPC for another ARC
// fails and the card declines.
TEST_F(EmvOracle, ItsArpcIsTheCardsAndTheSecondCryptogramFollows)
{
    struct Case {
        const char *arc;  // the issuer's code in the ARPC
        const char *sent; // the code EXTERNAL AUTHENTICATE carries
        const char *auth_sw;
        const char *cid;
    } cases[] = {
        {"3030", "3030", "9000", "40"},
        {"3035", "3030", "6300", "00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arc);
        oracle::Objects known = start("online_pin");
        generate_ac("80", card_.cdol1, &known);
        ASSERT_EQ(hexs(known[0x9F27]), "80");
        bytes arpc = oracle::arpc(card_.master, known[0x9F36], known[0x9F26], hx(c.arc));
        ASSERT_EQ(arpc.size(), 8u);
        EXPECT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), arpc), hx(c.sent)))), c.auth_sw);
        known[0x8A] = hx("3030");
        generate_ac("40", card_.cdol2, &known);
        EXPECT_EQ(hexs(known[0x9F27]), c.cid);
        std::string why;
        EXPECT_TRUE(oracle::check(card_, 2, known, &why)) << why;
        sim_card_remove();
    }
}

// CDA: the signature opens under the profile's ICC key and holds the
// cryptogram the oracle computes.
TEST_F(EmvOracle, OpensTheCdaSignatureToTheSameCryptogram)
{
    oracle::Objects known = start("cda");
    generate_ac("50", card_.cdol1, &known);
    ASSERT_EQ(known.count(0x9F26), 0u);
    ASSERT_EQ(known[0x9F4B].size(), card_.icc_modulus.size());
    known[0x9F26] = oracle::cda_cryptogram(card_, known[0x9F4B]);
    ASSERT_EQ(known[0x9F26].size(), 8u);
    std::string why;
    EXPECT_TRUE(oracle::check(card_, 1, known, &why)) << why;
    bytes forged = known[0x9F4B];
    forged[10] ^= 1;
    EXPECT_TRUE(oracle::cda_cryptogram(card_, forged).empty());
}

// Any one byte of any input changed -- a CDOL value, the AIP, the ATC, the
// issuer application data, the cryptogram, a key bit of the master key --
// and the check fails; so does the ARPC for any changed byte of its inputs.
TEST_F(EmvOracle, AnyChangedInputByteFailsIt)
{
    oracle::Objects known = start("online_pin");
    generate_ac("80", card_.cdol1, &known);
    std::string why;
    ASSERT_TRUE(oracle::check(card_, 1, known, &why)) << why;
    int checked = 0;
    for (auto &[tag, value] : known)
        for (size_t i = 0; i < value.size(); i++) {
            if (tag == 0x9F27 || tag == 0x9F4B)
                continue; // not an input of the cryptogram
            value[i] ^= 0x01;
            EXPECT_FALSE(oracle::check(card_, 1, known, &why)) << std::hex << tag << " " << i;
            value[i] ^= 0x01;
            checked++;
        }
    EXPECT_GE(checked, 8 + 2 + 2 + 7 + 27); // 9F26, 82, 9F36, 9F10 and the CDOL values
    for (size_t i = 0; i < card_.master.size(); i++) {
        oracle::Card other = card_;
        other.master[i] ^= 0x02; // (the lowest bit of a DES key byte is parity)
        EXPECT_FALSE(oracle::check(other, 1, known, &why)) << i;
    }

    const bytes arc = hx("3030");
    const bytes right = oracle::arpc(card_.master, known[0x9F36], known[0x9F26], arc);
    for (bytes *input : {&known[0x9F36], &known[0x9F26]})
        for (size_t i = 0; i < input->size(); i++) {
            (*input)[i] ^= 0x80;
            EXPECT_NE(oracle::arpc(card_.master, known[0x9F36], known[0x9F26], arc), right);
            (*input)[i] ^= 0x80;
        }
    for (size_t i = 0; i < arc.size(); i++) {
        bytes other = arc;
        other[i] ^= 0x01;
        EXPECT_NE(oracle::arpc(card_.master, known[0x9F36], known[0x9F26], other), right);
    }
    EXPECT_EQ(sw_of(apdu(cat(cat(hx("008200000A"), right), arc))), "9000");
}

} // namespace
