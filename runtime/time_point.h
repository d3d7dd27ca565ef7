#pragma once

#include <stdint.h>

namespace our_test_namespace {

struct TimePoint {
  int64_t tv_sec;   // seconds since the epoch
  int32_t tv_nsec;  // below one billion
};

// Clock 1 (wall-clock time): fills point with the time of day and returns 1.
// Any other clock, or no point: returns 0 and leaves point alone.
int GetTimePoint(TimePoint* point, int32_t clock);

}  // namespace our_test_namespace
