// A host in memory in place of the transport manager, for long operations
// that serve the host while they wait (menus, entries): what the host sends is
// queued for the block reader, what the terminal answers is kept. An empty
// queue reads as "no data yet", so the operation goes on waiting; the wait of
// the operation itself (a key wait) paces it. One per test; the transport
// manager's functions come back when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MemoryHost {
public:
    MemoryHost();
    ~MemoryHost();
    MemoryHost(const MemoryHost &) = delete;
    MemoryHost &operator=(const MemoryHost &) = delete;

    // Queues a command block (NAD 01, PCB 00, the APDU, the check byte).
    void send_command(const std::vector<uint8_t> &apdu);
    // Drops the commands not read yet.
    void clear_commands();
    // hook sees each block the terminal writes, as written, and may queue a
    // command in answer (send_command); none: nothing is called.
    void on_block(std::function<void(const std::vector<uint8_t> &)> hook);
    // Everything the terminal wrote so far.
    std::vector<uint8_t> answers() const;
    // How many times the link was polled.
    int polls() const;
};

// After an online exchange with a PIN block through the host: the names of
// what the program's static storage still holds of it (the request's account
// number, track 2 and PIN block, the host's answer), one a line; "" when it
// holds nothing, or what the request lacked for the search to mean anything.
std::string online_exchange_kept(const MemoryHost &host, const std::vector<uint8_t> &pan,
                                 const std::vector<uint8_t> &track2,
                                 const std::vector<uint8_t> &answer);

// The response block of a status word without data (NAD 01).
std::vector<uint8_t> status_block(uint8_t sw1, uint8_t sw2);
