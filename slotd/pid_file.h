#pragma once

#include <string>
#include <utility>

// The daemon's pid file ("/var/run/qvslotd.pid", or QVSLOTD_PIDFILE), which
// a start handles only while it holds the start lock (StartLock). Every
// daemon holds that lock for its life, so under it a pid file is always a
// leftover of a daemon that was killed or crashed, whatever process its pid
// names by now (another program, or one of another user that calls itself
// qvslotd).
//
// As others may be able to create entries in the pid file's directory, the
// name is opened without following a link and without waiting (a FIFO there
// cannot hold a start up), and only a regular file of the daemon's user is
// ever removed or written.
class PidFile {
 public:
  explicit PidFile(std::string path) : m_strPath(std::move(path)) {}

  const std::string& Path() const { return m_strPath; }

  // Removes a leftover pid file. Empty when the name is free now; otherwise
  // why it is not (the entry is a link, a FIFO, a directory or a file of
  // another user, or cannot be looked at or removed), and the entry stays as
  // it was.
  std::string RemoveLeftover() const;
  // Writes this process's pid ("%u\n") into a new file; false (errno set)
  // when anything is at the name or the file cannot be written whole.
  bool Write() const;
  // Removes the file Write made: only a regular file of this user that holds
  // this process's pid.
  void Remove() const;

 private:
  std::string m_strPath;
};
