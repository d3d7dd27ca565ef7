/*
 * Takes the start lock without waiting: it opens or creates the lock file, accepts only a regular
 * file of the effective user, and holds an exclusive flock on it until destruction.
 */
#include "slotd/start_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

StartLock::~StartLock() {
  if (m_nFd >= 0) close(m_nFd);
}

StartLock::Result StartLock::Take(const std::string& path) {
  // A second Take on a holding object reports kTaken without reopening.
  if (m_nFd >= 0) return Result::kTaken;
  // Read access is all flock needs. Without blocking, a FIFO at the path
  // cannot hold the open up.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP.
  if (fd < 0) return errno == ELOOP || errno == EISDIR ? Result::kNotOurs : Result::kFailed;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    return Result::kFailed;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Result::kNotOurs;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    // EWOULDBLOCK means another descriptor holds the lock.
    return savedErrno == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
  }
  m_nFd = fd;
  return Result::kTaken;
}
