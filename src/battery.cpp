/*
 * Power and battery (see battery.h).
 */
#include "src/battery.h"

#include "core/mbuf.h"
#include "core/mica.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/logging.h"
#include "src/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

/* A value with the second of the monotonic clock it was read: cache ages
 * must not depend on the wall clock, which the host or the user may set back
 * (a cache would then never expire and could hide a critical battery). Two
 * threads may refresh it at once: the value is stored before its time, so a
 * reader that sees a time sees a value at least as fresh. */
struct Cache {
    static constexpr int64_t NEVER = INT64_MIN;
    std::atomic<int64_t> second{NEVER};
    std::atomic<int> value{0};

    void store(int64_t now, int v)
    {
        value.store(v);
        second.store(now);
    }
    /* Seconds since the last reading; INT64_MAX before the first. */
    int64_t age(int64_t now) const
    {
        int64_t last = second.load();
        return last == NEVER ? INT64_MAX : now - last;
    }
};

/* Seconds of the monotonic clock (through the core's replaceable clock). */
int64_t monotonic_seconds(void)
{
    return timestamp_get() / 1000000000;
}

Cache charger_cache;    /* LastEpoch, last_charger_status */
Cache percentage_cache; /* LastEpoch, LastPercentage */
Cache lid_cache;        /* LastEpoch, LastStatus */

constexpr int64_t PERCENTAGE_CACHE_S = 30;
constexpr int64_t PERCENTAGE_JUMP_S = 130;
constexpr int64_t LID_CACHE_S = 1;

/* Battery curves in millivolts. */
struct Curve {
    int full;
    int empty;
};
constexpr Curve PRINTER_CURVE = {4080, 3300};
constexpr Curve PLAIN_CURVE = {4050, 3670};

/* Opens /dev/power, issues one request and closes it: 0, -1 when the device
 * cannot be opened, -2 when the request fails; each failure is logged with the
 * caller's message, whose %s after the prefix is the error text. */
int power_request(unsigned long request, unsigned long arg, const char *open_failed,
                  const char *request_failed)
{
    int fd = dev_open(POWER_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        VQX_LOG(open_failed, strerror(errno));
        return -1;
    }
    int r = dev_ioctl_value(fd, request, arg);
    int err = errno;
    dev_close(fd);
    if (r < 0) {
        VQX_LOG(request_failed, strerror(err));
        return -2;
    }
    return 0;
}

int read_record(power_record *r, const char *open_failed, const char *request_failed)
{
    return power_request(POWER_IOC_READ_RECORD, reinterpret_cast<unsigned long>(r),
                         open_failed, request_failed);
}

/* The unsmoothed percentage of a battery voltage, 1 to 100: a voltage just
 * above empty, whose share truncates to 0, still counts as 1 %. */
int raw_percentage(uint32_t microvolts)
{
    const Curve &c = Environment.printer_present ? PRINTER_CURVE : PLAIN_CURVE;
    int mv = static_cast<int>(microvolts / 1000);
    if (mv >= c.full)
        return 100;
    if (mv <= c.empty)
        return 1;
    float share = static_cast<float>(mv - c.empty) / static_cast<float>(c.full - c.empty);
    int percent = static_cast<int>(share * 100.0f);
    return percent < 1 ? 1 : percent;
}

void publish_percentage(int percent)
{
    uint8_t le[4] = {static_cast<uint8_t>(percent), static_cast<uint8_t>(percent >> 8),
                     static_cast<uint8_t>(percent >> 16),
                     static_cast<uint8_t>(percent >> 24)};
    mbuf payload = {MBUF_BUFFER, 1, 4, 4, le};
    mica *bus = mica_singleton();
    if (bus != nullptr)
        mica_send(bus, BATTERY_CHANNEL, &payload);
}

const char *charger_text(uint32_t status)
{
    static const char *const texts[] = {
        "Charger is off.",          "Charger is in prequal mode.", "Charge constant current.",
        "Charge constant voltage.", "Charger error.",              "Charge complete.",
        "Charge timer expired.",    "Charge top off.",
    };
    return status < sizeof texts / sizeof texts[0] ? texts[status] : "Unknown charge status.";
}

const char *power_on_text(uint32_t event)
{
    switch (event) {
    case POWER_ON_USB:
        return "USB insert.";
    case POWER_ON_CRADLE:
        return "Cradle insert.";
    case POWER_ON_KEY:
        return "Power key";
    case POWER_ON_BATTERY:
        return "Battery insert";
    default:
        return "Unknown power on event.";
    }
}

} // namespace

int Get_Battery_ChargeStatus(power_record *record)
{
    int64_t now = monotonic_seconds();
    if (record == nullptr && charger_cache.age(now) <= 0)
        return charger_cache.value.load();
    power_record r;
    int result = read_record(&r,
        "%sBATT: Get_Battery_ChargeStatus Failed to open power device. Error: %s\n",
        "%sBATT: Get_Battery_ChargeStatus status ioctl failed. Error: %s\n");
    if (result < 0)
        return result;
    if (record != nullptr)
        *record = r;
    charger_cache.store(now, static_cast<int>(r.charger_status));
    return static_cast<int>(r.charger_status);
}

int IsCharging(void)
{
    power_record r;
    if (Get_Battery_ChargeStatus(&r) < 0) {
        VQX_LOG("%sIsCharging() - Error: Could npt read battery status.\n");
        return 0;
    }
    return r.charger_status != 0;
}

