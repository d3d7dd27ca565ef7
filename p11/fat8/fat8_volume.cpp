#include "p11/fat8/fat8_volume.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <new>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/io_wrapper.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

constexpr char kTag[] = "FSFAT8";
constexpr uint8_t kMagic[3] = {'N', 'F', 'S'};

bool IsKnownVersion(uint32_t ulVersion) {
  return ulVersion == FAT8_VERSION_1 || ulVersion == FAT8_VERSION_2_2 || ulVersion == FAT8_VERSION_3_1 ||
         ulVersion == FAT8_VERSION_3_2;
}

}  // namespace

CFAT8Volume::CFAT8Volume(CFAT8FileSystem* pFileSystem, CIOWrapper* pRealFile)
    : m_pFileSystem(pFileSystem), m_pRealFile(pRealFile) {
  m_pRealFile->GetRealFileIndex(&m_ucRealFileIndex);
}

CFAT8Volume::~CFAT8Volume() = default;

// ---------------------------------------------------------------- token bytes

bool CFAT8Volume::ReadExact(uint32_t ulOffset, uint32_t ulLength, uint8_t* pBuffer) {
  uint32_t ulGot = 0;
  return m_pRealFile->Read(ulOffset, ulLength, &ulGot, pBuffer) && ulGot == ulLength;
}

bool CFAT8Volume::WriteExact(uint32_t ulOffset, uint32_t ulLength, const uint8_t* pData) {
  uint32_t ulPut = 0;
  return m_pRealFile->Write(ulOffset, ulLength, &ulPut, pData) && ulPut == ulLength;
}

bool CFAT8Volume::ReadHeaderFromToken(FAT8_HEADER* pHeader) {
  return ReadExact(FAT8_HEADER_OFFSET, sizeof(FAT8_HEADER), reinterpret_cast<uint8_t*>(pHeader)) &&
         IsKnownVersion(pHeader->ulVersion);
}

// The header and the allocation table lie back to back: one read takes both.
bool CFAT8Volume::ReadHeaderAndFatFromToken(FAT8_HEADER* pHeader, Fat* pFat) {
  static_assert(FAT8_FAT_OFFSET == FAT8_HEADER_OFFSET + sizeof(FAT8_HEADER), "the table follows the header");
  uint8_t bytes[sizeof(FAT8_HEADER) + FAT8_FAT_SIZE];
  if (!ReadExact(FAT8_HEADER_OFFSET, sizeof bytes, bytes)) return false;
  std::memcpy(pHeader, bytes, sizeof(FAT8_HEADER));
  std::memcpy(pFat->data(), bytes + sizeof(FAT8_HEADER), FAT8_FAT_SIZE);
  return IsKnownVersion(pHeader->ulVersion);
}

// A header the volume can work under: its clusters lie inside the real file,
// it counts no more free clusters than it has, and it has a directory.
bool CFAT8Volume::IsUsableHeader(const FAT8_HEADER& header) const {
  uint32_t ulSize = 0;
  if (!m_pRealFile->GetRealFileSize(&ulSize)) return false;
  return std::memcmp(header.Magic, kMagic, sizeof(kMagic)) == 0 && header.ucClusterSize != 0 &&
         header.ucClusterCount >= header.ucFreeCount && header.ucEntryCount >= 1 &&
         IsKnownVersion(header.ulVersion) &&
         uint64_t{FAT8_DATA_OFFSET} + uint64_t{header.ucClusterCount} * header.ucClusterSize <= ulSize;
}

// ------------------------------------------------------------------- chains

uint32_t CFAT8Volume::ClustersFor(uint32_t ulBytes) const {
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  return (ulBytes + ulClusterSize - 1) / ulClusterSize;
}

// A link that may stand inside a chain: an existing cluster, not the
// directory's first, and neither a free mark nor an end mark.
bool CFAT8Volume::IsLink(uint8_t ucValue) const {
  return ucValue != FAT8_FREE && ucValue != FAT8_END_OF_CHAIN && ucValue < m_Meta.header.ucClusterCount;
}

// Walks an entry's chain: its first ulLimit clusters, or with ulLimit 0 all
// of it up to the end mark (then at least as many as the size needs). Fails
// on a link that leaves the volume, marks a free cluster or the end too
// early, or loops, and on a file that starts in the directory's cluster 0.
bool CFAT8Volume::WalkChain(const FAT8_DIR_ENTRY& entry, uint32_t ulLimit, Chain* pChain) const {
  return WalkChainUnder(m_Meta.fat, entry, ulLimit, pChain);
}

bool CFAT8Volume::WalkChainUnder(const Fat& fat, const FAT8_DIR_ENTRY& entry, uint32_t ulLimit, Chain* pChain) const {
  pChain->clear();
  const uint8_t ucFirst = entry.ucFirstCluster;
  if (ucFirst >= m_Meta.header.ucClusterCount || (ucFirst == 0) != (entry.ucFileId == 0)) return false;
  std::bitset<FAT8_FAT_SIZE> seen;
  for (uint8_t ucCluster = ucFirst;;) {
    if (seen[ucCluster]) return false;
    seen[ucCluster] = true;
    pChain->push_back(ucCluster);
    if (pChain->size() == ulLimit) return true;
    const uint8_t ucNext = fat[ucCluster];
    if (ulLimit == 0 && ucNext == FAT8_END_OF_CHAIN) return pChain->size() >= ClustersFor(entry.usSize);
    if (!IsLink(ucNext)) return false;
    ucCluster = ucNext;
  }
}

// The chain of the file at index, walked now: empty for a file of size 0,
// whose first-cluster byte is not trusted to name one.
bool CFAT8Volume::WalkFileChain(size_t index, Chain* pChain) const {
  const FAT8_DIR_ENTRY& entry = m_Meta.directory[index];
  pChain->clear();
  return entry.usSize == 0 || WalkChain(entry, 0, pChain);
}

std::vector<CFAT8Volume::Run> CFAT8Volume::RunsOf(const Chain& chain, uint32_t ulFrom, uint32_t ulEnd) const {
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  const uint32_t ulLast = ClustersFor(ulEnd);
  std::vector<Run> runs;
  for (uint32_t i = ulFrom / ulClusterSize; i < ulLast;) {
    uint32_t j = i + 1;
    while (j < ulLast && chain[j] == chain[j - 1] + 1) ++j;
    const uint32_t ulRunFrom = std::max(ulFrom, i * ulClusterSize);
    runs.push_back(Run{ulRunFrom, std::min(ulEnd, j * ulClusterSize),
                       FAT8_DATA_OFFSET + chain[i] * ulClusterSize + ulRunFrom % ulClusterSize});
    i = j;
  }
  return runs;
}

// The clusters of the table marked free, cluster 0 (the directory's) aside.
uint8_t CFAT8Volume::CountFree() const {
  unsigned uFree = 0;
  for (unsigned c = 1; c < m_Meta.header.ucClusterCount; ++c) uFree += m_Meta.fat[c] == FAT8_FREE ? 1u : 0u;
  return static_cast<uint8_t>(uFree);
}

// Every cluster a file's chain reaches as far as it walks: where the table
// broke a chain (a link to a cluster it marks free, out of range or back
// into the chain), the clusters up to the break, the one marked free
// included. A broken file cannot be read and its bytes stay for whoever
// mends the table: no change takes a cluster of it.
std::bitset<FAT8_FAT_SIZE> CFAT8Volume::ClustersAChainReaches() const {
  std::bitset<FAT8_FAT_SIZE> reached;
  for (size_t i = 1; i < m_Meta.directory.size(); ++i) {
    const FAT8_DIR_ENTRY& entry = m_Meta.directory[i];
    if (entry.usSize == 0 && entry.ucFirstCluster == FAT8_NO_CLUSTER) continue;
    std::bitset<FAT8_FAT_SIZE> seen;
    for (unsigned c = entry.ucFirstCluster; c < m_Meta.header.ucClusterCount && !seen[c]; c = m_Meta.fat[c]) {
      seen[c] = true;
      reached[c] = true;
      if (m_Meta.fat[c] == FAT8_FREE) break;
    }
  }
  return reached;
}

