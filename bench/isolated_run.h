// What every benchmark program's main does: run the benchmarks isolated as
// the tests are (docs/testing.md), so a run leaves no FIFO, semaphore set or
// log line of its own on the machine.
#pragma once

#include <functional>

namespace qvbench {

// Runs the benchmarks the command line selects inside a qvtest::IpcIsolation
// (a FIFO directory, semaphore namespace and log file of the program's own),
// then `end`, which stops what the benchmarks started (a daemon, a client),
// before the isolation ends. The program's exit status.
int RunIsolated(int argc, char** argv, const std::function<void()>& end = {});

}  // namespace qvbench
