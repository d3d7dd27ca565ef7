/*
 * Finds content that is no longer live by fingerprinting it as every overlapping 8-byte window. It
 * then scans a byte mask of the data area for a window that lies wholly in masked bytes and
 * matches a known run. The mask covers either the bytes outside the live chains up to each size,
 * or the clusters the table marks free.
 */
#include "p11/fat8/tests/fat8_dead_content.h"

#include <cstring>

#include "p11/fat8/tests/fat8_checker.h"
#include "p11/token_records/fat8_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

FAT8_HEADER HeaderOf(const Bytes& image) {
  FAT8_HEADER header;
  std::memcpy(&header, image.data(), sizeof header);
  return header;
}

// The first run of runs wholly within the marked bytes of the data area.
long RunWithin(const Bytes& image, const std::vector<bool>& marked, const ContentRuns& runs) {
  const uint8_t* pArea = image.data() + FAT8_DATA_OFFSET;
  // A run that only partly overlaps marked bytes is not reported.
  for (size_t i = 0; i + ContentRuns::kRun <= marked.size(); ++i) {
    bool bMarked = true;
    for (size_t k = 0; k < ContentRuns::kRun && bMarked; ++k) bMarked = marked[i + k];
    if (bMarked && runs.Holds(pArea + i)) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

void ContentRuns::Add(const Bytes& bytes) {
  // Content shorter than kRun adds nothing, and Holds uses the same byte order, so a match does
  // not depend on the host's endianness.
  for (size_t i = 0; i + kRun <= bytes.size(); ++i) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + i, kRun);
    m_Runs.insert(v);
  }
}

bool ContentRuns::Holds(const uint8_t* p) const {
  uint64_t v = 0;
  std::memcpy(&v, p, kRun);
  return m_Runs.count(v) != 0;
}

long RunOutsideLiveChains(const Bytes& image, const ContentRuns& runs) {
  const FAT8_HEADER header = HeaderOf(image);
  std::vector<bool> dead(header.ucClusterCount * header.ucClusterSize, true);
  auto live = [&](uint8_t ucFirst, uint32_t ulSize) {
    uint32_t c = ucFirst;
    for (uint32_t b = 0; b < ulSize; ++b) {
      // Every cluster size bytes the walk follows the table link. With 32-byte clusters and a size
      // of 50, bytes 18 to 31 of the second cluster stay dead.
      if (b != 0 && b % header.ucClusterSize == 0) c = image[FAT8_FAT_OFFSET + c];
      // A link outside the volume ends the walk, and the rest of the file's bytes stay dead.
      if (c >= header.ucClusterCount) return;
      dead[c * header.ucClusterSize + b % header.ucClusterSize] = false;
    }
  };
  live(0, header.ucEntryCount * sizeof(FAT8_DIR_ENTRY));
  const Fat8Check check = CheckFat8Image(image);
  // If the directory does not check out, no file is marked live, so every file's bytes count as
  // dead.
  const Bytes directory = check.contents.count(0) != 0 ? check.contents.at(0) : Bytes{};
  for (size_t at = sizeof(FAT8_DIR_ENTRY); at + sizeof(FAT8_DIR_ENTRY) <= directory.size();
       at += sizeof(FAT8_DIR_ENTRY)) {
    FAT8_DIR_ENTRY entry;
    std::memcpy(&entry, directory.data() + at, sizeof entry);
    if (entry.usSize != 0) live(entry.ucFirstCluster, entry.usSize);
  }
  return RunWithin(image, dead, runs);
}

long RunInFreeClusters(const Bytes& image, const ContentRuns& runs) {
  const FAT8_HEADER header = HeaderOf(image);
  std::vector<bool> free(header.ucClusterCount * header.ucClusterSize, false);
  // Cluster 0 is never counted free here.
  for (uint32_t c = 1; c < header.ucClusterCount; ++c) {
    if (image[FAT8_FAT_OFFSET + c] != FAT8_FREE) continue;
    for (uint32_t b = 0; b < header.ucClusterSize; ++b) free[c * header.ucClusterSize + b] = true;
  }
  return RunWithin(image, free, runs);
}
