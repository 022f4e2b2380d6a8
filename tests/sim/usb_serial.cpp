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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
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
    enum What {
        OPEN,
        WRITE,
        CLOSE,
        HOLD,
        HOLD_BEFORE_READ,
        HOLD_BEFORE_TAIL,
        RELEASE,
        SEEN,
        LEFT,
        FORK,
        FILL_END,
        FLOOD,
        CHURN
    } what;
    char host = 0;
    std::string bytes = {};
    size_t count = 0;
};
Act opens(char h) { return {Act::OPEN, h}; }
Act writes(char h, std::string b) { return {Act::WRITE, h, std::move(b)}; }
Act closes(char h) { return {Act::CLOSE, h}; }
Act hold() { return {Act::HOLD}; }
Act hold_before_read() { return {Act::HOLD_BEFORE_READ}; }
Act hold_before_tail() { return {Act::HOLD_BEFORE_TAIL}; }
Act release() { return {Act::RELEASE}; }
Act seen(std::string s) { return {Act::SEEN, 0, std::move(s)}; }
Act left() { return {Act::LEFT}; }
// A child of the process that runs the relay, as the terminal starts a tool:
// until the case ends it holds copies of all the process's descriptors, the
// relay's own hold of the host's port among them (a child holds them so from
// its fork to its exec).
Act forks() { return {Act::FORK}; }
// A host writes a kilobyte at a time, each once the relay has taken the one
// before, until the relay's hands are full of bytes that the terminal's end,
// which the terminal does not read, did not take. The case's seen() and seen
// show these bytes as '@'.
Act fills_the_end(char h) { return {Act::FILL_END, h}; }
// Another process opens and closes the port until more notices came than the
// kernel's queue of them holds (fs.inotify.max_queued_events): the rest are
// lost.
Act floods() { return {Act::FLOOD}; }
// Another process opens and closes the port during each of the relay's next
// n counts of its holders.
Act churns(size_t n) { return {Act::CHURN, 0, {}, n}; }

// Long runs of one byte as "x*1000", so that a case of many bytes shows what
// differs.
std::string runs(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == s[i])
            ++j;
        out += j - i > 8 ? std::string(1, s[i]) + "*" + std::to_string(j - i) : s.substr(i, j - i);
        i = j;
    }
    return out;
}

