#include "slotd/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opens the entry at path for reading, without following a link and without
// waiting for a writer of a FIFO; -1 with errno set.
int OpenWithoutFollowing(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What an opened entry is when it is not a regular file of this user; empty
// when it is one.
std::string WhatElse(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "a file of another user";
  return std::string();
}

// Removes path when it is still the entry fd has open.
bool UnlinkOpened(const std::string& path, const struct stat& opened) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
    errno = EEXIST;
    return false;
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

std::string PidFile::RemoveLeftover() const {
  const int fd = OpenWithoutFollowing(m_strPath);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return "it is a symbolic link";
    return std::string("it cannot be opened (") + std::strerror(errno) + ")";
  }
  struct stat st;
  std::string reason;
  if (fstat(fd, &st) != 0) {
    reason = std::string("it cannot be looked at (") + std::strerror(errno) + ")";
  } else {
    const std::string other = WhatElse(st);
    if (!other.empty()) {
      reason = "it is " + other;
    } else if (!UnlinkOpened(m_strPath, st)) {
      reason = std::string("it cannot be removed (") + std::strerror(errno) + ")";
    }
  }
  close(fd);
  return reason;
}

bool PidFile::Write() const {
  // Made afresh: RemoveLeftover has cleared the name, so whatever is there
  // now someone else put there; it is neither followed nor truncated.
  const int fd = open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  const ssize_t n = write(fd, text, static_cast<size_t>(length));
  if (n >= 0 && n != length) errno = ENOSPC;
  const int savedErrno = errno;
  if (close(fd) != 0) return false;
  errno = savedErrno;
  return n == length;
}

void PidFile::Remove() const {
  const int fd = OpenWithoutFollowing(m_strPath);
  if (fd < 0) return;
  struct stat st;
  char text[16] = {};
  const bool ours = fstat(fd, &st) == 0 && WhatElse(st).empty() && read(fd, text, sizeof text - 1) > 0;
  close(fd);
  char* end = nullptr;
  if (ours && std::strtoul(text, &end, 10) == static_cast<unsigned long>(getpid()) && *end == '\n')
    UnlinkOpened(m_strPath, st);
}
