// Class 00: the file store and the TLV pool, as the host drives them: select,
// write, read back, list and delete in both folders, the quotas, the pool tags
// and the test data. Each case runs in its own process, so the selection (the
// module's state) starts empty.
#include "helper_host_files.h"
#include "helper_session.h"
#include "helper_storage.h"
#include "helper_terminal_keys.h"
#include "helpers.h"

#include "platform/root.h"
#include "sim/sim_emv_kernel.h"
#include "sim/simroot.h"
#include "src/Class_Base.h"
#include "src/Retail_API.h"
#include "src/tlv.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// P1 bit 0 of select: truncate, else append.
constexpr uint8_t TRUNCATE = 0x01;
constexpr uint8_t APPEND = 0x00;

class BaseCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // The temporary folder is made by the system commands; on a terminal it
        // is there.
        ASSERT_EQ(mkdir(at(kTemp).c_str(), 0777), 0);
        // No file stays selected from an earlier test of this process.
        CloseBaseFile();
        file_io = 0;
    }

    std::string at(const std::string &p) const { return root_.path() + p; }

    Answer send(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {}, uint8_t le = 0)
    {
        if (ins == 0xD6)
            writes_sent++;
        return handle(Class_Base, 0x00, ins, p1, p2, data, le);
    }
    // Writes sent by the tests of this process so far.
    static inline int writes_sent = 0;

    uint16_t select(const std::string &name, uint8_t folder, uint8_t mode = APPEND)
    {
        return send(0xA4, mode, folder, text(name)).sw;
    }

    // One block write of the extended offset form: the offset's low byte is
    // the first data byte.
    uint16_t write_at(long offset, const Bytes &chunk)
    {
        AtOffset a = at_offset(offset, chunk);
        return send(0xD6, a.p1, a.p2, a.data).sw;
    }

    Answer read_at(long offset, uint8_t le)
    {
        AtOffset a = at_offset(offset);
        return send(0xB0, a.p1, a.p2, a.data, le);
    }

    // Uploads content in blocks of 248 bytes in the given order of blocks.
    void upload(const Bytes &content, const std::vector<size_t> &order)
    {
        for (size_t block : order) {
            size_t from = block * 248;
            size_t n = std::min<size_t>(248, content.size() - from);
            ASSERT_EQ(write_at(static_cast<long>(from),
                               Bytes(content.begin() + from, content.begin() + from + n)),
                      0x9000)
                << "block " << block;
        }
    }

    // Reads the whole selection back, 255 bytes a command.
    Bytes read_back()
    {
        Bytes all;
        for (;;) {
            Answer a = read_at(static_cast<long>(all.size()), 255);
            if (a.sw != 0x9000)
                break;
            all.insert(all.end(), a.data.begin(), a.data.end());
            if (a.data.size() < 255)
                break;
        }
        return all;
    }

    SimRoot root_;
    LogCapture log_;
};

std::vector<size_t> blocks_of(size_t size)
{
    std::vector<size_t> order((size + 247) / 248);
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    return order;
}

// The elements of one template: tag (hex) to value, in order.
std::vector<std::pair<std::string, Bytes>> elements(const Bytes &tlv)
{
    std::vector<std::pair<std::string, Bytes>> out;
    for (unsigned i = 1;; i++) {
        char tag[5] = {};
        uint8_t value[1024];
        uint32_t len = 0;
        if (TLV_Extract(tlv.data(), tlv.size(), i, tag, value, sizeof value, &len) != 0)
            break;
        out.emplace_back(hex_text(Bytes(tag, tag + strlen(tag))), Bytes(value, value + len));
    }
    return out;
}

// ------------------------------------------------------------ select

TEST_F(BaseCommands, SelectAnswersTheFileControlInformation)
{
    Answer a = send(0xA4, TRUNCATE, PERSISTENT, text("a.bin"));
    ASSERT_EQ(a.sw, 0x9000);
    // An empty file: 80 and 81 of length 0.
    EXPECT_EQ(hex_text(a.data), "6F1C" "8000" "8100" "820139" "83020000" "8405612E62696E"
                                "850100" "860100" "87020000");
    ASSERT_TRUE(write_file(at(kStorage) + "b.bin", std::string(300, 'x')));
    a = send(0xA4, APPEND, PERSISTENT, text("b.bin"));
    ASSERT_EQ(a.sw, 0x9000);
    auto e = elements(a.data);
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(hex_text(e[0].second), "012C");
    EXPECT_EQ(hex_text(e[1].second), "012C");
}

