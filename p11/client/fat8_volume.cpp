#include "p11/client/fat8_volume.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <new>

#include "p11/client/fat8_file.h"
#include "p11/client/fat8_file_system.h"
#include "p11/client/io_wrapper.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"
#include "slot_requests.h"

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
bool CFAT8Volume::ReadHeaderAndFatFromToken(FAT8_HEADER* pHeader, std::array<uint8_t, FAT8_FAT_SIZE>* pFat) {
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
  pChain->clear();
  const uint8_t ucFirst = entry.ucFirstCluster;
  if (ucFirst >= m_Meta.header.ucClusterCount || (ucFirst == 0) != (entry.ucFileId == 0)) return false;
  std::bitset<FAT8_FAT_SIZE> seen;
  for (uint8_t ucCluster = ucFirst;;) {
    if (seen[ucCluster]) return false;
    seen[ucCluster] = true;
    pChain->push_back(ucCluster);
    if (pChain->size() == ulLimit) return true;
    const uint8_t ucNext = m_Meta.fat[ucCluster];
    if (ulLimit == 0 && ucNext == FAT8_END_OF_CHAIN) return pChain->size() >= ClustersFor(entry.usSize);
    if (!IsLink(ucNext)) return false;
    ucCluster = ucNext;
  }
}

// The lowest free cluster below the cluster count; 0 when there is none.
// Cluster 0 is the directory's. A file never starts at FAT8_NO_CLUSTER, which
// its entry could not tell from "no cluster".
uint8_t CFAT8Volume::FindFreeCluster(bool bFirstOfFile) const {
  for (unsigned c = 1; c < m_Meta.header.ucClusterCount; ++c) {
    if (m_Meta.fat[c] != FAT8_FREE) continue;
    if (bFirstOfFile && c == FAT8_NO_CLUSTER) continue;
    return static_cast<uint8_t>(c);
  }
  return 0;
}

// Takes ulCount free clusters and links them one after the other: after
// cluster ucAfter when it is not FAT8_END_OF_CHAIN, else as a new chain whose
// first cluster goes to *pucFirst. The caller restores the held state on
// failure.
bool CFAT8Volume::TakeClusters(uint32_t ulCount, uint8_t* pucFirst, uint8_t ucAfter) {
  if (m_Meta.header.ucFreeCount < ulCount) return false;
  uint8_t ucLast = ucAfter;
  for (uint32_t i = 0; i < ulCount; ++i) {
    const bool bFirstOfFile = ucLast == FAT8_END_OF_CHAIN && pucFirst != nullptr;
    const uint8_t ucCluster = FindFreeCluster(bFirstOfFile);
    if (ucCluster == 0) return false;
    if (ucLast == FAT8_END_OF_CHAIN) {
      *pucFirst = ucCluster;
    } else {
      m_Meta.fat[ucLast] = ucCluster;
    }
    m_Meta.fat[ucCluster] = FAT8_END_OF_CHAIN;
    --m_Meta.header.ucFreeCount;
    ucLast = ucCluster;
  }
  return true;
}

// Frees chain[from..] and counts them free. A count that was already wrong
// never grows past the clusters a volume can have free.
void CFAT8Volume::ReleaseClusters(const Chain& chain, size_t from) {
  for (size_t i = from; i < chain.size(); ++i) m_Meta.fat[chain[i]] = FAT8_FREE;
  const unsigned uFree = m_Meta.header.ucFreeCount + static_cast<unsigned>(chain.size() - from);
  const unsigned uMaxFree = m_Meta.header.ucClusterCount - 1u;
  m_Meta.header.ucFreeCount = static_cast<uint8_t>(std::min(uFree, uMaxFree));
}

// Runs a change of the held state. On failure the held state is put back;
// the volume then counts as dirty when a write-back ran meanwhile, since the
// token may hold part of the change.
template <typename Change>
bool CFAT8Volume::Transact(Change change) {
  const Metadata saved = m_Meta;
  const bool bWasDirty = m_bDirty;
  const uint32_t ulWriteBacks = m_ulWriteBacks;
  if (change()) return true;
  m_Meta = saved;
  m_bDirty = bWasDirty || ulWriteBacks != m_ulWriteBacks;
  return false;
}

