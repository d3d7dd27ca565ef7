/*
 * Runs a function in a forked child and collects how it ended, and gives two processes a one-shot
 * wake-up over a pipe. ChildProcess forks in its constructor and records the result in status_
 * once Wait reaps the child. The destructor kills and reaps a child whose status is still -1.
 * Ended looks without reaping, so a later Wait still gets the status. ProcessLatch opens its pipe
 * at construction, so it must exist before the fork for both sides to share it: each Release
 * writes one byte and each Await consumes one.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/deadline.h"

namespace qvtest {

#if defined(__SANITIZE_ADDRESS__)
namespace {

// The threads of this process besides the calling one.
int OtherThreads() {
  // Each entry of /proc/self/task is one thread of this process; "." and ".." start with a dot and
  // are not counted, and the calling thread is subtracted at the end, so a single-threaded process
  // yields 0.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) throw std::runtime_error("/proc/self/task");
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count - 1;
}

}  // namespace
#endif

ChildProcess::ChildProcess(const std::function<int()>& body) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator is not fork-safe: a child forked while
  // another thread holds one of its locks waits on it for ever.
  if (const int others = OtherThreads(); others > 0)
    throw std::logic_error("a fork while " + std::to_string(others) +
                           " other threads run is unsound under AddressSanitizer: name the test in "
                           "FORKS_WHILE_THREADED of its qv_add_gtest, and it runs from the optimised tree");
#endif
  // The child compares getppid with this value: if the test process died before prctl took effect,
  // the child has been reparented, the ids differ, and it exits rather than run unwatched.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Dies with the test process, which may have died before this line.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // _exit skips the atexit handlers and stdio flushing inherited from the test process; the
    // parent sees only the low 8 bits of body's result.
    _exit(body());
  }
}

ChildProcess::~ChildProcess() {
  // status_ stays -1 until Wait records a result, so only a child not yet reaped is killed here
  // and then reaped.
  if (status_ == -1) {
    Kill(SIGKILL);
    Wait();
  }
}

bool ChildProcess::Ended() const {
  if (status_ != -1) return true;
  siginfo_t info = {};
  // WNOWAIT leaves the child waitable; info is zeroed first, so si_pid is nonzero only for a child
  // that has ended, and a failing waitid also counts as ended.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

void ChildProcess::Kill(int signal) {
  // Signals are sent only while no status is recorded, since a reaped child's pid may already name
  // another process.
  if (status_ == -1) kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -1) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t ended = waitpid(pid_, &raw, WNOHANG);
    if (ended == pid_) break;
    // Any waitpid error other than an interrupted call ends the wait with 255 recorded.
    if (ended < 0 && errno != EINTR) return status_ = 255;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child process " << pid_ << " still running after " << timeout.count()
                    << " ms: killed";
      kill(pid_, SIGKILL);
      // Blocking reap after SIGKILL, repeated only on EINTR, so raw holds the killed child's
      // status.
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Example: a child calling exit(3) gives 3; one ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

ProcessLatch::ProcessLatch() {
  // O_CLOEXEC closes both ends in any program a child execs, while a plain fork keeps them.
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

ProcessLatch::~ProcessLatch() {
  close(fds_[0]);
  close(fds_[1]);
}

void ProcessLatch::Release() {
  const char byte = 1;
  // A one-byte write to a pipe is atomic; it is repeated only when interrupted.
  while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool ProcessLatch::Await() {
  // The deadline is fixed once, so retries after EINTR do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kWorkDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is rounded down to milliseconds, so under 1 ms counts as expired.
    if (left.count() <= 0) return false;
    struct pollfd ready = {fds_[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    // Zero is a poll time-out or an interruption; the loop re-checks the deadline.
    if (polled <= 0) continue;
    char byte;
    const ssize_t got = read(fds_[0], &byte, 1);
    if (got == 1) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

}  // namespace qvtest
