// A byte mbuf on the heap for tests, freed with the object.
#pragma once

#include "core/mbuf.h"

#include <cstdint>
#include <vector>

struct Buf {
    mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
    Buf() = default;
    explicit Buf(const std::vector<uint8_t> &d)
    {
        mbuf_concat(&b, d.data(), (uint32_t)d.size());
    }
    ~Buf() { mbuf_destroy(&b); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    std::vector<uint8_t> bytes()
    {
        const uint8_t *p = (const uint8_t *)mbuf_begin(&b);
        return p ? std::vector<uint8_t>(p, p + mbuf_rawsize(&b)) : std::vector<uint8_t>();
    }
};
