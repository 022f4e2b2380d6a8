/*
 * Process-wide records of the application core (see Retail_API.h).
 */
#include "src/Retail_API.h"

#include <cstdint>
#include <time.h>

EnvironmentRecord Environment = {
    .sred_enforced = 0,
    .test_terminal = 0,
    .display_present = 0,
    .printer_present = 0,
    .clamshell_present = 0,
    .beeper_present = 0,
    .display_backlight = 0,
    .keypad_backlight = 0,
    .ctls_present = 0,
    .hardware_id = 0,
    .screen_type = 0,
    .screen_width = 132,
    .screen_height = 64,
    .options = 0,
};

int GetJMupsSupport(void)
{
    return Environment.options & 0x01;
}

uint8_t character_encoding = 0;
uint8_t variable_expansion = 0;
int battery_status_request_timeout = 4;
volatile sig_atomic_t console_abort = 0;
int auto_cancel_timeout = 30;

uint8_t running = 0;
uint8_t interrupted = 0;
uint8_t timedout = 0;
uint8_t SleepRequested = 0;
uint8_t RebootRequested = 0;
uint8_t ResetRequested = 0;
uint8_t PoweroffRequested = 0;
uint8_t SecurityCheckRequested = 0;
volatile sig_atomic_t lastHandledSignal = 0;
int breakseq = 0;
int TxnInProgress = 0;
uint8_t TxnAbort = 0;
uint8_t cleantorn = 0;
int datasource = -1;
uint8_t ICC_Event_Reporting = 0;
uint8_t MAG_Event_Reporting = 0;
uint8_t KeyBoardStatusReporting = 0;

int iOSMajorVersion = 0;

void set_sw(ResponseBlock *resp, uint8_t sw1, uint8_t sw2)
{
    resp->SW1 = sw1;
    resp->SW2 = sw2;
}

void answer_missing_class(ResponseBlock *resp)
{
    resp->len = 0;
    set_sw(resp, 0x6D, 0x00);
}


namespace {

/* The longest single sleep of console_abort_wait: a stop signal that the
 * sleep does not see (it went to another thread) is seen after it. */
constexpr int64_t ABORT_SLICE_NS = 100 * 1000000LL;

int64_t monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

} // namespace

int console_abort_wait(int ms)
{
    const int64_t end = monotonic_ns() + (int64_t)ms * 1000000;
    while (!console_abort) {
        const int64_t left = end - monotonic_ns();
        if (left <= 0)
            return 0;
        const int64_t slice = left < ABORT_SLICE_NS ? left : ABORT_SLICE_NS;
        struct timespec t = {(time_t)(slice / 1000000000), (long)(slice % 1000000000)};
        nanosleep(&t, nullptr); /* a signal cuts it short: the flag is looked at */
    }
    return 1;
}
