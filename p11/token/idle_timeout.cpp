/*
 * Decides, from the login state, the timeout in minutes and two clock readings, whether a login
 * has been idle too long.
 */
#include "p11/token/idle_timeout.h"

#include <ctime>

uint32_t WallClockSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

IdleVerdict JudgeIdleTime(bool bLoggedIn, uint8_t ucMinutes, uint32_t ulNow, uint32_t ulLast) {
  // With no login, a zero timeout or a zero clock reading, the timeout does not apply.
  if (!bLoggedIn || ucMinutes == 0 || ulNow == 0) return IdleVerdict::kNotApplicable;
  constexpr uint32_t kClockSetBack = 2147483;
  const uint32_t ulElapsed = ulNow >= ulLast ? ulNow - ulLast : ulNow - ulLast + kClockSetBack;
  // A last stamp of zero never expires. With 5 minutes, now 1000 and last 600, the 400 seconds
  // exceed 300 and the verdict is expired.
  if (ulLast != 0 && ulElapsed > uint32_t{ucMinutes} * 60) return IdleVerdict::kExpired;
  return IdleVerdict::kActive;
}
