// Printing on the dock's printer: texts and BMP images, printed at once or
// spooled, as the simulated printer draws them; what bad input and a failing
// line do; the printer device's byte stream. The dock, its monitor and the
// spool live as long as the process, so each case runs in a fresh one.
#include "src/printer-test.h"

#include "helper_bmp.h"
#include "helper_printer.h"
#include "helper_process.h"
#include "helpers.h"
#include "src/R830-charging-monitor.h"
#include "src/Retail_API.h"
#include "src/hid-serial-printer-spooler.h"

#include <fcntl.h>
#include <future>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// "PAID 12.50" in the large printer font, each row's background on the right
// cut off.
const char kPaidReceipt[] = R"(
.
.
.
.
.#########.......#######........######.....#######..........................##.........#######...................###########.....#######
.##......##.....##.....##.........##.......##....###.......................###........##.....##..................##.............##.....##
.##.......##...##.......##........##.......##......##.....................####.......##.......##.................##............##.......##
.##.......##...##.......##........##.......##......##....................##.##.......##.......##.................##............##.......##
.##.......##...##.......##........##.......##.......##......................##.......##.......##.................##............##.......##
.##.......##...##.......##........##.......##.......##......................##.......##.......##.................##............##......###
.##.......##...##.......##........##.......##.......##......................##................##.................##............##.....####
.##.......##...##.......##........##.......##.......##......................##...............##..................#########.....##....##.##
.##......##....##.......##........##.......##.......##......................##..............##...........................##....##...##..##
.#########.....###########........##.......##.......##......................##.............##.............................##...##..##...##
.##............##.......##........##.......##.......##......................##............##..............................##...##.##....##
.##............##.......##........##.......##.......##......................##...........##...............................##...####.....##
.##............##.......##........##.......##.......##......................##..........##................................##...###......##
.##............##.......##........##.......##.......##......................##.........##.................................##...##.......##
.##............##.......##........##.......##......##.......................##........##................##................##...##.......##
.##............##.......##........##.......##......##.......................##.......##.................##.......##.......##...##.......##
.##............##.......##........##.......##....###........................##.......##.................##........##.....##.....##.....##
.##............##.......##......######.....#######.......................########....###########........##.........#######.......#######
.
.
.
.
.
.
)";

// An image width dots wide and 4 high: a frame of ink.
Bmp frame_bmp(int width = 200)
{
    Bmp b;
    b.width = width;
    b.height = 4;
    b.index = [width](int x, int y) {
        return (y == 0 || y == 3 || x == 0 || x == width - 1) ? 0 : 1;
    };
    return b;
}

// The frame as printed from column x, cut at the paper's edge.
std::vector<std::string> frame_at(int x, int width = 200)
{
    std::string margin(x, '.');
    std::string edge = margin + std::string(width, '#');
    std::string side = margin + "#" + std::string(width - 2, '.') + "#";
    std::vector<std::string> rows = {edge, side, side, edge};
    for (auto &row : rows) {
        row.resize(std::min<size_t>(row.size(), 384));
        row.erase(std::max<size_t>(1, row.find_last_not_of('.') + 1));
    }
    return rows;
}

class Printing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_fresh_process())
            return; // the dock is made where the case runs
        ASSERT_TRUE(d_.ok());
        ASSERT_TRUE(d_.attach());
        ASSERT_TRUE(d_.start_docked());
        ASSERT_EQ(print_params_reset(), 0);
    }
    // Prints or spools (then feeds the spool) and answers the result.
    int print(const std::function<int(int)> &job, int spool)
    {
        int r = job(spool);
        if (spool && r == PRINT_OK) {
            EXPECT_EQ(schedule_printer_spooler(), 0);
            EXPECT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        }
        return r;
    }
    // Writes the image under the root: its path on the terminal.
    std::string bmp_file(const Bmp &b, const std::string &name = "/tmp/image.bmp")
    {
        EXPECT_TRUE(write_file(d_.root() + name, b.bytes()));
        return name;
    }
    PrinterDock d_;
};

