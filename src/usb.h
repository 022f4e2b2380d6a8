/*
 * The device's USB port: the gadget mode it works in and the gadget serial
 * device /dev/ttyGS0, the host link of the USB serial transport.
 *
 * Gadget modes: 0 mass storage, 1 serial, 2 Ethernet. The default mode comes
 * from the application configuration ("USB:default"); USB_Init establishes it
 * and USB_Mode tells which mode the port is in.
 *
 * First version of the mode functions: the configured default is taken as the
 * established mode, without loading gadget drivers. The mass-storage volume's
 * label is read from the image and from the configuration.
 *
 * The serial device functions keep one descriptor in the module, without a
 * lock: during a session the USB serial worker's thread is their only caller.
 */
#pragma once

#include <cstddef>

/* USB gadget modes. */
constexpr int USB_MODE_MASS_STORAGE = 0;
constexpr int USB_MODE_SERIAL = 1;
constexpr int USB_MODE_ETHERNET = 2;

/* Reads "USB:default" ("Mass Storage" or "Serial", any case) from the INI file
 * at path; nothing changes when the file does not load or the value is other. */
void read_usb_config(const char *path);

/* Establishes the default mode as the port's mode. */
void USB_Init(void);

/* The configured default mode (0 before any configuration). */
int get_default_usb_config(void);

/* The mode the port is in (0 before USB_Init). */
int USB_Mode(void);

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

/* ---- The mass-storage volume ---- */

/* The mass-storage volume image; its boot sector carries the 11-byte label,
 * padded with blanks, at MSD_LABEL_OFFSET. */
constexpr const char MSD_IMAGE_PATH[] = "/home/fat32/vfat.img";
constexpr long MSD_LABEL_OFFSET = 43;
constexpr size_t MSD_LABEL_SIZE = 11;

/* Reads the volume label of the image, cut at its first blank or zero byte,
 * into buffer. 0; -1 when the image cannot be opened, -2 when fewer than 11
 * bytes can be read, -3 when the label does not fit size with its NUL. */
int get_msd_volume_label(char *buffer, size_t size);

/* Copies "MSD:label" of the INI file at path into buffer and returns its
 * length; 0 (buffer emptied) when the file or key is missing or the text does
 * not fit size with its NUL. */
int read_msd_label_config(const char *path, char *buffer, size_t size);

/* Set by the system command that ends a USB serial session; the session loop
 * ends the session after the answer and clears it. */
extern int usb_serial_comms_end;
