// How a start that passed its checks tells whoever started it how it ended.
// In the background the starting process waits on a pipe and exits 0 only
// once the daemon serves, 255 with the reason otherwise, so that a service
// script never says "started" of a daemon that ended at once. It waits at
// most kServeWait: a daemon that does not serve by then is ended (SIGKILL),
// and 255 always means that no daemon of this start remains. In the
// foreground the reason goes to the terminal's standard error, kept aside
// before the daemon detaches its standard streams.
#pragma once

#include <chrono>
#include <string>

class StartReport {
 public:
  // More than the plug-ins' first look at their readers needs (the tokens
  // present are bound once the daemon serves), and than a failed start's
  // shutdown.
  static constexpr std::chrono::seconds kServeWait{30};

  StartReport() = default;
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;
  ~StartReport();

  // Forks the daemon off: returns true in the daemon's process, where the
  // report goes into the pipe. The starting process never returns: it waits
  // for the report and, after a failure, for the daemon's end, and exits
  // with the start's status. False when no pipe or process could be made
  // (in the starting process).
  bool Detach();
  // In the foreground: standard error, as it is now, gets the report.
  void KeepTerminal();
  // The daemon serves: a starting process waiting exits with 0.
  void Serving();
  // The start failed for reason (a line, or lines): it reaches the
  // starter, which then waits for the process to end.
  void Failed(const std::string& reason);

 private:
  int m_nFd = -1;
  bool m_bToParent = false;
};