// ---------------------------------------------------------------- directory

// The directory as a file: id 0 from cluster 0, entry count * 5 bytes. Its
// own stored entry keeps the size it was formatted with.
FAT8_DIR_ENTRY CFAT8Volume::DirectoryEntry() const {
  FAT8_DIR_ENTRY entry{};
  entry.usSize = static_cast<uint16_t>(m_Meta.directory.size() * sizeof(FAT8_DIR_ENTRY));
  return entry;
}

int CFAT8Volume::FindEntry(uint8_t ucFileId) const {
  if (ucFileId == 0) return -1;
  for (size_t i = 0; i < m_Meta.directory.size(); ++i) {
    if (m_Meta.directory[i].ucFileId == ucFileId) return static_cast<int>(i);
  }
  return -1;
}

bool CFAT8Volume::ReadDirectory(uint8_t ucEntryCount, std::vector<FAT8_DIR_ENTRY>* pDirectory) {
  pDirectory->assign(ucEntryCount, FAT8_DIR_ENTRY{});
  FAT8_DIR_ENTRY entry{};
  entry.usSize = static_cast<uint16_t>(ucEntryCount * sizeof(FAT8_DIR_ENTRY));
  uint16_t usGot = 0;
  return ReadFile(entry, 0, entry.usSize, reinterpret_cast<uint8_t*>(pDirectory->data()), &usGot);
}

// Writes the directory's bytes that differ from those the token holds (all of
// them when these are not known): per run of consecutively numbered
// clusters, from its first to its last changed byte, the last run first as
// WriteFile does. An unchanged run costs no round trip; the token ends up
// with the same bytes, and an interruption leaves it in a state a full write
// could leave too.
bool CFAT8Volume::WriteDirectory() {
  const FAT8_DIR_ENTRY entry = DirectoryEntry();
  const uint32_t ulSize = entry.usSize;
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  const auto* pNew = reinterpret_cast<const uint8_t*>(m_Meta.directory.data());
  const auto* pOld = reinterpret_cast<const uint8_t*>(m_TokenDirectory.data());
  const uint32_t ulOldSize =
      m_bTokenDirectoryKnown ? static_cast<uint32_t>(m_TokenDirectory.size() * sizeof(FAT8_DIR_ENTRY)) : 0;
  const auto changed = [&](uint32_t at) { return at >= ulOldSize || pOld[at] != pNew[at]; };
  Chain chain;
  if (ulClusterSize == 0 || !WalkChain(entry, ClustersFor(ulSize), &chain)) {
    MsgLogError(kTag, "The chain of the directory is broken.");
    return false;
  }
  struct Run {
    uint32_t ulFrom;  // directory bytes [ulFrom, ulTo)
    uint32_t ulTo;
  };
  std::vector<Run> runs;
  for (uint32_t i = 0; i < chain.size();) {
    uint32_t j = i + 1;
    while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
    uint32_t ulFrom = i * ulClusterSize;
    uint32_t ulTo = std::min(ulSize, j * ulClusterSize);
    while (ulFrom < ulTo && !changed(ulFrom)) ++ulFrom;
    while (ulTo > ulFrom && !changed(ulTo - 1)) --ulTo;
    if (ulFrom < ulTo) runs.push_back(Run{ulFrom, ulTo});
    i = j;
  }
  if (runs.empty() && ulSize == ulOldSize) return true;
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const uint32_t ulAt =
        FAT8_DATA_OFFSET + chain[run->ulFrom / ulClusterSize] * ulClusterSize + run->ulFrom % ulClusterSize;
    if (!WriteExact(ulAt, run->ulTo - run->ulFrom, pNew + run->ulFrom)) {
      m_bTokenDirectoryKnown = false;
      RefreshCacheEntry(entry);
      return false;
    }
  }
  m_TokenDirectory = m_Meta.directory;
  m_bTokenDirectoryKnown = true;
  return true;
}

