/*
 * The simulated LEDs (see sim_leds.h).
 */
#include "sim/sim_leds.h"

#include "platform/root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace {

const char kLeds[] = "/sys/class/leds/";

std::string read_value(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    char line[64] = "";
    if (fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
    fclose(f);
    std::string v = line;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

bool write_zero(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs("0\n", f);
    return fclose(f) == 0;
}

} // namespace

std::vector<std::string> sim_led_names(const SimLedLayout &layout)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 6; i++)
        names.push_back("LED" + std::to_string(i) + ":YELLOW:PIN" + std::to_string(i));
    names.push_back("LED7:RED");
    names.push_back("LED8:GREEN");
    names.push_back(layout.comms_led ? "LED5:BLUE:COMMS" : "LED9:BLUE:BLUETOOTH");
    static const char *const kColours[4] = {"BLUE", "AMBER", "GREEN", "RED"};
    for (int i = 0; i < 4; i++)
        names.push_back("LED" + std::to_string(i + 1) + ":" +
                        (layout.coloured_ctls ? kColours[i] : "GREEN") + ":CONLESS" +
                        std::to_string(i + 1));
    names.push_back("LED5:WHITE:KEYPAD");
    return names;
}

int sim_leds_install(const SimLedLayout &layout)
{
    for (const std::string &name : sim_led_names(layout)) {
        std::string dir = kLeds + name;
        if (vqx_mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        for (const char *file : {"/brightness", "/delay_on", "/delay_off"})
            if (!write_zero(dir + file))
                return -1;
    }
    return 0;
}

SimLedState sim_led_state(const std::string &name)
{
    std::string dir = kLeds + name;
    return {read_value(dir + "/brightness"), read_value(dir + "/delay_on"),
            read_value(dir + "/delay_off")};
}

std::string sim_leds_report(void)
{
    std::vector<std::string> names;
    if (DIR *d = vqx_opendir(kLeds)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &name : names) {
        SimLedState s = sim_led_state(name);
        if (!out.empty())
            out += ' ';
        out += name + "=" + (s.brightness.empty() ? "0" : s.brightness);
        if (!s.delay_on.empty() && s.delay_on != "0")
            out += "/blink " + s.delay_on + "-" + s.delay_off;
    }
    return out.empty() ? "none" : out;
}
