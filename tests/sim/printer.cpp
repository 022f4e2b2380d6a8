// The simulated printer's decoder: what it draws, what it counts without
// drawing, its answers to the paper question, and its write switches.
#include "sim/sim_printer.h"

#include "platform/device.h"
#include "sim/simroot.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Drives a simulated printer through its device node and checks what it draws, counts, answers and
// refuses. The fixture connects the printer inside a fresh root, then opens the node as a serial
// line with the settings the printer expects. Most test bytes go through send(), which returns
// only once the printer is quiet, so the paper and counters read afterwards are settled. Paper and
// counters accumulate within a test until they are torn off or cleared.
class Printer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(printer_.connect(), 0);
        printer_.set_pacing(false);
        fd_ = dev_open("/dev/hid-serial-printer", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        set_line(B230400, true);
    }
    void TearDown() override { dev_close(fd_); }
    void set_line(speed_t speed, bool rtscts)
    {
        // Starting from all zeros leaves the line raw: no echo, no line editing and no output
        // translation. Binary row data passes unchanged, and a one-byte answer can be read without
        // a newline.
        struct termios t = {};
        t.c_cflag = CS8 | CREAD | CLOCAL | (rtscts ? CRTSCTS : 0);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    void send(const Bytes &b)
    {
        // A short write fails here, so tests that provoke one call dev_write themselves.
        ASSERT_EQ(dev_write(fd_, b.data(), b.size()), (ssize_t)b.size());
        ASSERT_TRUE(printer_.wait_quiet(10000));
    }
    // The one-byte answer waiting, or -1.
    int answer()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        uint8_t b;
        // The byte widens to an int from 0 to 255, so an answer of 0x00 stays distinct from the -1
        // of a timeout.
        return dev_poll(&p, 1, 2000) == 1 && dev_read(fd_, &b, 1) == 1 ? b : -1;
    }
    // Declared before the printer so that it is built first and destroyed last; the printer's node
    // lives inside this root.
    SimRoot root_;
    SimPrinter printer_;
    int fd_ = -1;
};

Bytes row(uint8_t n, uint8_t value)
{
    // The count byte n must match the data that follows. row(3, 0x80) gives 9 bytes: six of
    // header, then three of dots.
    Bytes b = {0x1B, 0x6D, 0x00, 0x1B, 0x67, n};
    b.insert(b.end(), n, value);
    return b;
}

TEST_F(Printer, DecodesRowsFeedsAndCountsWhatItCannot)
{
    struct {
        const char *name;
        Bytes bytes;
        int rows;
        int feeds;
        // Counts bytes, not commands: an unknown pair such as 1B 7A adds 2, and a refused row
        // header 1B 67 00 adds 3.
        uint64_t undecoded;
    } cases[] = {
        {"a full row", row(48, 0xFF), 1, 0, 0},
        {"a short row", row(3, 0x80), 1, 0, 0},
        {"a feed", {0x1B, 0x46, 0x01, 0x02}, 2, 1, 0},
        {"stray bytes", {0x00, 0x41, 0x1B, 0x7A}, 0, 0, 4},
        {"a row longer than the paper", {0x1B, 0x67, 49, 0x00}, 0, 0, 4},
        {"an empty row", {0x1B, 0x67, 0x00}, 0, 0, 3},
        {"a bad header", {0x1B, 0x6D, 0x01}, 0, 0, 3},
    };
    for (const auto &c : cases) {
        // Both resets are needed, because tearing clears the rows and clear_counts the counters,
        // and each case expects totals of its own.
        printer_.tear();
        printer_.clear_counts();
        send(c.bytes);
        auto counts = printer_.counts();
        EXPECT_EQ((int)printer_.paper_rows().size(), c.rows) << c.name;
        EXPECT_EQ(counts.feeds, c.feeds) << c.name;
        EXPECT_EQ(counts.undecoded, c.undecoded) << c.name;
    }
    printer_.tear();
    send(row(2, 0xF0));
    // Each bit is a dot, high bit first: F0 F0 gives the first 16 characters, and the 17th shows
    // that the rest of the row is filled with blanks.
    EXPECT_EQ(printer_.paper_rows()[0].substr(0, 17), "####....####.....");
}

