// The idle screen over the real message bus in this process, drawing on the
// simulated display with the icons of the simulated root: the content chosen
// by link state, the status row (slots, Wi-Fi symbols, battery gauge) as ASCII
// goldens, the blink timeline on a clock the test moves, the handlers'
// checks of what arrives on the bus, the overrides and their bounds, frames
// written whole at the start of the display, and the stop that waits for the
// receive thread.
#include "src/idle-screen.h"

#include "helper_display.h"
#include "helper_fake_clock.h"
#include "helper_bmp.h"
#include "helpers.h"
#include "core/mica.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/power_dev.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/comms_bluetooth.h"
#include "src/comms_manager.h"
#include "src/usb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Both paths are as the program under test sees them. The tests pass them on unchanged to
// read_idle_screen_config, while put and the unlink calls add the simulated root's path in front.
const char PRODUCTION[] = "/home/zazu-zavu/VQX-Production.cfg";
const char DYNAMIC[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

// Sleeps in real time, so the polling loops still make progress in tests that put the idle screen
// on a clock that stands still.
void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Rows y .. y+h-1, columns x .. x+w-1 of an ASCII picture.
std::string area(const std::string &picture, int x, int y, int w, int h)
{
    // Cuts by plain offsets from the start of each row, so x + w must stay within the row's width
    // or the cut runs on into the next line. The picture must end in a line break, because the
    // loop ends by stepping one past the last one.
    std::string out;
    size_t row_start = 0;
    for (int row = 0; row_start < picture.size(); row++) {
        size_t end = picture.find('\n', row_start);
        if (row >= y && row < y + h)
            out += picture.substr(row_start + (size_t)x, (size_t)w) + "\n";
        row_start = end + 1;
    }
    return out;
}

// SetUp initialises the idle screen but does not start it. A test first writes its files and sets
// its link states, then calls start(), or sends IDLE_SCREEN_START itself when no frame is to be
// expected.
class IdleScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        fb_ = sim_framebuffer_install();
        Environment.display_present = 1;
        Environment.screen_width = 132;
        Environment.screen_height = 64;
        // Link 1 is Bluetooth, 2 is USB and 3 is Wi-Fi. State 9 is a link that is not reported: it
        // takes no slot in the status row and chooses no record of its own, so a test needs to set
        // just the links it is about.
        comms_status_set(1, 9);
        comms_status_set(2, 9);
        comms_status_set(3, 9);
        ASSERT_EQ(idle_screen_init(), 0);
    }
    // The idle screen is left stopped and the clock the system's, as a fresh
    // process has them (the next test in this process starts it anew).
    void TearDown() override
    {
        // The write hook goes first. It may hold references to locals of the test body, which are
        // gone by now, and a hook that blocks would keep the receive thread from taking the stop.
        fb_->on_write(nullptr);
        stop_idle_screen_display_thread();
        // The stop gives up on a busy receive thread after about half a second, so its return
        // alone does not show that the screen is inactive. This loop allows up to 5 s more (1000
        // turns of 5 ms).
        for (int i = 0; i < 1000 && idle_screen_is_active(); i++)
            sleep_ms(5);
        EXPECT_EQ(idle_screen_is_active(), 0);
        // The system clock comes back after the wait, so that a redraw still running at the stop
        // does not see the time jump.
        timestamp_set_clock(nullptr);
        dev_unregister(FRAMEBUFFER_DEVICE);
    }

    // Takes the path as the program sees it and writes below the simulated root. A failed ASSERT
    // leaves this helper and not the test that called it; the same holds for send and start.
    void put(const std::string &path, const std::string &content)
    {
        ASSERT_TRUE(write_file(root_.path() + path, content));
    }

    void send(const std::vector<uint8_t> &bytes, uint32_t channel = IDLE_SCREEN_CHANNEL)
    {
        // The payload points into the caller's bytes, which are valid only until this call
        // returns. The const_cast is there because the mbuf field is not const.
        mbuf payload = {MBUF_BUFFER, 1, (uint32_t)bytes.size(), (uint32_t)bytes.size(),
                        const_cast<uint8_t *>(bytes.data())};
        // An empty vector goes out as a message without a payload. On the idle screen's own
        // channel that asks for a redraw; on the battery channel it is rejected as a bad buffer.
        ASSERT_EQ(mica_send(mica_singleton(), channel, bytes.empty() ? nullptr : &payload), 0);
    }

    // Asks for a redraw and waits for its frame (and every frame asked for
    // before): false when they did not come.
    bool redraw()
    {
        // The target is fixed before the request goes out, so the new frame cannot be counted as
        // one already drawn. The larger of the two counts covers both cases: with 3 asked for and
        // 2 drawn the target is 4, which waits for the pending frame too; with 2 asked for and 3
        // drawn it is also 4, so the extra frame does not pass for the new one.
        expected_ = std::max(expected_, fb_->frames()) + 1;
        send({});
        return frames_drawn();
    }

    // Waits for the frame of a call that asks for one redraw.
    bool call_drawn()
    {
        expected_ = std::max(expected_, fb_->frames()) + 1;
        return frames_drawn();
    }

    // Polls for up to 5 s of real time and compares with "at least", so surplus frames do not fail
    // the wait. A test that needs an exact count compares fb_->frames() itself.
    bool frames_drawn()
    {
        for (int i = 0; i < 1000 && fb_->frames() < expected_; i++)
            sleep_ms(5);
        return fb_->frames() >= expected_;
    }

    // Starts the screen with the configuration read and draws once.
    void start()
    {
        // The configuration is read before the start message, so the first frame already shows it.
        // Files, link states and overrides of globals must therefore be in place before start() is
        // called.
        read_idle_screen_config(PRODUCTION, DYNAMIC);
        send({IDLE_SCREEN_START});
        ASSERT_TRUE(redraw());
    }

    // The picture has '#' for ink and '.' for blank, in rows of 132 columns as set in SetUp. The
    // status row takes rows 0 to 15 and the content starts at row 16.
    std::string screen() { return fb_->ascii(); }

    SimRoot root_;
    std::shared_ptr<SimFramebuffer> fb_;
    int expected_ = 0; // frames asked for so far
};

