// Variable expansion of configuration texts: the table of inputs and their
// expansions (variables, justification words, the line break, escapes, groups
// left as written), texts that stay unchanged, and a shown text as the display
// draws it.
#include "src/variable_expansion.h"

#include "helpers.h"
#include "src/comms_bluetooth.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// One row of the table. The name becomes the suffix of the generated test's name, so it must be
// unique and hold only letters, digits or underscores.
struct ExpansionCase {
    const char *name;
    const char *input;
    const char *output;
};

class Expansion : public ::testing::TestWithParam<ExpansionCase> {
protected:
    // The name is a global that other tests here overwrite, so each case sets it again and does
    // not depend on the order of the tests.
    void SetUp() override { strcpy(bluetooth_name, "Tavix 789"); }
};

// The text is expanded in place, so input and result share one mstr. The return value is 0 even
// when nothing is replaced, as for "a{SERIAL}b".
TEST_P(Expansion, TextBecomesItsExpansion)
{
    const ExpansionCase &c = GetParam();
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    ASSERT_EQ(mstr_strcpy(&text, c.input), 0);
    EXPECT_EQ(expand_variables(&text), 0);
    EXPECT_EQ(std::string(mstr_get(&text)), std::string(c.output));
    mstr_destroy(&text);
}

// A hex escape in a C++ literal swallows every hex digit after it: "\x02centre" would read c and e
// as part of the number. Hence the split before centre, full, a, b and c, while left and right
// need none.
INSTANTIATE_TEST_SUITE_P(
    Table, Expansion,
    ::testing::Values(
        ExpansionCase{"GreetingWithName", "<centre>Hello {BT_NAME}",
                      "\x02" "centre" "\x03" "Hello Tavix 789"},
        ExpansionCase{"EveryJustification", "<left>a<right>b<full>c<centre>",
                      "\x02left\x03" "a" "\x02right\x03" "b" "\x02" "full\x03" "c"
                      "\x02" "centre" "\x03"},
        ExpansionCase{"LineBreak", "one<\\n>two", "one\ntwo"},
        ExpansionCase{"UnknownVariable", "a{SERIAL}b", "a{SERIAL}b"},
        ExpansionCase{"UnknownWord", "a<middle>b", "a<middle>b"},
        ExpansionCase{"NamesAreCaseSensitive", "{bt_name}<Centre>", "{bt_name}<Centre>"},
        ExpansionCase{"EscapedBraceShowsTheGroup", "\\{BT_NAME}", "{BT_NAME}"},
        ExpansionCase{"EscapedAngleShowsTheWord", "\\<centre>", "<centre>"},
        ExpansionCase{"EscapedBackslash", "a\\\\b", "a\\b"},
        ExpansionCase{"EscapedBackslashBeforeGroup", "\\\\{BT_NAME}", "\\Tavix 789"},
        ExpansionCase{"EscapedLetter", "\\n", "n"},
        ExpansionCase{"TrailingBackslashIsDropped", "end\\", "end"},
        ExpansionCase{"EmptyGroupsStay", "{}<>", "{}<>"},
        ExpansionCase{"UnclosedGroupLeavesTheRest", "x<centre {BT_NAME}", "x<centre {BT_NAME}"},
        ExpansionCase{"UnclosedAfterAGroup", "{BT_NAME} {tail\\<", "Tavix 789 {tail\\<"},
        ExpansionCase{"GroupEndsAtFirstClose", "{BT_NAME}}", "Tavix 789}"},
        ExpansionCase{"NothingSpecialInsideAGroup", "<a{b}>", "<a{b}>"},
        ExpansionCase{"OtherClosingCharacterIsText", "<centre}>x", "<centre}>x"},
        ExpansionCase{"PlainText", "  * TAVIX SYSTEMS *", "  * TAVIX SYSTEMS *"}),
    [](const ::testing::TestParamInfo<ExpansionCase> &i) { return std::string(i.param.name); });

TEST(ExpansionName, EmptyBluetoothNameExpandsToNothing)
{
    bluetooth_name[0] = '\0';
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    ASSERT_EQ(mstr_strcpy(&text, "[{BT_NAME}]"), 0);
    EXPECT_EQ(expand_variables(&text), 0);
    EXPECT_STREQ(mstr_get(&text), "[]");
    mstr_destroy(&text);
}

// An empty text gives -1, unlike a filled one with nothing to expand, which gives 0.
TEST(ExpansionRefused, EmptyOrInvalidTextStaysUnchanged)
{
    mstr empty = {MSTR_HEAP, 0, 0, nullptr};
    ASSERT_EQ(mstr_strcpy(&empty, ""), 0);
    EXPECT_EQ(expand_variables(&empty), -1);
    EXPECT_STREQ(mstr_get(&empty), "");
    mstr_destroy(&empty);

    EXPECT_EQ(expand_variables(nullptr), -1);
    mstr bad = {0x12345678, 0, 0, nullptr};
    EXPECT_EQ(expand_variables(&bad), -1);
}

// A bounded text whose expansion would pass its capacity keeps what it held.
TEST(ExpansionRefused, ExpansionThatDoesNotFitLeavesTheText)
{
    // The source takes 12 of the 16 characters, but its expansion needs 3 + 28 = 31.
    strcpy(bluetooth_name, "A rather long Bluetooth name");
    char block[MSTR_STACK_BYTES(16)];
    // The capacity must be the same 16 in the block's size, the field and the init call. The
    // storage is the local array, which must outlive the text.
    mstr text = {MSTR_STACK, 0, 16, _mstr_init_data(block, 16, MSTR_STACK)};
    ASSERT_EQ(mstr_strcpy(&text, "Hi {BT_NAME}"), 0);
    EXPECT_EQ(expand_variables(&text), -1);
    EXPECT_STREQ(mstr_get(&text), "Hi {BT_NAME}");

    // Exactly the capacity fits.
    strcpy(bluetooth_name, "0123456789ABC");
    // This expands the group the refused call left in place: 3 + 13 = 16 characters, so the
    // capacity does not count the terminating NUL.
    EXPECT_EQ(expand_variables(&text), 0);
    EXPECT_STREQ(mstr_get(&text), "Hi 0123456789ABC");
}

} // namespace
