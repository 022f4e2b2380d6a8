/*
 * Device information (see device-info.h).
 *
 * Failures are logged with the title "Device Info Error:" and the function
 * name; standard output is flushed after each line.
 */
#include "examples/made-for-apple/device-info.h"

#include "examples/made-for-apple/iap-debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tavix-system.h"

namespace {

const char *const TITLE = "Device Info Error:";
const size_t LINE_LIMIT = 511;

/* The module's error lines: its title and the function, then the message. */
#define log_error(function, ...) iap_log_error("%s %s:", TITLE, function, __VA_ARGS__)

/* Runs the tool and finds the first line (cut at LINE_LIMIT characters, line
 * end removed) containing key. 0 and the line; 1 when nothing matched; -1 when
 * the tool could not be run or its pipe not closed. */
int find_line(FILE *pipe, const char *key, std::string *found)
{
    if (!pipe)
        return -1;
    char *line = nullptr;
    size_t capacity = 0;
    int result = 1;
    while (getline(&line, &capacity, pipe) >= 0) {
        std::string text(line, strnlen(line, LINE_LIMIT));
        size_t end = text.find_first_of("\r\n");
        if (end != std::string::npos)
            text.erase(end);
        if (text.find(key) != std::string::npos) {
            *found = text;
            result = 0;
            break;
        }
    }
    free(line);
    /* Drain what is left so the tool never blocks on a full pipe. */
    char drain[256];
    while (fread(drain, 1, sizeof drain, pipe) > 0) {
    }
    if (tavix_pclose(pipe) == -1) {
        perror("tavix_pclose cpuinfo");
        return -1;
    }
    return result;
}

/* Copies value with its terminator when it fits; its length, else -1. */
int copy_value(const std::string &value, char *buf, int size, const char *function,
               const char *what)
{
    if (value.size() + 1 > static_cast<size_t>(size)) {
        log_error(function, "Error not enough space provided for %s\n", what);
        return -1;
    }
    memcpy(buf, value.c_str(), value.size() + 1);
    return static_cast<int>(value.size());
}

struct CpuinfoField {
    const char *key;
    const char *malformed; /* log text when the line has no colon */
    const char *space_word; /* what does not fit */
};

/* The value of a "Key : value" line of the processor information. */
int read_cpuinfo_field(const CpuinfoField &field, char *buf, int size, const char *function)
{
    if (!buf || size < 1)
        return -1;
    std::string line;
    if (find_line(tavix_popen("/bin/cat", "cat", "/proc/cpuinfo", nullptr), field.key,
                  &line) != 0)
        return -1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        log_error(function, field.malformed, errno, __FILE__, __LINE__);
        return -1;
    }
    /* The value starts after the separator ": ". */
    size_t start = colon + 2 < line.size() ? colon + 2 : line.size();
    return copy_value(line.substr(start), buf, size, function, field.space_word);
}

const CpuinfoField SOFTWARE = {"Software",
                               "Error: reading Software version: %i. File - %s. Line - %d\n",
                               "version string"};
const CpuinfoField HARDWARE = {"Hardware",
                               "Error: reading Hardware version: %i. File - %s. Line - %d\n",
                               "version string"};
const CpuinfoField SERIAL = {"Serial",
                             "Error: reading Serial number: %i. File - %s, Line - %d\n",
                             "serial number string"};

/* Reads a cpuinfo string into a 256-byte buffer and converts it. */
int version_of(const CpuinfoField &field, uint32_t *value, const char *function)
{
    char text[256] = {0};
    if (!value || read_cpuinfo_field(field, text, sizeof text, function) < 0)
        return 1;
    *value = device_info_version_number(text);
    return 0;
}

} // namespace

int get_bt_device_name(char *buf, int size)
{
    if (!buf) {
        log_error(__func__, "Error: invalid device name buffer\n");
        return -1;
    }
    std::string line;
    if (find_line(tavix_popen("/sbin/hciconfig", "hciconfig", "hci0", "name", nullptr), "Name",
                  &line) != 0)
        return -1;
    size_t first = line.find('\'');
    size_t second = first == std::string::npos ? first : line.find('\'', first + 1);
    if (second == std::string::npos) {
        log_error(__func__, "Error reading device name: %i. File - %s, Line - %d\n", errno,
                  __FILE__, __LINE__);
        return -1;
    }
    return copy_value(line.substr(first + 1, second - first - 1), buf, size, __func__, "name");
}

int get_os_version_string(char *buf, int size)
{
    return read_cpuinfo_field(SOFTWARE, buf, size, __func__);
}

int get_hw_model_info(char *buf, int size)
{
    return read_cpuinfo_field(HARDWARE, buf, size, __func__);
}

int GetFullSerialNumber(char *buf, int size)
{
    return read_cpuinfo_field(SERIAL, buf, size, __func__);
}

int get_os_version_no(uint32_t *value)
{
    return version_of(SOFTWARE, value, __func__);
}

int get_hw_version_number(uint32_t *value)
{
    return version_of(HARDWARE, value, __func__);
}

uint32_t device_info_version_number(const char *text)
{
    if (!text)
        return 0;
    size_t end = strlen(text);
    auto digits_before = [&](size_t *at) {
        size_t stop = *at;
        while (*at > 0 && text[*at - 1] >= '0' && text[*at - 1] <= '9')
            (*at)--;
        uint32_t number = 0;
        for (size_t i = *at; i < stop; i++)
            number = (number * 10 + static_cast<uint32_t>(text[i] - '0')) % 256;
        return number;
    };
    size_t at = end;
    uint32_t minor = digits_before(&at);
    if (at > 0)
        at--; /* the separator */
    uint32_t major = digits_before(&at);
    return major << 16 | minor << 8;
}
