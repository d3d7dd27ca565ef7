// CObjectBase: an object's part files on the token (token_object_records.h):
// encoding and decoding one part, creating, writing and deleting the files,
// and saving an object with the link to its key container.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "p11/fat8/fat8_volume.h"
#include "p11/objects/attribute_rules.h"
#include "p11/objects/container_name.h"
#include "p11/objects/object_base.h"
#include "p11/objects/object_storage.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTagIn = "P11_IN";
const char* const kTagOut = "P11_OUT";

// The bytes a row takes in its file, apart from a variable row's value.
uint32_t FieldSize(uint32_t ulType, uint8_t ucStoredLength) {
  if (ulType == CKA_CONTAINER_NAME) return OBJ_FILE_CONTAINER_SIZE;
  if (AttributeKindOf(ulType) == AttrKind::kULong) return OBJ_FILE_ULONG_SIZE;
  if (ucStoredLength == OBJ_ATTR_VARIABLE) return OBJ_FILE_LENGTH_SIZE;
  return ucStoredLength;
}
uint32_t FieldSize(const OBJ_ATTR_TEMPLATE& row) { return FieldSize(row.ulType, row.ucStoredLength); }

bool IsVariable(uint32_t ulType, uint8_t ucStoredLength) {
  return ulType != CKA_CONTAINER_NAME && AttributeKindOf(ulType) != AttrKind::kULong &&
         ucStoredLength == OBJ_ATTR_VARIABLE;
}
bool IsVariable(const OBJ_ATTR_TEMPLATE& row) { return IsVariable(row.ulType, row.ucStoredLength); }

// A decoded value and the attribute it is for.
struct Decoded {
  CObjAttr* pAttr;
  CObjAttr value;
};

}  // namespace

uint32_t CObjectBase::i_CalcObjectSize(uint8_t ucPart) {
  uint64_t ullSize = 0;
  for (uint32_t i = 0; i < m_ulTemplateCount; ++i) {
    const OBJ_ATTR_TEMPLATE& row = m_pTemplate[i];
    if (row.ucPart != ucPart) continue;
    const CObjAttr* pAttr = FindAttr(row.ulType);
    if (pAttr == nullptr) {
      MsgLogError(kTagOut, "CObjectBase::i_CalcObjectSize() template error!");
      return 0;
    }
    ullSize += FieldSize(row);
    if (IsVariable(row)) ullSize += pAttr->GetValueLen();
  }
  return static_cast<uint32_t>(std::min<uint64_t>(ullSize, UINT32_MAX));
}

bool CObjectBase::i_SaveObjToBuf(uint8_t* pBuffer, uint8_t ucPart) {
  uint8_t* p = pBuffer;
  for (uint32_t i = 0; i < m_ulTemplateCount; ++i) {
    const OBJ_ATTR_TEMPLATE& row = m_pTemplate[i];
    if (row.ucPart != ucPart) continue;
    const CObjAttr* pAttr = FindAttr(row.ulType);
    if (pAttr == nullptr) {
      MsgLogError(kTagOut, "i_SaveObjToBuf() template error!");
      return false;
    }
    const uint32_t ulLength = pAttr->GetValueLen();
    if (row.ulType == CKA_CONTAINER_NAME) {
      uint8_t ucFileId = 0;
      const std::string name = ContainerNameText(*pAttr);
      if (name.empty() || m_pToken == nullptr || !m_pToken->FindContainer(name, &ucFileId)) {
        MsgLogError(kTagIn, "the object's container is not on the token!");
        return false;
      }
      *p++ = ucFileId;
    } else if (IsVariable(row)) {
      PutU32LE(p, ulLength);
      p += OBJ_FILE_LENGTH_SIZE;
      if (ulLength != 0) std::memcpy(p, pAttr->GetValuePtr(), ulLength);
      p += ulLength;
    } else {
      // Values are checked for their size when they are set: a fixed value
      // never exceeds its field, and one shorter is zero-filled.
      const uint32_t ulField = FieldSize(row);
      if (ulLength > ulField) {
        MsgLogError(kTagIn, "error, length is not unique!");
        return false;
      }
      if (ulLength != 0) std::memcpy(p, pAttr->GetValuePtr(), ulLength);
      p += ulField;
    }
  }
  return true;
}

