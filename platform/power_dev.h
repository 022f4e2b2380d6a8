/*
 * The power-management driver "/dev/power": its request numbers and the layout of
 * the power record, as the driver defines them (group 'Z'). The record crosses
 * the device boundary, so its layout is kept exactly: ten 32-bit little-endian
 * words, 40 bytes.
 */
#pragma once

#include <cstdint>

#define POWER_DEVICE "/dev/power"

/* Reads the power record (struct power_record). */
constexpr unsigned long POWER_IOC_READ_RECORD = 0x80015A30UL;
/* Powers the device off; no argument. */
constexpr unsigned long POWER_IOC_POWER_OFF = 0x5A39UL;
/* Reboots the device; no argument. */
constexpr unsigned long POWER_IOC_REBOOT = 0x5A3AUL;
/* Reboots into the security check; value argument 0. */
constexpr unsigned long POWER_IOC_SECURITY_CHECK = 0x40015A35UL;
/* Power-key shutdown time; value argument in seconds. */
constexpr unsigned long POWER_IOC_SHUTDOWN_TIME = 0x40015A33UL;
/* Reads the lid word (uint32_t): 0 while the lid is closed. */
constexpr unsigned long POWER_IOC_LID_STATUS = 0x80045A3BUL;
/* Enables (1) or disables (0) charging from the host; pointer to int32_t. */
constexpr unsigned long POWER_IOC_HOST_CHARGING = 0x40045A3FUL;

/* Power-on events (word 0). */
enum : uint32_t {
    POWER_ON_USB = 1,
    POWER_ON_CRADLE = 2,
    POWER_ON_KEY = 4,
    POWER_ON_BATTERY = 8,
};

/* Charger states (word 3). */
enum : uint32_t {
    CHARGER_OFF = 0,
    CHARGER_PREQUAL = 1,
    CHARGER_CONSTANT_CURRENT = 2,
    CHARGER_CONSTANT_VOLTAGE = 3,
    CHARGER_ERROR = 4,
    CHARGER_COMPLETE = 5,
    CHARGER_TIMER_EXPIRED = 6,
    CHARGER_TOP_OFF = 7,
};

struct power_record {
    uint32_t power_on_event;       /* word 0 */
    uint32_t charge_limit_ma;      /* word 1 */
    uint32_t charger_enabled;      /* word 2: non-zero when enabled */
    uint32_t charger_status;       /* word 3 */
    uint32_t usb_charge_limit_ma;  /* word 4 */
    uint32_t battery_uv;           /* word 5: battery voltage, microvolts */
    uint32_t charge_current_ua;    /* word 6 */
    uint32_t power_key_timeout_s;  /* word 7 */
    uint32_t unused[2];            /* words 8, 9 */
};
static_assert(sizeof(power_record) == 40, "the driver's record is 40 bytes");