// ulCount free clusters in ascending order for a new chain: clusters this
// process freed only when the others do not suffice. A file never starts at
// FAT8_NO_CLUSTER, which its entry could not tell from "no cluster": a chain
// of one cluster never takes it, whoever freed the others (a longer one,
// sorted, never starts there).
bool CFAT8Volume::PickFreeClusters(uint32_t ulCount, Chain* pChosen) const {
  pChosen->clear();
  const std::bitset<FAT8_FAT_SIZE> reached = ClustersAChainReaches();
  for (const bool bFreedHere : {false, true}) {
    for (unsigned c = 1; c < m_Meta.header.ucClusterCount && pChosen->size() < ulCount; ++c) {
      if (ulCount == 1 && c == FAT8_NO_CLUSTER) continue;
      if (m_Meta.fat[c] == FAT8_FREE && !reached[c] && m_FreedHere[c] == bFreedHere)
        pChosen->push_back(static_cast<uint8_t>(c));
    }
  }
  if (pChosen->size() < ulCount) return false;
  std::sort(pChosen->begin(), pChosen->end());
  return true;
}

// Marks chain free in fat, and in this process's memory of what it freed.
void CFAT8Volume::FreeClusters(Fat* pFat, const Chain& chain) {
  for (uint8_t c : chain) {
    (*pFat)[c] = FAT8_FREE;
    m_FreedHere[c] = true;
  }
}

// The clusters of chain that may be marked free: all of them on the public
// volume; on the private volume, whose files hold key material, those whose
// zeros landed, one module write per run of consecutively numbered clusters
// (each run tried, whatever came of the one before).
CFAT8Volume::Chain CFAT8Volume::ZeroBeforeFreeing(const Chain& chain) {
  if (m_ucRealFileIndex != REAL_FILE_PRIVATE) return chain;
  Chain sorted = chain;
  std::sort(sorted.begin(), sorted.end());
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  Chain zeroed;
  for (const Run& run : RunsOf(sorted, 0, static_cast<uint32_t>(sorted.size()) * ulClusterSize)) {
    if (!WriteZeros(run.ulAt, run.ulTo - run.ulFrom)) continue;
    zeroed.insert(zeroed.end(), sorted.begin() + run.ulFrom / ulClusterSize, sorted.begin() + run.ulTo / ulClusterSize);
  }
  if (zeroed.size() != sorted.size())
    MsgLogError(kTag, "Clusters of real file %u could not be overwritten: they stay used until a later collection.",
                m_ucRealFileIndex);
  return zeroed;
}

// The clusters of chain that no chain of the held directory reaches under
// fat (the directory's own, and each file's as far as it walks, past its
// size and up to a break). On a damaged volume a file's chain may run on
// into another file's clusters, cross-linked or into a cluster marked free
// and taken since: freeing the one file never frees nor zeroes what the
// other still holds.
CFAT8Volume::Chain CFAT8Volume::NotReachedUnder(const Fat& fat, const Chain& chain) const {
  std::bitset<FAT8_FAT_SIZE> reached;
  Chain walked;
  for (size_t i = 0; i < m_Meta.directory.size(); ++i) {
    const FAT8_DIR_ENTRY entry = i == 0 ? DirectoryEntry() : m_Meta.directory[i];
    if (i != 0 && entry.usSize == 0 && entry.ucFirstCluster == FAT8_NO_CLUSTER) continue;
    WalkChainUnder(fat, entry, 0, &walked);
    for (const uint8_t c : walked) reached[c] = true;
  }
  Chain unreached;
  for (const uint8_t c : chain) {
    if (!reached[c]) unreached.push_back(c);
  }
  return unreached;
}

// Frees in fat those clusters of freed that no other chain reaches
// (NotReachedUnder) and that ZeroBeforeFreeing clears, and writes fat with
// whatever else it changes: a cluster whose zeros did not land stays used,
// reached by no chain once fat is written, for the collection of the next
// process that loads the volume. *pbZeroed, when given, tells whether every
// cluster of freed now holds zeros (never on the public volume; not where
// another chain keeps one). False when the table write failed.
bool CFAT8Volume::FreeZeroed(Fat fat, const Chain& freed, bool* pbZeroed) {
  const Chain cleared = ZeroBeforeFreeing(NotReachedUnder(fat, freed));
  if (pbZeroed != nullptr) *pbZeroed = m_ucRealFileIndex == REAL_FILE_PRIVATE && cleared.size() == freed.size();
  FreeClusters(&fat, cleared);
  return WriteFat(fat);
}

bool CFAT8Volume::WriteZeros(uint32_t ulOffset, uint32_t ulLength) {
  const std::vector<uint8_t> zeros(ulLength, 0);
  return WriteExact(ulOffset, ulLength, zeros.data());
}

// ---------------------------------------------------------------- card writes

// The table bytes that differ between fat and the held table, from the first
// to the last of them, in one module write (two card writes when they span
// more than 224 bytes).
bool CFAT8Volume::WriteFat(const Fat& fat) {
  size_t first = 0;
  while (first < FAT8_FAT_SIZE && fat[first] == m_Meta.fat[first]) ++first;
  if (first == FAT8_FAT_SIZE) return true;
  size_t last = FAT8_FAT_SIZE - 1;
  while (fat[last] == m_Meta.fat[last]) --last;
  if (!WriteExact(FAT8_FAT_OFFSET + static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1),
                  fat.data() + first)) {
    return false;
  }
  std::copy(fat.begin() + static_cast<std::ptrdiff_t>(first), fat.begin() + static_cast<std::ptrdiff_t>(last + 1),
            m_Meta.fat.begin() + static_cast<std::ptrdiff_t>(first));
  for (size_t c = first; c <= last; ++c) {
    if (fat[c] != FAT8_FREE) m_FreedHere[c] = false;
  }
  m_Meta.header.ucFreeCount = CountFree();
  return true;
}

// The whole header (one card write) with that entry count and the free count
// counted from the held table.
bool CFAT8Volume::WriteHeader(uint8_t ucEntryCount) {
  FAT8_HEADER header = m_Meta.header;
  header.ucEntryCount = ucEntryCount;
  header.ucFreeCount = CountFree();
  if (!WriteExact(FAT8_HEADER_OFFSET, sizeof header, reinterpret_cast<const uint8_t*>(&header))) return false;
  m_Meta.header = header;
  m_ucCardFreeCount = header.ucFreeCount;
  return true;
}

// Directory bytes [ulFrom, ulFrom + ulLength), which may run past the held
// entries (into the directory's last cluster): one module write per run of
// consecutively numbered directory clusters, the last run first. A
// contiguous directory is one run, so up to 224 bytes are one card write.
// The held entries take the bytes that fall inside them.
bool CFAT8Volume::WriteDirectoryBytes(uint32_t ulFrom, const uint8_t* pData, uint32_t ulLength) {
  const Chain chain = DirectoryChain();
  const uint32_t ulEnd = ulFrom + ulLength;
  if (ulLength == 0 || ClustersFor(ulEnd) > chain.size()) return false;
  const std::vector<Run> runs = RunsOf(chain, ulFrom, ulEnd);
  auto* pHeld = reinterpret_cast<uint8_t*>(m_Meta.directory.data());
  const uint32_t ulHeld = static_cast<uint32_t>(m_Meta.directory.size() * sizeof(FAT8_DIR_ENTRY));
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (!WriteExact(run->ulAt, run->ulTo - run->ulFrom, pData + (run->ulFrom - ulFrom))) return false;
    for (uint32_t b = run->ulFrom; b < std::min(run->ulTo, ulHeld); ++b) pHeld[b] = pData[b - ulFrom];
  }
  m_bDirectoryChanged = true;
  return true;
}

