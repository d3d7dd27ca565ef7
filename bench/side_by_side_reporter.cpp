/*
 * Records each benchmark's real time in microseconds as the console reporter passes runs through,
 * then prints a table setting each configured command beside its two floors. Failed runs and every
 * aggregate except the median are skipped. A median replaces a plain repetition stored under the
 * same name.
 */
#include "bench/side_by_side_reporter.h"

#include <cstdio>
#include <ostream>

namespace qvbench {

void SideBySideReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    const std::string name =
        run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
    // Once a median is stored, plain runs of that name no longer overwrite it, though a later
    // median still does.
    if (!median && fromMedian_[name]) continue;
    // Converts from the run's own unit: 2.5 ms becomes 2.5 × 1e6 / 1e3 = 2500 us.
    const double micros = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                          benchmark::GetTimeUnitMultiplier(run.time_unit);
    micros_[name] = micros;
    fromMedian_[name] = median;
  }
}

void SideBySideReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  out << "\nRound trips beside their floors (us; ratio = round trip / floor)\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-24s %10s %10s %7s %10s %7s\n", "command", "round trip", "raw FIFO", "ratio",
                "hand-off", "ratio");
  out << line;
  for (const Row& row : rows_) {
    const auto command = micros_.find(row.command), raw = micros_.find(row.rawFloor),
               handOff = micros_.find(row.handOffFloor);
    if (command == micros_.end() || raw == micros_.end() || handOff == micros_.end()) continue;
    std::snprintf(line, sizeof line, "%-24s %10.1f %10.1f %7.2f %10.1f %7.2f\n", row.command.c_str(), command->second,
                  raw->second, command->second / raw->second, handOff->second, command->second / handOff->second);
    out << line;
  }
}

}  // namespace qvbench
