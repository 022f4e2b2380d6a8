// What the allocator of a sanitizer build tells a test: a hook that sees every
// block freed and counts the blocks still holding a secret pattern, so that a
// test can show that storage is wiped first, and the bytes allocated at the
// moment, so that a test can show that memory is given back. Without a
// sanitizer neither exists (VQX_ALLOCATOR_HOOKS is not defined) and the tests
// that need them skip.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

inline void on_free(const volatile void *p)
{
    if (!p)
        return;
    size_t n = __sanitizer_get_allocated_size(p);
    auto *c = const_cast<const uint8_t *>(static_cast<const volatile uint8_t *>(p));
    if (memmem(c, n, SECRET, sizeof SECRET))
        secrets_freed++;
}

// Starts counting; false when the hook could not be installed.
inline bool install()
{
    return __sanitizer_install_malloc_and_free_hooks([](const volatile void *, size_t) {},
                                                     on_free) != 0;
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
