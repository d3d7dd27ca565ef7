#pragma once

#include <chrono>

namespace qvtest {

// How long a test waits for something that takes milliseconds when the code
// works (a thread to block, a child to end, a reply to come) before it fails
// instead: generous for a loaded machine, short enough that a regression
// fails in seconds rather than at CTest's time-out. Not a timing assertion.
constexpr std::chrono::milliseconds kWaitDeadline{10000};

}  // namespace qvtest
