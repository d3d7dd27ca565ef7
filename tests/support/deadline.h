#pragma once

#include <chrono>

namespace qvtest {

// How long a test waits for something that takes milliseconds when the code
// works (a thread to block, a reply to come) before it fails instead:
// generous for a loaded machine, short enough that a regression fails in
// seconds rather than at CTest's time-out. Not a timing assertion.
constexpr std::chrono::milliseconds kWaitDeadline{10000};

// How long a test waits for a child process to end, or for the other side
// of a latch, which does a piece of work on the virtual token first (a token
// initialised, a login and a listing, one call): a second or two alone, ten
// times that in the sanitizer build beside as many busy processes as the
// machine has cores. Not a timing assertion either.
constexpr std::chrono::milliseconds kWorkDeadline{60000};

}  // namespace qvtest
