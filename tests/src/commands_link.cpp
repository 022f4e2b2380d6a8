// File storage, TLV-pool and system commands as a host uses them: command
// blocks written on the host's end of the simulated USB serial link, the
// session loop reading and dispatching them, the answers (chained when long)
// read back on the host's end. Stream uploads send the file's bytes raw after
// the command. What the handlers compute is proven by their own tests; these
// show the whole road: framing, chaining, dispatch, and the raw bytes of a
// stream kept apart from the command blocks.
#include "helper_process.h"
#include "helper_session.h"
#include "helper_tlv.h"
#include "helper_terminal_keys.h"
#include "helper_storage.h"

#include "src/Class_Base.h"
#include "src/Class_System.h"
#include "src/utils.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The data bytes of one block write in the extended offset form: 248, so that
// the block is the longest one (LEN 254).
constexpr size_t kBlockData = 248;

Bytes md5_of(const Bytes &b)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), digest, &n, EVP_md5(), nullptr);
    return Bytes(digest, digest + n);
}

// The size as select reports it: big-endian without leading zero bytes.
Bytes size_bytes(size_t size)
{
    Bytes out;
    for (size_t v = size; v > 0; v >>= 8)
        out.insert(out.begin(), static_cast<uint8_t>(v));
    return out;
}

const char kCpuinfo[] = "Hardware\t: R13\n"
                        "Serial\t\t: 0123456789abcdef\n"
                        "Software\t: R800-tavixos-V3-12\n";

class Commands : public SessionLink {
protected:
    void SetUp() override
    {
        SessionLink::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(write_file(at("/proc/cpuinfo"), kCpuinfo));
        ASSERT_EQ(mkdir(at(kTemp).c_str(), 0777), 0);
        link_->power().set_battery_uv(4100000);
        ASSERT_EQ(GetTruncatedSerialNumber(SerialNumber, sizeof SerialNumber), 0);
        Class_System_Init();
        h_ = up_idle();
        ASSERT_GE(h_, 0);
    }

    std::string at(const std::string &p) const { return root_.path() + p; }

    // Sends one command (and raw bytes right after it, from another thread, as
    // a host streaming a file does), lets the session loop read and answer
    // it, and reads the answer. The pass result is kept in last_.
    Answer exchange(const Bytes &apdu_bytes, const Bytes &raw_after = {})
    {
        EXPECT_TRUE(link_->host_write(command(apdu_bytes)));
        std::thread writer;
        if (!raw_after.empty())
            writer = std::thread([this, &raw_after] { link_->host_write(raw_after); });
        last_ = RX_Poll_timeout(h_, 5000) > 0 ? Event_Loop(h_, nullptr, nullptr, 0) : 99;
        if (writer.joinable())
            writer.join();
        return receive();
    }

    Answer base(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {}, int le = -1)
    {
        return exchange(apdu(0x00, ins, p1, p2, data, le));
    }

    Answer select(const std::string &name, uint8_t folder, uint8_t p1 = 0x00)
    {
        return base(0xA4, p1, folder, text(name));
    }

    uint16_t write_at(size_t offset, const Bytes &chunk)
    {
        AtOffset a = at_offset(static_cast<long>(offset), chunk);
        return base(0xD6, a.p1, a.p2, a.data).sw;
    }

    Answer read_at(size_t offset, uint8_t le)
    {
        AtOffset a = at_offset(static_cast<long>(offset));
        return base(0xB0, a.p1, a.p2, a.data, le);
    }

    // Reads the selection back, 255 bytes a command (each answer chained).
    Bytes read_back()
    {
        Bytes all;
        for (;;) {
            Answer a = read_at(all.size(), 255);
            if (a.sw != 0x9000)
                break;
            all.insert(all.end(), a.data.begin(), a.data.end());
            if (a.data.size() < 255)
                break;
        }
        return all;
    }

    SimRoot &root() { return root_; }

    int h_ = -1;
    unsigned last_ = 0;
    LogCapture log_;
};

// ------------------------------------------------------------ upload and read back

enum class Way { Blocks, Streams };

struct UploadCase {
    const char *name;
    size_t size;
    uint8_t folder;
    Way way;
};

class Upload : public Commands, public ::testing::WithParamInterface<UploadCase> {};

