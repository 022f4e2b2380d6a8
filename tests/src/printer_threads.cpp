// The printer shared by three threads -- the charging monitor's polls, the
// spooler's feeds and direct prints -- and a dock pulled out while a receipt
// prints. Also run under ThreadSanitizer (make test-tsan). The dock and its
// threads live as long as the process, so each case runs in a fresh one.
#include "src/printer-test.h"

#include "helper_bmp.h"
#include "helper_printer.h"
#include "helper_process.h"
#include "helpers.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"

#include <future>

#include <gtest/gtest.h>

namespace {

// A job of rows that all carry one byte value, so the paper shows whether
// jobs interleave.
std::vector<uint8_t> job(int rows, uint8_t value)
{
    return std::vector<uint8_t>((size_t)rows * 48, value);
}

// The paper as runs of equal rows: (row, count) in order.
std::vector<std::pair<std::string, int>> runs(const std::vector<std::string> &paper)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto &row : paper) {
        if (out.empty() || out.back().first != row)
            out.push_back({row, 0});
        out.back().second++;
    }
    return out;
}

class PrinterThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_fresh_process())
            return; // the dock is made where the case runs
        ASSERT_TRUE(d_.ok());
        ASSERT_TRUE(d_.ready());
    }
    void spool(const std::vector<uint8_t> &rows)
    {
        ASSERT_EQ(hid_serial_printer_spool(rows.data(), rows.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
    }
    // Nothing holds the printer any more.
    static bool printer_free()
    {
        return printer_device_lock() == 0 && printer_device_unlock() == 0;
    }
    PrinterDock d_;
};

TEST_F(PrinterThreads, PollsFeedsAndDirectPrintsNeverMixTheirRows)
{
    IN_FRESH_PROCESS(
        // Direct prints: images of 40 equal rows, ink every 2nd, 3rd, 5th dot.
        std::vector<std::string> images;
        for (int step : {2, 3, 5}) {
            Bmp b;
            b.width = 384;
            b.height = 40;
            b.index = [step](int x, int) { return x % step == 0 ? 0 : 1; };
            images.push_back("/tmp/stripes" + std::to_string(step) + ".bmp");
            ASSERT_TRUE(write_file(d_.root() + images.back(), b.bytes()));
        }
        auto direct = std::async(std::launch::async, [&images] {
            int failed = 0;
            for (const auto &path : images)
                failed += print_bmp(path.c_str(), 0) != PRINT_OK;
            return failed;
        });
        for (uint8_t v : {0x81, 0x82, 0x84})
            spool(job(60, v));
        EXPECT_EQ(direct.get(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        auto paper = runs(d_.paper());
        ASSERT_EQ(paper.size(), 6u);
        int direct_rows = 0, spooled_rows = 0;
        for (const auto &r : paper)
            (r.second == 40 ? direct_rows : spooled_rows) += r.second;
        EXPECT_EQ(direct_rows, 120);
        EXPECT_EQ(spooled_rows, 180);
        EXPECT_TRUE(printer_free());
    );
}

// Undocked while a spooled receipt prints: the feed fails with the error
// bit, nothing stays locked, and once docked again a receipt prints whole.
TEST_F(PrinterThreads, UndockedMidReceiptThenDockedAgain)
{
    IN_FRESH_PROCESS(
        d_.printer().set_pacing(true); // a receipt that takes its time
        spool(job(600, 0x0F));
        ASSERT_TRUE(eventually([&] { return d_.printer().counts().rows >= 20; }));
        ASSERT_TRUE(d_.detach());
        reset_status_flags(); // as the undock event does
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, PRINTER_ERROR);
        EXPECT_EQ(printer_buffer_empty(), 1);
        EXPECT_TRUE(printer_free());
        EXPECT_LT(d_.printer().counts().rows, 600);

        d_.printer().tear();
        ASSERT_TRUE(d_.attach());
        ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 1; }));
        spool(job(50, 0xF0));
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        std::string row;
        for (int i = 0; i < 48; i++)
            row += "####....";
        row.erase(row.find_last_not_of('.') + 1);
        EXPECT_EQ(runs(d_.paper()), (std::vector<std::pair<std::string, int>>{{row, 50}}));
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, 0);
    );
}

// Undocked while a direct print runs: the print fails, nothing stays locked.
TEST_F(PrinterThreads, UndockedMidDirectPrint)
{
    IN_FRESH_PROCESS(
        Bmp b;
        b.width = 384;
        b.height = 600;
        ASSERT_TRUE(write_file(d_.root() + "/tmp/tall.bmp", b.bytes()));
        d_.printer().set_pacing(true);
        auto print = std::async(std::launch::async, [] { return print_bmp("/tmp/tall.bmp", 0); });
        ASSERT_TRUE(eventually([&] { return d_.printer().counts().rows >= 20; }));
        ASSERT_TRUE(d_.detach());
        EXPECT_EQ(print.get(), PRINT_FAILED);
        EXPECT_TRUE(printer_free());
    );
}

} // namespace
