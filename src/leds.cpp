/*
 * The LEDs (see leds.h).
 */
#include "src/leds.h"

#include "platform/root.h"
#include "src/logging.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int LED_COUNT = 14;

/* LED_PATHS: the sysfs directory of each LED number. */
const char *LED_PATHS[LED_COUNT] = {
    "/sys/class/leds/LED1:YELLOW:PIN1",    "/sys/class/leds/LED2:YELLOW:PIN2",
    "/sys/class/leds/LED3:YELLOW:PIN3",    "/sys/class/leds/LED4:YELLOW:PIN4",
    "/sys/class/leds/LED5:YELLOW:PIN5",    "/sys/class/leds/LED6:YELLOW:PIN6",
    "/sys/class/leds/LED7:RED",            "/sys/class/leds/LED8:GREEN",
    "/sys/class/leds/LED9:BLUE:BLUETOOTH", "/sys/class/leds/LED1:GREEN:CONLESS1",
    "/sys/class/leds/LED2:GREEN:CONLESS2", "/sys/class/leds/LED3:GREEN:CONLESS3",
    "/sys/class/leds/LED4:GREEN:CONLESS4", "/sys/class/leds/LED5:WHITE:KEYPAD",
};

const char TITLE[] = "LED Test:";

/* The LED's directory when the device has it, else null. */
const char *led_dir(int number)
{
    if (number < 0 || number >= LED_COUNT)
        return nullptr;
    struct stat st;
    return vqx_stat(LED_PATHS[number], &st) == 0 && S_ISDIR(st.st_mode) ? LED_PATHS[number]
                                                                          : nullptr;
}

/* Writes "value\n" into the LED's file; false (logged) when it cannot be
 * opened. */
bool write_value(const char *dir, const char *file, int value)
{
    std::string path = std::string(dir) + file;
    FILE *f = vqx_fopen(path.c_str(), "w");
    if (f == nullptr) {
        log_printf("%s Error failed to open file %s%s. Error %i\n", TITLE, dir, file, errno);
        return false;
    }
    fprintf(f, "%i\n", value);
    fclose(f);
    return true;
}

} // namespace

void led_init(int hardware_id)
{
    LED_PATHS[LED_COMMS] = hardware_id == 10 ? "/sys/class/leds/LED5:BLUE:COMMS"
                                             : "/sys/class/leds/LED9:BLUE:BLUETOOTH";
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
    if (!write_value(dir, "/delay_on", 0))
        return 1;
    return led_off(number);
}