TEST_F(Printing, ATextPrintsTheSameDirectAndSpooled)
{
    IN_FRESH_PROCESS(
        for (int spool : {0, 1}) {
            d_.printer().tear();
            EXPECT_EQ(print([](int s) { return print_text("PAID 12.50", s); }, spool), PRINT_OK);
            EXPECT_EQ("\n" + picture(d_.paper()), kPaidReceipt) << "spool " << spool;
        }
    );
}

// A text is read as UTF-8 while the encoding says so, else as ISO 8859-1:
// the same word in either form prints the same.
TEST_F(Printing, TheTextEncodingDecidesHowBytesAreRead)
{
    IN_FRESH_PROCESS(
        auto printed = [&](uint8_t encoding, const char *text) {
            d_.printer().tear();
            character_encoding = encoding;
            EXPECT_EQ(print_text(text, 0), PRINT_OK) << text;
            character_encoding = 0;
            return d_.paper();
        };
        const auto latin1 = printed(0, "Caf\xE9");
        EXPECT_EQ(printed(1, "Caf\xC3\xA9"), latin1);
        EXPECT_NE(printed(0, "Caf\xC3\xA9"), latin1);
    );
}

// The spool's text style lasts from text to text until the print parameters
// are reset, which also empties the spool; a markup reset returns to the
// large printer font.
TEST_F(Printing, PrintParamsResetReturnsToTheLargeFontAndEmptiesTheSpool)
{
    IN_FRESH_PROCESS(
        auto rows_of = [](const char *text) {
            int before = printer_buffer_rows();
            EXPECT_EQ(print_text(text, 1), PRINT_OK) << text;
            return printer_buffer_rows() - before;
        };
        int large = rows_of("A");
        int small = rows_of("\x02" "font1" "\x03" "A");
        EXPECT_LT(small, large);
        EXPECT_EQ(rows_of("A"), small);
        EXPECT_EQ(rows_of("\x02" "reset" "\x03" "A"), large);
        EXPECT_EQ(rows_of("\x02" "font1" "\x03" "A"), small);
        EXPECT_EQ(print_params_reset(), 0);
        EXPECT_EQ(printer_buffer_rows(), 0);
        EXPECT_EQ(rows_of("A"), large);
    );
}

// A spooled image narrower than the paper is centred; a printed one starts
// at the left edge.
TEST_F(Printing, AnImageIsCentredOnlyWhenSpooled)
{
    IN_FRESH_PROCESS(
        struct {
            int width;
            int spool;
            int x;
        } cases[] = {{200, 0, 0}, {200, 1, 92}, {382, 1, 1}, {383, 1, 0},
                     {384, 1, 0}, {400, 1, 0},  {400, 0, 0}};
        for (const auto &c : cases) {
            std::string path = bmp_file(frame_bmp(c.width));
            d_.printer().tear();
            EXPECT_EQ(print([&](int s) { return print_bmp(path.c_str(), s); }, c.spool), PRINT_OK);
            EXPECT_EQ(d_.paper(), frame_at(c.x, c.width)) << c.width << " spool " << c.spool;
        }
    );
}

// An image taller than 3000 rows is cut to 3000, with a warning.
TEST_F(Printing, ATallImageIsCutTo3000Rows)
{
    IN_FRESH_PROCESS(
        struct {
            int height;
            int rows;
            bool warned;
        } cases[] = {{2999, 2999, false}, {3000, 3000, false}, {3001, 3000, true}};
        for (const auto &c : cases) {
            Bmp b = frame_bmp(8);
            b.height = c.height;
            std::string path = bmp_file(b);
            ASSERT_EQ(clear_spool_buffer(), 0);
            LogCapture log;
            EXPECT_EQ(print_bmp(path.c_str(), 1), PRINT_OK) << c.height;
            EXPECT_EQ(printer_buffer_rows(), c.rows) << c.height;
            EXPECT_EQ(log.text().find("reported image height is out of range") != std::string::npos,
                      c.warned)
                << c.height;
        }
    );
}

