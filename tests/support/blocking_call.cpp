/*
 * Runs a possibly blocking call on a thread of its own, which records its thread id before the
 * call and sets a returned flag after it. Sleeps and Returned poll those two atomics under
 * WaitUntil's deadline, and the destructor wakes an unfinished call and gives it that deadline
 * before joining.
 */
#include "tests/support/blocking_call.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/thread_state.h"

namespace qvtest {

BlockingCall::BlockingCall(std::function<void()> call, std::function<void()> wake)
    : wake_(std::move(wake)), thread_([this, call = std::move(call)] {
        // Set before the call runs, so Sleeps can look up this thread's state; zero means the
        // thread has not started yet.
        tid_ = CurrentThreadId();
        call();
        returned_ = true;
      }) {}

BlockingCall::~BlockingCall() {
  if (!returned_) wake_();
  // Waits the default deadline for the woken call to return; joining a thread that never returns
  // would hang the run.
  if (!Returned()) {
    ADD_FAILURE() << "a blocking call of the test did not return even when woken: the process cannot go on";
    std::fflush(stdout);
    std::abort();
  }
  thread_.join();
}

::testing::AssertionResult BlockingCall::Sleeps() {
  const ::testing::AssertionResult waited =
      WaitUntil([this] { return returned_ || (tid_ != 0 && IsThreadSleeping(tid_)); });
  if (!waited) return ::testing::AssertionFailure() << "the call neither returned nor blocked: " << waited.message();
  // The wait can succeed because the call returned, and that still counts as a failure here.
  if (returned_) return ::testing::AssertionFailure() << "the call returned instead of blocking";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult BlockingCall::Returned(std::chrono::milliseconds timeout) {
  const ::testing::AssertionResult waited = WaitUntil([this] { return returned_.load(); }, timeout);
  if (!waited) return ::testing::AssertionFailure() << "the call is still blocked: " << waited.message();
  return ::testing::AssertionSuccess();
}

void BlockingCall::Signal(int signal) { pthread_kill(thread_.native_handle(), signal); }

}  // namespace qvtest
