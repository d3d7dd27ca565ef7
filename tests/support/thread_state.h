#pragma once

#include <sys/types.h>

#include <functional>

namespace qvtest {

// The kernel's id of the calling thread.
pid_t CurrentThreadId();
// True while the thread of this process sleeps in the kernel (blocked in a
// wait, a read or an open), as its stat line shows.
bool IsThreadSleeping(pid_t tid);
// Yields until the condition holds.
void WaitUntil(const std::function<bool()>& condition);

}  // namespace qvtest
