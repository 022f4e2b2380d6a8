/*
 * The simulated receipt printer (see sim_printer.h).
 *
 * The Line owns the pseudo-terminal, the decoder thread and the device
 * handler; the handler and the decoder share the State, which holds the
 * switches, the counts and the paper under one mutex.
 */
#include "sim/sim_printer.h"

#include "Font-lib/raster.h"
#include "platform/device.h"
#include "platform/root.h"
#include "sim/screen_picture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Plays the printer's end of a pseudo-terminal: application writes pass through PrinterHandler,
// which applies the fault switch, and the decoder thread in Line::run() reads them at the other
// end, turns whole commands into paper rows and draws the paper after a quiet spell. Handler,
// decoder and the public methods meet in State under one mutex, which is released before blocking
// writes and before joining the decoder. connect() builds a Line and disconnect() destroys it,
// while State outlives both. wait_quiet() compares the running totals of bytes written and read to
// tell when the decoder has caught up.
constexpr const char kNode[] = "/dev/hid-serial-printer";
constexpr const char kPicture[] = "/sim/paper.png";
constexpr const char kText[] = "/sim/paper.txt";
constexpr int kRowBytes = 48;
constexpr int kQuietMs = 200;
/* 230400 baud at 10 bits a byte (start, 8 data, stop). */
constexpr int64_t kNanosPerByte = 1000000000LL * 10 / 230400;
constexpr uint8_t kPaperOut = 0x02;
constexpr size_t kLogLimit = 65536;

using Clock = std::chrono::steady_clock;
using Row = std::vector<uint8_t>;

} // namespace

// Shared by pointer, so a registered handler can keep it alive independently of the printer.
// Everything in it is read and written under lock; changed is signalled when the decoder finishes
// a read or the line hangs up.
struct SimPrinter::State {
    std::mutex lock;
    std::condition_variable changed;
    SimPrinter::Fault fault = SimPrinter::Fault::None;
    // Flipped before each write under Fault::Interrupt: starting from true, the first write goes
    // through, the second fails with EINTR, the third goes through.
    bool interrupt_next = true;
    bool paper = true;
    bool answering = true;
    bool line_enabled = true;
    bool pacing = true;
    bool drawing = true;
    bool hung_up = false;
    bool busy = false;  /* the decoder holds bytes it has not decoded yet */
    bool dirty = false; /* the paper changed since it was drawn */
    SimPrinter::Counts counts;
    std::vector<Row> paper_rows;
    std::deque<uint8_t> pending;
    std::deque<size_t> writes; /* sizes of the application's writes taken */
    uint64_t written = 0;      /* bytes the application wrote, all told */
    uint64_t read_total = 0;   /* bytes read, all told (kept by clear_counts) */
};

namespace {

using State = SimPrinter::State;

/* Whether the line is set as the printer wants it. */
bool line_settings_right(int fd)
{
    // Both ends of a pseudo-terminal share one set of terminal settings, so asking through the
    // printer's own descriptor shows what the application has set.
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    return cfgetospeed(&t) == B230400 && cfgetispeed(&t) == B230400 &&
           (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & CRTSCTS) && (t.c_cflag & CREAD) &&
           !(t.c_cflag & PARENB) && !(t.c_lflag & (ICANON | ECHO | ISIG)) &&
           !(t.c_oflag & OPOST) && !(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR));
}

/* The device node's driver: opens the line's device end and applies the
 * write switches. */
