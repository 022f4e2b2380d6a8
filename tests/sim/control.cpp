// The control socket: its commands act on the simulated devices and reach the
// application as the real devices' events do; bad commands get an error line
// and change nothing.
#include "sim/sim_control.h"

#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/emv_kernel.h"
#include "platform/hid_dev.h"
#include "platform/keypad_dev.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_dock.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/sim_mag_swipe.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/beeper.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/events.h"
#include "src/leds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Each test talks to a freshly started control server over one socket connection. SetUp hands the
// server a pointer to devices_, so a device that a test installs later and stores there is seen by
// the commands that follow. The keypad and the power device are present from the start; commands
// for other devices answer an error until a test adds them.
class Control : public ::testing::Test {
protected:
    // The order matters: the scratch root comes first because the control socket lies under it,
    // and the server must be started before the client can connect to it.
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        devices_.keypad = sim_keypad_install();
        devices_.power = sim_power_install();
        ASSERT_EQ(sim_control_start(&devices_), 0);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = root_.path() + "/sim/control";
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd_, (struct sockaddr *)&addr, sizeof addr), 0);
    }
    // This also runs when SetUp stopped half way or when a test never opened the events or the
    // keypad. The server is stopped here, while devices_, which it reaches through a pointer,
    // still exists.
    void TearDown() override
    {
        close(fd_);
        sim_control_stop();
        Events_Close();
        CloseKeypad();
    }
    // Sends text and reads n answer lines.
    std::vector<std::string> send_text(const std::string &text, size_t n = 1)
    {
        EXPECT_EQ(send(fd_, text.data(), text.size(), 0), (ssize_t)text.size());
        std::vector<std::string> lines;
        std::string line;
        char c;
        // Reading one byte at a time stops exactly at the nth newline, so an answer that came
        // early stays in the socket for the next call. The 5 s limit applies to each byte. On a
        // timeout or a closed connection the caller gets the lines completed so far, and an
        // unfinished line is dropped.
        while (lines.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1 || recv(fd_, &c, 1, 0) != 1)
                break;
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    // Returns just the first answer line, so it suits commands that answer with one. The
    // placeholder for a missing answer makes a silent server show up as a readable mismatch
    // instead of an access to an empty vector.
    std::string ask(const std::string &command)
    {
        auto lines = send_text(command + "\n");
        return lines.empty() ? "<no answer>" : lines[0];
    }

    // Declared before the devices, so it is destroyed after them.
    SimRoot root_;
    // The server keeps using this object's address from SetUp to TearDown; tests fill in more
    // members as they install devices.
    SimTerminalDevices devices_;
    int fd_ = -1;
};

// The key events (code, value) a reader of the keypad gets, until none waits.
std::vector<std::pair<int, int>> key_events(int fd)
{
    std::vector<std::pair<int, int>> events;
    struct input_event ev;
    struct pollfd p = {fd, POLLIN, 0};
    // Each round waits up to 200 ms for another event, so a call ends about 200 ms after the last
    // one, and an empty result means that nothing came in that time. Events of types other than
    // EV_KEY are read and dropped.
    while (dev_poll(&p, 1, 200) > 0 && dev_read(fd, &ev, sizeof ev) == (ssize_t)sizeof ev)
        if (ev.type == EV_KEY)
            events.emplace_back(ev.code, ev.value);
    return events;
}

