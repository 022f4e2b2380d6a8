// Class 00 stream writes over the simulated USB serial link: the file's bytes
// follow the command as raw bytes on the link, written by the host end while
// the handler reads them through the transport manager. A stream that is
// refused or fails is drained to its announced end, so its bytes are never
// read as command blocks, and leaves no empty file that its selection made.
// A stop signal ends a stream's wait at once.
#include "helper_link.h"
#include "helper_process.h"
#include "helper_session.h"
#include "helper_storage.h"
#include "helpers.h"

#include "sim/simroot.h"
#include "src/Class_Base.h"
#include "src/comms_manager.h"
#include "src/Retail_API.h"
#include "src/tlv.h"

#include <signal.h>
#include <sys/resource.h>
#include <chrono>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class StreamCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(mkdir(at(kTemp).c_str(), 0777), 0);
        CloseBaseFile(); // nothing selected, as in a fresh process
        link_ = std::make_unique<HostLink>();
        ASSERT_TRUE(link_->ok());
        datasource = link_->up();
        ASSERT_GE(datasource, COMMS_HANDLE_BASE);
        // The host's first byte, which brought the link up.
        ASSERT_EQ(link_->device_read(datasource, 1).size(), 1u);
    }

    void TearDown() override
    {
        if (writer_.joinable())
            writer_.join();
    }

    std::string at(const std::string &p) const { return root_.path() + p; }

    Answer send(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {})
    {
        return handle(Class_Base, 0x00, ins, p1, p2, data);
    }

    // The host sends bytes while the handler runs.
    void host_sends(const Bytes &bytes)
    {
        writer_ = std::thread([this, bytes] { link_->host_write(bytes); });
    }

    // Streams content at offset after the command, as a host does.
    Answer stream(const Bytes &content, long offset, uint8_t p1 = 0x01, long timeout = 1000)
    {
        host_sends(content);
        Answer a = send(0xD7, p1, 0x00, stream_params(offset, static_cast<long>(content.size()),
                                                      timeout));
        writer_.join();
        return a;
    }

    // What the device reads next: the bytes the host sent after the stream.
    std::string next_on_link(size_t n)
    {
        Bytes b = link_->device_read(datasource, n, 2000);
        return std::string(b.begin(), b.end());
    }

    SimRoot root_;
    LogCapture log_;
    std::unique_ptr<HostLink> link_;
    std::thread writer_;
};

TEST_F(StreamCommands, StreamedFilesReadBackTheSameWithTheirDigest)
{
    for (size_t size : {0, 1, 248, 249, 250, 65536}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string name = "s";
        name += std::to_string(size); // in place: GCC 12 -O2 misreads the temporary (-Wrestrict)
        ASSERT_EQ(send(0xA4, 0x01, 0x01, text(name)).sw, 0x9000);
        Bytes content = pattern(size, static_cast<uint32_t>(size));
        Answer a = stream(content, 0);
        ASSERT_EQ(a.sw, 0x9000);
        EXPECT_EQ(read_file(at(kStorage + name)), std::string(content.begin(), content.end()));
        // E1 { DFA304 MD5 }, the same digest select gives.
        ASSERT_EQ(a.data.size(), 22u);
        EXPECT_EQ(hex_text(Bytes(a.data.begin(), a.data.begin() + 6)), "E114DFA30410");
        Answer s = send(0xA4, 0x80, 0x01, text(name));
        ASSERT_EQ(s.sw, 0x9000);
        EXPECT_EQ(hex_text(Bytes(s.data.end() - 16, s.data.end())),
                  hex_text(Bytes(a.data.end() - 16, a.data.end())));
    }
}