// The notices the kernel queues for one watcher.
size_t notices_queued_at_most()
{
    FILE *f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    unsigned long n = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &n) != 1)
            n = 0;
        fclose(f);
    }
    return n;
}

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
    std::string filled; // by fills_the_end()
    auto with_filled = [&](std::string s) {
        const size_t at = s.find('@');
        return at == std::string::npos ? s : s.replace(at, 1, filled);
    };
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
        case Act::HOLD_BEFORE_TAIL:
            ASSERT_TRUE(hold_->hold_before_tail());
            break;
        case Act::FILL_END: {
            const std::string kilobyte(1024, 'x');
            for (size_t part = kilobyte.size(); part > 0;) {
                ASSERT_LT(filled.size(), 1u << 20) << "the terminal's end took a mebibyte";
                ASSERT_TRUE(raw_echo::write_all(hosts_[a.host], (const uint8_t *)kilobyte.data(),
                                                part));
                filled.append(part, 'x');
                ASSERT_TRUE(wait_until(
                    [&] { return cable_->taken_for_device() == filled.size(); }, 10000));
                ASSERT_TRUE(hold_->hold());
                const size_t in_hands = filled.size() - cable_->carried_to_device();
                ASSERT_TRUE(hold_->let_go());
                part = std::min(kilobyte.size(), c.relay_buffer - in_hands);
            }
            break;
        }
        case Act::FLOOD: {
            const size_t most = notices_queued_at_most();
            ASSERT_GT(most, 0u);
            for (size_t i = 0; i < most; ++i) { // two notices each
                const int q = open(cable_->host_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                ASSERT_GE(q, 0);
                close(q);
            }
            break;
        }
        case Act::CHURN:
            hold_->at_counts((unsigned)a.count, [path = cable_->host_path()] {
                const int q = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (q >= 0)
                    close(q);
            });
            break;
        case Act::RELEASE:
            ASSERT_TRUE(hold_->let_go());
            break;
        case Act::SEEN:
            ASSERT_EQ(runs(device_.wait_seen(with_filled(a.bytes).size())),
                      runs(with_filled(a.bytes)));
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
    EXPECT_EQ(runs(device_.wait_seen(with_filled(c.seen).size())), runs(with_filled(c.seen)));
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
        // A host that came, wrote and left while the relay was kept from
        // looking, between the host before it and the next: whose bytes wait
        // cannot be told, and none is heard as the next host's.
        HostsCase{"OfAHostThatCameAndWentBeforeTheNextAreHeardByNoOne",
                  SIM_USB_RELAY_BUFFER,
                  {opens('P'), writes('P', "p1"), seen("p1"), hold(), closes('P'), opens('A'),
                   writes('A', "a1"), closes('A'), opens('B'), release(), left(),
                   writes('B', "b2")},
                  "p1|b2"},
        // The same with nobody after it: its bytes are not taken for the
        // beginning of the next host's.
        HostsCase{"OfAHostThatCameAndWentWithNobodyAfterAreHeardByNoOne",
                  SIM_USB_RELAY_BUFFER,
                  {opens('P'), writes('P', "p1"), seen("p1"), hold(), closes('P'), opens('A'),
                   writes('A', "a1"), closes('A'), release(), left(), opens('B'),
                   writes('B', "b1")},
                  "p1|b1"},
        // More notices than the kernel queues came while the relay was kept
        // from looking: what happened is not known, and nothing waiting goes
        // on.
        HostsCase{"NothingWaitingGoesOnWhenNoticesWereLost",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), writes('A', "a1"), seen("a1"), hold(), writes('A', "a2"),
                   closes('A'), floods(), release(), left(), opens('B'), writes('B', "b1")},
                  "a1|b1"},
        // Hosts came and went during each of the relay's counts of the
        // port's holders, as many as it makes: it gives up, and nothing
        // waiting goes on. One count fewer and it would have carried a2.
        HostsCase{"NothingWaitingGoesOnWhenTheCountGivesUp",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), writes('A', "a1"), seen("a1"), hold(), writes('A', "a2"),
                   closes('A'), churns(4), release(), left(), opens('B'), writes('B', "b1")},
                  "a1|b1"},
        // The next host opened the port while the relay read off the leaving
        // host's last bytes: what it read may be of both, and goes.
        HostsCase{"ReadOffWhileTheNextHostOpenedAreDropped",
                  SIM_USB_RELAY_BUFFER,
                  {opens('A'), writes('A', "a1"), seen("a1"), hold(), writes('A', "a2"),
                   closes('A'), hold_before_tail(), opens('B'), writes('B', "b1"), release(),
                   left(), writes('B', "b2")},
                  "a1|b2"},
        // A leaving host's bytes wait for a terminal that has not read the
        // host's earlier ones, past what its end holds: they all come before
        // the leaving. (Large hands: the kernel makes room in the end on its
        // own for a while after a write to it failed.)
        HostsCase{"PastWhatTheTerminalsEndHoldsComeBeforeTheLeaving",
                  4 * SIM_USB_RELAY_BUFFER,
                  {opens('A'), fills_the_end('A'), hold(), writes('A', "a2"), closes('A'),
                   release()},
                  "@a2|"},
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
// the leaving finds nothing of it. The next host then reads its own. Three
// places hold such bytes: the host's port; once the port is full, the
// relay's own hands; once those are full too, the terminal's end. A pulled
// cable leaves nothing of them either.
// The farthest place the terminal's bytes for a host fill.
enum class Reach { PORT, HANDS, END };