bool CObjectBase::i_LoadObjFromBuf(const uint8_t* pBuffer, uint32_t ulLength, uint8_t ucPart) {
  std::vector<StoredRow> rows;
  try {
    for (uint32_t i = 0; i < m_ulTemplateCount; ++i)
      if (m_pTemplate[i].ucPart == ucPart) rows.push_back({m_pTemplate[i].ulType, m_pTemplate[i].ucStoredLength});
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!DecodeRows(rows.data(), rows.size(), pBuffer, ulLength)) return false;
  SetPartDirty(ucPart, false);
  return true;
}

bool CObjectBase::DecodeRows(const StoredRow* pRows, size_t count, const uint8_t* pBuffer, uint32_t ulLength) try {
  std::vector<Decoded> decoded;
  uint32_t ulAt = 0;
  for (size_t i = 0; i < count && ulAt < ulLength; ++i) {
    const StoredRow& row = pRows[i];
    CObjAttr* pAttr = FindAttr(row.ulType);
    if (pAttr == nullptr) {
      MsgLogError(kTagOut, "CObjectBase::i_LoadObjFromBuf() invalid attribute type!");
      return false;
    }
    const uint32_t ulLeft = ulLength - ulAt;
    const uint32_t ulField = FieldSize(row.ulType, row.ucStoredLength);
    if (ulField > ulLeft) return false;
    CObjAttr value(row.ulType);
    if (row.ulType == CKA_CONTAINER_NAME) {
      // A record naming no container leaves the name as it was.
      if (value.SetAttrVal(pAttr->GetValuePtr(), pAttr->GetValueLen()) != CKR_OK ||
          !DecodeContainerName(pBuffer[ulAt], &value))
        return false;
      ulAt += ulField;
    } else if (IsVariable(row.ulType, row.ucStoredLength)) {
      const uint32_t ulValue = GetU32LE(pBuffer + ulAt);
      if (ulValue > ulLeft - ulField) return false;
      if (value.SetAttrVal(pBuffer + ulAt + ulField, ulValue) != CKR_OK) return false;
      ulAt += ulField + ulValue;
    } else {
      // A date field of zeros holds no date: the empty value it was made with.
      const bool bNoDate = AttributeKindOf(row.ulType) == AttrKind::kDate &&
                           std::all_of(pBuffer + ulAt, pBuffer + ulAt + ulField, [](uint8_t b) { return b == 0; });
      if (value.SetAttrVal(pBuffer + ulAt, bNoDate ? 0 : ulField) != CKR_OK) return false;
      ulAt += ulField;
    }
    decoded.push_back(Decoded{pAttr, std::move(value)});
  }
  // Every row decoded: the object takes them all, and nothing below can fail.
  for (Decoded& row : decoded) row.pAttr->TakeValue(row.value);
  KeepPlaceFlags(true);
  return true;
} catch (const std::bad_alloc&) {
  MsgLogError(kTagIn, "Host Memory!");
  return false;
}

