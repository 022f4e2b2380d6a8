// The contactless configuration: sections and their records, the journal of
// the loaded values and its bounds, refused lines that leave the defaults
// only, and the laid-out default file.
#include "src/CONF-Import.h"

#include "src/emvL2config.h"
#include "src/helper_emv_config.h"
#include "src/helper_hex.h"
#include "helpers.h"

namespace {

class Contactless : public EmvConfigTest {
protected:
    void TearDown() override
    {
        release();
        EmvConfigTest::TearDown();
    }
    // What the caller of the reader frees after each read.
    void release()
    {
        resetContactlessConfigUpdate();
        releaseContactlessConfig(combinations_);
        freeContactlessProperty(property_);
        property_ = nullptr;
    }
    int read(const std::string &text)
    {
        release();
        std::string path = std::string(kEmvFolder) + "test-ctls.cfg";
        files_.write(path, text);
        return processContactlessConfigInit(path.c_str(), combinations_, &property_);
    }
    // tag -> value of the set objects of a record.
    static std::map<uint32_t, std::string> set_objects(const CTLS_OBJECT *o, int n)
    {
        std::map<uint32_t, std::string> out;
        for (int i = 0; i < n; i++)
            if (o[i].set)
                out[o[i].tag] = object_hex(o[i]);
        return out;
    }
    std::map<uint32_t, std::string> terminal() const
    {
        return set_objects(property_->object, CTLS_TERMINAL_OBJECTS);
    }
    std::map<uint32_t, std::string> app(int i) const
    {
        return set_objects(property_->appl[i].object, CTLS_APPLICATION_OBJECTS);
    }

