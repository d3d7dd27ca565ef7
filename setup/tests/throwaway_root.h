#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvtest {

// A throwaway root for the installer's tests. While it lives, the test
// process (and every process it starts) has a private mount namespace in
// which /etc, /usr/local, /usr/lib and /usr/sbin are overlays of the
// machine's directories with empty upper layers on a tmpfs of its own: what
// the installer writes, replaces or removes there stays in memory and is
// gone at the end. /tmp is left alone. Its processes also share a private
// System V IPC namespace and a private PID namespace, whose init is a small
// keeper: at the end, and when the test process dies, every process started
// inside is killed, daemons that detached included. /proc shows that PID
// namespace. Needs root; make it on the thread that runs the test.
//
// The init tools the installer runs (/sbin/ldconfig, /usr/sbin/update-rc.d,
// /sbin/chkconfig) are stubs from the start: each appends its argument
// vector to ToolCalls() and its environment to ToolEnvironment(), and exits 0.
struct RootOptions {
  size_t tmpfsBytes = 0;       // limit of the upper layers' tmpfs (0: tmpfs's default)
  bool realUpdateRcd = false;  // keep the machine's update-rc.d instead of a stub
};

class ThrowawayRoot {
 public:
  explicit ThrowawayRoot(const RootOptions& options = {});
  ~ThrowawayRoot();
  ThrowawayRoot(const ThrowawayRoot&) = delete;
  ThrowawayRoot& operator=(const ThrowawayRoot&) = delete;

  // Empty when everything is in place; otherwise why not (nothing must run).
  const std::string& Failure() const { return failure_; }

  // Puts a stub at the path that logs its calls and exits with the status.
  void StubTool(const std::string& path, int exitStatus = 0);
  // A shell script at the path that logs its calls (like a stub) and then
  // runs the given shell text.
  void LoggingScript(const std::string& path, const std::string& body, mode_t mode = 0755);
  // The logged calls in order, one line each: the program path and its
  // arguments, separated by single spaces.
  std::vector<std::string> ToolCalls() const;
  void ClearToolCalls();
  // The environment the last logged call ran with, one "NAME=value" a line.
  std::string ToolEnvironment() const;

  // Replaces the machine's distribution release files by the given ones
  // (paths under /etc, empty content).
  void SetReleaseFiles(const std::vector<std::string>& paths);

  // Every entry other than a directory in the upper layers of /etc,
  // /usr/local and /usr/lib, as the path it has in the root, sorted: what the
  // test has left there (files, links, removals of the machine's files).
  std::vector<std::string> ChangedFiles() const;
  // The processes of the PID namespace other than its keeper.
  std::vector<pid_t> Processes() const;

  // A directory for the test's own files (on the root's tmpfs, outside the
  // overlays).
  std::string Scratch(const std::string& name) const { return scratch_.File(name); }

 private:
  bool EnterNamespaces();
  bool MountOverlays(size_t tmpfsBytes);
  bool StartKeeper();
  void StopProcesses();
  void Unmount();

  TempDir scratch_;
  std::string failure_;
  std::vector<std::string> mounted_;
  int originalPidNamespace_ = -1;
  int keeperRequest_ = -1;  // write end: a byte asks the keeper to act
  int keeperReply_ = -1;    // read end: the keeper's answers
  pid_t keeper_ = -1;
  bool procMounted_ = false;
};

}  // namespace qvtest
