/*
 * Edits a formatted FAT8 image in memory through plain byte access. The header is copied out of
 * and back to FAT8_HEADER_OFFSET, the FAT holds one byte per cluster, and the directory is the
 * entry array laid over the chain that starts at cluster 0. Each public operation reads the whole
 * directory into a vector, changes it, and writes it back through SetDirectory, which also sets
 * the header's entry count. Clusters come only from LowestFree, and Take and Release keep the
 * header's free count in step with each FAT byte they set.
 */
#include "p11/fat8/tests/fat8_lowest_free_writer.h"

#include <algorithm>
#include <cstring>

CLowestFreeWriter::CLowestFreeWriter(std::vector<uint8_t>& image) : m_Image(image) {}

FAT8_HEADER CLowestFreeWriter::Header() const {
  FAT8_HEADER header;
  std::memcpy(&header, m_Image.data() + FAT8_HEADER_OFFSET, sizeof header);
  return header;
}

void CLowestFreeWriter::SetHeader(const FAT8_HEADER& header) {
  std::memcpy(m_Image.data() + FAT8_HEADER_OFFSET, &header, sizeof header);
}

uint8_t& CLowestFreeWriter::Fat(uint32_t ucCluster) { return m_Image[FAT8_FAT_OFFSET + ucCluster]; }

// This rounds up: 20 bytes at 16 a cluster give (20 + 15) / 16 = 2, and 0 bytes give 0.
uint32_t CLowestFreeWriter::ClustersFor(uint32_t ulBytes) const {
  return (ulBytes + ClusterSize() - 1) / ClusterSize();
}

std::vector<uint8_t> CLowestFreeWriter::ChainFrom(uint8_t ucFirst) const {
  std::vector<uint8_t> chain;
  // The 256 cap ends the walk when the FAT links loop.
  for (uint32_t c = ucFirst; c != FAT8_END_OF_CHAIN && chain.size() < 256; c = m_Image[FAT8_FAT_OFFSET + c])
    chain.push_back(static_cast<uint8_t>(c));
  return chain;
}

std::vector<FAT8_DIR_ENTRY> CLowestFreeWriter::Directory() const {
  std::vector<FAT8_DIR_ENTRY> directory(Header().ucEntryCount);
  auto* pBytes = reinterpret_cast<uint8_t*>(directory.data());
  const std::vector<uint8_t> chain = ChainFrom(0);
  // Byte b lies in chain[b / cluster size] at offset b % cluster size, so at 16 a cluster, byte 20
  // is byte 4 of the chain's second cluster. Entry 0, the directory's own, is included.
  for (size_t b = 0; b < directory.size() * sizeof(FAT8_DIR_ENTRY); ++b)
    pBytes[b] = m_Image[FAT8_DATA_OFFSET + chain[b / ClusterSize()] * ClusterSize() + b % ClusterSize()];
  return directory;
}

// The directory's chain must already have room for the entries.
void CLowestFreeWriter::SetDirectory(const std::vector<FAT8_DIR_ENTRY>& directory) {
  const auto* pBytes = reinterpret_cast<const uint8_t*>(directory.data());
  const std::vector<uint8_t> chain = ChainFrom(0);
  // Bytes past the new end keep their old values; only the entry count marks where the directory
  // stops.
  for (size_t b = 0; b < directory.size() * sizeof(FAT8_DIR_ENTRY); ++b)
    m_Image[FAT8_DATA_OFFSET + chain[b / ClusterSize()] * ClusterSize() + b % ClusterSize()] = pBytes[b];
  FAT8_HEADER header = Header();
  header.ucEntryCount = static_cast<uint8_t>(directory.size());
  SetHeader(header);
}

uint8_t CLowestFreeWriter::LowestFree(uint32_t ucFrom) const {
  // The search starts at 1 at least, so cluster 0, the directory's head, is never handed out, and
  // 0 can mean that none is free.
  for (uint32_t c = std::max<uint32_t>(ucFrom, 1); c < Header().ucClusterCount; ++c)
    if (m_Image[FAT8_FAT_OFFSET + c] == FAT8_FREE) return static_cast<uint8_t>(c);
  return 0;
}

void CLowestFreeWriter::Take(uint8_t ucCluster) {
  Fat(ucCluster) = FAT8_END_OF_CHAIN;
  FAT8_HEADER header = Header();
  --header.ucFreeCount;
  SetHeader(header);
}

void CLowestFreeWriter::Release(uint8_t ucCluster) {
  Fat(ucCluster) = FAT8_FREE;
  FAT8_HEADER header = Header();
  ++header.ucFreeCount;
  SetHeader(header);
}

bool CLowestFreeWriter::Create(uint8_t ucFileId, uint8_t ucAttribute) {
  std::vector<FAT8_DIR_ENTRY> directory = Directory();
  // Id 0 is the directory's own entry, so it is refused just like an id already listed.
  if (ucFileId == 0 || std::any_of(directory.begin(), directory.end(),
                                   [&](const FAT8_DIR_ENTRY& e) { return e.ucFileId == ucFileId; }))
    return false;
  const size_t n = directory.size();
  // The directory grows only when the extra entry crosses a cluster boundary. With 5-byte entries
  // at 16 a cluster, 3 entries take 15 bytes in one cluster, and a fourth makes 20 bytes, so two
  // clusters.
  if (ClustersFor(static_cast<uint32_t>((n + 1) * sizeof(FAT8_DIR_ENTRY))) >
      ClustersFor(static_cast<uint32_t>(n * sizeof(FAT8_DIR_ENTRY)))) {
    const uint8_t ucCluster = LowestFree(1);
    if (Header().ucFreeCount == 0 || ucCluster == 0) return false;
    const uint8_t ucLast = ChainFrom(0).back();
    Take(ucCluster);
    Fat(ucLast) = ucCluster;
  }
  directory.push_back(FAT8_DIR_ENTRY{ucFileId, FAT8_NO_CLUSTER, 0, ucAttribute});
  SetDirectory(directory);
  return true;
}

