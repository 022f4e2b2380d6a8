/*
 * The LEDs (see leds.h).
 */
#include "src/leds.h"

#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Drives LEDs by writing numbers into files of their sysfs directories, which are looked up by LED
// number in one changeable path table. On, off and blink calls resolve the number to an existing
// directory first, then write brightness or delay values there. Initialisation picks the paths
// that differ between devices, and a later answered query of the configuration tool can repoint
// the contactless entries. The contactless sequence keeps its own state: it is loaded once,
// advanced by a periodic tick, and ended by its duration or an explicit stop.
const char TITLE[] = "LED Test:";

const char *const kCtlsColoured[4] = {
    "/sys/class/leds/LED1:BLUE:CONLESS1", "/sys/class/leds/LED2:AMBER:CONLESS2",
    "/sys/class/leds/LED3:GREEN:CONLESS3", "/sys/class/leds/LED4:RED:CONLESS4"};
const char *const kCtlsGreen[4] = {
    "/sys/class/leds/LED1:GREEN:CONLESS1", "/sys/class/leds/LED2:GREEN:CONLESS2",
    "/sys/class/leds/LED3:GREEN:CONLESS3", "/sys/class/leds/LED4:GREEN:CONLESS4"};

/* The LED's directory when the number is in the table and the device has
 * it, else null. */
const char *led_dir(int number)
{
    // The range test has to come first, since it guards the table access after it.
    if (number < 0 || number >= LED_COUNT || LED_PATHS[number] == nullptr)
        return nullptr;
    struct stat st;
    return vqx_stat(LED_PATHS[number], &st) == 0 && S_ISDIR(st.st_mode) ? LED_PATHS[number]
                                                                          : nullptr;
}

/* Writes "value\n" into the LED's file; false (logged) when it cannot be
 * opened or does not take the value. */
bool write_value(const char *dir, const char *file, int value)
{
    std::string path = std::string(dir) + file;
    FILE *f = vqx_fopen(path.c_str(), "w");
    if (f == nullptr) {
        log_printf("%s Error failed to open file %s%s. Error %i\n", TITLE, dir, file, errno);
        return false;
    }
    bool written = fprintf(f, "%i\n", value) > 0;
    // The output is buffered, so a refused value may only show up when fclose flushes it. Closing
    // comes first in the condition so that the file is closed even after a failed fprintf.
    if (fclose(f) != 0 || !written) {
        log_printf("%s Error failed to write file %s%s. Error %i\n", TITLE, dir, file, errno);
        return false;
    }
    return true;
}

/* ---- the contactless sequence ---- */

struct CtlsSequence {
    CtlsLedParams params{};
    timestamp stop = -1;  /* monotonic, -1 none */
    unsigned phase = 0;   /* even after switching on (and at the start), odd after off */
};
CtlsSequence ctls;

/* Sets every LED of the mask on (255) or off. */
void set_masked(uint8_t mask, bool on)
{
    // Bit 0 stands for the first contactless LED: mask 0x05 switches the first and third and
    // leaves the other two as they are.
    for (int i = 0; i < 4; i++)
        if (mask & (1u << i))
            on ? led_on(LED_CTLS_FIRST + i, 255) : led_off(LED_CTLS_FIRST + i);
}

} // namespace

const char *LED_PATHS[LED_COUNT] = {
    "/sys/class/leds/LED1:YELLOW:PIN1",    "/sys/class/leds/LED2:YELLOW:PIN2",
    "/sys/class/leds/LED3:YELLOW:PIN3",    "/sys/class/leds/LED4:YELLOW:PIN4",
    "/sys/class/leds/LED5:YELLOW:PIN5",    "/sys/class/leds/LED6:YELLOW:PIN6",
    "/sys/class/leds/LED7:RED",            "/sys/class/leds/LED8:GREEN",
    "/sys/class/leds/LED9:BLUE:BLUETOOTH", "/sys/class/leds/LED1:GREEN:CONLESS1",
    "/sys/class/leds/LED2:GREEN:CONLESS2", "/sys/class/leds/LED3:GREEN:CONLESS3",
    "/sys/class/leds/LED4:GREEN:CONLESS4", "/sys/class/leds/LED5:WHITE:KEYPAD",
};

namespace {

/* Points LEDs 9 to 12 at the contactless layout given. */
void set_ctls_layout(bool coloured)
{
    // This local pointer hides the sequence state of the same name inside the function.
    const char *const *ctls = coloured ? kCtlsColoured : kCtlsGreen;
    for (int i = 0; i < 4; i++)
        LED_PATHS[LED_CTLS_FIRST + i] = ctls[i];
}

} // namespace

void led_init(int hardware_id)
{
    LED_PATHS[LED_COMMS] = hardware_id == 10 ? "/sys/class/leds/LED5:BLUE:COMMS"
                                             : "/sys/class/leds/LED9:BLUE:BLUETOOTH";
    // Without an answer from the tool the result is 0, so start-up falls back to the green layout,
    // whereas a later unanswered query leaves the layout alone.
    set_ctls_layout(led_colored_leds_available() != 0);
}

