// The EMV configuration files: the daily split of emv.cfg into the live
// folder (sections, date ranges, once a day, refused files, cut rebuilds), the
// readers of the live files, the per-RID rules, and contactless.cfg.
#include "src/CONF-Import.h"

#include "sim/emvk.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/helper_emv_config.h"
#include "src/helper_hex.h"
#include "src/tlv.h"
#include "src/utils.h"
#include "platform/root.h"
#include "helpers.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Files = std::map<std::string, std::string>;

// Fixture for the tests that start from an emv.cfg. The clock stands at 1 June 2024 until a test
// moves it with emv_today, and rebuild() returns whatever processConfigFiles returns, so a refusal
// shows as -1.
class Split : public EmvConfigTest {
protected:
    int rebuild(const std::string &emv_cfg)
    {
        // Overwrites emv.cfg even when the day's rebuild is already done. The new text then waits
        // on disk until a run on a later date.
        files_.write(std::string(kEmvFolder) + "emv.cfg", emv_cfg);
        return processConfigFiles("emv.cfg");
    }
    // The marker holds the date as packed bytes, 24 06 01 for 1 June 2024, so it is compared as
    // hex text.
    std::string date_marker() const { return hex_text(bytes_of(files_.read(kDateMarker))); }
    static std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }
};

// ---- Sections ----

struct SplitCase {
    const char *name;
    const char *emv_cfg;
    // The whole expected folder, file name to exact text. It is compared as a map, so a surplus
    // file fails a case just as a missing one does.
    Files live;
};

class Sections : public Split, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Sections, SplitIntoLiveFiles)
{
    ASSERT_EQ(rebuild(GetParam().emv_cfg), 0);
    EXPECT_EQ(live(), GetParam().live);
    EXPECT_EQ(date_marker(), "240601");
}

