// CObjectBase: rebuilding a token object from its index file, the loader the
// object classes' LoadTokenObject share.
#include <cstring>
#include <vector>

#include "p11/objects/object_base.h"
#include "p11/objects/object_index_file.h"
#include "p11/objects/object_storage.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

// Checks the index file's id list against the object's part count and copies it into m_fID. Only
// the first PartCount() ids are used, and any extra ids are ignored. Each id must be at least 2
// and appear once, and part 0's id must be ucIndexFileId. A part file missing from the volume is
// logged but not refused; only its found flag is cleared. Example: with three parts, ids {7, 9, 9}
// fail at part 2 as a duplicate.
bool CObjectBase::TakeFileIds(uint8_t ucIndexFileId, const uint8_t* pIds, uint32_t ulCount) {
  const uint32_t ulParts = PartCount();
  if (ulCount < ulParts) {
    MsgLogError(kTag, "%s: the index file lists %u files, the object has %u parts", m_strName.c_str(), ulCount,
                ulParts);
    return false;
  }
  // One flag per possible byte value, so duplicates are found in a single pass.
  bool bSeen[256] = {};
  for (uint32_t p = 0; p < ulParts; ++p) {
    const uint8_t ucId = pIds[p];
    if (ucId < 2 || bSeen[ucId] || (p == 0 && ucId != ucIndexFileId)) {
      MsgLogError(kTag, "%s: the index file 0x%X lists the file id 0x%X for part %u", m_strName.c_str(),
                  ucIndexFileId, ucId, p);
      return false;
    }
    bSeen[ucId] = true;
  }
  for (uint32_t p = 0; p < ulParts; ++p) {
    m_fID[p] = pIds[p];
    // Part 0 is the index file itself, which the caller already holds, so it counts as found
    // without asking the token.
    m_bPartFileFound[p] = p == 0 || m_pToken->IsObjectPartFile(pIds[p]);
    if (!m_bPartFileFound[p])
      MsgLogError(kTag, "%s: its part file 0x%X is not on the volume; the id is not the object's", m_strName.c_str(),
                  pIds[p]);
  }
  m_fIDCount = ulParts;
  return true;
}

// Tells whether these index-file bytes match what this object loaded: part 0's rows byte for byte,
// and its first m_fIDCount ids. The split uses the length of the stored rows. It is false before
// any load, while nothing is stored.
bool CObjectBase::IsIndexedBy(const uint8_t* pContents, uint32_t ulLength) const {
  // Part 0's rows have a fixed length.
  const uint32_t ulPartZero = static_cast<uint32_t>(m_IndexRows.size());
  CObjectIndexFile file(pContents, ulLength);
  if (ulPartZero == 0 || m_fIDCount == 0 || !file.SplitAfterRows(ulPartZero) || file.IdCount() < m_fIDCount)
    return false;
  return std::memcmp(m_IndexRows.data(), file.Rows(), ulPartZero) == 0 &&
         std::memcmp(m_fID, file.Ids(), m_fIDCount) == 0;
}

// Returns the ids listed after part 0 as this class lays it out. The result is empty when the
// class gives part 0 no length or the file is shorter than part 0.
std::vector<uint8_t> CObjectBase::ListedFileIds(const uint8_t* pContents, uint32_t ulLength) {
  const uint32_t ulPartZero = i_CalcObjectSize(0);
  CObjectIndexFile file(pContents, ulLength);
  if (ulPartZero == 0 || !file.SplitAfterRows(ulPartZero)) return {};
  return std::vector<uint8_t>(file.Ids(), file.Ids() + file.IdCount());
}

// Rebuilds the object from its index file in this order: take the part ids, optionally read part
// 2, decode part 0's rows and keep them for IsIndexedBy, optionally decode part 2, and mark every
// part clean with only part 0 loaded. Then it loads part 1 and each higher part whose bit is set
// in ulEagerParts. Example: ulEagerParts 0x8 loads part 3 as well.
CK_RV CObjectBase::LoadFromIndexFile(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength,
                                     const LoadSteps& steps, uint32_t ulEagerParts) {
  if (m_pToken == nullptr || pContents == nullptr) return CKR_GENERAL_ERROR;
  if (!InitObject()) {
    MsgLogError(kTag, "InitObject() failed!");
    return CKR_GENERAL_ERROR;
  }
  // Part 0 holds fixed-length rows only: its length does not depend on the
  // values.
  CObjectIndexFile file(pContents, ulLength);
  const uint32_t ulPartZero = i_CalcObjectSize(0);
  if (ulPartZero == 0 || !file.SplitAfterRows(ulPartZero)) {
    MsgLogError(kTag, "%s: the index file is shorter than its part 0", m_strName.c_str());
    return CKR_GENERAL_ERROR;
  }
  // Refuses an id list longer than OBJ_MAX_PART_FILES before any id is copied into m_fID.
  if (file.IdCount() > OBJ_MAX_PART_FILES) {
    MsgLogError(kTag, "m_fIDCount > m_fID...");
    return CKR_GENERAL_ERROR;
  }
  if (!TakeFileIds(ucIndexFileId, file.Ids(), file.IdCount())) return CKR_GENERAL_ERROR;

  WipedBuffer partTwo;
  // Part 2 is read before part 0 is decoded, so a missing or empty part 2 fails the load before
  // any attribute is taken.
  if (steps.bReadPartTwo) {
    if (m_pToken->i_GetObjFileSize(m_fID[2]) == 0) {
      MsgLogError(kTag, "CSlot::LoadTokenObject:LoadFile2Buf() invalid size!");
      return CKR_GENERAL_ERROR;
    }
    if (!m_pToken->LoadFile2Buf(partTwo, m_fID[2])) {
      MsgLogError(kTag, "CSlot::LoadTokenObject:LoadFile2Buf() failed!");
      return CKR_GENERAL_ERROR;
    }
  }
  if (!i_LoadObjFromBuf(file.Rows(), file.RowsLength(), 0)) {
    MsgLogError(kTag, "i_LoadObjFromBuf() failed!");
    return CKR_GENERAL_ERROR;
  }
  // Stored only after part 0 decodes, so IsIndexedBy can compare a later read of the index file
  // against it.
  m_IndexRows.assign(file.Rows(), file.Rows() + file.RowsLength());
  if (steps.bDecodePartTwo && !i_LoadObjFromBuf(partTwo.Data(), static_cast<uint32_t>(partTwo.Size()), 2)) {
    MsgLogError(kTag, "XObject::LoadTokenObject:i_LoadObjFromBuf() failed!");
    return CKR_GENERAL_ERROR;
  }
  SetPartLoaded(0, true);
  SetPartDirty(0, false);
  // Part 2 is marked not loaded here like every other part above 0, even when it was decoded
  // above.
  for (uint32_t p = 1; p < m_fIDCount; ++p) {
    SetPartLoaded(static_cast<uint8_t>(p), false);
    SetPartDirty(static_cast<uint8_t>(p), false);
  }
  if (!i_LoadWithCache(1)) return CKR_GENERAL_ERROR;
  // Bit p of ulEagerParts asks for part p. Bits 0 and 1 are never looked at, since those parts are
  // loaded already.
  for (uint32_t p = 2; p < m_fIDCount; ++p)
    if ((ulEagerParts & (1u << p)) != 0 && !i_LoadWithCache(static_cast<uint8_t>(p))) return CKR_GENERAL_ERROR;
  return CKR_OK;
}
