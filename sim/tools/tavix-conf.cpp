/*
 * Stand-in for the device configuration tool in a simulated root, installed
 * as <root>/usr/bin/tavix-conf:
 *
 *   --show      prints the device's configuration, one "key=value" a line; a
 *               feature the device lacks has the value "N/A"
 *   --get KEY   prints the line of KEY; exit status 1 when there is none
 *
 * The simulated terminal has a display, a keypad with backlight, the stripe
 * and contactless readers and no printer; Wi-Fi when its profile,
 * $VQX_ROOT/sim/terminal.ini, says "wifi = 1" (vqx-sim --wifi), Bluetooth (a
 * 4.0 module) with the accessory co-processor when it says "bluetooth = 1"
 * (vqx-sim --bluetooth); coloured contactless LEDs unless it says
 * "single_colour_leds = 1". A file tavix-conf.show in
 * $VQX_ROOT/var/lib/vqx-sim replaces the whole listing (a test gives the
 * device other features that way); a file fail-tavix-conf there makes every
 * call fail.
 *
 * The application runs it once a contactless transaction (the LED layout),
 * so it is a plain program that reads two small files: no shell, no other
 * process, no library of the project.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string root_path(const char *path)
{
    const char *root = getenv("VQX_ROOT");
    return std::string(root ? root : "") + path;
}

bool read_text(const std::string &path, std::string *text)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text->append(buf, n);
    fclose(f);
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string without_blanks(const std::string &line)
{
    std::string out;
    for (char c : line)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

/* Whether the [terminal] section of the profile sets key to 1. */
bool profile_has(const std::string &profile, const std::string &key)
{
    std::string section;
    bool found = false;
    for (const std::string &raw : lines_of(profile)) {
        size_t first = raw.find_first_not_of(" \t");
        if (first != std::string::npos && raw[first] == '[') {
            section.clear();
            for (char c : raw)
                if (c != '[' && c != ']' && c != ' ' && c != '\t')
                    section += c;
            continue;
        }
        if (section == "terminal" && without_blanks(raw) == key + "=1")
            found = true;
    }
    return found;
}

std::string listing(const std::string &state)
{
    std::string text;
    if (read_text(state + "/tavix-conf.show", &text))
        return text;
    std::string profile;
    read_text(root_path("/sim/terminal.ini"), &profile);
    const bool bluetooth = profile_has(profile, "bluetooth");
    return std::string("Charge_cradle=N/A\n"
                       "Hardware=R13\n"
                       "Smartcard=Yes\n"
                       "Contactless=Yes\n"
                       "Mag=Yes\n"
                       "Mag_sense=N/A\n"
                       "Keyboard=Yes\n"
                       "Display=Yes\n"
                       "Backlight=Yes\n"
                       "Printer=N/A\n"
                       "Sound=Sounder\n"
                       "USB_OTG=Device-only\n") +
           "USB_Bluetooth=" + (bluetooth ? "LM506-0516" : "N/A") + "\n" +
           "USB_WiFi=" + (profile_has(profile, "wifi") ? "Yes" : "N/A") + "\n" +
           "MFi=" + (bluetooth ? "Yes" : "N/A") + "\n" +
           "KB_backlight=Yes\n"
           "Serial=0123456789\n"
           "LEDs=" + (profile_has(profile, "single_colour_leds") ? "4-G-G-G-G" : "4-B-A-G-R") +
           "\n";
}

/* The first line of the listing that begins with "KEY=": 0 printed, 1 none. */
int get(const std::string &list, const char *key)
{
    const std::string prefix = std::string(key) + "=";
    for (const std::string &line : lines_of(list))
        if (line.compare(0, prefix.size(), prefix) == 0) {
            printf("%s\n", line.c_str());
            return 0;
        }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string state = root_path("/var/lib/vqx-sim");
    if (access((state + "/fail-tavix-conf").c_str(), F_OK) == 0) {
        fprintf(stderr, "tavix-conf: failing on purpose\n");
        return 1;
    }
    const char *option = argc > 1 ? argv[1] : "";
    if (strcmp(option, "--show") == 0) {
        if (argc != 2)
            return 1;
        fputs(listing(state).c_str(), stdout);
        return 0;
    }
    if (strcmp(option, "--get") == 0)
        return argc == 3 ? get(listing(state), argv[2]) : 1;
    fprintf(stderr, "tavix-conf: unsupported option '%s'\n", option);
    return 2;
}