int led_colored_leds_available(void)
{
    /* Asked anew each time: one failed run of the tool must not decide the
     * layout for the life of the process. A run that answered also brings
     * LEDs 9 to 12 onto the layout it reports, so a tool that failed at
     * start-up leaves them on the wrong LEDs only until the next answer. */
    FILE *out = tavix_popen("/usr/bin/tavix-conf", "tavix-conf", "--get", "LEDs", nullptr);
    if (out == nullptr)
        return 0;
    char line[128];
    bool answered = fgets(line, sizeof line, out) != nullptr;
    int coloured = answered && strstr(line, "-B-A-G-R") != nullptr ? 1 : 0;
    tavix_pclose(out);
    if (answered)
        set_ctls_layout(coloured != 0);
    return coloured;
}

int get_led_status(void)
{
    struct stat st;
    // Tests only that the first LED's brightness file exists, not whether the LED is lit.
    return vqx_stat("/sys/class/leds/LED1:YELLOW:PIN1/brightness", &st) == 0 ? 1 : 0;
}

int led_on(int number, int brightness)
{
    const char *dir = led_dir(number);
    if (dir == nullptr) {
        log_printf("%s Error LED not availiable.\n", TITLE);
        return 1;
    }
    return write_value(dir, "/brightness", brightness) ? 0 : 1;
}

int led_off(int number)
{
    const char *dir = led_dir(number);
    if (dir == nullptr) {
        log_printf("%s Error LED not available.\n", TITLE);
        return 1;
    }
    return write_value(dir, "/brightness", 0) ? 0 : 1;
}

int led_blink_start(int number, int on_ms, int off_ms)
{
    const char *dir = led_dir(number);
    if (dir == nullptr)
        return 1;
    // Both times must be at least 51 ms; 50 is already refused.
    if (on_ms <= 50 || off_ms <= 50) {
        log_printf("%s Error blink rate not supported\n", TITLE);
        return 1;
    }
    return write_value(dir, "/delay_on", on_ms) && write_value(dir, "/delay_off", off_ms) ? 0
                                                                                          : 1;
}

int led_blink_stop(int number)
{
    const char *dir = led_dir(number);
    if (dir == nullptr)
        return 1;
    // Blinking is ended before the brightness is cleared; if this write fails, the brightness is
    // not touched.
    if (!write_value(dir, "/delay_on", 0))
        return 1;
    return led_off(number);
}

void led_alloff(void)
{
    // Entries above LED_COMMS are not touched.
    for (int number = 0; number <= LED_COMMS; number++)
        led_blink_stop(number);
}

void led_pin_entry(int digits)
{
    if (Environment.display_present)
        return;
    VQX_LOG("%sled_pin_entry start digits: %d\n", digits);
    // Clearing all six first lets the row shrink again, as when the seventh digit follows the
    // sixth. A count below 0 or above 12 leaves them dark.
    for (int number = 0; number < 6; number++)
        led_blink_stop(number);
    if (digits == 0) {
        led_blink_start(0, 125, 250);
    } else if (digits >= 1 && digits <= 12) {
        // The row fills once per six digits: 6 lights six LEDs, 7 starts again with one, 12 lights
        // six.
        const int lit = (digits - 1) % 6 + 1;
        for (int number = 0; number < lit; number++)
            led_on(number, 255);
        led_off(LED_RED);
        led_off(LED_GREEN);
    }
}

/* ---- the contactless sequence ---- */

void led_ctls_update_init(const CtlsLedParams *params)
{
    if (params == nullptr)
        return;
    ctls.params = *params;
    ctls.phase = 0;
    // Widened to 64 bits before multiplying, because 3000 ms is already 3,000,000,000 ns. A
    // duration of 0 sets no end, so the sequence runs until it is stopped or replaced.
    ctls.stop = params->duration_ms != 0
                    ? timestamp_add_nsec(timestamp_get(), int64_t(params->duration_ms) * 1000000)
                    : -1;
}

void led_ctls_update_check(int64_t now_ms)
{
    const CtlsLedParams &p = ctls.params;
    // A zero on or off time means no sequence is running. A negative time would give a negative
    // remainder below and count as the off part.
    if (p.on_ms == 0 || p.off_ms == 0 || now_ms < 0)
        return;
    if (ctls.stop != -1 && timestamp_diff_nsec(ctls.stop, timestamp_get()) < 1000000) {
        led_ctls_update_stop();
        return;
    }
    // Each period begins with the off part. With on_ms 200 and off_ms 300, a tick at 1250 gives
    // 250, which is off, and one at 1350 gives 350, which is on.
    const int64_t phase = now_ms % (int64_t(p.on_ms) + p.off_ms);
    const bool off_part = phase < p.off_ms;
    const bool last_was_off = ctls.phase % 2 == 1;
    // Writes happen only when the part changes, not on each tick. A sequence started during an on
    // part therefore writes nothing until the next off part.
    if (off_part != last_was_off) {
        set_masked(p.blink_mask, !off_part);
        ctls.phase++;
    }
}

void led_ctls_update_stop(void)
{
    const CtlsLedParams &p = ctls.params;
    if (p.on_ms != 0 && p.off_ms != 0) {
        for (int i = 0; i < 4; i++) {
            const uint8_t bit = uint8_t(1u << i);
            // Only LEDs that took part get their final state: blink_mask 0x0F with final_states
            // 0x02 leaves the second lit and the other three off.
            if (p.blink_mask & bit)
                (p.final_states & bit) ? led_on(LED_CTLS_FIRST + i, 255)
                                       : led_off(LED_CTLS_FIRST + i);
        }
    }
    // Reset comes last because p refers into this object, and the loop above still needs its
    // masks.
    ctls = CtlsSequence{};
}