// ------------------------------------------------------------------ changes

// A change that failed: the card is the truth from now on, so the held state
// is read again (at the next change or mount, when the card cannot be read
// now), and nothing of this bracket goes into the daemon's cache.
Fat8Outcome CFAT8Volume::Fail(Fat8Outcome outcome) {
  if (outcome != Fat8Outcome::kNoRoom) {
    m_PendingCache.clear();
    m_bDirectoryChanged = false;
    m_bNeedsLoad = true;
    Resync();
  }
  return outcome;
}

// A change that failed after its new bytes went into clusters it had marked
// used and not linked yet: nothing will reach them, so they are freed while
// the token is there, on the private volume once their zeros landed (where
// they do not, they stay used for the next load's collection).
Fat8Outcome CFAT8Volume::FailWithFresh(const Chain& fresh) {
  FreeZeroed(m_Meta.fat, fresh);
  return Fail(Fat8Outcome::kNotCommitted);
}

// A change whose committing write lost its answer: the card holds the state
// before it or the one after, and of candidates, the clusters either state
// leaves behind, one side is dead and the other may be live. On the private
// volume the volume is read again from the card, past the daemon's cache,
// and the candidates no chain reaches there are zeroed and freed; a
// candidate a chain reaches is never touched. Where the card cannot be read
// or a chain does not walk, nothing is: the next load's collection decides.
Fat8Outcome CFAT8Volume::FailAnswerLost(Fat8Outcome outcome, const Chain& candidates) {
  m_bNeedsLoad = true;
  Chain unreached;
  if (m_ucRealFileIndex == REAL_FILE_PRIVATE && !candidates.empty() && ReloadFromCard() &&
      FindUnreachedClusters(&unreached)) {
    Chain dead;
    for (const uint8_t c : candidates)
      if (std::binary_search(unreached.begin(), unreached.end(), c)) dead.push_back(c);
    if (!FreeZeroed(m_Meta.fat, dead)) m_bNeedsLoad = true;
  }
  m_PendingCache.clear();
  m_bDirectoryChanged = false;
  Resync();
  return outcome;
}

Fat8Outcome CFAT8Volume::Finish(Fat8Outcome outcome) {
  m_LastOutcome = outcome;
  return outcome;
}

bool CFAT8Volume::Resync() {
  if (!m_bNeedsLoad) return true;
  if (!ReadMetadata()) return false;
  m_bNeedsLoad = false;
  return true;
}

// Before a change: what it writes, deletes and frees is planned from the
// held directory, so one the daemon's cache gave is read from the card
// first.
bool CFAT8Volume::ResyncForChange() {
  return Resync() && (!m_bDirectoryFromCache || ReloadFromCard());
}

CFAT8Volume::Chain CFAT8Volume::DirectoryChain() const {
  Chain chain;
  if (!WalkChain(DirectoryEntry(), 0, &chain)) chain.clear();
  return chain;
}

bool CFAT8Volume::DirectoryIsContiguous() const {
  const Chain chain = DirectoryChain();
  for (size_t k = 0; k < chain.size(); ++k) {
    if (chain[k] != k) return false;
  }
  return !chain.empty();
}

// The pointer to a cluster of a chain the directory reaches (the directory's
// own or a file's, its clusters past the size included); false for a
// cluster no chain reaches.
bool CFAT8Volume::FindPointer(uint8_t ucCluster, Pointer* pPointer) const {
  for (size_t i = 0; i < m_Meta.directory.size(); ++i) {
    const FAT8_DIR_ENTRY& entry = m_Meta.directory[i];
    if (i != 0 && entry.usSize == 0) continue;
    Chain chain;
    if (i == 0 ? !WalkChain(DirectoryEntry(), 0, &chain) : !WalkChain(entry, 0, &chain)) continue;
    for (size_t k = 0; k < chain.size(); ++k) {
      if (chain[k] != ucCluster) continue;
      if (k == 0 && i == 0) return false;  // cluster 0 stays the directory's
      *pPointer = k == 0 ? Pointer{true, 0, i} : Pointer{false, chain[k - 1], 0};
      return true;
    }
  }
  return false;
}

// Moves one cluster of a chain to ucTo, a cluster no chain reaches (free,
// or used and unreached): first ucTo's table link, which marks it used, then
// the cluster's first ulLive bytes with zeros past them, written over the
// whole of ucTo, then the one write that switches the pointer to it, then
// the old cluster is freed. Every step leaves the chain whole; an
// interruption leaks at most one cluster, which the next load's collection
// frees. A failure before the switch zeroes and frees ucTo again while the
// token is there; one of the switch frees whichever of the two places the
// card shows unreached (FailAnswerLost). On the private volume the old
// place, a copy of live content, is overwritten with zeros before it is
// freed; where they do not land it stays used and unlinked. *pbZeroed, when
// given, tells whether they landed.
Fat8Outcome CFAT8Volume::MoveCluster(uint8_t ucFrom, uint8_t ucTo, const Pointer& pointer, uint32_t ulLive,
                                     bool* pbZeroed) {
  if (pbZeroed != nullptr) *pbZeroed = false;
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  const uint32_t ulFromAt = FAT8_DATA_OFFSET + ucFrom * ulClusterSize;
  Fat fat = m_Meta.fat;
  fat[ucTo] = fat[ucFrom];
  if (!WriteFat(fat)) return Fail(Fat8Outcome::kNotCommitted);
  // A cluster of the private volume holds key material.
  WipedBuffer bytes(ulClusterSize);
  if ((ulLive != 0 && !ReadExact(ulFromAt, ulLive, bytes.Data())) ||
      !WriteExact(FAT8_DATA_OFFSET + ucTo * ulClusterSize, ulClusterSize, bytes.Data())) {
    return FailWithFresh(Chain{ucTo});
  }
  bool bSwitched = false;
  if (pointer.bEntry) {
    const uint32_t ulAt = static_cast<uint32_t>(pointer.entry * sizeof(FAT8_DIR_ENTRY) +
                                                offsetof(FAT8_DIR_ENTRY, ucFirstCluster));
    bSwitched = WriteDirectoryBytes(ulAt, &ucTo, 1);
  } else {
    fat[pointer.ucLink] = ucTo;
    bSwitched = WriteFat(fat);
  }
  // The file's content is the same on either side of the switch.
  if (!bSwitched) return FailAnswerLost(Fat8Outcome::kNotCommitted, Chain{ucFrom, ucTo});
  // The move is whole without these writes: a failure leaks the old cluster.
  if (!FreeZeroed(m_Meta.fat, Chain{ucFrom}, pbZeroed)) return Fail(Fat8Outcome::kCommitted);
  return Fat8Outcome::kCommitted;
}

// Empties cluster ucCluster: its chain moves to a free cluster at or past
// ucLimit (where the directory will not want it). A cluster no chain reaches
// is left as it is: nothing needs its bytes; one a broken chain still
// reaches is no room. Afterwards the cluster is free
// or used and unreached. *pbZeroed, when given, tells whether it moved and
// its zeros landed (private volume only): only then does it hold zeros.
Fat8Outcome CFAT8Volume::MoveAside(uint8_t ucCluster, uint8_t ucLimit, bool* pbZeroed) {
  if (pbZeroed != nullptr) *pbZeroed = false;
  Pointer pointer{};
  if (m_Meta.fat[ucCluster] == FAT8_FREE || !FindPointer(ucCluster, &pointer))
    return ClustersAChainReaches()[ucCluster] ? Fat8Outcome::kNoRoom : Fat8Outcome::kCommitted;
  uint8_t ucTo = 0;
  if (!PickClusterAside(ucCluster, ucLimit, pointer, &ucTo)) return Fat8Outcome::kNoRoom;
  return MoveCluster(ucCluster, ucTo, pointer, m_Meta.header.ucClusterSize, pbZeroed);
}