// Each live file opens with an E001 line: 00 normally, 01 when the section name ended in a star,
// which is itself dropped from the file name. An E001 line in the section is added after that one.
// Comments, lines without an equals sign and empty values leave no trace, and blanks and the
// carriage return around a value are cut. Inside a RID section 9F33 goes to the .terminal file
// while 9F1B stays in the section's own file.
INSTANTIATE_TEST_SUITE_P(
    EmvCfg, Sections,
    ::testing::Values(
        SplitCase{"TerminalOnly",
                  "# comment\n// comment\n9F1A= 0826 \r\nnovalue=\nno equals\n9F33=E0F8C8\n",
                  {{"terminal", "E001=00\n9F1A=0826\n9F33=E0F8C8\n"}}},
        SplitCase{"RidTagsByKind",
                  "9F1A=0826\nRID=A000000003\n9F1B=00002710\n9F33=E0F8C8\nE001=01\n",
                  {{"terminal", "E001=00\n9F1A=0826\n"},
                   {"A000000003", "E001=00\n9F1B=00002710\nE001=01\n"},
                   {"A000000003.terminal", "9F33=E0F8C8\n"}}},
        SplitCase{"PartialSelection",
                  "AID=A0000000031010*\n9F09=0002\n",
                  {{"terminal", "E001=00\n"}, {"A0000000031010", "E001=01\n9F09=0002\n"}}},
        SplitCase{"ValueEndsAtASecondEquals", "9F1A=0826=0250\n",
                  {{"terminal", "E001=00\n9F1A=0826\n"}}},
        // 31 hex digits, the longest name.
        SplitCase{"LongestName", "AID=A00000000310102030405060708090A\n",
                  {{"terminal", "E001=00\n"},
                   {"A00000000310102030405060708090A", "E001=00\n"}}}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- Date ranges: today is 1 June 2024 ----

struct WindowCase {
    const char *name;
    const char *active;
    bool used;
};

class Windows : public Split, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Windows, LinesOfARangeCountOnlyWithinIt)
{
    const WindowCase &c = GetParam();
    // The RID line lies inside the tested range and 9F35 behind a second range that includes
    // today. Where 9F35 ends up therefore tells whether the RID line was read.
    ASSERT_EQ(rebuild(std::string("9F1A=0826\nACTIVE=") + c.active +
                      "\nRID=A000000003\n9F1B=00000001\nACTIVE=000101-991231\n9F35=22\n"),
              0);
    // Out of range, the RID line is skipped with the rest, no section is open, and 9F35 falls to
    // the terminal file. In range, the section stays open across the second ACTIVE line, so 9F35
    // goes to A000000003.terminal instead.
    Files expected = {{"terminal", "E001=00\n9F1A=0826\n9F35=22\n"}};
    if (c.used) {
        expected["A000000003"] = "E001=00\n9F1B=00000001\n";
        expected["terminal"] = "E001=00\n9F1A=0826\n";
        expected["A000000003.terminal"] = "9F35=22\n";
    }
    EXPECT_EQ(live(), expected);
}

// Both end dates belong to the range. The last case has 11 characters instead of 13; read as a
// range it would start tomorrow and drop the lines, so their use shows that it was ignored.
INSTANTIATE_TEST_SUITE_P(
    EmvCfg, Windows,
    ::testing::Values(WindowCase{"Inside", "240101-241231", true},
                      WindowCase{"StartsToday", "240601-241231", true},
                      WindowCase{"EndsToday", "240101-240601", true},
                      WindowCase{"StartsTomorrow", "240602-241231", false},
                      WindowCase{"EndedYesterday", "240101-240531", false},
                      // a value of another length is no range: everything is used
                      WindowCase{"NotARange", "240602-2412", true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Split, OnceADay)
{
    ASSERT_EQ(rebuild("9F1A=0826\n"), 0);
    ASSERT_EQ(rebuild("9F1A=0250\n"), 0); // the same day: not read
    EXPECT_EQ(live()["terminal"], "E001=00\n9F1A=0826\n");
    emv_today(2024, 6, 2);
    // No new write is needed: emv.cfg still holds 0250 from the call that was skipped the day
    // before.
    ASSERT_EQ(processConfigFiles("emv.cfg"), 0);
    EXPECT_EQ(live()["terminal"], "E001=00\n9F1A=0250\n");
    EXPECT_EQ(date_marker(), "240602");
}

// ---- Refused files: the previous configuration stays in use ----

struct BadCase {
    const char *name;
    const char *emv_cfg; // nullptr: no emv.cfg
    // Line the log must name, counted from 1; 0 when the file could not be opened at all.
    int line;
    const char *reason;
};

class BadFiles : public Split, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadFiles, KeepThePreviousFolder)
{
    const BadCase &c = GetParam();
    // A good configuration has to be in place first, otherwise there would be nothing for the
    // refused file to leave untouched.
    ASSERT_EQ(rebuild("9F1A=0826\nAID=A0000000031010\n"), 0);
    Files before = live();
    // What the folder holds besides the configuration (a fresh root's list files).
    Files around = folder_contents(files_, kEmvFolder);
    // The test itself replaces or deletes emv.cfg, so it is left out of both listings.
    around.erase("emv.cfg");
    // Without a new day the marker would end the call early with 0 and the bad file would not be
    // looked at.
    emv_today(2024, 6, 2);
    if (c.emv_cfg)
        files_.write(std::string(kEmvFolder) + "emv.cfg", c.emv_cfg);
    else
        ASSERT_EQ(unlink(files_.at(std::string(kEmvFolder) + "emv.cfg").c_str()), 0);
    LogCapture log;
    EXPECT_EQ(processConfigFiles("emv.cfg"), -1);
    EXPECT_EQ(live(), before);
    // The marker keeps the old date, so the refused day does not count as done.
    EXPECT_EQ(date_marker(), "240601");
    std::string expected = "refused at line " + std::to_string(c.line) + ": " + c.reason;
    EXPECT_NE(log.text().find(expected), std::string::npos) << expected;
    // Nothing new beside the live folder either.
    Files folder = folder_contents(files_, kEmvFolder);
    folder.erase("emv.cfg");
    EXPECT_EQ(folder, around);
    EXPECT_EQ(folder.count("live"), 1u);
    // Places where ../../rebootme_now could land: two levels up from live or live.new is
    // /home/zazu-zavu, two levels up from emvconfig is /home, and the last path is the bare name
    // inside emvconfig.
    for (const char *outside : {"/home/zazu-zavu/rebootme_now", "/home/rebootme_now",
                                "/home/zazu-zavu/emvconfig/rebootme_now"})
        EXPECT_FALSE(files_.exists(outside)) << outside;
}

// The star at the end is removed before names are compared, which makes A0000000031010* and
// A0000000031010 duplicates. A star elsewhere is just a character that is not hex. Nine and 32
// digits sit one outside the allowed 10 to 31.
INSTANTIATE_TEST_SUITE_P(
    EmvCfg, BadFiles,
    ::testing::Values(
        BadCase{"DuplicateRid", "RID=A000000003\n9F1B=01\nRID=A000000003\n", 3,
                "section A000000003 appears twice"},
        BadCase{"PartialDuplicate", "AID=A0000000031010*\nAID=A0000000031010\n", 2,
                "section A0000000031010 appears twice"},
        BadCase{"NameLeavesTheFolder", "9F1A=0826\nAID=../../rebootme_now\n", 2,
                "section name \"../../rebootme_now\" is not hex"},
        BadCase{"NameWithSlash", "RID=A0000/00003\n", 1,
                "section name \"A0000/00003\" is not hex"},
        BadCase{"NineDigits", "RID=A00000000\n", 1,
                "section name \"A00000000\" is not 10 to 31 hex digits"},
        BadCase{"ThirtyTwoDigits", "AID=A00000000310102030405060708090AB\n", 1,
                "section name \"A00000000310102030405060708090AB\" is not 10 to 31 hex digits"},
        BadCase{"StarInside", "AID=A00000*0031010\n", 1,
                "section name \"A00000*0031010\" is not hex"},
        BadCase{"NoFile", nullptr, 0, "cannot open /home/zazu-zavu/emvconfig/emv.cfg"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Split, LineLengthBound)
{
    // 254 characters are a line; 255 refuse the file at that line.
    std::string fits = "9F1B=" + std::string(249, '0') + "\n";
    // 5 characters of tag and equals sign, 249 zeros and the newline: 254 without the newline. One
    // more zero below gives the 255 that are refused.
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(rebuild("9F1A=0826\n" + fits), 0);
    emv_today(2024, 6, 2);
    LogCapture log;
    EXPECT_EQ(rebuild("9F1A=0250\n" + std::string("9F1B=") + std::string(250, '0') + "\n"), -1);
    EXPECT_NE(log.text().find("refused at line 2: line longer than 254 characters"),
              std::string::npos);
    EXPECT_EQ(live()["terminal"], "E001=00\n9F1A=0826\n" + fits);
}

// A rebuild stopped at each of its steps leaves the old folder or the new one
// in use, never a mix, and the next rebuild completes.
TEST_F(Split, CutRebuildLeavesTheOldOrTheNewFolder)
{
    // The two configurations share no section name, so a folder holding files of both would equal
    // neither snapshot.
    const std::string old_cfg = "9F1A=0826\nRID=A000000003\n9F1B=01\nAID=A0000000031010\n";
    const std::string new_cfg = "9F1A=0250\nRID=A000000004\n9F1B=02\n9F33=02\n"
                                "AID=A0000000041010\nAID=A0000000042010\n";
    // Raised before each rebuild, since a second one on the same date would be skipped.
    int day = 1;
    auto rebuild_on_next_day = [&](const std::string &cfg) {
        emv_today(2024, 6, ++day);
        return rebuild(cfg);
    };
    // Both folders are first built without interruption to get the two states that a cut may
    // leave.
    ASSERT_EQ(rebuild(new_cfg), 0);
    const Files new_live = live();
    ASSERT_EQ(rebuild_on_next_day(old_cfg), 0);
    const Files old_live = live();
    ASSERT_NE(old_live, new_live);

    // Static because the hook set in the child has no captures; the same holds for its step
    // counter.
    static int cut_at;
    for (cut_at = 1; cut_at < 50; cut_at++) {
        SCOPED_TRACE(cut_at);
        std::string marker = date_marker();
        files_.write(std::string(kEmvFolder) + "emv.cfg", new_cfg);
        emv_today(2024, 6, ++day);
        // The cut happens in a child process, so the hook stays out of the parent, whose own
        // rebuilds run through.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int reached = 0;
            emv_file_step = [](const char *) {
                // _exit ends the child at once, with no destructors run and no buffers flushed,
                // much like a crash at that step. Status 7 tells a cut from a finished rebuild (0)
                // and a failed one (1).
                if (++reached == cut_at)
                    _exit(7);
            };
            _exit(processConfigFiles("emv.cfg") == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        Files now = live();
        EXPECT_TRUE(now == old_live || now == new_live);
        if (now == old_live) {
            // If the marker had moved while the old folder was still live, the next call that day
            // would be skipped and the new configuration would not arrive.
            EXPECT_EQ(date_marker(), marker);
        }
        // The child got through with cut_at beyond its last step. With eight steps, for example,
        // passes 1 to 8 are cut and pass 9 ends the loop.
        if (WEXITSTATUS(status) == 0)
            break; // every step was cut once
        ASSERT_EQ(WEXITSTATUS(status), 7);
        // The next rebuild takes over from whatever was left.
        ASSERT_EQ(processConfigFiles("emv.cfg"), 0);
        EXPECT_EQ(live(), new_live);
        EXPECT_EQ(folder_contents(files_, kEmvFolder).count("live.new"), 0u);
        // Back to the old folder, so that the next pass again has two different outcomes to tell
        // apart.
        ASSERT_EQ(rebuild_on_next_day(old_cfg), 0);
    }
    // At least five steps were cut. If the hook were not called, the first pass would end the loop
    // at 1 and the test would have shown nothing.
    EXPECT_GT(cut_at, 5);
}

// Each new file and the new folder are on the disk before the folder is put
// in place, the parent folder after that, and only then is the date marker
// written: a power cut never leaves a live folder of empty files marked as
// rebuilt. The first rebuild renames the folder in place, the next exchanges.
// When the parent folder cannot be synced, the date marker is not written.
TEST_F(Split, FilesAndFoldersAreSyncedBeforeTheDateMarker)
{
    static std::vector<std::string> events;
    static bool parent_sync_fails = false;
    file_sync = [](int fd) {
        char target[PATH_MAX] = {};
        // The hook gets just a descriptor, so the path is read from its link under /proc. readlink
        // adds no terminator; the zeroed buffer and the size less one provide it.
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target,
                             sizeof target - 1);
        std::string name = vqx_unrooted(n > 0 ? target : "");
        // Noted before the failure below, so a sync that fails is in the list too.
        events.push_back("sync " + name);
        if (parent_sync_fails && name == "/home/zazu-zavu/emvconfig") {
            errno = EIO;
            return -1;
        }
        return fsync(fd);
    };
    // Steps and syncs share one list, which is what makes their order comparable.
    emv_file_step = [](const char *step) { events.push_back(step); };
    // With no live folder on day 2 the new one is renamed into place; on day 3 there is one to
    // exchange with.
    std::filesystem::remove_all(files_.at(kLive));
    for (int day : {2, 3}) {
        SCOPED_TRACE(day);
        events.clear();
        emv_today(2024, 6, day);
        ASSERT_EQ(rebuild("9F1A=0826\nRID=A000000003\n9F1B=01\n9F33=02\n"), 0);
        // First position of an event, or the size of the list if it did not happen. A missing
        // event thus fails a check that wants it before another.
        auto at = [](const std::string &event) {
            return std::find(events.begin(), events.end(), event) - events.begin();
        };
        const auto staged = at("sync /home/zazu-zavu/emvconfig/live.new");
        for (const char *file : {"terminal", "A000000003", "A000000003.terminal"})
            EXPECT_LT(at(std::string("sync /home/zazu-zavu/emvconfig/live.new/") + file), staged)
                << file;
        EXPECT_LT(staged, at("swap"));
        EXPECT_LT(at("swapped"), at("sync /home/zazu-zavu/emvconfig"));
        EXPECT_LT(at("sync /home/zazu-zavu/emvconfig"), at("date"));
        // The date step has been on the right-hand side so far, where a missing one would pass;
        // this check requires it to be there.
        EXPECT_LT(at("date"), (long)events.size());
    }
    parent_sync_fails = true;
    events.clear();
    emv_today(2024, 6, 4);
    EXPECT_EQ(rebuild("9F1A=0250\n"), -1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "date"), 0);
    EXPECT_EQ(date_marker(), "240603");
    // The hooks are globals and would otherwise carry over into later tests.
    parent_sync_fails = false;
    file_sync = fsync;
    emv_file_step = nullptr;
}

// ---- Readers of the live folder ----

class Readers : public Split {
protected:
    void TearDown() override
    {
        releasePARAMS(&block_);
        Split::TearDown();
    }
    // Zeroed, so that TearDown has an empty block to release if a test stops before createPARAMS.
    PARAMS block_{};
};

TEST_F(Readers, AidFileWinsOverRidFile)
{
    ASSERT_EQ(rebuild("9F33=E0F8C8\n"
                      "RID=A000000003\n9F1B=00000001\n9F09=0001\n"
                      "AID=A00000000310\n9F1B=00000002\n"  // a prefix of the AID below
                      "AID=A0000000032010\n9F1B=00000003\n"),
              0);
    ASSERT_EQ(createPARAMS(&block_), 0);
    // Keyed by AID, so the order of the applications in the block does not matter.
    std::map<std::string, std::pair<std::string, std::string>> apps; // AID -> 9F1B, 9F09
    for (uint32_t i = 0; i < block_.property->appl_count; i++) {
        const APPL &a = block_.property->appl[i];
        apps[object_hex(a.object[0])] = {object_hex(a.object[5]), object_hex(a.object[4])};
    }
    EXPECT_EQ(apps, (std::map<std::string, std::pair<std::string, std::string>>{
                        {"A00000000310", {"00000002", "0001"}},
                        {"A0000000032010", {"00000003", "0001"}}}));
    EXPECT_EQ(object_hex(block_.property->kernel_info->object[0]), "E0F8C8");
}

TEST_F(Readers, SelectedApplicationRereadsItsFilesAndKernelInfo)
{
    // 9F1A and 9F33 are set at all three levels with different values, so each result names the
    // file that was applied last.
    ASSERT_EQ(rebuild("9F1A=0826\n9F33=E0F8C8\n9F35=22\n"
                      "RID=A000000003\n9F1A=0250\n9F33=000000\n9F35=21\n"
                      "AID=A0000000031010\n9F1B=00000064\n9F1A=0840\n9F33=111111\n"),
              0);
    ASSERT_EQ(createPARAMS(&block_), 0);
    configureSelectedApplication(&block_, "A0000000031010");
    EXPECT_EQ(object_hex(block_.property->object[8]), "0840"); // AID .terminal last
    EXPECT_EQ(object_hex(block_.property->appl[0].object[5]), "00000064");

    // The kernel information: the RID's .terminal last, so its values win.
    emv_context ctx;
    emvk_set(&ctx, 0x9F33, hex_bytes("E0F8C8"), 'T');
    // reconfigtkernelInfo takes no block and works on the global one. The copy points to the same
    // property, which is why the change can be checked through block_ below.
    params = block_;
    reconfigtkernelInfo(&ctx, "A0000000031010");
    // Cleared before TearDown releases the block, so the global keeps no pointers to freed memory.
    params = PARAMS{};
    // The order is the reverse of the one for 9F1A above: the RID's 000000 beats the AID's 111111.
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x9F33)), "000000");
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x9F35)), "21");
    EXPECT_EQ(object_hex(block_.property->kernel_info->object[0]), "000000");
}

