/*
 * Device information: the accessory's Bluetooth name, software version,
 * hardware model and serial number as the operating system reports them.
 *
 * The name comes from "hciconfig hci0 name", the rest from the processor
 * information file read through "cat /proc/cpuinfo"; both run as child
 * processes (core/tavix-system.h). The first matching line wins; each line is
 * cut at 511 characters before it is searched. Every value handed back is
 * terminated. Any thread may call these functions.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Each copies the value with its terminating zero into buf (size bytes) and
 * returns its length; -1 when buf is null, the tool cannot be run, no line
 * matches, the line is malformed or the value does not fit (length + 1 > size,
 * buf left untouched). */
int get_bt_device_name(char *buf, int size);
int get_os_version_string(char *buf, int size);
int get_hw_model_info(char *buf, int size);
int GetFullSerialNumber(char *buf, int size);

/* The software or hardware string as a version number: major in bits 16-23,
 * minor in bits 8-15, revision 0. 0, or 1 when the string cannot be read. */
int get_os_version_no(uint32_t *value);
int get_hw_version_number(uint32_t *value);

/* The conversion itself: the digits at the end are the minor number, the
 * character before them a separator, the digits before that the major number;
 * both modulo 256. */
uint32_t device_info_version_number(const char *text);
