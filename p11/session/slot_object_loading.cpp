// CSlot::LoadObjectFromIndex: the kind of a token object from its index
// file (and a key's part-2 file), and the kind's loader.
#include "p11/objects/object_base.h"
#include "p11/objects/object_index_file.h"
#include "p11/objects/object_kinds.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/token_object_records.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";
// A key's type word at the start of its part-2 file.
constexpr size_t kWordSize = 4;

// The kind's loader over the index file; the object, placed on its volume,
// into *ppObject when it loads.
CK_RV Fill(const ObjectKind& kind, CObjectStorage* pStorage, uint8_t ucFileId, bool bPrivate,
           const WipedBuffer& index, std::unique_ptr<CObjectBase>* ppObject) {
  std::unique_ptr<CObjectBase> object = kind.make();
  object->SetToken(pStorage);
  const CK_RV rv = kind.load(*object, ucFileId, index.Data(), static_cast<uint32_t>(index.Size()));
  if (rv != CKR_OK) {
    MsgLogError(kTag, "Fill Contents failed");
    return rv;
  }
  object->PlaceOnVolume(bPrivate);
  *ppObject = std::move(object);
  return CKR_OK;
}

}  // namespace

CK_RV CSlot::LoadObjectFromIndex(uint8_t ucFileId, bool bPrivate, const WipedBuffer& index,
                                 std::unique_ptr<CObjectBase>* ppObject) {
  const ObjectKind* pKind = nullptr;
  const CK_RV rv = KindOfIndex(ucFileId, index, &pKind);
  return rv != CKR_OK ? rv : Fill(*pKind, m_pStorage.get(), ucFileId, bPrivate, index, ppObject);
}

CK_RV CSlot::KindOfIndex(uint8_t ucFileId, const WipedBuffer& index, const ObjectKind** ppKind) {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CObjectIndexFile file(index.Data(), static_cast<uint32_t>(index.Size()));
  CK_OBJECT_CLASS objectClass = 0;
  if (!file.ReadClass(&objectClass)) {
    MsgLogError(kTag, "CSlot::LoadTokenObject: the index file 0x%X is shorter than its class", ucFileId);
    return CKR_GENERAL_ERROR;
  }
  if (!IsKeyClass(objectClass)) {
    const ObjectKind* pKind = FindObjectKind(objectClass, 0);
    if (pKind == nullptr) {
      MsgLogError(kTag, "Err: XObject::LoadObject() unknown object class type.");
      return CKR_GENERAL_ERROR;
    }
    *ppKind = pKind;
    return CKR_OK;
  }

  // A key's type begins its part-2 file, the third the id list names.
  if (!file.SplitByVersion(m_pToken->GetFSType(), ucFileId)) {
    MsgLogError(kTag, "CSlot::LoadTokenObject: the index file 0x%X does not list the key's files", ucFileId);
    return CKR_GENERAL_ERROR;
  }
  const uint8_t ucPartTwo = file.Ids()[2];
  if (m_pToken->i_GetObjFileSize(ucPartTwo) < kWordSize) {
    MsgLogError(kTag, "CSlot::LoadTokenObject:GetObjFileSize() invalid size!");
    return CKR_GENERAL_ERROR;
  }
  WipedBuffer partTwo;
  if (!m_pToken->LoadFile2Buf(partTwo, ucPartTwo) || partTwo.Size() < kWordSize) {
    MsgLogError(kTag, "CSlot::LoadTokenObject:LoadFile2Buf() failed!");
    return CKR_GENERAL_ERROR;
  }
  const ObjectKind* pKind = FindObjectKind(objectClass, GetU32LE(partTwo.Data()));
  if (pKind == nullptr) {
    MsgLogError(kTag, objectClass == CKO_SECRET_KEY ? "Object::LoadObject() un-supportedkey type."
                                                    : "Err: XObject::LoadObject Unknown Private Key type.");
    return CKR_GENERAL_ERROR;
  }
  *ppKind = pKind;
  return CKR_OK;
}
