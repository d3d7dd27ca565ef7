#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// A real qvslotd for a test. It runs from an environment root of its own (a
// temporary directory holding conf/msglog.cfg, tsp/ and slotmon/ with
// library links, and a link to the daemon binary, so that argv[0] yields the
// root), with its pid file there and the test process's FIFO directory and
// semaphore namespace (see IpcIsolation). The test's semaphore sets are
// removed when the object goes; a daemon still running is killed, and so is
// one whose test process dies (start it from the thread that runs the test).
class DaemonProcess {
 public:
  // How long a start may take to answer, or a stop to end: a start alone
  // takes a second or two, and much longer in the sanitizer build on a
  // loaded machine (see kWorkDeadline). Not a timing assertion.
  static constexpr std::chrono::milliseconds kTimeout = kWorkDeadline;

  explicit DaemonProcess(const std::string& daemon_binary);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // A link "tsp/<name>" or "slotmon/<name>" to a library.
  void AddDriver(const std::string& name, const std::string& library);
  void AddPlugin(const std::string& name, const std::string& library);
  // An environment variable for the daemon process only. It replaces one of
  // that name the test process has (one exported by the caller's shell).
  void SetEnv(const std::string& name, const std::string& value);

  // For a test run as root: the daemon runs as this user and the group of
  // the same id, and the environment root (where its pid file is) becomes
  // that user's.
  void RunAs(uid_t user);

  const std::string& Root() const { return root_.Path(); }
  std::string PidFile() const { return root_.File("qvslotd.pid"); }
  pid_t Pid() const { return pid_; }

  // Starts the daemon with these options (its output goes to Output()).
  void Start(const std::vector<std::string>& options = {"-f", "-d", "-r"});
  // Waits until the daemon answers a slot-list request; false when it ends
  // or does not answer in time.
  bool WaitUntilAnswers();
  // Sends a signal and waits for the end: the exit status, or -1 when it
  // ended by a signal or did not end in time (a test failure).
  int Stop(int signal = 15);
  // Waits for the daemon to end by itself, as Stop does; `timeout` for a
  // start that is meant to take longer than kTimeout.
  int Wait(std::chrono::milliseconds timeout = kTimeout);
  // What the daemon wrote to its standard output and error.
  std::string Output() const;

 private:
  TempDir root_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  uid_t user_ = static_cast<uid_t>(-1);  // -1: the test's own
};

// The semaphore sets of a daemon with this many slots (instance lock, slot
// manager, each slot), each by its id, "absent" where there is none: a set
// removed, or removed and made again, changes the text.
std::string DaemonSemaphoreSets(uint32_t slots);

}  // namespace qvtest
