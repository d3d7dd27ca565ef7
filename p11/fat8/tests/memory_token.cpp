/*
 * Holds a test token's two data files, the per-slot cache and the counters, and serves them to
 * each CMemoryRealFile made over the shared token. Opening a CMemoryRealFile sets m_ucSelected on
 * the token, and reads and writes from every view act on the file the latest open selected. A
 * write first counts a change, then drops that file's cache entries, then goes out in card-sized
 * pieces. Each piece is counted against the failure FailWrite armed, and that failure can also
 * pull the token until Reinsert. Cache reads and writes go straight to the shared map, keyed by
 * file index and file id.
 */
#include "p11/fat8/tests/memory_token.h"

#include <algorithm>
#include <cstring>
#include <iterator>


// Each data file starts filled with one fixed non-zero byte, a different byte for each file.
CMemoryToken::CMemoryToken(uint32_t ulPublicSize, uint32_t ulPrivateSize) {
  m_Files[REAL_FILE_PUBLIC].assign(ulPublicSize, 0xA5);
  m_Files[REAL_FILE_PRIVATE].assign(ulPrivateSize, 0x5A);
}

// A miss answers an empty vector, and a hit answers exactly ulLength bytes. A 10-byte entry read
// with ulLength 16 gives its 10 bytes and 6 zeros; read with 4, it gives its first 4. A hit read
// with ulLength 0 also answers empty.
std::vector<uint8_t> CMemoryToken::CacheAnswer(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength) const {
  auto found = m_Cache.find({ucIndex, ulFileId});
  if (found == m_Cache.end()) return {};
  std::vector<uint8_t> answer(ulLength, 0);
  std::copy_n(found->second.begin(), std::min<size_t>(ulLength, found->second.size()), answer.begin());
  return answer;
}

uint32_t CMemoryToken::ChangesTo(uint8_t ucIndex) const {
  const auto found = m_Changes.find(ucIndex);
  return found != m_Changes.end() ? found->second : 0;
}

bool CMemoryToken::HasCacheEntry(uint8_t ucIndex, uint32_t ulFileId) const {
  return m_Cache.count({ucIndex, ulFileId}) != 0;
}

void CMemoryToken::SetCacheEntry(uint8_t ucIndex, uint32_t ulFileId, std::vector<uint8_t> bytes) {
  m_Cache[{ucIndex, ulFileId}] = std::move(bytes);
}

// The count restarts so that k counts from the next card write. The count runs on past k, so only
// that one card write fails.
void CMemoryToken::FailWrite(uint32_t k, bool bPull, WriteStage stage) {
  m_ulWritesSeen = 0;
  m_ulFailAt = k;
  m_bPull = bPull;
  m_FailStage = stage;
}

// Clears both the pull and any armed failure; m_ulWritesSeen is left as it stands.
void CMemoryToken::Reinsert() {
  m_bPulled = false;
  m_ulFailAt = 0;
}

// With m_ulFailAt at 0, the pre-incremented count never matches until it wraps, so no write fails.
// On the match with bPull set, the token is gone and the whole cache is forgotten before the
// caller learns of the failure.
bool CMemoryToken::CountWrite() {
  if (++m_ulWritesSeen != m_ulFailAt) return true;
  if (m_bPull) {
    m_bPulled = true;
    ForgetCache();
  }
  return false;
}

// erase returns the entry after the erased one, so the loop steps either by erase or by std::next
// and never through an erased iterator.
void CMemoryToken::DropCache(uint8_t ucIndex) {
  for (auto entry = m_Cache.begin(); entry != m_Cache.end();) {
    entry = entry->first.first == ucIndex ? m_Cache.erase(entry) : std::next(entry);
  }
}