class PrinterHandler : public DeviceHandler {
public:
    PrinterHandler(std::shared_ptr<State> state, std::string device)
        : state_(std::move(state)), device_(std::move(device))
    {
    }
    int open(const char *, int flags) override
    {
        {
            std::lock_guard<std::mutex> g(state_->lock);
            if (state_->hung_up) {
                errno = EIO;
                return -1;
            }
        }
        return ::open(device_.c_str(), flags | O_CLOEXEC);
    }
    ssize_t write(int fd, const void *buf, size_t count) override
    {
        size_t allowed = count;
        {
            std::lock_guard<std::mutex> g(state_->lock);
            switch (state_->fault) {
            case SimPrinter::Fault::Cut:
                // Half of 5 is 2; a single byte still goes through whole, so a caller that retries
                // the rest makes progress.
                allowed = std::max<size_t>(1, count / 2);
                break;
            case SimPrinter::Fault::Interrupt:
                state_->interrupt_next = !state_->interrupt_next;
                if (!state_->interrupt_next)
                    break;
                errno = EINTR;
                return -1;
            case SimPrinter::Fault::Fail:
            case SimPrinter::Fault::HangUp:
                errno = EIO;
                return -1;
            case SimPrinter::Fault::None:
                break;
            }
        }
        // The lock is not held here: the write may block on a full line, and the decoder needs the
        // lock to drain it. The min() also keeps an empty write empty when Cut raised allowed to
        // 1.
        ssize_t n = ::write(fd, buf, std::min(allowed, count));
        if (n > 0) {
            std::lock_guard<std::mutex> g(state_->lock);
            // Counted after the write, so the decoder may already have read these bytes;
            // read_total can briefly run ahead of written.
            state_->written += (uint64_t)n;
            state_->writes.push_back((size_t)n);
            if (state_->writes.size() > kLogLimit)
                state_->writes.pop_front();
        }
        return n;
    }

private:
    std::shared_ptr<State> state_;
    std::string device_;
};

} // namespace

struct SimPrinter::Line {
    explicit Line(std::shared_ptr<State> s) : state(std::move(s)) {}
    std::shared_ptr<State> state;
    int master = -1;
    // Keeping the device end open stops the master from seeing a hang-up each time the application
    // closes its descriptor, and gives run() something to read the line settings from.
    int keep = -1; /* the printer's own hold on the device end */
    int stop = -1; /* eventfd: the decoder ends */
    std::string device;
    std::thread decoder;

    ~Line() { close_all(); }

    bool open_line()
    {
        // Non-blocking, so that a read with nothing there returns EAGAIN and the decoder goes back
        // to poll(), where it can still be stopped. On a failure below, the destructor closes what
        // was opened.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return false;
        device = name;
        keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        struct termios t;
        if (keep < 0 || tcgetattr(keep, &t) != 0)
            return false;
        // With echo left on, a status byte sent by the printer would come back to the decoder as
        // input.
        cfmakeraw(&t); /* until the application sets its own */
        tcsetattr(keep, TCSANOW, &t);
        stop = eventfd(0, EFD_CLOEXEC);
        return stop >= 0;
    }

