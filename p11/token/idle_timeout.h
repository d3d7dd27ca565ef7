// The idle timeout of a login: how the time since the last token activity is
// judged against the timeout a token keeps in its public volume's header.
#pragma once

#include <cstdint>
#include <functional>

// Whole seconds of the time of day, modulo 2^32: the clock activity is
// stamped with. Replaceable per token object (tests move it by hand).
using IdleClock = std::function<uint32_t()>;
uint32_t WallClockSeconds();

enum class IdleVerdict {
  kNotApplicable,  // nobody logged in, no timeout set, or no clock reading
  kExpired,        // the login has been idle too long
  kActive,         // the login goes on; the activity time may be renewed
};

// ulLast is the last activity stamp (0: none yet, which never expires). When
// the clock went back (now < last) the login counts as idle for
// now - last + 2147483 seconds, so a clock set back ends it.
IdleVerdict JudgeIdleTime(bool bLoggedIn, uint8_t ucMinutes, uint32_t ulNow, uint32_t ulLast);
