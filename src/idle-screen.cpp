/*
 * The idle screen (see idle-screen.h).
 *
 * Module state: the four configured records (read at start-up on the main
 * thread, expanded by the start command on the receive thread), the override
 * set by commands 3 and 4, the active flag with the display descriptor held
 * open while active, the last battery level and Wi-Fi strength, and the blink
 * counter. Everything but the active flag belongs to the receive thread once
 * the handlers are registered.
 *
 * Each redraw writes the whole frame at offset 0 of the descriptor opened by
 * the start command; nothing is flushed to the file systems, so a screen that
 * redraws twice a second costs no disk work.
 */
#include "src/idle-screen.h"

#include "Font-lib/raster.h"
#include "core/mica.h"
#include "core/mtimer.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/battery.h"
#include "src/bmp.h"
#include "src/comms_bluetooth.h"
#include "src/comms_manager.h"
#include "src/font.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/usb.h"
#include "src/variable_expansion.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <time.h>

namespace {

constexpr int IDLE_RECORDS = 4;
constexpr const char DEFAULT_FILE[] = "/home/zazu-zavu/idle-screen.bmp";
constexpr const char DEFAULT_TEXT[] = "  * TAVIX SYSTEMS *    Payment Interface";

/* Link types and states of the transport manager, as the screen reads them. */
constexpr int LINK_BLUETOOTH = 1, LINK_USB_SERIAL = 2, LINK_WIFI = 3;
// The order matters: the drawing code tests ranges such as bt >= STATE_CONNECTED and wifi >=
// STATE_PENDING. STATE_NOT_REPORTED is the largest value and would pass those tests, so it has to
// be ruled out before them.
constexpr uint8_t STATE_CONFIGURING = 3, STATE_IDLE = 4, STATE_DISCONNECTED = 5,
                  STATE_CONNECTED = 6, STATE_PENDING = 7, STATE_ACTIVE = 8,
                  STATE_NOT_REPORTED = 9;

constexpr int SLOT_WIDTH = 34;
// Kept below REDRAW_MS, so a timer redraw arriving up to 50 ms early still advances the blink.
// Extra redraws requested between timer ticks come too soon after the last step and do not speed
// it up.
constexpr int64_t BLINK_STEP_NS = 450 * 1000000LL;
constexpr uint32_t REDRAW_MS = 500;
// Ten steps of 50 ms: a stop waits roughly half a second at most.
constexpr int STOP_WAIT_STEPS = 10;
constexpr long STOP_WAIT_STEP_NS = 50 * 1000000L;

// An empty data_format marks a record that was not configured, and an empty expanded means the raw
// text is shown.
struct IdleRecord {
    char data_format[IDLE_SCREEN_FIELD];
    char file[IDLE_SCREEN_FIELD];
    char text[IDLE_SCREEN_FIELD];
    char expanded[IDLE_SCREEN_FIELD];
};
IdleRecord idle_records[IDLE_RECORDS];
uint8_t sleep_comms_icon = 0;

/* The override of the configured content. */
struct DisplayInfo {
    // With mode 0 and an empty bitmap there is no override, so zeroing the structure returns the
    // screen to the configured records.
    uint8_t mode;     /* 0 bitmap, 1 text */
    uint8_t encoding; /* 1 UTF-8 */
    char bitmap[IDLE_SCREEN_FIELD];
    char text[IDLE_SCREEN_FIELD];
};
DisplayInfo display_info;

// Atomic because idle_screen_is_active may read it from a thread other than the receive thread
// that sets it.
std::atomic<bool> idle_screen_active{false};
/* Stop commands sent by stop_idle_screen_display_thread and handled. */
std::atomic<unsigned> stops_sent{0};
std::atomic<unsigned> stops_handled{0};
int frame_fd = -1;
std::atomic<int> batteryPercentage{0};
std::atomic<int> wifiSignalStrength{0};
// Bit 0 drives the fast blink and bit 1 the slow one, which takes twice as long per cycle.
unsigned blink_counter = 0;
timestamp blink_stepped = 0;

mtimer_handle idle_screen_timer_id = MTIMER_HANDLE_IDLE;
// Held by the senders while they change the timer and queue their commands, so sequences from two
// threads do not interleave.
std::mutex idle_screen_mutex;
bool handlers_registered = false;

/* ---- bounded copies ---- */

/* The longest prefix of text[0, length) of at most max bytes that ends at a
 * code-point boundary of UTF-8 text (any byte boundary of 8-bit text). */
size_t code_point_cut(const char *text, size_t length, size_t max, bool utf8)
{
    // Past this test length is greater than max, so reading text[max] below stays inside the text.
    if (length <= max)
        return length;
    // Steps back while the first byte left out is a continuation byte. For the bytes 61 C3 A9 and
    // max 2, text[2] is A9, so n drops to 1; text[1] is C3, a lead byte, and the cut keeps just
    // 61.
    size_t n = max;
    while (utf8 && n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80)
        n--;
    return n;
}

/* Copies bytes into a field of IDLE_SCREEN_FIELD bytes, terminated, cut at a
 * code-point boundary. */
void copy_field(char (&field)[IDLE_SCREEN_FIELD], const char *text, size_t length, bool utf8)
{
    // Message payloads need not be terminated, so the scan is bounded by length; an embedded zero
    // byte ends the text early.
    length = strnlen(text, length);
    const size_t n = code_point_cut(text, length, IDLE_SCREEN_FIELD - 1, utf8);
    memcpy(field, text, n);
    field[n] = '\0';
}

void copy_field(char (&field)[IDLE_SCREEN_FIELD], const char *text)
{
    copy_field(field, text, strlen(text), true);
}

/* ---- configuration ---- */

bool holds_idle_keys(const char *path)
{
    // Only the data_format keys decide. A file that sets just a text or an image path does not
    // count as holding an idle screen configuration.
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return false;
    bool holds = iniparser_find_entry(ini, "idle_screen:data_format") ||
                 iniparser_find_entry(ini, "idle_screen_0:data_format");
    iniparser_freedict(ini);
    return holds;
}

const char *config_text(dictionary *ini, const char *key, const char *def)
{
    return iniparser_getstring(ini, key, def);
}

// Record 0 is filled from the unnumbered section first, then the numbered sections are applied, so
// idle_screen_0 wins over idle_screen. A numbered section without data_format is skipped whole,
// which leaves records 1 to 3 empty and makes choose_content fall back to record 0.
void read_records(dictionary *ini)
{
    IdleRecord &r0 = idle_records[0];
    copy_field(r0.data_format, config_text(ini, "idle_screen:data_format", "bitmap"));
    copy_field(r0.file, config_text(ini, "idle_screen:file", DEFAULT_FILE));
    copy_field(r0.text, config_text(ini, "idle_screen:text", DEFAULT_TEXT));
    sleep_comms_icon = iniparser_getboolean(ini, "idle_screen:sleep_comms_icon", 0) == 1;
    for (unsigned n = 0; n < IDLE_RECORDS; n++) {
        char key[64];
        snprintf(key, sizeof key, "idle_screen_%u:data_format", n);
        const char *format = iniparser_getstring(ini, key, nullptr);
        if (format == nullptr)
            continue;
        IdleRecord &r = idle_records[n];
        copy_field(r.data_format, format);
        snprintf(key, sizeof key, "idle_screen_%u:file", n);
        // A missing key takes the built-in default, even for record 0, where it replaces a value
        // read from the unnumbered section.
        copy_field(r.file, config_text(ini, key, DEFAULT_FILE));
        snprintf(key, sizeof key, "idle_screen_%u:text", n);
        copy_field(r.text, config_text(ini, key, DEFAULT_TEXT));
        // A numbered section can switch the flag on but not off: one true value among the sections
        // is enough.
        snprintf(key, sizeof key, "idle_screen_%u:sleep_comms_icon", n);
        if (iniparser_getboolean(ini, key, 0) == 1)
            sleep_comms_icon = 1;
    }
}

void expand_record_texts(void)
{
    for (IdleRecord &r : idle_records) {
        // Cleared before the attempt, so a failed expansion leaves it empty and the unexpanded
        // text is shown instead of an old result.
        r.expanded[0] = '\0';
        if (r.text[0] == '\0')
            continue;
        mstr text = {MSTR_HEAP, 0, 0, nullptr};
        if (mstr_strcpy(&text, r.text) == 0 && expand_variables(&text) == 0)
            copy_field(r.expanded, mstr_get(&text));
        mstr_destroy(&text);
    }
}

/* ---- content ---- */

/* The record shown for the link states. */
int record_for_links(uint8_t bt, uint8_t wifi)
{
    // The tests run from the most to the least advanced state, and one link is enough to pass.
    // With Bluetooth configuring (3) and Wi-Fi connected (6), the result is 2, not 1.
    if (bt == STATE_ACTIVE || wifi == STATE_ACTIVE)
        return 3; /* a host session on that link */
    if ((use_iAP_connection_state && comms_bt_connected()) || wifi == STATE_DISCONNECTED ||
        wifi == STATE_CONNECTED || wifi == STATE_PENDING)
        return 2;
    if (bt == STATE_CONFIGURING || wifi == STATE_CONFIGURING)
        return 1;
    return 0;
}

// Borrows pointers into display_info or idle_records, so it must be used before a later command
// changes them. Choosing and drawing happen within one redraw on the receive thread, which ensures
// that.
struct Content {
    const char *bitmap; /* null: text */
    const char *text;
    int utf8;
};

Content choose_content(uint8_t bt, uint8_t wifi)
{
    // Order of choice: override text, then override bitmap, then the configured record. Text mode
    // with an empty text counts as no override, even if a bitmap path is still stored.
    if (display_info.mode == 1 && display_info.text[0] != '\0')
        return {nullptr, display_info.text, display_info.encoding == 1};
    if (display_info.mode == 1 || display_info.bitmap[0] == '\0') {
        const IdleRecord *r = &idle_records[record_for_links(bt, wifi)];
        if (r->data_format[0] == '\0')
            r = &idle_records[0];
        // Any format other than exactly "text" is treated as a bitmap.
        if (strcmp(r->data_format, "text") == 0)
            return {nullptr, r->expanded[0] != '\0' ? r->expanded : r->text,
                    character_encoding == 1};
        return {r->file, nullptr, 0};
    }
    return {display_info.bitmap, nullptr, 0};
}

/* ---- drawing ---- */

void ink(raster_t *r, int x, int y)
{
    raster_set_pixel(r, x, y, 1);
}

/* One symmetric wedge: widening from half-width w at row top over steps
 * rows, then narrowing to a point; filled or as an outline. */
void draw_wedge(raster_t *r, int cx, int top, int w, int steps, bool fill)
{
    // Traced for w = 2 and steps = 4: the half-widths are 2, 4, 5, 6, 7 going down, then 6 to 0.
    // The widening shrinks from 2 to 1 and stays there, which rounds the top.
    int h = 0; /* the next half-width not yet drawn */
    int g = w; /* the widening of the next row */
    for (int row = top; row <= top + steps; row++) {
        // Draws from the first half-width the previous row did not reach up to the current one, so
        // the outline has no gaps where a row widens by more than one pixel. The top row starts at
        // 0 and is therefore already solid.
        for (int d = h; d <= w; d++)
            ink(r, cx - d, row), ink(r, cx + d, row);
        if (fill && row != top)
            for (int d = 0; d < h; d++)
                ink(r, cx - d, row), ink(r, cx + d, row);
        h = w + 1;
        w += g;
        if (g >= 2)
            g--;
    }
    int row = top + steps + 1;
    // The last widened row had half-width h - 1, so the narrowing starts one pixel further in and
    // loses one pixel a row until the tip.
    for (int k = h - 2; k >= 0; k--, row++) {
        ink(r, cx - k, row), ink(r, cx + k, row);
        if (fill)
            for (int d = 0; d < k; d++)
                ink(r, cx - d, row), ink(r, cx + d, row);
    }
}

/* The Wi-Fi symbol with its top-left corner at (x, y): the outline, filled
 * from the bottom by the signal strength. */
void draw_wifi_symbol(raster_t *r, int x, int y, int strength)
{
    // Indexed by the strength step: T1 gives the half-width of the fill's top row, T2 the number
    // of rows over which it widens.
    static const int T1[10] = {0, 1, 1, 1, 1, 1, 2, 2, 2, 2};
    static const int T2[10] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3};
    // The outline is drawn even at strength 0. It covers columns x to x + 14 and rows y + 2 to y +
    // 13.
    draw_wedge(r, x + 7, y + 2, 2, 4, false);
    if (strength <= 0)
        return;
    // Strengths 1 to 99 map to steps 0 to 9, and anything higher stays at 9, which keeps the table
    // index in range. Strength 45 gives (45 - 1) / 10 = 4, so the fill starts at row y + 8; step 9
    // starts it at y + 3, just inside the outline.
    const int i = strength <= 99 ? (strength - 1) / 10 : 9;
    draw_wedge(r, x + 7, y + 12 - i, T1[i], T2[i], true);
}

