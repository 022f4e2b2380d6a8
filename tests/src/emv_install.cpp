// Installation of the EMV configuration files: a delivered emv.cfg,
// contactless.cfg or capkeys.cfg is read by its own reader first; a refused
// one is deleted with its line and reason logged, and the installed file and
// the date marker stay.
#include "src/VQXConfig.h"

#include "src/helper_config_files.h"
#include "src/helper_emv_config.h"
#include "helpers.h"

namespace {

const std::string kTemp = "/home/zazu-zavu/VQXtempfiles/";
const std::string kSigned = "/usr/local/zazu-zavu/";

class Install : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        files_.mkdir(kTemp);
        // The marker gets three known bytes, with the length given, so a test can tell an
        // untouched marker from one that was removed or rewritten.
        files_.write(kDateMarker, std::string("\x24\x05\x31", 3));
    }
    // Where the file of name is installed.
    static std::string installed(const std::string &name)
    {
        // The key file goes to a folder of its own, the other two share kEmvFolder. Tests must go
        // through this mapping to compare the right file.
        return (name == "capkeys.cfg" ? kSigned : std::string(kEmvFolder)) + name;
    }
    void deliver(const std::string &name, const std::string &text)
    {
        files_.write(kTemp + name, text);
        // Only the key file is delivered with a signature. That lets the WrongCheckValue case get
        // as far as the check value of the key.
        if (name == "capkeys.cfg")
            files_.sign(kTemp + name);
    }
};

struct BadCase {
    const char *name;
    const char *file;
    std::string text;
    const char *logged;
};

class Refused : public Install, public ::testing::WithParamInterface<BadCase> {};

TEST_P(Refused, KeepsTheInstalledFile)
{
    const BadCase &c = GetParam();
    std::string before = files_.read(installed(c.file));
    // With nothing installed beforehand, the comparison after the refusal would prove nothing.
    ASSERT_FALSE(before.empty());
    deliver(c.file, c.text);
    // The capture starts after the delivery, so the searched text comes from the install call
    // alone.
    LogCapture log;
    VQXConfig_install(kTemp.c_str());
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.logged;
    EXPECT_EQ(files_.read(installed(c.file)), before);
    EXPECT_FALSE(files_.exists(kTemp + c.file));
    EXPECT_EQ(files_.read(kDateMarker), std::string("\x24\x05\x31", 3));
}

// Makes n APP lines whose identifiers differ in the last five hex digits: i = 17 gives
// A0000000000011. With no two alike, apps(18) breaks just the limit of 17, and does so on its last
// line, 18.
std::string apps(int n)
{
    std::string s;
    char line[40];
    for (int i = 0; i < n; i++) {
        snprintf(line, sizeof line, "APP=A00000000%05X\n", i);
        s += line;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        BadCase{"DuplicateRid", "emv.cfg", "9F1A=0826\nRID=A000000003\nRID=A000000003\n",
                "Refused emv.cfg at line 3: section A000000003 appears twice"},
        BadCase{"NameWithSlash", "emv.cfg", "AID=A000000003/1010\n",
                "Refused emv.cfg at line 1: section name"},
        BadCase{"ValueNotHex", "emv.cfg", "9F1A=0826\n\n9F33=E0F8CX\n",
                "Refused emv.cfg at line 3: value of 9F33 is not hex"},
        BadCase{"OddHex", "contactless.cfg", "9F1A=0826\n5F2A=0826\n9F33=E0F8C\n",
                "Refused contactless.cfg at line 3: invalid value of 9F33"},
        BadCase{"EighteenthApp", "contactless.cfg", apps(18),
                "Refused contactless.cfg at line 18: more than 17 APP sections"},
        BadCase{"WrongCheckValue", "capkeys.cfg",
                "RID=A000000003\nCAPKI=01\nEXP=03\nHASH=" + std::string(40, '0') +
                    "\nC0FFEE\n\n",
                "Refused capkeys.cfg at line 6: check value of key 1 fails"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Install, GoodFilesAreInstalled)
{
    for (const char *name : {"emv.cfg", "contactless.cfg", "capkeys.cfg"}) {
        SCOPED_TRACE(name);
        // The added line makes the delivered text differ from the installed one, so equality
        // afterwards shows that the file was really replaced.
        std::string text = files_.read(installed(name)) + "# edited\n";
        deliver(name, text);
        // The marker is written anew in each round, because installing emv.cfg in the first round
        // removes it.
        files_.write(kDateMarker, std::string("\x24\x05\x31", 3));
        VQXConfig_install(kTemp.c_str());
        EXPECT_EQ(files_.read(installed(name)), text);
        EXPECT_FALSE(files_.exists(kTemp + name));
        // Installing emv.cfg or capkeys.cfg removes the date marker; contactless.cfg leaves it in
        // place.
        EXPECT_EQ(files_.exists(kDateMarker), strcmp(name, "contactless.cfg") == 0);
    }
}

} // namespace
