/*
 * The daily security-check window (see security_check.h).
 *
 * State is set once by securityCheck_Init and never reset: each boot computes its
 * own window, because the device restarts after the check.
 */
#include "src/security_check.h"

#include "platform/root.h"
#include "src/VQXConfig.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iniparser.h>

namespace {

constexpr int64_t DAY = 86400;
constexpr int DEFAULT_START = 7200;   /* 02:00 */
constexpr int DEFAULT_CUTOFF = 14400; /* 04:00 */
constexpr int64_t MINIMUM_UPTIME = 300;

// Stays 1 until an initialisation succeeds. While it is 1, no check is ever due and the time until
// one reads as a full day; a failed call leaves it at 1, so a later call may still set the window.
uint8_t sgFirstTime = 1;
// The boot time in wall-clock seconds, not the moment securityCheck_Init ran. Whether it lies
// before or after the window start decides which edge of the window triggers the check.
int64_t sgInitTime = 0;
int64_t sgWindowStart = 0;
int64_t sgWindowCutOff = 0;
uint8_t sgWhenConnected = 0;

/* Wall-clock seconds, or -1 when the clock cannot be read (GetEpoch gives 0). */
int64_t now_seconds(void)
{
    int64_t now = GetEpoch();
    return now > 0 ? now : -1;
}

/* Whole seconds since boot from /proc/uptime, or -1. */
int64_t uptime_seconds(void)
{
    FILE *f = vqx_fopen("/proc/uptime", "r");
    if (f == nullptr)
        return -1;
    double up = -1;
    int n = fscanf(f, "%lf", &up);
    fclose(f);
    return n == 1 && up >= 0 ? static_cast<int64_t>(up) : -1;
}

/* The local midnight that begins the day of t. */
int64_t local_midnight(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at midnight, which may differ from the
    // time of day passed in.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

void log_time(const char *what, int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char text[64] = "";
    localtime_r(&tt, &tm);
    // The format ends in a newline, so the log line built from this text adds none of its own.
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &tm);
    VQX_LOG("%ssecurityCheck_Init() - %s (%" PRId64 ") %s", what, t, text);
}

/* Seconds after midnight of an hour and minute (00:00 to 24:00), or -1 when
 * out of range. The hour is checked before it is multiplied, so that any
 * configured integer is refused without overflow. */
int time_of_day(int hour, int minute)
{
    if (hour < 0 || hour > 24 || minute < 0 || minute > 59)
        return -1;
    int seconds = hour * 3600 + minute * 60;
    // The last test matters for hour 24: 24:00 gives 86400 and is accepted, while 24:01 gives
    // 86460 and is refused.
    return seconds <= DAY ? seconds : -1;
}

} // namespace

int securityCheck_ReadConfig(const char *path)
{
    int start = DEFAULT_START;
    int cutoff = DEFAULT_CUTOFF;
    int when_connected = 0;
    dictionary *ini = config_load(path);
    if (ini != nullptr) {
        // The -1 default marks a missing key. Unless all four values are present and not negative,
        // the 02:00 to 04:00 window is used as a whole; a configured start is never paired with a
        // default cut-off. when_connected is taken from the file either way.
        int fh = config_getint(ini, "security_check:first_check_hour", -1);
        int fm = config_getint(ini, "security_check:first_check_min", -1);
        int sh = config_getint(ini, "security_check:second_check_hour", -1);
        int sm = config_getint(ini, "security_check:second_check_min", -1);
        when_connected = iniparser_getboolean(ini, "security_check:when_connected", 0);
        iniparser_freedict(ini);
        if (fh >= 0 && fm >= 0 && sh >= 0 && sm >= 0) {
            printf("securityCheck_ReadConfig() - All required security_check config "
                   "parameters present!\n");
            fflush(stdout);
            int s = time_of_day(fh, fm);
            int c = time_of_day(sh, sm);
            if (s >= 0 && c >= 0) {
                start = s;
                cutoff = c;
            } else {
                VQX_LOG("%ssecurityCheck_ReadConfig() - window %02d:%02d to %02d:%02d "
                        "out of range, using 02:00 to 04:00\n", fh, fm, sh, sm);
            }
        }
    }
    return securityCheck_Init(start, cutoff, when_connected);
}