// In the expected pairs the value 1 is a press and 0 a release. A plain key command and a stroke
// give both, while press and release give one each. Reading after each command empties the queue,
// so the next comparison sees that command's events alone.
TEST_F(Control, KeyCommandsReachTheKeypadsReaders)
{
    int fd = dev_open(KEYPAD_DEVICE, O_RDONLY);
    ASSERT_GE(fd, 0);
    using Events = std::vector<std::pair<int, int>>;
    EXPECT_EQ(ask("key enter"), "ok key enter");
    EXPECT_EQ(key_events(fd), (Events{{28, 1}, {28, 0}}));
    EXPECT_EQ(ask("key press 5"), "ok key 5");
    EXPECT_EQ(key_events(fd), (Events{{6, 1}}));
    EXPECT_EQ(ask("key release 5"), "ok key 5");
    EXPECT_EQ(key_events(fd), (Events{{6, 0}}));
    EXPECT_EQ(ask("key stroke 355"), "ok key 355");
    EXPECT_EQ(key_events(fd), (Events{{355, 1}, {355, 0}}));
    dev_close(fd);

    // The application's own keypad sees the press too.
    ASSERT_EQ(OpenKeypad(), 0);
    // The application side reports its own key constant rather than the input code, so this checks
    // the translation as well as the delivery.
    EXPECT_EQ(ask("key cancel"), "ok key cancel");
    EXPECT_EQ(GetKey(), KEYCODE_CANCEL);
}

// A single digit names the key with that digit and is not taken as a code: "1" gives 2 and "0"
// gives 11. Larger numbers pass through as codes up to 767; 768, an unknown name and the empty
// name give -1.
TEST_F(Control, KeyNamesAndCodes)
{
    struct {
        const char *name;
        int code;
    } cases[] = {{"enter", 28}, {"cancel", 223}, {"clear", 355}, {"down", 108},
                 {"power", 116}, {"0", 11},      {"1", 2},       {"9", 10},
                 {"767", 767},  {"768", -1},     {"x", -1},      {"", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(sim_key_code(c.name), c.code) << c.name;
}

// Seconds added to the real clock by later_clock. The battery test raises it to let time pass
// without sleeping.
int64_t clock_offset_s = 0;
// Stands in for clock_gettime: it takes the real reading, moves it forward by the offset and
// passes on the real call's result.
int later_clock(clockid_t id, struct timespec *ts)
{
    int r = clock_gettime(id, ts);
    ts->tv_sec += clock_offset_s;
    return r;
}

// For each level the command runs first, then the clock jumps 200 s, then the application reads.
// Without the jump the reading would fall within 130 s of the one before and need not equal the
// new level. The five rounds move the clock 1000 s in all.
TEST_F(Control, BatteryLevelIsWhatTheApplicationReads)
{
    timestamp_set_clock(later_clock);
    for (int percent : {1, 5, 40, 99, 100}) {
        // Runs the command directly, without the socket. The answer text has the same form that
        // ask returns.
        EXPECT_EQ(sim_control_execute(devices_, "battery " + std::to_string(percent)),
                  "ok battery " + std::to_string(percent));
        // A reading more than 130 s after the last one reports the raw value.
        clock_offset_s += 200;
        EXPECT_EQ(Get_Battery_Percentage(), percent);
    }
    // The words on and off stand for the status numbers 2 and 0, and the answer shows the number.
    EXPECT_EQ(ask("charger on"), "ok charger 2");
    EXPECT_EQ(IsCharging(), 1);
    EXPECT_EQ(ask("charger off"), "ok charger 0");
    EXPECT_EQ(devices_.power->record().charger_status, 0u);
    // Puts the default clock back, because the replacement is set for the whole process and would
    // otherwise reach later tests.
    timestamp_set_clock(nullptr);
}

// The same event command is refused before Events_Open and accepted after it, since it needs a
// listener. A hold of 0 ms still yields a press followed by a release, in that order, whereas
// "press" yields the press alone.
TEST_F(Control, DeviceEventsAndThePowerButtonReachTheEventSource)
{
    EXPECT_EQ(ask("event EVENT=clamshell_close"), "error nobody listens on the device-event socket");
    ASSERT_EQ(Events_Open(), 0);
    EXPECT_EQ(ask("event EVENT=clamshell_close"), "ok");
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_CLAMSHELL_CLOSE);
    EXPECT_EQ(ask("power-button 0"), "ok held 0 ms");
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_POWER_KEY_PRESSED);
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_POWER_KEY_RELEASED);
    EXPECT_EQ(ask("power-button press"), "ok press");
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_POWER_KEY_PRESSED);
}

