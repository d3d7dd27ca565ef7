// When an idle login ends: the verdict on (login, timeout, now, last activity).
#include <gtest/gtest.h>

#include "p11/token/idle_timeout.h"

namespace {

TEST(IdleTimeout, Verdicts) {
  constexpr uint32_t kLast = 1700000000;
  struct Case {
    const char* what;
    bool bLoggedIn;
    uint8_t ucMinutes;
    uint32_t ulNow, ulLast;
    IdleVerdict verdict;
  };
  // Minutes convert to seconds: 1 gives 60, so kLast+60 is still active and kLast+61 has expired,
  // while 255 gives 15300. A last activity of 0 never expires, and a clock reading of 0 gives no
  // verdict. A clock behind the last activity counts as expired, except in the last case, set back
  // by the bound less ten.
  const Case cases[] = {
      {"nobody logged in", false, 1, kLast + 3600, kLast, IdleVerdict::kNotApplicable},
      {"no timeout set", true, 0, kLast + 3600, kLast, IdleVerdict::kNotApplicable},
      {"no clock reading", true, 1, 0, kLast, IdleVerdict::kNotApplicable},
      {"first activity never expires", true, 1, kLast, 0, IdleVerdict::kActive},
      {"exactly the timeout", true, 1, kLast + 60, kLast, IdleVerdict::kActive},
      {"one second more", true, 1, kLast + 61, kLast, IdleVerdict::kExpired},
      {"longest timeout not reached", true, 255, kLast + 15300, kLast, IdleVerdict::kActive},
      {"clock set back a little", true, 255, kLast - 1, kLast, IdleVerdict::kExpired},
      {"clock set back almost to the bound", true, 255, kLast - (2147483 - 15301), kLast, IdleVerdict::kExpired},
      {"clock set back by the bound less ten", true, 1, kLast - (2147483 - 10), kLast, IdleVerdict::kActive},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JudgeIdleTime(c.bLoggedIn, c.ucMinutes, c.ulNow, c.ulLast), c.verdict) << c.what;
}

}  // namespace