bool CObjectBase::DecodeContainerName(uint8_t ucFileId, CObjAttr* pAttr) {
  try {
    std::string name;
    const uint32_t ulFailedBefore = m_pToken != nullptr ? m_pToken->FailedCommands() : 0;
    if (m_pToken == nullptr || !m_pToken->FindContainerName(ucFileId, &name)) {
      // Records the card failed to give name nothing: the part is not read.
      if (m_pToken != nullptr && m_pToken->FailedCommands() != ulFailedBefore) return false;
      MsgLogError(kTagIn, "Object has attribute that can not be loaded!");
      return true;
    }
    return pAttr->SetAttrVal(name.c_str(), name.size() + 1) == CKR_OK;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CObjectBase::i_LoadWithCache(uint8_t ucPart) {
  if (IsPartLoaded(ucPart)) return true;
  if (m_pToken == nullptr || ucPart >= m_fIDCount) return false;
  if (m_pToken->i_GetObjFileSize(m_fID[ucPart]) == 0) {
    MsgLogError(kTagIn, "i_LoadWithCache::i_GetObjFileSize() failed!");
    return false;
  }
  WipedBuffer bytes;
  if (!m_pToken->LoadFile2Buf(bytes, m_fID[ucPart])) {
    MsgLogError(kTagIn, "LoadWithCache::i_LoadFile2Buf() failed!");
    return false;
  }
  if (!i_LoadObjFromBuf(bytes.Data(), static_cast<uint32_t>(bytes.Size()), ucPart)) return false;
  SetPartLoaded(ucPart, true);
  return true;
}

// ------------------------------------------------------------ the files

CK_RV CObjectBase::i_CreateObjFiles() {
  std::fill(std::begin(m_fID), std::end(m_fID), 0);
  m_fIDCount = 0;
  const uint32_t ulParts = PartCount();
  if (ulParts == 0 || ulParts > OBJ_MAX_PART_FILES) return CKR_GENERAL_ERROR;
  for (uint32_t p = 0; p < ulParts; ++p) {
    uint8_t ucFileId = 0;
    CK_RV rv = m_pToken->fs_GenFileID(&ucFileId);
    if (rv == CKR_OK) rv = m_pToken->fs_CreateFile(ucFileId, p == 0 ? FAT8_ATTR_OBJECT_INDEX : FAT8_ATTR_OBJECT_PART);
    if (rv != CKR_OK) {
      i_DeleteObjFiles();
      std::fill(std::begin(m_fID), std::end(m_fID), 0);
      m_fIDCount = 0;
      return rv;
    }
    m_pToken->CloseFile();
    m_fID[p] = ucFileId;
    m_bPartFileFound[p] = true;
    m_fIDCount = p + 1;
  }
  return CKR_OK;
}

CK_RV CObjectBase::i_SaveBuf2File(const uint8_t* pBuffer, uint32_t ulSize, uint8_t ucFileId) {
  CK_RV rv = m_pToken->fs_OpenFile(ucFileId);
  if (rv != CKR_OK) {
    MsgLogError(kTagIn, "OpenFile(0x%X) failed!", ucFileId);
    return rv;
  }
  rv = m_pToken->fs_WriteFile(pBuffer, static_cast<uint16_t>(ulSize));
  if (rv != CKR_OK) MsgLogError(kTagOut, "i_SaveBuf2File::WriteFile() failed");
  m_pToken->CloseFile();
  return rv;
}

CK_RV CObjectBase::i_DeleteObjFiles(bool* pbLeftWhole) {
  if (m_fIDCount == 0 || m_fID[0] == 0) return CKR_OK;
  // The index file goes first: without it the object is listed no more, and
  // a part file a failure leaves behind only takes room.
  if (m_pToken->FileExists(m_fID[0])) {
    const CK_RV rv = m_pToken->fs_DeleteFile(m_fID[0]);
    if (rv != CKR_OK) {
      MsgLogError(kTagOut, "the index file 0x%X of %s cannot be deleted", m_fID[0], m_strName.c_str());
      if (pbLeftWhole != nullptr) *pbLeftWhole = !m_pToken->LastChangeMayHaveLanded();
      return rv;
    }
  }
  // Only the part files the object was found or made with: another file
  // that took a missing part's id since is another object's.
  for (uint32_t p = 1; p < m_fIDCount; ++p)
    if (m_fID[p] != 0 && m_bPartFileFound[p] && m_pToken->IsObjectPartFile(m_fID[p]) &&
        m_pToken->fs_DeleteFile(m_fID[p]) != CKR_OK)
      MsgLogError(kTagOut, "the part file 0x%X of %s stays behind", m_fID[p], m_strName.c_str());
  return CKR_OK;
}

CK_RV CObjectBase::DeleteObjectFiles(bool* pbLeftWhole) {
  if (pbLeftWhole != nullptr) *pbLeftWhole = false;
  if (m_pToken != nullptr) return i_DeleteObjFiles(pbLeftWhole);
  if (pbLeftWhole != nullptr) *pbLeftWhole = true;
  return CKR_GENERAL_ERROR;
}

CK_RV CObjectBase::EncodePart(uint8_t ucPart, WipedBuffer* pBytes) {
  const bool bIndex = ucPart == 0;
  const uint32_t ulRows = i_CalcObjectSize(ucPart);
  if (ulRows == 0) {
    MsgLogError(kTagOut, bIndex ? "XObject::SaveObject():i_CalcObjectSize()failed!"
                                : "CObjectBase::SaveObject():i_CalcObjectSize()2 failed!");
    return CKR_GENERAL_ERROR;
  }
  const uint32_t ulIds = bIndex ? m_fIDCount : 0;
  if (ulRows > OBJ_FILE_MAX_SIZE - ulIds) {
    MsgLogError(kTagOut, "part %u of %s is too long for a file", ucPart, m_strName.c_str());
    return CKR_DEVICE_MEMORY;
  }
  if (!pBytes->Allocate(ulRows + ulIds)) {
    MsgLogError(kTagIn, "Host Memory!");
    return CKR_HOST_MEMORY;
  }
  if (!i_SaveObjToBuf(pBytes->Data(), ucPart)) {
    MsgLogError(kTagOut, bIndex ? "CObjectBase::SaveObject():i_SaveObjToBuf() failed!"
                                : "CObjectBase::SaveObject():i_SaveObjToBuf()2 failed!");
    return CKR_GENERAL_ERROR;
  }
  if (ulIds != 0) std::memcpy(pBytes->Data() + ulRows, m_fID, ulIds);
  return CKR_OK;
}

CK_RV CObjectBase::WritePart(uint8_t ucPart, const WipedBuffer& bytes) {
  const CK_RV written = i_SaveBuf2File(bytes.Data(), static_cast<uint32_t>(bytes.Size()), m_fID[ucPart]);
  if (written != CKR_OK) {
    MsgLogError(kTagOut, ucPart == 0 ? "CObjectBase::SaveObject():i_SaveBuf2File() failed!"
                                     : "CObjectBase::SaveObject():i_SaveBuf2File()2 failed!");
    return written;
  }
  SetPartDirty(ucPart, false);
  SetPartLoaded(ucPart, true);
  if (ucPart == 0) m_IndexRows.assign(bytes.Data(), bytes.Data() + (bytes.Size() - m_fIDCount));
  return CKR_OK;
}

CK_RV CObjectBase::SavePart(uint8_t ucPart) {
  WipedBuffer bytes;
  const CK_RV rv = EncodePart(ucPart, &bytes);
  return rv == CKR_OK ? WritePart(ucPart, bytes) : rv;
}

CK_RV CObjectBase::SaveChangedParts() {
  CK_RV rv = CKR_OK;
  try {
    // The dirty parts in the order they are written, the index file last.
    std::vector<uint8_t> parts;
    for (uint32_t p = 1; p < m_fIDCount; ++p)
      if (m_bDirty[p]) parts.push_back(static_cast<uint8_t>(p));
    if (m_bDirty[0]) parts.push_back(0);
    std::vector<WipedBuffer> contents(parts.size());
    std::vector<Fat8Rewrite> rewrites;
    for (size_t i = 0; rv == CKR_OK && i < parts.size(); ++i) {
      rv = EncodePart(parts[i], &contents[i]);
      if (rv == CKR_OK)
        rewrites.push_back(Fat8Rewrite{m_fID[parts[i]], contents[i].Data(), static_cast<uint16_t>(contents[i].Size())});
    }
    if (rv == CKR_OK && rewrites.size() > 1) rv = m_pToken->CheckRoomForRewrites(rewrites);
    for (size_t i = 0; rv == CKR_OK && i < parts.size(); ++i) rv = WritePart(parts[i], contents[i]);
  } catch (const std::bad_alloc&) {
    MsgLogError(kTagIn, "Host Memory!");
    rv = CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) DropUnsavedParts();
  return rv;
}

void CObjectBase::DropUnsavedParts() {
  for (uint8_t p = 0; p < OBJ_MAX_PART_FILES; ++p) {
    if (!m_bDirty[p]) continue;
    SetPartLoaded(p, false);
    SetPartDirty(p, false);
  }
}

CK_RV CObjectBase::LinkContainer(const std::string& name, bool* pbCreated, bool* pbReferenced) {
  // A default container has no record (file id 0), which an object's files
  // could not name: it gets one now.
  uint8_t ucFileId = 0;
  const bool bKnown = m_pToken->FindContainer(name, &ucFileId);
  if (!bKnown || ucFileId == 0) {
    CK_RV rv = bKnown ? m_pToken->RecordDefaultContainer(name) : m_pToken->CreateContainer(name);
    if (rv == CKR_OK) {
      *pbCreated = true;
    } else if (rv != CKR_CONTAINER_EXISTS) {  // another process made it meanwhile
      MsgLogError(kTagIn, "Failed to Create Container");
      return rv;
    }
    if (!m_pToken->FindContainer(name, &ucFileId) || ucFileId == 0) {
      if (*pbCreated) m_pToken->DeleteContainer(name);
      *pbCreated = false;
      MsgLogError(kTagIn, "Failed to Create Container");
      return CKR_GENERAL_ERROR;
    }
  }
  CK_RV rv = m_pToken->AddContainerRef(name);
  if (rv == CKR_CONTAINER_NOT_FOUND && !*pbCreated) {
    // Another process removed the container since this one last read the
    // records: it is made again.
    rv = m_pToken->CreateContainer(name);
    if (rv == CKR_OK) *pbCreated = true;
    if (rv == CKR_OK || rv == CKR_CONTAINER_EXISTS) rv = m_pToken->AddContainerRef(name);
  }
  if (rv != CKR_OK) {
    MsgLogError(kTagIn, "Failed to Add reference to container");
    return rv;
  }
  *pbReferenced = true;
  return CKR_OK;
}

CK_RV CObjectBase::SaveObject(bool bNew) {
  if (m_pToken == nullptr || m_ulTemplateCount == 0) return CKR_GENERAL_ERROR;
  if (!bNew && m_fIDCount != 0) return SaveChangedParts();
  if (m_fIDCount == 0) {
    const CK_RV created = i_CreateObjFiles();
    if (created != CKR_OK) {
      MsgLogError(kTagOut, "XObject::SaveTokenObject:i_CreateObjFiles() failed!");
      return created;
    }
  }
  bool bDirtyBefore[OBJ_MAX_PART_FILES];
  std::copy(std::begin(m_bDirty), std::end(m_bDirty), bDirtyBefore);
  bool bCreated = false;
  bool bReferenced = false;
  std::string container;

  CK_RV rv = CKR_OK;
  bool bIndexWrite = false;
  try {
    // The container counts the object before the object names it.
    if (bNew && GetAttrPart(CKA_CONTAINER_NAME) != NO_PART) {
      container = ContainerNameText(*FindAttr(static_cast<uint32_t>(CKA_CONTAINER_NAME)));
      rv = container.empty() ? CKR_GENERAL_ERROR : LinkContainer(container, &bCreated, &bReferenced);
    }
    // The index file goes last: until it holds part 0 a new object is an
    // empty index file, which no listing takes for an object.
    for (uint32_t p = 1; rv == CKR_OK && p < m_fIDCount; ++p)
      if (m_bDirty[p]) rv = SavePart(static_cast<uint8_t>(p));
    if (rv == CKR_OK && m_bDirty[0]) {
      bIndexWrite = true;
      rv = SavePart(0);
    }
  } catch (const std::bad_alloc&) {
    MsgLogError(kTagIn, "Host Memory!");
    rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK || !bNew) return rv;

  // A new object leaves nothing behind, and the next save starts afresh;
  // but one whose index file may have been written is left as it is, and
  // its container keeps counting it.
  const bool bMayBeListed = bIndexWrite && IsCommitUnknown(rv) && m_pToken->LastChangeMayHaveLanded();
  const CK_RV deleted = bMayBeListed ? rv : i_DeleteObjFiles();
  std::fill(std::begin(m_fID), std::end(m_fID), 0);
  m_fIDCount = 0;
  std::copy(std::begin(bDirtyBefore), std::end(bDirtyBefore), m_bDirty);
  if (deleted != CKR_OK) return rv;
  if (bCreated)
    m_pToken->DeleteContainer(container);
  else if (bReferenced)
    m_pToken->ReleaseContainerRef(container);
  return rv;
}