// Where MoveAside moves ucCluster: a free cluster at or past ucLimit that is
// neither the one emptied nor, for a file's first cluster, FAT8_NO_CLUSTER;
// one this process freed only when no other is.
bool CFAT8Volume::PickClusterAside(uint8_t ucCluster, uint8_t ucLimit, const Pointer& pointer, uint8_t* pucTo) const {
  const std::bitset<FAT8_FAT_SIZE> reached = ClustersAChainReaches();
  for (const bool bFreedHere : {false, true}) {
    for (unsigned c = ucLimit; c < m_Meta.header.ucClusterCount; ++c) {
      if (m_Meta.fat[c] != FAT8_FREE || reached[c] || c == ucCluster || m_FreedHere[c] != bFreedHere) continue;
      if (pointer.bEntry && c == FAT8_NO_CLUSTER) continue;
      *pucTo = static_cast<uint8_t>(c);
      return true;
    }
  }
  return false;
}

// Makes the directory's k-th cluster physical cluster k for every k, one
// cluster at a time: what lies in cluster k moves elsewhere first, then the
// directory's k-th cluster moves there. Needs one free cluster.
Fat8Outcome CFAT8Volume::MakeDirectoryContiguous() {
  Chain chain = DirectoryChain();
  if (chain.empty()) return Fat8Outcome::kNotCommitted;
  for (size_t k = 1; k < chain.size(); ++k) {
    if (chain[k] == k) continue;
    const auto ucK = static_cast<uint8_t>(k);
    if (k >= m_Meta.header.ucClusterCount) return Fat8Outcome::kNoRoom;
    Fat8Outcome outcome = MoveAside(ucK, static_cast<uint8_t>(chain.size()));
    if (outcome != Fat8Outcome::kCommitted) return outcome;
    // Cluster k is free now, or used where no chain reaches it: the move
    // takes it as it is, used from its first write on, and overwrites it
    // whole; the directory's bytes past its entries become zeros there.
    const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
    const uint32_t ulEntryBytes = DirectoryEntry().usSize;
    const uint32_t ulBefore = static_cast<uint32_t>(k) * ulClusterSize;
    const uint32_t ulLive = ulEntryBytes > ulBefore ? std::min(ulEntryBytes - ulBefore, ulClusterSize) : 0;
    outcome = MoveCluster(chain[k], ucK, Pointer{false, chain[k - 1], 0}, ulLive);
    if (outcome != Fat8Outcome::kCommitted) return outcome;
    chain = DirectoryChain();
  }
  return Fat8Outcome::kCommitted;
}

// Gives the contiguous directory of m clusters cluster m, moving what lies
// there elsewhere first: one card write links it (FAT[m-1] = m, FAT[m] =
// end, adjacent bytes).
Fat8Outcome CFAT8Volume::GrowDirectory() {
  const auto ucNext = static_cast<uint8_t>(DirectoryChain().size());
  if (ucNext >= m_Meta.header.ucClusterCount) return Fat8Outcome::kNoRoom;
  bool bZeroed = false;
  const Fat8Outcome outcome = MoveAside(ucNext, static_cast<uint8_t>(ucNext + 1), &bZeroed);
  if (outcome != Fat8Outcome::kCommitted) return outcome;
  // On the private volume the directory's new cluster holds zeros past its
  // entries: a move whose zeros landed leaves its old place so, and any
  // other cluster (free, one no chain reaches, or a moved one whose zeros
  // were lost) is made so here.
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  if (m_ucRealFileIndex == REAL_FILE_PRIVATE && !bZeroed &&
      !WriteZeros(FAT8_DATA_OFFSET + ucNext * ulClusterSize, ulClusterSize))
    return Fail(Fat8Outcome::kNotCommitted);
  Fat fat = m_Meta.fat;
  fat[ucNext - 1] = ucNext;
  fat[ucNext] = FAT8_END_OF_CHAIN;
  if (!WriteFat(fat)) return Fail(Fat8Outcome::kNotCommitted);
  return Fat8Outcome::kCommitted;
}

// A new last entry: its 5 bytes past the end, then the header's count.
Fat8Outcome CFAT8Volume::Append(const FAT8_DIR_ENTRY& entry) {
  const size_t n = m_Meta.directory.size();
  if (n >= FAT8_MAX_ENTRY_COUNT) {
    MsgLogError(kTag, "The directory is full (%u entries).", static_cast<unsigned>(n));
    return Fat8Outcome::kNoRoom;
  }
  if (!DirectoryIsContiguous()) {
    const Fat8Outcome outcome = MakeDirectoryContiguous();
    if (outcome != Fat8Outcome::kCommitted) return outcome;
  }
  if (ClustersFor(static_cast<uint32_t>((n + 1) * sizeof(FAT8_DIR_ENTRY))) > DirectoryChain().size()) {
    const Fat8Outcome outcome = GrowDirectory();
    if (outcome != Fat8Outcome::kCommitted) return outcome;
  }
  if (!WriteDirectoryBytes(static_cast<uint32_t>(n * sizeof(FAT8_DIR_ENTRY)), reinterpret_cast<const uint8_t*>(&entry),
                           sizeof entry)) {
    return Fail(Fat8Outcome::kNotCommitted);
  }
  if (!WriteHeader(static_cast<uint8_t>(n + 1))) return Fail(Fat8Outcome::kCommitUnknown);
  m_Meta.directory.push_back(entry);
  return Fat8Outcome::kCommitted;
}

// Makes room for a deletion on a volume whose directory could not be made
// contiguous for want of room: the file to be deleted gives its clusters
// first (chain, walked after the moves that were made). Its first-cluster and size bytes are written as "empty" (the size's
// high byte first when they straddle two directory clusters, so every state
// between is a shorter chain), then its chain is freed. Until the deletion's
// commit the file is listed empty.
Fat8Outcome CFAT8Volume::CutForRoom(size_t index, const Chain& chain) {
  const uint8_t empty[3] = {FAT8_NO_CLUSTER, 0, 0};
  const uint32_t ulAt = static_cast<uint32_t>(index * sizeof(FAT8_DIR_ENTRY) + offsetof(FAT8_DIR_ENTRY, ucFirstCluster));
  // Where those writes lose their answer the file may be listed empty, its
  // bytes dead, or not.
  if (!WriteDirectoryBytes(ulAt, empty, sizeof empty)) return FailAnswerLost(Fat8Outcome::kNotCommitted, chain);
  // The file is listed empty from here on: its bytes are dead.
  if (!FreeZeroed(m_Meta.fat, chain)) return Fail(Fat8Outcome::kNotCommitted);
  return Fat8Outcome::kCommitted;
}