    void close_all()
    {
        // The decoder must be gone before the descriptors it polls are closed.
        end_decoder();
        for (int *fd : {&master, &keep, &stop})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    void end_decoder()
    {
        // Call this without the state lock: the decoder takes that lock on its way round the loop,
        // and the join would wait for it for good. A second call finds nothing to join.
        if (decoder.joinable()) {
            uint64_t one = 1;
            (void)!::write(stop, &one, sizeof one);
            decoder.join();
        }
    }

    /* Hangs the line up: the decoder ends and the master goes, so every read
     * and write on the device end fails. */
    void hang_up()
    {
        {
            // Set before the decoder ends, so that new opens are refused from here on; the lock is
            // dropped again before the join.
            std::lock_guard<std::mutex> g(state->lock);
            state->hung_up = true;
        }
        end_decoder();
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
        state->changed.notify_all();
    }

    void run()
    {
        auto next_read = Clock::now();
        uint8_t buf[4096];
        for (;;) {
            int wait = -1;
            {
                // Without undrawn changes the poll waits without limit. With them, each wake-up
                // starts a new 200 ms wait, so a timeout means the line stayed quiet that long.
                std::lock_guard<std::mutex> g(state->lock);
                if (state->dirty)
                    wait = kQuietMs;
            }
            struct pollfd p[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
            int r = poll(p, 2, wait);
            if (r < 0 && errno == EINTR)
                continue;
            // The stop event is looked at before the data, so bytes still on the line at that
            // moment stay unread.
            if (r < 0 || (p[1].revents & POLLIN))
                return;
            if (r == 0) {
                draw_pictures();
                continue;
            }
            bool pacing;
            {
                std::lock_guard<std::mutex> g(state->lock);
                pacing = state->pacing;
                // Raised before the read takes bytes off the line; otherwise wait_quiet() could
                // find the line empty while these bytes are still undecoded.
                state->busy = true;
            }
            if (pacing)
                std::this_thread::sleep_until(next_read);
            // Small reads keep the pace even: 64 bytes at 43402 ns each take about 2.8 ms.
            ssize_t n = ::read(master, buf, pacing ? 64 : sizeof buf);
            if (n <= 0) {
                std::lock_guard<std::mutex> g(state->lock);
                state->busy = false;
                state->changed.notify_all();
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                continue;
            }
            // The next read is due one transfer time after the last due time, so small delays are
            // made up. The catch-up is limited to 5 ms: after a second of silence, 64 bytes set
            // the due time to about 2.2 ms ago, and the read after this one starts at once.
            if (pacing)
                next_read = std::max(next_read, Clock::now() - std::chrono::milliseconds(5)) +
                            std::chrono::nanoseconds(n * kNanosPerByte);
            bool right = line_settings_right(keep);
            std::lock_guard<std::mutex> g(state->lock);
            int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              Clock::now().time_since_epoch())
                              .count();
            if (state->counts.first_byte_ns == 0)
                state->counts.first_byte_ns = now;
            state->counts.last_byte_ns = now;
            state->counts.bytes += (uint64_t)n;
            // Advances even for bytes that arrive on wrong settings, so wait_quiet() does not wait
            // for them in vain.
            state->read_total += (uint64_t)n;
            if (right)
                decode(buf, (size_t)n);
            else
                state->counts.wrong_settings += (uint64_t)n;
            state->busy = false;
            state->changed.notify_all();
        }
    }

    /* Bytes waiting on the line. */
    int waiting() const
    {
        int n = 0;
        return master >= 0 && ioctl(master, FIONREAD, &n) == 0 ? n : 0;
    }

    /* Decodes what arrived (lock held). */
    void decode(const uint8_t *data, size_t n)
    {
        // An incomplete command stays in pending until later reads bring the rest. Where no
        // command starts, one byte is dropped and the search resumes at the next: 1B 67 00 counts
        // as three undecoded bytes.
        std::deque<uint8_t> &q = state->pending;
        q.insert(q.end(), data, data + n);
        while (!q.empty()) {
            size_t need = command_length();
            if (need == 0) { /* no command starts here */
                state->counts.undecoded++;
                q.pop_front();
                continue;
            }
            if (q.size() < need)
                return;
            act(need);
            q.erase(q.begin(), q.begin() + (long)need);
        }
    }

    /* The length of the command at the front of the pending bytes (as far as
     * it can be told yet), or 0 when none starts there. */
    size_t command_length() const
    {
        // The queue must not be empty. With fewer than three bytes of a possible command the
        // answer is 3, more than is there, which makes decode() wait.
        const std::deque<uint8_t> &q = state->pending;
        if (q[0] != 0x1B)
            return 0;
        if (q.size() < 3)
            return q.size() == 2 && !strchr("mgFk", q[1]) ? 0 : 3;
        switch (q[1]) {
        case 'm':
        case 'k':
            return q[2] == 0 ? 3 : 0;
        case 'g':
            // The count byte gives the length: n = 48 makes 51 bytes, while 0 or 49 and above is
            // no row command.
            return q[2] >= 1 && q[2] <= kRowBytes ? 3 + (size_t)q[2] : 0;
        case 'F':
            return 4;
        default:
            return 0;
        }
    }

    /* Acts on one whole command of len bytes at the front (lock held). */
    void act(size_t len)
    {
        std::deque<uint8_t> &q = state->pending;
        // Evaluated for each command as it is decoded, so a switch changed now also affects bytes
        // still waiting on the line.
        bool printing = state->paper && state->line_enabled;
        switch (q[1]) {
        case 'g':
            if (!printing) {
                state->counts.rows_not_drawn++;
                break;
            }
            state->paper_rows.emplace_back(q.begin() + 3, q.begin() + (long)len);
            // Short rows are padded with white on the right, so every stored row has 48 bytes,
            // which the drawing code copies without checking.
            state->paper_rows.back().resize(kRowBytes, 0);
            state->counts.rows++;
            state->dirty = true;
            break;
        case 'F':
            state->counts.feeds++;
            if (printing) {
                state->paper_rows.insert(state->paper_rows.end(), q[3], Row(kRowBytes, 0));
                state->dirty = true;
            }
            break;
        case 'k': {
            state->counts.status_requests++;
            // The answer depends on the paper alone; a disabled printer line does not hold it
            // back.
            uint8_t status = state->paper ? 0 : kPaperOut;
            if (state->answering)
                (void)!::write(master, &status, 1);
            break;
        }
        default:
            break;
        }
    }

    /* Writes the pictures when the paper changed. */
    void draw_pictures()
    {
        std::vector<Row> rows;
        {
            // The rows are copied under the lock and drawn outside it, so slow file writing holds
            // up neither the application nor the setters.
            std::lock_guard<std::mutex> g(state->lock);
            if (!state->dirty)
                return;
            // Cleared even while drawing is off, which lets run() go back to waiting without a
            // timeout.
            state->dirty = false;
            if (!state->drawing)
                return;
            rows = state->paper_rows;
        }
        write_pictures(rows);
    }

    static void write_pictures(const std::vector<Row> &rows)
    {
        if (rows.empty()) {
            unlink(vqx_path(kPicture).c_str());
            unlink(vqx_path(kText).c_str());
            return;
        }
        raster_t *paper = raster_new(kRowBytes * 8, (uint32_t)rows.size(), 1);
        if (paper == nullptr)
            return;
        for (size_t y = 0; y < rows.size(); y++)
            memcpy(raster_get_memptr(paper) + y * kRowBytes, rows[y].data(), kRowBytes);
        raster_write_png(paper, vqx_path(kPicture), 1);
        // The text goes to a side file that is closed before the rename, so a reader of the final
        // name does not see it half written.
        std::string text = vqx_path(kText);
        {
            std::ofstream out(text + ".part");
            out << raster_ascii(paper);
        }
        rename((text + ".part").c_str(), text.c_str());
        raster_delete(paper);
    }
};

SimPrinter::SimPrinter() : state_(std::make_shared<State>()) {}

SimPrinter::~SimPrinter()
{
    disconnect();
}

int SimPrinter::connect()
{
    if (line_)
        return 0;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->hung_up = false;
        state_->busy = false;
        // Bytes lost with the old line would otherwise keep read_total below written, and
        // wait_quiet() would run into its timeout.
        state_->written = state_->read_total; /* what was on the old line is gone */
        state_->pending.clear();
        // Only the hang-up is undone by connecting; the other faults carry over to the new line.
        if (state_->fault == Fault::HangUp)
            state_->fault = Fault::None;
    }
    auto line = std::make_unique<Line>(state_);
    if (!line->open_line())
        return -1;
    std::string node = vqx_path(kNode);
    // The link is made under a side name and renamed over the node, which replaces an old link in
    // one step. A leftover side link is removed first because symlink() refuses an existing name.
    std::string part = node + ".part";
    unlink(part.c_str());
    if (symlink(line->device.c_str(), part.c_str()) != 0 ||
        rename(part.c_str(), node.c_str()) != 0) {
        unlink(part.c_str());
        return -1;
    }
    dev_register(kNode, std::make_shared<PrinterHandler>(line->state, line->device));
    // The thread gets the plain pointer because line is moved into line_ below; the object itself
    // stays where it is.
    Line *l = line.get();
    line->decoder = std::thread([l] { l->run(); });
    line_ = std::move(line);
    return 0;
}

