// The simulated terminal's profile: what vqx-sim's options switch on is kept
// in <root>/sim/terminal.ini; a bad value is refused and changes nothing.
#include "sim/sim_terminal.h"
#include "sim/simroot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Gives the file's whole content, or "<missing>" when it cannot be opened. Only the open decides
// that: copying an empty file sets the fail bit on text, not on in, so an empty file gives "" and
// the two can be told apart.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<missing>";
}

// Replaces the file's content. The temporary stream is flushed and closed at the end of the
// statement, so the text is there for the next read. A failed open is not reported.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Compares the six fields one by one; a field left out here could differ without any test below
// noticing.
bool same(const SimTerminalProfile &a, const SimTerminalProfile &b)
{
    return a.printer == b.printer && a.bluetooth == b.bluetooth && a.wifi == b.wifi &&
           a.os_version == b.os_version && a.single_colour_leds == b.single_colour_leds &&
           a.os_name == b.os_name;
}

// googletest builds a new fixture for each test, so files written under root_ don't carry over
// between tests, while why_ does carry over between calls within one. A root that is not ok stops
// the test before its body runs.
class Profile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    std::string file() const { return root_.path() + "/sim/terminal.ini"; }
    SimRoot root_;
    std::string why_;
};

TEST_F(Profile, WithoutAFileEverythingIsOffAndItIsATestTerminalOf7_12)
{
    SimTerminalProfile p;
    // Differs from the default name, so the check below shows that the read leaves the caller's
    // value in place instead of resetting it.
    p.os_name = "R800-OTHER";
    ASSERT_EQ(sim_profile_read(root_.path(), &p, &why_), 0) << why_;
    EXPECT_TRUE(same(p, SimTerminalProfile{false, false, false, "7-12", false, "R800-OTHER"}));
    // A fresh profile is a test terminal's.
    EXPECT_EQ(SimTerminalProfile{}.os_name, "R800-DEVOS");
}

TEST_F(Profile, WrittenAndReadBackKeepingWhatItDoesNotKnow)
{
    // Starts with printer off, a key and a section the profile has no field for; the write must
    // turn printer on and keep the other two.
    write_file(file(), "[terminal]\nprinter = 0\nmodem = 1\n[screen]\ncolour = 1\n");
    SimTerminalProfile p{true, false, true, "8-3", true, "R800-PRODOS"};
    ASSERT_EQ(sim_profile_write(root_.path(), p, &why_), 0) << why_;
    SimTerminalProfile back;
    ASSERT_EQ(sim_profile_read(root_.path(), &back, &why_), 0) << why_;
    EXPECT_TRUE(same(back, p));
    std::string text = read_file(file());
    EXPECT_NE(text.find("modem"), std::string::npos) << text;
    EXPECT_NE(text.find("[screen]\ncolour"), std::string::npos) << text;
    EXPECT_EQ(read_file(file() + ".part"), "<missing>");
}

TEST_F(Profile, BadValuesAreRefusedAndChangeNothing)
{
    // Order matters: the last case's text stays on disk and is the unreadable file that the write
    // after the loop must leave alone.
    struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"[terminal]\nprinter = maybe\n", "printer must be 0 or 1"},
        {"[terminal]\nwifi = \n", "wifi must be 0 or 1"},
        {"[terminal]\nos_version = 7\n", "os_version must be"},
        {"[terminal]\nos_version = 7-\n", "os_version must be"},
        {"[terminal]\nos_version = -12\n", "os_version must be"},
        {"[terminal]\nos_version = 7-x2\n", "os_version must be"},
        {"[terminal]\nos_version = 1234-1\n", "os_version must be"},
        {"[terminal]\nos_name = R800\n", "os_name must be"},
        {"[terminal]\nos_name = R80-DEVOS\n", "os_name must be"},
        {"[terminal]\nos_name = R8000-DEVOS\n", "os_name must be"},
        {"[terminal]\nos_name = R800-\n", "os_name must be"},
        {"[terminal]\nos_name = R800-DEV-OS\n", "os_name must be"},
        {"[terminal]\nos_name = R800-DEV OS\n", "os_name must be"},
        {"[terminal]\nos_name = R800-ABCDEFGHIJKLMNOPQRSTUVWXYZ0\n", "os_name must be"},
        {"[terminal\nprinter = 1\n", "cannot read"},
    };
    for (const auto &c : cases) {
        write_file(file(), c.text);
        // Values unlike the defaults, so a refused read that reset or partly filled the profile
        // would show.
        SimTerminalProfile p{true, true, false, "9-9"};
        // Cleared so that the previous case's message cannot satisfy the search below.
        why_.clear();
        EXPECT_EQ(sim_profile_read(root_.path(), &p, &why_), -1) << c.text;
        EXPECT_NE(why_.find(c.why), std::string::npos) << c.text << why_;
        EXPECT_TRUE(same(p, SimTerminalProfile{true, true, false, "9-9"})) << c.text;
    }
    // A file that cannot be read is never replaced.
    EXPECT_EQ(sim_profile_write(root_.path(), SimTerminalProfile{}, &why_), -1);
    EXPECT_EQ(read_file(file()), "[terminal\nprinter = 1\n");
    // The longest version and name taken.
    write_file(file(), "[terminal]\nos_version = 123-456\n"
                       "os_name = R800-ABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
    // Three digits on each side of the dash and 26 characters after "R800-" pass; the table above
    // has four digits (1234-1) and 27 characters refused.
    SimTerminalProfile p;
    EXPECT_EQ(sim_profile_read(root_.path(), &p, &why_), 0) << why_;
    EXPECT_EQ(p.os_version, "123-456");
    EXPECT_EQ(p.os_name, "R800-ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST_F(Profile, OptionsSwitchTheirKeyOnAndAnUnknownOneChangesNothing)
{
    // An after with four values leaves the last two fields at their defaults. In "--printer",
    // "--fly" the good option comes first, yet printer must stay off: one bad option undoes the
    // whole list.
    struct {
        std::vector<std::string> args;
        int result;
        SimTerminalProfile after;
    } cases[] = {
        {{}, 0, {false, false, false, "7-12"}},
        {{"--printer"}, 0, {true, false, false, "7-12"}},
        {{"--bluetooth", "--wifi"}, 0, {false, true, true, "7-12"}},
        {{"--printer", "--fly"}, -1, {false, false, false, "7-12"}},
        {{"printer"}, -1, {false, false, false, "7-12"}},
        {{"--production"}, 0, {false, false, false, "7-12", false, "R800-PRODOS"}},
        {{"--production", "--wifi"}, 0, {false, false, true, "7-12", false, "R800-PRODOS"}},
        {{"--production", "--fly"}, -1, {false, false, false, "7-12"}},
        {{"production"}, -1, {false, false, false, "7-12"}},
    };
    for (const auto &c : cases) {
        SimTerminalProfile p;
        why_.clear();
        EXPECT_EQ(sim_profile_options(c.args, &p, &why_), c.result);
        // back() on an empty vector is undefined, hence the test for the case without options.
        EXPECT_TRUE(same(p, c.after)) << (c.args.empty() ? "" : c.args.back());
        // A reason is given exactly when the call fails.
        EXPECT_EQ(why_.empty(), c.result == 0) << why_;
    }
}

} // namespace