TEST_F(BaseCommands, SelectWithTheDigestAddsTheMd5OfTheFile)
{
    ASSERT_TRUE(write_file(at(kTemp) + "abc", "abc"));
    Answer a = send(0xA4, 0x80 | APPEND, TEMPORARY, text("abc"));
    ASSERT_EQ(a.sw, 0x9000);
    auto e = elements(a.data);
    ASSERT_EQ(e.size(), 9u);
    EXPECT_EQ(e[8].first, "DFA304");
    EXPECT_EQ(hex_text(e[8].second), "900150983CD24FB0D6963F7D28E17F72"); // MD5("abc")
    // Without md5sum under the root the answer still comes, without the digest.
    ASSERT_EQ(unlink(at("/usr/bin/md5sum").c_str()), 0);
    a = send(0xA4, 0x80 | APPEND, TEMPORARY, text("abc"));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(elements(a.data).size(), 8u);
}

struct NameCase {
    std::string name;
    uint8_t folder;
    uint16_t sw;
};

TEST_F(BaseCommands, SelectChecksTheNameLengthAndCharacters)
{
    // The path buffer holds 127 characters: 95 after the persistent folder
    // (32), 98 after the temporary one (29). Lc is an unsigned byte, so names
    // of 128 bytes and more are refused, never copied.
    const NameCase cases[] = {
        {"", PERSISTENT, 0x6A88},
        {"a", PERSISTENT, 0x9000},
        {std::string(95, 'p'), PERSISTENT, 0x9000},
        {std::string(96, 'p'), PERSISTENT, 0x6A88},
        {std::string(98, 't'), TEMPORARY, 0x9000},
        {std::string(99, 't'), TEMPORARY, 0x6A88},
        {std::string(127, 'n'), PERSISTENT, 0x6A88},
        {std::string(128, 'n'), PERSISTENT, 0x6A88},
        {std::string(128, 'n'), TEMPORARY, 0x6A88},
        {std::string(249, 'n'), PERSISTENT, 0x6A88},
        {"a/b", PERSISTENT, 0x6A88},
        {"../VQX-Dynamic.cfg", PERSISTENT, 0x6A88},
        {"a b", TEMPORARY, 0x6A88},
        {std::string("a\0b", 3), TEMPORARY, 0x6A88},
        {"a*", TEMPORARY, 0x6A88},
        {"Ok-name_1.txt", TEMPORARY, 0x9000},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(select(c.name, c.folder), c.sw) << "name of " << c.name.size() << " bytes";
        struct stat st;
        std::string folder = c.folder == PERSISTENT ? kStorage : kTemp;
        if (c.sw != 0x9000 && !c.name.empty() && c.name.find('/') == std::string::npos &&
            c.name.find('\0') == std::string::npos) {
            EXPECT_NE(stat(at(folder + c.name).c_str(), &st), 0) << c.name;
        }
    }
    // Nothing was made outside the folders.
    EXPECT_EQ(access(at("/home/zazu-zavu/a").c_str(), F_OK), -1);
    // The empty name and the three of 128 bytes and more fail on their length.
    std::string log = log_.text();
    size_t refusals = 0;
    for (size_t at = 0; (at = log.find("df name length 0 or > 127 bytes", at)) != std::string::npos;
         at++)
        refusals++;
    EXPECT_EQ(refusals, 4u);
}

// A name that is a FIFO or a link to a serial line is refused at once in
// either mode; it is not left open, and reads and writes after it find
// nothing selected.
TEST_F(BaseCommands, SelectRefusesAnythingButARegularFile)
{
    NonRegularFiles traps(root_.path(), std::string(kTemp) + "fifo", std::string(kTemp) + "line");
    ASSERT_TRUE(traps.ok());
    for (const char *name : {"fifo", "line"})
        for (uint8_t mode : {APPEND, TRUNCATE}) {
            const std::string what = std::string(name) + (mode == TRUNCATE ? " truncated" : "");
            uint16_t sw =
                traps.without_waiting<uint16_t>([&] { return select(name, 0, mode); }, what);
            EXPECT_EQ(sw, 0x6A88) << what;
            EXPECT_FALSE(traps.held()) << what;
            EXPECT_EQ(write_at(0, {1, 2, 3}), 0x6A88) << what;
        }
}

