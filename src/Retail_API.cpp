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

uint8_t character_encoding = 0;
uint8_t variable_expansion = 0;
int battery_status_request_timeout = 4;