// ---- content by link state ----

// Record N shows a bitmap with one ink pixel in column 10 N.
std::string marker_bmp(int n)
{
    // The bitmap is 48 pixels wide and one high. Index 0 is ink and 1 is blank, so record 2 gives
    // a single '#' in column 20. With a width of 48, n may go up to 4 before the pixel falls
    // outside.
    Bmp b;
    b.width = 48;
    b.height = 1;
    b.index = [n](int x, int) { return x == 10 * n ? 0 : 1; };
    return b.bytes();
}

// bt and wifi are the states of links 1 and 3. iap and bt_connected are the two further inputs
// that decide whether a Bluetooth link in state 6 counts as connected, and record is the index of
// the record expected on the screen.
struct LinkCase {
    const char *name;
    uint8_t bt, wifi;
    int iap, bt_connected;
    int record;
};

class Content : public IdleScreen, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Content, RecordByLinkState)
{
    // All four records are configured, each with its own marker, so the column of the one ink
    // pixel tells which record was chosen and a wrong choice can be read off the failure message.
    const LinkCase &c = GetParam();
    std::string cfg;
    for (int n = 0; n < 4; n++) {
        put("/home/zazu-zavu/record" + std::to_string(n) + ".bmp", marker_bmp(n));
        cfg += "[idle_screen_" + std::to_string(n) + "]\ndata_format = bitmap\nfile = " +
               "/home/zazu-zavu/record" + std::to_string(n) + ".bmp\n";
    }
    put(PRODUCTION, cfg);
    comms_status_set(1, c.bt);
    comms_status_set(3, c.wifi);
    // The fixture does not put these two values back, so each case sets both and does not depend
    // on the case that ran before it.
    use_iAP_connection_state = c.iap;
    comms_bt_connected_set(c.bt_connected);
    start();
    // Row 16 is the first content row, and 48 columns are the whole width of the marker. For
    // record 3 the expected row has its '#' at index 30.
    std::string content = area(screen(), 0, 16, 48, 1);
    std::string expected(48, '.');
    expected[(size_t)(10 * c.record)] = '#';
    EXPECT_EQ(content, expected + "\n");
}

