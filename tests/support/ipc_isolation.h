#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qvtest {

// A process-mutex namespace no other test uses: process id, a counter and a
// random part (a set left behind by an earlier run never collides).
std::string UniqueIpcNamespace();

// Moves the FIFO directory, the process-mutex names and the log file of this
// test process (and of the processes it starts) away from the machine's own:
// QV_IPC_DIR is a fresh directory, QV_IPC_NAMESPACE a unique namespace and
// QV_LOG_FILE "Tokenvale.log" in that directory. The previous values come back
// and the directory and the semaphore sets named to RemoveSemaphoreAtEnd go
// away at the end of the object's life.
class IpcIsolation {
 public:
  IpcIsolation();
  ~IpcIsolation();
  IpcIsolation(const IpcIsolation&) = delete;
  IpcIsolation& operator=(const IpcIsolation&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  const std::string& Namespace() const { return namespace_; }
  std::string LogFile() const { return dir_.File("Tokenvale.log"); }
  // The process-mutex set of this name (in this namespace) is removed when
  // the object goes away: sets outlive every process that used them.
  void RemoveSemaphoreAtEnd(const std::string& name) { semaphores_.push_back(name); }

 private:
  void SetEnv(const char* name, const std::string& value);

  TempDir dir_;
  std::string namespace_;
  std::vector<std::string> semaphores_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value
  std::vector<std::string> unset_;                          // were not set
};

// Base of test fixtures that use FIFOs, process mutexes or the log file.
class IsolatedTest : public ::testing::Test {
 protected:
  IpcIsolation isolation_;
};

}  // namespace qvtest
