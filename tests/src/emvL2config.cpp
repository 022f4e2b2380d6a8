// The contact configuration records: which live folder entries are
// applications, the defaults, object values from text, the change journal and
// its bounds, release with journalled changes, the tag names and the listing.
#include "src/emvL2config.h"

#include "src/CONF-Import.h"
#include "src/helper_emv_config.h"
#include "src/helper_hex.h"
#include "helpers.h"

#include <algorithm>

namespace {

// Shared fixture for the record tests: it writes configuration files through files_ and reads the
// application AIDs back in a comparable form. Journal builds on it.
class Records : public EmvConfigTest {
protected:
    // A live folder of today written by hand: no split happens.
    void live_folder(const std::map<std::string, std::string> &entries)
    {
        // Each map entry is a file name and its content, except that the content "<dir>" creates a
        // subdirectory of that name instead of a file.
        files_.mkdir(kLive);
        for (const auto &[name, content] : entries) {
            if (content == "<dir>")
                files_.mkdir(kLive + name);
            else
                files_.write(kLive + name, content);
        }
        // The length of 3 writes the marker as exactly three raw bytes, with no terminator and not
        // as readable digits.
        files_.write(kDateMarker, std::string("\x24\x06\x01", 3));
    }
    static std::vector<std::string> aids(const Property *p)
    {
        // Collects object[0] of each application as hex. Sorting makes the result independent of
        // the order in which the folder entries were read; an unset AID becomes an empty string
        // and sorts first.
        std::vector<std::string> out;
        for (uint32_t i = 0; i < p->appl_count; i++)
            out.push_back(object_hex(p->appl[i].object[0]));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Records, OnlyAidNamedFilesAreApplications)
{
    live_folder({{"terminal", "E001=00\n"},
                 {"A000000003", "E001=00\n"},            // a RID: 10 characters
                 {"A0000000031010", "E001=01\n"},        // an application
                 {"A0000000031010.terminal", "9F33=E0F8C8\n"},
                 {"A0000000041", "E001=00\n"},           // 11 characters: an application
                 {"B0000000031010", "E001=00\n"},        // no A00000
                 {"A0000000032010", "<dir>"}});
    Property *p = initProperty();
    ASSERT_NE(p, nullptr);
    // The 11-character name counts; as odd hex it leaves its AID unset.
    EXPECT_EQ(aids(p), (std::vector<std::string>{"", "A0000000031010"}));
    // The position of an application in appl is not assumed, so the record is found by its AID.
    for (uint32_t i = 0; i < p->appl_count; i++)
        if (object_hex(p->appl[i].object[0]) == "A0000000031010") {
            // The AID taken from the file name is held in slot 3 as well as slot 0, while E001=01
            // is kept as the number 1 and not as bytes.
            EXPECT_EQ(object_hex(p->appl[i].object[3]), "A0000000031010");
            EXPECT_EQ(p->appl[i].object[7].number, 1u);
        }
    // initProperty returns a bare Property, but release works on a PARAMS, so the property is
    // wrapped in an empty one to free it.
    PARAMS block{};
    block.property = p;
    releasePARAMS(&block);
}

TEST_F(Records, DefaultsAndTheTerminalFile)
{
    // Nine bytes copy the eight characters and the terminator. Slot 9 below expects the eight
    // characters alone, 5449443030303031.
    memcpy(strTID, "TID00001", 9);
    live_folder({{"terminal", "E001=00\n9F1A=0826\n9F33=E0F8C8\nDFDF09=41\n9C00=0D\n"}});
    PARAMS block{};
    ASSERT_EQ(createPARAMS(&block), 0);
    const Property &p = *block.property;
    struct Slot {
        int slot;
        uint32_t tag;
        const char *value;
    } slots[] = {
        {0, 0xDFDF09, "315041592E5359532E4444463031"}, // "1PAY.SYS.DDF01": not read from files
        {2, 0x9C00, "0D"},
        {3, 0x9C01, "20"},
        {4, 0x9C09, "02"},
        {8, 0x9F1A, "0826"},
        {9, 0x9F1C, "5449443030303031"},
        {16, 0xDFDF06, "8A"},
        {24, 0xDFDF16, "00000080"},
        {1, 0x5F2A, ""},
        {5, 0, ""},
    };
    // The table mixes values from the file (0826, 0D), defaults the file does not mention (20, 02,
    // 8A), the terminal ID from strTID, a slot with a tag but no value (5F2A), and a spare slot
    // with tag 0.
    for (const Slot &s : slots) {
        EXPECT_EQ(p.object[s.slot].tag, s.tag) << s.slot;
        EXPECT_EQ(object_hex(p.object[s.slot]), s.value) << s.slot;
    }
    // 9F33 comes from the same terminal file but is stored in the separate kernel_info record.
    EXPECT_EQ(object_hex(p.kernel_info->object[0]), "E0F8C8");
    releasePARAMS(&block);
    EXPECT_EQ(block.property, nullptr);
}

TEST_F(Records, NoTerminalFileIsNoConfiguration)
{
    // An application file alone is not enough: creation returns -1 and leaves the property null,
    // so this test has nothing to release.
    live_folder({{"A0000000031010", "E001=00\n"}});
    PARAMS block{};
    EXPECT_EQ(createPARAMS(&block), -1);
    EXPECT_EQ(block.property, nullptr);
}

TEST(EmvObjects, ValuesFromText)
{
    // The limit is 64 digits, that is 32 bytes. 65 digits are both odd and too long, while 66 are
    // refused for length alone. Each case starts from "AB", so a refusal shows as the old value
    // surviving.
    struct Length {
        size_t digits;
        bool taken;
    } lengths[] = {{2, true}, {62, true}, {64, true}, {65, false}, {66, false}};
    for (const Length &l : lengths) {
        OBJECT o{};
        configOBJECT(&o, "AB");
        configOBJECT(&o, std::string(l.digits, 'C').c_str());
        EXPECT_EQ(object_hex(o), l.taken ? std::string(l.digits, 'C') : "AB") << l.digits;
        releaseOBJECT(&o);
    }
    // Empty text, an odd digit count, a non-hex character and a leading space each leave the
    // earlier value in place. "01G2" has an even length, so only the G can cause its refusal.
    for (const char *bad : {"", "010", "01G2", " 01"}) {
        OBJECT o{};
        configOBJECT(&o, "AB");
        configOBJECT(&o, bad);
        EXPECT_EQ(object_hex(o), "AB") << bad;
        releaseOBJECT(&o);
    }
    // The string variant stores the characters themselves: "AB" becomes the two bytes 41 42, where
    // the hex variant would store the single byte AB. Empty text again changes nothing.
    OBJECT text{};
    configOBJECTstr(&text, "AB");
    configOBJECTstr(&text, "");
    EXPECT_EQ(object_hex(text), "4142");
    releaseOBJECT(&text);

    struct Int {
        const char *text;
        uintptr_t number;
    } ints[] = {{"01", 1}, {"00", 0}, {"0001", 1}, {"1", 0}};
    // Digits are read in pairs, so "0001" gives 1, while the single digit "1" leaves the number at
    // its initial 0.
    for (const Int &i : ints) {
        OBJECT o{};
        configOBJECTint(&o, i.text);
        EXPECT_EQ(o.number, i.number) << i.text;
    }
}

// ---- Journal ----

class Journal : public Records {
protected:
    void SetUp() override
    {
        Records::SetUp();
        live_folder({{"terminal", "E001=00\n9F1A=0826\n"},
                     {"A0000000031010", "E001=00\n9F1B=00002710\n"}});
        ASSERT_EQ(createPARAMS(&block_), 0);
    }
    void TearDown() override
    {
        // Changes still journalled are undone while the record they point into exists; only then
        // is it released.
        resetConfigUpdate(block_.property);
        releasePARAMS(&block_);
        Records::TearDown();
    }
    // Returns what update_object returns: 0 when the change is made, 1 when it is refused. An
    // empty aid gives length 0, which selects the terminal objects instead of an application.
    int change(uint32_t tag, const std::string &hex, const std::string &aid = "")
    {
        std::vector<uint8_t> v = hex_bytes(hex), a = hex_bytes(aid);
        return update_object(block_.property, a.data(), (int)a.size(), tag, v.data(),
                             (int)v.size());
    }
    PARAMS block_{};
};

TEST_F(Journal, ChangesAreUndoneNewestFirst)
{
    Property *p = block_.property;
    OBJECT &country = p->object[8];
    // Keeps the pointer itself, because the undo must put back the original buffer and not merely
    // an equal copy.
    unsigned char *before = country.value;
    OBJECT &floor = p->appl[0].object[5];
    // Two changes of one tag take two journal entries. Undone newest first, the value goes 0840,
    // 0250, 0826; the opposite order would end at 0250.
    EXPECT_EQ(change(0x9F1A, "0250"), 0);
    EXPECT_EQ(change(0x9F1A, "0840"), 0);
    EXPECT_EQ(change(0x9F1B, "00000064", "A0000000031010"), 0);
    EXPECT_EQ(object_hex(country), "0840");
    EXPECT_EQ(object_hex(floor), "00000064");
    EXPECT_EQ(new_elements, 3);
    resetConfigUpdate(p);
    EXPECT_EQ(new_elements, 0);
    EXPECT_EQ(country.value, before);
    EXPECT_EQ(object_hex(country), "0826");
    EXPECT_EQ(object_hex(floor), "00002710");
}

TEST_F(Journal, RefusalsLeaveTheRecordAsItWas)
{
    LogCapture log;
    struct Case {
        uint32_t tag;
        const char *aid, *line;
    } cases[] = {
        {0x9F1B, "A0000000032010", "AID not found\n"},
        {0x9F02, "", "Tag not found\n"},
        {0x9F1A, "A0000000031010", "Tag not found\n"}, // a terminal tag under an AID
        {0, "", "Tag not found\n"},                     // the spare slots
    };
    // A refused change returns 1, logs its reason and takes no journal entry.
    for (const Case &c : cases) {
        EXPECT_EQ(change(c.tag, "01", c.aid), 1) << c.tag;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << c.tag;
    }
    EXPECT_EQ(new_elements, 0);
    EXPECT_EQ(object_hex(block_.property->object[8]), "0826");
}

TEST_F(Journal, HoldsAtMost1024Entries)
{
    // Fills indexes 0 to 1022, leaving exactly one free entry.
    for (int i = 0; i < 1023; i++)
        ASSERT_EQ(change(0x9F1A, "0250"), 0) << i;
    LogCapture log;
    EXPECT_EQ(change(0x9F1A, "0840"), 0); // index 1023
    EXPECT_EQ(new_elements, 1024);
    // With the journal full, the change is refused before the object is touched: the value stays
    // 0840, and undoing all 1024 entries still gets back to 0826.
    EXPECT_EQ(change(0x9F1A, "0978"), 1);
    EXPECT_EQ(new_elements, 1024);
    EXPECT_NE(log.text().find("Elements: array index ERROR 1024\n"), std::string::npos);
    EXPECT_EQ(object_hex(block_.property->object[8]), "0840");
    resetConfigUpdate(block_.property);
    EXPECT_EQ(object_hex(block_.property->object[8]), "0826");
}

// A journalled Terminal ID released before the journal is undone: the record
// gets its own values back first, so nothing is freed twice or lost (the
// sanitizers check both), and the journal no longer points into it.
TEST_F(Records, ReleaseUndoesTheJournalEntriesOfItsRecord)
{
    live_folder({{"terminal", "E001=00\n9F1A=0826\n"},
                 {"A0000000031010", "E001=00\n9F1B=00002710\n"}});
    memcpy(strTID, "TID00001", 9);
    const unsigned char tid[8] = {'T', 'I', 'D', '0', '0', '0', '0', '2'};
    const unsigned char floor[4] = {0, 0, 0, 0x64};
    const unsigned char aid[7] = {0xA0, 0, 0, 0, 0x03, 0x10, 0x10};
    // This second record outlives the rounds. Its journal entry is made first, so it shows whether
    // releasing another record disturbs entries that are not its own.
    PARAMS other{};
    ASSERT_EQ(createPARAMS(&other), 0);
    ASSERT_EQ(update_object(other.property, nullptr, 0, 0x9F1C, tid, 8), 0);
    for (int round = 0; round < 1000; round++) {
        PARAMS block{};
        ASSERT_EQ(createPARAMS(&block), 0);
        ASSERT_EQ(update_object(block.property, nullptr, 0, 0x9F1C, tid, 8), 0);
        ASSERT_EQ(update_object(block.property, aid, 7, 0x9F1B, floor, 4), 0);
        // Odd rounds empty the whole journal before the release, including the entry of the other
        // record; even rounds leave the undoing to releasePARAMS.
        if (round % 2)
            resetConfigUpdate(block.property);
        releasePARAMS(&block);
        // Only the entry of the other record is left.
        ASSERT_EQ(new_elements, round % 2 ? 0 : 1);
        // The reset also undid the other record's change, so it is made again for the next round.
        // The last round, 999, is odd, so one entry is left for the checks after the loop.
        if (round % 2 == 1) {
            ASSERT_EQ(update_object(other.property, nullptr, 0, 0x9F1C, tid, 8), 0);
        }
    }
    // The remaining entry must sit at index 0 and still point at the other record's terminal ID,
    // which keeps its changed value until the reset below.
    EXPECT_EQ(new_config[0].target, &other.property->object[9]);
    EXPECT_EQ(object_hex(other.property->object[9]), hex_text({tid, tid + 8}));
    resetConfigUpdate(other.property);
    EXPECT_EQ(object_hex(other.property->object[9]), "5449443030303031");
    releasePARAMS(&other);
}

// ---- Names and listing ----

TEST(EmvTagNames, NameThenNumber)
{
    // A known tag gives its name and the number in lower-case hex; an unknown one gives a fixed
    // text around the number. 0xDFDF17 and 0xDFDF18 lie on either side of that line.
    struct Case {
        uint32_t tag;
        const char *text;
    } cases[] = {
        {0x9F02, "Amount, Authorised (Numeric) (0x9f02)"},
        {0x9F26, "Application Cryptogram (0x9f26)"},
        {0x9F40, "Terminal Capabilities Add'l (0x9f40)"},
        {0xDFDF00, "Transaction Info Status bits (0xdfdf00)"},
        {0xDFDF17, "Log DOL (0xdfdf17)"},
        {0x42, "Issuer Identification Number (IIN) (0x42)"},
        {0xDFDF18, "!!! Unknown Tag (0xdfdf18) !!!"},
        {0x9F15, "!!! Unknown Tag (0x9f15) !!!"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(tag_lookup(c.tag), c.text) << std::hex << c.tag;
}

TEST_F(Records, ListingNamesSetAndMissingObjects)
{
    live_folder({{"terminal", "E001=00\n9F1A=0826\n9F33=E0F8C8\n"},
                 {"A0000000031010", "E001=01\n9F1B=00002710\n"}});
    PARAMS block{};
    ASSERT_EQ(createPARAMS(&block), 0);
    // Capture starts after the records are created, so the text holds only what the listing logs.
    LogCapture log;
    // The flag is 1 before the listing, and debugPARAMS clears it.
    EXPECT_EQ(spamme, 1);
    debugPARAMS(&block);
    EXPECT_EQ(spamme, 0);
    std::string text = log.text();
    // Each line is searched for on its own, so their order is not checked. E001 is listed as a
    // number, the others as hex, and tags without a value are gathered in one line, each followed
    // by a dash.
    for (const char *line :
         {"Kernel config\n", "Terminal Capabilities (0x9f33) :: E0F8C8\n",
          "Terminal Country Code (0x9f1a) :: 0826\n", "Tags not configured: 9F35-9F40-5F2A-",
          "Application config (1/1)\n", "Partial AID Selection Allowed (0xe001) :: value = 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    releasePARAMS(&block);
}

} // namespace
