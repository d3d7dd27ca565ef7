#pragma once

#include <string>

// The lock that lets exactly one start of the daemon go on: an exclusive
// flock on the lock file beside the pid file (the pid file's path and
// ".lock"). A start takes it before it looks at the pid file, removes a
// semaphore set or touches a FIFO, and the daemon holds it for its life: the
// descriptor is inherited across the fork into the background and closed on
// exec, and the lock goes with the last descriptor, when the daemon exits.
// Every other start of the same pid file finds it taken and refuses.
//
// The file is made with mode 0600 and is never truncated, written or
// removed (a removed lock file would let two starts lock two files). As
// others may be able to create files in the pid file's directory, the file
// is taken only when it is a regular file of the daemon's user: a link is
// never followed, and a file another user made (and could hold locked) is
// refused.
class StartLock {
 public:
  enum class Result {
    kTaken,
    kHeldElsewhere,  // another start or a running daemon holds it
    kNotOurs,        // a link, or no regular file of this user
    kFailed,         // errno tells why
  };

  StartLock() = default;
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  static std::string PathBeside(const std::string& pidFile) { return pidFile + ".lock"; }

  // Takes the lock of the file at path without waiting for it.
  Result Take(const std::string& path);

 private:
  int m_nFd = -1;
};
