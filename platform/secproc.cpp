/*
 * The security processor's MAC check: one replaceable engine (see secproc.h).
 */
#include "platform/secproc.h"

#include <atomic>

namespace {
std::atomic<secproc_mac_verify_fn> mac_verifier{nullptr};
}

void secproc_set_mac_verifier(secproc_mac_verify_fn fn)
{
    mac_verifier.store(fn);
}

int secproc_mac_verify(const uint8_t *data, size_t length, const uint8_t *mac,
                       int *valid)
{
    // Loaded once, so the null test and the call below see the same pointer even if the engine is
    // replaced in between.
    secproc_mac_verify_fn fn = mac_verifier.load();
    // On this path *valid is left unwritten; data and length reach the engine unchecked.
    if (fn == nullptr || mac == nullptr || valid == nullptr)
        return -1;
    return fn(data, length, mac, valid);
}
