/*
 * The simulated printer dock (see sim_dock.h).
 *
 * The dock's state lives in Shared, which the open connections hold too, so a
 * connection outliving an undocking fails cleanly instead of reaching a freed
 * dock. One mutex and one condition guard it; the gate waits on the condition.
 */
#include "sim/sim_dock.h"

#include "sim/sim_power.h"
#include "sim/sim_udev.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// SimDock::open accepts only this pair. The PRODUCT text in dock_event repeats it in hexadecimal
// without leading zeros (4d8/df) and must be changed along with it.
constexpr uint16_t kVendor = 0x04D8;
constexpr uint16_t kProduct = 0x00DF;
constexpr size_t kReport = 16;
constexpr uint8_t kStatusRequest = 0x80;
constexpr uint8_t kPrinterControl = 0x08;
// Index into the dock's answer, while kSetByte and kClearByte index the control report written to
// the dock.
constexpr int kPrinterByte = 10;
constexpr uint8_t kPrinterAttached = 0x04;
constexpr int kSetByte = 11;
constexpr int kClearByte = 12;
constexpr uint8_t kPrinterLine = 0x08;
constexpr size_t kLogLimit = 4096;

/* The device event of the dock's USB device (the product's version last). */
std::vector<std::string> dock_event(const char *action)
{
    return {std::string(action) + "@/devices/platform/usb/1-1", std::string("ACTION=") + action,
            "DEVPATH=/devices/platform/usb/1-1", "SUBSYSTEM=usb", "PRODUCT=4d8/df/101",
            "DEVTYPE=usb_device"};
}

// Two bytes 80 and 0A with direction "out" give "out 80 0A". The buffer holds exactly a space, two
// digits and the terminator.
std::string hex(const char *direction, const uint8_t *data, size_t n)
{
    std::string text = direction;
    char byte[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(byte, sizeof byte, " %02X", data[i]);
        text += byte;
    }
    return text;
}

} // namespace

// Held by shared_ptr from the dock and from each connection, so it lives until the last of them is
// gone. The lock guards all the fields.
struct SimDock::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool attached = false;
    int battery = 100;
    Fault fault = Fault::None;
    bool echo = true;
    Gate gate = Gate::None;
    // How many calls the gate may still let through; held counts the calls waiting at it now.
    int passes = 0;
    int held = 0;
    // Answers set in advance, one used per status answer. When it is empty the battery level
    // decides.
    std::deque<bool> script;
    Counts counts;
    std::deque<std::string> reports;
    // Points into the SimDock, which may die before this struct, so the destructor sets it to
    // nullptr and writers check it.
    SimPrinter *printer = nullptr;

    void log(const std::string &line) /* lock held */
    {
        reports.push_back(line);
        if (reports.size() > kLogLimit)
            reports.pop_front();
    }

    /* Waits at the gate for a call of kind (lock held): true to go on, false
     * when the deadline passed first. */
    bool through_gate(std::unique_lock<std::mutex> &g, Gate kind,
                      std::chrono::steady_clock::time_point deadline)
    {
        if (gate != kind)
            return true;
        // Announced before waiting, so that a test blocked in wait_held learns that the call has
        // arrived.
        held++;
        changed.notify_all();
        // The wait releases the lock and ends on a pass, a changed gate or an undocking. All three
        // give true, so the caller must check attached again afterwards.
        bool passed = changed.wait_until(
            g, deadline, [&] { return passes > 0 || gate != kind || !attached; });
        held--;
        // A pass is used up only if this gate still stands. A call freed because the gate changed
        // leaves the passes alone.
        if (passed && gate == kind && passes > 0)
            passes--;
        return passed;
    }
};

namespace {

/* One open connection to the dock. */
class DockConnection : public HidConnection {
public:
    explicit DockConnection(std::shared_ptr<SimDock::Shared> s) : s_(std::move(s)) {}
    ~DockConnection() override
    {
        std::lock_guard<std::mutex> g(s_->lock);
        // Counted and announced here so that wait_closes can see a connection being dropped.
        s_->counts.closes++;
        s_->changed.notify_all();
    }