bool CFAT8Volume::AppendDirEntry(const FAT8_DIR_ENTRY& entry) {
  const size_t n = m_Meta.directory.size();
  if (n >= FAT8_MAX_ENTRY_COUNT) {
    MsgLogError(kTag, "The directory is full (%u entries).", static_cast<unsigned>(n));
    return false;
  }
  const uint32_t ulHave = ClustersFor(static_cast<uint32_t>(n * sizeof(FAT8_DIR_ENTRY)));
  const uint32_t ulNeed = ClustersFor(static_cast<uint32_t>((n + 1) * sizeof(FAT8_DIR_ENTRY)));
  if (ulNeed > ulHave) {
    Chain chain;
    if (!WalkChain(DirectoryEntry(), 0, &chain)) return false;
    if (chain.size() < ulNeed && (!SettlePendingFrees() || !TakeClusters(1, nullptr, chain.back()))) return false;
  }
  m_Meta.directory.push_back(entry);
  m_Meta.header.ucEntryCount = static_cast<uint8_t>(m_Meta.directory.size());
  m_bDirty = true;
  return true;
}

bool CFAT8Volume::RemoveDirEntry(size_t index) {
  // The first entry is the directory's own, whatever id a damaged volume
  // shows there: removing it could leave the directory without a cluster.
  if (index == 0) {
    MsgLogError(kTag, "The directory's own entry is never removed.");
    return false;
  }
  const size_t n = m_Meta.directory.size();
  const uint32_t ulHave = ClustersFor(static_cast<uint32_t>(n * sizeof(FAT8_DIR_ENTRY)));
  const uint32_t ulNeed = ClustersFor(static_cast<uint32_t>((n - 1) * sizeof(FAT8_DIR_ENTRY)));
  if (ulNeed < ulHave) {
    Chain chain;
    if (!WalkChain(DirectoryEntry(), 0, &chain)) return false;
    m_Meta.fat[chain[ulNeed - 1]] = FAT8_END_OF_CHAIN;
    ReleaseClusters(chain, ulNeed);
  }
  m_Meta.directory.erase(m_Meta.directory.begin() + static_cast<std::ptrdiff_t>(index));
  m_Meta.header.ucEntryCount = static_cast<uint8_t>(m_Meta.directory.size());
  m_bDirty = true;
  return true;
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
bool CFAT8Volume::ReadMetadata() {
  Metadata saved = m_Meta;
  Metadata& read = m_Meta;
  const bool bOk = CheckSize() && ReadHeaderAndFatFromToken(&read.header, &read.fat) &&
                   IsUsableHeader(read.header) && read.fat[0] != FAT8_FREE &&
                   ReadDirectory(read.header.ucEntryCount, &read.directory) && DirectoryChainOk();
  if (!bOk) {
    m_Meta = std::move(saved);
    MsgLogError(kTag, "Can not read a valid volume from real file %u.", m_ucRealFileIndex);
    return false;
  }
  m_TokenFat = m_Meta.fat;
  m_ucTokenEntryCount = m_Meta.header.ucEntryCount;
  m_TokenDirectory = m_Meta.directory;
  m_bTokenDirectoryKnown = true;
  m_bDirty = false;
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
  m_bMounted = true;
  return true;
}

// Writes the held state so that an interruption between two writes can leak
// clusters but never leaves a directory entry on a cluster the table marks
// free, nor two entries on one cluster:
//  1. the table with every new link and every cluster freed still linked (a
//     chain cut short keeps its old link too, so the old entry stays whole);
//  2. the directory and the header, the header first when the directory got
//     shorter, so a reader never takes stale bytes past its end for entries;
//  3. the final table, when a cluster was freed.
// Clusters freed since the last write-back are not handed out again before
// it (SettlePendingFrees), so the table of step 1 agrees with every chain of
// both the old and the new directory.
bool CFAT8Volume::WriteBack() {
  ++m_ulWriteBacks;
  std::array<uint8_t, FAT8_FAT_SIZE> interim;
  for (size_t k = 0; k < FAT8_FAT_SIZE; ++k) {
    const bool bKeepOld = m_Meta.fat[k] == FAT8_FREE ||
                          (m_Meta.fat[k] == FAT8_END_OF_CHAIN && m_TokenFat[k] != FAT8_FREE);
    interim[k] = bKeepOld ? m_TokenFat[k] : m_Meta.fat[k];
  }
  if (interim != m_TokenFat) {
    if (!WriteExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, interim.data())) return false;
    m_TokenFat = interim;
  }

  const auto* pHeader = reinterpret_cast<const uint8_t*>(&m_Meta.header);
  if (m_Meta.header.ucEntryCount < m_ucTokenEntryCount) {
    if (!WriteExact(FAT8_HEADER_OFFSET, sizeof(FAT8_HEADER), pHeader)) return false;
    m_ucTokenEntryCount = m_Meta.header.ucEntryCount;
    if (!WriteDirectory()) return false;
  } else {
    if (!WriteDirectory()) return false;
    if (!WriteExact(FAT8_HEADER_OFFSET, sizeof(FAT8_HEADER), pHeader)) return false;
    m_ucTokenEntryCount = m_Meta.header.ucEntryCount;
  }

  if (interim != m_Meta.fat) {
    if (!WriteExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, m_Meta.fat.data())) return false;
    m_TokenFat = m_Meta.fat;
  }
  m_bDirty = false;
  // The daemon drops a data file's cache entries on every write to it: the
  // directory goes into the cache after the last one.
  return m_pRealFile->CacheWrite(m_ucRealFileIndex, 0, DirectoryEntry().usSize,
                                 reinterpret_cast<const uint8_t*>(m_Meta.directory.data()), CACHE_MODE_REPLACE);
}

