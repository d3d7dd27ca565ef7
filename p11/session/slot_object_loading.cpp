// CSlot::LoadObject: the class of a token object from its index file, and the
// class's loader.
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";
// The class word, and a key's type word at the start of its part-2 file.
constexpr size_t kWordSize = 4;

// The class's loader over the index file; the object into *ppObject when it
// loads.
template <typename T>
CK_RV Fill(std::unique_ptr<T> object, const char* name, CObjectStorage* pStorage, uint8_t ucFileId,
           const WipedBuffer& index, std::unique_ptr<CObjectBase>* ppObject) {
  object->SetObjName(name);
  object->SetToken(pStorage);
  const CK_RV rv = object->LoadTokenObject(ucFileId, index.Data(), static_cast<uint32_t>(index.Size()));
  if (rv != CKR_OK) {
    MsgLogError(kTag, "Fill Contents failed");
    return rv;
  }
  *ppObject = std::move(object);
  return CKR_OK;
}

}  // namespace

CK_RV CSlot::LoadObject(uint8_t ucFileId, std::unique_ptr<CObjectBase>* ppObject) {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (m_pToken->i_GetObjFileSize(ucFileId) == 0) {
    MsgLogError(kTag, "Something is wrong with the object file!");
    return CKR_GENERAL_ERROR;
  }
  WipedBuffer index;
  if (!m_pToken->LoadFile2Buf(index, ucFileId)) {
    MsgLogError(kTag, "LoadFile2Buf() failed!");
    return CKR_GENERAL_ERROR;
  }
  return LoadObjectFromIndex(ucFileId, index, ppObject);
}

CK_RV CSlot::LoadObjectFromIndex(uint8_t ucFileId, const WipedBuffer& index, std::unique_ptr<CObjectBase>* ppObject) {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CObjectStorage* pStorage = m_pStorage.get();
  if (index.Size() < kWordSize) {
    MsgLogError(kTag, "CSlot::LoadTokenObject: the index file 0x%X is shorter than its class", ucFileId);
    return CKR_GENERAL_ERROR;
  }
  const uint32_t ulClass = CCryptToken::ReadULong(index.Data());
  switch (ulClass) {
    case CKO_DATA: return Fill(std::make_unique<CDataObject>(), "Data", pStorage, ucFileId, index, ppObject);
    case CKO_CERTIFICATE: return Fill(std::make_unique<CCertObject>(), "Cert", pStorage, ucFileId, index, ppObject);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY: break;
    default:
      MsgLogError(kTag, "Err: XObject::LoadObject() unknown object class type.");
      return CKR_GENERAL_ERROR;
  }

  // The id list ends the file and begins with the file's own id; its third
  // id is the part-2 file, which begins with the key type. On 0x02020354 a
  // DSA key's part 0 is two bytes longer than the count assumes.
  const size_t size = index.Size();
  size_t ulIds = m_pToken->GetIndexIdCount(static_cast<uint32_t>(size));
  size_t start = size - ulIds;
  if (ulIds >= 5 && index.Data()[start] != ucFileId && index.Data()[start + 2] == ucFileId) {
    start += 2;
    ulIds -= 2;
  }
  if (ulIds < 3 || ulIds > size || index.Data()[start] != ucFileId) {
    MsgLogError(kTag, "CSlot::LoadTokenObject: the index file 0x%X does not list the key's files", ucFileId);
    return CKR_GENERAL_ERROR;
  }
  const uint8_t ucPartTwo = index.Data()[start + 2];
  if (m_pToken->i_GetObjFileSize(ucPartTwo) < kWordSize) {
    MsgLogError(kTag, "CSlot::LoadTokenObject:GetObjFileSize() invalid size!");
    return CKR_GENERAL_ERROR;
  }
  WipedBuffer partTwo;
  if (!m_pToken->LoadFile2Buf(partTwo, ucPartTwo) || partTwo.Size() < kWordSize) {
    MsgLogError(kTag, "CSlot::LoadTokenObject:LoadFile2Buf() failed!");
    return CKR_GENERAL_ERROR;
  }
  const CK_KEY_TYPE keyType = CCryptToken::ReadULong(partTwo.Data());

  if (ulClass != CKO_SECRET_KEY) {
    const bool bPrivateKey = ulClass == CKO_PRIVATE_KEY;
    if (keyType == CKK_RSA)
      return Fill(std::make_unique<CRSAKeyObj>(bPrivateKey), bPrivateKey ? "RSA PriKey" : "RSA PubKey", pStorage,
                  ucFileId, index, ppObject);
    if (keyType == CKK_DSA)
      return Fill(std::make_unique<CDSAKeyObj>(bPrivateKey), bPrivateKey ? "DSA PriKey" : "DSA PubKey", pStorage,
                  ucFileId, index, ppObject);
    MsgLogError(kTag, "Err: XObject::LoadObject Unknown Private Key type.");
    return CKR_GENERAL_ERROR;
  }
  switch (keyType) {
    case CKK_RC2: return Fill(std::make_unique<CRC2KeyObj>(), "RC2", pStorage, ucFileId, index, ppObject);
    case CKK_RC4: return Fill(std::make_unique<CRC4KeyObj>(), "RC4", pStorage, ucFileId, index, ppObject);
    case CKK_DES: return Fill(std::make_unique<CDESKeyObj>(), "DES", pStorage, ucFileId, index, ppObject);
    case CKK_DES2: return Fill(std::make_unique<C2DESKeyObj>(), "2DES", pStorage, ucFileId, index, ppObject);
    case CKK_DES3: return Fill(std::make_unique<C3DESKeyObj>(), "3DES", pStorage, ucFileId, index, ppObject);
    case CKK_SSF33: return Fill(std::make_unique<CSSF33KeyObj>(), "SSF33", pStorage, ucFileId, index, ppObject);
    case CKK_SCB2: return Fill(std::make_unique<CSCB2KeyObj>(), "SCB2", pStorage, ucFileId, index, ppObject);
    default:
      MsgLogError(kTag, "Object::LoadObject() un-supportedkey type.");
      return CKR_GENERAL_ERROR;
  }
}
