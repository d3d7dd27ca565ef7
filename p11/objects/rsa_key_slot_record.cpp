// CRSAKeyObj: the record file of an RSA key in a token key slot
// (key_slot_records.h), the rows of its two lists, and rebuilding an object
// from it.
#include <cstring>
#include <iterator>
#include <string>

#include "p11/objects/attribute_template.h"
#include "p11/objects/container_name.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

// Rows in stored order. A variable row is stored as a length prefix followed by the value; a fixed
// row takes its byte count; the container row holds one byte, the container's file id.
constexpr CObjectBase::StoredRow kPrivateList[] = {
    {CKA_ID, OBJ_ATTR_VARIABLE},  {CKA_LABEL, OBJ_ATTR_VARIABLE},   {CKA_START_DATE, 8},
    {CKA_END_DATE, 8},            {CKA_SUBJECT, OBJ_ATTR_VARIABLE}, {CKA_MODIFIABLE, 1},
    {CKA_LOCAL, 1},               {CKA_ALWAYS_SENSITIVE, 1},        {CKA_NEVER_EXTRACTABLE, 1},
    {CKA_DERIVE, 1},              {CKA_SENSITIVE, 1},               {CKA_DECRYPT, 1},
    {CKA_SIGN, 1},                {CKA_SIGN_RECOVER, 1},            {CKA_UNWRAP, 1},
    {CKA_EXTRACTABLE, 1},         {CKA_CONTAINER_NAME, 1},
};
constexpr CObjectBase::StoredRow kPublicList[] = {
    {CKA_ID, OBJ_ATTR_VARIABLE}, {CKA_LABEL, OBJ_ATTR_VARIABLE},   {CKA_START_DATE, 8},  {CKA_END_DATE, 8},
    {CKA_SUBJECT, OBJ_ATTR_VARIABLE}, {CKA_MODIFIABLE, 1},         {CKA_LOCAL, 1},       {CKA_DERIVE, 1},
    {CKA_ENCRYPT, 1},            {CKA_VERIFY, 1},                  {CKA_VERIFY_RECOVER, 1}, {CKA_WRAP, 1},
    {CKA_CONTAINER_NAME, 1},
};
// Pins the row counts, so changing either list fails the build until this check is updated too.
static_assert(std::size(kPrivateList) == 17 && std::size(kPublicList) == 13, "the record lists");

struct RecordList {
  const CObjectBase::StoredRow* pRows;
  size_t count;
};

RecordList ListOf(bool bPrivate) {
  return bPrivate ? RecordList{kPrivateList, std::size(kPrivateList)} : RecordList{kPublicList, std::size(kPublicList)};
}

}  // namespace

// For example, a 5-byte label adds OBJ_FILE_LENGTH_SIZE + 5, and a date adds 8. A missing
// attribute gives 0; an oversized sum gives OBJ_FILE_MAX_SIZE + 1, so one comparison rejects it.
uint32_t CRSAKeyObj::i_CalcRecordSize() const {
  const RecordList list = ListOf(IsPrivateKey());
  // The sum is kept in 64 bits so that long values cannot wrap before the limit is checked.
  uint64_t ullSize = 0;
  for (size_t i = 0; i < list.count; ++i) {
    const CObjAttr* pAttr = FindAttr(list.pRows[i].ulType);
    if (pAttr == nullptr) {
      MsgLogError(kTag, "i_CalcObjectSize() failed!");
      return 0;
    }
    ullSize += list.pRows[i].ucStoredLength == OBJ_ATTR_VARIABLE ? OBJ_FILE_LENGTH_SIZE + pAttr->GetValueLen()
                                                                  : list.pRows[i].ucStoredLength;
  }
  return ullSize > OBJ_FILE_MAX_SIZE ? OBJ_FILE_MAX_SIZE + 1 : static_cast<uint32_t>(ullSize);
}