// Before a cluster is taken while clusters freed since the last write-back
// are still linked on the token, write back, so no cluster is in an old and
// a new chain at once when a write-back is interrupted.
bool CFAT8Volume::SettlePendingFrees() {
  for (size_t k = 0; k < FAT8_FAT_SIZE; ++k) {
    if (m_Meta.fat[k] == FAT8_FREE && m_TokenFat[k] != FAT8_FREE) return WriteBack();
  }
  return true;
}

bool CFAT8Volume::Unmount() {
  if (!m_bMounted) return true;
  if (m_bDirty && !WriteBack()) {
    MsgLogError(kTag, "Can not write back the volume of real file %u.", m_ucRealFileIndex);
    return false;
  }
  if (!m_pRealFile->Close()) return false;
  m_pFileSystem->_SwitchVolume(nullptr);
  m_bMounted = false;
  return true;
}

void CFAT8Volume::Discard() {
  if (m_bMounted) m_pRealFile->Close();
  m_bMounted = false;
  m_bDirty = false;
  m_bNeedsLoad = true;
  if (m_pFileSystem->GetCurrentVolume() == this) m_pFileSystem->_SwitchVolume(nullptr);
}

bool CFAT8Volume::Format(uint32_t ulVersion) {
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
  // even when the volume turns out to have no cluster at all.
  const auto* pDirectory = reinterpret_cast<const uint8_t*>(fresh.directory.data());
  const bool bOk =
      WriteExact(FAT8_HEADER_OFFSET, sizeof(FAT8_HEADER), reinterpret_cast<const uint8_t*>(&fresh.header)) &&
      WriteExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, fresh.fat.data()) &&
      WriteExact(FAT8_DATA_OFFSET, sizeof(FAT8_DIR_ENTRY), pDirectory) &&
      m_pRealFile->CacheWrite(m_ucRealFileIndex, 0, sizeof(FAT8_DIR_ENTRY), pDirectory, CACHE_MODE_REPLACE);
  if (!bOk) {
    MsgLogError(kTag, "CFAT8Volume::Format() failed.");
    return false;
  }
  m_Meta = std::move(fresh);
  m_TokenFat = m_Meta.fat;
  m_ucTokenEntryCount = 1;
  m_TokenDirectory = m_Meta.directory;
  m_bTokenDirectoryKnown = true;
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
  for (const FAT8_DIR_ENTRY& entry : m_Meta.directory) {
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

bool CFAT8Volume::GetDirEntry(uint8_t ucFileId, FAT8_DIR_ENTRY* pEntry) const {
  const int index = FindEntry(ucFileId);
  if (index < 0) return false;
  *pEntry = m_Meta.directory[static_cast<size_t>(index)];
  return true;
}

// ------------------------------------------------------------------- files

CFAT8File* CFAT8Volume::CreateFile(uint8_t ucMode, uint8_t ucFileId, uint8_t ucAttribute) {
  if (ucFileId == 0) {
    MsgLogError(kTag, "Want create FDT[FileID = 0x%x]", ucFileId);
    return nullptr;
  }
  if (ucMode < FAT8_CREATE_NEW || ucMode > FAT8_TRUNCATE_EXISTING) {
    MsgLogError(kTag, "Invalid parameter.");
    return nullptr;
  }
  if (!m_bMounted) {
    MsgLogError(kTag, "The volume of real file %u is not mounted.", m_ucRealFileIndex);
    return nullptr;
  }
  const int index = FindEntry(ucFileId);
  const FAT8_DIR_ENTRY fresh{ucFileId, FAT8_NO_CLUSTER, 0, ucAttribute};
  bool bOk = true;
  if (index >= 0) {
    switch (ucMode) {
      case FAT8_CREATE_NEW:
        MsgLogError(kTag, "File already exists.");
        return nullptr;
      case FAT8_CREATE_ALWAYS:
        bOk = Transact([&] { return DeleteEntry(static_cast<size_t>(index)) && AppendDirEntry(fresh); });
        break;
      case FAT8_TRUNCATE_EXISTING:
        bOk = Transact([&] { return ResizeEntry(static_cast<size_t>(index), 0); });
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
        bOk = Transact([&] { return AppendDirEntry(fresh); });
        break;
    }
  }
  if (!bOk) return nullptr;
  CFAT8File* pFile = new (std::nothrow) CFAT8File(this, ucFileId);
  if (pFile == nullptr) MsgLogError(kTag, "new CFAT8File() got NULL.");
  return pFile;
}

// Frees the chain of the entry at index and removes the entry. The size
// tells whether a file owns a chain; the first-cluster byte of an empty file
// is not trusted to name one.
bool CFAT8Volume::DeleteEntry(size_t index) {
  const FAT8_DIR_ENTRY entry = m_Meta.directory[index];
  if (entry.usSize > 0) {
    Chain chain;
    if (!WalkChain(entry, 0, &chain)) {
      MsgLogError(kTag, "Can not delete file 0x%X: its chain is broken.", entry.ucFileId);
      return false;
    }
    ReleaseClusters(chain, 0);
  }
  return RemoveDirEntry(index);
}

bool CFAT8Volume::DeleteFile(uint8_t ucFileId) {
  const int index = FindEntry(ucFileId);
  if (index < 0 || !m_bMounted) return false;
  return Transact([&] { return DeleteEntry(static_cast<size_t>(index)); });
}

bool CFAT8Volume::CloseFile(CFAT8File* pFile) {
  if (pFile == nullptr || pFile->m_pVolume != this) return false;
  delete pFile;
  return true;
}

// Gives the entry at index a new size, taking or freeing clusters at the end
// of its chain; run inside Transact.
bool CFAT8Volume::ResizeEntry(size_t index, uint16_t usSize) {
  FAT8_DIR_ENTRY entry = m_Meta.directory[index];
  if (entry.usSize == usSize) return true;
  if (usSize / m_Meta.header.ucClusterSize > 254) return false;
  const uint32_t ulNew = ClustersFor(usSize);
  // A chain may run on past what the size needs (left so by an interrupted
  // write-back): those clusters are used before new ones are taken. A file
  // that keeps its number of clusters keeps its chain.
  Chain chain;
  if (entry.usSize > 0 && !WalkChain(entry, 0, &chain)) {
    MsgLogError(kTag, "The chain of file 0x%X is broken.", entry.ucFileId);
    return false;
  }
  if (ulNew < chain.size()) {
    if (ulNew == 0) {
      entry.ucFirstCluster = FAT8_NO_CLUSTER;
    } else {
      m_Meta.fat[chain[ulNew - 1]] = FAT8_END_OF_CHAIN;
    }
    ReleaseClusters(chain, ulNew);
  } else if (ulNew > chain.size()) {
    const uint32_t ulNeed = ulNew - static_cast<uint32_t>(chain.size());
    if (m_Meta.header.ucFreeCount < ulNeed || !SettlePendingFrees() ||
        !TakeClusters(ulNeed, &entry.ucFirstCluster, chain.empty() ? FAT8_END_OF_CHAIN : chain.back())) {
      return false;
    }
  }
  entry.usSize = usSize;
  m_Meta.directory[index] = entry;
  m_bDirty = true;
  return true;
}

bool CFAT8Volume::SetFileSize(CFAT8File* pFile, uint16_t usSize) {
  if (pFile == nullptr || !m_bMounted) return false;
  const int index = FindEntry(pFile->GetFileId());
  if (index < 0 || !Transact([&] { return ResizeEntry(static_cast<size_t>(index), usSize); })) return false;
  pFile->TakeEntry(m_Meta.directory[static_cast<size_t>(index)]);
  return true;
}

// Puts the token's current bytes of a whole file into the daemon's cache,
// after a write that did not move the whole file or did not complete: the
// cache keeps one byte string per file, so it is refreshed or it would lie.
bool CFAT8Volume::RefreshCacheEntry(const FAT8_DIR_ENTRY& entry) {
  if (entry.usSize == 0) return true;
  const uint32_t ulCount = ClustersFor(entry.usSize);
  Chain chain;
  if (!WalkChain(entry, ulCount, &chain)) return false;
  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  // File bytes of the private volume are key material.
  WipedBuffer content(ulCount * ulClusterSize);
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!ReadExact(FAT8_DATA_OFFSET + chain[i] * ulClusterSize, ulClusterSize, &content[i * ulClusterSize])) {
      return false;
    }
  }
  return m_pRealFile->CacheWrite(m_ucRealFileIndex, entry.ucFileId, entry.usSize, content.Data(),
                                 CACHE_MODE_REPLACE);
}