    int write(const uint8_t *data, size_t length) override
    {
        std::unique_lock<std::mutex> g(s_->lock);
        // Logged before any check, so refused reports appear in the log too.
        s_->log(hex("out", data, length));
        // Only status requests stop at the gate; printer control reports go straight through.
        // There is no deadline, so the call is held until a pass, a gate change or an undocking.
        if (length >= 1 && data[0] == kStatusRequest)
            s_->through_gate(g, SimDock::Gate::Write, std::chrono::steady_clock::time_point::max());
        if (!s_->attached || s_->fault == SimDock::Fault::Write) {
            error_ = s_->attached ? L"the dock refused the report" : L"the device is gone";
            return -1;
        }
        // This check must precede the reads of bytes 11 and 12 below, which a shorter report would
        // not have.
        if (length != kReport) {
            error_ = L"a report is 16 bytes";
            return -1;
        }
        if (data[0] == kStatusRequest) {
            s_->counts.status_requests++;
            // A flag, not a counter: two requests before a read earn one answer.
            asked_ = true;
        } else if (data[0] == kPrinterControl && s_->printer != nullptr) {
            // The set byte is applied before the clear byte, so a report with the printer bit in
            // both leaves the line disabled.
            if (data[kSetByte] & kPrinterLine)
                s_->printer->set_line_enabled(true);
            if (data[kClearByte] & kPrinterLine)
                s_->printer->set_line_enabled(false);
        }
        return (int)length;
    }

    int read_timeout(uint8_t *data, size_t length, int timeout_ms) override
    {
        // Fixed before the lock is taken, so time spent waiting for the lock and at the gate
        // counts against the caller's timeout. A negative timeout means no limit.
        auto deadline = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                       : std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(timeout_ms);
        std::unique_lock<std::mutex> g(s_->lock);
        if (timeout_ms < 0)
            s_->counts.reads_without_limit++;
        if (!s_->through_gate(g, SimDock::Gate::Read, deadline))
            return 0;
        if (!s_->attached || s_->fault == SimDock::Fault::Read) {
            error_ = s_->attached ? L"the dock's answer failed" : L"the device is gone";
            return -1;
        }
        // With nothing asked, or a silent dock, the read lasts until the deadline and returns 0,
        // or -1 if the dock is undocked meanwhile. Silent leaves asked_ set, so a read after the
        // fault is cleared still answers that request.
        if (!asked_ || s_->fault == SimDock::Fault::Silent) {
            s_->changed.wait_until(g, deadline, [&] { return !s_->attached; });
            return s_->attached ? 0 : -1;
        }
        asked_ = false;
        // The first byte repeats the request code, or is 0 with the echo off; the other bytes
        // start at zero.
        uint8_t answer[kReport] = {s_->echo ? kStatusRequest : uint8_t(0)};
        bool printer = s_->battery > 0;
        // The script overrides the battery. With battery 100 and script {false, true}, the answers
        // say absent, present, and then present again from the battery.
        if (!s_->script.empty()) {
            printer = s_->script.front();
            s_->script.pop_front();
        }
        answer[kPrinterByte] = printer ? kPrinterAttached : 0;
        // Never copies more than the caller's buffer holds. A garbled answer is cut further: a
        // 16-byte buffer gets 7 bytes of A5, a 4-byte buffer gets 4.
        size_t n = std::min(length, kReport);
        if (s_->fault == SimDock::Fault::Garbled) {
            memset(answer, 0xA5, sizeof answer);
            n = std::min<size_t>(n, 7);
        }
        memcpy(data, answer, n);
        s_->counts.answers++;
        s_->log(hex("in", answer, n));
        return (int)n;
    }

    std::wstring error() const override { return error_; }

private:
    std::shared_ptr<SimDock::Shared> s_;
    bool asked_ = false;
    std::wstring error_;
};

} // namespace

SimDock::SimDock(std::shared_ptr<SimPower> power)
    : shared_(std::make_shared<Shared>()), power_(std::move(power))
{
    shared_->printer = &printer_;
}

SimDock::~SimDock()
{
    {
        // The pointer is cleared under the lock before printer_ goes away, so a connection that
        // outlives the dock cannot reach it. Opening the gate lets held calls finish.
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->gate = Gate::None;
        shared_->printer = nullptr;
        shared_->changed.notify_all();
    }
    printer_.disconnect();
}

