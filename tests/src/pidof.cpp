// Process lookup over fixture /proc folders in a scratch root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper_scratch_root.h"
#include "src/pidof.h"

namespace {

struct Proc {
    const char *entry; // the folder under /proc
    const char *stat;  // its stat file's first line; null: no stat file
};

// One folder layout with one lookup. The table gives no name generator, so gtest numbers the tests
// and the text in what identifies a failing case.
struct LookupCase {
    const char *what;
    std::vector<Proc> procs;
    const char *name;
    // The number taken from the folder name, or -1 when nothing matches.
    int expected;
};

// Builds a stat line with the command in parentheses: "20" and "bluetoothd" give "20 (bluetoothd)
// S 1 1 1 0 -1 4194560". The pid here need not equal the folder's name.
std::string stat_line(const char *pid, const char *command)
{
    return std::string(pid) + " (" + command + ") S 1 1 1 0 -1 4194560\n";
}

class PidofLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PidofLookup, FindsTheProcessByItsCommandName)
{
    const LookupCase &c = GetParam();
    ScratchRoot root;
    ASSERT_TRUE(root.ok());
    std::filesystem::create_directories(root.path() + "/proc");
    for (const Proc &p : c.procs) {
        // The folder is made even when stat is null, so that case leaves a bare folder the lookup
        // has to step over.
        std::filesystem::create_directories(root.path() + "/proc/" + p.entry);
        if (p.stat)
            root.write(std::string("/proc/") + p.entry + "/stat", p.stat);
    }
    EXPECT_EQ(get_pidof(c.name), c.expected) << c.what;
}

// The cases hold only c_str() pointers into these strings, so the strings must outlive the tests;
// a temporary from stat_line() would leave them dangling.
const std::string bluetoothd2_300 = stat_line("300", "bluetoothd2");
const std::string bluetoothd_400 = stat_line("400", "bluetoothd");
const std::string bluetoothd_20 = stat_line("20", "bluetoothd");
const std::string bluetoothd_100 = stat_line("100", "bluetoothd");
const std::string init_1 = stat_line("1", "init");

// Several cases reuse the line of pid 400 in other folders: 65535 is expected for folder "65535",
// so the folder name decides the result. "self", "12ab" and "0" hold a matching command too, so
// only their names can rule them out. "100" sorts before "20" as text, hence 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidofLookup,
    ::testing::Values(
        LookupCase{"exact name found", {{"1", init_1.c_str()}, {"400", bluetoothd_400.c_str()}},
                   "bluetoothd", 400},
        LookupCase{"a longer command name is another program",
                   {{"300", bluetoothd2_300.c_str()}}, "bluetoothd", -1},
        LookupCase{"the exact one found beside the longer one",
                   {{"300", bluetoothd2_300.c_str()}, {"400", bluetoothd_400.c_str()}},
                   "bluetoothd", 400},
        LookupCase{"the prefix of a name is no match", {{"400", bluetoothd_400.c_str()}},
                   "bluetooth", -1},
        LookupCase{"folders are taken in name order, not by number",
                   {{"20", bluetoothd_20.c_str()}, {"100", bluetoothd_100.c_str()}},
                   "bluetoothd", 100},
        LookupCase{"non-numeric folders are not processes",
                   {{"self", bluetoothd_400.c_str()}, {"12ab", bluetoothd_400.c_str()},
                    {"0", bluetoothd_400.c_str()}},
                   "bluetoothd", -1},
        LookupCase{"65535 is the last process number", {{"65535", bluetoothd_400.c_str()}},
                   "bluetoothd", 65535},
        LookupCase{"65536 is past the process numbers", {{"65536", bluetoothd_400.c_str()}},
                   "bluetoothd", -1},
        LookupCase{"a folder without a stat file is passed over",
                   {{"10", nullptr}, {"400", bluetoothd_400.c_str()}}, "bluetoothd", 400},
        LookupCase{"no process of that name", {{"1", init_1.c_str()}}, "bluetoothd", -1}));

TEST(Pidof, WithoutProcFolderNothingIsFound)
{
    // No /proc is created in this root.
    ScratchRoot root;
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(get_pidof("init"), -1);
    EXPECT_EQ(get_pidof(nullptr), -1);
}

TEST(Pidof, OnlyTheFirstLineOfTheStatFileCounts)
{
    ScratchRoot root;
    ASSERT_TRUE(root.ok());
    root.write("/proc/5/stat", "5 (sh) S 1\n(bluetoothd)\n");
    EXPECT_EQ(get_pidof("bluetoothd"), -1);
    // Finding sh shows the file was read, so the -1 above comes from ignoring its second line.
    EXPECT_EQ(get_pidof("sh"), 5);
}

} // namespace