// The rows fix an order of precedence. State 8 on either link gives record 3; then Wi-Fi in state
// 5, 6 or 7, or Bluetooth in state 6 with both the iAP state and the connection set, gives record
// 2; then state 3 on either link gives record 1; anything else gives record 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Content,
    ::testing::Values(LinkCase{"NoLinkReported", 9, 9, 0, 0, 0},
                      LinkCase{"BluetoothSession", 8, 9, 0, 0, 3},
                      LinkCase{"WifiSession", 0, 8, 0, 0, 3},
                      LinkCase{"SessionBeatsConfiguring", 8, 3, 0, 0, 3},
                      LinkCase{"WifiDisconnected", 6, 5, 0, 0, 2},
                      LinkCase{"WifiConnected", 9, 6, 0, 0, 2},
                      LinkCase{"WifiPending", 9, 7, 0, 0, 2},
                      LinkCase{"WifiIdle", 9, 4, 0, 0, 0},
                      LinkCase{"ConnectedBeatsConfiguring", 3, 5, 0, 0, 2},
                      LinkCase{"BluetoothConfiguring", 3, 9, 0, 0, 1},
                      LinkCase{"WifiConfiguring", 9, 3, 0, 0, 1},
                      LinkCase{"BluetoothConnectedWithIap", 6, 9, 1, 1, 2},
                      LinkCase{"BluetoothConnectedWithoutIapState", 6, 9, 0, 1, 0},
                      LinkCase{"IapStateWithoutConnection", 6, 9, 1, 0, 0}),
    [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

TEST_F(IdleScreen, MissingRecordFallsBackToRecordZero)
{
    put("/home/zazu-zavu/record0.bmp", marker_bmp(0));
    // The section name without a number stands for record 0, so this file configures that record
    // alone. Wi-Fi in state 6 asks for record 2, which has no section, and the marker in column 0
    // shows that record 0 was drawn instead.
    put(PRODUCTION, "[idle_screen]\ndata_format = bitmap\nfile = /home/zazu-zavu/record0.bmp\n");
    comms_status_set(3, 6); // would choose record 2
    start();
    EXPECT_EQ(area(screen(), 0, 16, 12, 1), "#...........\n");
}

// A text record is drawn with its variables expanded: the line break word
// gives the same two lines as a text that holds the line break itself.
TEST_F(IdleScreen, TextRecordIsExpanded)
{
    // {BT_NAME} in the record is replaced by this name. The file holds the characters backslash
    // and n between angle brackets, not a real line break, because the C string escapes the
    // backslash.
    strcpy(bluetooth_name, "Tavix 789");
    put(PRODUCTION, "[idle_screen_0]\ndata_format = bitmap\n"
                    "[idle_screen_2]\ndata_format = text\ntext = {BT_NAME}<\\n>ready\n");
    comms_status_set(3, 6);
    variable_expansion = 1;
    start();
    const std::string expanded = area(screen(), 0, 16, 132, 48);
    const char shown[] = "Tavix 789\nready";
    // The same words are sent as a text override to get the picture to compare with. Both come
    // from the same drawing code, so the test does not depend on the shapes of the font.
    std::vector<uint8_t> text = {IDLE_SCREEN_TEXT, 0};
    text.insert(text.end(), shown, shown + strlen(shown));
    send(text);
    ASSERT_TRUE(redraw());
    EXPECT_EQ(area(screen(), 0, 16, 132, 48), expanded);
    // Two blank areas would compare equal as well, so this makes sure that some text was drawn.
    EXPECT_NE(expanded.find('#'), std::string::npos);
}

// ---- the status row ----

struct RowCase {
    // strength goes out as one byte on the Wi-Fi strength channel, and the cases use values from 0
    // to 100. The golden has 16 rows of w columns, each ending in a line break.
    const char *name;
    uint8_t bt, wifi, usb;
    int strength;
    int x, w;           // the area compared, rows 0 to 15
    const char *golden; // that area
};

class StatusRow : public IdleScreen, public ::testing::WithParamInterface<RowCase> {};

TEST_P(StatusRow, Golden)
{
    const RowCase &c = GetParam();
    // The USB settings are read from a file of the test's own, so the USB icon does not depend on
    // what the simulated root holds.
    put("/etc/usb.cfg", "[USB]\ndefault = Serial\n");
    read_usb_config("/etc/usb.cfg");
    comms_status_set(1, c.bt);
    comms_status_set(3, c.wifi);
    comms_status_set(2, c.usb);
    uint8_t strength = (uint8_t)c.strength;
    send({strength}, WIFI_STRENGTH_CHANNEL);
    start();
    ASSERT_TRUE(redraw()); // the strength is taken by then
    // The line break put in front of both strings makes the first row start on a line of its own
    // when gtest prints a mismatch, so the two pictures line up.
    EXPECT_EQ("\n" + area(screen(), c.x, 0, c.w, 16), std::string("\n") + c.golden);
}

// Slots are laid out from the left, and a link in state 9 takes no room. That is why Wi-Fi sits at
// x = 0 with Bluetooth in state 9 but at x = 34 with Bluetooth in state 1 or 4, and why USB moves
// up to 34 when Wi-Fi is not reported.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusRow,
    ::testing::Values(
        // Bluetooth connected at x = 0, no Wi-Fi slot, the USB icon at 34.
        RowCase{"BluetoothWithoutWifi", 6, 9, 7, 0, 0, 52,
                "....##..................................#...........\n"
                "....###................................###..........\n"
                ".#..#.##............................##..#..#........\n"
                "..#.#..##...........................##..#.###.......\n"
                "...###.##............................#..#..#........\n"
                "....###...#...#.......................#.#.#.........\n"
                "...###.##..............................###..........\n"
                "..#.#..##...............................#...........\n"
                ".#..#.##...............................###..........\n"
                "....###................................###..........\n"
                "....##..............................................\n"
                "...................................#.#.#.#.#.#......\n"
                "....................................................\n"
                "....................................................\n"
                "....................................................\n"
                "....................................................\n"},
        // Bluetooth reported but off: its slot is empty and still takes 34
        // columns, so the Wi-Fi symbol sits at x = 34.
        RowCase{"WifiAfterAnEmptyBluetoothSlot", 1, 5, 9, 0, 0, 52,
                "....................................................\n"
                "....................................................\n"
                ".......................................#####........\n"
                ".....................................##.....##......\n"
                "....................................#.........#.....\n"
                "...................................#...........#....\n"
                "..................................#.............#...\n"
                "...................................#...........#....\n"
                "....................................#.........#.....\n"
                ".....................................#.......#......\n"
                "......................................#.....#.......\n"
                ".......................................#...#........\n"
                "........................................#.#.........\n"
                ".........................................#..........\n"
                "....................................................\n"
                "....................................................\n"},
        // Wi-Fi alone at x = 0: full strength fills from row 3.
        RowCase{"WifiFullStrength", 9, 5, 9, 100, 0, 16,
                "................\n"
                "................\n"
                ".....#####......\n"
                "...#########....\n"
                "..###########...\n"
                ".#############..\n"
                "###############.\n"
                ".#############..\n"
                "..###########...\n"
                "...#########....\n"
                "....#######.....\n"
                ".....#####......\n"
                "......###.......\n"
                ".......#........\n"
                "................\n"
                "................\n"},
        // No signal: the outline only.
        RowCase{"WifiOutlineOnly", 9, 6, 9, 0, 0, 16,
                "................\n"
                "................\n"
                ".....#####......\n"
                "...##.....##....\n"
                "..#.........#...\n"
                ".#...........#..\n"
                "#.............#.\n"
                ".#...........#..\n"
                "..#.........#...\n"
                "...#.......#....\n"
                "....#.....#.....\n"
                ".....#...#......\n"
                "......#.#.......\n"
                ".......#........\n"
                "................\n"
                "................\n"},
        // A weak signal: one pixel at the bottom.
        RowCase{"WifiWeak", 9, 6, 9, 10, 0, 16,
                "................\n"
                "................\n"
                ".....#####......\n"
                "...##.....##....\n"
                "..#.........#...\n"
                ".#...........#..\n"
                "#.............#.\n"
                ".#...........#..\n"
                "..#.........#...\n"
                "...#.......#....\n"
                "....#.....#.....\n"
                ".....#...#......\n"
                "......###.......\n"
                ".......#........\n"
                "................\n"
                "................\n"},
        // A session on Wi-Fi: two symbols joined by the two-way arrow, after
        // the Bluetooth slot.
        RowCase{"WifiSessionAfterBluetooth", 4, 8, 9, 0, 34, 36,
                "....................................\n"
                "....................................\n"
                ".....#####................#####.....\n"
                "...##.....##............##.....##...\n"
                "..#.........#..........#.........#..\n"
                ".#...........#........#...........#.\n"
                "#.............#..#...#.............#\n"
                ".#...........#..#.....#...........#.\n"
                "..#.........#..######..#.........#..\n"
                "...#.......#............#.......#...\n"
                "....#.....#....######....#.....#....\n"
                ".....#...#.........#......#...#.....\n"
                "......#.#.........#........#.#......\n"
                ".......#....................#.......\n"
                "....................................\n"
                "....................................\n"}),
    [](const ::testing::TestParamInfo<RowCase> &i) { return std::string(i.param.name); });

