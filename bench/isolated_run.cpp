/*
 * Runs the registered benchmarks inside an IPC isolation, calling the begin hook before them and
 * the end hook after them.
 */
#include "bench/isolated_run.h"

#include "tests/support/ipc_isolation.h"

namespace qvbench {

int RunIsolated(int argc, char** argv, const RunHooks& hooks) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The end hook runs while this isolation still exists.
  qvtest::IpcIsolation isolation;
  if (hooks.begin) hooks.begin();
  if (hooks.display != nullptr) {
    benchmark::RunSpecifiedBenchmarks(hooks.display);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  if (hooks.end) hooks.end();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
