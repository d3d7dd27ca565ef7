// How many digests per second several processes on one token make together:
// C_DigestInit and C_Digest, SHA-1 over 1 KiB (Call::kDigest), in worker
// processes that all run at once. The modules and the process counts are
// measured in turns, round after round, so that a machine whose speed drifts
// during the run touches every figure alike; each figure is the median of
// its rounds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/rsa_key_numbers.h"

namespace qvbench {

// One module and the label of the token its workers all use.
struct DigestSide {
  std::string modulePath;
  std::string tokenLabel;
};

struct Throughput {
  bool bMeasured = false;
  double perSecond = 0;  // the median round's sum of every process's own rate
  // The processors the processes kept busy together in that round: the sum
  // of their processor time over the longest process's window. Below the
  // number of processes when the machine had no processor free for some.
  double cpus = 0;
  std::string failure;  // why there is no figure
};

// figures[side][processes]. Every worker logs in as the user first (as the
// other calls' workers do); a round runs for windowSeconds in each process.
std::vector<std::map<int, Throughput>> MeasureDigestThroughput(const std::vector<DigestSide>& sides,
                                                               const std::vector<int>& processCounts,
                                                               const std::string& userPin, const RsaKeyNumbers& key,
                                                               double windowSeconds, int rounds);

}  // namespace qvbench
