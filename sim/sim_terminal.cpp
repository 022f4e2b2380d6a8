/*
 * A whole simulated terminal (see sim_terminal.h).
 */
#include "sim/sim_terminal.h"
#include "sim/sim_control_client.h"
#include "sim/sim_bt_terminal.h"

#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_mag_swipe.h"
#include "sim/sim_dock.h"
#include "sim/sim_printer.h"
#include "sim/sim_flash.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_leds.h"
#include "sim/sim_power.h"
#include "sim/sim_rtc.h"
#include "sim/sim_secproc.h"
#include "sim/sim_usb_serial.h"
#include "sim/sim_wifi.h"
#include "sim/simroot.h"

#include <iniparser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The security processor and its devices, for the life of the process. */
SimSapi processor;

/* The terminal's own files, beyond the folder tree of every simulated root. */
struct TerminalFile {
    const char *path;
    const char *content;
};
const TerminalFile kFiles[] = {
    /* The accessory protocol offered to phones in version 2 (a phone without
     * it goes on in version 1). */
    {"/home/zazu-zavu/VQX-Production.cfg", "[USB]\n"
                                           "default = Serial\n"
                                           "[iAP]\n"
                                           "version = 2\n"},
    /* Holding the power button over 2 s offers to shut down: Cancel keeps
     * the terminal on, Enter powers it off. */
    /* The PIN screen's prompts (English, French and German; the bypass
     * prompts name the way to skip), and the screen of a keyed PAN that
     * fails the check digit. */
    {"/home/zazu-zavu/VQX-Dynamic.cfg", "[power_button]\n"
                                        "shutdown_menu = 2000\n"
                                        "[PIN_Entry_Prompt1]\n"
                                        "default = Enter PIN\n"
                                        "fr = Code PIN\n"
                                        "de = PIN eingeben\n"
                                        "[PIN_Entry_Prompt2]\n"
                                        "default = PIN last try\n"
                                        "fr = Dernier essai\n"
                                        "de = Letzter Versuch\n"
                                        "[PIN_Entry_BypassPrompt1]\n"
                                        "default = PIN or Enter\n"
                                        "[PIN_Entry_BypassPrompt2]\n"
                                        "default = Last try/Enter\n"
                                        "[Get_Secure_PAN]\n"
                                        "error_prompt = \"Invalid card number\"\n"
                                        "error_prompt_time = 2\n"},
    /* The prompt lines of numeric entry, by index from 1. */
    {"/usr/local/zazu-zavu/prompts.txt", "Enter amount\n"
                                         "Enter number\n"
                                         "Confirm amount\n"
                                         "Press Enter\n"},
    {"/usr/local/zazu-zavu/acc-data-prompts.txt", "Enter card number\n"
                                                  "Expiry date MMYY\n"
                                                  "Security code\n"
                                                  "Press Enter\n"},
    /* Currency texts of numeric entry: the pound sign for 826, euro for 978,
     * dollar for 840; amounts grouped by thousands. */
    {"/usr/local/zazu-zavu/numeric-entry.cfg", "[Num_Entry_Justifications]\n"
                                               "Thousands_Separator = ,\n"
                                               "Decimal_Separator = .\n"
                                               "[Num_Entry_Currency_Symbol]\n"
                                               "826 = A3\n"
                                               "840 = 24\n"
                                               "[Num_Entry_Amount_Prefix]\n"
                                               "978 = EUR\n"},
};

bool is_empty_folder(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return false;
    int entries = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            entries++;
    closedir(d);
    return entries == 0;
}

/* The processor information, its "Software" line completed with the
 * profile's OS version. */
constexpr const char kCpuinfo[] = "/proc/cpuinfo";
constexpr const char kCpuinfoText[] = "processor\t: 0\n"
                                      "BogoMIPS\t: 1.00\n"
                                      "Hardware\t: R13\n"
                                      "Revision\t: 0000\n"
                                      "Serial\t\t: 0000000012345678\n"
                                      "Software\t: ";

constexpr const char kProfile[] = "/sim/terminal.ini";

/* The profile's switches: key, vqx-sim option, field. */
struct ProfileSwitch {
    const char *key;
    const char *option;
    bool SimTerminalProfile::*field;
};
const ProfileSwitch kSwitches[] = {
    {"terminal:printer", "--printer", &SimTerminalProfile::printer},
    {"terminal:bluetooth", "--bluetooth", &SimTerminalProfile::bluetooth},
    {"terminal:wifi", "--wifi", &SimTerminalProfile::wifi},
    {"terminal:single_colour_leds", "--single-colour-leds",
     &SimTerminalProfile::single_colour_leds},
};
constexpr const char kOsVersionKey[] = "terminal:os_version";
constexpr const char kOsNameKey[] = "terminal:os_name";
constexpr const char kProductionOption[] = "--production";

