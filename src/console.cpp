/*
 * The console (see console.h).
 */
#include "src/console.h"

#include "platform/device.h"
#include "platform/keypad_dev.h"
#include "platform/root.h"
#include "core/timestamp.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/beeper.h"
#include "src/font.h"
#include "src/idle-screen.h"
#include "src/lcd-test.h"
#include "src/logging.h"
#include "src/session.h"
#include "src/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

// Descriptor shared by the keypad functions and the menu and confirmation waits. Any negative
// value means closed; OpenKeypad sets it and CloseKeypad puts it back to -1.
int hkeypad = -1;

/* What the screen shows now. */
std::string screen_text;
// At most one of screen_text and screen_image is non-empty, because Display_String and
// Display_Image each clear the other when they record something.
std::string screen_image;
int backlight_state = -1;

// Values of an EV_KEY event in the Linux input interface: 0 is a release, 1 a press and 2 an
// auto-repeat.
constexpr int32_t KEY_RELEASED = 0;
constexpr int32_t KEY_PRESSED = 1;

/* Reads one raw event: 1 read, 0 nothing waiting, -1 read error, -2 short
 * read (both logged). */
int read_event(struct input_event *ev)
{
    ssize_t n = dev_read(hkeypad, ev, sizeof *ev);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        VQX_LOG("%sError reading from keypad device. Error %s\n", strerror(errno));
        return -1;
    }
    // A read of 0 bytes also lands here and gives -2, since it is neither an error nor a whole
    // event.
    if (n != (ssize_t)sizeof *ev) {
        VQX_LOG("%sError reading event %zd bytes\n", n);
        return -2;
    }
    return 1;
}

/* Reads one event and answers its code when it is a key event with the wanted
 * value (auto-repeats are never wanted). */
int read_key_event(int32_t wanted)
{
    if (hkeypad < 0) {
        VQX_LOG("%sGetKey error, hkeypad not open\n");
        return 0;
    }
    struct input_event ev;
    const int got = read_event(&ev);
    // Passes on 0, -1 and -2 unchanged, so callers can tell an empty queue from a failed device by
    // the sign.
    if (got <= 0)
        return got;
    // The event has already been consumed and is dropped here. A 0 therefore does not mean that
    // the queue is empty: the wanted key may be the next event, and the caller has to ask again.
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
    // O_NONBLOCK is what lets read_event return 0 when nothing is waiting; without it GetKey would
    // block on an empty queue.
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
    // Resetting the handle makes a second close harmless; otherwise it could close an unrelated
    // descriptor that had since been given the same number.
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
    // A zero time-out only looks and never waits. The waiting event may be a release or another
    // non-press, so GetKey can still return 0 after a positive answer.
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
    // The idle screen is stopped before anything is drawn, and also when the text is null or there
    // is no display.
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
    // The literal is split after \x02 because a hex escape takes every hex digit that follows it:
    // joined up, the c and e of "centre" would become part of the escape.
    snprintf(banner, sizeof banner, "\x02" "centre" "\x03" "* TAVIX SYSTEMS *\nPayments Interface\nV%s",
             APP_VERSION);
    return Display_String(banner);
}

int Display_Backlight(int state)
{
    if (!Environment.display_backlight)
        return 0;
    int rc = lcd_backlight(state);
    // A result of 1, where the display failed, is recorded too, since this keeps the state last
    // asked for; only a rejected value (-1) leaves the old one.
    if (rc >= 0)
        backlight_state = state;
    return rc;
}

void Keyboard_Backlight(int on)
{
    if (!Environment.keypad_backlight)
        return;
    FILE *f = vqx_fopen("/sys/class/leds/LED5:WHITE:KEYPAD/brightness", "we");
    if (f == nullptr) {
        VQX_LOG("%sCouldn't open keyboard backlight brightness file for writing\n");
        return;
    }
    // The stream is buffered, so a write that the device refuses shows up at the flush rather than
    // at fputs; both are tested to get it logged.
    if (fputs(on ? "255" : "0", f) < 0 || fflush(f) != 0)
        VQX_LOG("%sCouldn't write value to keyboard backlight brightness file\n");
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

/* ---- menus, prompts by language, confirmations ---- */

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
/* The menu gives up after this long without a key. */
constexpr int64_t MENU_TIMEOUT_NS = 30LL * 1000000000;
/* Waits for a key between looks at the time-out and the host. */
constexpr int MENU_POLL_MS = 50;
// Also the longest idle wait before a confirmation looks at console_abort again.
constexpr int CONFIRM_POLL_MS = 100;
// Counts the terminating zero: show_menu_page cuts the page text to 511 bytes.
constexpr size_t MENU_TEXT_MAX = 512;

/* Waits up to ms for a keypad event: > 0 one is waiting, 0 none (also
 * without a keypad, after the wait), < 0 poll error. */
int wait_key_event(int ms)
{
    if (hkeypad < 0) {
        // Sleeping for the same time keeps the callers' loops from spinning when there is no
        // keypad. For 50 ms this is 0 s and 50,000,000 ns.
        struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000};
        nanosleep(&t, nullptr);
        return 0;
    }
    struct pollfd p = {hkeypad, POLLIN, 0};
    int rc = dev_poll(&p, 1, ms);
    // An interrupted poll counts as no event, so the caller goes round its loop and looks at its
    // time-out and abort again.
    return rc < 0 && errno == EINTR ? 0 : rc;
}