// A name that is a symbolic link is refused in either mode, whether the link
// dangles or names a file: the file it points at is neither created nor
// truncated, and nothing stays selected.
TEST_F(BaseCommands, SelectNeverFollowsASymbolicLink)
{
    ASSERT_EQ(mkdir(at(kStorage).c_str(), 0777), 0);
    const std::string outside = at("/home/zazu-zavu/outside");
    ASSERT_TRUE(write_file(outside + "-kept", "keep me"));
    struct Case {
        const char *name;
        std::string target;
        bool exists;
    } const cases[] = {{"dangling", outside + "-made", false}, {"linked", outside + "-kept", true}};
    for (const Case &c : cases)
        for (uint8_t folder : {PERSISTENT, TEMPORARY})
            for (uint8_t mode : {APPEND, TRUNCATE}) {
                const std::string link = at(folder == PERSISTENT ? kStorage : kTemp) + c.name;
                const std::string what = link + (mode == TRUNCATE ? " truncated" : "");
                unlink(link.c_str());
                ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0) << what;
                EXPECT_EQ(select(c.name, folder, mode), 0x6A88) << what;
                if (c.exists)
                    EXPECT_EQ(read_file(c.target), "keep me") << what;
                else
                    EXPECT_EQ(access(c.target.c_str(), F_OK), -1) << what;
                struct stat st;
                ASSERT_EQ(lstat(link.c_str(), &st), 0) << what;
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
                EXPECT_EQ(write_at(0, {1, 2, 3}), 0x6A88) << what;
            }
}

TEST_F(BaseCommands, SelectCreatesThePersistentFolderNotTheTemporaryOne)
{
    ASSERT_EQ(rmdir(at(kTemp).c_str()), 0);
    EXPECT_EQ(select("x", PERSISTENT), 0x9000);
    EXPECT_EQ(access(at(kStorage).c_str(), F_OK), 0);
    EXPECT_EQ(select("x", TEMPORARY), 0x9F01);
}

TEST_F(BaseCommands, SixtyFourFilesAFolder)
{
    for (const char *folder : {kStorage, kTemp}) {
        mkdir(at(folder).c_str(), 0777);
        for (int i = 0; i < 63; i++)
            ASSERT_TRUE(write_file(at(folder) + "f" + std::to_string(i), "x"));
        uint8_t p2 = folder == std::string(kStorage) ? PERSISTENT : TEMPORARY;
        EXPECT_EQ(select("f63", p2), 0x9000) << folder; // the 64th
        EXPECT_EQ(select("f64", p2), 0x9F02) << folder; // a 65th
        EXPECT_EQ(access(at(folder + std::string("f64")).c_str(), F_OK), -1);
        EXPECT_EQ(select("f0", p2, TRUNCATE), 0x9000) << folder; // existing: always
    }
}

// ------------------------------------------------------------ write and read

TEST_F(BaseCommands, UploadAndReadBackGiveTheSameBytes)
{
    for (size_t size : {0, 1, 248, 249, 250, 65536}) {
        for (uint8_t folder : {PERSISTENT, TEMPORARY}) {
            SCOPED_TRACE("size " + std::to_string(size) + " folder " + std::to_string(folder));
            Bytes content = pattern(size, static_cast<uint32_t>(size));
            std::string name = "up" + std::to_string(size);
            ASSERT_EQ(select(name, folder, TRUNCATE), 0x9000);
            upload(content, blocks_of(size));
            EXPECT_EQ(read_back(), content);
            // Selected again, the size is what was written.
            Answer a = send(0xA4, APPEND, folder, text(name));
            ASSERT_EQ(a.sw, 0x9000);
            EXPECT_EQ(elements(a.data)[0].second.size(),
                      size == 0 ? 0u : size < 256 ? 1u : size < 65536 ? 2u : 3u);
            std::string folder_path = folder == PERSISTENT ? kStorage : kTemp;
            EXPECT_EQ(read_file(at(folder_path + name)), std::string(content.begin(), content.end()));
        }
    }
}

TEST_F(BaseCommands, WritesInRandomOrderLandAtTheirOffsetsInEitherMode)
{
    // In append mode too: a write at an offset never goes to the end of the
    // file.
    const size_t size = 20000;
    for (uint8_t mode : {APPEND, TRUNCATE}) {
        SCOPED_TRACE(mode == APPEND ? "append" : "truncate");
        Bytes content = pattern(size, 7 + mode);
        std::vector<size_t> order = blocks_of(size);
        std::shuffle(order.begin(), order.end(), std::mt19937(42 + mode));
        std::string name = mode == APPEND ? "random-a" : "random-t";
        ASSERT_EQ(select(name, PERSISTENT, mode), 0x9000);
        upload(content, order);
        EXPECT_EQ(read_back(), content);
        EXPECT_EQ(read_file(at(kStorage + name)), std::string(content.begin(), content.end()));
    }
}

// Writes and reads that follow each other on one selection, each at the
// offset it names whatever the command before it left: a write that continues
// where the last one ended, one behind it, one where a read ended or began,
// and the first write after a select in append mode.
struct Step {
    char op;     // 'w' write, 'r' read
    long offset;
    const char *bytes; // written, or expected back (its length is Le)
};