int securityCheck_Init(int start, int cutoff, int when_connected)
{
    if (!sgFirstTime) {
        VQX_LOG("%ssecurityCheck_Init() - Error: securityCheck_Init() has already run!\n");
        return 0;
    }
    if (start < 0 || start > DAY) {
        VQX_LOG("%ssecurityCheck_Init() - Error: Window start time is more than 1 day!\n");
        return 0;
    }
    if (cutoff < 0 || cutoff > DAY) {
        VQX_LOG("%ssecurityCheck_Init() - Error: Cut off time is more than 1 day!\n");
        return 0;
    }
    int64_t now = now_seconds();
    int64_t uptime = uptime_seconds();
    if (now < 0 || uptime < 0) {
        VQX_LOG("%ssecurityCheck_Init() - Error: Couldn't determine boot up time!\n");
        return 0;
    }
    // The window is placed around the boot time and not the present, so the result does not depend
    // on how long after boot this runs.
    int64_t boot = now - uptime;
    int64_t midnight = local_midnight(boot);
    int64_t ws = midnight + start;
    int64_t co = midnight + cutoff;
    // A cut-off earlier than the start means the window spans midnight. With 22:00 to 02:00, a
    // boot at 10:00 moves the cut-off to tomorrow, and a boot at 01:00 moves the start to
    // yesterday. In both cases the cut-off ends up no earlier than the boot.
    if (co < ws) {
        if (co < boot) {
            co += DAY;
            VQX_LOG("%ssecurityCheck_Init() - Adjusted window cut off forward 24 hours\n");
        } else {
            ws -= DAY;
            VQX_LOG("%ssecurityCheck_Init() - Adjusted window start backward 24 hours\n");
        }
    } else if (co < boot) {
        ws += DAY;
        co += DAY;
        VQX_LOG("%ssecurityCheck_Init() - Adjusted window start + cut off forward 24 "
                "hours\n");
    }
    sgInitTime = boot;
    sgWindowStart = ws;
    sgWindowCutOff = co;
    sgWhenConnected = when_connected != 0;
    // Cleared last, once all the values are set, because the other functions read it as the sign
    // that the window is valid.
    sgFirstTime = 0;
    log_time("window start", ws);
    log_time("cut off", co);
    VQX_LOG("%ssecurityCheck_Init() - trigger when connected: %s\n",
            sgWhenConnected ? "YES" : "NO");
    return 1;
}

int securityCheck_ShouldActivate(void)
{
    if (sgFirstTime)
        return 0; /* no window: never ask for the check on every boot */
    int64_t now = now_seconds();
    if (now < 0)
        return 0;
    // A boot before the window triggers at its start, and a boot at or after the start triggers at
    // the cut-off. With 02:00 to 04:00, a device booted at 01:00 is due at 02:00, and one booted
    // at 03:00 at 04:00. This keeps a device that has just restarted inside the window from being
    // asked again at once.
    bool first = sgInitTime < sgWindowStart && now >= sgWindowStart;
    bool second = sgInitTime >= sgWindowStart && now >= sgWindowCutOff;
    // Holds the check back for the first 300 seconds after boot. A boot at exactly 04:00 with the
    // default window is due at once, but activates only after 04:05.
    bool young = now - sgInitTime <= MINIMUM_UPTIME;
    const char *note = young ? " (but minimum uptime not passed)" : "";
    if (first)
        VQX_LOG("%ssecurityCheck_ShouldActivate() - first check period active!%s\n", note);
    if (second)
        VQX_LOG("%ssecurityCheck_ShouldActivate() - second check period active!%s\n", note);
    if (first && second)
        VQX_LOG("%ssecurityCheck_ShouldActivate() - ERROR!!! - first AND second check "
                "periods active!\n");
    return !young && (first || second);
}

int64_t securityCheck_TimeUntilActivation(void)
{
    if (sgFirstTime)
        return DAY;
    int64_t now = now_seconds();
    // Picks the same edge of the window as securityCheck_ShouldActivate, but ignores the minimum
    // uptime, so 0 can be returned shortly before that function agrees.
    int64_t target = sgInitTime < sgWindowStart ? sgWindowStart : sgWindowCutOff;
    return now >= 0 && target > now ? target - now : 0;
}

int securityCheck_WhenConnected(void)
{
    return sgWhenConnected;
}