// Removes entry index: entries index..n-1 rotate left by one, the removed
// entry carried to the end, in windows of at most 224 bytes that overlap by
// one entry (each one card write, each a permutation of the same entries);
// then the header's count drops (the commit); then the table frees the
// file's chain and the directory clusters no longer needed.
Fat8Outcome CFAT8Volume::Remove(size_t index) {
  const uint8_t ucFileId = m_Meta.directory[index].ucFileId;
  Chain chain;
  if (!WalkFileChain(index, &chain)) {
    MsgLogError(kTag, "Can not delete file 0x%X: its chain is broken.", ucFileId);
    return Fat8Outcome::kNotCommitted;
  }
  if (!DirectoryIsContiguous()) {
    Fat8Outcome outcome = MakeDirectoryContiguous();
    // The moves, those made before an answer of no room included, may have
    // taken the file's clusters: its chain is walked again.
    const bool bMovesDone = outcome == Fat8Outcome::kCommitted || outcome == Fat8Outcome::kNoRoom;
    if (bMovesDone && !WalkFileChain(index, &chain)) return Fail(Fat8Outcome::kNotCommitted);
    if (outcome == Fat8Outcome::kNoRoom && !chain.empty()) {
      outcome = CutForRoom(index, chain);
      if (outcome == Fat8Outcome::kCommitted) {
        chain.clear();
        outcome = MakeDirectoryContiguous();
      }
    }
    // Nothing to free, or still no room once the file gave its clusters: the
    // rotation goes out run by run below, and the deletion is not left half
    // made with its file listed empty.
    if (outcome == Fat8Outcome::kNoRoom) outcome = Fat8Outcome::kCommitted;
    if (outcome != Fat8Outcome::kCommitted) return outcome;
  }
  constexpr size_t kWindow = 224 / sizeof(FAT8_DIR_ENTRY);
  const size_t n = m_Meta.directory.size();
  for (size_t from = index; from + 1 < n;) {
    const size_t to = std::min(from + kWindow - 1, n - 1);
    std::vector<FAT8_DIR_ENTRY> window(m_Meta.directory.begin() + static_cast<std::ptrdiff_t>(from),
                                       m_Meta.directory.begin() + static_cast<std::ptrdiff_t>(to + 1));
    std::rotate(window.begin(), window.begin() + 1, window.end());
    if (!WriteDirectoryBytes(static_cast<uint32_t>(from * sizeof(FAT8_DIR_ENTRY)),
                             reinterpret_cast<const uint8_t*>(window.data()),
                             static_cast<uint32_t>(window.size() * sizeof(FAT8_DIR_ENTRY)))) {
      return Fail(Fat8Outcome::kNotCommitted);
    }
    from = to;
  }
  if (!WriteHeader(static_cast<uint8_t>(n - 1))) return FailAnswerLost(Fat8Outcome::kCommitUnknown, chain);
  m_Meta.directory.pop_back();
  m_PendingCache.erase(ucFileId);

  Fat fat = m_Meta.fat;
  Chain freed = chain;
  const Chain directory = DirectoryChain();
  const uint32_t ulNeed = ClustersFor(static_cast<uint32_t>((n - 1) * sizeof(FAT8_DIR_ENTRY)));
  if (ulNeed < directory.size()) {
    fat[directory[ulNeed - 1]] = FAT8_END_OF_CHAIN;
    freed.insert(freed.end(), directory.begin() + ulNeed, directory.end());
  }
  // Committed: a failure here only leaks clusters.
  if (!FreeZeroed(fat, freed)) return Fail(Fat8Outcome::kCommitted);
  return Fat8Outcome::kCommitted;
}

// A change of a file that is one card write where it is: the same size and
// chain, the clusters the size needs numbered consecutively, the bytes that
// change within 224 of each other. *pbDone tells whether it applied.
Fat8Outcome CFAT8Volume::RewriteInPlace(size_t index, const Chain& chain, const uint8_t* pData, uint16_t usLength,
                                        bool* pbDone) {
  *pbDone = false;
  uint32_t ulFrom = 0;
  uint32_t ulTo = 0;
  if (!FitsInPlace(index, chain, usLength) || !ChangedRange(chain, pData, usLength, &ulFrom, &ulTo))
    return Fat8Outcome::kCommitted;
  *pbDone = true;
  if (ulFrom == ulTo) return Fat8Outcome::kCommitted;
  const uint32_t ulStart = FAT8_DATA_OFFSET + chain[0] * m_Meta.header.ucClusterSize;
  if (!WriteExact(ulStart + ulFrom, ulTo - ulFrom, pData + ulFrom)) return Fail(Fat8Outcome::kCommitUnknown);
  return Fat8Outcome::kCommitted;
}

// The file keeps its size, which is not 0, and the clusters that size needs
// are numbered consecutively.
bool CFAT8Volume::FitsInPlace(size_t index, const Chain& chain, uint16_t usLength) const {
  const uint32_t ulNeed = ClustersFor(usLength);
  if (usLength == 0 || m_Meta.directory[index].usSize != usLength || chain.size() < ulNeed) return false;
  for (uint32_t k = 1; k < ulNeed; ++k) {
    if (chain[k] != chain[0] + k) return false;
  }
  return true;
}

// The bytes [*pulFrom, *pulTo) that new content of the file's size changes,
// when they are one card write: a file of at most 224 bytes is taken whole,
// a longer one compared with the card's bytes, read over the chain that
// holds them. False when they lie farther apart or cannot be read.
bool CFAT8Volume::ChangedRange(const Chain& chain, const uint8_t* pData, uint16_t usLength, uint32_t* pulFrom,
                               uint32_t* pulTo) {
  constexpr uint32_t kCardWrite = 224;
  uint32_t ulFrom = 0;
  uint32_t ulTo = usLength;
  if (usLength > kCardWrite) {
    // The card's bytes, not the cache's: what is compared is what stays.
    WipedBuffer old(usLength);
    for (const Run& run : RunsOf(chain, 0, usLength)) {
      if (!ReadExact(run.ulAt, run.ulTo - run.ulFrom, old.Data() + run.ulFrom)) return false;
    }
    while (ulFrom < ulTo && old[ulFrom] == pData[ulFrom]) ++ulFrom;
    while (ulTo > ulFrom && old[ulTo - 1] == pData[ulTo - 1]) --ulTo;
    if (ulTo - ulFrom > kCardWrite) return false;
  }
  *pulFrom = ulFrom;
  *pulTo = ulTo;
  return true;
}

// Gives the file at index these bytes: in place when that is one card
// write, else copy-on-write: free clusters linked into a new chain, the
// bytes there, then ONE card write of the entry's first cluster and size
// (the commit), then the old chain freed.
Fat8Outcome CFAT8Volume::Rewrite(size_t index, const uint8_t* pData, uint16_t usLength) {
  const uint8_t ucFileId = m_Meta.directory[index].ucFileId;
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  if (usLength / ulClusterSize > 254) return Fat8Outcome::kNoRoom;
  Chain old;
  if (!WalkFileChain(index, &old)) {
    MsgLogError(kTag, "The chain of file 0x%X is broken.", ucFileId);
    return Fat8Outcome::kNotCommitted;
  }
  bool bDone = false;
  Fat8Outcome outcome = RewriteInPlace(index, old, pData, usLength, &bDone);
  if (bDone || outcome != Fat8Outcome::kCommitted) {
    if (outcome == Fat8Outcome::kCommitted && m_ucRealFileIndex != REAL_FILE_PRIVATE)
      m_PendingCache[ucFileId].assign(pData, pData + usLength);
    return outcome;
  }

  if (!DirectoryIsContiguous()) {
    outcome = MakeDirectoryContiguous();
    if (outcome != Fat8Outcome::kCommitted) return outcome;
    // The moves may have taken the file's clusters: the chain freed after
    // the commit is the one the entry names now.
    if (!WalkFileChain(index, &old)) return Fail(Fat8Outcome::kNotCommitted);
  }
  Chain fresh;
  if (!PickFreeClusters(ClustersFor(usLength), &fresh)) return Fat8Outcome::kNoRoom;
  // The new chain's table links first, so that no interruption leaves the
  // new bytes in clusters marked free, then the bytes, one module write per
  // run of consecutive clusters; nothing reaches these clusters yet.
  Fat fat = m_Meta.fat;
  for (size_t i = 0; i < fresh.size(); ++i) fat[fresh[i]] = i + 1 < fresh.size() ? fresh[i + 1] : FAT8_END_OF_CHAIN;
  if (!WriteFat(fat)) return Fail(Fat8Outcome::kNotCommitted);
  for (const Run& run : RunsOf(fresh, 0, usLength)) {
    if (!WriteExact(run.ulAt, run.ulTo - run.ulFrom, pData + run.ulFrom)) return FailWithFresh(fresh);
  }

  FAT8_DIR_ENTRY switched = m_Meta.directory[index];
  switched.ucFirstCluster = fresh.empty() ? FAT8_NO_CLUSTER : fresh.front();
  switched.usSize = usLength;
  const uint32_t ulAt = static_cast<uint32_t>(index * sizeof(FAT8_DIR_ENTRY) + offsetof(FAT8_DIR_ENTRY, ucFirstCluster));
  if (!WriteDirectoryBytes(ulAt, reinterpret_cast<const uint8_t*>(&switched) + offsetof(FAT8_DIR_ENTRY, ucFirstCluster),
                           3)) {
    Chain either = old;
    either.insert(either.end(), fresh.begin(), fresh.end());
    return FailAnswerLost(Fat8Outcome::kCommitUnknown, either);
  }
  if (m_ucRealFileIndex != REAL_FILE_PRIVATE) m_PendingCache[ucFileId].assign(pData, pData + usLength);
  // Committed: a failure here only leaks the old chain.
  if (!FreeZeroed(m_Meta.fat, old)) return Fail(Fat8Outcome::kCommitted);
  return Fat8Outcome::kCommitted;
}