struct Interleaving {
    const char *name;
    const char *before; // the file's content at select (append mode)
    std::vector<Step> steps;
    const char *after;
};

class Interleaved : public BaseCommands, public ::testing::WithParamInterface<Interleaving> {};

INSTANTIATE_TEST_SUITE_P(
    Commands, Interleaved,
    ::testing::Values(
        Interleaving{"ContinuingThenBehind", "", {{'w', 0, "abcdef"}, {'w', 2, "XY"}, {'w', 4, "Z"}},
                     "abXYZf"},
        Interleaving{"AtTheEndOfARead", "0123456789", {{'r', 0, "012"}, {'w', 3, "x"}, {'r', 3, "x45"}},
                     "012x456789"},
        Interleaving{"AtTheStartOfARead", "0123456789", {{'r', 4, "45"}, {'w', 4, "Q"}},
                     "0123Q56789"},
        Interleaving{"AfterSelectAtTheEndAndAtZero", "abc", {{'w', 3, "d"}, {'w', 0, "X"}}, "Xbcd"},
        Interleaving{"ReadAfterWriteThenWriteOn", "", {{'w', 0, "hello"}, {'r', 1, "ell"}, {'w', 5, "!"}},
                     "hello!"}),
    [](const ::testing::TestParamInfo<Interleaving> &i) { return std::string(i.param.name); });

TEST_P(Interleaved, EachCommandLandsAtItsOwnOffset)
{
    const Interleaving &c = GetParam();
    ASSERT_TRUE(write_file(at(kTemp) + "mix", c.before));
    ASSERT_EQ(select("mix", TEMPORARY, APPEND), 0x9000);
    for (const Step &s : c.steps) {
        SCOPED_TRACE(std::string(1, s.op) + " at " + std::to_string(s.offset));
        if (s.op == 'w') {
            ASSERT_EQ(write_at(s.offset, text(s.bytes)), 0x9000);
        } else {
            Answer a = read_at(s.offset, static_cast<uint8_t>(strlen(s.bytes)));
            ASSERT_EQ(a.sw, 0x9000);
            EXPECT_EQ(std::string(a.data.begin(), a.data.end()), s.bytes);
        }
    }
    EXPECT_EQ(read_file(at(kTemp) + "mix"), c.after);
}

TEST_F(BaseCommands, AppendModeKeepsTheFileAndOverwritesAtTheOffset)
{
    ASSERT_TRUE(write_file(at(kTemp) + "keep", "abcdef"));
    ASSERT_EQ(select("keep", TEMPORARY, APPEND), 0x9000);
    EXPECT_EQ(send(0xD6, 0x00, 0x02, text("XY")).sw, 0x9000);
    EXPECT_EQ(read_file(at(kTemp) + "keep"), "abXYef");
    // Truncate mode empties it.
    ASSERT_EQ(select("keep", TEMPORARY, TRUNCATE), 0x9000);
    EXPECT_EQ(read_file(at(kTemp) + "keep"), "");
}

TEST_F(BaseCommands, ExtendedOffsetTakesItsLowByteFromTheData)
{
    ASSERT_EQ(select("ext", TEMPORARY, TRUNCATE), 0x9000);
    // P1 80, P2 01 and data 02 ...: the bytes after the first at 258.
    EXPECT_EQ(send(0xD6, 0x80, 0x01, Bytes{0x02, 'h', 'i'}).sw, 0x9000);
    std::string f = read_file(at(kTemp) + "ext");
    ASSERT_EQ(f.size(), 260u);
    EXPECT_EQ(f.substr(258), "hi");
    // The extended form needs the offset byte and at least one data byte.
    EXPECT_EQ(send(0xD6, 0x80, 0x01, Bytes{0x02}).sw, 0x6A88);
    // Plain form: offset (P1 & 7F) x 256 + P2.
    EXPECT_EQ(send(0xD6, 0x01, 0x00, text("z")).sw, 0x9000);
    EXPECT_EQ(read_file(at(kTemp) + "ext").substr(256, 1), "z");
}

