// Where a FAT8 volume may keep content that is no longer live: the bytes of
// its data area outside every file's chain up to the file's size and outside
// the directory's entries, and the clusters its table marks free. The tests
// of the private volume look there for runs of content the module replaced,
// deleted or never committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

// Every 8-byte run of the contents added.
class ContentRuns {
 public:
  static constexpr size_t kRun = 8;

  void Add(const std::vector<uint8_t>& bytes);
  bool Holds(const uint8_t* p) const;

 private:
  std::unordered_set<uint64_t> m_Runs;
};

// The offset into the data area of the first run of runs that lies wholly
// in bytes outside the live chains; -1 for none.
long RunOutsideLiveChains(const std::vector<uint8_t>& image, const ContentRuns& runs);
// The same within the clusters the table marks free.
long RunInFreeClusters(const std::vector<uint8_t>& image, const ContentRuns& runs);