/* Two symbols joined by a two-way arrow: the link carries a session. */
void draw_wifi_pair(raster_t *r, int x, int strength)
{
    draw_wifi_symbol(r, x, 0, strength);
    draw_wifi_symbol(r, x + 21, 0, strength);
    // The shafts fill the six columns between the first symbol, which ends at x + 14, and the
    // second, which starts at x + 21.
    for (int col = x + 15; col <= x + 20; col++)
        ink(r, col, 8), ink(r, col, 10);
    ink(r, x + 16, 7), ink(r, x + 17, 6), ink(r, x + 18, 12), ink(r, x + 19, 11);
}

/* Loads an icon at (x, 0); false when it cannot be loaded. */
bool draw_icon(raster_t *r, int x, const char *path)
{
    raster_set_xpos(r, x);
    raster_set_ypos(r, 0);
    return bmp_load(r, path) == 0;
}

bool odd_step(void)
{
    // restart_blink sets the counter to 0, so a blinking icon starts hidden and appears at the
    // first step.
    return blink_counter % 2 == 1;
}

/* The Bluetooth slot; false when its icon failed (the redraw ends). */
bool draw_bluetooth(raster_t *r, uint8_t bt, int *x)
{
    // An unreported link takes no slot, so the icons after it move left.
    if (bt == STATE_NOT_REPORTED)
        return true;
    const char *icon = nullptr;
    if (bt == 2 || bt == STATE_CONFIGURING)
        icon = odd_step() ? IDLE_ICON_BT_LONELY : nullptr;
    else if (bt == STATE_IDLE || bt == STATE_DISCONNECTED)
        icon = IDLE_ICON_BT_LONELY;
    else if (bt >= STATE_CONNECTED)
        icon = IDLE_ICON_BT_CONNECTED;
    // A null icon is the dark phase of the blink or a state with nothing to show. The slot is
    // still used up below, so the Wi-Fi and USB symbols do not jump sideways while Bluetooth
    // blinks.
    if (icon != nullptr && !draw_icon(r, *x, icon)) {
        VQX_LOG("%sVQX: Failed to load BT icon BMP.\n");
        return false;
    }
    *x += SLOT_WIDTH;
    return true;
}

