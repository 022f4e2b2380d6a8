/*
 * A whole simulated terminal (see sim_terminal.h).
 */
#include "sim/sim_terminal.h"

#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_flash.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/sim_power.h"
#include "sim/sim_rtc.h"
#include "sim/sim_secproc.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"

#include <cerrno>
#include <csignal>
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
    {"/proc/cpuinfo", "processor\t: 0\n"
                      "BogoMIPS\t: 1.00\n"
                      "Hardware\t: R13\n"
                      "Revision\t: 0000\n"
                      "Serial\t\t: 0000000012345678\n"
                      "Software\t: R800-DEVOS-V3-12\n"},
    {"/home/zazu-zavu/VQX-Production.cfg", "[USB]\n"
                                           "default = Serial\n"},
    /* Holding the power button over 2 s offers to shut down: Cancel keeps
     * the terminal on, Enter powers it off. */
    {"/home/zazu-zavu/VQX-Dynamic.cfg", "[power_button]\n"
                                        "shutdown_menu = 2000\n"},
    /* The prompt lines of numeric entry, by index from 1. */
    {"/usr/local/zazu-zavu/prompts.txt", "Enter amount\n"
                                         "Enter number\n"
                                         "Confirm amount\n"
                                         "Press Enter\n"},
    {"/usr/local/zazu-zavu/acc-data-prompts.txt", "Enter card number\n"
                                                  "Expiry date MMYY\n"
                                                  "Security code\n"},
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

/* How long an ending terminal waits for the host to read its last bytes. */
constexpr int kFlushMs = 2000;

} // namespace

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

SimTerminal::SimTerminal() = default;

SimTerminal::~SimTerminal()
{
    stop();
}

int SimTerminal::start(std::string *why)
{
    devices_.keypad = sim_keypad_install();
    devices_.power = sim_power_install();
    devices_.power->set_battery_uv(SimPower::microvolts_for_percent(80));
    devices_.power->set_charger_status(CHARGER_CONSTANT_CURRENT);
    /* Powering off or rebooting ends the application as the operating system
     * would, by asking it to terminate. */
    devices_.power->on_power_off([](unsigned long) { kill(getpid(), SIGTERM); });
    sim_rtc_install();
    processor = sim_sapi_install();
    sim_card_readers_install();
    devices_.display = sim_framebuffer_install();
    sim_flash_install();
    devices_.beeper = sim_beeper_install();
    if (sim_leds_install() != 0) {
        *why = "cannot lay out the LEDs";
        return -1;
    }
    devices_.leds = true;
    cable_ = std::make_unique<SimUsbSerial>(devices_.power);
    if (cable_->start() != 0) {
        *why = "cannot make the USB serial link";
        return -1;
    }
    devices_.cable = cable_.get();
    if (sim_control_start(&devices_) != 0) {
        *why = std::string("cannot serve ") + vqx_path("/sim/control") + ": " + strerror(errno);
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
    devices_.cable = nullptr;
    cable_.reset();
}
