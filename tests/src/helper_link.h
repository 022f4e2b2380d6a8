// The simulated terminal's USB serial link for tests that talk to the
// application as a host does: a simulated /dev/power (charging, as the cable
// is in), the USB port in serial mode, the simulated cable with its two ends,
// and the transports started with comms_init. A test then brings the link up
// and talks from the host end while the main thread (the test) uses the
// manager's functions.
//
// Make a SimRoot first. The transports live as long as the process: one link
// at a time, each handing the serial worker on to the next (its cable pulled
// and settled when it ends, the next one's plugged again). The cable's
// settling times are shortened (200 ms to open after a plug, 100 ms to close
// after a pull).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_power.h"
#include "sim/sim_usb_serial.h"

class LogCapture;

class HostLink {
public:
    HostLink();
    ~HostLink();
    HostLink(const HostLink &) = delete;
    HostLink &operator=(const HostLink &) = delete;

    // True when everything above was made and comms_init succeeded.
    bool ok() const { return ok_; }

    SimUsbSerial &cable() { return cable_; }
    SimPower &power() { return *power_; }

    // Opens the host's end as a raw serial port: true, or false (the cable is
    // out). An end already open is closed first.
    bool open_host();
    void close_host();
    int host_fd() const { return host_fd_; }

    // Writes all the bytes on the host end (waiting for room); false on error.
    bool host_write(const std::vector<uint8_t> &bytes);
    // The host sends first and closes its port; once log shows the terminal
    // has seen it go, the next host opens the port and sends next. True once
    // every byte of both has reached the terminal's end, before anything there
    // reads them; false when a step failed or took 10 s.
    bool leave_then_next_sends(const std::vector<uint8_t> &first,
                               const std::vector<uint8_t> &next, LogCapture &log);
    // Reads exactly n bytes from the host end; fewer when timeout_ms passes.
    std::vector<uint8_t> host_read(size_t n, int timeout_ms = 5000);
    // What the host end holds now, without waiting.
    std::vector<uint8_t> host_drain();

    // Runs comms_connect every 10 ms until it hands out a link: its handle,
    // or -1 when timeout_ms passes first.
    int connect(int timeout_ms = 5000);
    // Runs comms_connect every 10 ms, as the connect loop does, until the
    // link is connected (the terminal's port is watched for a host): false
    // when timeout_ms passes first. Bytes a host sends before that are
    // discarded when the port is opened anew, as on the terminal.
    bool ready(int timeout_ms = 5000);
    // Waits until ready, opens the host end, sends first (the host's first
    // bytes make the link pending) and connects: the handle, or -1.
    int up(const std::vector<uint8_t> &first = {0x01});

    // Reads exactly n bytes through comms_read_check and comms_read on the
    // main thread; fewer when timeout_ms passes or the link fails.
    std::vector<uint8_t> device_read(int handle, size_t n, int timeout_ms = 5000);

    // Waits until the last reported USB serial state is state.
    bool wait_state(uint8_t state, int timeout_ms = 5000);

private:
    bool ok_ = false;
    int host_fd_ = -1;
    std::shared_ptr<SimPower> power_;
    SimUsbSerial cable_;
};

// Milliseconds of the monotonic clock.
int64_t link_now_ms();

// The host block check byte: XOR of the bytes, computed here on its own so that
// the tests do not take it from the code under test.
inline uint8_t block_lrc(const std::vector<uint8_t> &bytes)
{
    uint8_t x = 0;
    for (uint8_t v : bytes)
        x ^= v;
    return x;
}

// The bytes of a block followed by their check byte.
inline std::vector<uint8_t> block(std::vector<uint8_t> bytes)
{
    bytes.push_back(block_lrc(bytes));
    return bytes;
}
