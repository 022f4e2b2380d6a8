/*
 * USB HID access: the HID library, or a registered simulator (see hid_dev.h).
 */
#include "platform/hid_dev.h"

#include <hidapi.h>

#include <mutex>

// vqx_hid_open sets exactly one of library and simulated, and the transfer calls pick their side
// by testing simulated. error holds the text whose pointer vqx_hid_error returns.
struct vqx_hid {
    hid_device *library = nullptr;
    std::unique_ptr<HidConnection> simulated;
    std::wstring error;
};

namespace {

std::mutex registry_lock;
std::shared_ptr<HidHandler> registered;

// Returns a counted copy taken under the lock, so the handler outlives its use by the caller even
// if hid_register replaces it meanwhile.
std::shared_ptr<HidHandler> handler()
{
    std::lock_guard<std::mutex> g(registry_lock);
    return registered;
}

} // namespace

void hid_register(std::shared_ptr<HidHandler> h)
{
    std::lock_guard<std::mutex> g(registry_lock);
    registered = std::move(h);
}

int vqx_hid_init(void)
{
    if (handler())
        return 0;
    return hid_init() == 0 ? 0 : -1;
}

int vqx_hid_exit(void)
{
    if (handler())
        return 0;
    return hid_exit() == 0 ? 0 : -1;
}

vqx_hid *vqx_hid_open(uint16_t vendor, uint16_t product)
{
    if (auto h = handler()) {
        auto connection = h->open(vendor, product);
        if (!connection)
            return nullptr;
        // Allocated only once the connection exists, so a failed open leaves nothing to free.
        auto *device = new vqx_hid;
        device->simulated = std::move(connection);
        return device;
    }
    hid_device *library = hid_open(vendor, product, nullptr);
    if (library == nullptr)
        return nullptr;
    auto *device = new vqx_hid;
    device->library = library;
    return device;
}

int vqx_hid_write(vqx_hid *device, const uint8_t *data, size_t length)
{
    // The choice follows the handle, not the registry, so a later hid_register does not redirect a
    // device already open.
    if (device->simulated)
        return device->simulated->write(data, length);
    return hid_write(device->library, data, length);
}

int vqx_hid_read_timeout(vqx_hid *device, uint8_t *data, size_t length, int timeout_ms)
{
    if (device->simulated)
        return device->simulated->read_timeout(data, length, timeout_ms);
    return hid_read_timeout(device->library, data, length, timeout_ms);
}

int hid_new_write(vqx_hid *device, const uint8_t *data, size_t length)
{
    if (device == nullptr || data == nullptr)
        return -1;
    int n = device->simulated ? device->simulated->write(data, length)
                              : hid_write(device->library, data, length);
    // Every negative result becomes -1; a count of 0 or one below length passes through unchanged.
    return n < 0 ? -1 : n;
}

int hid_new_read(vqx_hid *device, uint8_t *data, size_t length)
{
    if (device == nullptr || data == nullptr)
        return -1;
    /* A negative time limit waits for ever, in the library as in a handler. */
    int n = device->simulated ? device->simulated->read_timeout(data, length, -1)
                              : hid_read_timeout(device->library, data, length, -1);
    return n < 0 ? -1 : n;
}

const wchar_t *vqx_hid_error(vqx_hid *device)
{
    if (device->simulated) {
        device->error = device->simulated->error();
    } else {
        const wchar_t *text = hid_error(device->library);
        // A null must not reach the wstring assignment, which would read through it. The copy
        // stays valid until the next vqx_hid_error on this device or its close.
        device->error = text != nullptr ? text : L"unknown error";
    }
    return device->error.c_str();
}

void vqx_hid_close(vqx_hid *device)
{
    if (device == nullptr)
        return;
    if (device->library != nullptr)
        hid_close(device->library);
    // For a simulated device library is null, and this delete destroys the connection through its
    // unique_ptr.
    delete device;
}
