// The simulated cable's relay as hosts that come and go use it: whose bytes
// the terminal reads before a host's leaving is reported and whose after, what
// the relay drops when it cannot tell, and what the terminal wrote for a host
// that left. The relay is held at a step of its turn, as a stopped simulator
// is held, so that it finds at once all the hosts did meanwhile.
#include "sim/sim_usb_serial.h"

#include "bench/raw_echo.h"
#include "helper_process.h"
#include "helper_relay_hold.h"
#include "sim/simroot.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The terminal's end as the serial worker reads it: the bytes in the order
// they came, and '|' where a host's leaving was reported -- what the end held
// then is read first, as the worker does.
class DeviceEnd {
public:
    ~DeviceEnd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool open_at(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    // On the relay's thread.
    void left()
    {
        std::lock_guard<std::mutex> g(m_);
        take_locked();
        seen_ += '|';
        ++leavings_;
    }
    int leavings()
    {
        std::lock_guard<std::mutex> g(m_);
        return leavings_;
    }
    // Waits until n characters came: what came.
    std::string wait_seen(size_t n)
    {
        std::string s;
        wait_until(
            [&] {
                std::lock_guard<std::mutex> g(m_);
                take_locked();
                s = seen_;
                return s.size() >= n;
            },
            10000);
        return s;
    }

private:
    void take_locked()
    {
        char part[4096];
        ssize_t n;
        while ((n = read(fd_, part, sizeof part)) > 0)
            seen_.append(part, (size_t)n);
    }
    int fd_ = -1;
    std::mutex m_;
    std::string seen_;
    int leavings_ = 0;
};

class Relay : public ::testing::Test {
protected:
    void start(size_t relay_buffer = SIM_USB_RELAY_BUFFER)
    {
        ASSERT_TRUE(root_.ok());
        cable_.emplace(nullptr, relay_buffer);
        cable_->on_cable_event([](uint8_t) {});
        ASSERT_EQ(cable_->start(), 0);
        ASSERT_TRUE(device_.open_at(cable_->device_path()));
        cable_->on_host_event([this](uint8_t) {
            if (while_leaving_)
                while_leaving_();
            device_.left();
        });
        hold_.emplace(*cable_);
    }
    void TearDown() override
    {
        hold_.reset();
        cable_.reset();
        for (auto &h : hosts_)
            if (h.second >= 0)
                close(h.second);
    }