// The gauge inks one column more per 10 %, from the battery's right edge.
struct GaugeCase {
    // columns counts the battery's right border as the first gauge column, so it is 1 even at 0 %
    // and reaches 10 at the most.
    const char *name;
    int32_t percent;
    int columns;
};

class Gauge : public IdleScreen, public ::testing::WithParamInterface<GaugeCase> {};

TEST_P(Gauge, ColumnsOfTheLevel)
{
    const GaugeCase &c = GetParam();
    int32_t level = c.percent;
    // The level travels as the four bytes of an int32_t in the machine's own byte order. It is
    // sent before the start, so the gauge must keep a level that arrives while the screen is
    // inactive.
    send(std::vector<uint8_t>((uint8_t *)&level, (uint8_t *)&level + 4), BATTERY_CHANNEL);
    start();
    // The battery's last column is 132 - 1 - 8 (the charger's width) = 123.
    const std::string row = area(screen(), 104, 7, 20, 1);
    // Columns 104 to 123: blanks, the battery's terminal and left border, the
    // inside, the right border (the gauge's first column).
    const std::string expected = "......#.#" + std::string((size_t)(11 - c.columns), '.') +
                                 std::string((size_t)(c.columns - 1), '#') + "#\n";
    // At 45 % the expected row is nine fixed characters, 6 blanks, 4 filled columns and the
    // border, 20 in all. At 100 % one blank column is left between the battery's left border and
    // the gauge.
    EXPECT_EQ(row, expected);
}