// ---------------------------------------------------------------- directory

// The directory as a file: id 0 from cluster 0, entry count * 5 bytes. Its
// own stored entry keeps the size it was formatted with.
FAT8_DIR_ENTRY CFAT8Volume::DirectoryEntry() const {
  FAT8_DIR_ENTRY entry{};
  entry.usSize = static_cast<uint16_t>(m_Meta.directory.size() * sizeof(FAT8_DIR_ENTRY));
  return entry;
}

// Entry 0 is the directory's own, whatever id it stores: never a file.
int CFAT8Volume::FindEntry(uint8_t ucFileId) const {
  if (ucFileId == 0) return -1;
  for (size_t i = 1; i < m_Meta.directory.size(); ++i) {
    if (m_Meta.directory[i].ucFileId == ucFileId) return static_cast<int>(i);
  }
  return -1;
}

bool CFAT8Volume::ReadDirectory(uint8_t ucEntryCount, std::vector<FAT8_DIR_ENTRY>* pDirectory, bool* pbFromCache) {
  pDirectory->assign(ucEntryCount, FAT8_DIR_ENTRY{});
  FAT8_DIR_ENTRY entry{};
  entry.usSize = static_cast<uint16_t>(ucEntryCount * sizeof(FAT8_DIR_ENTRY));
  uint16_t usGot = 0;
  return ReadFile(entry, 0, entry.usSize, reinterpret_cast<uint8_t*>(pDirectory->data()), &usGot, pbFromCache);
}

// -------------------------------------------------------------- life cycle

bool CFAT8Volume::Load() {
  m_pRealFile->Close();
  if (!m_pRealFile->OpenRealFile()) {
    MsgLogError(kTag, "CFAT8Volume::Load() failed.");
    return false;
  }
  return true;
}

bool CFAT8Volume::CheckSize() const {
  uint32_t ulSize = 0;
  if (!m_pRealFile->GetRealFileSize(&ulSize)) {
    MsgLogError("P11_IN", "failed to GetRealFileSize");
    return false;
  }
  if (ulSize < FAT8_MIN_REAL_FILE_SIZE) {
    MsgLogError("P11_IN", "Volume Size is too small!");
    return false;
  }
  return true;
}

// Reads header, allocation table and directory into a fresh held state; the
// held state is left as it was when any of it fails or does not check out.
// The free count is counted from the table: one an interruption left off
// costs nothing.
bool CFAT8Volume::ReadMetadata() {
  Metadata saved = m_Meta;
  Metadata& read = m_Meta;
  bool bFromCache = false;
  const bool bOk = CheckSize() && ReadHeaderAndFatFromToken(&read.header, &read.fat) &&
                   IsUsableHeader(read.header) && read.fat[0] != FAT8_FREE &&
                   ReadDirectory(read.header.ucEntryCount, &read.directory, &bFromCache) && DirectoryChainOk();
  if (!bOk) {
    m_Meta = std::move(saved);
    MsgLogError(kTag, "Can not read a valid volume from real file %u.", m_ucRealFileIndex);
    return false;
  }
  m_ucCardFreeCount = m_Meta.header.ucFreeCount;
  m_Meta.header.ucFreeCount = CountFree();
  m_bDirectoryFromCache = bFromCache;
  return true;
}

// The directory's bytes may come from the cache: its chain is checked apart.
bool CFAT8Volume::DirectoryChainOk() const {
  Chain chain;
  return WalkChain(DirectoryEntry(), ClustersFor(DirectoryEntry().usSize), &chain);
}

bool CFAT8Volume::Mount(bool bForce) {
  if (m_bMounted) return true;
  if (!m_pFileSystem->_SwitchVolume(this)) return false;
  if (!Load()) return false;
  if (m_bNeedsLoad || bForce) {
    m_bNeedsLoad = true;
    if (!ReadMetadata()) return false;
    m_bNeedsLoad = false;
  }
  m_PendingCache.clear();
  m_bDirectoryChanged = false;
  m_bMounted = true;
  return true;
}

// The free count and the cache are best effort: the free count is counted
// afresh by every reader, and a file missing from the cache is read from the
// card.
bool CFAT8Volume::Unmount() {
  if (!m_bMounted) return true;
  if (!m_bNeedsLoad && m_ucCardFreeCount != m_Meta.header.ucFreeCount &&
      WriteExact(FAT8_HEADER_OFFSET + offsetof(FAT8_HEADER, ucFreeCount), 1, &m_Meta.header.ucFreeCount)) {
    m_ucCardFreeCount = m_Meta.header.ucFreeCount;
  }
  if (!m_bNeedsLoad) {
    for (const auto& [ucFileId, bytes] : m_PendingCache) {
      if (!bytes.empty())
        m_pRealFile->CacheWrite(m_ucRealFileIndex, ucFileId, static_cast<uint32_t>(bytes.size()), bytes.data(),
                                CacheMode::kReplace);
    }
    if (m_bDirectoryChanged)
      m_pRealFile->CacheWrite(m_ucRealFileIndex, 0, DirectoryEntry().usSize,
                              reinterpret_cast<const uint8_t*>(m_Meta.directory.data()), CacheMode::kReplace);
  }
  m_PendingCache.clear();
  m_bDirectoryChanged = false;
  if (!m_pRealFile->Close()) return false;
  m_pFileSystem->_SwitchVolume(nullptr);
  m_bMounted = false;
  return true;
}

void CFAT8Volume::Discard() {
  if (m_bMounted) m_pRealFile->Close();
  m_bMounted = false;
  m_bNeedsLoad = true;
  m_PendingCache.clear();
  m_bDirectoryChanged = false;
  if (m_pFileSystem->GetCurrentVolume() == this) m_pFileSystem->_SwitchVolume(nullptr);
}