int Get_Battery_Percentage(void)
{
    int64_t now = monotonic_seconds();
    int64_t age = percentage_cache.age(now);
    if (age <= PERCENTAGE_CACHE_S)
        return percentage_cache.value.load();
    power_record r;
    int result = read_record(&r,
        "%sBATT: Get_Battery_Percentage Failed to open power device. Error: %s\n",
        "%sBATT: Get_Battery_Percentage ioctl failed. Error: %s\n");
    if (result < 0)
        return result;
    int raw = raw_percentage(r.battery_uv);
    int reported = raw;
    if (age < PERCENTAGE_JUMP_S) {
        int previous = percentage_cache.value.load();
        reported = previous + (raw > previous) - (raw < previous);
    }
    VQX_LOG("%sBATT: %d%% - %uduv, Reporting %d%%, \n", raw, r.battery_uv, reported);
    publish_percentage(reported);
    percentage_cache.store(now, reported);
    return reported;
}

int log_battery_data(void)
{
    power_record r;
    int result = read_record(&r,
        "%sBATT: log_battery_data Failed to open power device. Error: %s\n",
        "%sBATT: log_battery_data ioctl failed. Error: %s\n");
    if (result < 0)
        return -result;
    VQX_LOG("%sBATT: Battery Data:\n\tCharger is %s\n\tBattery voltage - %iuV\n\tCharge "
            "Percentage - %d%%\n\tCharge current - %iuA\n\tCharge current limit - "
            "%imA\n\tUSB Charge current limit - %imA\n\tPower key timeout - "
            "%is\n\tCharger status - %s \n\tPower on event - %s\n",
            r.charger_enabled ? "Enabled" : "Disabled", (int)r.battery_uv,
            raw_percentage(r.battery_uv), (int)r.charge_current_ua, (int)r.charge_limit_ma,
            (int)r.usb_charge_limit_ma, (int)r.power_key_timeout_s,
            charger_text(r.charger_status), power_on_text(r.power_on_event));
    return 0;
}

int Get_ClamshellStatus(void)
{
    if (!Environment.clamshell_present)
        return -1;
    int64_t now = monotonic_seconds();
    if (lid_cache.age(now) <= LID_CACHE_S)
        return lid_cache.value.load();
    uint32_t word = 0;
    int result = power_request(POWER_IOC_LID_STATUS, reinterpret_cast<unsigned long>(&word),
        "%sBATT: Get_ClamshellStatus: Failed to open power device. Error: %s\n",
        "%sBATT: Get_ClamshellStatus: status ioctl failed. Error: %s\n");
    if (result < 0)
        return result - 1;
    int closed = word == 0;
    lid_cache.store(now, closed);
    return closed;
}

int Power_Down(void)
{
    return power_request(POWER_IOC_POWER_OFF, 0,
                         "%sBATT: Power_Down Failed to open power device. Error: %s\n",
                         "%sBATT: Power_Down ioctl failed. Error: %s\n");
}

int Power_Reboot(void)
{
    return power_request(POWER_IOC_REBOOT, 0,
                         "%sBATT: Power_Reboot Failed to open power device. Error: %s\n",
                         "%sBATT: Power_Reboot ioctl failed. Error: %s\n");
}

int Power_SecurityCheck(void)
{
    return power_request(POWER_IOC_SECURITY_CHECK, 0,
                         "%sBATT: Power_SecurityCheck Failed to open power device. Error: %s\n",
                         "%sBATT: Power_SecurityCheck ioctl failed. Error: %s\n");
}

int Power_SetShutdownTime(int seconds)
{
    return power_request(POWER_IOC_SHUTDOWN_TIME, (unsigned long)seconds,
                         "%sBATT: Failed to open power device. Error: %s\n",
                         "%sBATT: Setting the power key shutdown time failed. Error: %s\n");
}

void Power_Standby(void)
{
    int fd = dev_open("/sys/power/state", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        VQX_LOG("%sBATT: Standby request failed\n");
        return;
    }
    VQX_LOG("%sBATT: Power_Standby\n");
    /* A stop signal during the pause before it leaves the device awake: the
     * process is ending. */
    if (console_abort_wait(1000) == 0 && dev_write(fd, "mem", 3) != 3)
        VQX_LOG("%sBATT: Standby request failed\n");
    dev_close(fd); /* the write blocks while the device sleeps */
    console_abort_wait(1000);
    VQX_LOG("%sBATT: Power_Standby returned\n");
}

int battery_status_requested(void)
{
    const int64_t limit_ns = (int64_t)battery_status_request_timeout * 1000000000;
    const timestamp start = timestamp_get();
    for (;;) {
        /* A keypad error ends the wait as a release does: no request. */
        if (GetKeyRelease() != 0)
            return 0;
        int64_t left_ns = limit_ns - timestamp_diff_nsec(timestamp_get(), start);
        if (left_ns <= 0)
            return 1;
        /* Sleep until the next keypad event or the end of the time-out; a
         * closed keypad (negative descriptor) only waits out the time. */
        struct pollfd p = {get_keypad_handle(), POLLIN, 0};
        int64_t left_ms = (left_ns + 999999) / 1000000;
        if (dev_poll(&p, 1, (int)std::min<int64_t>(left_ms, INT32_MAX)) < 0 && errno != EINTR)
            return 0;
    }
}