// Input that cannot be printed is refused with its code, and nothing reaches
// the printer or the spool.
TEST_F(Printing, BadInputSendsAndQueuesNothing)
{
    IN_FRESH_PROCESS(
        std::string missing = "/tmp/missing.bmp";
        Bmp eight_bits = frame_bmp();
        eight_bits.bpp = 8;
        std::string malformed = bmp_file(eight_bits);
        Bmp flat = frame_bmp();
        flat.height = 0;
        std::string no_rows = bmp_file(flat, "/tmp/no-rows.bmp");
        std::string truncated = "/tmp/truncated.bmp";
        ASSERT_TRUE(write_file(d_.root() + truncated, frame_bmp().bytes().substr(0, 20)));
        struct {
            const char *name;
            std::function<int(int)> job;
            int result;
        } cases[] = {
            {"unrenderable text", [](int s) { return print_text("\x02" "bold no end", s); }, PRINT_FAILED},
            {"missing image", [&](int s) { return print_bmp(missing.c_str(), s); }, PRINT_NO_FILE},
            {"8-bit image", [&](int s) { return print_bmp(malformed.c_str(), s); }, PRINT_BAD_FILE},
            {"truncated image", [&](int s) { return print_bmp(truncated.c_str(), s); }, PRINT_BAD_FILE},
            {"image of no rows", [&](int s) { return print_bmp(no_rows.c_str(), s); }, PRINT_BAD_FILE},
        };
        for (const auto &c : cases)
            for (int spool : {0, 1}) {
                EXPECT_EQ(c.job(spool), c.result) << c.name << " spool " << spool;
                EXPECT_EQ(printer_buffer_rows(), 0) << c.name;
            }
        d_.printer().wait_quiet(10000);
        EXPECT_EQ(d_.printer().counts().bytes, 0u);
    );
}

TEST_F(Printing, WritesCutShortOrInterruptedStillPrintTheWholeReceipt)
{
    IN_FRESH_PROCESS(
        std::string path = bmp_file(frame_bmp());
        for (auto fault : {SimPrinter::Fault::Cut, SimPrinter::Fault::Interrupt}) {
            d_.printer().tear();
            d_.printer().set_fault(fault);
            EXPECT_EQ(print_bmp(path.c_str(), 0), PRINT_OK);
            EXPECT_EQ(d_.paper(), frame_at(0));
        }
    );
}

TEST_F(Printing, AFailingLineFailsThePrint)
{
    IN_FRESH_PROCESS(
        d_.printer().set_fault(SimPrinter::Fault::Fail);
        EXPECT_EQ(print_text("PAID", 0), PRINT_FAILED);
        EXPECT_EQ(hid_printer_paper_feed(), PRINT_FAILED);
        EXPECT_EQ(printer_device_lock(), 0); // nothing left held
        EXPECT_EQ(printer_device_unlock(), 0);
    );
}

TEST_F(Printing, WithoutPaperNothingPrints)
{
    IN_FRESH_PROCESS(
        d_.printer().set_paper(false);
        EXPECT_EQ(print_text("PAID", 0), PRINT_FAILED);
        d_.printer().set_paper(true);
        EXPECT_EQ(d_.paper(), std::vector<std::string>{});
        EXPECT_EQ(d_.printer().counts().rows_not_drawn, 0);
    );
}

// A printer that takes every byte but never answers the paper question may
// well have paper: the receipt prints, printed at once or spooled, and the
// spool is neither kept nor emptied unprinted.
TEST_F(Printing, APrinterThatNeverAnswersThePaperQuestionPrints)
{
    IN_FRESH_PROCESS(
        d_.printer().set_answering(false);
        for (int spool : {0, 1}) {
            d_.printer().tear();
            int asked = d_.printer().counts().status_requests;
            EXPECT_EQ(print([](int s) { return print_text("PAID 12.50", s); }, spool), PRINT_OK)
                << "spool " << spool;
            EXPECT_EQ("\n" + picture(d_.paper()), kPaidReceipt) << "spool " << spool;
            EXPECT_GT(d_.printer().counts().status_requests, asked) << "spool " << spool;
            EXPECT_EQ(printer_buffer_rows(), 0) << "spool " << spool;
            EXPECT_EQ(get_printer_status() & PRINTER_ERROR, 0) << "spool " << spool;
        }
    );
}

