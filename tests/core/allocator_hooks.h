// What the allocator of a sanitizer build tells a test: a hook that sees every
// block freed and counts the blocks still holding a secret -- the fixed
// pattern SECRET, and the secrets of a run a test names with watch() (the
// PINs, PANs, tracks and keys it uses) --, so that a test can show that
// storage is wiped first, and the bytes allocated at the moment, so that a
// test can show that memory is given back. Without a sanitizer neither exists
// (VQX_ALLOCATOR_HOOKS is not defined) and the tests that need them skip.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQX_ALLOCATOR_HOOKS 1

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

namespace allocator_hooks {

// Bytes the process holds allocated now.
inline size_t allocated_bytes()
{
    return __sanitizer_get_current_allocated_bytes();
}

// The pattern to look for: no NUL, so that it also serves as text.
inline const uint8_t SECRET[8] = {'s', '3', 'c', 'r', '3', 't', '!', 0xA5};
inline std::atomic<int> secrets_freed{0};

// The secrets of a run. The hook runs inside free(), so they live in fixed
// storage: it never allocates.
constexpr size_t kMaxWatched = 64, kMaxSecretSize = 64;
struct Watched {
    char name[48];
    uint8_t bytes[kMaxSecretSize];
    size_t size;
    std::atomic<int> freed; // blocks freed with the secret in them
};
inline Watched watched[kMaxWatched];
inline std::atomic<size_t> watched_count{0};

inline void on_free(const volatile void *p)
{
    if (!p)
        return;
    size_t n = __sanitizer_get_allocated_size(p);
    auto *c = const_cast<const uint8_t *>(static_cast<const volatile uint8_t *>(p));
    if (memmem(c, n, SECRET, sizeof SECRET))
        secrets_freed++;
    for (size_t i = 0, count = watched_count.load(); i < count; i++)
        if (memmem(c, n, watched[i].bytes, watched[i].size))
            watched[i].freed++;
}

// Starts counting the pattern from 0; false when the hook could not be
// installed. Installed once per process however often it is asked for.
inline bool install()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(
                                      [](const volatile void *, size_t) {}, on_free) != 0;
    secrets_freed = 0;
    return installed;
}

// Adds a secret of the run (at least 4 bytes, at most kMaxSecretSize): from
// now on every freed block is searched for it. A secret watched already is
// watched once. False when it cannot be held.
inline bool watch(const char *name, const void *bytes, size_t size)
{
    size_t i = watched_count.load();
    if (size < 4 || size > kMaxSecretSize)
        return false;
    for (size_t k = 0; k < i; k++)
        if (watched[k].size == size && memcmp(watched[k].bytes, bytes, size) == 0)
            return true;
    if (i >= kMaxWatched)
        return false;
    Watched &w = watched[i];
    snprintf(w.name, sizeof w.name, "%s", name);
    memcpy(w.bytes, bytes, size);
    w.size = size;
    w.freed = 0;
    watched_count = i + 1;
    return true;
}

inline bool watch(const char *name, const char *text)
{
    return watch(name, text, strlen(text));
}

// The names of the secrets found in freed blocks so far, one line each with
// the number of blocks ("" when none was).
inline std::string found()
{
    std::string lines;
    for (size_t i = 0, count = watched_count.load(); i < count; i++)
        if (watched[i].freed.load() > 0)
            lines += std::string(watched[i].name) + ": " +
                     std::to_string(watched[i].freed.load()) + " freed block(s)\n";
    return lines;
}

// Runs fn and names the secrets found in the blocks freed meanwhile, one line
// each with the number of blocks ("" when none was).
template <class F> std::string found_while(F &&fn)
{
    int before[kMaxWatched];
    const size_t count = watched_count.load();
    for (size_t i = 0; i < count; i++)
        before[i] = watched[i].freed.load();
    fn();
    std::string lines;
    for (size_t i = 0; i < count; i++)
        if (int n = watched[i].freed.load() - before[i]; n > 0)
            lines += std::string(watched[i].name) + ": " + std::to_string(n) +
                     " freed block(s)\n";
    return lines;
}

// True when the hook does see a plain block freed with the pattern in it (the
// count goes up by one), so that a count of 0 means something.
inline bool sees_an_unwiped_block()
{
    int before = secrets_freed.load();
    auto *plain = static_cast<uint8_t *>(std::malloc(sizeof SECRET));
    std::memcpy(plain, SECRET, sizeof SECRET);
    asm volatile("" : : "r"(plain) : "memory"); // keep the block and its contents
    std::free(plain);
    return secrets_freed.load() == before + 1;
}

} // namespace allocator_hooks
#endif
