// CFAT8Volume: freeing the clusters the allocation table marks used that no
// chain reaches, which changes cut short after their commit leave behind (a
// removal whose table write failed, a rewrite whose free of the old chain
// did not land, the fresh chain of a rewrite that never switched).
#include <bitset>

#include "p11/fat8/fat8_volume.h"
#include "runtime/msg_log.h"

namespace {

constexpr char kTag[] = "FSFAT8";

}  // namespace

// Every cluster a chain reaches: the directory's to its end mark, and each
// file's to its end mark (past what its size needs). An empty file owns no
// chain; where its first-cluster byte names a cluster (not FAT8_NO_CLUSTER)
// whose chain walks all the same, that chain counts as reached, so that
// nothing another writer may still mean is taken. False when the directory's
// chain or that of a file with a size does not walk.
bool CFAT8Volume::FindUnreachedClusters(Chain* pUnreached) const {
  pUnreached->clear();
  std::bitset<FAT8_FAT_SIZE> reached;
  Chain chain;
  if (!WalkChain(DirectoryEntry(), 0, &chain)) {
    MsgLogError(kTag, "The directory's chain is broken: no cluster of real file %u is collected.", m_ucRealFileIndex);
    return false;
  }
  for (const uint8_t c : chain) reached[c] = true;
  for (size_t i = 1; i < m_Meta.directory.size(); ++i) {
    const FAT8_DIR_ENTRY& entry = m_Meta.directory[i];
    const bool bEmpty = entry.usSize == 0;
    if (bEmpty && entry.ucFirstCluster == FAT8_NO_CLUSTER) continue;
    if (!WalkChain(entry, 0, &chain)) {
      if (bEmpty) continue;
      MsgLogError(kTag, "The chain of file 0x%X is broken: no cluster of real file %u is collected.",
                  entry.ucFileId, m_ucRealFileIndex);
      return false;
    }
    for (const uint8_t c : chain) reached[c] = true;
  }
  for (unsigned c = 1; c < m_Meta.header.ucClusterCount; ++c) {
    if (m_Meta.fat[c] != FAT8_FREE && !reached[c]) pUnreached->push_back(static_cast<uint8_t>(c));
  }
  return true;
}

Fat8Outcome CFAT8Volume::FreeUnreachedClusters() {
  m_LastOutcome = Fat8Outcome::kNotCommitted;
  if (!m_bMounted || !ResyncForChange()) return Fat8Outcome::kNotCommitted;
  Chain unreached;
  if (!FindUnreachedClusters(&unreached)) return Finish(Fat8Outcome::kNotCommitted);
  if (unreached.empty()) return Finish(Fat8Outcome::kCommitted);
  // Nothing reaches these clusters: zeros that land only in part change
  // nothing a reader sees, and none is freed until all their zeros landed.
  if (ZeroBeforeFreeing(unreached).size() != unreached.size()) return Finish(Fat8Outcome::kNotCommitted);
  Fat fat = m_Meta.fat;
  FreeClusters(&fat, unreached);
  if (!WriteFat(fat)) {
    MsgLogError(kTag, "The unreached clusters of real file %u could not be freed.", m_ucRealFileIndex);
    return Finish(Fail(Fat8Outcome::kCommitUnknown));
  }
  return Finish(Fat8Outcome::kCommitted);
}
