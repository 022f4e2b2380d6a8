/*
 * USB gadget modes.
 *
 * The device's USB port is a gadget in one mode at a time: mass storage (the
 * FAT volume image /home/fat32/vfat.img, used to copy logs and install files),
 * serial (the host link /dev/ttyGS0) or Ethernet. This module reads the default
 * mode from the application configuration, has the device's USB tool
 * /usr/bin/tavix-usb load the matching gadget driver at start-up, keeps the
 * resulting mode for the rest of the system, and manages the volume label of
 * the mass-storage image through /usr/bin/tavix-msd.
 *
 * The USB tool asked to load a driver exits with 0 (the driver is in place),
 * 10 (the mass-storage driver is loaded), 11 (the serial driver is loaded) or
 * 12 (the Ethernet driver is loaded); a killed tool or any other code is a
 * failure.
 *
 * The serial device functions keep the descriptor of /dev/ttyGS0, the host
 * link of the USB serial transport, in the module, without a lock: during a
 * session the USB serial worker's thread is their only caller.
 *
 * Main thread: start-up, the system commands and idle-time handling; the
 * getters may be read from any thread once start-up is done.
 */
#pragma once

#include <cstddef>

/* USB mode numbers. */
constexpr int USB_MODE_MASS_STORAGE = 0;
constexpr int USB_MODE_SERIAL = 1;
constexpr int USB_MODE_ETHERNET = 2;

/* The mass-storage volume image; its boot sector carries the 11-byte label,
 * padded with blanks, at MSD_LABEL_OFFSET. */
constexpr const char MSD_IMAGE_PATH[] = "/home/fat32/vfat.img";
constexpr long MSD_LABEL_OFFSET = 43;
constexpr size_t MSD_LABEL_SIZE = 11;

/* Set by the system command that ends a USB serial session; the session loop
 * clears it when it ends the session over the serial link. */
extern int usb_serial_comms_end;

/* Reads "USB:default" ("Mass Storage" or "Serial", any case) and, when the
 * default is mass storage, "MSD:export" ("disabled" or "Disabled" turn the
 * export off) from the INI file at path; nothing changes when the file cannot
 * be loaded. Logs the default mode. */
void read_usb_config(const char *path);

/* The configured default mode (0 mass storage, 1 serial; 0 before any read). */
int get_default_usb_config(void);

/* The mode USB_Init established (0 before it ran). */
int USB_Mode(void);

/* 1 while the mass-storage volume may be exported (the default), else 0. */
int is_msd_export_enabled(void);

/* "Mass Storage", "Serial", "Ethernet", or "Invalid" for any other number. */
const char *usb_mode_string(int mode);

/* Loads the gadget driver of the default mode through the USB tool, unloading
 * another driver first when one is loaded, and records the mode. A missing
 * tool leaves the mode as it was. */
void USB_Init(void);

/* Reads the volume label of the image, cut at its first blank or zero byte,
 * into buffer. 0; -1 when the image cannot be opened, -2 when fewer than 11
 * bytes can be read, -3 when the label does not fit size with its NUL. */
int get_msd_volume_label(char *buffer, size_t size);

/* Copies "MSD:label" of the INI file at path into buffer and returns its
 * length; 0 (buffer emptied) when the file or key is missing or the text does
 * not fit size with its NUL. */
int read_msd_label_config(const char *path, char *buffer, size_t size);

/* Makes the image's label the one configured in the INI file at path, through
 * the mass-storage tool, unless no label is configured or the volume carries
 * it already. */
void set_msd_label_config(const char *path);

/* ---- The gadget serial device ---- */

/* Opens /dev/ttyGS0 read-write, non-blocking, without making it the controlling
 * terminal, as a raw 115200 8N1 line with modem lines ignored, and discards what
 * was pending in either direction; a descriptor still held is closed first.
 * 0, or 1 (logged) when it cannot be opened. */
int USB_Serial_Init(void);

/* Closes the held descriptor. 0 (also when none was held); 1 (logged) when
 * close fails -- the descriptor is forgotten all the same, as the system has
 * released it whatever close reported. */
int USB_Serial_Close(void);

/* The held descriptor, -1 when none. */
int get_usb_serial_handle(void);
