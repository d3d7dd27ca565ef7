// Benchmark work in forked processes: one-shot set-up steps, and groups of
// workers that run the same measured call at the same time, each reporting
// its own figures.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/pkcs11_calls.h"

namespace qvbench {

// Runs `body` in a forked child and waits for it: the text it returns (empty
// for success), or why the child gave none (it died, or took longer than
// `deadlineSeconds` and was killed).
std::string RunInProcess(const std::function<std::string()>& body, int deadlineSeconds = 120);

class WorkerGroup {
 public:
  // Forks `count` workers; worker i builds its loop with makeLoop(i) and
  // then runs one call per Measure. Make the group while this process runs
  // no other thread.
  WorkerGroup(int count, const std::function<std::unique_ptr<CallLoop>(int)>& makeLoop);
  // Ends the workers (they finalise their modules) and reaps them.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts the call in every worker at once and collects each one's result.
  // A worker that dies or gives nothing within `deadlineSeconds` counts as
  // failed with CKR_GENERAL_ERROR and is killed.
  std::vector<CallResult> Measure(Call call, double windowSeconds, uint64_t minimum, int deadlineSeconds = 180);

 private:
  struct Worker {
    pid_t pid = -1;
    int commands = -1;  // this side writes
    int results = -1;   // this side reads
  };
  void Stop(Worker& worker, bool kill);

  std::vector<Worker> workers_;
};

}  // namespace qvbench
