/*
 * The simulated real-time clock (see sim_rtc.h).
 */
#include "sim/sim_rtc.h"

#include "core/timestamp.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// RTC_ALM_SET relies on this check alone, since only the time of day matters there;
// valid_date_time adds the date. Second 60 is refused, so a leap second cannot be set.
bool valid_time_of_day(const struct rtc_time &t)
{
    return t.tm_hour >= 0 && t.tm_hour < 24 && t.tm_min >= 0 && t.tm_min < 60 &&
           t.tm_sec >= 0 && t.tm_sec < 60;
}

bool leap_year(int year)
{
    // Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* The checks of the kernel's rtc_valid_tm: 29 February only in leap years. */
bool valid_date_time(const struct rtc_time &t)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // tm_year counts from 1900, so 70 is 1970, the year of the epoch. The upper bound keeps
    // tm_year + 1900 within int, and the month is checked here before it indexes days.
    if (t.tm_year < 70 || t.tm_year > INT_MAX - 1900 || t.tm_mon < 0 || t.tm_mon >= 12 ||
        t.tm_mday < 1)
        return false;
    int month_days = days[t.tm_mon] + (t.tm_mon == 1 && leap_year(t.tm_year + 1900));
    return t.tm_mday <= month_days && valid_time_of_day(t);
}

/* The clock's seconds since the epoch, read through the replaceable clock. */
int64_t machine_seconds(void)
{
    return timestamp_getrealtime() / 1000000000;
}

struct rtc_time to_rtc(int64_t epoch)
{
    time_t t = static_cast<time_t>(epoch);
    struct tm tm;
    gmtime_r(&t, &tm);
    return tm_to_rtc_time(tm);
}

int64_t from_rtc(const struct rtc_time &r)
{
    // timegm reads the fields as UTC and so undoes gmtime_r in to_rtc; mktime would apply the
    // local zone.
    struct tm tm = rtc_time_to_tm(r);
    return static_cast<int64_t>(timegm(&tm));
}

} // namespace

SimRtc::SimRtc() : SimDevice(RTC_DEVICE) {}

int64_t SimRtc::now() const
{
    // Only the difference is stored, so the clock advances by itself. With the machine at 1000,
    // set_time(1600) stores 600, and at machine second 1010 the clock reads 1610.
    return machine_seconds() + offset_;
}

void SimRtc::set_time(int64_t epoch)
{
    std::lock_guard<std::mutex> g(lock_);
    offset_ = epoch - machine_seconds();
}

int64_t SimRtc::time() const
{
    std::lock_guard<std::mutex> g(lock_);
    return now();
}

struct rtc_time SimRtc::alarm() const
{
    std::lock_guard<std::mutex> g(lock_);
    return alarm_;
}

bool SimRtc::alarm_enabled() const
{
    std::lock_guard<std::mutex> g(lock_);
    return alarm_enabled_;
}

int SimRtc::answer(unsigned long request, unsigned long arg)
{
    // lock_ is not taken here, yet now() requires it, so the caller has to hold it. The result is
    // 0 or a positive errno value.
    void *p = reinterpret_cast<void *>(arg);
    struct rtc_time t;
    struct rtc_wkalrm w;
    switch (request) {
    case RTC_RD_TIME:
        if (p == nullptr)
            return EFAULT;
        t = to_rtc(now());
        memcpy(p, &t, sizeof t);
        return 0;
    case RTC_SET_TIME:
        if (p == nullptr)
            return EFAULT;
        memcpy(&t, p, sizeof t);
        if (!valid_date_time(t))
            return EINVAL;
        offset_ = from_rtc(t) - machine_seconds();
        return 0;
    case RTC_ALM_SET:
        if (p == nullptr)
            return EFAULT;
        memcpy(&t, p, sizeof t);
        if (!valid_time_of_day(t))
            return EINVAL;
        // The interrupt flag keeps its state here, whereas RTC_WKALM_SET replaces both time and
        // flag.
        alarm_ = t;
        return 0;
    case RTC_ALM_READ:
        if (p == nullptr)
            return EFAULT;
        memcpy(p, &alarm_, sizeof alarm_);
        return 0;
    case RTC_WKALM_SET:
        if (p == nullptr)
            return EFAULT;
        memcpy(&w, p, sizeof w);
        if (!valid_date_time(w.time))
            return EINVAL;
        alarm_ = w.time;
        alarm_enabled_ = w.enabled != 0;
        return 0;
    case RTC_WKALM_RD:
        if (p == nullptr)
            return EFAULT;
        // Clearing the whole struct gives the caller zeros, not stack bytes, in whatever is not
        // set below.
        memset(&w, 0, sizeof w);
        w.enabled = alarm_enabled_;
        w.time = alarm_;
        memcpy(p, &w, sizeof w);
        return 0;
    case RTC_AIE_ON:
        alarm_enabled_ = true;
        return 0;
    case RTC_AIE_OFF:
        alarm_enabled_ = false;
        return 0;
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimRtc> sim_rtc_install()
{
    return sim_install<SimRtc>();
}
