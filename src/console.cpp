/*
 * The console (see console.h).
 */
#include "src/console.h"

#include "platform/device.h"
#include "platform/keypad_dev.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/beeper.h"
#include "src/idle-screen.h"
#include "src/lcd-test.h"
#include "src/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int hkeypad = -1;

/* What the screen shows now. */
std::string screen_text;
std::string screen_image;
int backlight_state = -1;

constexpr int32_t KEY_RELEASED = 0;
constexpr int32_t KEY_PRESSED = 1;

/* Reads one event and answers its code when it is a key event with the wanted
 * value (auto-repeats are never wanted). */
int read_key_event(int32_t wanted)
{
    if (hkeypad < 0) {
        VQX_LOG("%sGetKey error, hkeypad not open\n");
        return 0;
    }
    struct input_event ev;
    ssize_t n = dev_read(hkeypad, &ev, sizeof ev);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        VQX_LOG("%sError reading from keypad device. Error %s\n", strerror(errno));
        return -1;
    }
    if (n != (ssize_t)sizeof ev) {
        VQX_LOG("%sError reading event %zd bytes\n", n);
        return -2;
    }
    if (ev.type != EV_KEY || ev.value != wanted)
        return 0;
    beep();
    if (wanted == KEY_PRESSED)
        VQX_LOG("%sKey pressed\n");
    else
        VQX_LOG("%sKey released %02X\n", ev.code);
    return ev.code;
}

} // namespace

int OpenKeypad(void)
{
    if (hkeypad >= 0)
        return 0;
    hkeypad = dev_open(KEYPAD_DEVICE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (hkeypad < 0) {
        VQX_LOG("%serror opening keypad: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

void CloseKeypad(void)
{
    if (hkeypad >= 0)
        dev_close(hkeypad);
    hkeypad = -1;
}

int get_keypad_handle(void)
{
    return hkeypad;
}

int CheckKey(void)
{
    if (hkeypad < 0)
        return 0;
    struct pollfd p = {hkeypad, POLLIN, 0};
    return dev_poll(&p, 1, 0);
}

int GetKey(void)
{
    return read_key_event(KEY_PRESSED);
}

int GetKeyRelease(void)
{
    return read_key_event(KEY_RELEASED);
}

int Display_String(const char *text)
{
    stop_idle_screen_display_thread();
    if (Environment.display_present && text != nullptr) {
        screen_text = text;
        screen_image.clear();
    }
    return print_string(text);
}

int Display_Image(const char *path)
{
    stop_idle_screen_display_thread();
    if (Environment.display_present && path != nullptr) {
        screen_image = path;
        screen_text.clear();
    }
    return show_image(path);
}

int Display_Splash(void)
{
    char banner[96];
    snprintf(banner, sizeof banner, "\x02" "centre" "\x03" "* TAVIX SYSTEMS *\nPayments Interface\nV%s",
             APP_VERSION);
    return Display_String(banner);
}

int Display_Backlight(int state)
{
    if (!Environment.display_backlight)
        return 0;
    int rc = lcd_backlight(state);
    if (rc >= 0)
        backlight_state = state;
    return rc;
}

void Keyboard_Backlight(int on)
{
    if (!Environment.keypad_backlight)
        return;
    FILE *f = vqx_fopen("/sys/class/leds/LED5:WHITE:KEYPAD/brightness", "we");
    if (f == nullptr)
        return;
    fputs(on ? "255" : "0", f);
    fclose(f);
}

std::string console_screen_text(void)
{
    return screen_text;
}

std::string console_screen_image(void)
{
    return screen_image;
}

int console_backlight(void)
{
    return backlight_state;
}
