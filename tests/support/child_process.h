#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "tests/support/deadline.h"

namespace qvtest {

// A forked child running a function; its result is the exit status. A child
// still running when the object goes away is killed and reaped, and so is one
// whose parent dies (make it on the thread that runs the test). In a build
// with AddressSanitizer the constructor throws std::logic_error, forking
// nothing, while other threads of the process run: the sanitizer's
// allocator is not fork-safe, and such tests run from the optimised tree
// (qv_add_gtest's FORKS_WHILE_THREADED).
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether the child has ended; it is not reaped (Wait still reports it).
  bool Ended() const;
  void Kill(int signal);
  // Waits for the child to end: its exit status, or 128 + the signal that
  // ended it. A child still running after the deadline is a test failure;
  // it is killed (128 + SIGKILL).
  int Wait(std::chrono::milliseconds deadline = kWorkDeadline);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// One-way wake-up between processes (or threads) over a pipe: made before
// the fork, both sides keep both ends.
class ProcessLatch {
 public:
  ProcessLatch();
  ~ProcessLatch();
  ProcessLatch(const ProcessLatch&) = delete;
  ProcessLatch& operator=(const ProcessLatch&) = delete;

  void Release();
  // Blocks until released once; false when the pipe fails or nothing comes
  // within kWorkDeadline.
  bool Await();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace qvtest
