// The console report of a benchmark run, followed by a table that sets each
// command's round trip beside the floors measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qvbench {

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  // One line of the table: benchmark names.
  struct Row {
    std::string command;
    std::string rawFloor;
    std::string handOffFloor;
  };

  explicit SideBySideReporter(std::vector<Row> rows) : rows_(std::move(rows)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints the table: round trips and floors in microseconds (the median of
  // the repetitions when there are several) and the command-to-floor ratios.
  // Rows whose benchmarks did not all run are left out.
  void Finalize() override;

 private:
  std::vector<Row> rows_;
  std::map<std::string, double> micros_;  // benchmark name -> real time
  std::map<std::string, bool> fromMedian_;
};

}  // namespace qvbench