void draw_wifi(raster_t *r, uint8_t wifi, int *x)
{
    if (wifi == STATE_NOT_REPORTED)
        return;
    // Read once, so both symbols of a pair show the same strength even if a new value is stored
    // meanwhile.
    const int s = wifiSignalStrength.load();
    bool shown = false;
    // While configuring the symbol toggles at each step; when idle it is hidden for steps 0 and 1
    // and shown for 2 and 3, so the two states can be told apart.
    if (wifi == 2 || wifi == STATE_CONFIGURING)
        shown = odd_step();
    else if (wifi == STATE_IDLE)
        shown = (blink_counter & 2) != 0;
    else if (wifi == STATE_DISCONNECTED || wifi == STATE_CONNECTED)
        shown = true;
    if (wifi >= STATE_PENDING)
        draw_wifi_pair(r, *x, s);
    else if (shown)
        draw_wifi_symbol(r, *x, 0, s);
    *x += SLOT_WIDTH;
}

/* The USB slot; false when its icon failed (the redraw ends). */
bool draw_usb(raster_t *r, uint8_t usb, int x)
{
    // Nothing to draw is reported as success, because false would make the caller abandon the
    // frame.
    if (usb == STATE_NOT_REPORTED || usb <= 1 || get_default_usb_config() != 1)
        return true;
    if (!draw_icon(r, x, usb >= STATE_PENDING ? IDLE_ICON_USB_CONNECTED : IDLE_ICON_USB_LONELY)) {
        VQX_LOG("%sVQX: Failed to load USB icon BMP.\n");
        return false;
    }
    return true;
}

