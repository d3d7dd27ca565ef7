#include "slotd/start_report.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// What the daemon writes into the pipe once it serves; a reason otherwise.
constexpr char kServing = '\0';
constexpr int kStartFailure = 255;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The starting process: the daemon's report, then its exit with the
// start's status. The pipe ends without a report where the daemon ended
// before it could say why.
[[noreturn]] void AwaitReport(int fd) {
  std::string report;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!report.empty() && report[0] == kServing) std::exit(0);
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
    AwaitReport(fds[0]);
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
