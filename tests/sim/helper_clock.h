// A monotonic and wall clock that stands still until the test moves it,
// installed behind the core's clock hook (core/timestamp.h).
#pragma once

#include <cstdint>

void test_clock_install(void);
void test_clock_advance_ms(int64_t ms);
// Puts the system clock back.
void test_clock_remove(void);