class Filling : public Relay {
protected:
    // What host fd reads until n bytes came, or 10 s passed.
    static std::string host_reads(int fd, size_t n)
    {
        std::string got;
        wait_until(
            [&] {
                char part[4096];
                ssize_t r = read(fd, part, sizeof part);
                if (r > 0)
                    got.append(part, (size_t)r);
                return got.size() >= n;
            },
            10000);
        return got;
    }
    // The terminal writes for host a until the bytes reach where, and the
    // places before it are full: the host's port, the relay's hands and the
    // terminal's end. The relay is looked at between two of its turns.
    void fill(int a, Reach where)
    {
        if (where == Reach::PORT) {
            ASSERT_EQ(write(device_.fd(), "for A", 5), 5);
            int waiting = 0;
            ASSERT_TRUE(wait_until(
                [&] { return ioctl(a, FIONREAD, &waiting) == 0 && waiting == 5; }, 10000));
            return;
        }
        // A kilobyte at a time, each once the relay has taken the one before,
        // until the relay's hands are full of bytes A's full port did not
        // take (it has then taken all the terminal wrote).
        const std::string kilobyte(1024, 'A');
        uint64_t written = 0;
        for (size_t part = kilobyte.size();;) {
            ASSERT_LT(written, 1u << 20) << "the host's port took a mebibyte";
            ASSERT_EQ(write(device_.fd(), kilobyte.data(), part), (ssize_t)part);
            written += part;
            ASSERT_TRUE(wait_until([&] { return cable_->taken_for_host() == written; }, 10000));
            ASSERT_TRUE(hold_->hold());
            const uint64_t in_hands = written - cable_->carried_to_host();
            ASSERT_TRUE(hold_->let_go());
            if (in_hands == SIM_USB_RELAY_BUFFER)
                break;
            part = in_hands > 0 ? std::min<size_t>(kilobyte.size(), SIM_USB_RELAY_BUFFER - in_hands)
                                : kilobyte.size();
        }
        if (where == Reach::END) { // the relay has no room for it
            ASSERT_EQ(write(device_.fd(), kilobyte.data(), kilobyte.size()), 1024);
        }
    }
};

struct UnreadCase {
    const char *name;
    Reach reach;
    bool pulled; // the cable is pulled and plugged, not the port closed
};

class Unread : public Filling, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(Unread, WhatWaitedForAHostThatLeftNeverReachesTheNext)
{
    const UnreadCase &c = GetParam();
    int b = -1, waiting_for_b = -1;
    while_leaving_ = [&] {
        b = raw_echo::open_raw(cable_->host_path());
        ioctl(b, FIONREAD, &waiting_for_b);
    };
    ASSERT_NO_FATAL_FAILURE(start());
    int a = raw_echo::open_raw(cable_->host_path());
    ASSERT_GE(a, 0);
    ASSERT_NO_FATAL_FAILURE(fill(a, c.reach));
    if (c.pulled) {
        // The next host opens the new port once the cable is back, and the
        // terminal opens its end anew, as after a hang-up.
        hosts_['A'] = a;
        ASSERT_EQ(cable_->pull(), 0);
        ASSERT_EQ(cable_->plug(), 0);
        ASSERT_TRUE(device_.open_at(cable_->device_path()));
        b = raw_echo::open_raw(cable_->host_path());
        ASSERT_EQ(ioctl(b, FIONREAD, &waiting_for_b), 0);
    } else {
        close(a);
        ASSERT_TRUE(wait_until([&] { return device_.leavings() == 1; }, 10000));
    }
    hosts_['B'] = b;
    ASSERT_GE(b, 0);
    EXPECT_EQ(waiting_for_b, 0);