bool CLowestFreeWriter::SetSize(FAT8_DIR_ENTRY* pEntry, uint16_t usSize) {
  // The size, not the first cluster, decides whether a chain exists, because 254 may be a real
  // first cluster or the no-cluster mark.
  std::vector<uint8_t> chain = pEntry->usSize != 0 ? ChainFrom(pEntry->ucFirstCluster) : std::vector<uint8_t>{};
  if (usSize == 0) {
    for (uint8_t c : chain) Release(c);
    pEntry->ucFirstCluster = FAT8_NO_CLUSTER;
    pEntry->usSize = 0;
    return true;
  }
  if (usSize / ClusterSize() > 254) return false;
  const uint32_t ulOld = static_cast<uint32_t>(chain.size());
  const uint32_t ulNew = ClustersFor(usSize);
  if (ulNew < ulOld) {
    for (uint32_t k = ulNew; k < ulOld; ++k) Release(chain[k]);
    Fat(chain[ulNew - 1]) = FAT8_END_OF_CHAIN;
  }
  uint32_t ulNeed = ulNew > ulOld ? ulNew - ulOld : 0;
  // The free count is checked before any cluster is taken, so this refusal takes none.
  if (Header().ucFreeCount < ulNeed) return false;
  if (ulNeed > 0 && chain.empty()) {
    const uint8_t ucFirst = LowestFree(1);
    if (ucFirst == 0) return false;
    Take(ucFirst);
    pEntry->ucFirstCluster = ucFirst;
    chain.push_back(ucFirst);
    --ulNeed;
  }
  // The first further cluster is searched from 1, each next one from the
  // cluster taken before it.
  uint32_t ulFrom = 1;
  while (ulNeed-- > 0) {
    const uint8_t ucCluster = LowestFree(ulFrom);
    if (ucCluster == 0) return false;
    Take(ucCluster);
    Fat(chain.back()) = ucCluster;
    chain.push_back(ucCluster);
    ulFrom = ucCluster;
  }
  pEntry->usSize = usSize;
  return true;
}

bool CLowestFreeWriter::Write(uint8_t ucFileId, const std::vector<uint8_t>& bytes) {
  std::vector<FAT8_DIR_ENTRY> directory = Directory();
  auto entry = std::find_if(directory.begin(), directory.end(),
                            [&](const FAT8_DIR_ENTRY& e) { return e.ucFileId == ucFileId; });
  if (ucFileId == 0 || entry == directory.end() || bytes.size() > 0xFFFF) return false;
  const bool bSized = SetSize(&*entry, static_cast<uint16_t>(bytes.size()));
  // The directory is written back even when sizing fails. A first cluster that SetSize set is then
  // recorded while the old size stays.
  SetDirectory(directory);
  if (!bSized) return false;
  if (bytes.empty()) return true;
  const std::vector<uint8_t> chain = ChainFrom(entry->ucFirstCluster);
  // Only the first bytes.size() bytes of the chain change; the rest of the last cluster keeps its
  // old bytes.
  for (size_t b = 0; b < bytes.size(); ++b)
    m_Image[FAT8_DATA_OFFSET + chain[b / ClusterSize()] * ClusterSize() + b % ClusterSize()] = bytes[b];
  return true;
}

bool CLowestFreeWriter::Delete(uint8_t ucFileId) {
  std::vector<FAT8_DIR_ENTRY> directory = Directory();
  auto entry = std::find_if(directory.begin(), directory.end(),
                            [&](const FAT8_DIR_ENTRY& e) { return e.ucFileId == ucFileId; });
  if (ucFileId == 0 || entry == directory.end()) return false;
  if (entry->usSize != 0)
    for (uint8_t c : ChainFrom(entry->ucFirstCluster)) Release(c);
  const size_t n = directory.size();
  directory.erase(entry);
  SetDirectory(directory);
  // Entries after the removed one shift down. The directory always keeps a cluster for its own
  // entry, so when it loses one it had at least two, and chain[size - 2] exists. For example, 4
  // entries take 20 bytes in two clusters and 3 take 15 in one.
  if (ClustersFor(static_cast<uint32_t>((n - 1) * sizeof(FAT8_DIR_ENTRY))) <
      ClustersFor(static_cast<uint32_t>(n * sizeof(FAT8_DIR_ENTRY)))) {
    const std::vector<uint8_t> chain = ChainFrom(0);
    Release(chain.back());
    Fat(chain[chain.size() - 2]) = FAT8_END_OF_CHAIN;
  }
  return true;
}

bool CLowestFreeWriter::Add(uint8_t ucFileId, uint8_t ucAttribute, const std::vector<uint8_t>& bytes) {
  // When Write fails, the created entry stays.
  return Create(ucFileId, ucAttribute) && Write(ucFileId, bytes);
}
