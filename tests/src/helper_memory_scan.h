// Where a secret may linger after the code that held it has returned, and
// whether it does: the stack below the caller (the frames of a call that has
// just returned keep their bytes unless it wiped them) and the program's
// static storage (the data and zero-initialised segments, where a function's
// static buffer lives for the life of the process). Freed heap blocks are the
// allocator hooks' business (core/allocator_hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

extern "C" char __data_start[], _end[];

// Whether the stack below the caller still holds the bytes.
__attribute__((noinline)) inline bool stack_holds(const void *bytes, size_t size)
{
    char area[1 << 17];
    asm volatile("" : : "r"(area) : "memory");
    return memmem(area, sizeof area, bytes, size) != nullptr;
}

inline bool stack_holds(const char *text)
{
    return stack_holds(text, strlen(text));
}

// Whether the bytes are anywhere in the program's static storage. Read byte
// by byte, uninstrumented: a sanitizer build keeps poisoned zones between
// the globals, which are memory of the program like any other.
__attribute__((no_sanitize_address, noinline)) inline bool static_storage_holds(
    const void *bytes, size_t size)
{
    const volatile unsigned char *begin = reinterpret_cast<unsigned char *>(__data_start);
    const volatile unsigned char *end = reinterpret_cast<unsigned char *>(_end);
    const unsigned char *want = static_cast<const unsigned char *>(bytes);
    if (size == 0 || end - begin < (long)size)
        return false;
    for (const volatile unsigned char *p = begin; p + size <= end; p++) {
        size_t i = 0;
        while (i < size && p[i] == want[i])
            i++;
        if (i == size)
            return true;
    }
    return false;
}

// The names of the secrets (a name and the bytes each) that the program's
// static storage holds, one line each; "" when it holds none.
inline std::string static_storage_finds(
    std::initializer_list<std::pair<const char *, std::vector<uint8_t>>> secrets)
{
    std::string found;
    for (const auto &[name, bytes] : secrets)
        if (static_storage_holds(bytes.data(), bytes.size()))
            found += std::string(name) + "\n";
    return found;
}