bool CFAT8Volume::ReadFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, uint8_t* pBuffer,
                           uint16_t* pusGot) {
  *pusGot = 0;
  if (uint32_t{usOffset} + usLength > entry.usSize || m_Meta.header.ucClusterSize == 0) return false;
  if (usLength == 0) return true;

  // Only whole files are cached, and only an answer of exactly the file's
  // length is taken; another one is replaced after the token read.
  const bool bWholeFile = usOffset == 0 && usLength == entry.usSize;
  bool bCacheWrong = false;
  if (bWholeFile) {
    uint16_t usCached = 0;
    if (m_pRealFile->CacheRead(m_ucRealFileIndex, entry.ucFileId, usLength, &usCached, pBuffer)) {
      if (usCached == usLength) {
        *pusGot = usLength;
        return true;
      }
      bCacheWrong = true;
    }
  }

  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  const uint32_t ulFirst = usOffset / ulClusterSize;
  const uint32_t ulLast = ClustersFor(uint32_t{usOffset} + usLength);
  Chain chain;
  if (!WalkChain(entry, ulLast, &chain)) {
    MsgLogError(kTag, "The chain of file 0x%X is broken.", entry.ucFileId);
    return false;
  }
  // One token read per run of consecutively numbered clusters.
  WipedBuffer clusters((ulLast - ulFirst) * ulClusterSize);
  for (uint32_t i = ulFirst; i < ulLast;) {
    uint32_t j = i + 1;
    while (j < ulLast && chain[j] == chain[j - 1] + 1) ++j;
    if (!ReadExact(FAT8_DATA_OFFSET + chain[i] * ulClusterSize, (j - i) * ulClusterSize,
                   &clusters[(i - ulFirst) * ulClusterSize])) {
      return false;
    }
    i = j;
  }
  std::memcpy(pBuffer, &clusters[usOffset % ulClusterSize], usLength);
  *pusGot = usLength;
  return !bWholeFile || m_pRealFile->CacheWrite(m_ucRealFileIndex, entry.ucFileId, usLength, pBuffer,
                                                bCacheWrong ? CACHE_MODE_REPLACE : CACHE_MODE_KEEP);
}