// The file is written in pieces at their offsets in a shuffled order, read
// back over the link, and selected again with its digest.
TEST_P(Upload, ReadsBackTheSameBytes)
{
    const UploadCase &c = GetParam();
    const std::string name = "up." + std::to_string(c.size);
    Bytes content = pattern(c.size, static_cast<uint32_t>(c.size) + 7);
    ASSERT_EQ(select(name, c.folder, 0x01).sw, 0x9000);

    size_t piece = c.way == Way::Blocks ? kBlockData : 20000;
    std::vector<size_t> order;
    for (size_t from = 0; from < c.size; from += piece)
        order.push_back(from);
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(c.size)));
    if (c.way == Way::Streams && order.empty())
        order.push_back(0); // a stream of no bytes
    for (size_t from : order) {
        size_t n = std::min(piece, c.size - from);
        Bytes chunk(content.begin() + from, content.begin() + from + n);
        if (c.way == Way::Blocks) {
            ASSERT_EQ(write_at(from, chunk), 0x9000) << "at " << from;
            continue;
        }
        // P1 bit 0: the digest of the whole file after the stream.
        Answer a = exchange(apdu(0x00, 0xD7, 0x01, 0x00, stream_params(static_cast<long>(from), static_cast<long>(n), 1000)), chunk);
        ASSERT_EQ(a.sw, 0x9000) << "at " << from;
        ASSERT_EQ(a.data.size(), 22u);
        EXPECT_EQ(a.data.front(), 0xE1);
    }

    Answer s = select(name, c.folder, 0x80); // keep the file, add its digest
    ASSERT_EQ(s.sw, 0x9000);
    Bytes size = size_bytes(c.size);
    Bytes fci = cat({tlv({0x80}, size), tlv({0x81}, size), tlv({0x82}, {0x39}),
                     tlv({0x83}, {0, 0}), tlv({0x84}, text(name)), tlv({0x85}, {0}),
                     tlv({0x86}, {0}), tlv({0x87}, {0, 0}),
                     tlv({0xDF, 0xA3, 0x04}, md5_of(content))});
    EXPECT_EQ(hex_text(s.data), hex_text(tlv({0x6F}, fci)));
    EXPECT_EQ(read_back(), content);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Upload,
    ::testing::Values(UploadCase{"Empty", 0, PERSISTENT, Way::Blocks},
                      UploadCase{"OneByte", 1, TEMPORARY, Way::Blocks},
                      UploadCase{"OneFullBlock", 248, PERSISTENT, Way::Blocks},
                      UploadCase{"OneBlockAndOneByte", 249, TEMPORARY, Way::Blocks},
                      UploadCase{"OneBlockAndTwoBytes", 250, PERSISTENT, Way::Blocks},
                      UploadCase{"SixtyFourKiBInBlocks", 65536, TEMPORARY, Way::Blocks},
                      UploadCase{"EmptyStream", 0, TEMPORARY, Way::Streams},
                      UploadCase{"OneByteStream", 1, PERSISTENT, Way::Streams},
                      UploadCase{"StreamOf249", 249, TEMPORARY, Way::Streams},
                      UploadCase{"SixtyFourKiBInStreams", 65536, PERSISTENT, Way::Streams}),
    [](const ::testing::TestParamInfo<UploadCase> &i) { return std::string(i.param.name); });

// Both offset forms address the same byte: P1 P2 alone, or P1 with bit 7 set,
// P2 and the first data byte.
TEST_F(Commands, BothOffsetFormsLandAtTheirOffset)
{
    ASSERT_EQ(select("offsets", PERSISTENT, 0x01).sw, 0x9000);
    ASSERT_EQ(write_at(0, Bytes(kBlockData, '.')), 0x9000);
    EXPECT_EQ(base(0xD6, 0x01, 0x02, text("plain")).sw, 0x9000);      // at 258
    EXPECT_EQ(base(0xD6, 0x80, 0x00, text("\x10" "ext")).sw, 0x9000); // at 16
    Answer plain = base(0xB0, 0x01, 0x02, {}, 5);
    EXPECT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(plain.data, text("plain"));
    Answer ext = base(0xB0, 0x80, 0x01, {0x02}, 5);
    EXPECT_EQ(ext.data, text("plain"));
    EXPECT_EQ(base(0xB0, 0x00, 0x10, {}, 3).data, text("ext"));
    // Reading past the end gives what is there; nothing at all is not found.
    EXPECT_EQ(base(0xB0, 0x01, 0x02, {}, 200).data, text("plain"));
    EXPECT_EQ(base(0xB0, 0x01, 0x07, {}, 10).sw, 0x6A88);
}