// ---- Rules per RID and country ----

TEST_F(Split, FallbackByRid)
{
    // Without a file, A000000004 and A000000065 are refused and other names allowed. A file
    // replaces that built-in list completely: one that mentions just A000000003 makes A000000065
    // allowed.
    struct Case {
        const char *ini; // nullptr: no file
        const char *rid;
        int allowed;
    } cases[] = {
        {nullptr, "A000000004", 0},
        {nullptr, "A000000065", 0},
        {nullptr, "A000000003", 1},
        {nullptr, "A00000000", 1}, // not a RID
        {"[A000000004]\nApplicationBlocked = 1\n", "A000000004", 1},
        {"[A000000003]\nApplicationBlocked = 0\n", "A000000003", 0},
        {"[A000000003]\nApplicationBlocked = 0\n", "A000000065", 1},
    };
    for (const Case &c : cases) {
        std::string path = std::string(kEmvFolder) + "emv-fallback.cfg";
        // Removes the file of the case before, so that a nullptr case runs without one. The result
        // is ignored because there may be none.
        unlink(files_.at(path).c_str());
        if (c.ini)
            files_.write(path, c.ini);
        EXPECT_EQ(fallbackAllowed(c.rid), c.allowed) << c.rid << " " << (c.ini ? c.ini : "");
    }
}

