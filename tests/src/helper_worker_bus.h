// A transport worker's own bus, driven from a test as the proxy drives it: a
// bus server, a timer manager for the worker and a client in the proxy's place
// that holds what the worker sends on the channels it registered.
#pragma once

#include "core/mica.h"
#include "core/mica_server.h"
#include "core/mtimer.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

// How long a wait for a worker's message lasts by default: a deadline that
// only a hung worker reaches. A worker's step may run several tools one after
// another (leaving pairing runs about ten), each of which a busy machine can
// hold for most of a second.
constexpr int kWorkerWaitMs = 20000;

class WorkerBus {
public:
    using Bytes = std::vector<uint8_t>;

    // Registers channels on the proxy's side and stores in *worker_address
    // (MSTR_HEAP, destroyed by the caller) a listener for the worker's client.
    // False when any step fails.
    bool open(std::initializer_list<uint32_t> channels, mstr *worker_address);

    mtimer *timers() const { return timers_; }

    // Sends bytes (empty: an empty message) on channel.
    bool send(uint32_t channel, const Bytes &bytes);
    // The next message on channel, waiting up to ms.
    std::optional<Bytes> next(uint32_t channel, int ms = kWorkerWaitMs);
    // Sends bytes on base + 1 and takes the one-byte answer on base (-1: none).
    int signal(uint32_t base, const Bytes &bytes);
    // The next n state reports on the status channel, waiting for each.
    Bytes reports(uint32_t status, size_t n, int ms = kWorkerWaitMs);

private:
    mica_server *server_ = nullptr;
    mtimer *timers_ = nullptr;
    mica *proxy_ = nullptr;
};