    CTLS_COMBINATION combinations_[CTLS_COMBINATIONS]{};
    CTLS_PROPERTY *property_ = nullptr;
};

const std::map<uint32_t, std::string> kDefaults = {
    {0x9C00, "0C"}, {0x9C01, "20"}, {0x9C09, "02"}, {0x9C20, "00"}};

TEST_F(Contactless, TerminalTagsOnly)
{
    ASSERT_EQ(read("# comment=1\n9F1A=0826\nTERM=1\n9C00=0D\n9C01 =01\n"), 2); // a key is not trimmed
    EXPECT_EQ(terminal(), kDefaults);
    ASSERT_EQ(read("# comment=1\n9F1A=0826\nTERM=1\n9C00= 0D \n"), 0);
    auto expected = kDefaults;
    expected[0x9F1A] = "0826";
    expected[0x9C00] = "0D";
    EXPECT_EQ(terminal(), expected);
    EXPECT_EQ(property_->appl_count, 0u);
    EXPECT_EQ(new_elements, 2);
}

TEST_F(Contactless, ApplicationSectionJournalsItsAidPerTag)
{
    ASSERT_EQ(read("APP=A0000000031010\n9F09=0002\nDF8120=0000000000\nDFDF14=SIM SHOP\n"
                   "TERM=1\nDFDF14=SIM SHOP\n"),
              4); // DFDF14 is no application tag
    // The refused line undid everything: defaults only.
    EXPECT_EQ(terminal(), kDefaults);
    EXPECT_EQ(app(0), (std::map<uint32_t, std::string>{}));
    EXPECT_EQ(new_elements, 0);

    ASSERT_EQ(read("APP=A0000000031010\n9F09=0002\nDF8120=0000000000\n"
                   "TERM=1\nDFDF14=SIM SHOP\n"),
              0);
    EXPECT_EQ(app(0), (std::map<uint32_t, std::string>{{0x84, "A0000000031010"},
                                                        {0x9F09, "0002"},
                                                        {0xDF8120, "0000000000"}}));
    EXPECT_EQ(property_->appl_count, 1u);
    EXPECT_EQ(new_elements, 5); // 84 with each tag of the section, then DFDF14
    EXPECT_EQ(terminal()[0xDFDF14], hex_text({'S', 'I', 'M', ' ', 'S', 'H', 'O', 'P'}));
}

TEST_F(Contactless, CombinationSlots)
{
    ASSERT_EQ(read("COMB=A0000000031010\n9F2A=02\n9F66=3600C000\nDF05=01\n9F1A=0826\n"
                   "COMB=A0000000041010\nDF08=" + std::string(66, '0') + "\n"),
              0);
    EXPECT_EQ(object_hex(combinations_[0].object[1]), "A0000000031010");
    EXPECT_EQ(object_hex(combinations_[0].object[0]), "02");
    EXPECT_EQ(object_hex(combinations_[0].object[9]), "3600C000");
    EXPECT_EQ(object_hex(combinations_[0].object[8]), "01");
    EXPECT_EQ(object_hex(combinations_[1].object[1]), "A0000000041010");
    EXPECT_EQ(object_hex(combinations_[1].object[13]), ""); // over 65 characters
    EXPECT_EQ(terminal(), kDefaults); // 9F1A in a COMB section is no terminal tag
}

// Each refused file is undone whole; the result says which kind of line.
struct RefusedCase {
    const char *name;
    std::string file;
    int result, line;
};

std::string sections(const char *key, int n, const char *body)
{
    std::string s;
    char id[32];
    for (int i = 0; i < n; i++) {
        snprintf(id, sizeof id, "%s=A00000000%05X\n", key, i);
        s += id;
        s += body;
    }
    return s;
}

class Refused : public Contactless, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LeavesTheDefaultsOnly)
{
    const RefusedCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(read(c.file), c.result);
    EXPECT_EQ(terminal(), kDefaults);
    for (int a = 0; a < CTLS_APPLICATIONS; a++)
        EXPECT_EQ(app(a), (std::map<uint32_t, std::string>{})) << a;
    for (const CTLS_COMBINATION &comb : combinations_)
        for (const CTLS_OBJECT &o : comb.object)
            EXPECT_EQ(o.value, nullptr);
    EXPECT_EQ(new_elements, 0);
    EXPECT_NE(log.text().find("refused at line " + std::to_string(c.line)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        RefusedCase{"OddValue", "9F1A=0826\nCOMB=01\n9F2A=02\nAPP=A0000000031010\n9F1B=0027100\n",
                    3, 5},
        RefusedCase{"NotHex", "9F1A=0826\n9F1B=00G0\n", 3, 2},
        RefusedCase{"BadTag", "9F1A=0826\n9F1=00\n", 2, 2},
        RefusedCase{"BadApp", "APP=A00000000X\n", 1, 1},
        RefusedCase{"TerminalTagNotThere", "9F1A=0826\n9F66=3600C000\n", 4, 2},
        // A 17th APP is read, with no tags to take its lines; an 18th is refused.
        RefusedCase{"SeventeenthApp", sections("APP", 17, "9F09=01\n"), 4, 34},
        RefusedCase{"EighteenthApp", sections("APP", 18, ""), 1, 18},
        RefusedCase{"FifthDrl", sections("DRL", 5, "DF01=01\n"), 4, 10},
        RefusedCase{"SixthDrl", sections("DRL", 6, ""), 1, 6},
        RefusedCase{"ThirtyThirdComb", sections("COMB", 33, "9F2A=02\n"), 1, 65}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Contactless, SectionBoundsAreReadWhole)
{
    // 16 applications, 4 limits and 32 combinations are all taken.
    ASSERT_EQ(read(sections("APP", 16, "9F09=01\n") + sections("DRL", 4, "DF01=01\n") +
                   sections("COMB", 32, "9F2A=02\n")),
              0);
    EXPECT_EQ(property_->appl_count, 16u);
    EXPECT_EQ(property_->drl_count, 4u);
    EXPECT_EQ(object_hex(property_->appl[15].object[0]), "A000000000000F");
    EXPECT_EQ(object_hex(property_->drl[3].object[0]), "A0000000000003");
    EXPECT_EQ(object_hex(combinations_[31].object[0]), "02");
}

// A full journal refuses the next value and keeps its count.
TEST_F(Contactless, FullJournalRefusesAndKeepsItsCount)
{
    ASSERT_EQ(read(""), 0);
    const unsigned char v[2] = {0x08, 0x26}, aid[2] = {0xA0, 0x01};
    for (int i = 0; i < CONFIG_UPDATES - 1; i++)
        ASSERT_EQ(update_ctls_object(property_, nullptr, 0, 0, nullptr, 0, 0, 0x9F1A, v, 2), 0);
    // One place left: not enough for an AID and its tag.
    EXPECT_EQ(update_ctls_object(property_, aid, 2, 0, nullptr, 0, 0, 0x9F09, v, 2), 1);
    EXPECT_EQ(new_elements, CONFIG_UPDATES - 1);
    EXPECT_EQ(update_ctls_object(property_, nullptr, 0, 0, nullptr, 0, 0, 0x9F1A, v, 2), 0);
    EXPECT_EQ(new_elements, CONFIG_UPDATES);
    LogCapture log;
    EXPECT_EQ(update_ctls_object(property_, nullptr, 0, 0, nullptr, 0, 0, 0x9F1A, v, 2), 1);
    EXPECT_EQ(new_elements, CONFIG_UPDATES);
    EXPECT_NE(log.text().find("Elements: array index ERROR 1024\n"), std::string::npos);
    // Undoing walks every entry: the loaded values are freed (the leak
    // checker sees any left) and the object is back to unset.
    EXPECT_EQ(resetContactlessConfigUpdate(), 0);
    EXPECT_EQ(new_elements, 0);
    EXPECT_EQ(property_->object[7].value, nullptr);
    EXPECT_EQ(property_->object[7].set, 0u);
}

TEST_F(Contactless, LaidOutFileReads)
{
    ASSERT_EQ(processContactlessConfigInit(CTLS_CONFIG_FILE, combinations_, &property_), 0);
    EXPECT_EQ(property_->appl_count, 1u);
    EXPECT_EQ(app(0)[0x84], "A0000009991010");
    EXPECT_EQ(object_hex(combinations_[0].object[1]), "A0000009991010");
    EXPECT_EQ(terminal()[0x9F1A], "0826");
}

TEST_F(Contactless, MissingFileGivesTheDefaults)
{
    ASSERT_EQ(processContactlessConfigInit("/home/zazu-zavu/emvconfig/none.cfg", combinations_,
                                           &property_),
              0);
    EXPECT_EQ(terminal(), kDefaults);
}

} // namespace
