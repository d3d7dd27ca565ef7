#pragma once

#include <string>

// The system's fixed paths and names, each of which the environment may move
// (tests run many daemons and clients side by side). Read with secure_getenv,
// so a set-id program never takes them from its caller; an unset or empty
// variable gives the system's own value.
namespace our_test_namespace {

std::string GetEnvOverride(const char* name, const char* fallback);

// QV_IPC_DIR: the directory of the FIFOs, "/tmp" by default.
std::string IpcDirectory();
// QV_IPC_NAMESPACE: prefix of every process-mutex name, empty by default.
std::string IpcNamespace();
// QV_LOG_FILE: the log file, "/tmp/Tokenvale.log" by default.
std::string LogFilePath();

}  // namespace our_test_namespace