/* The number of items of a comma-separated list: the commas, plus one unless
 * the list ends with a comma. */
int count_items(const char *list)
{
    const size_t length = strlen(list);
    int commas = 0;
    for (const char *p = list; *p; p++)
        commas += *p == ',';
    // "a,b,c" has two commas and gives 3; "a,b," also has two but ends with one and gives 2. An
    // empty string would give 1, so Display_Menu3 rules it out before calling.
    return commas + (length > 0 && list[length - 1] == ',' ? 0 : 1);
}

/* Item k (from 1) of the list: the text between the (k-1)-th and k-th
 * commas. */
std::string list_item(const char *list, int k)
{
    const char *p = list;
    // Each round steps past one comma. For "a,b,c" and k = 2, one round leaves p at "b,c" and the
    // next comma ends the item as "b". A k beyond the list leaves p null and gives an empty
    // string.
    for (int i = 1; i < k && p != nullptr; i++) {
        p = strchr(p, ',');
        if (p != nullptr)
            p++;
    }
    if (p == nullptr)
        return "";
    const char *end = strchr(p, ',');
    return end != nullptr ? std::string(p, (size_t)(end - p)) : std::string(p);
}

/* Width of a marked-up text on the display, or -1 when it cannot be measured. */
int64_t text_width(const char *text)
{
    uint32_t width = 0, height = 0;
    if (fontman_get_dimensions(text, nullptr, character_encoding == 1, &width, &height) < 0)
        return -1;
    return width;
}

/* Removes the last character of text: a code point of UTF-8 text, a byte of
 * 8-bit text. */
void pop_character(std::string *text)
{
    if (text->empty())
        return;
    size_t n = text->size() - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back to the lead byte.
    // For C3 A9 it moves from A9 to C3, and the resize removes both.
    while (character_encoding == 1 && n > 0 && ((uint8_t)(*text)[n] & 0xC0) == 0x80)
        n--;
    text->resize(n);
}

/* The length of the longest prefix of text of at most max bytes that ends at
 * a character boundary. */
size_t character_cut(const char *text, size_t max)
{
    // Looking at one byte more than max is enough to tell a text that fits from one that must be
    // cut.
    size_t n = strnlen(text, max + 1);
    if (n <= max)
        return n;
    n = max;
    // text[n] is the first byte to be dropped; if it continues a character, the cut moves back to
    // that character's start. With max 3 and the bytes 61 62 C3 A9, n goes from 3 to 2 and the
    // half character is left out.
    while (character_encoding == 1 && n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80)
        n--;
    return n;
}

/* The title line of a menu page: the title, and when there are several pages
 * the page counter flush right, the title shortened until the line fits. */
std::string title_line(const char *title, int page, int pages)
{
    static const char name[] = "Display_Menu3";
    std::string shown = title != nullptr ? title : "";
    std::string counter;
    if (pages > 1) {
        counter = "\x1F";
        counter += std::to_string(page);
        counter += '/';
        counter += std::to_string(pages);
    }
    // Every round either returns or removes at least one byte of the title, so the loop ends at
    // the latest with an empty title. The counter itself is never shortened.
    for (;;) {
        std::string line = shown;
        line += counter;
        const int64_t width = text_width(line.c_str());
        if (width < 0) {
            VQX_LOG("%s%s: Error, couldn't get string width, formatting may be incorrect\n",
                    name);
            return line;
        }
        if (width <= Environment.screen_width || shown.empty())
            return line; /* a counter too wide alone stays as it is */
        pop_character(&shown);
    }
}