TEST_F(StreamCommands, StreamsLandAtTheirOffsetsInAnyOrder)
{
    // Append mode: offsets hold there too.
    ASSERT_EQ(send(0xA4, 0x00, 0x00, text("parts")).sw, 0x9000);
    Bytes content = pattern(30000, 3);
    const long cuts[] = {20000, 0, 10000};
    for (long from : cuts) {
        Bytes part(content.begin() + from, content.begin() + from + 10000);
        ASSERT_EQ(stream(part, from, 0x00).sw, 0x9000) << from;
    }
    EXPECT_EQ(read_file(at(kTemp + std::string("parts"))),
              std::string(content.begin(), content.end()));
}

TEST_F(StreamCommands, MissingParametersAreRefusedAndTheStreamDrained)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("p")).sw, 0x9000);
    host_sends(text(std::string(500, 's') + "NEXT"));
    // No time-out: marks 03.
    EXPECT_EQ(send(0xD7, 0x00, 0x00, stream_params(0, 500, -1)).sw, 0x6A88);
    writer_.join();
    EXPECT_NE(log_.text().find("INVALID Parameters 03"), std::string::npos);
    EXPECT_EQ(next_on_link(4), "NEXT");
    // The file the selection made is gone with the refused stream.
    struct stat st;
    EXPECT_NE(stat(at(kTemp + std::string("p")).c_str(), &st), 0);
}

TEST_F(StreamCommands, WithoutSelectionTheStreamIsDrained)
{
    host_sends(text(std::string(3000, 's') + "NEXT"));
    EXPECT_EQ(send(0xD7, 0x00, 0x00, stream_params(0, 3000, 1000)).sw, 0x6A88);
    writer_.join();
    EXPECT_EQ(next_on_link(4), "NEXT");
}

// A stream the folder has no room for is refused (9F 03) and drained. The
// file its selection made is removed when it is still empty; a file that was
// there before the selection, that holds bytes, or that a stream of no bytes
// left empty on purpose, stays.
TEST_F(StreamCommands, AStreamAboveTheLimitIsRefusedAndDrained)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x01, text("q")).sw, 0x9000);
    long used = 0;
    ASSERT_EQ(getDirSize(kStorage, &used), 0);
    ASSERT_TRUE(write_file(at(kStorage) + "big", std::string((4096 - used - 4) * 1024, 'b')));
    ASSERT_TRUE(write_file(at(kStorage) + "there", ""));
    // 4 KB still fit; 5 KB do not.
    EXPECT_EQ(stream(Bytes(4096, 'f'), 0).sw, 0x9000);
    ASSERT_EQ(getDirSize(kStorage, &used), 0);
    struct Case {
        const char *name;      // selected before the refused stream, nullptr: still q
        uint8_t p1;            // select: 01 truncate, 00 append
        bool empty_stream;     // a stream of no bytes first
        long size;             // the file's size after the refusal, -1: no file
    } cases[] = {
        {nullptr, 0, false, 4096}, // q: it holds the first stream
        {"there", 0x01, false, 0}, // empty, but there before the selection
        {"empty", 0x01, true, 0},  // made empty by a stream of no bytes
        {"new", 0x01, false, -1},  // made by its selection and still empty
        {"new2", 0x00, false, -1}, // the same in append mode
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "q");
        if (c.name != nullptr) {
            ASSERT_EQ(send(0xA4, c.p1, 0x01, text(c.name)).sw, 0x9000);
        }
        if (c.empty_stream) {
            ASSERT_EQ(stream({}, 0).sw, 0x9000);
        }
        host_sends(text(std::string(5 * 1024, 's') + "NEXT"));
        EXPECT_EQ(send(0xD7, 0x00, 0x00, stream_params(0, 5 * 1024, 1000)).sw, 0x9F03);
        writer_.join();
        EXPECT_EQ(next_on_link(4), "NEXT");
        struct stat st;
        const std::string path = at(kStorage + std::string(c.name != nullptr ? c.name : "q"));
        EXPECT_EQ(stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1, c.size);
    }
}