TEST_F(BaseCommands, ReadBinaryEdges)
{
    EXPECT_EQ(read_at(0, 10).sw, 0x6A88); // nothing selected
    ASSERT_TRUE(write_file(at(kTemp) + "r", "0123456789"));
    ASSERT_EQ(select("r", TEMPORARY), 0x9000);
    EXPECT_EQ(send(0xB0, 0x00, 0x00, {}, 0).sw, 0x6A88); // Le 00 is 0 bytes
    Answer a = send(0xB0, 0x00, 0x06, {}, 200);            // past the end: up to it
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "6789");
    EXPECT_EQ(send(0xB0, 0x00, 0x0A, {}, 5).sw, 0x6A88); // at the end
    // The extended form takes exactly one data byte.
    EXPECT_EQ(send(0xB0, 0x80, 0x00, Bytes{1, 2}, 5).sw, 0x6A88);
    a = send(0xB0, 0x80, 0x00, Bytes{3}, 2);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "34");
    EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9000);
    // A read right after a write sees it.
    a = send(0xB0, 0, 0, {}, 3);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "x12");
}

TEST_F(BaseCommands, WriteWithoutSelectionIsRefused)
{
    EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x6A88);
}

TEST_F(BaseCommands, AFailedWriteIsAnsweredAsAnError)
{
    // The selected file cannot grow (the process's file size limit is
    // reached), so the write fails: it must not be answered as done while it
    // sits in a buffer.
    ASSERT_EQ(select("full", TEMPORARY, APPEND), 0x9000);
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit tiny = {1, before.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const uint16_t sw = send(0xD6, 0, 0, text("data")).sw;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(sw, 0x6A88);
    EXPECT_EQ(file_io, 0);
}

// The writes' check of the folder size (each folder in a process of its own:
// the check's countdown is the module's).
struct Limit {
    const char *folder;
    uint8_t p2;
    long kb;
};

class StorageLimits : public BaseCommands, public ::testing::WithParamInterface<Limit> {
protected:
    // Writes a file of n bytes and waits until the file system has placed
    // them, so that du counts the blocks it keeps.
    static bool write_synced(const std::string &path, long n)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const std::string block(64 * 1024, 'b');
        bool ok = true;
        for (long left = n; ok && left > 0;) {
            const size_t chunk = (size_t)std::min<long>(left, (long)block.size());
            ok = write(fd, block.data(), chunk) == (ssize_t)chunk;
            left -= (long)chunk;
        }
        ok = fsync(fd) == 0 && ok;
        return close(fd) == 0 && ok;
    }
};

INSTANTIATE_TEST_SUITE_P(Folders, StorageLimits,
                         ::testing::Values(Limit{kStorage, PERSISTENT, 4096},
                                           Limit{kTemp, TEMPORARY, 16384}));

TEST_P(StorageLimits, AreCheckedOnWrites)
{
    const Limit &l = GetParam();
    {
        mkdir(at(l.folder).c_str(), 0777);
        const bool first_writes = writes_sent == 0;
        ASSERT_EQ(select("w", l.p2, TRUNCATE), 0x9000);
        const std::string big = at(l.folder) + "big";
        long used = 0;
        // Above the limit, a check refuses a write, and every write after is
        // checked until there is room again. The first write of the process is
        // checked; after writes of other tests in this process, the check
        // comes within 100 writes.
        ASSERT_TRUE(write_synced(big, (l.kb + 4) * 1024));
        int passed = 0;
        while (passed < 100 && send(0xD6, 0, 0, text("x")).sw == 0x9000)
            passed++;
        ASSERT_LT(passed, 100);
        if (first_writes) {
            EXPECT_EQ(passed, 0) << "the first write was not checked";
        }
        EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9F03);
        // A file that brings the folder exactly to its limit, as du counts it:
        // a file system may count blocks of its own beside the data, so the
        // file's size follows what du measured until the count is the limit.
        ASSERT_EQ(unlink(big.c_str()), 0);
        ASSERT_EQ(getDirSize(l.folder, &used), 0);
        long size_kb = l.kb - used;
        for (int tries = 0; tries < 8; tries++) {
            ASSERT_GT(size_kb, 0);
            ASSERT_TRUE(write_synced(big, size_kb * 1024));
            ASSERT_EQ(getDirSize(l.folder, &used), 0);
            if (used == l.kb)
                break;
            size_kb -= used - l.kb;
        }
        ASSERT_EQ(used, l.kb) << "no file size brings the folder to its limit";
        // At the limit, writes go on (this write is checked).
        EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9000);
        // Above it, the next check, 100 writes later, refuses.
        ASSERT_TRUE(write_synced(big, (size_kb + 4) * 1024));
        ASSERT_EQ(getDirSize(l.folder, &used), 0);
        ASSERT_GT(used, l.kb);
        for (int i = 0; i < 99; i++)
            ASSERT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9000) << i;
        EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9F03);
        // And every write after, until there is room again.
        EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9F03);
        unlink((at(l.folder) + "big").c_str());
        EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9000);
    }
}