// The change is counted before the gone check, so a write to a pulled token still moves that
// file's change count.
bool CMemoryToken::Write(uint32_t ulOffset, uint32_t ulLength, const uint8_t* pData) {
  CountChange(m_ucSelected);
  if (Gone()) return false;
  // Entries are dropped before any piece is sent, so even a write that fails on its first card
  // write leaves the file with no cache entries.
  DropCache(m_ucSelected);
  std::vector<uint8_t>& file = File(m_ucSelected);
  // Pieces start at ulOffset and go in order: 500 bytes go out as 224, 224 and 52. A zero length
  // sends no piece and returns true, after the change count and the cache drop.
  for (uint32_t ulDone = 0; ulDone < ulLength; ulDone += kCardWriteSize) {
    const uint32_t ulPiece = std::min(kCardWriteSize, ulLength - ulDone);
    const bool bOk = CountWrite();
    // A kSend failure stops before the piece's bytes land. A kStatus failure lets them land and be
    // counted in m_ulWrites, then fails.
    if (!bOk && m_FailStage == WriteStage::kSend) return false;
    std::memcpy(file.data() + ulOffset + ulDone, pData + ulDone, ulPiece);
    ++m_ulWrites;
    if (!bOk) return false;
  }
  return true;
}

// Selecting on the shared token changes which file the reads and writes of every view over the
// token act on. A pulled token leaves both the selection and the size as they were.
bool CMemoryRealFile::OpenRealFile() {
  uint8_t ucIndex = 0;
  GetRealFileIndex(&ucIndex);
  if (m_Token.Gone()) return false;
  m_Token.m_ucSelected = ucIndex;
  SetRealFileSize(static_cast<uint32_t>(m_Token.File(ucIndex).size()));
  return true;
}

bool CMemoryRealFile::Read(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulGot, uint8_t* pBuffer) {
  *pulGot = 0;
  if (m_Token.Gone()) return false;
  std::vector<uint8_t>& file = m_Token.File(m_Token.m_ucSelected);
  // The sum is taken in 64 bits so an offset near 2^32 cannot wrap past the size check: 0xFFFFFFF0
  // plus 0x20 stays above any size here rather than becoming 0x10.
  if (uint64_t{ulOffset} + ulLength > file.size()) {
    ++m_Token.m_ulOutOfRange;
    return false;
  }
  ++m_Token.m_ulReads;
  std::memcpy(pBuffer, file.data() + ulOffset, ulLength);
  *pulGot = ulLength;
  return true;
}

bool CMemoryRealFile::Write(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulPut, const uint8_t* pData) {
  *pulPut = 0;
  // A write out of range still counts a change, as every write that reaches the token does. On a
  // pulled token this check is skipped, and the token's Write counts the change and fails.
  if (!m_Token.Gone() && uint64_t{ulOffset} + ulLength > m_Token.File(m_Token.m_ucSelected).size()) {
    m_Token.CountChange(m_Token.m_ucSelected);
    ++m_Token.m_ulOutOfRange;
    return false;
  }
  if (!m_Token.Write(ulOffset, ulLength, pData)) return false;
  *pulPut = ulLength;
  return true;
}

// The daemon keeps nothing of the private data file in its cache.
bool CMemoryRealFile::CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot,
                                uint8_t* pBuffer) {
  *pusGot = 0;
  // The private file is never answered from the cache, so its reads always go to the file.
  if (m_Token.Gone() || ucIndex == REAL_FILE_PRIVATE) return false;
  const std::vector<uint8_t> answer = m_Token.CacheAnswer(ucIndex, ulFileId, ulLength);
  if (answer.empty()) return false;
  ++m_Token.m_ulCacheHits;
  std::copy(answer.begin(), answer.end(), pBuffer);
  *pusGot = static_cast<uint16_t>(answer.size());
  return true;
}

// As the daemon: an empty file is an entry too.
bool CMemoryRealFile::CacheWrite(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, const uint8_t* pData,
                                 CacheMode mode) {
  if (m_Token.Gone()) return false;
  // For the private file this reports success but stores nothing, so a later CacheRead of it still
  // misses.
  if (ucIndex == REAL_FILE_PRIVATE) return true;
  const bool bExists = m_Token.HasCacheEntry(ucIndex, ulFileId);
  // kReplace overwrites an entry; any other mode only adds an entry where none exists. A ulLength
  // of 0 stores an empty entry, which HasCacheEntry then finds.
  if (mode == CacheMode::kReplace || !bExists) {
    m_Token.SetCacheEntry(ucIndex, ulFileId, std::vector<uint8_t>(pData, pData + ulLength));
  }
  return true;
}