// A card goes into the contact slot from a profile of the root's card folder
// and comes out again; the application hears of both through the event source.
TEST_F(Control, CardsGoInAndOutOfTheContactSlot)
{
    // The event source has to be open before the card goes in, so that the insertion is there to
    // be read.
    ASSERT_EQ(Events_Open(), 0);
    EXPECT_EQ(ask("card insert offline_pin"), "ok card offline_pin inserted");
    EXPECT_TRUE(sim_card_present());
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_SC_INSERTED);
    bytes atr;
    EXPECT_TRUE(sim_card_power_up(&atr)); // the profile's card answers
    EXPECT_FALSE(atr.empty());
    sim_card_power_down();

    EXPECT_EQ(ask("card remove"), "ok card removed");
    EXPECT_FALSE(sim_card_present());
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_SC_REMOVED);

    // These run with the slot empty, which the first row depends on. The rows hold only the start
    // of each answer, because the reason after "not inserted: " is left open.
    struct {
        const char *line;
        const char *answer_start;
    } refused[] = {
        {"card remove", "error the slot is empty"},
        {"card insert no_such_card", "error card 'no_such_card' not inserted: "},
        {"card insert", "error usage: card insert PROFILE | card remove"},
        {"card swipe offline_pin", "error usage: card insert PROFILE | card remove"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(ask(c.line).rfind(c.answer_start, 0), 0u) << c.line;
    // Refused commands must leave both the slot and the event queue untouched.
    EXPECT_FALSE(sim_card_present());
    EXPECT_EQ(Events_Check_with_keypad(0), EVENT_NONE);
}

// A person arms a contact kernel fault for the next transaction: the CALL-th
// call of the function from now answers the code, once.
TEST_F(Control, EmvFaultArmsTheKernelSwitch)
{
    EXPECT_EQ(ask("emv-fault EMV_ContextInitFix 2 13"),
              "ok emv fault EMV_ContextInitFix call 2 answers 13");
    EXPECT_EQ(EMV_ContextInitFix(nullptr, 1), 0); // the first call runs
    EXPECT_EQ(EMV_ContextInitFix(nullptr, 1), 13);
    EXPECT_EQ(EMV_ContextInitFix(nullptr, 1), 0); // once
    // The code may be given in hex, and the answer repeats it as typed. This fault is cleared
    // before the function is called, so the call below must not return it.
    EXPECT_EQ(ask("emv-fault EMV_Completion 1 0x801A"),
              "ok emv fault EMV_Completion call 1 answers 0x801A");
    EXPECT_EQ(ask("emv-fault clear"), "ok emv faults cleared");
    EXPECT_NE(EMV_Completion(nullptr, nullptr, nullptr, nullptr), 0x801A);
    // Each row breaks one argument: the function name, the call number, the code, then the number
    // of words. Calls count from 1, so 0 is refused.
    struct {
        const char *line, *answer;
    } refused[] = {
        {"emv-fault EMV_Nothing 1 13", "error no kernel function 'EMV_Nothing' takes faults"},
        {"emv-fault EMV_TerminalRiskMng 0 13", "error the call must be a number from 1 to 1000000"},
        {"emv-fault EMV_TerminalRiskMng 1 x", "error the code must be a number from 0 to 0x7FFFFFFF"},
        {"emv-fault EMV_TerminalRiskMng 1", "error usage: emv-fault FUNCTION CALL CODE | emv-fault clear"},
    };
    for (const auto &c : refused)
        EXPECT_EQ(ask(c.line), c.answer) << c.line;
}

// Swipes reach the application's stripe reader: a profile's stripe forwards
// or backwards, the JIS II card, a raw record of any length; bad swipes
// push nothing.
TEST_F(Control, SwipesReachTheStripeReader)
{
    // Storing the reader in devices_ is what makes the swipe command available to the running
    // server.
    devices_.stripe = sim_mag_swipe_install();
    OpenMAGReader();
    ASSERT_GE(mag_swipe_fd, 0);
    MAG_Event_Reporting = 0x1D;
    // The forward and the backward swipe must decode to identical tracks, so the direction is not
    // visible to the application. The JIS II card leaves track 1 empty and its text arrives as
    // track 2.
    struct {
        const char *line;
        const char *track1, *track2;
    } swipes[] = {
        {"swipe offline_pin", "%B9999990010000012^SIM/SIM CREDIT^30122010000000000?",
         ";9999990010000012=30122010000000000?8"},
        {"swipe offline_pin backwards", "%B9999990010000012^SIM/SIM CREDIT^30122010000000000?",
         ";9999990010000012=30122010000000000?8"},
        {"swipe jis2", "", "9999990080000017 SIM JIS II 3012"},
    };
    for (const auto &c : swipes) {
        EXPECT_EQ(ask(c.line), "ok swiped 288 bytes") << c.line;
        // Takes the record just pushed before the next swipe is sent, so each comparison sees the
        // tracks of its own row.
        EXPECT_EQ(UpdateMAGStatus(0), 1) << c.line;
        EXPECT_STREQ(MAG_Track1, c.track1) << c.line;
        EXPECT_STREQ(MAG_Track2, c.track2) << c.line;
    }
    // Six hex digits make three bytes. The command accepts a record of this length; it is the
    // application's reader that turns it down.
    EXPECT_EQ(ask("swipe raw 00D121"), "ok swiped 3 bytes");
    EXPECT_EQ(UpdateMAGStatus(0), 0) << "a short record is dropped";

    std::string no_stripe = root_.path() + "/chip.ini";
    // The temporary stream is closed at the end of this statement, so the profile is complete on
    // disk before the command reads it. It describes a chip only, and the swipe command is given
    // its full path instead of a name.
    std::ofstream(no_stripe) << "[card]\natr = 3B 00\n";
    struct {
        std::string line;
        std::string answer_start;
    } refused[] = {
        {"swipe no_such_card", "error card 'no_such_card' not swiped: no card profile "},
        {"swipe " + no_stripe, "error card '" + no_stripe + "' not swiped: the card has no stripe"},
        {"swipe offline_pin sideways", "error usage: swipe PROFILE [backwards] | swipe raw HEX"},
        {"swipe raw 0G", "error raw wants an even number of hex digits"},
        {"swipe raw 001", "error raw wants an even number of hex digits"},
        {"swipe", "error usage: swipe PROFILE [backwards] | swipe raw HEX"},
    };
    // The second ask in the message runs only when the check fails, so a passing row sends its
    // command once.
    for (const auto &c : refused)
        EXPECT_EQ(ask(c.line).rfind(c.answer_start, 0), 0u) << c.line << ": " << ask(c.line);
    // Checked after all the refused swipes, so a record pushed by one of them would show here.
    EXPECT_EQ(PollMAGReader(), 0) << "nothing was pushed";
    CloseMAGReader();

    SimTerminalDevices none;
    EXPECT_EQ(sim_control_execute(none, "swipe offline_pin"),
              "error this terminal has no stripe reader");
}

// A person reads the screen's picture, the LEDs and the recent tones through
// the socket; a terminal without one of them answers an error.
TEST_F(Control, ScreenLedsAndTonesShowWhatTheApplicationDid)
{
    devices_.display = sim_framebuffer_install();
    devices_.beeper = sim_beeper_install();
    ASSERT_EQ(sim_leds_install(), 0);
    // The LEDs are marked by a flag, as their install call returns a status and no object to
    // store.
    devices_.leds = true;
    const std::string picture = root_.path() + "/sim/screen.png";

    EXPECT_EQ(ask("screen"), "ok " + picture + " frames 0");
    EXPECT_EQ(ask("tones"), "ok none");
    EXPECT_NE(ask("leds").find(" LED8:GREEN=0 "), std::string::npos) << ask("leds");

    // Writes one full frame as the application would, 132 * 64 / 8 = 1056 bytes with all bits set.
    // It returns false if the device does not open or takes fewer bytes.
    auto write_frame = [] {
        int fb = dev_open("/dev/fb0", O_WRONLY);
        std::vector<uint8_t> frame(132 * 64 / 8, 0xFF);
        ssize_t n = fb >= 0 ? dev_write(fb, frame.data(), frame.size()) : -1;
        if (fb >= 0)
            dev_close(fb);
        return n == (ssize_t)frame.size();
    };
    ASSERT_TRUE(write_frame());
    EXPECT_EQ(ask("screen"), "ok " + picture + " frames 1");
    EXPECT_EQ(access(picture.c_str(), R_OK), 0);

    // With pictures off the frames still count but no picture is written.
    ASSERT_EQ(unlink(picture.c_str()), 0);
    EXPECT_EQ(ask("screen pictures off"), "ok pictures off: " + picture + " frames 1");
    ASSERT_TRUE(write_frame());
    EXPECT_EQ(ask("screen"), "ok " + picture + " frames 2");
    EXPECT_NE(access(picture.c_str(), F_OK), 0);
    EXPECT_EQ(ask("screen pictures on"), "ok pictures on: " + picture + " frames 2");
    // Frames counted while pictures were off stay in the total, and the first frame after
    // switching them on again brings the file back.
    ASSERT_TRUE(write_frame());
    EXPECT_EQ(access(picture.c_str(), R_OK), 0);

    led_init(0);
    ASSERT_EQ(led_on(LED_GREEN, 255), 0);
    EXPECT_NE(ask("leds").find("LED8:GREEN=255"), std::string::npos) << ask("leds");

    // The global flag is raised only around the beep, so the setting does not carry over into
    // other tests.
    Environment.beeper_present = 1;
    ASSERT_EQ(beep(), 0);
    Environment.beeper_present = 0;
    std::string tones = ask("tones");
    EXPECT_EQ(tones, "ok " + devices_.beeper->report());
    EXPECT_NE(tones, "ok none");

    // With no devices at all, each command names what is missing. The malformed screen commands
    // answer with their usage even here, so the words are checked before the display is looked
    // for.
    SimTerminalDevices none;
    EXPECT_EQ(sim_control_execute(none, "screen"), "error this terminal has no display");
    EXPECT_EQ(sim_control_execute(none, "leds"), "error this terminal has no LEDs");
    EXPECT_EQ(sim_control_execute(none, "tones"), "error this terminal has no beeper");
    for (const char *bad : {"screen now", "screen pictures", "screen pictures maybe",
                            "screen frames off"})
        EXPECT_EQ(sim_control_execute(none, bad), "error usage: screen [pictures on|off]") << bad;
}

TEST_F(Control, BadCommandsGetAnErrorAndChangeNothing)
{
    // A known level to compare with at the end: had "battery 101" or "battery 4x" been applied
    // even in part, the record would no longer hold 4000000.
    devices_.power->set_battery_uv(4000000);
    // The limits are probed one step outside: 101 for the battery, 8 for the charger, 20001 ms for
    // the button. "4x" shows that the whole word must be a number, and an empty line still gets an
    // answer.
    struct {
        const char *line;
        const char *answer;
    } cases[] = {
        {"", "error empty command"},
        {"fly", "error unknown command 'fly' (try help)"},
        {"battery", "error usage: battery PERCENT"},
        {"battery 101", "error the battery level must be a number from 0 to 100"},
        {"battery 4x", "error the battery level must be a number from 0 to 100"},
        {"charger 8", "error the charger status must be a number from 0 to 7"},
        {"key launch", "error unknown key 'launch'"},
        {"key hold enter", "error usage: key [press|release|stroke] NAME|CODE"},
        {"event =x", "error not KEY=VALUE: '=x'"},
        {"power-button 20001", "error the hold time in ms must be a number from 0 to 20000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.line), c.answer) << c.line;
    EXPECT_EQ(devices_.power->record().battery_uv, 4000000u);

    SimTerminalDevices none;
    EXPECT_EQ(sim_control_execute(none, "key enter"), "error this terminal has no keypad");
}

// A terminal without Bluetooth or Wi-Fi says so, as one without a dock does;
// the device's own row takes the place of that answer once it is installed.
TEST_F(Control, CommandsOfALackedDeviceSaySo)
{
    // The answer is the same with and without further words, so a lacking device is reported
    // before its arguments matter.
    struct {
        const char *line;
        const char *answer;
    } cases[] = {
        {"bt", "error this terminal has no Bluetooth"},
        {"bt kill-daemon", "error this terminal has no Bluetooth"},
        {"wifi", "error this terminal has no Wi-Fi"},
        {"wifi signal 20", "error this terminal has no Wi-Fi"},
        {"dock", "error this terminal has no printer dock"},
        {"paper out", "error this terminal has no printer dock"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.line), c.answer) << c.line;

    // The new row has the same name as the one that reports the lack. Its handler returns the bare
    // text, and the "ok " in front is added by the control code.
    sim_control_add({{"wifi", "[signal PERCENT]", [](SimTerminalDevices &, const std::vector<std::string> &) {
                          return std::string("ssid=vqx-sim");
                      }}});
    EXPECT_EQ(ask("wifi"), "ok ssid=vqx-sim");
    EXPECT_EQ(ask("bt"), "error this terminal has no Bluetooth");
    std::string help = ask("help");
    EXPECT_NE(help.find("; wifi [signal PERCENT]"), std::string::npos) << help;
    // Searches on from just after the first "wifi" and must find no second one: the new row
    // replaced the old one instead of being listed beside it.
    EXPECT_EQ(help.find("wifi", help.find("wifi") + 1), std::string::npos) << help;
}

// While a PIN entry holds the PIN device, its keys go there and the answers
// name no key; the other keys and a closed device leave the keypad its keys.
TEST_F(Control, KeysGoToTheOpenPinDevice)
{
    devices_.pin_device = sim_pin_device_install(devices_.keypad);
    // The application keeps the keypad open throughout, so a PIN key that leaked to it would be
    // waiting in this queue.
    int app = dev_open(KEYPAD_DEVICE, O_RDONLY);
    ASSERT_GE(app, 0);
    using Events = std::vector<std::pair<int, int>>;
    EXPECT_EQ(ask("pin-device"), "ok closed");
    EXPECT_EQ(ask("pin-device expire"), "error the PIN device is not open");
    int pin = dev_open(SECPE_DEVICE, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pin, 0);
    for (const char *k : {"key 7", "key press 3", "key release 3", "key clear"})
        EXPECT_EQ(ask(k), "ok key to the PIN device") << k;
    // Down goes to the keypad even while the PIN device is open. The list read next must hold this
    // one stroke and nothing before it, which also proves that the four earlier commands stayed
    // away from the keypad.
    EXPECT_EQ(ask("key down"), "ok key down");
    EXPECT_EQ(key_events(app), (Events{{108, 1}, {108, 0}}));
    EXPECT_EQ(ask("pin-device"), "ok open 2");
    EXPECT_EQ(ask("pin-device expire"), "ok pin-device expired");
    EXPECT_EQ(ask("pin-device now"), "error usage: pin-device [expire]");
    // Closing the device ends the diversion: the same "key 7" that was hidden above now names its
    // key and reaches the application as code 8.
    dev_close(pin);
    EXPECT_EQ(ask("key 7"), "ok key 7");
    EXPECT_EQ(key_events(app), (Events{{8, 1}, {8, 0}}));
    dev_close(app);
    dev_unregister(SECPE_DEVICE);

    SimTerminalDevices none;
    EXPECT_EQ(sim_control_execute(none, "pin-device"), "error this terminal has no PIN device");
}

TEST_F(Control, LinesAreAnsweredInTurnAndNewCommandsAreTableRows)
{
    // A row consists of a name, its usage words and a handler. This handler puts brackets around
    // each argument to make the splitting visible.
    sim_control_add({{"echo", "WORDS...", [](SimTerminalDevices &, const std::vector<std::string> &a) {
                          std::string s;
                          for (const auto &w : a)
                              s += "[" + w + "]";
                          return s;
                      }}});
    // Three commands go out in one send and must be answered separately and in order. The double
    // space yields no empty word, the carriage return is not part of "b", and the failing last
    // line does not disturb the others.
    auto lines = send_text("echo a  b\r\nbattery 50\nfly\n", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ok [a][b]");
    EXPECT_EQ(lines[1], "ok battery 50");
    EXPECT_EQ(lines[2], "error unknown command 'fly' (try help)");
    EXPECT_NE(ask("help").find("echo WORDS..."), std::string::npos);

    // A line that never ends is refused once it is too long.
    EXPECT_EQ(send_text(std::string(5000, 'x'))[0], "error line too long");
    // The same connection goes on working, and none of the 5000 characters is left in front of
    // this command.
    EXPECT_EQ(ask("battery 50"), "ok battery 50");
}

// The dock and its printer's paper: their state alone, docking and
// undocking with the printer node and the device event, the dock's battery
// and the paper; bad words change nothing.
TEST_F(Control, DockAndPaperCommands)
{
    EXPECT_EQ(ask("dock"), "error this terminal has no printer dock");
    EXPECT_EQ(ask("paper out"), "error this terminal has no printer dock");
    devices_.dock = sim_dock_install(devices_.power);
    ASSERT_EQ(Events_Open(), 0);
    std::string node = root_.path() + "/dev/hid-serial-printer";
    // The rows run in order and share state: the level 40 set while docked is kept after the
    // refused commands and is still reported once detached. The paper rows end in a space because
    // only the start of the answer is compared.
    struct {
        const char *command;
        const char *answer;
    } cases[] = {
        {"dock", "ok detached battery 100"},
        {"dock attach", "ok attached battery 100 printer-line off charging off"},
        {"dock battery 40", "ok attached battery 40 printer-line off charging off"},
        {"dock battery 101", "error the dock's battery level must be a number from 0 to 100"},
        {"dock battery", "error usage: dock [attach|detach|battery PERCENT]"},
        {"dock fly", "error usage: dock [attach|detach|battery PERCENT]"},
        {"paper out", "ok out rows 0 not-drawn 0 "},
        {"paper", "ok out rows 0 not-drawn 0 "},
        {"paper in", "ok in rows 0 not-drawn 0 "},
        {"paper tear", "ok in rows 0 not-drawn 0 "},
        {"paper maybe", "error usage: paper [out|in|tear]"},
        {"dock detach", "ok detached battery 40"},
    };
    for (const auto &c : cases) {
        std::string answer = ask(c.command);
        EXPECT_EQ(answer.substr(0, strlen(c.answer)), c.answer) << c.command;
        // Docking is checked inside the loop, since the last row undocks again and takes the node
        // away. Reading the event here also leaves the queue clear for the undocking event.
        if (std::string(c.command) == "dock attach") {
            EXPECT_EQ(access(node.c_str(), F_OK), 0);
            EXPECT_EQ(Events_Check(), EVENT_PRINTER_DOCKED);
        }
    }
    // The table's last command was the detach, so the node must be gone and its event must be the
    // next one waiting.
    EXPECT_NE(access(node.c_str(), F_OK), 0);
    EXPECT_EQ(Events_Check(), EVENT_PRINTER_UNDOCKED);
    hid_register(nullptr);
}

} // namespace
