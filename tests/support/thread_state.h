#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/deadline.h"

namespace qvtest {

// The kernel's id of the calling thread.
pid_t CurrentThreadId();
// True while the thread of this process sleeps in the kernel (blocked in a
// wait, a read or an open), as its stat line shows.
bool IsThreadSleeping(pid_t tid);
// True once every thread of the process is stopped (SIGSTOP takes effect
// on each thread a little after kill returns).
bool IsProcessStopped(pid_t pid);
// The processes that hold the file at path open (a descriptor in their
// /proc/PID/fd names it), by pid; empty when there is no file.
std::vector<pid_t> ProcessesHoldingOpen(const std::string& path);
// Looks every millisecond until the condition holds, at most `timeout`: a
// failed result when it never did, for
// ASSERT_TRUE(WaitUntil(...)) << what was awaited.
::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds timeout = kWaitDeadline);

}  // namespace qvtest