void SimPrinter::disconnect()
{
    if (!line_)
        return;
    // The node goes first so that no new open finds it. hang_up() then joins the decoder, which
    // makes the paper final, and the explicit draw catches rows whose 200 ms had not yet passed.
    dev_unregister(kNode);
    unlink(vqx_path(kNode).c_str());
    line_->hang_up();
    line_->draw_pictures();
    line_.reset();
}

int sim_printer_remove_stale_node()
{
    const std::string node = vqx_path(kNode);
    // The side name is included because a run can end between connect()'s symlink and rename. A
    // missing file counts as success.
    for (const std::string &path : {node, node + ".part"})
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    return 0;
}

bool SimPrinter::connected() const
{
    return line_ != nullptr;
}

void SimPrinter::set_fault(Fault fault)
{
    {
        // Released before hang_up(), which takes the same lock and joins the decoder. The Line
        // stays in place afterwards, so connected() remains true, and a new line needs
        // disconnect() before connect().
        std::lock_guard<std::mutex> g(state_->lock);
        state_->fault = fault;
    }
    if (fault == Fault::HangUp && line_)
        line_->hang_up();
}

void SimPrinter::set_answering(bool on)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->answering = on;
}

void SimPrinter::set_paper(bool in)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->paper = in;
}

bool SimPrinter::paper() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->paper;
}