/* MAJOR-MINOR, each one to three digits. */
bool is_os_version(const std::string &v)
{
    size_t dash = v.find('-');
    auto digits = [](const std::string &part) {
        return !part.empty() && part.size() <= 3 &&
               part.find_first_not_of("0123456789") == std::string::npos;
    };
    return dash != std::string::npos && digits(v.substr(0, dash)) && digits(v.substr(dash + 1));
}

/* Four letters or digits, a dash and a word of 1 to 26 letters or digits:
 * the form the application reads from the "Software" line. */
bool is_os_name(const std::string &v)
{
    auto alnum = [](const std::string &part, size_t most) {
        return !part.empty() && part.size() <= most &&
               std::all_of(part.begin(), part.end(),
                           [](char c) { return isalnum((unsigned char)c) != 0; });
    };
    size_t dash = v.find('-');
    return dash == 4 && alnum(v.substr(0, 4), 4) && alnum(v.substr(dash + 1), 26);
}

/* The profile as a dictionary: the file's, or an empty one when there is no
 * file. nullptr with a reason when the file cannot be read. */
dictionary *load_profile(const std::string &file, std::string *why)
{
    if (access(file.c_str(), F_OK) != 0)
        return dictionary_new(0);
    dictionary *ini = iniparser_load(file.c_str());
    if (ini == nullptr)
        *why = "cannot read " + file + " (not an INI file?)";
    return ini;
}

/* How long an ending terminal waits for the host to read its last bytes. */
constexpr int kFlushMs = 2000;

} // namespace

const char kSimProductionOsName[] = "R800-PRODOS";

int sim_terminal_lay_out(const std::string &path, std::string *why)
{
    struct stat st;
    if (path.empty() || path[0] != '/') {
        *why = "the root must be an absolute path";
        return -1;
    }
    if (access((path + "/.vqx-simroot").c_str(), F_OK) == 0)
        return 0; /* a terminal laid out before */
    if (stat(path.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && is_empty_folder(path))) {
        *why = path + " is neither empty nor a simulated terminal";
        return -1;
    }
    if (sim_root_create_at(path) != 0) {
        *why = std::string("cannot lay out a root in ") + path + ": " + strerror(errno);
        return -1;
    }
    /* The folder the host's temporary files go to, there on every terminal. */
    if (mkdir((path + "/home/zazu-zavu/VQXtempfiles").c_str(), 0777) != 0 && errno != EEXIST) {
        *why = "cannot make the temporary files folder";
        return -1;
    }
    for (const auto &f : kFiles) {
        std::ofstream out(path + f.path);
        out << f.content;
        if (!out) {
            *why = std::string("cannot write ") + f.path;
            return -1;
        }
    }
    return 0;
}

int sim_profile_read(const std::string &root, SimTerminalProfile *profile, std::string *why)
{
    std::string file = root + kProfile;
    dictionary *ini = load_profile(file, why);
    if (ini == nullptr)
        return -1;
    SimTerminalProfile read = *profile;
    int result = 0;
    for (const auto &s : kSwitches) {
        if (!iniparser_find_entry(ini, s.key))
            continue;
        int on = iniparser_getboolean(ini, s.key, -1);
        if (on < 0) {
            *why = file + ": " + (strchr(s.key, ':') + 1) + " must be 0 or 1";
            result = -1;
        }
        read.*s.field = on == 1;
    }
    if (iniparser_find_entry(ini, kOsVersionKey)) {
        read.os_version = iniparser_getstring(ini, kOsVersionKey, "");
        if (!is_os_version(read.os_version)) {
            *why = file + ": os_version must be MAJOR-MINOR in digits, as 7-12";
            result = -1;
        }
    }
    if (iniparser_find_entry(ini, kOsNameKey)) {
        read.os_name = iniparser_getstring(ini, kOsNameKey, "");
        if (!is_os_name(read.os_name)) {
            *why = file + ": os_name must be four letters or digits, a dash and a word, as "
                          "R800-DEVOS";
            result = -1;
        }
    }
    iniparser_freedict(ini);
    if (result == 0)
        *profile = read;
    return result;
}

