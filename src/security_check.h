/*
 * The daily security-check window.
 *
 * The device must restart into its security check once a day inside a
 * configured window of the local day. At start-up this module computes the
 * window that applies to the current boot -- start and cut-off as absolute times
 * -- and afterwards answers whether the check is due and how long until it is.
 * A device that booted before the window start runs the check at the start; one
 * that booted inside the window runs it at the cut-off.
 *
 * Times are 64-bit seconds since the epoch, so the window works past 2038. The
 * wall clock is read through the core's clock hook (core/timestamp.h) and the
 * uptime from /proc/uptime under the root, so tests control both.
 *
 * Main thread only.
 */
#pragma once

#include <cstdint>

/* Reads the window from the "security_check" section of the INI file at path
 * and sets it (securityCheck_Init). Without the file the window is 02:00 to
 * 04:00; a key that is missing, malformed or out of range gives that default
 * too. Answers securityCheck_Init's result. */
int securityCheck_ReadConfig(const char *path);

/* Sets the window once: start and cut-off in seconds after local midnight
 * (0 to 86400). 1 when the window was set, 0 when it was refused or the boot
 * time is unknown. */
int securityCheck_Init(int start, int cutoff, int when_connected);

/* 1 when the check is due now (never within 300 s of boot, never without a
 * window). */
int securityCheck_ShouldActivate(void);

/* Seconds until the check is due, 0 when due already; a day when no window is
 * set, so that a wake alarm does not wake the device over and over. */
int64_t securityCheck_TimeUntilActivation(void);

/* The configured flag: start the check also while a host is connected. */
int securityCheck_WhenConnected(void);