// ------------------------------------------------------------ list and delete

class Folders : public Commands, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Folders, ListAndDelete)
{
    const uint8_t folder = GetParam();
    const std::string path = at(folder == PERSISTENT ? kStorage : kTemp);
    const std::vector<std::string> names = {"one.txt", "two-2", "THREE_3"};
    for (const std::string &n : names) {
        ASSERT_EQ(select(n, folder, 0x01).sw, 0x9000);
        ASSERT_EQ(write_at(0, Bytes(kBlockData, 'x')), 0x9000);
    }
    // E1 { DFA305 00 kb, DFA306 count, DF0D name ... }: the names, sorted
    // (the folder's order is the directory's).
    auto listed = [&]() {
        Answer a = base(0xA6, 0x00, folder);
        EXPECT_EQ(a.sw, 0x9000);
        std::vector<std::string> got;
        if (a.data.size() < 13)
            return std::vector<std::string>{"(short answer)"};
        EXPECT_EQ(a.data[0], 0xE1);
        EXPECT_EQ(a.data[1], a.data.size() - 2);
        EXPECT_EQ(hex_text(Bytes(a.data.begin() + 2, a.data.begin() + 7)), "DFA3050200");
        EXPECT_EQ(hex_text(Bytes(a.data.begin() + 8, a.data.begin() + 12)), "DFA30601");
        size_t at = 13;
        while (at + 3 <= a.data.size() && a.data[at] == 0xDF && a.data[at + 1] == 0x0D) {
            size_t n = a.data[at + 2];
            got.emplace_back(a.data.begin() + at + 3, a.data.begin() + at + 3 + n);
            at += 3 + n;
        }
        EXPECT_EQ(at, a.data.size());
        EXPECT_EQ(a.data[12], got.size()) << "the count of files";
        std::sort(got.begin(), got.end());
        return got;
    };
    std::vector<std::string> all = names;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(listed(), all);

    EXPECT_EQ(base(0xA5, 0x00, folder, text("two-2")).sw, 0x9000);
    EXPECT_NE(access((path + "two-2").c_str(), F_OK), 0);
    EXPECT_EQ(base(0xA5, 0x00, folder, text("two-2")).sw, 0x6A88); // gone already
    EXPECT_EQ(listed(), (std::vector<std::string>{"THREE_3", "one.txt"}));
    // The other folder is not touched.
    ASSERT_EQ(select("other", folder ^ 0x01).sw, 0x9000);
    Answer other = base(0xA6, 0x00, folder ^ 0x01);
    EXPECT_EQ(hex_text(Bytes(other.data.begin() + 8, other.data.end())),
              "DFA3060101" + hex_text(tlv({0xDF, 0x0D}, text("other"))));

    ASSERT_EQ(select("one.txt", folder).sw, 0x9000);
    EXPECT_EQ(base(0xA5, 0x01, folder).sw, 0x9000); // everything
    EXPECT_EQ(listed(), std::vector<std::string>{});
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "the folder is made again";
    // The selection went with its file.
    EXPECT_EQ(base(0xD6, 0x00, 0x00, text("x")).sw, 0x6A88);
}

INSTANTIATE_TEST_SUITE_P(Both, Folders, ::testing::Values(PERSISTENT, TEMPORARY),
                         [](const ::testing::TestParamInfo<uint8_t> &i) {
                             return std::string(i.param == PERSISTENT ? "Persistent"
                                                                      : "Temporary");
                         });

// ------------------------------------------------------------ names

struct NameCase {
    const char *label;
    std::string name;
    uint8_t folder;
    uint16_t sw;     // of select, and of delete after it
    const char *why; // the log line of select's refusal
};

const char kLength[] = "df name length 0 or > 127 bytes";
const char kPath[] = "filename was too long";
const char kChars[] = "filename contains invalid chars";