// Once the line is quiet the paper is drawn as pictures; tearing it off
// removes them.
TEST_F(Printer, TheQuietLineDrawsThePaper)
{
    send(row(1, 0xC0));
    send({0x1B, 0x46, 0x01, 0x01});
    std::string text = root_.path() + "/sim/paper.txt";
    std::string png = root_.path() + "/sim/paper.png";
    auto drawn = [&] {
        std::ifstream in(text);
        // A file not there yet reads as an empty string, which simply keeps the wait below going.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A row is 48 bytes of 8 dots, so 384 wide. C0 sets the first two and leaves 382 blank; the
    // feed adds one wholly blank row.
    std::string want = "##" + std::string(382, '.') + "\n" + std::string(384, '.') + "\n";
    // The drawing may come after send() returns, so this polls for up to 1000 x 10 ms, about ten
    // seconds.
    for (int i = 0; i < 1000 && drawn() != want; i++)
        usleep(10000);
    EXPECT_EQ(drawn(), want);
    // Checked once without waiting, so the picture must be in place by the time the text is
    // complete.
    EXPECT_EQ(access(png.c_str(), F_OK), 0);
    printer_.tear();
    EXPECT_NE(access(text.c_str(), F_OK), 0);
    EXPECT_NE(access(png.c_str(), F_OK), 0);
}

TEST_F(Printer, RowsWithoutPaperOrLineAreCountedNotDrawn)
{
    printer_.set_paper(false);
    send(row(48, 0xFF));
    // Paper is restored before the line is disabled, so each of the two lost rows has a single
    // cause.
    printer_.set_paper(true);
    printer_.set_line_enabled(false);
    send(row(48, 0xFF));
    printer_.set_line_enabled(true);
    send(row(48, 0xFF));
    EXPECT_EQ(printer_.counts().rows_not_drawn, 2);
    EXPECT_EQ(printer_.paper_rows().size(), 1u);
}

TEST_F(Printer, AnswersThePaperQuestionOnlyOnTheRightLine)
{
    const Bytes question = {0x1B, 0x6B, 0x00};
    send(question);
    EXPECT_EQ(answer(), 0x00);
    printer_.set_paper(false);
    send(question);
    EXPECT_EQ(answer(), 0x02);
    // Only the speed is wrong here; the next change restores it and drops flow control, so each
    // setting is tested alone.
    set_line(B9600, true);
    send(question);
    set_line(B230400, false);
    send(question);
    // Two questions of three bytes each: wrong settings are counted by the byte, and neither
    // question reaches the status count below.
    EXPECT_EQ(printer_.counts().wrong_settings, 6u);
    EXPECT_EQ(printer_.counts().status_requests, 2);
}

TEST_F(Printer, WriteSwitches)
{
    Bytes r = row(48, 0xFF);
    printer_.set_fault(SimPrinter::Fault::Cut);
    // Half of the 54-byte row, so 27 bytes are accepted.
    EXPECT_EQ(dev_write(fd_, r.data(), r.size()), (ssize_t)r.size() / 2);
    printer_.set_fault(SimPrinter::Fault::Interrupt);
    int interrupted = 0;
    // The interruption strikes once: of two identical writes exactly one fails with EINTR.
    for (int i = 0; i < 2; i++)
        if (dev_write(fd_, r.data(), r.size()) < 0 && errno == EINTR)
            interrupted++;
    EXPECT_EQ(interrupted, 1);
    printer_.set_fault(SimPrinter::Fault::Fail);
    EXPECT_EQ(dev_write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, EIO);
    printer_.set_fault(SimPrinter::Fault::HangUp);
    // Clearing the switch does not undo a hang-up; the next write still fails.
    printer_.set_fault(SimPrinter::Fault::None);
    EXPECT_EQ(dev_write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, EIO);
}

// A node an earlier run left behind -- a link to a pseudo-terminal that may by
// now be another device's -- is removed at start (nothing to do when none is
// there); a printer that connects then links its own line, and takes the node
// away again when it disconnects.
TEST(PrinterNode, AStaleNodeIsRemovedAtStart)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    // This terminal stays open until the end of the test, so its name cannot be reused for the
    // printer's line and the comparison of names below is meaningful.
    int other = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(grantpt(other), 0);
    ASSERT_EQ(unlockpt(other), 0);
    const std::string node = root.path() + "/dev/hid-serial-printer";
    ASSERT_EQ(symlink(ptsname(other), node.c_str()), 0);
    ASSERT_EQ(sim_printer_remove_stale_node(), 0);
    struct stat st;
    EXPECT_NE(lstat(node.c_str(), &st), 0);
    EXPECT_EQ(sim_printer_remove_stale_node(), 0);

    SimPrinter printer;
    ASSERT_EQ(printer.connect(), 0);
    char linked[256] = "";
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink(node.c_str(), linked, sizeof linked - 1), 0);
    EXPECT_STRNE(linked, ptsname(other));
    printer.disconnect();
    EXPECT_NE(lstat(node.c_str(), &st), 0);
    close(other);
}

} // namespace
