/*
 * The simulated secure PIN device (see sim_pin_device.h).
 *
 * Each answer is queued with the lock held and announced by one token byte on
 * the holder's socket, so poll sees it; a read takes one token and then the
 * answer at the front of the queue.
 */
#include "sim/sim_pin_device.h"

#include "platform/keypad_dev.h"
#include "sim/sim_keypad.h"
#include "sim/sim_secure_store.h"

#include <cerrno>
#include <openssl/crypto.h>
#include <unistd.h>

namespace {

/* The digit of a keypad code, or 0 when the key is no digit. */
char digit_of(uint16_t code)
{
    // The character '0' is not the value 0, so the zero key stays distinct from a key that is no
    // digit.
    if (code == KEYCODE_DIGIT_0)
        return '0';
    if (code >= KEYCODE_DIGIT_1 && code < KEYCODE_DIGIT_1 + 9)
        return (char)('1' + (code - KEYCODE_DIGIT_1));
    return 0;
}

} // namespace

SimPinDevice::SimPinDevice() : SimDevice(SECPE_DEVICE)
{
    // Started in the body, when all members that the thread uses are constructed.
    timer_ = std::thread([this] { watch_time_limit(); });
}

SimPinDevice::~SimPinDevice()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        wipe();
    }
    changed_.notify_all();
    // Joined without the lock, which the timer thread needs in order to see stopping_ and return.
    timer_.join();
}

void SimPinDevice::wipe()
{
    // clear() only resets the length and would leave the digits in the buffer; OPENSSL_cleanse is
    // a write the compiler does not drop.
    OPENSSL_cleanse(digits_.data(), digits_.size());
    digits_.clear();
}

// Takes over the caller's lock and returns with it released, so callers finish their changes first
// or lock again. The answer is stored before its token is sent, so a reader woken by the token
// finds it.
void SimPinDevice::queue(std::unique_lock<std::mutex> &held, Answer a)
{
    answers_.push_back(a);
    int fd = holder_;
    held.unlock();
    const uint8_t token = 0;
    push_to(fd, &token, 1);
}

// True means the device took the key, even if it had no effect; false means it is not open or has
// no use for the key.
bool SimPinDevice::key(uint16_t code, int32_t value)
{
    const char digit = digit_of(code);
    uint8_t byte;
    // The reader learns only that a digit was pressed; the digit itself stays in digits_.
    if (digit != 0)
        byte = '*';
    else if (code == KEYCODE_ENTER)
        byte = SECPE_KEY_ENTER;
    else if (code == KEYCODE_CANCEL)
        byte = SECPE_KEY_CANCEL;
    else if (code == KEYCODE_CLEAR)
        byte = SECPE_KEY_CLEAR;
    else
        return false;
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ < 0)
        return false;
    if (value != 1 || expired_)
        return true; /* releases and repeats, and keys after the time limit */
    // Each press restarts the full time limit, including a digit refused below for length.
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
    if (digit != 0) {
        // With a maximum of 4, the fifth digit gives the reader EOVERFLOW and the four held stay
        // unchanged.
        if (digits_.size() >= max_digits_) {
            queue(g, {0, EOVERFLOW});
            return true;
        }
        digits_.push_back(digit);
    }
    queue(g, {byte, 0});
    return true;
}

void SimPinDevice::expire()
{
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ < 0 || expired_)
        return;
    // Set once per opening, so the reader gets a single ETIME whether it comes from here or from
    // the timer thread.
    expired_ = true;
    queue(g, {0, ETIME});
}

void SimPinDevice::set_max_digits(size_t digits)
{
    // A maximum below the count already held removes nothing; it only refuses further digits.
    std::lock_guard<std::mutex> g(lock_);
    max_digits_ = digits;
}

void SimPinDevice::set_complete_any_length(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    complete_any_length_ = on;
}

void SimPinDevice::set_time_limit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> g(lock_);
    limit_ = limit;
    // The new limit counts from now, and the notify makes the timer thread drop the old deadline.
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
}

