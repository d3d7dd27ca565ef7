#include "vtoken/transcript.h"

#include <fcntl.h>
#include <unistd.h>

namespace vtoken {

void Transcript::line(const std::string& text) const {
  if (!enabled_) return;
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // a transcript that cannot be written must not fail the exchange
  std::string out = text + "\n";
  ssize_t written = write(fd, out.data(), out.size());
  (void)written;
  close(fd);
}

}  // namespace vtoken