// ------------------------------------------------------------ list and delete

TEST_F(BaseCommands, ListShowsTheFilesOfAFolder)
{
    for (const char *name : {"one.txt", "two.bin", "three"})
        ASSERT_TRUE(write_file(at(kStorage) + name, std::string(3000, 'x')));
    ASSERT_EQ(mkdir(at(kStorage + std::string("sub")).c_str(), 0777), 0);
    Answer a = send(0xA6, 0, PERSISTENT);
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data[0], 0xE1);
    auto e = elements(a.data);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].first, "DFA305");
    ASSERT_EQ(e[0].second.size(), 2u);
    EXPECT_EQ(e[0].second[0], 0x00);
    EXPECT_GE(e[0].second[1], 12); // three 3000-byte files and the folders
    EXPECT_EQ(e[1].first, "DFA306");
    EXPECT_EQ(hex_text(e[1].second), "04"); // sub-folders count as entries
    std::set<std::string> names;
    for (size_t i = 2; i < e.size(); i++) {
        EXPECT_EQ(e[i].first, "DF0D");
        names.insert(std::string(e[i].second.begin(), e[i].second.end()));
    }
    EXPECT_EQ(names, (std::set<std::string>{"one.txt", "two.bin", "three"}));

    // An empty temporary folder: the two counts only.
    a = send(0xA6, 0, TEMPORARY);
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(elements(a.data).size(), 2u);
}

TEST_F(BaseCommands, ListLeavesOutNamesThatDoNotFitAndKeepsTheShorterOnes)
{
    // 64 names of 95 characters need more than the 1020 bytes of the listing.
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write_file(at(kStorage) + std::string(93, 'n') + std::to_string(10 + i), ""));
    ASSERT_TRUE(write_file(at(kStorage) + "s", ""));
    Answer a = send(0xA6, 0, PERSISTENT);
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_LE(a.data.size(), 1024u);
    auto e = elements(a.data);
    EXPECT_EQ(hex_text(e[1].second), "15");
    bool short_listed = false;
    for (auto &x : e)
        short_listed |= x.first == "DF0D" && x.second == text("s");
    EXPECT_TRUE(short_listed);
    EXPECT_LT(e.size(), 2u + 21u);
    EXPECT_NE(log_.text().find("No space left to report"), std::string::npos);
}

TEST_F(BaseCommands, ListOfAMissingFolderIsRefused)
{
    ASSERT_EQ(rmdir(at(kTemp).c_str()), 0);
    EXPECT_EQ(send(0xA6, 0, TEMPORARY).sw, 0x6A88);
}

TEST_F(BaseCommands, DeleteOneFile)
{
    ASSERT_TRUE(write_file(at(kTemp) + "gone", "x"));
    ASSERT_TRUE(write_file(at(kTemp) + "stays", "x"));
    ASSERT_EQ(select("stays", TEMPORARY), 0x9000);
    EXPECT_EQ(send(0xA5, 0, TEMPORARY, text("gone")).sw, 0x9000);
    EXPECT_EQ(access(at(kTemp + std::string("gone")).c_str(), F_OK), -1);
    EXPECT_EQ(access(at(kTemp + std::string("stays")).c_str(), F_OK), 0);
    // The selection was closed.
    EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x6A88);

    ASSERT_EQ(symlink(at("/home/zazu-zavu/nowhere").c_str(),
                      at(kTemp + std::string("dangling")).c_str()),
              0);
    const std::pair<std::string, const char *> refused[] = {
        {"gone", "absent"}, {"", "no name"}, {"../stays", "a path"}, {"st ays", "a blank"},
        {std::string(99, 'x'), "too long"}, {"dangling", "a link to nothing"},
    };
    for (auto &[name, why] : refused)
        EXPECT_EQ(send(0xA5, 0, TEMPORARY, text(name)).sw, 0x6A88) << why;
    EXPECT_EQ(access(at(kTemp + std::string("stays")).c_str(), F_OK), 0);
}