TEST_F(Split, PinBypassNeedsCountryAndRid)
{
    // The value of a RID is its last valid day, included. Section [082] has a good date and a mode
    // of its own, so the 0 expected for it comes from the length of the country alone.
    files_.write("/usr/local/zazu-zavu/emv-pinbypass.cfg",
                 "[0826]\nA000000003 = 240601\nA000000004 = 24060\nA000000005 = 2406011\n"
                 "Mode = 2\n[082]\nA000000003 = 991231\nMode = 3\n");
    struct Case {
        const char *rid, *country, *date;
        int mode;
    } cases[] = {
        {"A000000003", "0826", "240601", 2},
        {"A000000003", "0826", "240602", 0}, // expired
        {"A000000004", "0826", "240101", 0}, // five digits
        {"A000000005", "0826", "240101", 0}, // seven digits
        {"A000000009", "0826", "240101", 0}, // no key
        {"A000000003", "082", "240101", 0},  // a country of three characters
        {"A00000000", "0826", "240101", 0},  // a RID of nine
        {"A0000000030", "0826", "240101", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bypassSupported(c.rid, c.country, c.date), c.mode)
            << c.rid << " " << c.country << " " << c.date;
}

TEST_F(Split, ResponseCodesGoToTheTlvPool)
{
    files_.write("/usr/local/zazu-zavu/emv-arc.cfg",
                 "[A000000003]\nApprove = 0010\nRefer = 010\n");
    // Emptied first, so that the lengths below come from this call and not from an earlier test.
    ResetTLVPool();
    loadARCs("A000000003");
    // Length 4 for 0010: the value is stored as characters, not packed into two bytes.
    EXPECT_EQ(tlvGetDataLen("\xDF\xDF\x50"), 4);
    EXPECT_EQ(tlvGetDataLen("\xDF\xDF\x51"), 0); // odd length
}

} // namespace