bool CFAT8Volume::Format(uint32_t ulVersion, bool* pbZeroed, bool* pbLeftAsItWas) {
  uint32_t ulSize = 0;
  if (!m_pRealFile->GetRealFileSize(&ulSize)) return false;
  const uint32_t ulData = ulSize - FAT8_DATA_OFFSET;
  if (ulData > 0xFFFF) {
    MsgLogError(kTag, "the volume size[%d] > MaxSize[%d]", static_cast<int>(ulSize),
                static_cast<int>(FAT8_MAX_REAL_FILE_SIZE));
    return false;
  }
  // The cluster size is the high byte of the data size rounded up to a
  // multiple of 16, modulo 256; 0 becomes 255.
  const uint32_t d = ulData >> 8;
  uint8_t ucClusterSize = static_cast<uint8_t>((d & 0x0F) == 0 ? d : (d | 0x0F) + 1);
  if (ucClusterSize == 0) ucClusterSize = 255;
  const uint32_t ulCount = std::min<uint32_t>(ulData / ucClusterSize, 255);

  Metadata fresh;
  std::memcpy(fresh.header.Magic, kMagic, sizeof(kMagic));
  fresh.header.ucClusterSize = ucClusterSize;
  fresh.header.ulVersion = ulVersion;
  fresh.header.ucClusterCount = static_cast<uint8_t>(ulCount);
  fresh.header.ucFreeCount = static_cast<uint8_t>(ulCount - 1);
  fresh.header.ucEntryCount = 1;
  fresh.fat[0] = FAT8_END_OF_CHAIN;
  fresh.directory.push_back(FAT8_DIR_ENTRY{0, 0, sizeof(FAT8_DIR_ENTRY), FAT8_ATTR_PLAIN});

  // The directory goes straight to cluster 0, which lies in the real file
  // even when the volume turns out to have no cluster at all. The header,
  // the table and the directory lie one after the other from offset 0.
  static_assert(FAT8_HEADER_OFFSET == 0 && FAT8_FAT_OFFSET == sizeof(FAT8_HEADER) &&
                    FAT8_DATA_OFFSET == FAT8_FAT_OFFSET + FAT8_FAT_SIZE,
                "what a format writes is one range");
  constexpr uint32_t ulWritten = FAT8_DATA_OFFSET + sizeof(FAT8_DIR_ENTRY);
  std::vector<uint8_t> before;
  if (pbLeftAsItWas != nullptr) {
    *pbLeftAsItWas = true;
    before.resize(ulWritten);
    if (!ReadExact(0, ulWritten, before.data())) {
      MsgLogError(kTag, "CFAT8Volume::Format() cannot read what it would write over.");
      return false;
    }
  }
  const auto* pDirectory = reinterpret_cast<const uint8_t*>(fresh.directory.data());
  const bool bOk =
      WriteExact(FAT8_HEADER_OFFSET, sizeof(FAT8_HEADER), reinterpret_cast<const uint8_t*>(&fresh.header)) &&
      WriteExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, fresh.fat.data()) &&
      WriteExact(FAT8_DATA_OFFSET, sizeof(FAT8_DIR_ENTRY), pDirectory);
  if (!bOk) {
    MsgLogError(kTag, "CFAT8Volume::Format() failed.");
    if (pbLeftAsItWas != nullptr) {
      std::vector<uint8_t> after(ulWritten);
      *pbLeftAsItWas = ReadExact(0, ulWritten, after.data()) && after == before;
    }
    return false;
  }
  // Best effort, as every cache write: the writes above emptied the cache of
  // this data file, and a reader that misses the directory reads the card.
  m_pRealFile->CacheWrite(m_ucRealFileIndex, 0, sizeof(FAT8_DIR_ENTRY), pDirectory, CacheMode::kReplace);
  // The old volume's files are free now; on the private volume their key
  // material goes too: every byte past cluster 0 becomes zero. A failure
  // leaves a sound empty volume, and the caller learns of it.
  const uint32_t ulWipeFrom = FAT8_DATA_OFFSET + ucClusterSize;
  const bool bZeroed =
      m_ucRealFileIndex != REAL_FILE_PRIVATE || ulWipeFrom >= ulSize || WriteZeros(ulWipeFrom, ulSize - ulWipeFrom);
  if (!bZeroed) MsgLogError(kTag, "The data area of real file %u could not all be overwritten.", m_ucRealFileIndex);
  if (pbZeroed != nullptr) *pbZeroed = bZeroed;
  m_Meta = std::move(fresh);
  m_ucCardFreeCount = m_Meta.header.ucFreeCount;
  m_FreedHere.reset();
  return true;
}

// ------------------------------------------------------------- information

uint32_t CFAT8Volume::GetVersion() const {
  return IsKnownVersion(m_Meta.header.ulVersion) ? m_Meta.header.ulVersion : 0;
}

bool CFAT8Volume::GetTotalSpace(uint16_t* pusBytes) const {
  if (!m_bMounted || pusBytes == nullptr) return false;
  *pusBytes = static_cast<uint16_t>(m_Meta.header.ucClusterSize * m_Meta.header.ucClusterCount);
  return true;
}

bool CFAT8Volume::GetFreeSpace(uint16_t* pusBytes) const {
  if (!m_bMounted || pusBytes == nullptr) return false;
  *pusBytes = static_cast<uint16_t>(m_Meta.header.ucClusterSize * m_Meta.header.ucFreeCount);
  return true;
}

bool CFAT8Volume::GetFileList(uint8_t* pucCount, uint8_t* pIds) const {
  if (pucCount == nullptr) return false;
  uint8_t ucCount = 0;
  for (size_t i = 1; i < m_Meta.directory.size(); ++i) {
    const FAT8_DIR_ENTRY& entry = m_Meta.directory[i];
    if (entry.ucFileId == 0) continue;
    if (pIds != nullptr) pIds[ucCount] = entry.ucFileId;
    ++ucCount;
  }
  *pucCount = ucCount;
  return true;
}

bool CFAT8Volume::GetFileAttribute(uint8_t ucFileId, uint8_t* pucAttribute) const {
  const int index = FindEntry(ucFileId);
  if (index < 0 || pucAttribute == nullptr) return false;
  *pucAttribute = m_Meta.directory[static_cast<size_t>(index)].ucAttribute;
  return true;
}

bool CFAT8Volume::FileExists(uint8_t ucFileId) const { return FindEntry(ucFileId) >= 0; }

bool CFAT8Volume::IsFileIdTaken(uint8_t ucFileId) const {
  return ucFileId == 0 || IsDirectoryId(ucFileId) || FileExists(ucFileId);
}

bool CFAT8Volume::IsDirectoryId(uint8_t ucFileId) const {
  return !m_Meta.directory.empty() && m_Meta.directory.front().ucFileId == ucFileId;
}

bool CFAT8Volume::GetDirEntry(uint8_t ucFileId, FAT8_DIR_ENTRY* pEntry) const {
  const int index = FindEntry(ucFileId);
  if (index < 0) return false;
  *pEntry = m_Meta.directory[static_cast<size_t>(index)];
  return true;
}

// ------------------------------------------------------------------- files

