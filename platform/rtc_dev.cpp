/*
 * The real-time clock's record as struct tm and back (see rtc_dev.h).
 */
#include "platform/rtc_dev.h"

namespace {

/* The nine fields the two records share by name. */
template <class To, class From> To copy_shared_fields(const From &f)
{
    To t{};
    t.tm_sec = f.tm_sec;
    t.tm_min = f.tm_min;
    t.tm_hour = f.tm_hour;
    t.tm_mday = f.tm_mday;
    t.tm_mon = f.tm_mon;
    t.tm_year = f.tm_year;
    t.tm_wday = f.tm_wday;
    t.tm_yday = f.tm_yday;
    t.tm_isdst = f.tm_isdst;
    return t;
}

} // namespace

struct tm rtc_time_to_tm(const struct rtc_time &r)
{
    return copy_shared_fields<struct tm>(r);
}

struct rtc_time tm_to_rtc_time(const struct tm &t)
{
    return copy_shared_fields<struct rtc_time>(t);
}
