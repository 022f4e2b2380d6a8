// The print spool: rows cut from pushed data, a push that does not fit, the
// spool fed to the simulated printer by its timer, and the status bits. The
// spool and the dock live as long as the process, so each case runs in a
// fresh one.
#include "src/hid-serial-printer-spooler.h"

#include "helper_printer.h"
#include "helper_process.h"
#include "helpers.h"
#include "core/timestamp.h"
#include "src/R830-charging-monitor.h"
#include "src/printer-test.h"

#include <atomic>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t value = 0xFF)
{
    return std::vector<uint8_t>(n, value);
}

TEST(PrintSpool, PushedDataIsCutIntoPaddedRows)
{
    IN_FRESH_PROCESS(
        struct {
            size_t count;
            int rows;
            size_t last_row_data; // bytes of the last row that are data, the rest zero
        } cases[] = {{0, 0, 0}, {1, 1, 1}, {47, 1, 47}, {48, 1, 48}, {49, 2, 1}, {100, 3, 4}};
        for (const auto &c : cases) {
            ASSERT_EQ(clear_spool_buffer(), 0);
            auto data = bytes(c.count);
            EXPECT_EQ(printer_buffer_push(data.data(), data.size()), 0) << c.count;
            EXPECT_EQ(printer_buffer_rows(), c.rows) << c.count;
        }
        // The rows themselves, as the printer gets them.
        PrinterDock d;
        ASSERT_TRUE(d.attach());
        ASSERT_TRUE(d.start_docked());
        ASSERT_EQ(clear_spool_buffer(), 0);
        auto earlier = bytes(3 * 48); // rows of ink where the new rows will go
        ASSERT_EQ(printer_buffer_push(earlier.data(), earlier.size()), 0);
        ASSERT_EQ(clear_spool_buffer(), 0);
        auto data = bytes(100);
        ASSERT_EQ(printer_buffer_push(data.data(), data.size()), 0);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        auto paper = d.paper();
        ASSERT_EQ(paper.size(), 3u);
        EXPECT_EQ(paper[0], std::string(384, '#'));
        EXPECT_EQ(paper[2], std::string(4 * 8, '#'));
    );
}

// A push that does not fit queues nothing, so no image is ever cut short.
TEST(PrintSpool, APushThatDoesNotFitQueuesNothing)
{
    IN_FRESH_PROCESS(
        struct {
            int queued;   // rows queued before
            size_t count; // bytes pushed
            int result;
            int rows_after;
        } cases[] = {
            {2999, 48, 0, 3000}, {2999, 49, 1, 2999}, {2999, 96, 1, 2999},
            {2998, 96, 0, 3000}, {3000, 1, 1, 3000},  {0, 3000 * 48, 0, 3000},
            {0, 3000 * 48 + 1, 1, 0},
        };
        for (const auto &c : cases) {
            ASSERT_EQ(clear_spool_buffer(), 0);
            auto before = bytes((size_t)c.queued * 48);
            ASSERT_EQ(printer_buffer_push(before.data(), before.size()), 0);
            auto data = bytes(c.count);
            EXPECT_EQ(printer_buffer_push(data.data(), data.size()), c.result) << c.queued << "+" << c.count;
            EXPECT_EQ(printer_buffer_rows(), c.rows_after) << c.queued << "+" << c.count;
            EXPECT_EQ(printer_buffer_full(), c.rows_after == 3000 ? 1 : 0);
        }
        ASSERT_EQ(clear_spool_buffer(), 0);
        auto all = bytes(2999 * 48);
        ASSERT_EQ(printer_buffer_push(all.data(), all.size()), 0);
        auto more = bytes(96);
        EXPECT_EQ(hid_serial_printer_spool(more.data(), more.size()), PRINT_SPOOL_FULL);
        EXPECT_EQ(printer_buffer_rows(), 2999);
    );
}

class SpoolFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_fresh_process())
            return; // the dock is made where the case runs
        ASSERT_TRUE(d_.ok());
        ASSERT_TRUE(d_.ready());
        // The dock's own status change (host charging on at the 20th poll)
        // is behind us before the tests look at status changes.
        ASSERT_TRUE(eventually([&] { return d_.power->host_charging() == 1; }));
    }
    // Spools rows of ink and waits until the spooler has stopped.
    void spool_and_wait(int rows)
    {
        auto data = bytes((size_t)rows * 48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
    }
    PrinterDock d_;
};