// The values sit on both sides of the steps: the count is the level divided by ten, rounded down,
// plus one, with a limit of 10. So 9 gives 1, 10 gives 2, 45 gives 5 and 99 gives 10, while 100
// would give 11 and is held at 10.
INSTANTIATE_TEST_SUITE_P(Table, Gauge,
                         ::testing::Values(GaugeCase{"Empty", 0, 1}, GaugeCase{"Nine", 9, 1},
                                           GaugeCase{"Ten", 10, 2},
                                           GaugeCase{"FortyFive", 45, 5},
                                           GaugeCase{"NinetyNine", 99, 10},
                                           GaugeCase{"Full", 100, 10}),
                         [](const ::testing::TestParamInfo<GaugeCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(IdleScreen, ChargingShowsTheChargingIcons)
{
    // The power device is installed before the start so that the first frame already reads the
    // charger status from it.
    auto power = sim_install<SimPower>();
    power->set_charger_status(3);
    start();
    const std::string charging = area(screen(), 110, 3, 14, 8);
    EXPECT_EQ(charging, "..############\n"
                        "..#.....#....#\n"
                        "###....##....#\n"
                        "#.#...#####..#\n"
                        "#.#..#####...#\n"
                        "###....##....#\n"
                        "..#....#.....#\n"
                        "..############\n");
    power->set_charger_status(CHARGER_COMPLETE);
    sleep_ms(1100); // the charger status is kept for the current second
    ASSERT_TRUE(redraw());
    // One row is enough to tell the two icons apart: in the charging picture above, row 4 is the
    // second line, "..#.....#....#".
    EXPECT_EQ(area(screen(), 110, 4, 14, 1), "..#.#########.\n");
    dev_unregister(POWER_DEVICE);
}

// ---- the blink timeline ----

struct BlinkCase {
    // The pixel is one that the icon inks whenever it is drawn: column 4 of row 0 for Bluetooth,
    // column 7 of row 2 for the top of the Wi-Fi outline. A '.' there means that the icon was
    // hidden in that frame.
    const char *name;
    uint8_t bt, wifi;
    int x, y;           // a pixel of the blinking icon
    const char *shown;  // per tick after the start, '#' shown
};

class Blink : public IdleScreen, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(Blink, Timeline)
{
    const BlinkCase &c = GetParam();
    // The clock is installed before the start, so the blink's first time stamp is already on it.
    // TearDown gives the system clock back.
    fake_clock_install(1700000000);
    comms_status_set(1, c.bt);
    comms_status_set(3, c.wifi);
    start(); // the counter restarts: not stepped yet
    std::string seen = area(screen(), c.x, c.y, 1, 1).substr(0, 1);
    // The first character of shown is the frame drawn by start(), so a string of six characters
    // takes five ticks. Each tick moves the clock once and draws once, which gives the blink
    // counter one step.
    for (size_t tick = 1; tick < strlen(c.shown); tick++) {
        fake_clock_advance(1);
        ASSERT_TRUE(redraw());
        seen += area(screen(), c.x, c.y, 1, 1).substr(0, 1);
    }
    EXPECT_EQ(seen, c.shown);
    // Redraws sooner than 450 ms after a step do not step.
    const std::string before = screen();
    // The clock stands still during these two redraws, so both fall inside the 450 ms.
    ASSERT_TRUE(redraw());
    ASSERT_TRUE(redraw());
    EXPECT_EQ(screen(), before);
}

// The counter is 0 in the first frame. The odd-step icons show at 1, 3 and 5, while idle Wi-Fi
// shows at 2, 3, 6 and 7, which gives "..##..##". The steady cases show from the first frame on.
INSTANTIATE_TEST_SUITE_P(
    Table, Blink,
    ::testing::Values(BlinkCase{"BluetoothUnconfiguredOddSteps", 2, 9, 4, 0, ".#.#.#"},
                      BlinkCase{"BluetoothConfiguringOddSteps", 3, 9, 4, 0, ".#.#.#"},
                      BlinkCase{"BluetoothIdleSteady", 4, 9, 4, 0, "######"},
                      BlinkCase{"WifiIdleTwoOnTwoOff", 9, 4, 7, 2, "..##..##"},
                      BlinkCase{"WifiConfiguringOddSteps", 9, 3, 7, 2, ".#.#.#"},
                      BlinkCase{"WifiConnectedSteady", 9, 6, 7, 2, "######"}),
    [](const ::testing::TestParamInfo<BlinkCase> &i) { return std::string(i.param.name); });

// ---- what arrives on the bus ----

struct MessageCase {
    // logged is the line that a rejected message must leave, or nullptr when the log is not
    // checked. A gauge_columns of 5 means that the earlier 45 % still stands.
    const char *name;
    uint32_t channel;
    std::vector<uint8_t> payload;
    const char *logged;
    int gauge_columns; // after the message, the level having been 45 %
};

class Messages : public IdleScreen, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, CheckedBeforeUse)
{
    const MessageCase &c = GetParam();
    int32_t level = 45;
    send(std::vector<uint8_t>((uint8_t *)&level, (uint8_t *)&level + 4), BATTERY_CHANNEL);
    start();
    // The capture begins after the start, so what the start logs cannot be taken for the answer to
    // the message.
    LogCapture log;
    send(c.payload, c.channel);
    ASSERT_TRUE(redraw());
    if (c.logged) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // Columns 114 to 123 are the ten that the gauge can ink, so the row reads as blanks followed
    // by the level: 45 % gives five of each.
    const std::string row = area(screen(), 114, 7, 10, 1);
    EXPECT_EQ(row, std::string((size_t)(10 - c.gauge_columns), '.') +
                       std::string((size_t)c.gauge_columns, '#') + "\n");
}

std::vector<uint8_t> level_bytes(int32_t v)
{
    return std::vector<uint8_t>((uint8_t *)&v, (uint8_t *)&v + 4);
}

// Both ends of the range, 0 and 100, are accepted, and -1 and 101 are the nearest values outside
// it. A level must be exactly four bytes long: lengths of 0, 1, 2 and 5 are refused whatever the
// bytes hold, and the old level stays.
INSTANTIATE_TEST_SUITE_P(
    Table, Messages,
    ::testing::Values(
        MessageCase{"LevelTaken", BATTERY_CHANNEL, level_bytes(100), nullptr, 10},
        MessageCase{"LevelZeroTaken", BATTERY_CHANNEL, level_bytes(0), nullptr, 1},
        MessageCase{"LevelAboveHundred", BATTERY_CHANNEL, level_bytes(150),
                    "Battery status bad percentage - 150\n", 5},
        MessageCase{"LevelHundredAndOne", BATTERY_CHANNEL, level_bytes(101),
                    "Battery status bad percentage - 101\n", 5},
        MessageCase{"NegativeLevel", BATTERY_CHANNEL, level_bytes(-1),
                    "Battery status bad percentage - -1\n", 5},
        MessageCase{"ShortLevel", BATTERY_CHANNEL, {0x64, 0x00}, "Battery status bad buffer!\n", 5},
        MessageCase{"OneByteLevel", BATTERY_CHANNEL, {0x0A}, "Battery status bad buffer!\n", 5},
        MessageCase{"LongLevel", BATTERY_CHANNEL, {0x0A, 0, 0, 0, 0},
                    "Battery status bad buffer!\n", 5},
        MessageCase{"EmptyLevel", BATTERY_CHANNEL, {}, "Battery status bad buffer!\n", 5},
        MessageCase{"StrengthOfTwoBytes", WIFI_STRENGTH_CHANNEL, {50, 0},
                    "Wi-Fi signal strength bad buffer!\n", 5},
        MessageCase{"UnknownCommand", IDLE_SCREEN_CHANNEL, {7}, "Unknown command!\n", 5}),
    [](const ::testing::TestParamInfo<MessageCase> &i) { return std::string(i.param.name); });

// ---- overrides ----

TEST_F(IdleScreen, BlankScreenWhenNothingToShow)
{
    start();
    LogCapture log;
    // With neither a path nor any text there is nothing to draw, and the content area is blanked.
    // The check below leaves out rows 0 to 15, since the status row may still hold ink.
    ASSERT_EQ(update_display(1, nullptr, ""), 0);
    ASSERT_TRUE(call_drawn());
    EXPECT_NE(log.text().find("Showing blank screen\n"), std::string::npos);
    EXPECT_EQ(area(screen(), 0, 16, 132, 48).find('#'), std::string::npos);
    ASSERT_EQ(stop_idle_screen_display_thread(), 0);
    EXPECT_EQ(idle_screen_is_active(), 0);
}

TEST_F(IdleScreen, BitmapOverrideAndItsClearing)
{
    put("/home/zazu-zavu/record3.bmp", marker_bmp(3));
    start();
    // This picture is the reference for the end of the test: clearing the override must bring back
    // exactly what the configuration showed.
    const std::string configured = area(screen(), 0, 16, 132, 48);
    ASSERT_EQ(update_display(0, "/home/zazu-zavu/record3.bmp", nullptr), 0);
    ASSERT_TRUE(call_drawn());
    std::string marker(132, '.');
    marker[30] = '#';
    EXPECT_EQ(area(screen(), 0, 16, 132, 1), marker + "\n");
    send({IDLE_SCREEN_BITMAP}); // a lone 3 clears the path
    ASSERT_TRUE(redraw());
    EXPECT_EQ(area(screen(), 0, 16, 132, 48), configured);
    ASSERT_EQ(stop_idle_screen_display_thread(), 0);
}

// A path longer than its field is cut to the field, at a code-point boundary,
// on both sides of the bus.
TEST_F(IdleScreen, LongPathIsCutAtACodePoint)
{
    start();
    // The directory's 16 bytes and 494 letters make 510, so the two-byte character takes bytes 510
    // and 511. A cut after 511 bytes would leave half of it; the whole character must go, and 510
    // bytes remain.
    std::string path = "/home/zazu-zavu/" + std::string(494, 'p') + "\xC3\xA9" + "tail.bmp";
    ASSERT_EQ(path.substr(0, 510).size(), 510u);
    // The first round goes through update_display, which cuts the path before sending. The second
    // puts the uncut path and 600 more bytes on the bus by hand, so the receiver has to cut it by
    // itself.
    for (int sender = 0; sender < 2; sender++) {
        LogCapture log;
        if (sender == 0) {
            ASSERT_EQ(update_display(0, path.c_str(), nullptr), 0);
        } else {
            std::vector<uint8_t> raw = {IDLE_SCREEN_BITMAP};
            raw.insert(raw.end(), path.begin(), path.end());
            raw.insert(raw.end(), 600, 'x');
            send(raw);
            // update_display asks for a redraw of its own, while the message sent by hand needs
            // this request before the bitmap is loaded.
            send({});
        }
        // No file has this name, so the path that was used is read from the load error. The loop
        // waits up to 2.5 s for that line rather than for a frame.
        for (int i = 0; i < 500 && log.text().find("Failed to load idle screen BMP") ==
                                        std::string::npos;
             i++)
            sleep_ms(5);
        const std::string text = log.text();
        const size_t at = text.find("VQX: Failed to load idle screen BMP ");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t from = at + strlen("VQX: Failed to load idle screen BMP ");
        // The path ends at the full stop before the line break. The cut path holds no full stop
        // itself, as the "tail.bmp" part is gone.
        const std::string shown = text.substr(from, text.find(".\n", from) - from);
        EXPECT_EQ(shown, path.substr(0, 510)) << "sender " << sender;
    }
}

// ---- frames, start and stop ----

TEST_F(IdleScreen, EveryFrameIsWrittenWholeAtTheStart)
{
    start();
    LogCapture log;
    const int before = fb_->frames();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(redraw());
    // The count must match exactly: three requests give three frames, so a redraw that wrote its
    // frame in two parts or drew twice would show here.
    EXPECT_EQ(fb_->frames(), before + 3);
    EXPECT_EQ(log.text().find("write to frame_buff_fd"), std::string::npos) << log.text();
    ASSERT_EQ(stop_idle_screen_display_thread(), 0);
    // Once the stop has returned, the framebuffer device must be closed again.
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

TEST_F(IdleScreen, StartWithoutADisplayStaysInactive)
{
    // ENODEV is 19 on Linux, the error number expected in the log line below. The 9 there is the
    // Bluetooth state from SetUp.
    fb_->fail_open(ENODEV);
    read_idle_screen_config(PRODUCTION, DYNAMIC);
    LogCapture log;
    // The start message is sent by hand because start() insists on a frame, and here none comes.
    // The redraw request after it must not draw either.
    send({IDLE_SCREEN_START});
    send({});
    for (int i = 0; i < 500 && log.text().find("could not open") == std::string::npos; i++)
        sleep_ms(5);
    EXPECT_NE(log.text().find("VQX: could not open frame buffer device. Error - 19. "
                              "BT_status - 9.\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(idle_screen_is_active(), 0);
    EXPECT_EQ(fb_->frames(), 0);
}

TEST_F(IdleScreen, StopWaitsForTheReceiveThread)
{
    start();
    ASSERT_EQ(idle_screen_is_active(), 1);
    ASSERT_EQ(stop_idle_screen_display_thread(), 0);
    EXPECT_EQ(idle_screen_is_active(), 0);
    // The count is taken after the stop has returned. A frame drawn later would mean that the stop
    // came back before the receive thread had finished.
    const int frames = fb_->frames();
    send({});
    // Nothing signals that a message was ignored, so the test gives an unwanted frame 50 ms to
    // appear.
    sleep_ms(50);
    EXPECT_EQ(fb_->frames(), frames); // inactive: no redraw
}

// A receive thread that does not answer holds the caller for about 500 ms.
TEST_F(IdleScreen, StopGivesUpOnABlockedReceiveThread)
{
    start();
    // Atomic because the hook reads it on the receive thread while the test sets it here. The hook
    // holds it by reference, so it must be removed before this function ends.
    std::atomic<bool> release{false};
    fb_->on_write([&] {
        while (!release)
            sleep_ms(5);
    });
    send({}); // the receive thread blocks in this redraw
    // Gives the receive thread time to reach the hook; the stop has to find it already blocked.
    sleep_ms(50);
    const auto t0 = std::chrono::steady_clock::now();
    // The stop returns 0 even though it gave up, so the result does not tell whether the screen
    // has stopped. idle_screen_is_active does, and it still says 1 below.
    EXPECT_EQ(stop_idle_screen_display_thread(), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The bound lies a little under the nominal 500 ms. It is measured on the steady clock, which
    // changes of the wall clock do not move.
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_EQ(idle_screen_is_active(), 1);
    release = true;
    // The stop asked for earlier is still pending: once the hook lets go, the thread takes it and
    // the screen turns inactive without a second call.
    for (int i = 0; i < 500 && idle_screen_is_active(); i++)
        sleep_ms(5);
    EXPECT_EQ(idle_screen_is_active(), 0);
    fb_->on_write(nullptr);
}

// ---- configuration ----

TEST_F(IdleScreen, ConfigurationFromTheFirstFileThatHoldsIt)
{
    // This section has no data_format, so the file does not count as holding the configuration and
    // the second one is read. A section with data_format, as further down, is enough to make the
    // first file win.
    put(PRODUCTION, "[idle_screen]\nfile = /home/zazu-zavu/other.bmp\n");
    put(DYNAMIC, "[idle_screen]\ndata_format = text\ntext = Welcome\nsleep_comms_icon = 1\n");
    LogCapture log;
    read_idle_screen_config(PRODUCTION, DYNAMIC);
    std::string t = log.text();
    EXPECT_NE(t.find("idle screen config reading from /home/zazu-zavu/VQX-Dynamic.cfg\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("idle screen 0 format = \"text\"\n"), std::string::npos);
    EXPECT_NE(t.find("idle screen 0 text = \"Welcome\"\n"), std::string::npos);
    // The two files are not merged. The bitmap path is the built-in default and not other.bmp,
    // which stands in the file that was passed over.
    EXPECT_NE(t.find("idle screen 0 bmp = \"/home/zazu-zavu/idle-screen.bmp\"\n"),
              std::string::npos);
    EXPECT_NE(t.find("idle screen 1 format = \"\"\n"), std::string::npos);
    // With sleep_comms_icon = 1 in the file read, this value is 0. Below, where the file read
    // lacks the key, it is 1.
    EXPECT_EQ(sleep_comms_icon_default(), 0);

    put(PRODUCTION, "[idle_screen_0]\ndata_format = bitmap\n");
    LogCapture again;
    read_idle_screen_config(PRODUCTION, DYNAMIC);
    t = again.text();
    EXPECT_NE(t.find("reading from /home/zazu-zavu/VQX-Production.cfg\n"), std::string::npos);
    // The default text is back, so a new read starts from the defaults and does not keep "Welcome"
    // from the read before.
    EXPECT_NE(t.find("idle screen 0 text = \"  * TAVIX SYSTEMS *    Payment Interface\"\n"),
              std::string::npos);
    EXPECT_EQ(sleep_comms_icon_default(), 1);

    // With both files gone the error names the second path, the last one tried. unlink goes
    // straight to the system, so it needs the simulated root's path in front.
    ASSERT_EQ(unlink((root_.path() + PRODUCTION).c_str()), 0);
    ASSERT_EQ(unlink((root_.path() + DYNAMIC).c_str()), 0);
    LogCapture missing;
    read_idle_screen_config(PRODUCTION, DYNAMIC);
    EXPECT_NE(missing.text().find("Error: couldn't read config file "
                                  "/home/zazu-zavu/VQX-Dynamic.cfg\n"),
              std::string::npos);
}

} // namespace