CFAT8File* CFAT8Volume::CreateFile(uint8_t ucMode, uint8_t ucFileId, uint8_t ucAttribute) {
  m_LastOutcome = Fat8Outcome::kNotCommitted;
  if (ucFileId == 0) {
    MsgLogError(kTag, "Want create FDT[FileID = 0x%x]", ucFileId);
    return nullptr;
  }
  if (ucMode < FAT8_CREATE_NEW || ucMode > FAT8_TRUNCATE_EXISTING) {
    MsgLogError(kTag, "Invalid parameter.");
    return nullptr;
  }
  if (!m_bMounted || !ResyncForChange()) {
    MsgLogError(kTag, "The volume of real file %u is not mounted.", m_ucRealFileIndex);
    return nullptr;
  }
  const int index = FindEntry(ucFileId);
  // No new entry takes the id the directory's own entry stores: no reader
  // may meet two entries with one id.
  const bool bAppends =
      index < 0 ? ucMode != FAT8_OPEN_EXISTING && ucMode != FAT8_TRUNCATE_EXISTING : ucMode == FAT8_CREATE_ALWAYS;
  if (bAppends && IsDirectoryId(ucFileId)) {
    MsgLogError(kTag, "File id 0x%X is the one the directory's own entry stores.", ucFileId);
    return nullptr;
  }
  const FAT8_DIR_ENTRY fresh{ucFileId, FAT8_NO_CLUSTER, 0, ucAttribute};
  Fat8Outcome outcome = Fat8Outcome::kCommitted;
  if (index >= 0) {
    switch (ucMode) {
      case FAT8_CREATE_NEW:
        MsgLogError(kTag, "File already exists.");
        return nullptr;
      case FAT8_CREATE_ALWAYS:
        outcome = Remove(static_cast<size_t>(index));
        if (outcome == Fat8Outcome::kCommitted) outcome = Append(fresh);
        break;
      case FAT8_TRUNCATE_EXISTING:
        outcome = Rewrite(static_cast<size_t>(index), nullptr, 0);
        break;
      default:
        break;
    }
  } else {
    switch (ucMode) {
      case FAT8_OPEN_EXISTING:
        MsgLogError(kTag, "File does NOT exists.");
        return nullptr;
      case FAT8_TRUNCATE_EXISTING:
        return nullptr;
      default:
        outcome = Append(fresh);
        break;
    }
  }
  if (Finish(outcome) != Fat8Outcome::kCommitted) return nullptr;
  CFAT8File* pFile = new (std::nothrow) CFAT8File(this, ucFileId);
  if (pFile == nullptr) MsgLogError(kTag, "new CFAT8File() got NULL.");
  return pFile;
}

bool CFAT8Volume::DeleteFile(uint8_t ucFileId) {
  m_LastOutcome = Fat8Outcome::kNotCommitted;
  if (!m_bMounted || !ResyncForChange()) return false;
  const int index = FindEntry(ucFileId);
  if (index < 0) return false;
  return Finish(Remove(static_cast<size_t>(index))) == Fat8Outcome::kCommitted;
}

bool CFAT8Volume::CloseFile(CFAT8File* pFile) {
  if (pFile == nullptr || pFile->m_pVolume != this) return false;
  delete pFile;
  return true;
}

bool CFAT8Volume::RewriteFile(CFAT8File* pFile, const uint8_t* pData, uint16_t usLength) {
  m_LastOutcome = Fat8Outcome::kNotCommitted;
  if (pFile == nullptr || !m_bMounted || !ResyncForChange() || (pData == nullptr && usLength != 0)) return false;
  const int index = FindEntry(pFile->GetFileId());
  if (index < 0) return false;
  const bool bCommitted = Finish(Rewrite(static_cast<size_t>(index), pData, usLength)) == Fat8Outcome::kCommitted;
  pFile->Refresh();
  return bCommitted;
}

bool CFAT8Volume::ReadFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, uint8_t* pBuffer,
                           uint16_t* pusGot, bool* pbFromCache) {
  *pusGot = 0;
  if (pbFromCache != nullptr) *pbFromCache = false;
  if (uint32_t{usOffset} + usLength > entry.usSize || m_Meta.header.ucClusterSize == 0) return false;
  if (usLength == 0) return true;

  // Only whole files are cached, and only an answer of exactly the file's
  // length is taken; another one is replaced after the token read.
  const bool bCached = usOffset == 0 && usLength == entry.usSize && !m_bCardReads;
  bool bCacheWrong = m_bReadPastCache;
  if (bCached && !m_bReadPastCache) {
    uint16_t usCached = 0;
    if (m_pRealFile->CacheRead(m_ucRealFileIndex, entry.ucFileId, usLength, &usCached, pBuffer)) {
      if (usCached == usLength) {
        *pusGot = usLength;
        if (pbFromCache != nullptr) *pbFromCache = true;
        return true;
      }
      bCacheWrong = true;
    }
  }

  const uint32_t ulEnd = uint32_t{usOffset} + usLength;
  Chain chain;
  if (!WalkChain(entry, ClustersFor(ulEnd), &chain)) {
    MsgLogError(kTag, "The chain of file 0x%X is broken.", entry.ucFileId);
    return false;
  }
  for (const Run& run : RunsOf(chain, usOffset, ulEnd)) {
    if (!ReadExact(run.ulAt, run.ulTo - run.ulFrom, pBuffer + (run.ulFrom - usOffset))) return false;
  }
  *pusGot = usLength;
  // The bytes came from the card: the cache taking them or not changes no
  // answer (the next reader then reads the card too).
  if (bCached)
    m_pRealFile->CacheWrite(m_ucRealFileIndex, entry.ucFileId, usLength, pBuffer,
                            bCacheWrong ? CacheMode::kReplace : CacheMode::kKeep);
  return true;
}

// ----------------------------------------------------------------- reloads

bool CFAT8Volume::ReloadFromCard() {
  if (!m_bMounted) return false;
  const bool bPastCache = m_bReadPastCache;
  m_bReadPastCache = true;
  const bool bRead = ReadMetadata();
  m_bReadPastCache = bPastCache;
  if (bRead) m_bNeedsLoad = false;
  return bRead;
}

bool CFAT8Volume::ReloadHeader() {
  FAT8_HEADER header{};
  if (!m_bMounted || !ReadHeaderFromToken(&header) || !IsUsableHeader(header)) return false;
  m_ucCardFreeCount = header.ucFreeCount;
  m_Meta.header = header;
  m_Meta.header.ucFreeCount = CountFree();
  return true;
}

bool CFAT8Volume::ReloadFAT() {
  Fat fat;
  if (!m_bMounted || !ReadExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, fat.data()) || fat[0] == FAT8_FREE) return false;
  m_Meta.fat = fat;
  m_Meta.header.ucFreeCount = CountFree();
  return true;
}

bool CFAT8Volume::ReloadFDT() {
  std::vector<FAT8_DIR_ENTRY> directory;
  bool bFromCache = false;
  if (!m_bMounted || !ReadDirectory(m_Meta.header.ucEntryCount, &directory, &bFromCache)) return false;
  m_Meta.directory = std::move(directory);
  m_bDirectoryFromCache = bFromCache;
  return true;
}

// ------------------------------------------------------------- header bytes

uint8_t CFAT8Volume::GetPinFlags() const {
  constexpr uint8_t kPinStateBits =
      FAT8_PIN_USER_NOT_INITIALIZED | FAT8_PIN_USER_TO_BE_CHANGED | FAT8_PIN_SO_TO_BE_CHANGED;
  const uint8_t ucFlags = m_Meta.header.ucPinFlags;
  return (ucFlags & ~kPinStateBits) == 0 ? ucFlags : 0;
}

// One byte goes to the token.
bool CFAT8Volume::WriteHeaderByte(size_t offset, uint8_t ucValue) {
  if (!m_bMounted) return false;
  auto* pHeader = reinterpret_cast<uint8_t*>(&m_Meta.header);
  const uint8_t ucOld = pHeader[offset];
  pHeader[offset] = ucValue;
  if (!WriteExact(FAT8_HEADER_OFFSET + static_cast<uint32_t>(offset), 1, &ucValue)) {
    pHeader[offset] = ucOld;
    return false;
  }
  return true;
}

bool CFAT8Volume::SetPinFlags(uint8_t ucFlags) { return WriteHeaderByte(offsetof(FAT8_HEADER, ucPinFlags), ucFlags); }

bool CFAT8Volume::SetIdleTimeout(uint8_t ucMinutes) {
  return WriteHeaderByte(offsetof(FAT8_HEADER, ucIdleTimeout), ucMinutes);
}
