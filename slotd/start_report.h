// How a start that passed its checks tells whoever started it how it ended.
// In the background the starting process waits on a pipe and exits 0 only
// once the daemon serves, 255 with the reason otherwise, so that a service
// script never says "started" of a daemon that ended at once. In the
// foreground the reason goes to the terminal's standard error, kept aside
// before the daemon detaches its standard streams.
#pragma once

#include <string>

class StartReport {
 public:
  StartReport() = default;
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;
  ~StartReport();

  // Forks the daemon off: returns true in the daemon's process, where the
  // report goes into the pipe. The starting process never returns: it waits
  // for the report and exits with the start's status. False when no pipe or
  // process could be made (in the starting process).
  bool Detach();
  // In the foreground: standard error, as it is now, gets the report.
  void KeepTerminal();
  // The daemon serves: a starting process waiting exits with 0.
  void Serving();
  // The start failed for reason (one line): it reaches the starter.
  void Failed(const std::string& reason);

 private:
  int m_nFd = -1;
  bool m_bToParent = false;
};