/* Shows page (from 1) of the menu; the number of items on it. */
int show_menu_page(const char *title, const char *list, const char *next_label, int page,
                   int items, int pages)
{
    static const char name[] = "Display_Menu3";
    if (list == nullptr) {
        VQX_LOG("%s%s: Invalid buffer\n", name);
        return 0;
    }
    if (items <= 0) {
        VQX_LOG("%s%s: No items passed\n", name);
        return 0;
    }
    VQX_LOG("%s%s: Page %d of %d, items %d\n", name, page, pages, items);
    // Items are numbered from 1, two to a page. With 3 items, page 1 starts at item 1 and holds
    // two; page 2 starts at item 3 and, as item 4 does not exist, holds one.
    const int first = 2 * page - 1;
    const int on_page = first + 1 <= items ? 2 : 1;
    std::string text = title_line(title, page, pages);
    text += "\n1 ";
    text += list_item(list, first);
    // Added even when no second item follows: the empty line keeps the key 3 label on the same row
    // as on a full page.
    text += "\n";
    if (on_page == 2) {
        text += "2 ";
        text += list_item(list, first + 1);
    }
    // More than two items means more than one page. The label appears on the last page too,
    // because key 3 goes round to the first.
    if (items > 2) {
        text += "\n3 ";
        text += next_label != nullptr ? next_label : "";
    }
    text.resize(character_cut(text.c_str(), MENU_TEXT_MAX - 1));
    // Drawn directly, not through Display_String, so console_screen_text does not report menu
    // pages.
    print_string(text.c_str());
    return on_page;
}

void clear_screen(void)
{
    print_string("");
}

/* A prompt text is taken when it has a character and fits the screen. */
bool prompt_fits(const char *text, int64_t *width)
{
    *width = text_width(text);
    // A width of -1 from a failed measurement is refused by the same test as an empty one. The
    // width must be strictly below the screen's, whereas a menu title line may fill it exactly.
    return get_char_num(text) >= 1 && *width > 0 && *width < Environment.screen_width;
}

