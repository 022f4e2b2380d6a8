// The dock's charging monitor against the simulated dock: the debounce of its
// answers, host charging following the printer's power, the dock left alone
// while the battery charges, and what a poll does when the dock fails or the
// monitor stops under it.
#include "src/R830-charging-monitor.h"

#include "helper_printer.h"
#include "helpers.h"
#include "platform/hid_dev.h"
#include "platform/power_dev.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/printer-test.h"

#include <atomic>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

namespace {

class ChargingMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(d_.ok());
        ASSERT_TRUE(d_.attach());
    }
    int charging() const { return d_.power->host_charging(); }
    PrinterDock d_;
};

TEST_F(ChargingMonitor, AnswersAreDebouncedIntoDockedAndCharging)
{
    // Each status request waits until the test lets it through, so the flags
    // are read between polls.
    d_.dock->set_gate(SimDock::Gate::Write);
    d_.dock->script(std::vector<bool>(20, true));
    init_hid_serial_printer_handlers();
    struct {
        int poll;
        int docked;
        int charging; // the last host-charging switch, -1 none yet
        int changed;  // a printer status change raised since the last step
    } steps[] = {{1, 0, -1, 0}, {4, 0, -1, 0}, {5, 1, -1, 0}, {19, 1, -1, 0}, {20, 1, 1, 1}};
    int done = 0;
    for (const auto &s : steps) {
        set_printer_status_change_flag(0);
        d_.dock->pass(s.poll - done);
        done = s.poll;
        ASSERT_TRUE(d_.dock->wait_closes(s.poll, 10000)) << s.poll;
        EXPECT_EQ(is_hid_serial_printer_docked(), s.docked) << s.poll;
        EXPECT_EQ(charging(), s.charging) << s.poll;
        EXPECT_EQ(printer_status_available(), s.changed) << s.poll;
    }
    // The dock runs out of charge: the charger stops, the dock is asked again,
    // and one answer without the printer clears both at once.
    d_.dock->set_battery(0);
    set_printer_status_change_flag(0);
    d_.dock->pass();
    ASSERT_TRUE(d_.dock->wait_closes(21, 10000));
    EXPECT_EQ(is_hid_serial_printer_docked(), 0);
    EXPECT_EQ(printer_status_available(), 1);
    EXPECT_EQ(d_.power->host_charging_log(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(d_.printer().line_enabled());
}

// Only byte 10 of the dock's answer counts: a dock that echoes the request
// in byte 0 and one that leaves byte 0 alone are both read as docked.
TEST_F(ChargingMonitor, OnlyByteTenOfTheAnswerCounts)
{
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "byte 0 echoed" : "byte 0 left alone");
        ASSERT_EQ(stop_charging_monitor(), 0);
        reset_status_flags();
        d_.dock->set_echo(echo);
        const int answers = d_.dock->counts().answers;
        ASSERT_TRUE(d_.start_docked());
        EXPECT_GE(d_.dock->counts().answers, answers + 5);
        std::string answer;
        for (const auto &report : d_.dock->reports())
            if (report.rfind("in ", 0) == 0)
                answer = report;
        EXPECT_EQ(answer.substr(0, 5), echo ? "in 80" : "in 00");
    }
}

TEST_F(ChargingMonitor, WhileTheBatteryChargesTheDockIsLeftAlone)
{
    ASSERT_TRUE(d_.start_docked());
    ASSERT_TRUE(eventually([&] { return charging() == 1; }));
    EXPECT_TRUE(d_.printer().line_enabled());
    int opens = d_.dock->counts().opens;
    int reads = d_.power->count(POWER_IOC_READ_RECORD);
    ASSERT_TRUE(eventually([&] { return d_.power->count(POWER_IOC_READ_RECORD) >= reads + 3; }));
    EXPECT_EQ(d_.dock->counts().opens, opens);
    EXPECT_EQ(is_hid_serial_printer_docked(), 1);
    // A stop forgets the printer's power: once started again the monitor
    // asks the dock before it trusts the charger.
    ASSERT_EQ(stop_charging_monitor(), 0);
    ASSERT_EQ(schedule_charging_monitor(), 0);
    EXPECT_TRUE(eventually([&] { return d_.dock->counts().opens > opens; }));
}