    ASSERT_EQ(write(b, "b1", 2), 2);
    ASSERT_EQ(device_.wait_seen(c.pulled ? 2 : 3), c.pulled ? "b1" : "|b1");
    ASSERT_EQ(write(device_.fd(), "for B", 5), 5);
    const std::string got = host_reads(b, 5);
    EXPECT_EQ(got.size() > 40 ? got.substr(0, 40) + "..." : got, "for B");
}

INSTANTIATE_TEST_SUITE_P(
    Relay, Unread,
    ::testing::Values(UnreadCase{"InItsPort", Reach::PORT, false},
                      UnreadCase{"InTheRelaysHandsToo", Reach::HANDS, false},
                      UnreadCase{"InTheTerminalsEndToo", Reach::END, false},
                      UnreadCase{"InTheRelaysHandsWhenTheCableIsPulled", Reach::HANDS, true}),
    [](const auto &i) { return std::string(i.param.name); });

// An ending terminal waits for its last words to reach the host's port, and
// no longer: the wait ends once they are there, whether or not the host reads
// them, or once no host holds the port. Until then a short wait ends with the
// words undelivered (the relay held, or the host's port and the relay's hands
// full, so that nothing moves); the wait after it is given far more time than
// the case allows it.
struct LastWordsCase {
    const char *name;
    enum Ending { REACH_THE_PORT, HOST_READS, HOST_LEAVES, NO_HOST } ending;
};

class LastWords : public Filling, public ::testing::WithParamInterface<LastWordsCase> {};

TEST_P(LastWords, TheWaitEndsOnItsEvent)
{
    const LastWordsCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    int h = -1;
    if (c.ending != LastWordsCase::NO_HOST) {
        h = hosts_['H'] = raw_echo::open_raw(cable_->host_path());
        ASSERT_GE(h, 0);
        // Taken for a host before the words come.
        ASSERT_EQ(write(h, "h1", 2), 2);
        ASSERT_EQ(device_.wait_seen(2), "h1");
    }
    switch (c.ending) {
    case LastWordsCase::REACH_THE_PORT:
    case LastWordsCase::HOST_READS:
        ASSERT_TRUE(hold_->hold());
        ASSERT_EQ(write(device_.fd(), "bye", 3), 3);
        EXPECT_EQ(cable_->flush_to_host(50), -1) << "the wait ended with the words undelivered";
        break;
    case LastWordsCase::HOST_LEAVES:
        ASSERT_NO_FATAL_FAILURE(fill(h, Reach::HANDS));
        EXPECT_EQ(cable_->flush_to_host(50), -1) << "the wait ended with the words undelivered";
        break;
    case LastWordsCase::NO_HOST:
        ASSERT_NO_FATAL_FAILURE(fill(-1, Reach::END));
        break;
    }
    auto flushed = std::async(std::launch::async, [this] { return cable_->flush_to_host(15000); });
    if (c.ending == LastWordsCase::HOST_LEAVES) {
        ASSERT_EQ(close(h), 0);
        hosts_['H'] = -1;
    } else if (c.ending != LastWordsCase::NO_HOST) {
        ASSERT_TRUE(hold_->let_go());
    }
    if (c.ending == LastWordsCase::HOST_READS) {
        ASSERT_EQ(host_reads(h, 3), "bye");
    }
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "still waiting 5 s after the event";
    EXPECT_EQ(flushed.get(), 0);
    if (c.ending == LastWordsCase::REACH_THE_PORT) {
        int waiting = 0;
        EXPECT_EQ(ioctl(h, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 3) << "the words are not in the host's port";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flush, LastWords,
    ::testing::Values(LastWordsCase{"TheyReachASilentHostsPort", LastWordsCase::REACH_THE_PORT},
                      LastWordsCase{"TheHostReadsThem", LastWordsCase::HOST_READS},
                      LastWordsCase{"TheHostLeavesThemUndelivered", LastWordsCase::HOST_LEAVES},
                      LastWordsCase{"NoHostHoldsThePort", LastWordsCase::NO_HOST}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