// Returns 0 when docked (also if it already was), -1 when the printer's line could not be made and
// the dock stays undocked, and 1 when it is docked but the device event failed. why must point to
// a string.
int SimDock::attach(std::string *why)
{
    if (attached())
        return 0;
    if (printer_.connect() != 0) {
        *why = "cannot lay out the printer's line";
        return -1;
    }
    // The line starts disabled; a control report with the printer bit in its set byte enables it.
    printer_.set_line_enabled(false);
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->attached = true;
        if (power_)
            power_->set_dock_charge(shared_->battery > 0);
    }
    // Sent after attached is set and the lock released, so a listener that opens the dock on this
    // event finds it there.
    if (sim_udev_send(dock_event("add")) != 0) {
        *why = std::string("no device event: ") + strerror(errno);
        return 1;
    }
    return 0;
}

int SimDock::detach(std::string *why)
{
    if (!attached())
        return 0;
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->attached = false;
        // Wakes calls held at the gate and reads waiting for an answer, which then fail with -1
        // because attached is already false.
        shared_->changed.notify_all();
        if (power_)
            power_->set_dock_charge(false);
    }
    printer_.disconnect();
    // If the event fails the dock is undocked all the same, and the result is 1.
    if (sim_udev_send(dock_event("remove")) != 0) {
        *why = std::string("no device event: ") + strerror(errno);
        return 1;
    }
    return 0;
}

bool SimDock::attached() const
{
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->attached;
}

void SimDock::set_battery(int percent)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->battery = percent;
    // While undocked the level is only stored; attach applies it to the charge later.
    if (power_ && shared_->attached)
        power_->set_dock_charge(percent > 0);
}

int SimDock::battery() const
{
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->battery;
}

void SimDock::set_fault(Fault fault)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    // Nobody is woken: a read already waiting under Silent keeps waiting until its deadline or an
    // undocking.
    shared_->fault = fault;
}

void SimDock::set_echo(bool on)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->echo = on;
}

void SimDock::script(const std::vector<bool> &answers)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    // Replaces answers not yet used instead of adding to them.
    shared_->script.assign(answers.begin(), answers.end());
}

void SimDock::set_gate(Gate gate)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->gate = gate;
    // Unused passes are dropped, so a new gate holds the first call that reaches it. The wake-up
    // frees calls held at a gate of another kind.
    shared_->passes = 0;
    shared_->changed.notify_all();
}

void SimDock::pass(int n)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    // Passes add up and may be given ahead: after pass(2) with nobody waiting, the next two calls
    // of the gate's kind go through and the third is held.
    shared_->passes += n;
    shared_->changed.notify_all();
}

bool SimDock::wait_held(int timeout_ms)
{
    std::unique_lock<std::mutex> g(shared_->lock);
    // Returns true at once if a call is already held, and false when the time runs out first.
    return shared_->changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                     [&] { return shared_->held > 0; });
}

SimDock::Counts SimDock::counts() const
{
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->counts;
}

bool SimDock::wait_closes(int n, int timeout_ms)
{
    std::unique_lock<std::mutex> g(shared_->lock);
    // n is compared with the total since the dock was made, so a caller waiting for one more close
    // must add the earlier ones.
    return shared_->changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                     [&] { return shared_->counts.closes >= n; });
}

std::vector<std::string> SimDock::reports() const
{
    std::lock_guard<std::mutex> g(shared_->lock);
    return {shared_->reports.begin(), shared_->reports.end()};
}

std::unique_ptr<HidConnection> SimDock::open(uint16_t vendor, uint16_t product)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    // A refused open gives nullptr and is not counted in opens.
    if (vendor != kVendor || product != kProduct || !shared_->attached ||
        shared_->fault == Fault::Open)
        return nullptr;
    shared_->counts.opens++;
    return std::make_unique<DockConnection>(shared_);
}

std::shared_ptr<SimDock> sim_dock_install(std::shared_ptr<SimPower> power)
{
    // The registration and the caller share ownership, so the dock lives until both have let go.
    auto dock = std::make_shared<SimDock>(std::move(power));
    hid_register(dock);
    return dock;
}