TEST_F(ChargingMonitor, ADockThatFailsClearsTheDockAndPulsesCharging)
{
    struct {
        const char *name;
        SimDock::Fault fault;
    } cases[] = {
        {"open", SimDock::Fault::Open},
        {"write", SimDock::Fault::Write},
        {"read", SimDock::Fault::Read},
        {"garbled answer", SimDock::Fault::Garbled},
        {"silence", SimDock::Fault::Silent},
    };
    ASSERT_TRUE(d_.start_docked());
    for (const auto &c : cases) {
        d_.dock->set_fault(SimDock::Fault::None);
        ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 1; })) << c.name;
        size_t before = d_.power->host_charging_log().size();
        d_.dock->set_fault(c.fault);
        ASSERT_TRUE(eventually([&] { return d_.power->host_charging_log().size() >= before + 3; }))
            << c.name;
        auto log = d_.power->host_charging_log();
        EXPECT_EQ(std::vector<int>(log.begin() + (long)before, log.begin() + (long)before + 3),
                  (std::vector<int>{0, 1, 0}))
            << c.name;
        EXPECT_EQ(is_hid_serial_printer_docked(), 0) << c.name;
    }
}

// A dock that never answers holds a poll, and the printer with it, for the
// read's time limit only, and the failed poll clears the docked state. So a
// print's result depends on which comes first: one that found the printer
// docked waits behind the poll and then prints (a failed poll leaves the
// printer line as it was); one that asks after the poll failed answers
// undocked and sends nothing. Each order is set up in turn: the poll is held
// at the dock until the print has looked, or the print starts once the failed
// poll has closed the dock.
TEST_F(ChargingMonitor, ASilentDockFailsOnlyPrintsThatAskAfterThePoll)
{
    static std::atomic<bool> print_found_docked{false};
    struct {
        const char *name;
        bool print_asks_first;
        int result;
        bool printed;
    } cases[] = {
        {"the print asks while the poll waits for the dock", true, PRINT_OK, true},
        {"the print asks after the poll failed", false, PRINT_FAILED, false},
    };
    ASSERT_TRUE(d_.start_docked());
    printer_job_step = [](const char *step) {
        if (strcmp(step, "docked") == 0)
            print_found_docked = true;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        d_.dock->set_fault(SimDock::Fault::None);
        ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 1; }));
        ASSERT_TRUE(d_.printer().wait_quiet(10000));
        d_.printer().clear_counts();
        print_found_docked = false;
        // The next poll waits at the dock, before its request, holding the
        // printer device lock.
        d_.dock->set_gate(SimDock::Gate::Write);
        ASSERT_TRUE(d_.dock->wait_held(10000));
        const int closes = d_.dock->counts().closes;
        d_.dock->set_fault(SimDock::Fault::Silent);
        auto start_print = [] {
            return std::async(std::launch::async, [] { return print_text("SILENT", 0); });
        };
        std::future<int> print;
        if (c.print_asks_first) {
            print = start_print();
            ASSERT_TRUE(eventually([] { return print_found_docked.load(); }));
        }
        d_.dock->set_gate(SimDock::Gate::None); // the held poll asks the silent dock
        if (!c.print_asks_first) {
            ASSERT_TRUE(d_.dock->wait_closes(closes + 1, 10000)) << "the poll did not end";
            print = start_print();
        }
        ASSERT_EQ(print.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the print waits for the dock";
        EXPECT_EQ(print.get(), c.result);
        EXPECT_EQ(is_hid_serial_printer_docked(), 0) << "the poll did not fail";
        ASSERT_TRUE(d_.printer().wait_quiet(10000));
        SimPrinter::Counts counts = d_.printer().counts();
        EXPECT_EQ(counts.rows > 0, c.printed);
        EXPECT_EQ(counts.bytes > 0, c.printed);
        EXPECT_EQ(counts.rows_not_drawn, 0);
    }
    printer_job_step = nullptr;
    d_.dock->set_fault(SimDock::Fault::None);
}

// Standby switches host charging on after stopping the monitor; a poll that
// was waiting for the dock then must not switch it off again.
TEST_F(ChargingMonitor, APollHeldAcrossStandbyLeavesChargingOn)
{
    ASSERT_TRUE(d_.start_docked());
    d_.dock->set_gate(SimDock::Gate::Read);
    ASSERT_TRUE(d_.dock->wait_held(10000));
    int closes = d_.dock->counts().closes;
    EXPECT_EQ(R830_prepare_standby(), 0);
    // The held read runs out of time: a failed poll.
    ASSERT_TRUE(d_.dock->wait_closes(closes + 1, 10000));
    EXPECT_EQ(charging(), 1);
    EXPECT_EQ(is_charging_monitor_active(), 0);
    d_.dock->set_gate(SimDock::Gate::None);
    EXPECT_EQ(R830_resume_from_standby(), 0);
    EXPECT_EQ(is_charging_monitor_active(), 1);
}

