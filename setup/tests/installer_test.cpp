/*
 * Filesystem probes for the installer tests, built on lstat and readlink so that a symbolic link
 * is examined itself and never its target.
 */
#include "setup/tests/installer_test.h"

#include <limits.h>
#include <unistd.h>

namespace qvtest {

int ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string LinkOf(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace qvtest
