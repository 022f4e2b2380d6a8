// A transport worker's own bus (see helper_worker_bus.h). The server, the
// timer manager and the client live as long as the test process: the worker's
// threads use them until the process ends.
#include "helper_worker_bus.h"

#include "src/comms_worker.h"

// Opens one bus server with two listeners: the first connects the test's own client, the second
// address goes to the worker. open must succeed before anything is sent or received, since the
// other methods use proxy_ unchecked. signal and reports are built on send and next.
bool WorkerBus::open(std::initializer_list<uint32_t> channels, mstr *worker_address)
{
    server_ = mica_server_new();
    timers_ = mtimer_new();
    if (server_ == nullptr || timers_ == nullptr)
        return false;
    mstr name = {MSTR_HEAP, 0, 0, nullptr};
    if (mica_server_listen(server_, &name, nullptr) != 0)
        return false;
    proxy_ = mica_new(&name);
    mstr_destroy(&name);
    if (proxy_ == nullptr)
        return false;
    // Registered before the worker has its address, so its first message already finds its
    // channel.
    for (uint32_t ch : channels)
        if (mica_register(proxy_, ch, nullptr, nullptr) != 0)
            return false;
    return mica_server_listen(server_, worker_address, nullptr) == 0;
}

bool WorkerBus::send(uint32_t channel, const Bytes &bytes)
{
    // The payload points at the caller's bytes, which must outlive the send.
    mbuf payload = {MBUF_BUFFER, 1, (uint32_t)bytes.size(), (uint32_t)bytes.size(),
                    const_cast<uint8_t *>(bytes.data())};
    return mica_send(proxy_, channel, bytes.empty() ? nullptr : &payload) == 0;
}

std::optional<WorkerBus::Bytes> WorkerBus::next(uint32_t channel, int ms)
{
    mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
    std::optional<Bytes> got;
    if (mica_receive(proxy_, channel, &out, nullptr, ms) == 0) {
        uint8_t *p = (uint8_t *)mbuf_begin(&out);
        got = Bytes(p, p + mbuf_size(&out));
    }
    mbuf_destroy(&out);
    return got;
}

int WorkerBus::signal(uint32_t base, const Bytes &bytes)
{
    if (!send(base + COMMS_CH_SIGNAL, bytes))
        return -1;
    // An answer that is not exactly one byte long counts as none.
    auto r = next(base);
    return r && r->size() == 1 ? (*r)[0] : -1;
}

WorkerBus::Bytes WorkerBus::reports(uint32_t status, size_t n, int ms)
{
    Bytes r;
    // ms bounds each wait, not the sum. A time-out gives fewer than n bytes.
    while (r.size() < n) {
        auto m = next(status, ms);
        if (!m)
            break;
        r.insert(r.end(), m->begin(), m->end());
    }
    return r;
}
