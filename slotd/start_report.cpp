#include "slotd/start_report.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "runtime/msg_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the daemon writes into the pipe once it serves; a reason otherwise.
constexpr char kServing = '\0';
constexpr int kStartFailure = 255;
const char kTag[] = "SLOTD";

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int MillisecondsLeft(Clock::time_point deadline) {
  const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for the daemon's process to end until the deadline, and ends it
// there; true when it ended by itself.
bool AwaitEnd(pid_t daemon, Clock::time_point deadline) {
  for (;;) {
    const pid_t reaped = waitpid(daemon, nullptr, WNOHANG);
    if (reaped == daemon || (reaped < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) break;
    usleep(10000);
  }
  kill(daemon, SIGKILL);
  while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// The starting process: the daemon's report, then its exit with the
// start's status. After a failure the daemon ends by itself; one that has
// neither served nor ended by the deadline is ended. The pipe ends without
// a report where the daemon ended before it could say why.
[[noreturn]] void AwaitReport(int fd, pid_t daemon) {
  const Clock::time_point deadline = Clock::now() + StartReport::kServeWait;
  std::string report;
  char buffer[256];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (report.empty() && buffer[0] == kServing) std::exit(0);
    report.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!AwaitEnd(daemon, deadline)) {
    const std::string reason = "qvslotd did not serve within " + std::to_string(StartReport::kServeWait.count()) +
                               " s: the daemon was ended.";
    if (!report.empty() && report.back() != '\n') report += '\n';
    report += reason + "\n";
    // Standard error has the line; the log gets it too (a service started
    // without a terminal leaves only the log to say why).
    CMsgLog* logger = get_msg_logger();
    logger->SetStdStreamsAbsent();
    logger->SetCanOutput(true);
    logger->Write(kTag, MSGLOG_LEVEL_ERROR, "%s", reason.c_str());
  }
  if (report.empty()) report = "qvslotd ended before it served.\n";
  WriteAll(STDERR_FILENO, report);
  std::exit(kStartFailure);
}

}  // namespace

StartReport::~StartReport() {
  if (m_nFd >= 0) close(m_nFd);
}

bool StartReport::Detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child > 0) {
    close(fds[1]);
    AwaitReport(fds[0], child);
  }
  close(fds[0]);
  m_nFd = fds[1];
  m_bToParent = true;
  return true;
}

void StartReport::KeepTerminal() {
  if (m_nFd < 0) m_nFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
}

void StartReport::Serving() {
  if (m_nFd < 0) return;
  if (m_bToParent) WriteAll(m_nFd, std::string(1, kServing));
  close(m_nFd);
  m_nFd = -1;
}

void StartReport::Failed(const std::string& reason) {
  if (m_nFd < 0) return;
  WriteAll(m_nFd, reason + "\n");
  close(m_nFd);
  m_nFd = -1;
}
