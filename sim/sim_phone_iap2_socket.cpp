/*
 * The simulated phone's iAP2 side on a stream descriptor (see
 * sim_phone_iap2_socket.h).
 */
#include "sim/sim_phone_iap2_socket.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The two directions get different fault sequences from one seed: 1 gives 7920. The result cannot
// equal its input, even when the multiplication wraps at 32 bits.
SimIap2Faults way_back(SimIap2Faults faults)
{
    faults.seed = faults.seed * 7919 + 1;
    return faults;
}

} // namespace

SimPhoneIap2Socket::SimPhoneIap2Socket(int fd, const SimPhoneIap2Options &options,
                                       const SimIap2Faults &faults)
    : fd_(fd), iap1_only_(options.iap1_only), phone_(options), to_phone_(faults),
      to_accessory_(way_back(faults))
{
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Without the pipe both ends stay -1: poll ignores a negative descriptor and wake() skips its
    // write.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

SimPhoneIap2Socket::~SimPhoneIap2Socket()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        wake();
    }
    // Joined before anything is closed, so the thread never polls a closed descriptor. After
    // release() there is no thread left to join and fd_ is -1.
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

// Reaches both kinds of sleeper: the byte ends the thread's poll, the notify makes callers of
// wait_for() and release() test their conditions again.
void SimPhoneIap2Socket::wake()
{
    char byte = 1;
    if (wake_[1] >= 0 && write(wake_[1], &byte, 1) < 0) {
        /* Full: a wake is already pending. */
    }
    changed_.notify_all();
}

void SimPhoneIap2Socket::send_data(const std::vector<uint8_t> &data)
{
    with([&](SimPhoneIap2 &phone) {
        phone.send_data(data.data(), data.size());
        // with() stores the result of f, so the lambda has to return a value.
        return 0;
    });
}

bool SimPhoneIap2Socket::wait_for(const std::function<bool(const SimPhoneIap2 &)> &pred, int ms)
{
    std::unique_lock<std::mutex> hold(lock_);
    // pred runs with the lock held and must not call with() or another locking method here, since
    // std::mutex is not recursive.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(phone_); });
}

bool SimPhoneIap2Socket::closed()
{
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
}

void SimPhoneIap2Socket::stall()
{
    std::lock_guard<std::mutex> hold(lock_);
    stalled_ = true;
    wake();
}

void SimPhoneIap2Socket::shut_input()
{
    std::lock_guard<std::mutex> hold(lock_);
    // The thread then reads end of stream, which run() treats as a closed connection, unless the
    // phone is stalled and no longer looks.
    shutdown(fd_, SHUT_RD);
    wake();
}

int SimPhoneIap2Socket::release(int ms)
{
    {
        std::unique_lock<std::mutex> hold(lock_);
        // ended_ is set however run() exits, so a hang-up also lets this succeed, with a
        // descriptor whose peer is gone.
        if (!changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ended_; }))
            return -1;
    }
    thread_.join();
    int fd = fd_;
    // Ownership passes to the caller; -1 keeps the destructor from closing the descriptor.
    fd_ = -1;
    // Undoes the non-blocking mode set by the constructor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

/* Until the phone's retransmission is due; lock held. */
int SimPhoneIap2Socket::wait_ms()
{
    timestamp due = phone_.deadline();
    if (!timestamp_valid(due))
        return -1;
    int64_t left = timestamp_diff_nsec(due, timestamp_get());
    // Rounded up so that poll does not wake before the deadline: 2.3 ms left gives 2 + 1 = 3. An
    // overdue deadline gives 0, and no deadline gives -1, which waits without limit.
    return left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
}

/* Lock held. False once the accessory closed the connection. */
bool SimPhoneIap2Socket::read_some()
{
    uint8_t buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0) {
        std::vector<uint8_t> carried = to_phone_.carry(buf, static_cast<size_t>(n));
        if (!carried.empty())
            phone_.receive(carried.data(), carried.size());
    }
    return true;
}

/* Lock held. False when the accessory's end is gone. */
bool SimPhoneIap2Socket::write_some()
{
    // The output leaves the phone here, so what the socket does not take must stay in out_. If 60
    // of 100 bytes are sent, out_at_ is 60 and the next call goes on from there.
    std::vector<uint8_t> answer = phone_.take_output();
    if (!answer.empty()) {
        std::vector<uint8_t> carried = to_accessory_.carry(answer.data(), answer.size());
        out_.insert(out_.end(), carried.begin(), carried.end());
    }
    while (out_at_ < out_.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = send(fd_, out_.data() + out_at_, out_.size() - out_at_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0)
            return false;
        out_at_ += static_cast<size_t>(n);
    }
    if (out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
    }
    return true;
}

void SimPhoneIap2Socket::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        bool waiting_out = out_at_ < out_.size();
        /* A stalled phone does not look at its end at all, not even a hang-up. */
        pollfd p[2] = {{stalled_ ? -1 : fd_, static_cast<short>(POLLIN | (waiting_out ? POLLOUT : 0)), 0},
                       {wake_[0], POLLIN, 0}};
        int ms = stalled_ ? -1 : wait_ms();
        // The lock is free only during poll; this is when other threads can reach the phone.
        hold.unlock();
        int ready = poll(p, 2, ms);
        hold.lock();
        if (ready < 0 && errno != EINTR)
            break;
        // Emptied completely, or poll would return at once on every pass.
        if (p[1].revents) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (stopping_ || stalled_)
            continue;
        bool alive = true;
        // A hang-up or error is also handled by reading, so that read_some() reports it.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
            alive = read_some();
        // Asked again after the read, because an acknowledgement just received may have moved or
        // removed the deadline.
        timestamp due = phone_.deadline();
        if (alive && timestamp_valid(due) && timestamp_diff_nsec(due, timestamp_get()) <= 0)
            phone_.on_time();
        // Runs on every pass, not just on POLLOUT, so data queued through with() goes out after
        // its wake.
        alive = alive && write_some();
        if (!alive) {
            closed_ = true;
            changed_.notify_all();
            break;
        }
        changed_.notify_all();
        /* An iAP1-only phone hands the link on once its answer is out. */
        if (iap1_only_ && phone_.detects_seen() > 0 && out_.empty()) {
            // out_ is empty only after write_some() has sent the last byte, so no part of the
            // answer is lost in the handover.
            ended_ = true;
            break;
        }
    }
    ended_ = true;
    changed_.notify_all();
}
