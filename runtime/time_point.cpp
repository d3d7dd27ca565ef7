/*
 * Serves clock 1 from gettimeofday.
 */
#include "runtime/time_point.h"

#include <sys/time.h>

namespace our_test_namespace {

int GetTimePoint(TimePoint* point, int32_t clock) {
  if (clock != 1 || point == nullptr) return 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  point->tv_sec = now.tv_sec;
  // Microseconds times 1000 is at most 999999000, which is below one billion, so the value fits
  // int32_t.
  point->tv_nsec = static_cast<int32_t>(now.tv_usec * 1000);
  return 1;
}

}  // namespace our_test_namespace
