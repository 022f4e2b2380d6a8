/*
 * The simulated secure store (see sim_secure_store.h).
 */
#include "sim/sim_secure_store.h"

#include <cstring>
#include <mutex>
#include <openssl/crypto.h>

namespace {

// Guards both pin and enciphered; it is not recursive, so wipe_pin() leaves the locking to its
// callers.
std::mutex lock;
// An empty string means no PIN is held.
char pin[SIM_SECURE_PIN_MAX + 1];
std::vector<uint8_t> enciphered;

void wipe_pin()
{
    OPENSSL_cleanse(pin, sizeof pin);
}

} // namespace

int sim_secure_store_set_pin(const char *digits)
{
    std::lock_guard<std::mutex> g(lock);
    // Wiping first also zeroes the tail, so the memcpy below needs no NUL of its own, even after a
    // longer PIN.
    wipe_pin();
    size_t n = digits ? strlen(digits) : 0;
    // A null digits gives n = 0 and stops at the first test, before strspn could read it.
    if (n < 4 || n > SIM_SECURE_PIN_MAX || strspn(digits, "0123456789") != n)
        return -1;
    memcpy(pin, digits, n);
    return 0;
}

int sim_secure_store_pin(char *out, size_t capacity)
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = strlen(pin);
    // The NUL counts: a 12-digit PIN needs a capacity of 13.
    if (out == nullptr || n == 0 || n + 1 > capacity)
        return -1;
    memcpy(out, pin, n + 1);
    return 0;
}

void sim_secure_store_clear_pin(void)
{
    std::lock_guard<std::mutex> g(lock);
    wipe_pin();
}

void sim_secure_store_clear(void)
{
    std::lock_guard<std::mutex> g(lock);
    wipe_pin();
    // clear() alone would leave the bytes in the freed or kept memory.
    if (!enciphered.empty())
        OPENSSL_cleanse(enciphered.data(), enciphered.size());
    enciphered.clear();
}

void sim_secure_store_set_enciphered(const uint8_t *block, size_t length)
{
    std::lock_guard<std::mutex> g(lock);
    enciphered.assign(block, block + length);
}

std::vector<uint8_t> sim_secure_store_take_enciphered(void)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint8_t> out;
    // The swap empties the store, so a block is handed out once.
    out.swap(enciphered);
    return out;
}