TEST_F(Printing, APaperFeedAdvancesThePaper)
{
    IN_FRESH_PROCESS(
        EXPECT_EQ(hid_printer_paper_feed(), PRINT_OK);
        d_.printer().wait_quiet(10000);
        EXPECT_EQ(d_.printer().counts().feeds, 1);
        EXPECT_EQ(d_.printer().writes(), (std::vector<size_t>{4}));
        EXPECT_EQ(d_.paper().size(), 44u); // 1B 46 01 2C: 44 blank dot rows
    );
}

// Each row is a header write of 3 bytes and a row write of the command and
// its bytes; the last row may be short.
TEST_F(Printing, RowsAreSentAsPairsOfWrites)
{
    IN_FRESH_PROCESS(
        struct {
            size_t count;
            size_t pairs;
            size_t last_row_write;
        } cases[] = {{100 * 48, 100, 51}, {100, 3, 7}, {48, 1, 51}, {47, 1, 50}};
        for (const auto &c : cases) {
            d_.printer().tear();
            ASSERT_EQ(printer_device_lock(), 0);
            ASSERT_EQ(hid_serial_printer_init(), 0);
            EXPECT_EQ(PrinterInitialised.load(), 1);
            size_t before = d_.printer().writes().size();
            std::vector<uint8_t> rows(c.count, 0x81);
            EXPECT_EQ(hid_serial_printer_print_data(rows.data(), rows.size()), 0);
            release_serial_printer();
            EXPECT_EQ(PrinterInitialised.load(), 0);
            ASSERT_EQ(printer_device_unlock(), 0);
            auto writes = d_.printer().writes();
            writes.erase(writes.begin(), writes.begin() + (long)before);
            ASSERT_EQ(writes.size(), 2 * c.pairs) << c.count;
            for (size_t i = 0; i < writes.size(); i++) {
                size_t want = i % 2 == 0 ? 3 : (i + 1 == writes.size() ? c.last_row_write : 51);
                EXPECT_EQ(writes[i], want) << c.count << " write " << i;
            }
            EXPECT_EQ(d_.paper().size(), c.pairs) << c.count;
            EXPECT_EQ(d_.printer().counts().undecoded, 0u);
            EXPECT_EQ(d_.printer().counts().wrong_settings, 0u);
        }
    );
}

// A printer that does not answer the paper question (here: its line is set
// to another speed behind the job's back) fails the question in time.
TEST_F(Printing, AnUnansweredPaperQuestionFailsInTime)
{
    IN_FRESH_PROCESS(
        ASSERT_EQ(printer_device_lock(), 0);
        ASSERT_EQ(hid_serial_printer_init(), 0);
        int other = open((d_.root() + "/dev/hid-serial-printer").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(other, &t), 0);
        cfsetospeed(&t, B9600);
        cfsetispeed(&t, B9600);
        ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
        close(other);
        auto asked = std::async(std::launch::async, [] { return hid_printer_paper(); });
        bool done = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!done)
            d_.printer().set_fault(SimPrinter::Fault::HangUp); // lets the question end
        ASSERT_TRUE(done) << "the paper question waits for ever";
        EXPECT_EQ(asked.get(), PAPER_UNKNOWN);
        EXPECT_EQ(hid_printer_paper_out(), 1);
        EXPECT_EQ(d_.printer().counts().status_requests, 0);
        release_serial_printer();
        ASSERT_EQ(printer_device_unlock(), 0);
    );
}

TEST(PrinterDevice, WithoutTheDeviceNodeNothingOpens)
{
    IN_FRESH_PROCESS(
        PrinterDock d;
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(hid_serial_printer_init(), 1);
        EXPECT_EQ(PrinterInitialised.load(), 0);
        EXPECT_EQ(print_text("PAID", 0), PRINT_NOT_READY); // handlers not set up
        init_hid_serial_printer_handlers();
        ASSERT_TRUE(write_file(d.root() + "/tmp/image.bmp", frame_bmp().bytes()));
        EXPECT_EQ(print_bmp("/tmp/image.bmp", 0), PRINT_FAILED); // not docked
    );
}

} // namespace