// Rows queued across the end of the spool's storage come out in order.
TEST_F(SpoolFeed, RowsWrapAroundTheSpoolInOrder)
{
    IN_FRESH_PROCESS(
        spool_and_wait(2990);
        d_.printer().tear();
        std::vector<uint8_t> data;
        for (int i = 0; i < 20; i++)
            data.insert(data.end(), 48, (uint8_t)(i + 1));
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        auto paper = d_.printer().paper_rows();
        ASSERT_EQ(paper.size(), 20u);
        for (int i = 0; i < 20; i++) {
            std::string bits;
            for (int bit = 7; bit >= 0; bit--)
                bits += ((i + 1) >> bit) & 1 ? '#' : '.';
            EXPECT_EQ(paper[i].substr(0, 8), bits) << i;
        }
    );
}

TEST_F(SpoolFeed, StatusBitsFollowTheDockThePrinterAndTheSpooler)
{
    IN_FRESH_PROCESS(
        // The test holds the printer: the spooler's feed waits, still running.
        ASSERT_EQ(printer_device_lock(), 0);
        auto data = bytes(48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        EXPECT_EQ(get_printer_status(), 0x1B);
        set_printer_presence(0);
        EXPECT_EQ(get_printer_status(), 0x09);
        set_printer_presence(2); // only 1 means present
        EXPECT_EQ(get_printer_status(), 0x09);
        set_printer_presence(1);
        ASSERT_EQ(printer_device_unlock(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        EXPECT_EQ(get_printer_status(), 0x03);
        EXPECT_EQ(d_.paper().size(), 1u);
    );
}

TEST_F(SpoolFeed, AFailedFeedEmptiesTheSpoolAndReportsUntilOneCompletes)
{
    IN_FRESH_PROCESS(
        d_.printer().set_fault(SimPrinter::Fault::Fail);
        spool_and_wait(10);
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, PRINTER_ERROR);
        EXPECT_EQ(printer_buffer_empty(), 1);
        EXPECT_EQ(printer_status_available(), 1);
        d_.printer().set_fault(SimPrinter::Fault::None);
        spool_and_wait(10);
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, 0);
        EXPECT_EQ(d_.paper().size(), 10u);
        // The monitor runs again after each feed, and no lock is left held.
        EXPECT_EQ(is_charging_monitor_active(), 1);
        EXPECT_EQ(printer_device_lock(), 0);
        EXPECT_EQ(printer_device_unlock(), 0);
    );
}

// A feed stops the charging monitor before it takes the printer and starts
// it again when the print is done.
TEST_F(SpoolFeed, TheChargingMonitorRestsWhileTheSpoolPrints)
{
    IN_FRESH_PROCESS(
        LogCapture log;
        spool_and_wait(3);
        const std::string text = log.text();
        const size_t stopped = text.find("PRINT: Stopping charging monitor.");
        const size_t printed = text.find("PRINT_SPOOLER: Print completed.");
        const size_t started = text.rfind("PRINT: Starting charging monitor.");
        ASSERT_NE(stopped, std::string::npos) << text;
        ASSERT_NE(printed, std::string::npos) << text;
        ASSERT_NE(started, std::string::npos) << text;
        EXPECT_LT(stopped, printed);
        EXPECT_LT(printed, started);
        EXPECT_EQ(is_charging_monitor_active(), 1);
    );
}

// A print's start and the spooler's stop each raise a status change (a long
// receipt, paced, keeps the print going while the test looks).
TEST_F(SpoolFeed, StartAndStopOfAPrintAreStatusChanges)
{
    IN_FRESH_PROCESS(
        d_.printer().set_pacing(true);
        set_printer_status_change_flag(0);
        auto data = bytes(1500 * 48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([&] { return d_.printer().counts().rows >= 20; }));
        EXPECT_EQ(printer_status_available(), 1) << "start";
        set_printer_status_change_flag(0);
        ASSERT_LT(d_.printer().counts().rows, 1500) << "the print ended before the test looked";
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }, 60000));
        EXPECT_EQ(printer_status_available(), 1) << "stop";
    );
}

// A printer device that cannot be opened keeps the spool for later and
// reports the error.
TEST_F(SpoolFeed, APrinterThatCannotBeOpenedKeepsTheSpool)
{
    IN_FRESH_PROCESS(
        d_.printer().disconnect();
        auto data = bytes(4 * 48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([] { return (get_printer_status() & PRINTER_ERROR) != 0; }));
        EXPECT_EQ(printer_buffer_rows(), 4);
        // The failed feeds leave the printer free: a direct print gets to it and
        // fails the same way.
        auto direct = std::async(std::launch::async, [] { return print_text("PAID", 0); });
        const bool done = direct.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!done)
            d_.printer().connect(); // lets a held print end
        ASSERT_TRUE(done) << "the printer is still held";
        EXPECT_EQ(direct.get(), PRINT_NOT_READY);
        ASSERT_EQ(d_.printer().connect(), 0);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        EXPECT_EQ(d_.paper().size(), 4u);
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, 0);
    );
}