// A poll whose request was still waiting at the dock when the monitor
// stopped for standby leaves what standby set, whatever the dock answers.
TEST_F(ChargingMonitor, AnAnswerAfterAStopChangesNothing)
{
    ASSERT_TRUE(d_.start_docked());
    ASSERT_TRUE(eventually([&] { return charging() == 1; }));
    d_.dock->set_gate(SimDock::Gate::Write);
    d_.dock->set_battery(0); // the charger stops: the next poll asks the dock
    ASSERT_TRUE(d_.dock->wait_held(10000));
    const int closes = d_.dock->counts().closes;
    const int answers = d_.dock->counts().answers;
    EXPECT_EQ(R830_prepare_standby(), 0);
    d_.dock->pass(); // answered: no printer
    ASSERT_TRUE(d_.dock->wait_closes(closes + 1, 10000));
    EXPECT_EQ(d_.dock->counts().answers, answers + 1) << "the dock did not answer";
    EXPECT_EQ(charging(), 1);
    EXPECT_TRUE(d_.printer().line_enabled());
    d_.dock->set_gate(SimDock::Gate::None);
}

// One report each way through the transfers without a time limit; a read
// the dock never answers waits until the dock is gone and then fails (a read
// with a time limit would have come back empty).
TEST_F(ChargingMonitor, NewWriteAndReadMoveOneReportEachWithoutTimeLimit)
{
    vqx_hid *dock = vqx_hid_open(DOCK_VENDOR, DOCK_PRODUCT_ID);
    ASSERT_NE(dock, nullptr);
    uint8_t request[DOCK_REPORT_BYTES] = {0x80};
    EXPECT_EQ(hid_new_write(dock, request, sizeof request), DOCK_REPORT_BYTES);
    uint8_t answer[DOCK_REPORT_BYTES] = {};
    EXPECT_EQ(hid_new_read(dock, answer, sizeof answer), DOCK_REPORT_BYTES);
    EXPECT_EQ(answer[10], 0x04);
    EXPECT_EQ(d_.dock->counts().status_requests, 1);
    EXPECT_EQ(d_.dock->counts().reads_without_limit, 1);

    d_.dock->set_gate(SimDock::Gate::Read);
    auto unanswered = std::async(std::launch::async, [dock] {
        uint8_t report[DOCK_REPORT_BYTES];
        return hid_new_read(dock, report, sizeof report);
    });
    ASSERT_TRUE(d_.dock->wait_held(10000));
    ASSERT_TRUE(d_.detach());
    EXPECT_EQ(unanswered.get(), -1);
    EXPECT_EQ(hid_new_write(dock, request, sizeof request), -1);
    vqx_hid_close(dock);
}

// A transfer of no bytes is no failure: the write answers the 0 bytes the
// device took.
TEST(HidNewWrite, NoBytesIsNoFailure)
{
    struct Taker : HidConnection {
        int write(const uint8_t *, size_t length) override { return (int)length; }
        int read_timeout(uint8_t *, size_t, int) override { return 0; }
        std::wstring error() const override { return L""; }
    };
    struct Handler : HidHandler {
        std::unique_ptr<HidConnection> open(uint16_t, uint16_t) override
        {
            return std::make_unique<Taker>();
        }
    };
    hid_register(std::make_shared<Handler>());
    vqx_hid *device = vqx_hid_open(DOCK_VENDOR, DOCK_PRODUCT_ID);
    hid_register(nullptr);
    ASSERT_NE(device, nullptr);
    const uint8_t report[1] = {0x80};
    EXPECT_EQ(hid_new_write(device, report, 0), 0);
    vqx_hid_close(device);
}

TEST_F(ChargingMonitor, StartingTwiceStartsOnce)
{
    LogCapture log;
    ASSERT_EQ(init_charging_monitor(), 0);
    EXPECT_EQ(schedule_charging_monitor(), 0);
    EXPECT_EQ(schedule_charging_monitor(), 0);
    std::string text = log.text();
    EXPECT_EQ(text.find("Starting charging monitor."),
              text.rfind("Starting charging monitor."));
    EXPECT_EQ(stop_charging_monitor(), 0);
    EXPECT_EQ(is_charging_monitor_active(), 0);
}

} // namespace