bool CFAT8Volume::WriteFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, const uint8_t* pData,
                            uint16_t* pusPut) {
  *pusPut = 0;
  if (usLength == 0) return true;
  if (uint32_t{usOffset} + usLength > entry.usSize || m_Meta.header.ucClusterSize == 0) return false;

  const uint32_t ulClusterSize = m_Meta.header.ucClusterSize;
  const uint32_t ulEnd = uint32_t{usOffset} + usLength;
  const uint32_t ulLast = ClustersFor(ulEnd);
  Chain chain;
  if (!WalkChain(entry, ulLast, &chain)) {
    MsgLogError(kTag, "The chain of file 0x%X is broken.", entry.ucFileId);
    return false;
  }
  // One token write per run of consecutively numbered clusters, the last run
  // first: a directory whose entries moved up after a deletion, interrupted
  // between two runs, then holds no entry twice.
  struct Run {
    uint32_t ulFrom;  // file bytes [ulFrom, ulTo)
    uint32_t ulTo;
    uint8_t ucCluster;  // the cluster that holds ulFrom
  };
  std::vector<Run> runs;
  for (uint32_t i = usOffset / ulClusterSize; i < ulLast;) {
    uint32_t j = i + 1;
    while (j < ulLast && chain[j] == chain[j - 1] + 1) ++j;
    runs.push_back(Run{std::max<uint32_t>(usOffset, i * ulClusterSize), std::min(ulEnd, j * ulClusterSize), chain[i]});
    i = j;
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const uint32_t ulAt = FAT8_DATA_OFFSET + run->ucCluster * ulClusterSize + run->ulFrom % ulClusterSize;
    if (!WriteExact(ulAt, run->ulTo - run->ulFrom, pData + (run->ulFrom - usOffset))) {
      RefreshCacheEntry(entry);
      return false;
    }
  }
  *pusPut = usLength;
  if (usOffset != 0 || usLength != entry.usSize) return RefreshCacheEntry(entry);
  return m_pRealFile->CacheWrite(m_ucRealFileIndex, entry.ucFileId, usLength, pData, CACHE_MODE_REPLACE);
}

