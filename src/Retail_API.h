/*
 * Process-wide records of the application core that every module reads:
 * the device capabilities probed once at start-up and the display settings of
 * the application configuration. Start-up fills them on the main thread before
 * any other thread runs; afterwards they are read only.
 */
#pragma once

#include <cstdint>

/* The application's name and version, as the banner lines and the splash
 * screen show them. */
constexpr const char APP_NAME[] = "R800-VQX";
constexpr const char APP_VERSION[] = "1-43";

/* Device capabilities: one byte per flag, then the identifiers. */
struct EnvironmentRecord {
    uint8_t sred_enforced;
    uint8_t test_terminal;
    uint8_t display_present;
    uint8_t printer_present;
    uint8_t clamshell_present;
    uint8_t beeper_present;
    uint8_t display_backlight;
    uint8_t keypad_backlight;
    uint8_t ctls_present;
    int32_t hardware_id;
    int32_t screen_type;
    int32_t screen_width;
    int32_t screen_height;
    uint8_t options; /* bit 0: J-Mups support */
};

extern EnvironmentRecord Environment;

/* 1: display texts are UTF-8; otherwise one byte per character. */
extern uint8_t character_encoding;
/* 1: display strings have their variables expanded. */
extern uint8_t variable_expansion;

/* Devices without display: seconds Clear must be held to ask for the battery
 * status on the LEDs ("battery_status:request_button_timeout"). */
extern int battery_status_request_timeout;
