// Application selection and the reading of the selected application: a card
// blocked at its first SELECT, partial selection, the candidates' priorities,
// directories nested in the payment system directory,
// a candidate whose processing the card refuses, and the AFL's signed records
// (the record's value up to SFI 10, the whole record above).
#include "emv_session.h"

namespace {

struct Selection {
    const char *name;
    const char *profile;
    std::map<std::string, EmvSession::Changes> changes;
    bool partial;              // the terminal allows partial selection
    const char *refuse_first;  // the first command starting so is answered
    const char *refusal;       // ... this instead of the card's own answer
    int step;
    const char *aid;           // the application selected ("" none)
    std::vector<int> attempts; // the code of each candidate tried
};

const char kCredit[] = "A0000009991010", kDebit[] = "A0000009992010";
const char kLongCredit[] = "A000000999101001";
const char kSelectDirectory[] = "00A404000E", kSelectCredit[] = "00A4040007A0000009991010";
const char kDdf[] = "A000000999DD01", kSelectDdf[] = "00A4040007A000000999DD01";

const Selection kSelections[] = {
    // Blocked at the first SELECT, through the directory or by AID.
    {"DirectoryAnswers6A81", "offline_pin", {}, false, kSelectDirectory, "6A81",
     (int)EMV_RESULT_CARD_BLOCKED, "", {}},
    {"FirstAidAnswers6A81", "two_apps", {}, false, kSelectCredit, "6A81",
     (int)EMV_RESULT_CARD_BLOCKED,
     "", {}},
    {"NoDirectory", "offline_pin", {}, false, kSelectDirectory, "6A82", 0, kCredit, {0}},
    // A card AID longer than the terminal's: a candidate only with partial
    // selection.
    {"LongerAidWithPartialSelection", "two_apps", {{"credit", {{"aid", kLongCredit}}}}, true, "",
     "", 0, kLongCredit, {0}},
    {"LongerAidWithoutPartialSelection", "two_apps", {{"credit", {{"aid", kLongCredit}}}}, false,
     "", "", 0, kDebit, {0}},
    {"LongerAidInTheDirectory", "offline_pin", {{"credit", {{"aid", kLongCredit}}}}, true, "", "",
     0, kLongCredit, {0}},
    {"LongerAidInTheDirectoryWithoutPartialSelection", "offline_pin",
     {{"credit", {{"aid", kLongCredit}}}}, false, "", "", EMV_RESULT_NO_CANDIDATES, "", {}},
    // Priorities: 1 is the highest; an application without one comes last.
    {"FirstHasPriority", "two_apps", {{"credit", {{"priority", "01"}}}, {"debit", {{"priority", "02"}}}},
     false, "", "", 0, kCredit, {0}},
    {"SecondHasPriority", "two_apps",
     {{"credit", {{"priority", "02"}}}, {"debit", {{"priority", "01"}}}}, false, "", "", 0, kDebit,
     {0}},
    {"FirstWithoutPriority", "two_apps",
     {{"credit", {{"priority", "-"}}}, {"debit", {{"priority", "0F"}}}}, false, "", "", 0, kDebit,
     {0}},
    {"SecondWithoutPriority", "two_apps",
     {{"credit", {{"priority", "0F"}}}, {"debit", {{"priority", "-"}}}}, false, "", "", 0, kCredit,
     {0}},
    // Processing refused: conditions of use (69 85) make way for the next
    // candidate; any other refusal is the driver's to judge.
    {"ProcessingRefused6985", "two_apps", {}, false, "80A8", "6985", 0, kDebit,
     {EMV_RESULT_CANCELLED, 0}},
    {"ProcessingRefused6A80", "two_apps", {}, false, "80A8", "6A80", 0, kDebit,
     {EMV_RESULT_SELECT_FAILED, 0}},
    // A directory nested in the PSE's, named where its first application
    // would be: read at once, so with equal priorities its application comes
    // first; the PSE's own entries follow.
    {"NestedDirectoryReadWhereItIsNamed", "two_apps",
     {{"card", {{"pse", "1"}, {"ddf", kDdf}}},
      {"credit", {{"in_ddf", "1"}, {"priority", "-"}}},
      {"debit", {{"priority", "-"}}}},
     false, "", "", 0, kCredit, {0}},
    {"NestedDirectoryNamedAfterAnApplication", "two_apps",
     {{"card", {{"pse", "1"}, {"ddf", kDdf}}},
      {"credit", {{"priority", "-"}}},
      {"debit", {{"in_ddf", "1"}, {"priority", "-"}}}},
     false, "", "", 0, kCredit, {0}},
    {"EveryApplicationNested", "two_apps",
     {{"card", {{"pse", "1"}, {"ddf", kDdf}}},
      {"credit", {{"in_ddf", "1"}, {"priority", "02"}}},
      {"debit", {{"in_ddf", "1"}, {"priority", "01"}}}},
     false, "", "", 0, kDebit, {0}},
    // A nested directory the card does not answer is skipped.
    {"NestedDirectoryNotFound", "two_apps",
     {{"card", {{"pse", "1"}, {"ddf", kDdf}}},
      {"credit", {{"in_ddf", "1"}, {"priority", "-"}}},
      {"debit", {{"priority", "-"}}}},
     false, kSelectDdf, "6A82", 0, kDebit, {0}},
};

void PrintTo(const Selection &s, std::ostream *os) { *os << s.name; }

class Select : public EmvSession, public ::testing::WithParamInterface<Selection> {};

TEST_P(Select, ChoosesTheCandidate)
{
    const Selection &s = GetParam();
    std::string profile = s.changes.empty() ? s.profile : variant(s.profile, "select", s.changes);
    terminal_.allow_partial_selection(s.partial);
    bool refused = false;
    sim_card_alter_answers([&](const bytes &command, bytes *answer) {
        if (*s.refuse_first && !refused && hexs(command).rfind(s.refuse_first, 0) == 0) {
            *answer = hx(s.refusal);
            refused = true;
        }
    });
    script_.pins = {"1234", "4321"};
    EmvRun run = this->run(profile);
    EXPECT_EQ(refused, *s.refuse_first != '\0');
    EXPECT_EQ(run.step, s.step);
    if (s.step == 0) {
        EXPECT_EQ(run.hex(0x9F06), s.aid);
    }
    EXPECT_EQ(run.attempts, s.attempts);
}

INSTANTIATE_TEST_SUITE_P(EmvSelect, Select, ::testing::ValuesIn(kSelections),
                         [](const auto &info) { return std::string(info.param.name); });

// Directories that name further directories without end: each DDF is read
// once, and nesting stops eight directories deep, so selection still ends
// with the candidates found.
TEST_F(EmvSession, NestedDirectoriesEnd)
{
    const std::string pse = "315041592E5359532E4444463031"; // 1PAY.SYS.DDF01
    struct Case {
        const char *name;
        bool fresh_names; // each DDF names a new one; else itself and the PSE
        int ddf_selects;
    } cases[] = {
        {"naming each other", false, 1},
        {"a chain of new names", true, 7}, // depths 2 to 8
    };
    std::string profile =
        variant("two_apps", "nested", {{"card", {{"pse", "1"}, {"ddf", kDdf}, {"ddf_sfi", "3"}}},
                                       {"credit", {{"in_ddf", "1"}}}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int selects = 0;
        sim_card_alter_answers([&](const bytes &command, bytes *answer) {
            std::string h = hexs(command);
            if (h.rfind("00A4040007A000000999DD", 0) == 0) {
                selects++;
                *answer = hx("6F0E 8407" + h.substr(10, 14) + "A503 880103 9000");
            } else if (h.rfind("00B2011C00", 0) == 0) { // SFI 3, record 1
                char next[3];
                snprintf(next, sizeof next, "%02X", (selects + 1) & 0xFF);
                std::string ddf = c.fresh_names ? "A000000999DD" + std::string(next) : kDdf;
                *answer = hx("701D 61099D07" + ddf + " 61109D0E" + pse + " 9000");
            }
        });
        script_.pins = {"4321"};
        EmvRun run = this->run(profile);
        sim_card_alter_answers(nullptr);
        EXPECT_EQ(selects, c.ddf_selects);
        EXPECT_EQ(run.step, 0);
        EXPECT_EQ(run.hex(0x9F06), kDebit); // the PSE's own entry
    }
}

// ---- The records of the AFL ----

struct Records {
    const char *name;
    const char *afl;
    const char *record_key; // where the signed record lives
    int step;
    const char *tvr1;       // DDA over the certificates made for SFI 1's value
    uint8_t first_signed;   // the first byte of the data signed
};

const Records kRecords[] = {
    {"SignedRecordInSfi1", "08010101 10010200", "record.1.1", 0, "00", 0x57},
    {"SignedRecordInSfi10", "50010101 10010200", "record.10.1", 0, "00", 0x57},
    // Above SFI 10 the whole record, template and all, is signed.
    {"SignedRecordInSfi11", "58010101 10010200", "record.11.1", 0, "08", 0x70},
    // An AFL entry may not flag more records than it names.
    {"MoreSignedRecordsThanRecords", "08010102 10010200", "record.1.1",
     EMV_RESULT_INVALID_ICC_DATA, "", 0},
    {"RecordMissing", "08010201 10010200", "record.1.1", EMV_RESULT_READ_ERROR, "", 0},
};

void PrintTo(const Records &r, std::ostream *os) { *os << r.name; }

class ReadRecords : public EmvSession, public ::testing::WithParamInterface<Records> {};

TEST_P(ReadRecords, SignTheRecordsTheAflFlags)
{
    const Records &r = GetParam();
    const char *tags = "57 5A 5F20 5F24 5F25 5F28 5F34 9F07 9F08 8E 8C 8D 9F0D 9F0E 9F0F 9F4A";
    Changes credit = {{"afl", r.afl}, {"record.1.1", "-"}, {r.record_key, tags}};
    script_.pins = {"1234"};
    EmvRun run = this->run(variant("offline_pin", "records", {{"credit", credit}}));
    EXPECT_EQ(run.step, r.step);
    if (r.step == 0) {
        EXPECT_EQ(run.hex(0x95).substr(0, 2), r.tvr1);
        ASSERT_FALSE(run.static_data.empty());
        EXPECT_EQ(run.static_data[0], r.first_signed);
    }
}

INSTANTIATE_TEST_SUITE_P(EmvSelect, ReadRecords, ::testing::ValuesIn(kRecords),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