void draw_battery(raster_t *r)
{
    const int width = raster_get_width(r);
    // A negative width counts as 0, so it cannot push the battery icon to the right. The charger's
    // width is set aside whatever the status, which keeps the level bar at a fixed place.
    const int charger = std::max(0, (int)get_image_width(IDLE_ICON_CHARGER));
    const int battery = std::max(0, (int)get_image_width(IDLE_ICON_BATTERY));
    const int status = Get_Battery_ChargeStatus(nullptr);
    const char *icon = IDLE_ICON_BATTERY;
    if (status > 0)
        icon = status == 5 || status == 7 ? IDLE_ICON_BATTERY_FULL : IDLE_ICON_BATTERY_CHARGING;
    // Unlike a failed Bluetooth or USB icon, a failure here does not stop the caller from writing
    // the frame; the battery is just missing from it.
    if (!draw_icon(r, width - charger - battery, icon)) {
        VQX_LOG("%sVQX: Failed to load idle screenBMP.\n");
        return;
    }
    if (status > 0)
        return;
    // The level bar is drawn only when status is not positive, growing leftwards one column per
    // ten percent. Level 45 gives columns = 4 and so five columns; level 0 still shows one, and
    // level 100 is capped at ten.
    const int columns = std::min(batteryPercentage.load() / 10, 9);
    for (int k = 0; k <= columns; k++)
        for (int row = 6; row <= 9; row++)
            ink(r, width - 1 - charger - k, row);
}

