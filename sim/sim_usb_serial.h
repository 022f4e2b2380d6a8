/*
 * The simulated USB cable with its gadget serial link.
 *
 * The terminal's end of the link is the gadget serial port /dev/ttyGS0, the
 * host's end the port that appears on the host when the cable is in. Here each
 * end is a pseudo-terminal of its own, linked under the root at
 * <root>/dev/ttyGS0 and <root>/host/ttyGS0, opened like any serial port (stty,
 * socat, a host program), with a relay thread carrying the bytes between the
 * two. The relay holds at most one buffer of bytes per direction: a side that
 * stops reading makes the other side's writes fail with EAGAIN, as a full USB
 * endpoint does.
 *
 * The cable behaves as the real gadget does:
 *   - pulled: both ends hang up (readers see a hang-up, reads and writes fail).
 *     The device node stays: it is opened anew on a port that goes nowhere (what
 *     is written there is dropped at the next plug). The host's port vanishes.
 *   - plugged: the host's port appears again (a new pseudo-terminal) and the
 *     device node's port is linked to it.
 * Each change reports the cable event (1 connected, 2 disconnected) through the
 * event hook -- by default as one byte on bus channel 200 through the
 * application's bus client, where the serial worker takes it -- and, with a
 * simulated /dev/power, switches the charger on (plugged) or off (pulled), as
 * USB power does.
 *
 * The host side of the port is watched as the gadget sees its host: every
 * open of the host's port by a host process that finds it unheld is a new
 * host. When the last host process that held the port closes it, the bytes it
 * sent go on to the device's port first, then the host event 1 (the host
 * closed its port) is reported through the host hook -- by default as one byte
 * on bus channel 201, where the serial worker takes it. What the terminal
 * wrote for the host that left and it did not read is dropped as soon as the
 * relay sees the host go, before the leaving is reported (a host that opens
 * the port before then, the relay kept from running, can find it), as is what
 * the terminal writes until a short settling time after the report, while the
 * next host's bytes wait in its port. A host that comes later finds what the
 * terminal wrote after that waiting in the port, as on a real link.
 *
 * The relay tells hosts apart by the notices of the port's opens, closes and
 * writes, which wait for it however long it is kept from running. When it
 * finds that a host left and another opened the port since it last looked,
 * and the bytes that wait there may be of both, it cannot tell where the one's
 * end: it drops them all and reports the leaving, and the next host's command
 * goes unanswered until the host sends it again. A host's bytes never reach
 * the terminal as another host's. Nothing is dropped when the leaving host's
 * bytes had all been taken, or when no other host opened the port before they
 * were.
 *
 * Any thread may call the operations; the relay thread does all descriptor
 * work, so the calls wait for it briefly.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SimPower;

/* Bus channel of the USB cable events. */
constexpr unsigned SIM_USB_CABLE_CHANNEL = 200;
constexpr uint8_t SIM_USB_CABLE_CONNECTED = 1;
constexpr uint8_t SIM_USB_CABLE_DISCONNECTED = 2;
/* Bus channel of the host port events, and its one event. */
constexpr unsigned SIM_USB_HOST_CHANNEL = 201;
constexpr uint8_t SIM_USB_HOST_CLOSED = 1;

/* Bytes the relay holds per direction. */
constexpr size_t SIM_USB_RELAY_BUFFER = 16384;

/* The steps of one turn of the relay at which a test may hold it. */
enum class SimUsbRelayStep {
    LOOK, /* before it looks at the host's port: at the start of each turn, and
           * after each plug or pull (a plug of the plugged cable gives it a turn) */
    READ, /* after it has taken the notices of the port's opens, closes and
           * writes, before it reads what waits in the host's port */
    TAIL, /* a host left and the bytes that wait are its own: before it reads
           * them off */
    COUNT, /* before each count of the processes that hold the host's port:
            * it counts again, up to four times in one look, while opens or
            * closes come during a count, then gives up (what waits is
            * dropped) */
};

class SimUsbSerial {
public:
    /* power: the simulated /dev/power whose charger follows the cable, or none.
     * relay_buffer: the bytes the relay holds per direction (tests make it
     * small). */
    explicit SimUsbSerial(std::shared_ptr<SimPower> power = nullptr,
                          size_t relay_buffer = SIM_USB_RELAY_BUFFER);
    /* Stops the relay and removes the links. */
    ~SimUsbSerial();
    SimUsbSerial(const SimUsbSerial &) = delete;
    SimUsbSerial &operator=(const SimUsbSerial &) = delete;

    /* Makes both ends under the current root with the cable plugged, without a
     * cable event (the cable was in when the terminal started). 0, or -1. */
    int start();

    /* Cable in / out; nothing when it already is. 0, or -1 when the ends cannot
     * be made or the relay is not running. */
    int plug();
    int pull();
    bool plugged() const;

    /* Waits, at most timeout_ms, until what the terminal wrote has reached the
     * host's port, or no host holds the port: a terminal that ends lets its
     * last words reach the host, as the gadget's queue is emptied into the
     * host's buffer before the port goes. A host that does not read is not
     * waited for; what it has not read is lost with the port. 0, or -1 when
     * bytes still wait after the time-out. */
    int flush_to_host(int timeout_ms);

    /* Called with each cable event instead of the bus message. */
    void on_cable_event(std::function<void(uint8_t event)> hook);
    /* Called, on the relay's thread, with each host event instead of the bus
     * message. */
    void on_host_event(std::function<void(uint8_t event)> hook);
    /* For tests: called on the relay's thread at each step of its turns, so
     * that a test can hold the relay there -- as a stopped simulator is held --
     * while hosts act, and the relay then finds all they did at once. */
    void on_relay_step(std::function<void(SimUsbRelayStep step)> hook);

    /* The rooted paths of the two ends. */
    std::string device_path() const;
    std::string host_path() const;

    /* Bytes the relay carried from the host to the device, and back. */
    uint64_t carried_to_device() const;
    uint64_t carried_to_host() const;
    /* Bytes the relay took from the device for the host: those taken and not
     * yet carried are in its hands. */
    uint64_t taken_for_host() const;
    /* Bytes the relay took from the host for the device. */
    uint64_t taken_for_device() const;

    struct Relay;

private:
    int change(char command, bool plugged_after, uint8_t event);
    void report(uint8_t event);

    std::shared_ptr<SimPower> power_;
    size_t relay_buffer_;
    std::unique_ptr<Relay> relay_;
    std::function<void(uint8_t)> hook_;
};

/* Removes the host's port link <root>/host/ttyGS0 that a simulator which
 * ended without pulling its cable (killed) left pointing at its vanished
 * pseudo-terminal, so that no host opens a dead port while a new simulator
 * starts on the root; the new port is linked when its cable is plugged. Only
 * a link is removed. 0, or -1 when a link there cannot be removed. */
int sim_usb_serial_remove_stale_host_port(const std::string &root);