TEST_F(StreamCommands, AFailedWriteAnswersAnErrorAndTheRestIsDrained)
{
    // The selected file cannot grow (the process's file size limit is
    // reached): the stream's first write fails, and the rest of the announced
    // bytes are read away so that the next command is not taken from them.
    ASSERT_EQ(send(0xA4, 0x00, 0x00, text("full")).sw, 0x9000);
    host_sends(text(std::string(25000, 's') + "NEXT"));
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit tiny = {1, before.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const uint16_t sw = send(0xD7, 0x00, 0x00, stream_params(0, 25000, 1000)).sw;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(sw, 0x6A88);
    writer_.join();
    EXPECT_EQ(next_on_link(4), "NEXT");
}

TEST_F(StreamCommands, ASilentHostTimesOut)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("t")).sw, 0x9000);
    // The three bytes wait at the device's end before the command: the short
    // wait is for the missing seven alone.
    uint64_t before = link_->cable().carried_to_device();
    ASSERT_TRUE(link_->host_write(text("abc")));
    ASSERT_TRUE(wait_until([&] { return link_->cable().carried_to_device() >= before + 3; },
                           30000));
    // 10 bytes announced, 3 sent; waits of 100 ms.
    EXPECT_EQ(send(0xD7, 0x02, 0x00, stream_params(0, 10, 10)).sw, 0x6A88);
    EXPECT_NE(log_.text().find("Timedout"), std::string::npos);
    // What came stays written.
    EXPECT_EQ(read_file(at(kTemp + std::string("t"))), "abc");
}

// A stream that times out before its first byte leaves no file: the one its
// selection made is removed, as after a refused stream.
TEST_F(StreamCommands, AStreamThatGetsNoByteLeavesNoFile)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("none")).sw, 0x9000);
    // 10 bytes announced, none sent; a wait of 100 ms.
    EXPECT_EQ(send(0xD7, 0x00, 0x00, stream_params(0, 10, 10)).sw, 0x6A88);
    EXPECT_NE(log_.text().find("Timedout"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(at(kTemp + std::string("none")).c_str(), &st), 0);
}

// A stop signal (console_abort, set by the handler of SIGTERM) ends a stream
// that waits for a silent host at once, not after the host's time-out: the
// stream fails as on a time-out, what came stays written.
TEST_F(StreamCommands, AStopSignalEndsTheWaitForASilentHost)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("t")).sw, 0x9000);
    uint64_t before = link_->cable().carried_to_device();
    ASSERT_TRUE(link_->host_write(text("abc")));
    ASSERT_TRUE(wait_until([&] { return link_->cable().carried_to_device() >= before + 3; },
                           30000));
    console_abort = 1;
    const auto start = std::chrono::steady_clock::now();
    // 10 bytes announced, 3 sent; waits of 2.55 s.
    const uint16_t sw = send(0xD7, 0x02, 0x00, stream_params(0, 10, 255)).sw;
    const auto took = std::chrono::steady_clock::now() - start;
    console_abort = 0;
    EXPECT_EQ(sw, 0x6A88);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(read_file(at(kTemp + std::string("t"))), "abc");
}

// A host selects a file, announces 4,096 bytes and leaves after 1,000; a
// second host opens the port and sends a command block. The first host's
// bytes, its leaving and the second host's block are all queued before the
// stream reads: the stream ends at the leaving, well before its time-out, as a
// failed stream; the file holds the first host's bytes and none of the
// second's, whose block is the next thing the terminal reads, whole.
TEST_F(StreamCommands, AHostThatLeavesEndsItsStreamAndTheNextHostIsHeard)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("left")).sw, 0x9000);
    const Bytes first = pattern(1000, 9);
    const Bytes next = block({0x01, 0x00, 0x04, 0xD0, 0x00, 0x00, 0x00});
    ASSERT_TRUE(link_->leave_then_next_sends(first, next, log_)) << log_.text();
    const int64_t start = link_now_ms();
    const uint16_t sw = send(0xD7, 0x01, 0x00, stream_params(0, 4096, 255)).sw; // 2.55 s
    const int64_t took = link_now_ms() - start;
    EXPECT_EQ(sw, 0x6A88);
    EXPECT_LT(took, 2550) << "the stream waited for its time-out";
    EXPECT_NE(log_.text().find("The host left the stream after 1000 bytes"), std::string::npos)
        << log_.text();
    const std::string file = read_file(at(kTemp + std::string("left")));
    EXPECT_EQ(file.size(), first.size());
    EXPECT_TRUE(file == std::string(first.begin(), first.end())) << "not the first host's bytes";
    EXPECT_EQ(next_on_link(next.size()), std::string(next.begin(), next.end()));
}