/* Writes the frame at the start of the open display. */
void write_frame(void)
{
    const size_t size = raster_get_memsize(spFrameBuffer);
    ssize_t n = dev_pwrite(frame_fd, raster_get_memptr(spFrameBuffer), size, 0);
    // A short write also counts as a failure, logged with error 0 because errno is not set then.
    // There is no retry; the next redraw writes the full frame again.
    if (n != (ssize_t)size)
        VQX_LOG("%sVQX: write to frame_buff_fd %d failed. Error - %i\n", frame_fd,
                n < 0 ? errno : 0);
}

/* One redraw of the whole screen. */
void idle_screen_update(void)
{
    // The states are read once per redraw, so the chosen record and the icons agree within a
    // frame.
    const uint8_t bt = comms_status(LINK_BLUETOOTH);
    const uint8_t wifi = comms_status(LINK_WIFI);
    const uint8_t usb = comms_status(LINK_USB_SERIAL);
    const timestamp now = timestamp_get();
    // At most one step per redraw, however long the gap since the last one.
    if (timestamp_diff_nsec(now, blink_stepped) >= BLINK_STEP_NS) {
        blink_counter++;
        blink_stepped = now;
    }

    // Held from clearing the raster to writing it, so other users of the display lock cannot draw
    // into a half-built frame.
    std::lock_guard<std::recursive_mutex> hold(display_lock());
    raster_t *r = spFrameBuffer;
    raster_clear(r);
    raster_set_xpos(r, 0);
    // Content starts at row 16, leaving the rows above for the status icons, which are drawn
    // afterwards and so land on top.
    raster_set_ypos(r, 16);
    const Content content = choose_content(bt, wifi);
    if (content.bitmap != nullptr) {
        if (bmp_load(r, content.bitmap) != 0) {
            VQX_LOG("%sVQX: Failed to load idle screen BMP %s.\n", content.bitmap);
            // Returning before write_frame leaves the previous frame on the display rather than a
            // blank one. A failed text, by contrast, is logged and the frame still goes out with
            // its icons.
            return;
        }
    } else if (fontman_print_string(&r, content.text, nullptr, content.utf8, 1, 0) < 0) {
        VQX_LOG("%sError, failed to render string correctly\n");
    }

    int x = 0;
    if (!draw_bluetooth(r, bt, &x))
        return;
    draw_wifi(r, wifi, &x);
    if (!draw_usb(r, usb, x))
        return;
    draw_battery(r);
    write_frame();
}

/* ---- commands (receive thread) ---- */

void restart_blink(void)
{
    blink_counter = 0;
    blink_stepped = timestamp_get();
}

void clear_override(void)
{
    memset(&display_info, 0, sizeof display_info);
}

// Also runs when the screen is not active, so a stop drops the override in either case.
void stop_screen(void)
{
    std::lock_guard<std::recursive_mutex> hold(display_lock());
    exit_frame_buffer(&frame_fd, nullptr);
    clear_override();
    idle_screen_active = false;
}

