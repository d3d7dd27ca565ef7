/*
 * Points the IPC directory, namespace and log file variables at this object's own values for its
 * lifetime, remembering each variable's earlier state so the destructor can restore or unset it.
 */
#include "tests/support/ipc_isolation.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "runtime/process_mutex.h"

namespace qvtest {

std::string UniqueIpcNamespace() {
  static std::atomic<unsigned> counter{0};
  // The pid, a per-process counter and a random_device value together keep names apart across
  // objects, processes and runs.
  std::random_device random;
  return "qvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random()) + "-";
}

IpcIsolation::IpcIsolation() : namespace_(UniqueIpcNamespace()) {
  SetEnv("QV_IPC_DIR", Dir());
  SetEnv("QV_IPC_NAMESPACE", namespace_);
  SetEnv("QV_LOG_FILE", LogFile());
}

IpcIsolation::~IpcIsolation() {
  for (const auto& name : semaphores_) our_test_namespace::CProcessMutex::ReMove(name.c_str());
  // Saved values are restored first, then variables that were absent are unset.
  for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : unset_) unsetenv(name.c_str());
}

void IpcIsolation::SetEnv(const char* name, const std::string& value) {
  if (const char* previous = getenv(name)) {
    saved_.emplace_back(name, previous);
  } else {
    unset_.emplace_back(name);
  }
  setenv(name, value.c_str(), 1);
}

}  // namespace qvtest
