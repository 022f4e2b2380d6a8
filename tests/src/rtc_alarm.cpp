// The wake alarm against the simulated clock: every request the clock can
// refuse makes setting or clearing the alarm fail with the logged request.
#include "src/utils.h"

#include "sim/sim_rtc.h"
#include "sim/simroot.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// One request that the simulated clock refuses. The test arms the refusal, runs the setting or the
// clearing function, and expects result 1, the matching log text, a single attempt and a closed
// clock.
struct RefusedCase {
    const char *name;
    unsigned long request;
    int err;
    bool setting; // Set_RTC_Alarm, else Clear_RTC_Alarm
    // Looked for anywhere in the captured output. The RTC_AIE_ON entry stops after the error
    // number, so the system's wording for ENOTTY is not compared.
    const char *logged;
};

class WakeAlarmRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WakeAlarmRefused, FailsWithTheRequestLogged)
{
    const RefusedCase &c = GetParam();
    SimRoot root;
    ASSERT_TRUE(root.ok());
    auto rtc = sim_rtc_install();
    rtc->fail_request(c.request, c.err);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.setting ? Set_RTC_Alarm(0, 1, 0, 10) : Clear_RTC_Alarm(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    // A count of one shows that the refused request was made and not retried.
    EXPECT_EQ(rtc->count(c.request), 1);
    EXPECT_EQ(rtc->log().back().kind, SimRequest::Close); // the clock is closed again
}

// The name member becomes the suffix of each test's name, so it has to be unique and made of
// characters that a test name may hold.
INSTANTIATE_TEST_SUITE_P(
    Requests, WakeAlarmRefused,
    ::testing::Values(
        RefusedCase{"ReadTime", RTC_RD_TIME, EIO, true,
                    "SetRTC_Alarm: ioctl RTC_RD_TIME Failed Error: Input/output error\n"},
        RefusedCase{"SetAlarm", RTC_ALM_SET, EINVAL, true,
                    "SetRTC_Alarm: ioctl RTC_ALM_SET Failed Error 22: Invalid argument\n"},
        RefusedCase{"EnableInterrupt", RTC_AIE_ON, ENOTTY, true,
                    "SetRTC_Alarm: ioctl RTC_AIE_ON Failed Error 25: "},
        RefusedCase{"DisableInterrupt", RTC_AIE_OFF, EIO, false,
                    "SetRTC_Alarm: ioctl RTC_AIE_OFF Failed Error: Input/output error\n"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return i.param.name; });

TEST(WakeAlarm, ClockThatCannotBeOpened)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    auto rtc = sim_rtc_install();
    rtc->fail_open(EBUSY);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Set_RTC_Alarm(0, 0, 0, 30), 1);
    EXPECT_EQ(Clear_RTC_Alarm(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "SetRTC_Alarm: Failed to open /dev/rtc0 Error: Device or resource busy\n"),
              std::string::npos);
    // With the open refused no request can reach the clock, so its alarm interrupt must still be
    // off after both calls.
    EXPECT_FALSE(rtc->alarm_enabled());
}

} // namespace
