#pragma once

#include <string>
#include <vector>

// Runs another program for the installer (ldconfig, the init tools, service
// and package scripts) and waits for it: started directly by its absolute
// path with a fixed argument vector, never through a shell, with a minimal
// environment (PATH=/usr/sbin:/usr/bin:/sbin:/bin, and the system's own path
// overrides QVSLOTD_PIDFILE, QV_IPC_DIR, QV_IPC_NAMESPACE and QV_LOG_FILE
// where the installer has them, so that a service script finds the daemon
// they describe). It shares the installer's standard streams; whatever the
// installer printed is flushed first.
//
// Returns the program's exit status, or -1 when it could not be started or
// ended by a signal.
int RunChildProgram(const std::string& path, const std::vector<std::string>& arguments = {});