// A folder of the store that is itself a symbolic link is never followed:
// select, list, delete and delete-all are refused, and nothing where it
// points is created, listed or removed.
TEST_F(BaseCommands, AFolderThatIsASymbolicLinkIsRefused)
{
    const std::string elsewhere = at("/home/zazu-zavu/elsewhere/");
    ASSERT_TRUE(write_file(elsewhere + "kept", "keep me"));
    ASSERT_EQ(rmdir(at(kTemp).c_str()), 0);
    for (const char *folder : {kStorage, kTemp}) {
        SCOPED_TRACE(folder);
        const uint8_t p2 = folder == std::string(kStorage) ? PERSISTENT : TEMPORARY;
        std::string link = at(folder);
        link.pop_back();
        rmdir(link.c_str()); // a folder that is there is replaced by the link
        ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
        for (uint8_t mode : {APPEND, TRUNCATE})
            EXPECT_EQ(select("made", p2, mode), 0x6A88);
        EXPECT_EQ(write_at(0, {1, 2, 3}), 0x6A88);
        EXPECT_EQ(send(0xA6, 0, p2).sw, 0x6A88);
        EXPECT_EQ(send(0xA5, 0, p2, text("kept")).sw, 0x6A88);
        EXPECT_EQ(send(0xA5, 0x01, p2).sw, 0x6A88);
        EXPECT_EQ(read_file(elsewhere + "kept"), "keep me");
        EXPECT_EQ(access((elsewhere + "made").c_str(), F_OK), -1);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}

TEST_F(BaseCommands, DeleteThatCannotRemoveAnswersAnError)
{
    // A folder under the name cannot be unlinked.
    ASSERT_EQ(mkdir(at(kStorage).c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at(kStorage + std::string("dir")).c_str(), 0777), 0);
    EXPECT_EQ(send(0xA5, 0, PERSISTENT, text("dir")).sw, 0x6A88);
    EXPECT_EQ(access(at(kStorage + std::string("dir")).c_str(), F_OK), 0);
}

TEST_F(BaseCommands, DeleteAllEmptiesTheFolder)
{
    for (const char *name : {"a", "b"})
        ASSERT_TRUE(write_file(at(kStorage) + name, "x"));
    ASSERT_EQ(select("a", PERSISTENT), 0x9000);
    EXPECT_EQ(send(0xA5, 0x01, PERSISTENT).sw, 0x9000);
    struct stat st;
    ASSERT_EQ(stat(at(kStorage).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    long count = -1;
    ASSERT_EQ(getDirFileCount(kStorage, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x6A88);
    // Without rm under the root nothing can be removed: an error, not success.
    ASSERT_TRUE(write_file(at(kStorage) + "c", "x"));
    ASSERT_EQ(unlink(at("/bin/rm").c_str()), 0);
    EXPECT_EQ(send(0xA5, 0x01, PERSISTENT).sw, 0x6A88);
}

// ------------------------------------------------------------ folder measures

TEST_F(BaseCommands, FolderMeasures)
{
    long kb = -1, count = -1;
    ASSERT_TRUE(write_file(at(kTemp) + "f", std::string(10 * 1024, 'x')));
    ASSERT_EQ(getDirSize(kTemp, &kb), 0);
    EXPECT_GE(kb, 10);
    ASSERT_EQ(getDirFileCount(kTemp, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(getDirSize("/home/zazu-zavu/none/", &kb), 1);
    EXPECT_EQ(getDirFileCount("/home/zazu-zavu/none/", &count), 1);
    ASSERT_EQ(unlink(at("/usr/bin/du").c_str()), 0);
    EXPECT_EQ(getDirSize(kTemp, &kb), 1);
}

// ------------------------------------------------------------ TLV pool

TEST_F(BaseCommands, PutAndGetDataOnThePool)
{
    EXPECT_EQ(send(0xDA, 0xDF, 0x01, text("hello")).sw, 0x9000);
    Answer a = send(0xCA, 0xDF, 0x01);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, text("hello")); // the bare value
    // One-byte tags: P1 zero takes P2, P2 zero leaves P1.
    EXPECT_EQ(send(0xDA, 0x00, 0x50, text("label")).sw, 0x9000);
    EXPECT_EQ(send(0xCA, 0x50, 0x00).data, text("label"));
    EXPECT_EQ(send(0xDA, 0x00, 0x00, text("x")).sw, 0x6A88); // no tag
    EXPECT_EQ(send(0xDA, 0xDF, 0x02, {}).sw, 0x6A88);        // no value
    EXPECT_EQ(send(0xCA, 0xDF, 0x02).sw, 0x6A88);            // absent
    EXPECT_EQ(send(0xCA, 0x00, 0x00).sw, 0x6A88);
}

TEST_F(BaseCommands, TheKernelAnswersBeforeThePool)
{
    ASSERT_EQ(send(0xDA, 0x9F, 0x02, Bytes{0, 0, 0, 0, 0x01, 0x00}).sw, 0x9000);
    sim_emv_set_object(0x9F02, Bytes{0, 0, 0, 0, 0x20, 0x00});
    Answer a = send(0xCA, 0x9F, 0x02);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "000000002000");
    sim_emv_clear_objects();
    EXPECT_EQ(hex_text(send(0xCA, 0x9F, 0x02).data), "000000000100");
}

TEST_F(BaseCommands, SredRestrictedTagsAreRefused)
{
    struct TagCase {
        uint8_t p1, p2;
        // The discretionary data and the ICC PIN encipherment key certificate
        // (9F2D, the PAN as 9F46 holds it): card data on a production terminal.
        bool production_only;
    };
    const TagCase restricted[] = {{0x00, 0x5A, false}, {0x00, 0x57, false}, {0x00, 0x56, false},
                                  {0x9F, 0x46, false}, {0x9F, 0x6B, false}, {0x9F, 0x1F, true},
                                  {0x9F, 0x20, true},  {0x9F, 0x2D, true}};
    sim_emv_set_object(0x5A, Bytes{0x47, 0x61});
    sim_emv_set_object(0x9F1F, text("0815"));
    // A terminal without a SRED key: its SRED byte alone decides.
    TerminalKeys keys(root_, TerminalKeys::Setup::Store);
    ASSERT_TRUE(keys.ok());
    for (uint8_t sred : {0, 1}) {
        Environment.sred_enforced = sred;
        for (const TagCase &t : restricted) {
            SCOPED_TRACE(hex_text(Bytes{t.p1, t.p2}));
            uint16_t expected = sred ? 0x6A88 : 0x9000;
            EXPECT_EQ(send(0xDA, t.p1, t.p2, text("4761")).sw, expected) << int(sred);
            Answer a = send(0xCA, t.p1, t.p2);
            EXPECT_EQ(a.sw, expected) << int(sred);
            if (sred) {
                EXPECT_TRUE(a.data.empty()) << hex_text(a.data);
            }
        }
        // Other tags stay open.
        EXPECT_EQ(send(0xDA, 0x9F, 0x02, text("1")).sw, 0x9000);
        EXPECT_EQ(send(0xCA, 0x9F, 0x02).sw, 0x9000);
    }
    // An installed SRED key puts SRED in force whatever the byte says; the
    // discretionary data and 9F2D stay open on a test terminal (9F2D from the
    // pool, where the card pass-through keeps it too).
    ASSERT_TRUE(keys.install("dukpt-sred", 1));
    Environment.sred_enforced = 0;
    for (const TagCase &t : restricted)
        EXPECT_EQ(send(0xCA, t.p1, t.p2).sw, t.production_only ? 0x9000 : 0x6A88)
            << hex_text(Bytes{t.p1, t.p2});
    EXPECT_EQ(hex_text(send(0xCA, 0x9F, 0x1F).data), hex_text(text("0815")));
    EXPECT_EQ(hex_text(send(0xCA, 0x9F, 0x2D).data), hex_text(text("4761")));
    EXPECT_EQ(send(0xCA, 0x9F, 0x02).sw, 0x9000);
}

// ------------------------------------------------------------ test data and the rest

TEST_F(BaseCommands, TestData)
{
    Answer a = send(0x01, 0x80, 0x10);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "0102030405060708090A0B0C0D0E0F10");
    a = send(0x01, 0x84, 0x00); // 1024 bytes: the counter wraps after FF to 00
    ASSERT_EQ(a.data.size(), 1024u);
    EXPECT_EQ(a.data[254], 0xFF);
    EXPECT_EQ(a.data[255], 0x00);
    EXPECT_EQ(send(0x01, 0x84, 0x01).data.size(), 0u);
    a = send(0x01, 0x00, 0x02);
    EXPECT_EQ(hex_text(a.data), "E110" "DFA90104F1F2F3F4" "DFA90204F1F2F3F4");
    a = send(0x01, 0x00, 0x7E); // 126 elements fit
    EXPECT_EQ(a.data.size(), 4u + 126 * 8);
    a = send(0x01, 0x00, 0x7F);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data.size(), 0u);
}

TEST_F(BaseCommands, UnknownInstructionAndContactlessSetUp)
{
    EXPECT_EQ(send(0x55, 0, 0).sw, 0x9F0F);
    EXPECT_NE(log_.text().find("UNKNOWN INS 55"), std::string::npos);
    EXPECT_EQ(send(0xFE, 0, 0).sw, 0x9000);
}

TEST_F(BaseCommands, FlushPutsWritesOnTheDiskAndClearsTheFlag)
{
    ASSERT_EQ(select("f", TEMPORARY), 0x9000);
    ASSERT_EQ(send(0xD6, 0, 0, text("x")).sw, 0x9000);
    EXPECT_EQ(file_io, 1);
    EXPECT_EQ(FlushBaseFile(), 0);
    EXPECT_EQ(file_io, 0);
}

} // namespace