void SimPrinter::tear()
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->paper_rows.clear();
    state_->dirty = false;
    // With no rows this just deletes both picture files; it takes no lock, so calling it with the
    // lock held is fine.
    Line::write_pictures({});
}

void SimPrinter::set_line_enabled(bool enabled)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->line_enabled = enabled;
}

bool SimPrinter::line_enabled() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->line_enabled;
}

void SimPrinter::set_pacing(bool on)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->pacing = on;
}

void SimPrinter::expect_bytes(uint64_t n)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->written += n;
}

void SimPrinter::set_drawing(bool on)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->drawing = on;
}

void SimPrinter::clear_counts()
{
    // The written and read totals are left alone, since wait_quiet() compares them across a
    // clearing.
    std::lock_guard<std::mutex> g(state_->lock);
    state_->counts = Counts{};
    state_->writes.clear();
}

void SimPrinter::draw()
{
    if (line_)
        line_->draw_pictures();
}

bool SimPrinter::wait_quiet(int timeout_ms)
{
    if (!line_)
        return true;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(state_->lock);
    for (;;) {
        /* Everything written through the device node has been read (bytes
         * on their way from the device end to this end are not yet counted
         * as waiting), and nothing else waits. */
        if (state_->hung_up || (!state_->busy && state_->read_total >= state_->written &&
                                line_->waiting() == 0))
            return true;
        // Waits in slices of at most 10 ms, because a change in what waits on the line is not
        // itself signalled. With a timeout of 0 the condition is still checked once.
        if (state_->changed.wait_until(g, std::min(end, Clock::now() +
                                                                  std::chrono::milliseconds(10))) ==
                std::cv_status::timeout &&
            Clock::now() >= end)
            return false;
    }
}

SimPrinter::Counts SimPrinter::counts() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->counts;
}

std::vector<std::string> SimPrinter::paper_rows() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(state_->lock);
    for (const Row &row : state_->paper_rows) {
        std::string line;
        // The highest bit is the leftmost dot: A0 becomes "#.#.....", and a row gives 384
        // characters.
        for (uint8_t byte : row)
            for (int bit = 7; bit >= 0; bit--)
                line += (byte >> bit) & 1 ? '#' : '.';
        out.push_back(line);
    }
    return out;
}

std::vector<size_t> SimPrinter::writes() const
{
    std::lock_guard<std::mutex> g(state_->lock);
    return {state_->writes.begin(), state_->writes.end()};
}
