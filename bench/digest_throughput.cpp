/*
 * Builds one worker group for each module and process count, sets every group's workers up with
 * one untimed call, then runs the rounds, visiting each group in turn within a round. The result
 * is the median round per group. A group that fails stops being measured and reports only its
 * failure text.
 */
#include "bench/digest_throughput.h"

#include <algorithm>
#include <memory>

#include "bench/pkcs11_calls.h"
#include "bench/worker_processes.h"

namespace qvbench {

std::vector<std::map<int, Throughput>> MeasureDigestThroughput(const std::vector<DigestSide>& sides,
                                                               const std::vector<int>& processCounts,
                                                               const std::string& userPin, const RsaKeyNumbers& key,
                                                               double windowSeconds, int rounds) {
  struct Group {
    size_t side;
    int processes;
    std::unique_ptr<WorkerGroup> workers;
    struct Round {
      double perSecond;
      double cpus;
    };
    std::vector<Round> rounds;
    std::string failure;
  };
  std::vector<Group> groups;
  for (size_t side = 0; side < sides.size(); ++side) {
    for (int processes : processCounts) {
      const DigestSide& where = sides[side];
      groups.push_back({side, processes, std::make_unique<WorkerGroup>(processes, [&](int) {
                          return std::make_unique<CallLoop>(where.modulePath, where.tokenLabel, userPin, key);
                        }),
                        {}, {}});
    }
  }
  // Every worker sets itself up (initialises the module, logs in) before any
  // window begins, so that no window counts another worker's set-up.
  for (Group& group : groups)
    for (const CallResult& result : group.workers->Measure(Call::kDigest, 0, 1))
      if (result.rv != CKR_OK) group.failure = "fails: " + CodeName(result.rv);
  for (int round = 0; round < rounds; ++round) {
    for (Group& group : groups) {
      if (!group.failure.empty()) continue;
      double perSecond = 0, cpuSeconds = 0, longest = 0;
      for (const CallResult& result : group.workers->Measure(Call::kDigest, windowSeconds, 1)) {
        if (result.rv != CKR_OK) {
          group.failure = "fails: " + CodeName(result.rv);
          break;
        }
        // Each process's own rate is added, not the total count over one window: two processes
        // doing 500 digests in 0.5 s and 600 in 0.6 s give 1000 + 1000 = 2000 per second.
        perSecond += static_cast<double>(result.count) / result.seconds;
        cpuSeconds += result.cpuSeconds;
        longest = std::max(longest, result.seconds);
      }
      // A round cut short by a failure is still pushed, but the failure excludes the group when
      // figures are made. Example: 0.9 + 0.8 processor seconds over a longest window of 1.0 s
      // gives 1.7 cpus.
      group.rounds.push_back({perSecond, longest > 0 ? cpuSeconds / longest : 0});
    }
  }

  std::vector<std::map<int, Throughput>> figures(sides.size());
  for (Group& group : groups) {
    // operator[] creates the entry, so every group gets a figure, failed or not.
    Throughput& figure = figures[group.side][group.processes];
    figure.failure = group.failure;
    // The rounds are empty when `rounds` is zero or less, and bMeasured then stays false.
    if (!group.failure.empty() || group.rounds.empty()) continue;
    std::sort(group.rounds.begin(), group.rounds.end(),
              [](const Group::Round& a, const Group::Round& b) { return a.perSecond < b.perSecond; });
    // With 3 rounds this is index 1; with 4 it is index 2, the upper of the two middle rounds.
    const Group::Round& median = group.rounds[group.rounds.size() / 2];
    figure.perSecond = median.perSecond;
    figure.cpus = median.cpus;
    figure.bMeasured = true;
  }
  return figures;
}

}  // namespace qvbench