// ----------------------------------------------------------------- reloads

bool CFAT8Volume::ReloadHeader() {
  FAT8_HEADER header{};
  if (!m_bMounted || !ReadHeaderFromToken(&header) || !IsUsableHeader(header)) return false;
  m_Meta.header = header;
  return true;
}

bool CFAT8Volume::ReloadFAT() {
  std::array<uint8_t, FAT8_FAT_SIZE> fat;
  if (!m_bMounted || !ReadExact(FAT8_FAT_OFFSET, FAT8_FAT_SIZE, fat.data()) || fat[0] == FAT8_FREE) return false;
  m_Meta.fat = fat;
  m_TokenFat = fat;
  return true;
}

bool CFAT8Volume::ReloadFDT() {
  std::vector<FAT8_DIR_ENTRY> directory;
  if (!m_bMounted || !ReadDirectory(m_Meta.header.ucEntryCount, &directory)) return false;
  m_Meta.directory = std::move(directory);
  m_ucTokenEntryCount = m_Meta.header.ucEntryCount;
  m_TokenDirectory = m_Meta.directory;
  m_bTokenDirectoryKnown = true;
  return true;
}

// ------------------------------------------------------------- header bytes

uint8_t CFAT8Volume::GetPinFlags() const {
  constexpr uint8_t kPinStateBits =
      FAT8_PIN_USER_NOT_INITIALIZED | FAT8_PIN_USER_TO_BE_CHANGED | FAT8_PIN_SO_TO_BE_CHANGED;
  const uint8_t ucFlags = m_Meta.header.ucPinFlags;
  return (ucFlags & ~kPinStateBits) == 0 ? ucFlags : 0;
}

// One byte goes to the token, so counters held for the next write-back are
// never committed ahead of the allocation table and directory they describe.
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