void SimPinDevice::watch_time_limit()
{
    std::unique_lock<std::mutex> g(lock_);
    while (!stopping_) {
        if (holder_ < 0 || expired_) {
            changed_.wait(g);
            continue;
        }
        // The time is checked again because a key can move the deadline while the thread waits to
        // get the lock back. If a press at 29.9 s moves a 30 s deadline to 59.9 s, the wake at 30
        // s must not expire the entry.
        if (changed_.wait_until(g, deadline_) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline_ && holder_ >= 0 && !expired_) {
            expired_ = true;
            queue(g, {0, ETIME});
            // queue() released the lock, but the loop condition and the waits need it held.
            g.lock();
        }
    }
}

bool SimPinDevice::is_open() const
{
    std::lock_guard<std::mutex> g(lock_);
    return holder_ >= 0;
}

size_t SimPinDevice::held() const
{
    std::lock_guard<std::mutex> g(lock_);
    return digits_.size();
}

// Returns the number of the current opening, which the caller can pass as after to wait for the
// next one; 0 means the time ran out.
int SimPinDevice::wait_opened_after(int after, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock_);
    bool opened = changed_.wait_for(g, timeout, [&] { return holder_ >= 0 && holdings_ > after; });
    return opened ? holdings_ : 0;
}

int SimPinDevice::open(const char *path, int flags)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (holder_ >= 0) {
            errno = EBUSY; /* one PIN entry at a time */
            return -1;
        }
    }
    int fd = SimDevice::open(path, flags);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(lock_);
    // A new opening starts with no answers, digits or expiry from the one before. The notify wakes
    // both the timer thread and wait_opened_after().
    holder_ = fd;
    ++holdings_;
    expired_ = false;
    answers_.clear();
    wipe();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
    return fd;
}

int SimPinDevice::close(int fd)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // The timer thread is not woken here; at the old deadline it finds no holder and goes back
        // to waiting.
        if (fd == holder_) {
            holder_ = -1;
            answers_.clear();
            wipe();
        }
    }
    return SimDevice::close(fd);
}

ssize_t SimPinDevice::read(int fd, void *buf, size_t count)
{
    if (count == 0)
        return 0;
    uint8_t token;
    // Read before taking the lock: this may block, and key() needs the lock to queue the answer
    // being waited for.
    ssize_t n = ::read(fd, &token, 1);
    if (n <= 0)
        return n;
    std::lock_guard<std::mutex> g(lock_);
    if (fd != holder_ || answers_.empty()) {
        errno = EAGAIN; /* a token left over from an earlier opener */
        return -1;
    }
    Answer a = answers_.front();
    answers_.pop_front();
    // Errors share the queue with keys, so an ETIME is read after the keys pressed before it.
    if (a.error != 0) {
        errno = a.error;
        return -1;
    }
    *static_cast<uint8_t *>(buf) = a.byte;
    return 1;
}

int SimPinDevice::answer(unsigned long request, unsigned long arg)
{
    if (arg != 0)
        return EINVAL;
    switch (request) {
    case SECPE_IOC_DISCARD_ALL:
        wipe();
        return 0;
    case SECPE_IOC_DISCARD_LAST:
        if (!digits_.empty()) {
            digits_.back() = 0;
            digits_.pop_back();
        }
        return 0;
    case SECPE_IOC_COMPLETE: {
        // Fewer than 4 digits never reach the store. Three digits give EINVAL, or 0 with nothing
        // stored when complete_any_length_ is set.
        const bool stored = digits_.size() >= 4 && sim_secure_store_set_pin(digits_.c_str()) == 0;
        const bool taken = stored || (complete_any_length_ && !digits_.empty());
        // Wiped whether or not the PIN was taken, so another try starts from the first digit;
        // taken is worked out before this because it looks at digits_.
        wipe();
        return taken ? 0 : EINVAL;
    }
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimPinDevice> sim_pin_device_install(const std::shared_ptr<SimKeypad> &keypad)
{
    auto device = sim_install<SimPinDevice>();
    // The router holds a weak pointer, so the keypad does not keep the device alive; once the
    // device is gone, the router returns false.
    std::weak_ptr<SimPinDevice> weak = device;
    if (keypad)
        keypad->set_router([weak](uint16_t code, int32_t value) {
            auto d = weak.lock();
            return d && d->key(code, value);
        });
    return device;
}