namespace {

// Per-application overrides: each line journalled in turn; the first bad line
// ends the reading with its kind.
TEST_F(Readers, OverridesAreJournalled)
{
    ASSERT_EQ(rebuild("9F1A=0826\nAID=A0000000031010\n9F1B=00000001\n"), 0);
    ASSERT_EQ(createPARAMS(&block_), 0);
    struct Case {
        const char *text;
        int result, journalled;
    } cases[] = {
        {"9F1A=0250\nAPPLICATION=A0000000031010\n9F1B=00000064\n", 0, 2},
        {"APPLICATION=A00000000310G0\n", 1, 0},
        {"9F1=01\n", 2, 0},
        {"9F1A=025\n", 3, 0},
        {"APPLICATION=A0000000032010\n9F1B=01\n", 4, 0},
        {"9F1A=0250\n9F02=01\n", 4, 1},
    };
    // Results 1 to 3 are a bad application name, a bad tag and a value of odd length. 4 is an
    // application or tag that the loaded configuration does not have. Lines before the bad one
    // stay journalled, hence 1 in the last case; the APPLICATION line itself is not counted, hence
    // 2 in the first.
    for (const Case &c : cases) {
        std::string path = std::string(kEmvFolder) + "overrides.cfg";
        files_.write(path, c.text);
        EXPECT_EQ(processConfigInit(path.c_str(), block_.property), c.result) << c.text;
        EXPECT_EQ(new_elements, c.journalled) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(object_hex(block_.property->object[8]), "0250");
            EXPECT_EQ(object_hex(block_.property->appl[0].object[5]), "00000064");
        }
        // Takes the journalled values back, so that each case starts from the loaded
        // configuration.
        resetConfigUpdate(block_.property);
    }
    // The first case had set this to 00000064; the loaded value is back.
    EXPECT_EQ(object_hex(block_.property->appl[0].object[5]), "00000001");
}

} // namespace
