// CFAT8Volume: whether the rewrites of a change made in several would each
// find room, asked before the first of them. The rewrites are played on the
// held state alone, through the steps and helpers of Rewrite with the card
// writes left out, and the held state is put back afterwards.
#include <bitset>
#include <new>
#include <utility>

#include "p11/fat8/fat8_volume.h"

Fat8Outcome CFAT8Volume::CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) {
  if (!m_bMounted || !ResyncForChange()) return Fat8Outcome::kNotCommitted;
  // The held state the play changes, and puts back however it ends.
  struct HeldState {
    CFAT8Volume& volume;
    Metadata meta;
    std::bitset<FAT8_FAT_SIZE> freedHere;
    ~HeldState() {
      volume.m_Meta = std::move(meta);
      volume.m_FreedHere = freedHere;
    }
  };
  try {
    // Where each file's bytes lie on the card: a spread directory's moves
    // played for an earlier file may move them in the held state alone.
    std::vector<Chain> onCard;
    for (const Fat8Rewrite& rewrite : rewrites) {
      const int index = FindEntry(rewrite.ucFileId);
      Chain chain;
      if (index < 0 || !WalkFileChain(static_cast<size_t>(index), &chain)) return Fat8Outcome::kNotCommitted;
      onCard.push_back(std::move(chain));
    }
    HeldState held{*this, m_Meta, m_FreedHere};
    for (size_t i = 0; i < rewrites.size(); ++i) {
      const Fat8Outcome outcome =
          PlayRewrite(static_cast<size_t>(FindEntry(rewrites[i].ucFileId)), rewrites[i], onCard[i]);
      if (outcome != Fat8Outcome::kCommitted) return outcome;
    }
    return Fat8Outcome::kCommitted;
  } catch (const std::bad_alloc&) {
    return Fat8Outcome::kNotCommitted;
  }
}

// Rewrite's steps for one file of the plan, whose current bytes lie in the
// chain onCard (the plan rewrites each file once).
Fat8Outcome CFAT8Volume::PlayRewrite(size_t index, const Fat8Rewrite& rewrite, const Chain& onCard) {
  const uint32_t ulNeed = ClustersFor(rewrite.usLength);
  if (rewrite.usLength / m_Meta.header.ucClusterSize > 254) return Fat8Outcome::kNoRoom;
  Chain old;
  if (!WalkFileChain(index, &old)) return Fat8Outcome::kNotCommitted;
  uint32_t ulFrom = 0;
  uint32_t ulTo = 0;
  if (FitsInPlace(index, old, rewrite.usLength) && ChangedRange(onCard, rewrite.pData, rewrite.usLength, &ulFrom, &ulTo))
    return Fat8Outcome::kCommitted;
  if (!DirectoryIsContiguous()) {
    const Fat8Outcome outcome = PlayDirectoryContiguous();
    if (outcome != Fat8Outcome::kCommitted) return outcome;
    if (!WalkFileChain(index, &old)) return Fat8Outcome::kNotCommitted;
  }
  Chain fresh;
  if (!PickFreeClusters(ulNeed, &fresh)) return Fat8Outcome::kNoRoom;
  for (size_t i = 0; i < fresh.size(); ++i) {
    m_Meta.fat[fresh[i]] = i + 1 < fresh.size() ? fresh[i + 1] : FAT8_END_OF_CHAIN;
    m_FreedHere[fresh[i]] = false;
  }
  FAT8_DIR_ENTRY& switched = m_Meta.directory[index];
  switched.ucFirstCluster = fresh.empty() ? FAT8_NO_CLUSTER : fresh.front();
  switched.usSize = rewrite.usLength;
  FreeClusters(&m_Meta.fat, old);
  return Fat8Outcome::kCommitted;
}

// MakeDirectoryContiguous's moves.
Fat8Outcome CFAT8Volume::PlayDirectoryContiguous() {
  Chain chain = DirectoryChain();
  if (chain.empty()) return Fat8Outcome::kNotCommitted;
  for (size_t k = 1; k < chain.size(); ++k) {
    if (chain[k] == k) continue;
    const auto ucK = static_cast<uint8_t>(k);
    if (k >= m_Meta.header.ucClusterCount) return Fat8Outcome::kNoRoom;
    Pointer pointer{};
    const bool bWalked = m_Meta.fat[ucK] != FAT8_FREE && FindPointer(ucK, &pointer);
    if (!bWalked && ClustersAChainReaches()[ucK]) return Fat8Outcome::kNoRoom;
    if (bWalked) {
      uint8_t ucTo = 0;
      if (!PickClusterAside(ucK, static_cast<uint8_t>(chain.size()), pointer, &ucTo)) return Fat8Outcome::kNoRoom;
      PlayMove(ucK, ucTo, pointer);
    }
    // A cluster no chain reaches is taken as it is.
    m_Meta.fat[ucK] = FAT8_FREE;
    PlayMove(chain[k], ucK, Pointer{false, chain[k - 1], 0});
    chain = DirectoryChain();
  }
  return Fat8Outcome::kCommitted;
}

// MoveCluster's changes of the table and the directory.
void CFAT8Volume::PlayMove(uint8_t ucFrom, uint8_t ucTo, const Pointer& pointer) {
  m_Meta.fat[ucTo] = m_Meta.fat[ucFrom];
  m_FreedHere[ucTo] = false;
  if (pointer.bEntry)
    m_Meta.directory[pointer.entry].ucFirstCluster = ucTo;
  else
    m_Meta.fat[pointer.ucLink] = ucTo;
  FreeClusters(&m_Meta.fat, Chain{ucFrom});
}
