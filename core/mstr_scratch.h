/*
 * A temporary heap string for the library's own layout and conversion steps:
 * allocated on first use and destroyed (its storage wiped) when it goes out of
 * scope, on every path.
 */
#pragma once

#include "core/mstr.h"

struct mstr_scratch {
    mstr s{MSTR_HEAP, 0, 0, nullptr};

    mstr_scratch() = default;
    mstr_scratch(const mstr_scratch &) = delete;
    mstr_scratch &operator=(const mstr_scratch &) = delete;
    ~mstr_scratch() { mstr_destroy(&s); }
};
