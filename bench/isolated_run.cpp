#include "bench/isolated_run.h"

#include <benchmark/benchmark.h>

#include "tests/support/ipc_isolation.h"

namespace qvbench {

int RunIsolated(int argc, char** argv, const std::function<void()>& end) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qvtest::IpcIsolation isolation;
  benchmark::RunSpecifiedBenchmarks();
  if (end) end();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
