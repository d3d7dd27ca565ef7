#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace qvtest {

ChildProcess::ChildProcess(const std::function<int()>& body) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) _exit(body());
}

ChildProcess::~ChildProcess() {
  if (status_ == -1) {
    Kill(SIGKILL);
    Wait();
  }
}

void ChildProcess::Kill(int signal) {
  if (status_ == -1) kill(pid_, signal);
}

int ChildProcess::Wait() {
  if (status_ != -1) return status_;
  int raw;
  while (waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return status_ = 255;
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

ProcessLatch::ProcessLatch() {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

ProcessLatch::~ProcessLatch() {
  close(fds_[0]);
  close(fds_[1]);
}

void ProcessLatch::Release() {
  const char byte = 1;
  while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool ProcessLatch::Await() {
  char byte;
  ssize_t got;
  while ((got = read(fds_[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  return got == 1;
}

}  // namespace qvtest