// Without paper the spool waits: the error is reported once, and the rows
// print when the paper is back.
TEST_F(SpoolFeed, WithoutPaperTheSpoolWaitsForIt)
{
    IN_FRESH_PROCESS(
        d_.printer().set_paper(false);
        auto data = bytes(5 * 48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        set_printer_status_change_flag(0);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([&] { return d_.printer().counts().status_requests >= 3; }));
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, PRINTER_ERROR);
        EXPECT_EQ(printer_buffer_rows(), 5);
        EXPECT_EQ(d_.printer().counts().rows_not_drawn, 0);
        // Reported once: a status sent and taken is not raised again.
        set_printer_status_change_flag(0);
        int asked = d_.printer().counts().status_requests;
        ASSERT_TRUE(eventually([&] { return d_.printer().counts().status_requests >= asked + 2; }));
        EXPECT_EQ(printer_status_available(), 0);
        d_.printer().set_paper(true);
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        EXPECT_EQ(d_.paper().size(), 5u);
        EXPECT_EQ(get_printer_status() & PRINTER_ERROR, 0);
    );
}

TEST_F(SpoolFeed, WithoutADockedPrinterTheSpoolWaits)
{
    IN_FRESH_PROCESS(
        ASSERT_TRUE(d_.detach());
        reset_status_flags();
        set_printer_status_change_flag(0);
        LogCapture log;
        auto data = bytes(3 * 48);
        ASSERT_EQ(hid_serial_printer_spool(data.data(), data.size()), PRINT_OK);
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([&] {
            return log.text().find("Procrastinating") != std::string::npos;
        }));
        EXPECT_EQ(printer_buffer_rows(), 3);
        EXPECT_EQ(printer_status_available(), 1);
        ASSERT_TRUE(d_.attach());
        ASSERT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
        EXPECT_EQ(d_.paper().size(), 3u);
        std::string text = log.text();
        EXPECT_EQ(text.find("Printer not powered"), text.rfind("Printer not powered"));
    );
}

// A start while the spooler runs leaves its timer as it is: re-arming it
// would put the next tick off, and starts coming faster than the tick would
// hold the spool back for good. The spooler's clock is the test's.
TEST_F(SpoolFeed, AStartDoesNotPutOffTheNextTickOfARunningSpooler)
{
    IN_FRESH_PROCESS(
        static std::atomic<int64_t> now_ns{1000000000};
        timestamp_set_clock([](clockid_t, struct timespec *ts) {
            int64_t ns = now_ns.load();
            ts->tv_sec = ns / 1000000000;
            ts->tv_nsec = ns % 1000000000;
            return 0;
        });
        ASSERT_EQ(schedule_printer_spooler(), 0); // empty spool: the first tick stops it
        now_ns += 60 * 1000000;
        ASSERT_EQ(schedule_printer_spooler(), 0);
        now_ns += 60 * 1000000; // the first tick is due, not one 100 ms after the start
        bool stopped = eventually([] { return is_printer_spooler_active() == 0; }, 3000);
        timestamp_set_clock(nullptr);
        EXPECT_TRUE(stopped) << "the start put the tick off";
    );
}

// Rows pushed and started between a tick's finding the spool empty and its
// taking the lock to stop are found when it looks again under the lock: the
// spooler keeps running and prints them.
TEST_F(SpoolFeed, RowsPushedAsATickFindsTheSpoolEmptyPrint)
{
    IN_FRESH_PROCESS(
        static std::atomic<bool> pushed{false};
        printer_spooler_step = [](const char *step) {
            if (strcmp(step, "idle") != 0 || pushed.exchange(true))
                return;
            auto data = bytes(2 * 48);
            hid_serial_printer_spool(data.data(), data.size());
            schedule_printer_spooler();
        };
        ASSERT_EQ(schedule_printer_spooler(), 0);
        ASSERT_TRUE(eventually([] { return pushed.load() && is_printer_spooler_active() == 0; }));
        printer_spooler_step = nullptr;
        EXPECT_EQ(printer_buffer_rows(), 0);
        EXPECT_EQ(d_.paper().size(), 2u);
    );
}

} // namespace