    DeviceEnd device_;
    // Run on the relay's thread as each leaving is reported (set before start).
    std::function<void()> while_leaving_;
    SimRoot root_;
    std::map<char, int> hosts_;
    std::optional<SimUsbSerial> cable_;
    std::optional<RelayHold> hold_;
};

// One act of a case: a host opens the port, writes or closes it; the relay is
// held or let go; the test waits until the terminal has seen so much, or a
// leaving.
struct Act {
    enum What { OPEN, WRITE, CLOSE, HOLD, HOLD_BEFORE_READ, RELEASE, SEEN, LEFT, FORK } what;
    char host = 0;
    std::string bytes = {};
};
Act opens(char h) { return {Act::OPEN, h}; }
Act writes(char h, std::string b) { return {Act::WRITE, h, std::move(b)}; }
Act closes(char h) { return {Act::CLOSE, h}; }
Act hold() { return {Act::HOLD}; }
Act hold_before_read() { return {Act::HOLD_BEFORE_READ}; }
Act release() { return {Act::RELEASE}; }
Act seen(std::string s) { return {Act::SEEN, 0, std::move(s)}; }
Act left() { return {Act::LEFT}; }
// A child of the process that runs the relay, as the terminal starts a tool:
// until the case ends it holds copies of all the process's descriptors, the
// relay's own hold of the host's port among them (a child holds them so from
// its fork to its exec).
Act forks() { return {Act::FORK}; }

// Children of forks(): each waits for its pipe to close, then ends.
class Children {
public:
    ~Children()
    {
        for (auto [pid, pipe_end] : children_) {
            close(pipe_end);
            waitpid(pid, nullptr, 0);
        }
    }
    bool fork_one()
    {
        int p[2];
        if (pipe(p) != 0)
            return false;
        const pid_t pid = fork();
        if (pid == 0) {
            char c;
            close(p[1]);
            while (read(p[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(p[0]);
        if (pid < 0) {
            close(p[1]);
            return false;
        }
        children_.push_back({pid, p[1]});
        return true;
    }

private:
    std::vector<std::pair<pid_t, int>> children_;
};

struct HostsCase {
    const char *name;
    size_t relay_buffer;
    std::vector<Act> acts;
    std::string seen; // what the terminal reads, '|' for each leaving
};

class Hosts : public Relay, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(Hosts, TheTerminalReadsEachHostsBytesOnItsSideOfTheLeaving)
{
    const HostsCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.relay_buffer));
    Children children;
    int leavings = 0;
    for (const Act &a : c.acts) {
        switch (a.what) {
        case Act::OPEN:
            hosts_[a.host] = raw_echo::open_raw(cable_->host_path());
            ASSERT_GE(hosts_[a.host], 0);
            break;
        case Act::WRITE:
            ASSERT_TRUE(raw_echo::write_all(hosts_[a.host], (const uint8_t *)a.bytes.data(),
                                            a.bytes.size()));
            break;
        case Act::CLOSE:
            ASSERT_EQ(close(hosts_[a.host]), 0);
            hosts_[a.host] = -1;
            break;
        case Act::HOLD:
            ASSERT_TRUE(hold_->hold());
            break;
        case Act::HOLD_BEFORE_READ:
            ASSERT_TRUE(hold_->hold_before_read());
            break;
        case Act::RELEASE:
            ASSERT_TRUE(hold_->let_go());
            break;
        case Act::SEEN:
            ASSERT_EQ(device_.wait_seen(a.bytes.size()), a.bytes);
            break;
        case Act::FORK:
            ASSERT_TRUE(children.fork_one());
            break;
        case Act::LEFT:
            ++leavings;
            ASSERT_TRUE(wait_until([&] { return device_.leavings() >= leavings; }, 10000));
            break;
        }
    }
    EXPECT_EQ(device_.wait_seen(c.seen.size()), c.seen);
}

const std::string kBeyondTheBuffer(3000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, Hosts,
    ::testing::Values(
        // A host's last bytes, its close, the next host's open and block, all
        // before the relay looks: whose bytes wait cannot be told, so none
        // goes on, and the next host is heard when it sends again.
        HostsCase{"QueuedBeforeTheRelayLooksAreDroppedWhenTheyMayBeOfBoth",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), writes('A', "a1"), seen("a1"), hold(), writes('A', "a2"),
                   closes('A'), opens('B'), writes('B', "b1"), release(), left(),
                   writes('B', "b2")},
                  "a1|b2"},
        // The same with the relay held after it took the notice of the last
        // write, before it reads: what it reads then is not the leaving
        // host's alone.
        HostsCase{"ReadWhileTheNextHostOpenedAreDropped",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), writes('A', "a1"), seen("a1"), hold(), writes('A', "a2"),
                   hold_before_read(), closes('A'), opens('B'), writes('B', "b1"), release(),
                   left(), writes('B', "b2")},
                  "a1|b2"},
        // The leaving host's bytes were all taken: what waits is the next
        // host's, heard after the leaving.
        HostsCase{"TheNextHostsAfterAllTheLeavingHostsWereTaken",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), hold(), writes('A', "a1"), release(), seen("a1"), hold(),
                   closes('A'), opens('B'), writes('B', "b1"), release()},
                  "a1|b1"},
        // A host that opens and closes the port without a word (stty) before
        // the next host: the next host's bytes are its own.
        HostsCase{"AfterAHostThatWroteNothing",
                  SIM_USB_RELAY_BUFFER,
                  {hold(), opens('S'), closes('S'), opens('B'), writes('B', "b1"), release()},
                  "|b1"},
        // No next host: the leaving host's bytes all come before its leaving.
        HostsCase{"ALeavingHostsLastBytesComeBeforeItsLeaving",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), hold(), writes('A', "a1"), closes('A'), release()},
                  "a1|"},
        // More than the relay's buffer holds waits when the host leaves: all
        // of it comes before the leaving.
        HostsCase{"MoreThanTheRelaysBufferComesBeforeTheLeaving",
                  1024,
                  {opens('A'), hold(), writes('A', kBeyondTheBuffer), closes('A'), release()},
                  kBeyondTheBuffer + "|"},
        // A host's close while a child of the terminal's process holds a copy
        // of the relay's own descriptor (the child forked before the host
        // came, so it holds none of the host's): the child is no host, the
        // close is the host's leaving, and the next host is heard after it.
        HostsCase{"AChildOfTheTerminalHoldsNoHostsPlace",
                  SIM_USB_RELAY_BUFFER,
                  {forks(), opens('A'), writes('A', "a1"), seen("a1"), closes('A'), left(),
                   opens('B'), writes('B', "b1")},
                  "a1|b1"},
        // A process that opens the port while a host holds it is of that host:
        // no leaving between their bytes.
        HostsCase{"AnOpenWhileTheHostHoldsThePortIsTheSameHost",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), hold(), writes('A', "a1"), opens('B'), writes('B', "b1"),
                   closes('A'), release(), seen("a1b1"), closes('B')},
                  "a1b1|"}),
    [](const ::testing::TestParamInfo<HostsCase> &i) { return std::string(i.param.name); });