class Names : public Commands, public ::testing::WithParamInterface<NameCase> {};

// The path is the folder (32 characters persistent, 29 temporary) and the
// name, at most 127 characters; the name is letters, digits and "-_.".
TEST_P(Names, SelectAndDelete)
{
    const NameCase &c = GetParam();
    const std::string folder = c.folder == PERSISTENT ? kStorage : kTemp;
    // The empty name and ".." name folders that are there anyway.
    const bool names_a_file = !c.name.empty() && c.name != "..";
    EXPECT_EQ(select(c.name, c.folder, 0x01).sw, c.sw);
    if (c.why != nullptr) {
        EXPECT_NE(log_.text().find(c.why), std::string::npos) << c.why;
    }
    if (names_a_file) {
        EXPECT_EQ(access(at(folder + c.name).c_str(), F_OK) == 0, c.sw == 0x9000);
    }
    EXPECT_EQ(base(0xA5, 0x00, c.folder, text(c.name)).sw, c.sw);
    if (names_a_file) {
        EXPECT_NE(access(at(folder + c.name).c_str(), F_OK), 0);
    }
    // The session goes on.
    EXPECT_EQ(exchange(apdu(0xD0, 0x99, 0, 0)).sw, 0x9F0F);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        NameCase{"Empty", "", PERSISTENT, 0x6A88, kLength},
        NameCase{"LongestPersistent", std::string(95, 'p'), PERSISTENT, 0x9000, nullptr},
        NameCase{"OneTooLongPersistent", std::string(96, 'p'), PERSISTENT, 0x6A88, kPath},
        NameCase{"LongestTemporary", std::string(98, 't'), TEMPORARY, 0x9000, nullptr},
        NameCase{"OneTooLongTemporary", std::string(99, 't'), TEMPORARY, 0x6A88, kPath},
        NameCase{"Of127", std::string(127, 'n'), TEMPORARY, 0x6A88, kPath},
        NameCase{"Of128", std::string(128, 'n'), TEMPORARY, 0x6A88, kLength},
        NameCase{"Of249", std::string(249, 'n'), PERSISTENT, 0x6A88, kLength},
        NameCase{"Allowed", "Az09-_.x", PERSISTENT, 0x9000, nullptr},
        NameCase{"Slash", "a/b", PERSISTENT, 0x6A88, kChars},
        NameCase{"Blank", "a b", TEMPORARY, 0x6A88, kChars},
        NameCase{"Star", "a*", PERSISTENT, 0x6A88, kChars},
        NameCase{"ZeroByte", std::string("a\0b", 3), PERSISTENT, 0x6A88, kChars},
        NameCase{"HighByte", "caf\xC3\xA9", PERSISTENT, 0x6A88, kChars},
        NameCase{"TheFolderAbove", "..", TEMPORARY, 0x6A88, nullptr}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.label); });

// ------------------------------------------------------------ quotas

TEST_F(Commands, SixtyFourFilesAFolder)
{
    for (int i = 0; i < 63; i++)
        ASSERT_TRUE(write_file(at(kTemp) + "q" + std::to_string(i), ""));
    EXPECT_EQ(select("new1", TEMPORARY).sw, 0x9000); // the 64th
    EXPECT_EQ(select("new2", TEMPORARY).sw, 0x9F02);
    EXPECT_NE(access((at(kTemp) + "new2").c_str(), F_OK), 0);
    EXPECT_EQ(select("q0", TEMPORARY).sw, 0x9000); // an existing one
    EXPECT_EQ(select("new2", PERSISTENT).sw, 0x9000);
}

// The capacity check runs on a process's first block write and then on
// every hundredth: the case is that first write, in a fresh process.
TEST_F(Commands, WritesBeyondTheSizeLimitAreRefused)
{
    IN_FRESH_PROCESS(
        // Over the limit of the persistent folder already: a block write is
        // refused and the file keeps what it had.
        ASSERT_TRUE(write_file(at(kStorage) + "fill", std::string(4100 * 1024, 'x')));
        ASSERT_EQ(select("small", PERSISTENT, 0x01).sw, 0x9000);
        EXPECT_EQ(base(0xD6, 0x00, 0x00, text("abc")).sw, 0x9F03);
        EXPECT_EQ(read_file(at(kStorage) + "small"), "");
        // The temporary folder has its own, larger limit.
        ASSERT_EQ(select("small", TEMPORARY, 0x01).sw, 0x9000);
        EXPECT_EQ(base(0xD6, 0x00, 0x00, text("abc")).sw, 0x9000);
        EXPECT_EQ(read_file(at(kTemp) + "small"), "abc");
    );
}

