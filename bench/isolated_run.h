// What every benchmark program's main does: run the benchmarks isolated as
// the tests are (docs/testing.md), so a run leaves no FIFO, semaphore set or
// log line of its own on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace qvbench {

struct RunHooks {
  // Runs once the isolation is in place, before the first benchmark.
  std::function<void()> begin;
  // Stops what the benchmarks started (a daemon, a client), before the
  // isolation ends.
  std::function<void()> end;
  // Reports the runs instead of the console reporter; nullptr for that one.
  benchmark::BenchmarkReporter* display = nullptr;
};

// Runs the benchmarks the command line selects inside a qvtest::IpcIsolation
// (a FIFO directory, semaphore namespace and log file of the program's own)
// with the hooks. The program's exit status.
int RunIsolated(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace qvbench