// What the terminal wrote for a host and the host did not read never reaches
// the host that opens the port next: it is gone before the leaving is
// reported, so a host that opens the port as soon as the terminal learns of
// the leaving finds nothing of it. The next host then reads its own. Two
// places hold such bytes: the host's port, and, once the port is full, the
// relay's own hands.
struct UnreadCase {
    const char *name;
    bool past_the_port; // the terminal wrote more than the host's port holds
};

class Unread : public Relay, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(Unread, WhatWaitedForAHostThatLeftNeverReachesTheNext)
{
    int b = -1, waiting_for_b = -1;
    while_leaving_ = [&] {
        b = raw_echo::open_raw(cable_->host_path());
        ioctl(b, FIONREAD, &waiting_for_b);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    int a = raw_echo::open_raw(cable_->host_path());
    ASSERT_GE(a, 0);
    if (!GetParam().past_the_port) {
        ASSERT_EQ(write(device_.fd(), "for A", 5), 5);
        int waiting = 0;
        ASSERT_TRUE(wait_until(
            [&] { return ioctl(a, FIONREAD, &waiting) == 0 && waiting == 5; }, 10000));
    } else {
        // A kilobyte at a time, each once the relay has taken the one before,
        // until the relay, seen between two of its turns, holds bytes A's
        // full port did not take: it has then taken all the terminal wrote.
        const std::string kilobyte(1024, 'A');
        uint64_t written = 0;
        for (bool full = false; !full;) {
            ASSERT_LT(written, 1u << 20) << "the host's port took a mebibyte";
            ASSERT_EQ(write(device_.fd(), kilobyte.data(), kilobyte.size()), 1024);
            written += 1024;
            ASSERT_TRUE(wait_until([&] { return cable_->taken_for_host() == written; }, 10000));
            ASSERT_TRUE(hold_->hold());
            full = cable_->carried_to_host() < written;
            ASSERT_TRUE(hold_->let_go());
        }
        ASSERT_GT(written - cable_->carried_to_host(), 0u);
    }
    close(a);
    ASSERT_TRUE(wait_until([&] { return device_.leavings() == 1; }, 10000));
    hosts_['B'] = b;
    ASSERT_GE(b, 0);
    EXPECT_EQ(waiting_for_b, 0);

    ASSERT_EQ(write(b, "b1", 2), 2);
    ASSERT_EQ(device_.wait_seen(3), "|b1");
    ASSERT_EQ(write(device_.fd(), "for B", 5), 5);
    std::string got;
    ASSERT_TRUE(wait_until(
        [&] {
            char part[4096];
            ssize_t n = read(b, part, sizeof part);
            if (n > 0)
                got.append(part, (size_t)n);
            return got.size() >= 5;
        },
        10000));
    EXPECT_EQ(got.size() > 40 ? got.substr(0, 40) + "..." : got, "for B");
}

INSTANTIATE_TEST_SUITE_P(Relay, Unread,
                         ::testing::Values(UnreadCase{"InItsPort", false},
                                           UnreadCase{"InTheRelaysHandsToo", true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
