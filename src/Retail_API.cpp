/*
 * Process-wide records of the application core (see Retail_API.h).
 */
#include "src/Retail_API.h"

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