// pBuffer must hold at least i_CalcRecordSize() bytes, and the rows are written in list order.
bool CRSAKeyObj::i_SaveRecordToBuf(uint8_t* pBuffer) {
  const RecordList list = ListOf(IsPrivateKey());
  uint8_t* p = pBuffer;
  for (size_t i = 0; i < list.count; ++i) {
    const CObjectBase::StoredRow& row = list.pRows[i];
    const CObjAttr* pAttr = FindAttr(row.ulType);
    if (pAttr == nullptr) {
      MsgLogError(kTag, "i_SaveObjToBuf() failed!");
      return false;
    }
    const uint32_t ulLength = pAttr->GetValueLen();
    if (row.ulType == CKA_CONTAINER_NAME) {
      uint8_t ucFileId = 0;
      const std::string name = ContainerNameText(*pAttr);
      // The name is stored as the one-byte file id of the container found by that name; an empty
      // name or a missing container fails the save.
      if (name.empty() || !GetToken()->FindContainer(name, &ucFileId)) {
        MsgLogError(kTag, "the key's container is not on the token!");
        return false;
      }
      *p++ = ucFileId;
    } else if (row.ucStoredLength == OBJ_ATTR_VARIABLE) {
      // The length goes first, little-endian, and the value follows.
      PutU32LE(p, ulLength);
      p += OBJ_FILE_LENGTH_SIZE;
      if (ulLength != 0) std::memcpy(p, pAttr->GetValuePtr(), ulLength);
      p += ulLength;
    } else {
      // Values are checked for their size when they are set.
      if (ulLength > row.ucStoredLength) {
        MsgLogError(kTag, "error, length is not unique!");
        return false;
      }
      if (ulLength != 0) std::memcpy(p, pAttr->GetValuePtr(), ulLength);
      // The pointer always moves the full stored width; a shorter value fills only the first
      // bytes.
      p += row.ucStoredLength;
    }
  }
  return true;
}

bool CRSAKeyObj::i_LoadRecordFromBuf(const uint8_t* pBuffer, uint32_t ulLength) {
  const RecordList list = ListOf(IsPrivateKey());
  // Decoding uses the same list as saving, so the two stay in step only while the lists do.
  return DecodeRows(list.pRows, list.count, pBuffer, ulLength);
}

bool CRSAKeyObj::ReadRecord(uint8_t ucFileId) {
  CObjectStorage* pStorage = GetToken();
  // An empty or absent file is rejected before it is read.
  if (pStorage->i_GetObjFileSize(ucFileId) == 0) {
    MsgLogError(kTag, "i_GetObjFileSize() failed!");
    return false;
  }
  WipedBuffer bytes;
  if (!pStorage->LoadFile2Buf(bytes, ucFileId)) {
    MsgLogError(kTag, "LoadFile2Buf() failed!");
    return false;
  }
  if (!i_LoadRecordFromBuf(bytes.Data(), static_cast<uint32_t>(bytes.Size()))) {
    MsgLogError(kTag, "i_LoadObjFromBuf() failed!");
    return false;
  }
  // Every part below kKeyMaterialPart now counts as read and unchanged.
  for (uint8_t p = 0; p < kKeyMaterialPart; ++p) {
    SetPartLoaded(p, true);
    SetPartDirty(p, false);
  }
  return true;
}

CK_RV CRSAKeyObj::LoadObjFile(uint8_t ucFileId) {
  // File ids below 2 are rejected.
  if (GetToken() == nullptr || ucFileId < 2) return CKR_GENERAL_ERROR;
  const uint32_t ulStoredBefore = GetFileIdCount();
  // The stored part count is set before reading and restored if the read fails.
  SetStoredPartCount(kRecordParts);
  if (!ReadRecord(ucFileId)) {
    SetStoredPartCount(ulStoredBefore);
    return CKR_GENERAL_ERROR;
  }
  // The file id is kept only once the record has loaded.
  m_ucObjFileId = ucFileId;
  // The key material is read from the slot on first use.
  SetPartLoaded(kKeyMaterialPart, false);
  SetPartDirty(kKeyMaterialPart, false);
  return CKR_OK;
}
