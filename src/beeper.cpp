/*
 * The beeper (see beeper.h).
 */
#include "src/beeper.h"

#include "core/mbuf.h"
#include "core/mdebug.h"
#include "core/mref.h"
#include "platform/beeper_dev.h"
#include "platform/device.h"
#include "src/Retail_API.h"
#include "src/logging.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>

namespace
{

// Plays tones by sending one ToneStep request per tone to the beeper device. Each fixed sequence
// is a table of steps handed to play(), which opens the shared descriptor hbeeper, walks the table
// and closes the descriptor again. Pauses go through wait_fn, which beeper_set_wait can replace.
// beep_ctls_success takes another path: it puts its tone in an mbuf and hands that to
// beep_async_thread, which uses its own descriptor and leaves hbeeper alone.
int hbeeper = -1;

void real_wait(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into ts, so a wait cut short by a signal goes on with
    // the rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<void (*)(int)> wait_fn{real_wait};

/* One step of a sequence: a tone, then a pause before the next one. */
struct Step {
    uint32_t frequency_hz;
    uint32_t duration_us;
    int pause_ms;
};

// Tone lengths are in microseconds while Step::pause_ms is in milliseconds: ms(25) is 25000. Do
// not wrap a pause in it.
constexpr uint32_t ms(uint32_t n)
{
    return n * 1000;
}

constexpr uint32_t kLow = 25, kMid = 50, kHigh = 75;

/* Plays the steps at the volume on the module's descriptor. */
int play(uint32_t volume, std::initializer_list<Step> steps)
{
    if (!Environment.beeper_present)
        return 1;
    // The result is not tested because a failed open also gives 0; hbeeper is then negative and
    // the first request below fails.
    beeper_open();
    for (const Step &s : steps) {
        ToneStep tone = {s.frequency_hz, volume, s.duration_us};
        if (dev_ioctl(hbeeper, BEEPER_IOC_TONE, &tone) != 0) {
            // Logged before the close, which could overwrite errno.
            VQX_LOG("%sEvent monitor: Error with beeper ioctl. Error - %s\n", strerror(errno));
            beeper_close();
            return 1;
        }
        // The last step of each table has pause 0, so the caller is not held after the final tone
        // and the wait function is not called.
        if (s.pause_ms > 0)
            wait_fn.load()(s.pause_ms);
    }
    beeper_close();
    return 0;
}

} // namespace

void beeper_set_wait(void (*wait_ms)(int ms))
{
    wait_fn = wait_ms != nullptr ? wait_ms : real_wait;
}

int beeper_open(void)
{
    if (!Environment.beeper_present)
        return 1;
    hbeeper = dev_open(BEEPER_DEVICE, O_RDWR);
    if (hbeeper < 0)
        VQX_LOG("%sEvent-monitor: Error opening beeper. Error %s\n", strerror(errno));
    return 0;
}

int beeper_close(void)
{
    if (!Environment.beeper_present)
        return 1;
    if (hbeeper >= 0)
        dev_close(hbeeper);
    // With -1 stored, a second close skips dev_close instead of closing a number that may since
    // belong to another file.
    hbeeper = -1;
    return 0;
}

int beep(void)
{
    return play(kMid, {{1500, ms(100), 0}});
}

int beep_alert(void)
{
    return play(kMid, {{2092, ms(50), 25}, {2092, ms(50), 0}});
}

int beep_ctls_alert(void)
{
    return play(kHigh, {{750, ms(200), 200}, {750, ms(200), 0}});
}

int beep_up(void)
{
    return play(kMid, {{1760, ms(25), 25},
                       {1976, ms(25), 25},
                       {2092, ms(25), 25},
                       {1976, ms(25), 25},
                       {2350, ms(100), 0}});
}

int beep_down(void)
{
    return play(kMid, {{2350, ms(25), 25},
                       {2092, ms(25), 25},
                       {1976, ms(25), 25},
                       {2092, ms(25), 25},
                       {1760, ms(100), 0}});
}

int beep_wake(void)
{
    // The notes of beep_up, but quieter and slower: five tones of 100 ms and four pauses of 75 ms,
    // nominally 800 ms.
    return play(kLow, {{1760, ms(100), 75},
                       {1976, ms(100), 75},
                       {2092, ms(100), 75},
                       {1976, ms(100), 75},
                       {2350, ms(100), 0}});
}

int beep_sleep(void)
{
    return play(kLow, {{2350, ms(100), 75},
                       {2092, ms(100), 75},
                       {1976, ms(100), 75},
                       {2092, ms(100), 75},
                       {1760, ms(100), 0}});
}

int beep_note(char letter, uint32_t duration_us)
{
    static const struct {
        char letter;
        uint32_t hz;
    } kNotes[] = {{'A', 1760}, {'B', 1976}, {'C', 2092}, {'D', 2350}, {'E', 2636},
                  {'F', 2794}, {'G', 3136}, {'a', 880},  {'b', 988},  {'c', 1046},
                  {'d', 1175}, {'e', 1318}, {'f', 1397}, {'g', 1568}};
    // The comparison is exact because case selects the octave: 'A' finds 1760 Hz, 'a' finds 880
    // Hz.
    for (const auto &n : kNotes)
        if (n.letter == letter)
            return play(kMid, {{n.hz, duration_us, 0}});
    return play(kMid, {{1500, ms(100), 0}});
}

int beep_ctls_success(void)
{
    if (!Environment.beeper_present)
        return 1;
    // The thread can outlive this call, so the tone travels in an mbuf rather than in a local
    // variable.
    mbuf *tones = mbuf_new(sizeof(ToneStep), 1);
    if (tones == nullptr) {
        mdebug_fn_impl("src/beeper.c", "beep_async", "ERROR: mbuf_new() failed");
        return 0;
    }
    ToneStep tone = {1500, kHigh, 500 * 1000};
    mbuf_concat(tones, &tone, 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No one joins the thread; being detached, it gives back its resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, beep_async_thread, tones) != 0) {
        mdebug_fn_impl("src/beeper.c", "beep_async", "ERROR: pthread_create() failed");
        // The mbuf is freed here only when no thread started. After a successful start it belongs
        // to the thread and must not be touched here.
        mbuf_delete(&tones);
    }
    pthread_attr_destroy(&attr);
    return 0;
}

void *beep_async_thread(void *buffer)
{
    mbuf *tones = static_cast<mbuf *>(buffer);
    if (tones == nullptr || mbuf_valid(tones) != 0)
        return nullptr;
    if (Environment.beeper_present) {
        int fd = dev_open(BEEPER_DEVICE, O_RDWR);
        if (fd >= 0) {
            // The tones are requested back to back without pauses, and a failed request does not
            // stop the ones after it.
            for (int64_t i = 0; i < mbuf_size(tones); i++)
                dev_ioctl(fd, BEEPER_IOC_TONE, mbuf_access(tones, uint32_t(i)));
            dev_close(fd);
        }
    }
    // Reached also when the device did not open, since the mbuf was handed over either way.
    mbuf_delete(&tones);
    return nullptr;
}