int sim_profile_write(const std::string &root, const SimTerminalProfile &profile,
                      std::string *why)
{
    std::string file = root + kProfile;
    dictionary *ini = load_profile(file, why);
    if (ini == nullptr)
        return -1;
    iniparser_set(ini, "terminal", nullptr);
    for (const auto &s : kSwitches)
        iniparser_set(ini, s.key, profile.*s.field ? "1" : "0");
    iniparser_set(ini, kOsVersionKey, profile.os_version.c_str());
    iniparser_set(ini, kOsNameKey, profile.os_name.c_str());
    std::string part = file + ".part";
    FILE *out = fopen(part.c_str(), "w");
    if (out != nullptr)
        iniparser_dump_ini(ini, out);
    iniparser_freedict(ini);
    if (out == nullptr || fflush(out) != 0 || ferror(out) != 0 || fclose(out) != 0 ||
        rename(part.c_str(), file.c_str()) != 0) {
        *why = "cannot write " + file + ": " + strerror(errno);
        unlink(part.c_str());
        return -1;
    }
    return 0;
}

int sim_profile_options(const std::vector<std::string> &args, SimTerminalProfile *profile,
                        std::string *why)
{
    SimTerminalProfile given = *profile;
    for (const auto &arg : args) {
        if (arg == kProductionOption) {
            given.os_name = kSimProductionOsName;
            continue;
        }
        const ProfileSwitch *found = nullptr;
        for (const auto &s : kSwitches)
            if (arg == s.option)
                found = &s;
        if (found == nullptr) {
            *why = "unknown option '" + arg +
                   "' (options: --printer, --bluetooth, --wifi, --single-colour-leds, "
                   "--production)";
            return -1;
        }
        given.*found->field = true;
    }
    *profile = given;
    return 0;
}

SimTerminal::SimTerminal() = default;

SimTerminal::~SimTerminal()
{
    stop();
}

int SimTerminal::start(const SimTerminalProfile &profile, std::string *why)
{
    /* A device node left by a run that was killed is never taken for a device
     * of this one. */
    if (sim_printer_remove_stale_node() != 0) {
        *why = "cannot remove the stale printer node " + vqx_path("/dev/hid-serial-printer");
        return -1;
    }
    {
        std::ofstream cpuinfo(vqx_path(kCpuinfo));
        cpuinfo << kCpuinfoText << profile.os_name << "-V" << profile.os_version << "\n";
        if (!cpuinfo) {
            *why = "cannot write " + vqx_path(kCpuinfo);
            return -1;
        }
    }
    devices_.keypad = sim_keypad_install();
    devices_.pin_device = sim_pin_device_install(devices_.keypad);
    devices_.power = sim_power_install();
    devices_.power->set_battery_uv(SimPower::microvolts_for_percent(80));
    devices_.power->set_charger_status(CHARGER_CONSTANT_CURRENT);
    /* Powering off or rebooting ends the application as the operating system
     * would, by asking it to terminate. */
    devices_.power->on_power_off([](unsigned long) { kill(getpid(), SIGTERM); });
    sim_rtc_install();
    processor = sim_sapi_install();
    sim_card_readers_install();
    devices_.stripe = sim_mag_swipe_install();
    devices_.display = sim_framebuffer_install();
    sim_flash_install();
    devices_.beeper = sim_beeper_install();
    SimLedLayout layout;
    layout.coloured_ctls = !profile.single_colour_leds;
    if (sim_leds_install(layout) != 0 || sim_leds_log_start() != 0) {
        *why = "cannot lay out or watch the LEDs";
        return -1;
    }
    devices_.leds = true;
    /* The printer dock starts detached: the control socket docks it. */
    if (profile.printer)
        devices_.dock = sim_dock_install(devices_.power);
    cable_ = std::make_unique<SimUsbSerial>(devices_.power);
    if (cable_->start() != 0) {
        *why = "cannot make the USB serial link";
        return -1;
    }
    devices_.cable = cable_.get();
    if (profile.wifi && sim_wifi_install(&wifi_port_, why) != 0)
        return -1;
    if (profile.bluetooth && sim_bt_terminal_install(why) != 0)
        return -1;
    if (sim_control_start(&devices_) != 0) {
        *why = std::string("cannot serve ") + vqx_path(SIM_CONTROL_SOCKET) + ": " + strerror(errno);
        return -1;
    }
    control_ = true;
    return 0;
}

void SimTerminal::stop()
{
    if (cable_)
        cable_->flush_to_host(kFlushMs);
    if (control_)
        sim_control_stop();
    control_ = false;
    /* The process ends without destructors: the docked printer's node goes
     * now, so that no later run finds it. */
    if (devices_.dock)
        devices_.dock->printer().disconnect();
    sim_leds_log_stop();
    devices_.cable = nullptr;
    cable_.reset();
}