// ------------------------------------------------------------ refused streams

struct RefusedStreamCase {
    const char *name;
    bool selected;
    bool with_timeout;
    size_t fill_kb; // in the persistent folder beforehand
    uint16_t sw;
};

class RefusedStream : public Commands, public ::testing::WithParamInterface<RefusedStreamCase> {};

// The raw bytes of a refused stream are drained, never read as commands: here
// they are copies of the abort command, which would set the abort flag.
TEST_P(RefusedStream, IsDrainedAndTheSessionGoesOn)
{
    const RefusedStreamCase &c = GetParam();
    if (c.fill_kb > 0) {
        ASSERT_TRUE(write_file(at(kStorage) + "fill", std::string(c.fill_kb * 1024, 'x')));
    }
    if (c.selected) {
        ASSERT_EQ(select("streamed", PERSISTENT, 0x01).sw, 0x9000);
    }
    Bytes raw;
    Bytes abort = command(apdu(0xD0, 0xFF, 0x00, 0x00));
    while (raw.size() < 16000)
        raw.insert(raw.end(), abort.begin(), abort.end());
    TxnAbort = 0;
    Answer a = exchange(apdu(0x00, 0xD7, 0x00, 0x00, stream_params(0, static_cast<long>(raw.size()), c.with_timeout ? 1000 : -1)),
                        raw);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_TRUE(a.data.empty());
    Answer next = exchange(apdu(0xD0, 0x62, 0x00, 0x00));
    EXPECT_EQ(next.sw, 0x9000);
    EXPECT_EQ(next.data.front(), 0xE1) << "the battery status";
    EXPECT_EQ(TxnAbort, 0);
    EXPECT_TRUE(link_->host_drain().empty());
    if (c.selected) {
        EXPECT_EQ(read_file(at(kStorage) + "streamed"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedStream,
    ::testing::Values(RefusedStreamCase{"NothingSelected", false, true, 0, 0x6A88},
                      RefusedStreamCase{"WithoutTimeout", true, false, 0, 0x6A88},
                      RefusedStreamCase{"AboveTheSizeLimit", true, true, 4090, 0x9F03}),
    [](const ::testing::TestParamInfo<RefusedStreamCase> &i) {
        return std::string(i.param.name);
    });

// ------------------------------------------------------------ TLV pool and test data

TEST_F(Commands, PoolDataWithSredRestrictedTagsRefused)
{
    // A terminal without a SRED key: its SRED byte alone decides.
    TerminalKeys keys(root_, TerminalKeys::Setup::Store);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(base(0xDA, 0xDF, 0x21, text("value")).sw, 0x9000);
    Answer a = base(0xCA, 0xDF, 0x21);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, text("value")); // the bare value
    Bytes longest = pattern(249, 3);  // the most a block carries
    EXPECT_EQ(base(0xDA, 0x00, 0x5A, longest).sw, 0x9000);
    EXPECT_EQ(base(0xCA, 0x00, 0x5A).data, longest);

    Environment.sred_enforced = 1;
    struct TagCase {
        uint8_t p1, p2;
        uint16_t sw;
    };
    const TagCase tags[] = {{0x00, 0x5A, 0x6A88}, {0x00, 0x57, 0x6A88}, {0x9F, 0x6B, 0x6A88},
                            {0xDF, 0x21, 0x9000}};
    for (const TagCase &t : tags) {
        EXPECT_EQ(base(0xDA, t.p1, t.p2, text("4761")).sw, t.sw) << int(t.p2);
        Answer got = base(0xCA, t.p1, t.p2);
        EXPECT_EQ(got.sw, t.sw) << int(t.p2);
        if (t.sw != 0x9000) {
            EXPECT_TRUE(got.data.empty());
        }
    }
}

// Card data never stand in the block log in clear: the value of a PUT DATA of
// a tag on the SRED list and the answer to its GET DATA are logged as '*',
// whether SRED refuses the commands or a test terminal allows them; values of
// other tags are logged as they are.
struct MaskCase {
    const char *name;
    uint8_t sred;
    uint8_t p1, p2;
    uint16_t sw;
    int masked_dumps; // lines with the eight bytes as '*'
};

class BlockLog : public Commands, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(BlockLog, ShowsNoSredValue)
{
    const MaskCase &c = GetParam();
    TerminalKeys keys(root_, TerminalKeys::Setup::Store); // no SRED key
    ASSERT_TRUE(keys.ok());
    Environment.sred_enforced = c.sred;
    const Bytes pan = {0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10};
    EXPECT_EQ(base(0xDA, c.p1, c.p2, pan).sw, c.sw);
    Answer got = base(0xCA, c.p1, c.p2);
    EXPECT_EQ(got.sw, c.sw);
    if (c.sw == 0x9000) {
        EXPECT_EQ(got.data, pan); // the host gets the value itself
    }
    const std::string t = log_.text();
    int masked = 0;
    for (size_t at = t.find("2A2A2A2A2A2A2A2A"); at != std::string::npos;
         at = t.find("2A2A2A2A2A2A2A2A", at + 1))
        masked++;
    EXPECT_EQ(masked, c.masked_dumps) << t;
    EXPECT_EQ(t.find("4761739001010010") == std::string::npos, c.masked_dumps > 0) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Tags, BlockLog,
    ::testing::Values(MaskCase{"RefusedAccountNumber", 1, 0x00, 0x5A, 0x6A88, 1},
                      MaskCase{"TestTerminalAccountNumber", 0, 0x00, 0x5A, 0x9000, 2},
                      MaskCase{"TestTerminalTrack2", 0, 0x00, 0x57, 0x9000, 2},
                      MaskCase{"TestTerminalTwoByteTag", 0, 0x9F, 0x6B, 0x9000, 2},
                      MaskCase{"TestTerminalTrack1", 0, 0x5F, 0x21, 0x9000, 2},
                      MaskCase{"TestTerminalTrack3", 0, 0x5F, 0x23, 0x9000, 2},
                      MaskCase{"TagNextToTheTracks", 0, 0x5F, 0x24, 0x9000, 0},
                      MaskCase{"TagNotListed", 0, 0xDF, 0x21, 0x9000, 0},
                      MaskCase{"TagNotListedBehindP1", 0, 0x5A, 0x01, 0x9000, 0},
                      // the pool reads P1 5A, P2 00 as the tag 5A
                      MaskCase{"AccountNumberInP1", 0, 0x5A, 0x00, 0x9000, 2}),
    [](const ::testing::TestParamInfo<MaskCase> &i) { return std::string(i.param.name); });

// Card data commands (class 80) are logged with their values masked, with
// SRED enforced or not: the PUT DATA's value on the way in, card data in the
// card's answer on the way out.
TEST_F(Commands, CardDataCommandsAreLoggedMasked)
{
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    sim_card_alter_answers([](const Bytes &command, Bytes *answer) {
        if (command[1] == 0xCA)
            *answer = hex_bytes("5A0847617390010100109000");
    });
    for (uint8_t sred : {0, 1}) {
        Environment.sred_enforced = sred;
        const size_t from = log_.text().size();
        EXPECT_EQ(exchange(apdu(0x80, 0xDA, 0x9F, 0x70, hex_bytes("4761739001010010"))).sw,
                  0x9000);
        Answer got = exchange(apdu(0x80, 0xCA, 0x9F, 0x70, {}, 0));
        if (sred == 0) {
            EXPECT_EQ(hex_text(got.data), "5A084761739001010010") << "the host gets it as it is";
        }
        const std::string t = log_.text().substr(from);
        EXPECT_EQ(t.find("4761739001010010"), std::string::npos) << t;
        EXPECT_NE(t.find("2A2A2A2A2A2A2A2A"), std::string::npos) << t;
    }
    sim_card_alter_answers(nullptr);
    sim_card_remove();
}

struct TestDataCase {
    uint16_t count;
    std::vector<uint8_t> pcbs; // of the blocks of the answer
};

class TestData : public Commands, public ::testing::WithParamInterface<TestDataCase> {};

// Answers longer than one block arrive chained, whole and in order.
TEST_P(TestData, ArrivesWhole)
{
    const TestDataCase &c = GetParam();
    Answer a = base(0x01, static_cast<uint8_t>(0x80 | c.count >> 8), static_cast<uint8_t>(c.count));
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.pcbs, c.pcbs);
    ASSERT_EQ(a.data.size(), c.count);
    for (size_t i = 0; i < a.data.size(); i++)
        ASSERT_EQ(a.data[i], static_cast<uint8_t>(i + 1)) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, TestData,
                         ::testing::Values(TestDataCase{0, {0x00}}, TestDataCase{252, {0x00}},
                                           TestDataCase{253, {0x01, 0x00}},
                                           TestDataCase{508, {0x01, 0x01, 0x00}},
                                           TestDataCase{1024, {0x01, 0x01, 0x01, 0x01, 0x00}}),
                         [](const ::testing::TestParamInfo<TestDataCase> &i) {
                             return "Bytes" + std::to_string(i.param.count);
                         });

// ------------------------------------------------------------ system commands

Bytes item(const std::string &key, const char *value)
{
    Bytes inner = tlv({0xDF, 0x0D}, text(key));
    if (value != nullptr)
        inner = cat({inner, tlv({0xDF, 0x7F}, text(value))});
    return tlv({0xED}, inner);
}

struct SystemCase {
    const char *name;
    Bytes apdu;
    Bytes data;          // the answer's data
    uint16_t sw;
    uint8_t pcb;         // of the answer
    unsigned pass;       // the pass that answers it
    unsigned idle_after; // the idle pass after it
};

const SystemCase kSystem[] = {
    {"ResetWithInformation", apdu(0xD0, 0x00, 0x00, 0x00),
     tlv({0xE1}, cat({tlv({0x9F, 0x1E}, text("12456789")), item("R800-VQX", "1-43"),
                      item("R800-tavixos", "3-12")})),
     0x9000, 0x00, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"Configuration", apdu(0xD0, 0x01, 0x00, 0x00), tlv({0xE1}, item("a.cfg", "2.5")), 0x9000,
     0x00, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"DeviceInformation", apdu(0xD0, 0x02, 0x00, 0x00),
     tlv({0xE1}, cat({item("Hardware", "R13"), item("Smartcard", nullptr),
                      item("Contactless", nullptr), item("Mag", "1,2,3"),
                      item("Keyboard", nullptr), item("Display", "320x240"),
                      item("Backlight", nullptr), item("Sound", nullptr),
                      item("KB_backlight", nullptr), item("Serial", "0123456789"),
                      item("LEDs", "4-B-A-G-R")})),
     0x9000, 0x00, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"Sleep", apdu(0xD0, 0x03, 0x00, 0x00), {}, 0x9000, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_REQUEST},
    {"CardStatusReporting", apdu(0xD0, 0x60, 0x01, 0x00), hex_bytes("E10448020000"), 0x9000,
     0x40, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"KeyboardReporting", apdu(0xD0, 0x61, 0x01, 0xFF), {}, 0x9000, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_DONE},
    {"Battery", apdu(0xD0, 0x62, 0x00, 0x00), hex_bytes("E10ADFA2090101DFA20A0164"), 0x9000,
     0x00, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"BatteryAskingForPowerOff", apdu(0xD0, 0x62, 0x02, 0x00),
     hex_bytes("E10ADFA2090101DFA20A0164"), 0x9000, 0x00, EVENT_LOOP_DONE, EVENT_LOOP_REQUEST},
    {"PrinterStatusReporting", apdu(0xD0, 0x63, 0x01, 0x00), hex_bytes("E105DFA4010100"),
     0x9000, 0x00, EVENT_LOOP_DONE, EVENT_LOOP_DONE},
    {"EndOfUsbSerialSession", apdu(0xD0, 0xC0, 0x00, 0x00), {}, 0x9000, 0x00,
     EVENT_LOOP_USB_SESSION_ENDED, EVENT_LOOP_DONE},
    {"LogRemoval", apdu(0xD0, 0xE1, 0x01, 0x00), {}, 0x9000, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_DONE},
    {"LogArchive", apdu(0xD0, 0xE1, 0x00, 0x00), {}, 0x9000, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_DONE},
    {"Abort", apdu(0xD0, 0xFF, 0x00, 0x00), {}, 0x9000, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_DONE},
    {"UnknownInstruction", apdu(0xD0, 0x77, 0x00, 0x00), {}, 0x9F0F, 0x00, EVENT_LOOP_DONE,
     EVENT_LOOP_DONE},
};

class System : public Commands, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(System, AnswersWithItsTemplate)
{
    const SystemCase &c = GetParam();
    Environment.screen_width = 320;
    Environment.screen_height = 240;
    // The one configuration file listed: the root's laid-out EMV files go.
    for (const char *laid_out : {"/home/zazu-zavu/emvconfig/emv.cfg",
                                 "/home/zazu-zavu/emvconfig/contactless.cfg",
                                 "/usr/local/zazu-zavu/capkeys.cfg"})
        unlink(at(laid_out).c_str());
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/emvconfig/a.cfg"), "; $Revision: 2.5 $\n"));
    TxnAbort = 0;
    Answer a = exchange(c.apdu);
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(last_, c.pass);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_EQ(hex_text(a.data), hex_text(c.data));
    EXPECT_EQ(a.pcbs.back(), c.pcb);
    if (c.pass == EVENT_LOOP_DONE) {
        EXPECT_EQ(Event_Loop(h_, nullptr, nullptr, 0), c.idle_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, System, ::testing::ValuesIn(kSystem),
                         [](const ::testing::TestParamInfo<SystemCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Commands, SystemFlagsReachTheSession)
{
    TxnAbort = 0;
    EXPECT_EQ(exchange(apdu(0xD0, 0xFF, 0x00, 0x00)).sw, 0x9000);
    EXPECT_EQ(TxnAbort, 1);
    EXPECT_EQ(exchange(apdu(0xD0, 0x60, 0x01, 0x00)).sw, 0x9000);
    EXPECT_EQ(ICC_Event_Reporting, 1);
    // With keyboard reporting on, a key press is sent unsolicited.
    EXPECT_EQ(exchange(apdu(0xD0, 0x61, 0x01, 0xFF)).sw, 0x9000);
    keypad_->press(KEY_ENTER);
    for (int i = 0; i < 4; i++)
        Event_Loop(h_, nullptr, nullptr, 0);
    Answer key = receive();
    EXPECT_EQ(key.pcbs, Bytes{0x40});
    EXPECT_EQ(hex_text(key.data), "E105DFA205010D");
    EXPECT_EQ(key.sw, 0x9000);
}

TEST_F(Commands, ClockReadAndSet)
{
    /* A terminal sets up its key store at start-up; without a date-signing key
     * the clock is set without a MAC. */
    TerminalKeys keys(root_, TerminalKeys::Setup::Store);
    Answer a = exchange(apdu(0xD0, 0x10, 0x00, 0x00));
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), 13u);
    EXPECT_EQ(hex_text(Bytes(a.data.begin(), a.data.begin() + 4)), "E10B9A03");
    EXPECT_EQ(hex_text(Bytes(a.data.begin() + 7, a.data.begin() + 10)), "9F2103");
    auto bcd = [&](size_t i) { return (a.data[i] >> 4) * 10 + (a.data[i] & 0x0F); };
    struct tm tm = {};
    tm.tm_year = 100 + bcd(4);
    tm.tm_mon = bcd(5) - 1;
    tm.tm_mday = bcd(6);
    tm.tm_hour = bcd(10);
    tm.tm_min = bcd(11);
    tm.tm_sec = bcd(12);
    EXPECT_LE(std::abs(timegm(&tm) - time(nullptr)), 5) << "the machine's time, in UTC";

    Answer set = exchange(apdu(0xD0, 0x10, 0x00, 0x00,
                               hex_bytes("E00B" "9A03250102" "9F2103101112")));
    EXPECT_EQ(set.sw, 0x9000);
    EXPECT_TRUE(set.data.empty());
    EXPECT_EQ(read_file(at("/var/lib/vqx-sim/system-clock")), "2025-01-02 10:11:12\n");
}

} // namespace
