/*
 * Runs benchmark work in forked children that talk to the parent over pipes in fixed binary
 * records. RunInProcess forks one child and reads a length-prefixed text back from it before a
 * deadline. WorkerGroup keeps a command pipe and a result pipe per worker. Measure writes the same
 * Command to every worker, then reads one CallResult from each under a shared deadline. The
 * destructor sends an end command and reaps the workers. Every child is killed when the parent
 * dies.
 */
#include "bench/worker_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qvbench {

namespace {

// Written raw through the pipe. Parent and child are the same binary after the fork, so the layout
// matches. Any negative call ends the worker loop.
struct Command {
  int32_t call;  // -1: end
  double windowSeconds;
  uint64_t minimum;
};

// Loops because write may take only part of the buffer. An error, or a write of zero bytes, gives
// false.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes before the deadline; false at the end of the
// stream, on an error or at the deadline.
bool ReadAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // The time left is recomputed on each pass, so the deadline bounds the whole read. For
    // example, with 3 s left and a first chunk arriving after 1 s, the next poll waits at most 2
    // s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {fd, POLLIN, 0};
    // Both a timeout (0) and an error (-1, including an interrupted poll) give false.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child's first steps: it dies with this process.
void BecomeChild() {
  // SIGPIPE is ignored so that writing to a closed pipe fails with an error instead of killing the
  // child. WriteAll then returns false.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
}

std::chrono::steady_clock::time_point In(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

std::string RunInProcess(const std::function<std::string()>& body, int deadlineSeconds) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    BecomeChild();
    close(fds[0]);
    // Writes a 4-byte length followed by the text. _exit skips the exit handlers and static
    // destructors inherited from the parent.
    const std::string text = body();
    const uint32_t length = static_cast<uint32_t>(text.size());
    const bool written = WriteAll(fds[1], &length, sizeof length) && WriteAll(fds[1], text.data(), text.size());
    _exit(written ? 0 : 1);
  }
  // Closing the parent's write end means the read sees end-of-stream if the child dies before
  // answering.
  close(fds[1]);
  const auto deadline = In(deadlineSeconds);
  uint32_t length = 0;
  std::string text;
  bool answered = ReadAll(fds[0], &length, sizeof length, deadline);
  if (answered) {
    text.resize(length);
    answered = ReadAll(fds[0], text.data(), length, deadline);
  }
  close(fds[0]);
  // The child is killed only when it gave no full answer, but it is reaped in both cases.
  if (!answered) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return answered ? text : "the set-up process died or hung";
}

WorkerGroup::WorkerGroup(int count, const std::function<std::unique_ptr<CallLoop>(int)>& makeLoop) {
  for (int i = 0; i < count; ++i) {
    int commands[2], results[2];
    // A pipe failure stops the forking, so the group may hold fewer than count workers.
    if (pipe(commands) != 0) break;
    if (pipe(results) != 0) {
      close(commands[0]);
      close(commands[1]);
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      BecomeChild();
      // Closes the pipe ends of earlier workers inherited from the parent. This leaves the parent
      // as the only holder of each earlier worker's command pipe.
      for (const Worker& other : workers_) {
        close(other.commands);
        close(other.results);
      }
      close(commands[1]);
      close(results[0]);
      std::unique_ptr<CallLoop> loop = makeLoop(i);
      Command command;
      // Waits up to a day for each command. The loop ends on an end command, end-of-stream, an
      // error or that timeout.
      while (ReadAll(commands[0], &command, sizeof command, In(24 * 3600)) && command.call >= 0) {
        const CallResult result = loop->Run(static_cast<Call>(command.call), command.windowSeconds, command.minimum);
        if (!WriteAll(results[1], &result, sizeof result)) break;
      }
      // The loop is destroyed before _exit, because _exit runs no destructors.
      loop.reset();
      _exit(0);
    }
    close(commands[0]);
    close(results[1]);
    workers_.push_back({pid, commands[1], results[0]});
  }
}

WorkerGroup::~WorkerGroup() {
  for (Worker& worker : workers_) {
    const Command end = {-1, 0, 0};
    // If the end command cannot be written, the worker is killed rather than awaited.
    Stop(worker, !WriteAll(worker.commands, &end, sizeof end));
  }
}

void WorkerGroup::Stop(Worker& worker, bool kill) {
  close(worker.commands);
  close(worker.results);
  // pid is -1 once Measure has reaped the worker. The pipes are closed here anyway.
  if (worker.pid <= 0) return;
  if (kill) ::kill(worker.pid, SIGKILL);
  waitpid(worker.pid, nullptr, 0);
  worker.pid = -1;
}

// Every command is written before any result is read, so the workers start together. Results come
// back in worker order under one deadline.
std::vector<CallResult> WorkerGroup::Measure(Call call, double windowSeconds, uint64_t minimum, int deadlineSeconds) {
  const Command command = {static_cast<int32_t>(call), windowSeconds, minimum};
  std::vector<bool> sent;
  for (Worker& worker : workers_)
    sent.push_back(worker.pid > 0 && WriteAll(worker.commands, &command, sizeof command));
  std::vector<CallResult> results;
  const auto deadline = In(deadlineSeconds);
  for (size_t i = 0; i < workers_.size(); ++i) {
    CallResult result;
    // A worker with no result gets a zeroed record with CKR_GENERAL_ERROR and is killed. Later
    // Measure calls then mark it unsent and fail it at once.
    if (!sent[i] || !ReadAll(workers_[i].results, &result, sizeof result, deadline)) {
      result = CallResult{};
      result.rv = CKR_GENERAL_ERROR;
      if (workers_[i].pid > 0) {
        kill(workers_[i].pid, SIGKILL);
        waitpid(workers_[i].pid, nullptr, 0);
        workers_[i].pid = -1;
      }
    }
    results.push_back(result);
  }
  return results;
}

}  // namespace qvbench