void start_screen(void)
{
    // A repeated start changes nothing: the override and the open descriptor stay. Variables are
    // therefore expanded again only on a start that follows a stop or a failed start.
    if (idle_screen_active)
        return;
    if (variable_expansion)
        expand_record_texts();
    std::lock_guard<std::recursive_mutex> hold(display_lock());
    raster_t *raster = nullptr;
    if (init_frame_buffer(&frame_fd, &raster) != 0) {
        VQX_LOG("%sVQX: could not open frame buffer device. Error - %i. BT_status - %d.\n", errno,
                comms_status(LINK_BLUETOOTH));
        // The screen stays inactive, so redraw messages are ignored until a later start succeeds.
        return;
    }
    clear_override();
    restart_blink();
    idle_screen_active = true;
}

void idle_screen_action(mica *, uint32_t channel, mbuf *payload, void *)
{
    if (channel != IDLE_SCREEN_CHANNEL)
        return;
    const size_t size = mbuf_size(payload);
    // An empty message asks for a redraw. Timer ticks still queued behind a stop arrive here with
    // the screen inactive and draw nothing.
    if (size == 0) {
        if (idle_screen_active)
            idle_screen_update();
        return;
    }
    const char *bytes = (const char *)mbuf_begin(payload);
    switch ((uint8_t)bytes[0]) {
    case IDLE_SCREEN_STOP:
        stop_screen();
        // Counted after stop_screen has finished, so the waiting sender goes on only once the
        // display has been released.
        stops_handled++;
        break;
    case IDLE_SCREEN_START:
        start_screen();
        break;
    case IDLE_SCREEN_RESTART_BLINK:
        restart_blink();
        break;
    case IDLE_SCREEN_BITMAP:
        display_info.mode = 0;
        // A command without a path stores an empty one, which removes the bitmap override.
        copy_field(display_info.bitmap, bytes + 1, size - 1, true);
        break;
    case IDLE_SCREEN_TEXT:
        display_info.text[0] = '\0';
        // The text follows an encoding byte, so a message holding just the command clears the text
        // and leaves the mode as it was.
        if (size >= 2) {
            display_info.mode = 1;
            display_info.encoding = (uint8_t)bytes[1];
            copy_field(display_info.text, bytes + 2, size - 2, display_info.encoding == 1);
        }
        break;
    default:
        VQX_LOG("%sUnknown command!\n");
        break;
    }
}

void battery_action(mica *, uint32_t channel, mbuf *payload, void *)
{
    if (channel != BATTERY_CHANNEL) {
        VQX_LOG("%sBattery status bad channel!\n");
        return;
    }
    int32_t level = 0;
    if (mbuf_size(payload) != sizeof level) {
        VQX_LOG("%sBattery status bad buffer!\n");
        return;
    }
    // Copied rather than read through a cast pointer, since the payload need not be aligned for an
    // int32_t. A bad level is dropped and the last good one stays on display.
    memcpy(&level, mbuf_begin(payload), sizeof level);
    if (level < 0 || level > 100) {
        VQX_LOG("%sBattery status bad percentage - %i\n", level);
        return;
    }
    batteryPercentage = level;
}

void wifi_strength_action(mica *, uint32_t channel, mbuf *payload, void *)
{
    if (channel != WIFI_STRENGTH_CHANNEL) {
        VQX_LOG("%sWi-Fi signal strength bad channel!\n");
        return;
    }
    if (mbuf_size(payload) != 1) {
        VQX_LOG("%sWi-Fi signal strength bad buffer!\n");
        return;
    }
    // One unsigned byte, taken without a range check; draw_wifi_symbol shows values above 99 at
    // its fullest step.
    wifiSignalStrength = *(const uint8_t *)mbuf_begin(payload);
}

/* ---- senders (any thread but the receive thread) ---- */

void idle_screen_timeout(mtimer *, mtimer_handle *, void *)
{
    // The timer just queues a redraw request, which keeps drawing and its state on the receive
    // thread. A failed send is ignored because the next tick asks again.
    mica *bus = mica_singleton();
    if (bus != nullptr)
        mica_send(bus, IDLE_SCREEN_CHANNEL, nullptr);
}

