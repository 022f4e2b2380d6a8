/*
 * USB HID access, for the printer dock.
 *
 * On the terminal these are the HID library's calls (hidapi over libusb). A
 * simulator registers a HidHandler instead: from then on opening a device by
 * vendor and product asks the handler, and every transfer on the handle goes to
 * the connection it made. Only what the dock needs is here: one device opened
 * by vendor and product (the first found), report writes, report reads with a
 * time limit, the library's error text.
 *
 * Any thread. A handle is used by one thread at a time (its owner serialises).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/* One open HID device of a simulated handler. Results as the library's: the
 * bytes moved, 0 when a read's time ran out, -1 on failure. */
class HidConnection {
public:
    virtual ~HidConnection() = default;
    virtual int write(const uint8_t *data, size_t length) = 0;
    virtual int read_timeout(uint8_t *data, size_t length, int timeout_ms) = 0;
    /* The error of the last failed call. */
    virtual std::wstring error() const = 0;
};

/* The simulated side: a connection to the first device with vendor and
 * product, or null when there is none (or it cannot be opened). */
class HidHandler {
public:
    virtual ~HidHandler() = default;
    virtual std::unique_ptr<HidConnection> open(uint16_t vendor, uint16_t product) = 0;
};

/* Registers the handler for every later open (null: the HID library again).
 * Handles already open stay with what opened them. */
void hid_register(std::shared_ptr<HidHandler> handler);

struct vqx_hid;

/* Starts and ends the HID library (nothing to do for a handler): 0, -1. */
int vqx_hid_init(void);
int vqx_hid_exit(void);

/* Opens the first device with vendor and product; null when none answers. */
vqx_hid *vqx_hid_open(uint16_t vendor, uint16_t product);

/* Writes one report (its first byte as the library takes it): the bytes
 * written or -1. */
int vqx_hid_write(vqx_hid *device, const uint8_t *data, size_t length);

/* Reads one report, waiting at most timeout_ms: the bytes read, 0 when none
 * came in time, -1 on failure. */
int vqx_hid_read_timeout(vqx_hid *device, uint8_t *data, size_t length, int timeout_ms);

/* One transfer of length bytes on the device's output (write) or input
 * (read) endpoint without a time limit: a read waits until the device sends
 * something. The bytes moved, or -1. */
int hid_new_write(vqx_hid *device, const uint8_t *data, size_t length);
int hid_new_read(vqx_hid *device, uint8_t *data, size_t length);

/* The last failure's text on the device, kept until the next call on it. */
const wchar_t *vqx_hid_error(vqx_hid *device);

/* Closes the device (null is accepted). */
void vqx_hid_close(vqx_hid *device);
