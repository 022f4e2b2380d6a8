/*
 * Host commands of class D0: the system commands.
 *
 * Reset with system information (and the software update, clearing the
 * temporary files and making the mass-storage volume), the configuration files
 * with their revisions, device information from the device configuration tool,
 * sleep and power-off requests, date and time, the switches of unsolicited
 * card, keyboard and printer status, battery status, the end of a USB serial
 * session, log archiving and the transaction abort. The module also builds the
 * keyboard and printer status messages that the session loop sends
 * unsolicited.
 *
 * Main thread only: the session loop calls Class_System with the parsed
 * command and the response to fill; the device tools run synchronously.
 */
#pragma once

#include "src/Retail_API.h"

#include <cstdint>

struct mbuf;

/* Handler of class D0: dispatch on INS, status words in the response. */
void Class_System(ResponseBlock *response, const CommandBlock *command);

/* Clears the reporting switches and the card and stripe status records; run
 * at the start of every session. */
void Class_System_Init(void);

/* The keyboard status message (PCB 40, E1 { DFA205 key }, 90 00) for a Linux
 * key code: 1 when built, 0 when keyboard reporting is off or the build
 * failed. */
int BuildKeyboardStatus(ResponseBlock *response, int key);

/* The printer status: E6 { DFA401 } when unsolicited, else E1 { DFA401 }, with
 * 90 00; 9F 0D when it cannot be built. */
void BuildPrinterStatus(ResponseBlock *response, int unsolicited);

/* Battery status E1 { DFA209 charge state, DFA20A percentage }, 90 00. */
void BuildBatteryStatus(ResponseBlock *response);

/* System information E1 { 9F1E serial, ED application, ED operating system },
 * 90 00; 9F 0D when it cannot be built. */
void BuildSysInfo(ResponseBlock *response);

/* Appends ED { DF0D name, DF7F revision } to buffer: the buffer's size, or the
 * negative code of the failed append (logged). */
int BuildConfigInfo(const char *name, const char *revision, mbuf *buffer);

/* Appends ED { DF0D key, DF7F value } (DF7F left out for a null value): 0, or
 * -1, -2, -3 for the element that could not be appended (DF0D, DF7F, ED). */
int AppendDeviceInfo(mbuf *buffer, const char *key, const char *value);

/* Empties the temporary files folder (and the installer's /home/zazu-zavu/tmp
 * unless an operating-system update is running). */
void clearTempFolder(void);