int send_bytes(mica *bus, const void *bytes, size_t length)
{
    // Wraps the caller's bytes without copying them here; the callers pass buffers on their own
    // stack. Length 0 sends a null payload, the redraw request.
    mbuf payload = {MBUF_BUFFER, 1, (uint32_t)length, (uint32_t)length,
                    const_cast<void *>(bytes)};
    return mica_send(bus, IDLE_SCREEN_CHANNEL, length > 0 ? &payload : nullptr);
}

int send_command(mica *bus, uint8_t command)
{
    return send_bytes(bus, &command, 1);
}

/* A command byte followed by head bytes and a text, in one message of at most
 * IDLE_SCREEN_FIELD bytes, the text cut at a code-point boundary. */
int send_with_text(mica *bus, uint8_t command, const uint8_t *head, size_t head_length,
                   const char *text, bool utf8)
{
    uint8_t message[IDLE_SCREEN_FIELD];
    message[0] = command;
    if (head_length > 0)
        memcpy(message + 1, head, head_length);
    const size_t at = 1 + head_length;
    // A path may take IDLE_SCREEN_FIELD - 1 bytes, exactly what copy_field can store with its
    // terminator; a text has one byte less because of the encoding byte. No terminator is sent, as
    // the receiver goes by the message size.
    const size_t n = code_point_cut(text, strlen(text), sizeof message - at, utf8);
    memcpy(message + at, text, n);
    return send_bytes(bus, message, at + n);
}

int schedule_redraws(void)
{
    return mtimer_schedule(mtimer_singleton(), &idle_screen_timer_id, REDRAW_MS, REDRAW_MS,
                           idle_screen_timeout, nullptr);
}

} // namespace

void read_idle_screen_config(const char *production, const char *dynamic)
{
    memset(idle_records, 0, sizeof idle_records);
    // Record 0 gets usable defaults before any file is opened, so the screen has content even if
    // neither file can be read.
    copy_field(idle_records[0].data_format, "bitmap");
    copy_field(idle_records[0].file, DEFAULT_FILE);
    copy_field(idle_records[0].text, DEFAULT_TEXT);
    sleep_comms_icon = 0;
    // One file is used as a whole; keys missing from the production file are not looked up in the
    // dynamic one.
    const char *chosen = holds_idle_keys(production) ? production : dynamic;
    VQX_LOG("%sidle screen config reading from %s\n", chosen);
    dictionary *ini = config_load(chosen);
    if (ini == nullptr) {
        VQX_LOG("%sError: couldn't read config file %s\n", chosen);
    } else {
        read_records(ini);
        iniparser_freedict(ini);
    }
    for (int i = 0; i < IDLE_RECORDS; i++) {
        VQX_LOG("%sidle screen %i format = \"%s\"\n", i, idle_records[i].data_format);
        VQX_LOG("%sidle screen %i bmp = \"%s\"\n", i, idle_records[i].file);
        VQX_LOG("%sidle screen %i text = \"%s\"\n", i, idle_records[i].text);
    }
}

int idle_screen_init(void)
{
    if (handlers_registered)
        return 0;
    // Covers a start-up where read_idle_screen_config was not called.
    if (idle_records[0].data_format[0] == '\0') {
        copy_field(idle_records[0].data_format, "bitmap");
        copy_field(idle_records[0].file, DEFAULT_FILE);
        copy_field(idle_records[0].text, DEFAULT_TEXT);
    }
    idle_screen_timer_id = MTIMER_HANDLE_IDLE;
    mica *bus = mica_singleton();
    if (bus == nullptr)
        return -1;
    if (mica_register(bus, WIFI_STRENGTH_CHANNEL, wifi_strength_action, nullptr) != 0 ||
        mica_register(bus, BATTERY_CHANNEL, battery_action, nullptr) != 0 ||
        mica_register(bus, IDLE_SCREEN_CHANNEL, idle_screen_action, nullptr) != 0)
        return -1;
    // Set only after the three registrations succeed. stop_idle_screen_display_thread relies on
    // it, since without a handler nothing would count its stop.
    handlers_registered = true;
    return 0;
}

