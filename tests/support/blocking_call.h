#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/deadline.h"

namespace qvtest {

// A call that may block, run on a thread of its own so that the test can
// watch it: see it sleep in the kernel, interrupt it, and see it return,
// each with a deadline. `wake` is a way to end the call that does not rely
// on the code under test (bytes for a blocked read, a closed reader for a
// blocked write): a call that regresses into blocking for good then fails
// the test instead of hanging it.
class BlockingCall {
 public:
  BlockingCall(std::function<void()> call, std::function<void()> wake);
  // Joins the thread; a call still running is woken first. One that does
  // not return even then would go on using objects of the test as they are
  // destroyed: that is reported, and the process aborts.
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Waits until the call sleeps in the kernel (blocked in a read, a wait or
  // an open); a failure when it returned instead, or does neither in time.
  ::testing::AssertionResult Sleeps();
  // Waits until the call has returned; a failure when it has not in time.
  ::testing::AssertionResult Returned(std::chrono::milliseconds timeout = kWaitDeadline);
  // Sends a signal to the thread of the call.
  void Signal(int signal);

 private:
  std::function<void()> wake_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace qvtest
