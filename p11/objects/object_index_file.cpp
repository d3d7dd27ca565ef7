#include "p11/objects/object_index_file.h"

#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"

namespace {

// Part 0's rows of an object whose class is not known yet; 0 for an unknown
// version.
uint32_t RowsOfVersion(uint32_t ulFSType) {
  switch (ulFSType) {
    case FAT8_VERSION_2_2: return OBJ_FILE_ULONG_SIZE;
    case FAT8_VERSION_3_1:
    case FAT8_VERSION_3_2: return OBJ_FILE_ULONG_SIZE + 2;
    default: return 0;
  }
}

// The id list the two extra rows of a DSA or Diffie-Hellman key on
// 0x02020354 hide: at least five ids from the assumed start, where the
// file's own id stands third instead of first.
constexpr uint32_t kShiftedRows = 2;
constexpr uint32_t kMinIdsBeforeShift = 5;
// The index file's own, part 1's and part 2's.
constexpr uint32_t kMinIds = 3;

}  // namespace

bool CObjectIndexFile::ReadClass(CK_OBJECT_CLASS* pClass) const {
  if (m_pContents == nullptr || m_ulLength < OBJ_FILE_ULONG_SIZE) return false;
  *pClass = GetU32LE(m_pContents);
  return true;
}

bool CObjectIndexFile::SplitAfterRows(uint32_t ulRowsLength) {
  if (m_pContents == nullptr || m_ulLength < ulRowsLength) return false;
  m_ulIdCount = m_ulLength - ulRowsLength;
  return true;
}

bool CObjectIndexFile::SplitByVersion(uint32_t ulFSType, uint8_t ucOwnId) {
  const uint32_t ulRows = RowsOfVersion(ulFSType);
  if (m_pContents == nullptr || ulRows == 0 || m_ulLength <= ulRows) return false;
  uint32_t ulIds = m_ulLength - ulRows;
  const uint8_t* pIds = m_pContents + ulRows;
  if (ulIds >= kMinIdsBeforeShift && pIds[0] != ucOwnId && pIds[kShiftedRows] == ucOwnId) ulIds -= kShiftedRows;
  if (ulIds < kMinIds || m_pContents[m_ulLength - ulIds] != ucOwnId) return false;
  m_ulIdCount = ulIds;
  return true;
}