int idle_screen(void)
{
    mica *bus = mica_singleton();
    if (bus == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(idle_screen_mutex);
    schedule_redraws();
    int rc = 0;
    // The bitmap and text commands go out without content to remove an override left by
    // update_display; a start alone would not do so on a screen already active. Send failures are
    // collected, so one does not hold back the rest.
    for (uint8_t command : {IDLE_SCREEN_START, IDLE_SCREEN_RESTART_BLINK, IDLE_SCREEN_BITMAP,
                            IDLE_SCREEN_TEXT})
        rc |= send_command(bus, command);
    // Redraws at once instead of waiting 500 ms for the first timer tick.
    rc |= send_bytes(bus, nullptr, 0);
    return rc == 0 ? 0 : -1;
}

int update_display(int mode, const char *path, const char *text)
{
    mica *bus = mica_singleton();
    if (bus == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(idle_screen_mutex);
    schedule_redraws();
    // The start must precede the content: on an inactive screen it clears the override and would
    // wipe out a text or path sent before it.
    int rc = send_command(bus, IDLE_SCREEN_START) | send_command(bus, IDLE_SCREEN_RESTART_BLINK);
    const uint8_t encoding = character_encoding;
    if (mode == 1 && text != nullptr && *text != '\0') {
        rc |= send_with_text(bus, IDLE_SCREEN_TEXT, &encoding, 1, text, encoding == 1);
    } else if (mode == 0 && path != nullptr && *path != '\0') {
        rc |= send_with_text(bus, IDLE_SCREEN_BITMAP, nullptr, 0, path, true);
    } else {
        VQX_LOG("%sShowing blank screen\n");
        // A single space rather than an empty text, because an empty text would bring back the
        // configured record.
        rc |= send_with_text(bus, IDLE_SCREEN_TEXT, &encoding, 1, " ", false);
    }
    rc |= send_bytes(bus, nullptr, 0);
    return rc == 0 ? 0 : -1;
}

// Must not be called on the receive thread, which would be waiting for a command that it has to
// handle itself.
int stop_idle_screen_display_thread(void)
{
    mica *bus = handlers_registered ? mica_singleton() : nullptr;
    if (bus == nullptr)
        return 0;
    unsigned stop;
    {
        // The lock covers just the cancel and the sends and is released before the wait, so other
        // senders are not held up by it.
        std::lock_guard<std::mutex> hold(idle_screen_mutex);
        mtimer_cancel(mtimer_singleton(), &idle_screen_timer_id);
        send_bytes(bus, nullptr, 0);
        // This stop's own number, compared through a signed difference that survives wrap-around.
        // With stop = 5, a handled count of 4 gives -1 and keeps waiting, while 5 gives 0 and ends
        // the wait; reaching the time limit also returns 0.
        stop = ++stops_sent;
        send_command(bus, IDLE_SCREEN_STOP);
    }
    /* Waits for this stop to be handled: a start still queued before it then
     * cannot draw over the caller's screen. */
    for (int step = 0; step < STOP_WAIT_STEPS && (int)(stops_handled - stop) < 0; step++) {
        struct timespec left = {0, STOP_WAIT_STEP_NS};
        // nanosleep stores the time still left, so a signal resumes the same 50 ms step instead of
        // cutting it short.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return 0;
}

int stop_update_display(void)
{
    return stop_idle_screen_display_thread();
}

int idle_screen_is_active(void)
{
    return idle_screen_active ? 1 : 0;
}

int sleep_comms_icon_default(void)
{
    // Inverted: the result is 0 when the configuration sets the flag and 1 when it does not.
    return sleep_comms_icon ? 0 : 1;
}

void battery_status_leds(void)
{
    const int percent = Get_Battery_Percentage();
    VQX_LOG("%sbattery_voltage - %d\n", percent);
    if (percent <= 0)
        return;
    // Lights LED 0 and one more for each full 20 percent: 45 gives LEDs 0 to 2, and 100 gives 0 to
    // 5. A level of 0 or below lights none.
    for (int led = 0; led <= percent / 20; led++)
        led_on(led, 255);
}

void clear_yellow_leds(void)
{
    // Covers the highest LED that battery_status_leds reaches at 100 percent, so the level need
    // not be remembered.
    for (int led = 0; led <= 5; led++)
        led_off(led);
}

void battery_status_show(void)
{
    battery_status_leds();
    // Blocks the caller while the LEDs stay lit; they are switched off however the wait ends.
    console_abort_wait(2000);
    clear_yellow_leds();
}
