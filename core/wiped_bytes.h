/*
 * Byte vectors and strings for secrets: an allocator that wipes every block
 * before it gives it back, so a PIN, PAN, track or key held in a std::vector
 * or string leaves nothing in freed memory -- also the blocks a growing one
 * leaves behind.
 * Header only; any thread may use it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string.h>
#include <string>
#include <vector>

template <class T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}

    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept
    {
        explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

/* Text that may hold card data (a screen with keyed digits): its heap blocks
 * are wiped as they are given back. */
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/* Wipes storage that outlives its use -- a function's static buffer, say --
 * when the scope that fills it ends, whichever way it ends. */
class WipeOnExit {
public:
    WipeOnExit(void *bytes, size_t size) noexcept : bytes_(bytes), size_(size) {}
    ~WipeOnExit() { explicit_bzero(bytes_, size_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    void *bytes_;
    size_t size_;
};