// size must be at least 1, or size - 1 would wrap round; GetLanguagePrompt returns early on 0. The
// result is terminated in every case, and a size of 1 gives an empty string.
void copy_prompt(char *buffer, size_t size, const char *text)
{
    const size_t n = character_cut(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

int Display_Menu3(const char *title, const char *list, const char *next_label)
{
    VQX_LOG("%sDisplay_Menu3: %s : %s\n", log_escape(title).c_str(), log_escape(list).c_str());
    const int items = list != nullptr && *list != '\0' ? count_items(list) : 0;
    if (items <= 0) {
        VQX_LOG("%sNot enough items present\n");
        return 0;
    }
    // Rounds up, so 5 items take 3 pages.
    const int pages = (items + 1) / 2;
    int page = 1;
    int on_page = show_menu_page(title, list, next_label, page, items, pages);
    beep_alert();
    timestamp last = timestamp_get();
    for (;;) {
        // A poll error is handled like an idle wait. The time-out and the host's abort are looked
        // at only on passes without a waiting event.
        if (wait_key_event(MENU_POLL_MS) <= 0) {
            if (timestamp_diff_nsec(timestamp_get(), last) > MENU_TIMEOUT_NS) {
                VQX_LOG("%sGot tired waiting...\n");
                clear_screen();
                return 0;
            }
            if (CheckAbort(1) != 0) {
                VQX_LOG("%sReceived Abort...\n");
                clear_screen();
                return 0;
            }
            continue;
        }
        struct input_event ev;
        const int got = read_event(&ev);
        if (got < 0)
            return 0;
        // Only releases are dropped, so an auto-repeat counts as a press here, unlike in
        // GetKey_Confirm: holding key 3 keeps turning pages.
        if (got == 0 || ev.type != EV_KEY || ev.value == 0)
            continue;
        beep();
        // Restarted before the key is judged, so an invalid key also prolongs the menu.
        last = timestamp_get();
        VQX_LOG("%sKey pressed\n");
        const int c = ev.code;
        if (c == KEYCODE_CANCEL) {
            VQX_LOG("%sKEYPAD INPUT: CANCEL\n");
            clear_screen();
            return 0;
        }
        // The digit keys have consecutive codes from 2 for digit 1, so c - 1 is the digit and may
        // not exceed the number of items. With 2 items codes 2 and 3 pass, which makes key 3
        // invalid on a single-page menu.
        if (c < KEYCODE_DIGIT_1 || c > items + 1) {
            VQX_LOG("%sKEYPAD INPUT: INVALID KEYPRESS 1\n");
            continue;
        }
        if ((c == KEYCODE_DIGIT_1 || c == KEYCODE_DIGIT_1 + 1) && c - 1 <= on_page) {
            // On page 2, key 2 has code 3 and gives 3 + 4 - 3 = item 4; on page 1, key 1 gives 2 +
            // 2 - 3 = item 1.
            const int chosen = c + 2 * page - 3;
            VQX_LOG("%sChosen item %d on page %d\n", chosen, page);
            VQX_LOG("%sChose %d of %d items\n", chosen, items);
            clear_screen();
            return chosen;
        }
        if (c == KEYCODE_DIGIT_1 + 2) {
            // Wraps round: with 3 pages, 1 goes to 2 and 3 goes to 1.
            page = page % pages + 1;
            on_page = show_menu_page(title, list, next_label, page, items, pages);
            continue;
        }
        // Reached by key 2 on a last page with one item, and by digits from 4 up that are within
        // the item count but never shown as keys.
        VQX_LOG("%syou chose a missing option...\n");
    }
}

void GetLanguagePrompt(char *buffer, size_t size, const char *section, const char *preference)
{
    if (buffer == nullptr || size == 0 || section == nullptr)
        return;
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr)
        return;
    // The default is copied first, so it stays in the buffer when no preferred language has a
    // usable text.
    std::string key = std::string(section) + ":default";
    VQX_LOG("%slooking for '%s'\n", key.c_str());
    if (const char *text = iniparser_getstring(ini, key.c_str(), nullptr); text != nullptr) {
        int64_t width = 0;
        if (prompt_fits(text, &width)) {
            copy_prompt(buffer, size, text);
            VQX_LOG("%sdefault set '%s'\n", buffer);
        } else {
            VQX_LOG("%sdefault not updated, width == %i\n", (int)width);
        }
    }
    if (preference == nullptr || *preference == '\0') {
        VQX_LOG("%sno language_preference found\n");
    } else {
        VQX_LOG("%sfound language_preference '%s'\n", log_escape(preference).c_str());
        // The codes stand side by side without a separator, in order of preference: "enfr" tries
        // "en", then "fr". A single character left at the end is ignored.
        for (size_t at = 0; at + 2 <= strlen(preference); at += 2) {
            key = std::string(section) + ":" + std::string(preference + at, 2);
            VQX_LOG("%slooking for '%s'\n", log_escape(key).c_str());
            const char *text = iniparser_getstring(ini, key.c_str(), nullptr);
            int64_t width = 0;
            // A missing, empty or too wide text does not end the search; the next code is tried.
            if (text != nullptr && prompt_fits(text, &width)) {
                copy_prompt(buffer, size, text);
                VQX_LOG("%susing '%s'\n", buffer);
                break;
            }
        }
    }
    // iniparser_getstring returns pointers into the dictionary, so it is freed only after the
    // chosen text has been copied.
    iniparser_freedict(ini);
}

int Display_Confirm(const char *text)
{
    Display_String(text);
    VQX_LOG("%sDisplay_Confirm: %s\n", text != nullptr ? text : "");
    beep_alert();
    int code = 0;
    // There is no time-out here: without a key or a read error, only console_abort ends the wait.
    while (!console_abort) {
        if (wait_key_event(CONFIRM_POLL_MS) <= 0)
            continue;
        const int key = GetKey();
        if (key < 0)
            return 0;
        // GetKey gives 0 for releases and other events, which must not overwrite the last real key
        // kept for the abort case.
        if (key > 0)
            code = key;
        if (key == KEYCODE_ENTER || key == KEYCODE_CANCEL)
            return key;
    }
    return code;
}

int GetKey_Confirm(void)
{
    VQX_LOG("%sGetKey_Confirm()\n");
    beep_alert();
    timestamp last = timestamp_get();
    for (;;) {
        if (console_abort)
            return -1;
        if (wait_key_event(CONFIRM_POLL_MS) <= 0) {
            // The cast makes the product 64-bit; in 32 bits, 3 seconds in nanoseconds would
            // already overflow. A time-out of 0 cancels after the first wait that finds no event.
            if (timestamp_diff_nsec(timestamp_get(), last) >=
                (int64_t)auto_cancel_timeout * 1000000000) {
                VQX_LOG("%sAuto cancel\n");
                return 0;
            }
            continue;
        }
        struct input_event ev;
        const int got = read_event(&ev);
        if (got < 0)
            return -1;
        if (got == 0 || ev.type != EV_KEY)
            continue;
        if (ev.value == 0) {
            VQX_LOG("%sKey released\n");
            continue;
        }
        // Auto-repeats neither answer nor restart the time-out, so a key held down cannot keep the
        // prompt open.
        if (ev.value != 1)
            continue;
        beep();
        VQX_LOG("%sKey pressed\n");
        if (ev.code == KEYCODE_ENTER)
            return 1;
        if (ev.code == KEYCODE_CANCEL)
            return 0;
        // Only a press of some other key gets here; it gives the user the full time again.
        last = timestamp_get();
    }
}
