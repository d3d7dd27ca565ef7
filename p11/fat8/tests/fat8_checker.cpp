/*
 * Checks a FAT8 image on its own terms: it copies the header and rejects it unless the volume
 * mounts, then walks the directory's chain and each listed file's chain through the table. Each
 * walk records which chain owns every cluster and copies the file's bytes up to its size. A final
 * pass over the table compares those owners with the free marks, counting leaked clusters and the
 * error in the header's free count. Contents are kept only for chains that walk to an end mark.
 */
#include "p11/fat8/tests/fat8_checker.h"

#include <cstddef>
#include <cstring>
#include <sstream>

#include "p11/token_records/fat8_records.h"

namespace {

struct Volume {
  const std::vector<uint8_t>& image;
  FAT8_HEADER header;
  const uint8_t* fat;

  uint32_t ClusterSize() const { return header.ucClusterSize; }
  uint32_t Count() const { return header.ucClusterCount; }
};

bool IsKnownVersion(uint32_t v) {
  return v == FAT8_VERSION_1 || v == FAT8_VERSION_2_2 || v == FAT8_VERSION_3_1 || v == FAT8_VERSION_3_2;
}

}  // namespace

std::string Fat8Check::Describe() const {
  std::ostringstream out;
  for (const std::string& fault : faults) out << fault << "; ";
  out << "leaked " << ulLeaked << ", excess " << ulExcess << ", free count error " << iFreeCountError;
  return out.str();
}

Fat8Check CheckFat8Image(const std::vector<uint8_t>& image) {
  Fat8Check check;
  auto fault = [&check](const std::string& text) { check.faults.push_back(text); };
  if (image.size() < FAT8_MIN_REAL_FILE_SIZE) {
    fault("data file too small");
    return check;
  }
  FAT8_HEADER header;
  std::memcpy(&header, image.data(), sizeof(header));
  const Volume v{image, header, image.data() + FAT8_FAT_OFFSET};
  // Any one of these leaves nothing to walk: a zero cluster size would divide by zero in the
  // walks, and a free cluster 0 means the directory's start is unused.
  if (std::memcmp(header.Magic, "NFS", 3) != 0 || header.ucClusterSize == 0 ||
      header.ucClusterCount < header.ucFreeCount || header.ucEntryCount == 0 || !IsKnownVersion(header.ulVersion) ||
      FAT8_DATA_OFFSET + v.Count() * v.ClusterSize() > image.size() || v.fat[0] == FAT8_FREE || v.Count() == 0) {
    fault("header does not mount");
    return check;
  }

  // Indexed by cluster number, so the 256 slots cover every value a one-byte link can take.
  std::vector<int> owner(256, -1);  // which chain holds a cluster; -2 beyond a size
  auto walk = [&](int who, uint8_t first, uint32_t size, std::vector<uint8_t>* content) {
    // Clusters the size needs, rounded up: a size of 50 with 32-byte clusters needs 2, and a third
    // cluster before the end mark counts as excess.
    const uint32_t need = (size + v.ClusterSize() - 1) / v.ClusterSize();
    std::vector<bool> seen(256, false);
    uint32_t c = first;
    // Each failure records a fault and returns before contents are set, so a broken chain leaves
    // no entry in contents.
    for (uint32_t i = 0;; ++i) {
      if (c >= v.Count()) return fault("chain of " + std::to_string(who) + " leaves the volume");
      if (seen[c]) return fault("chain of " + std::to_string(who) + " loops");
      seen[c] = true;
      if (owner[c] != -1) return fault("cluster " + std::to_string(c) + " in two chains");
      owner[c] = who;
      if (i < need) {
        const uint8_t* bytes = image.data() + FAT8_DATA_OFFSET + c * v.ClusterSize();
        content->insert(content->end(), bytes, bytes + v.ClusterSize());
      } else {
        ++check.ulExcess;
      }
      const uint8_t next = v.fat[c];
      if (next == FAT8_END_OF_CHAIN) {
        if (i + 1 < need) return fault("chain of " + std::to_string(who) + " shorter than its size");
        // Whole clusters were appended, so the last cluster's tail past the size is cut off here.
        content->resize(size);
        check.contents[static_cast<uint8_t>(who)] = *content;
        return;
      }
      if (next == FAT8_FREE) return fault("chain of " + std::to_string(who) + " reaches a free cluster");
      c = next;
    }
  };

  std::vector<uint8_t> directory;
  walk(0, 0, header.ucEntryCount * sizeof(FAT8_DIR_ENTRY), &directory);
  // Without the directory's bytes no entry can be read, so the file checks are skipped.
  if (!check.contents.count(0)) return check;
  // Entry 0 is the directory's own: no file may share the id it stores.
  std::vector<bool> ids(256, false);
  // The directory's id is read from the first entry in its own bytes.
  ids[directory[offsetof(FAT8_DIR_ENTRY, ucFileId)]] = true;
  for (size_t i = 1; i < header.ucEntryCount; ++i) {
    FAT8_DIR_ENTRY entry;
    std::memcpy(&entry, directory.data() + i * sizeof(entry), sizeof(entry));
    const std::string name = "file " + std::to_string(entry.ucFileId);
    if (entry.ucFileId == 0 || ids[entry.ucFileId]) {
      fault("entry " + std::to_string(i) + " has id 0, a repeated id or the directory's");
      continue;
    }
    ids[entry.ucFileId] = true;
    if (entry.ucAttribute > FAT8_ATTR_CONTAINER) fault(name + " has attribute " + std::to_string(entry.ucAttribute));
    if (entry.usSize == 0) {
      if (entry.ucFirstCluster != FAT8_NO_CLUSTER) fault(name + " is empty but names a cluster");
      check.contents[entry.ucFileId] = {};
      continue;
    }
    // Cluster 0 already belongs to the directory, so this chain is skipped rather than walked.
    if (entry.ucFirstCluster == 0) {
      fault(name + " starts in the directory's cluster");
      continue;
    }
    std::vector<uint8_t> content;
    walk(entry.ucFileId, entry.ucFirstCluster, entry.usSize, &content);
  }

  uint32_t ulFree = 0;
  // The scan starts at cluster 0 so that the directory's first cluster is checked as well.
  for (uint32_t c = 0; c < v.Count(); ++c) {
    if (v.fat[c] == FAT8_FREE) {
      ++ulFree;
      if (owner[c] != -1) fault("cluster " + std::to_string(c) + " is in a chain but free");
    } else if (owner[c] == -1) {
      ++check.ulLeaked;
      check.leaked.push_back(static_cast<uint8_t>(c));
    }
  }
  // For example, a header count of 10 with 12 clusters actually free gives -2.
  check.iFreeCountError = static_cast<int>(header.ucFreeCount) - static_cast<int>(ulFree);
  return check;
}
