/*
 * Process-wide records of the application core that every module reads:
 * the device capabilities probed once at start-up and the display settings of
 * the application configuration. Start-up fills them on the main thread before
 * any other thread runs; afterwards they are read only.
 */
#pragma once

#include <csignal>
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

/* Non-zero when the device serves the J-Mups network (bit 0 of options). */
int GetJMupsSupport(void);

/* 1: display texts are UTF-8; otherwise one byte per character. */
extern uint8_t character_encoding;
/* 1: display strings have their variables expanded. */
extern uint8_t variable_expansion;

/* Set by the handler of SIGINT and SIGTERM: every long wait stops (a
 * confirmation, an entry, a transaction, a stream, a wait on the link). */
extern volatile sig_atomic_t console_abort;
/* Waits ms milliseconds, looking at console_abort at least every 100 ms: 1 as
 * soon as it is set (at once when it already is), 0 after the whole wait. Every
 * wait of the main thread that may last a second or more goes through here. */
int console_abort_wait(int ms);
/* Seconds without a key after which a confirmation cancels itself
 * ("timeout:auto_cancel", 30 by default). */
extern int auto_cancel_timeout;

/* Devices without display: seconds Clear must be held to ask for the battery
 * status on the LEDs ("battery_status:request_button_timeout"). */
extern int battery_status_request_timeout;

/* Host blocks. A command block is filled by the block reader (zeroed before
 * each read) and handed read-only to every class handler; a response block is
 * zeroed by the session loop before each command, filled by a handler and
 * framed by the block writer. Sizes are those of the host protocol. */
constexpr int HOST_DATA_SIZE = 1024;

struct CommandBlock {
    uint8_t NAD;
    uint8_t PCB;
    uint8_t LEN;
    uint8_t CLA;
    uint8_t INS;
    uint8_t P1;
    uint8_t P2;
    uint8_t Lc;
    uint8_t data[HOST_DATA_SIZE];
    uint8_t Le;
    uint8_t LRC;
};

struct ResponseBlock {
    uint8_t NAD;
    uint8_t PCB;
    int32_t len;
    uint8_t data[HOST_DATA_SIZE];
    uint8_t SW1;
    uint8_t SW2;
    uint8_t LRC;
};

/* One TLV of the raw TLV mode: tag bytes (1 to 4, NUL-terminated), length
 * and the value's bytes. */
struct RawTlvItem {
    char tag[8];
    int32_t len;
    uint8_t *value;
};

/* Session flags of the host session, one byte each unless said. Written on the
 * main thread (signal handlers only record signals); the session loop, the
 * connect loop and the class handlers read and set them. */
extern uint8_t running;
extern uint8_t interrupted;
extern uint8_t timedout;
extern uint8_t SleepRequested;
extern uint8_t RebootRequested;
extern uint8_t ResetRequested;
extern uint8_t PoweroffRequested;
extern uint8_t SecurityCheckRequested;
/* The last terminating signal the signal handler took (0 before any); long
 * waits on the main thread end when it is SIGKILL or SIGTERM. */
extern volatile sig_atomic_t lastHandledSignal;
extern int breakseq;
extern int TxnInProgress;
extern uint8_t TxnAbort;
extern uint8_t cleantorn;
/* Handle of the connected host link. */
extern int datasource;
/* Unsolicited reporting switches set by the system commands. */
extern uint8_t ICC_Event_Reporting;
extern uint8_t MAG_Event_Reporting;
extern uint8_t KeyBoardStatusReporting;

/* The operating system's major version, read at start-up. */
extern int iOSMajorVersion;

/* Sets the status word of a response. */
void set_sw(ResponseBlock *resp, uint8_t sw1, uint8_t sw2);

/* Answers a command of a class whose hardware or subsystem this device lacks:
 * no data, status 6D 00. */
void answer_missing_class(ResponseBlock *resp);

/* Shows the link state (the idle screen on devices with a display, the
 * Bluetooth LED on the others). */
void Display_Comms_State(void);