// A stream refused at once is drained only of its own host's bytes: the host
// leaves half-way, and the next host's block, queued behind its leaving before
// the drain reads, is not drained away.
TEST_F(StreamCommands, ARefusedStreamIsNotDrainedPastItsHost)
{
    const Bytes first(3000, 's');
    const Bytes next = block({0x01, 0x00, 0x04, 0xD0, 0x00, 0x00, 0x00});
    ASSERT_TRUE(link_->leave_then_next_sends(first, next, log_)) << log_.text();
    // Nothing selected: refused, and 6,000 announced bytes are drained.
    EXPECT_EQ(send(0xD7, 0x00, 0x00, stream_params(0, 6000, 255)).sw, 0x6A88);
    EXPECT_EQ(next_on_link(next.size()), std::string(next.begin(), next.end()));
}

// A host sends part of a stream, waits until the terminal has taken it and
// leaves, and no host comes after it: the stream ends at its leaving, well
// before its time-out, and the log says the host left (not a time-out).
TEST_F(StreamCommands, AHostThatLeavesWithNoHostAfterItEndsItsStreamAtOnce)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("alone")).sw, 0x9000);
    const Bytes part = pattern(700, 3);
    writer_ = std::thread([&] {
        if (link_->host_write(part) &&
            wait_until([&] { return read_file(at(kTemp + std::string("alone"))).size() >=
                                    part.size(); },
                       10000))
            link_->close_host();
    });
    const int64_t start = link_now_ms();
    const uint16_t sw = send(0xD7, 0x01, 0x00, stream_params(0, 4096, 255)).sw; // 2.55 s
    const int64_t took = link_now_ms() - start;
    writer_.join();
    EXPECT_EQ(sw, 0x6A88);
    EXPECT_LT(took, 2000) << "the stream waited for its time-out";
    EXPECT_NE(log_.text().find("The host left the stream after 700 bytes"), std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("Timedout"), std::string::npos);
}

// After a host has left in the middle of a stream, the next host's stream is
// its own: it goes through whole, answered 90 00, every byte stored.
TEST_F(StreamCommands, AfterAHostLeftTheNextHostStreamsAWholeFile)
{
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("first")).sw, 0x9000);
    writer_ = std::thread([&] {
        if (link_->host_write(pattern(500, 1)))
            link_->close_host();
    });
    EXPECT_EQ(send(0xD7, 0x01, 0x00, stream_params(0, 4096, 255)).sw, 0x6A88);
    writer_.join();
    ASSERT_NE(log_.text().find("The host left the stream after"), std::string::npos);

    ASSERT_TRUE(link_->open_host());
    ASSERT_EQ(send(0xA4, 0x01, 0x00, text("second")).sw, 0x9000);
    const Bytes whole = pattern(10000, 5);
    EXPECT_EQ(stream(whole, 0, 0x00, 255).sw, 0x9000) << log_.text();
    const std::string file = read_file(at(kTemp + std::string("second")));
    EXPECT_EQ(file.size(), whole.size());
    EXPECT_TRUE(file == std::string(whole.begin(), whole.end()));
}

} // namespace
