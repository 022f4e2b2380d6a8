// A wall clock the test sets, installed behind the core's clock hook: both
// clocks read through the hook stand still until the test moves them.
#pragma once

#include <cstdint>

// Installs the fake clock at the given seconds since the epoch.
void fake_clock_install(int64_t epoch);
// Set and advance move both clocks together.
void fake_clock_set(int64_t epoch);
void fake_clock_advance(int64_t seconds);
// The same to the microsecond, for waits and time-outs of milliseconds.
void fake_clock_set_us(int64_t microseconds);
void fake_clock_advance_us(int64_t microseconds);
// Moves the wall clock alone, as setting the date does; the monotonic clock
// keeps its pace.
void fake_clock_step_wall(int64_t seconds);
