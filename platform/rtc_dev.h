/*
 * The real-time clock "/dev/rtc0": the kernel's RTC requests and records
 * (<linux/rtc.h>), and the conversion between its record and struct tm.
 *
 * struct rtc_time has the first nine fields of struct tm under the same names;
 * both conversions copy those nine, so a caller that wants a field otherwise
 * (tm_isdst = -1 before mktime, -1 for the fields a driver ignores) sets it after.
 */
#pragma once

#include <ctime>
#include <linux/rtc.h>

#define RTC_DEVICE "/dev/rtc0"

struct tm rtc_time_to_tm(const struct rtc_time &r);
struct rtc_time tm_to_rtc_time(const struct tm &t);
