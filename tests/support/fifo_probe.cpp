/*
 * Counts the bytes waiting in a FIFO through a reader of its own, opened non-blocking so open
 * never waits for a writer.
 */
#include "tests/support/fifo_probe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qvtest {

int UnreadBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int queued = 0;
  const bool ok = fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0;
  if (fd >= 0) close(fd);
  return ok ? queued : 0;
}

}  // namespace qvtest
