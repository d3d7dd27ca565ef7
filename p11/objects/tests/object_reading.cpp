/*
 * These are test helpers for building attribute entries, reading an object's attribute values, and
 * rebuilding a token object from its index file. LoadIndexFile picks the class from the index
 * file's first 4 bytes. For keys it also reads the part-2 file and takes the key type from its
 * first 4 bytes. Loaded then loads the object and sets its token and private attributes. A null
 * result covers a short index, a missing part-2 file, an unhandled class or key type, and a failed
 * load alike.
 */
#include "p11/objects/tests/object_reading.h"

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& value) {
  // The entry points into the vector, which must outlive it. The const_cast is there because
  // CK_ATTRIBUTE's value pointer is not const.
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}

std::vector<uint8_t> Value(CObjectBase& object, CK_ATTRIBUTE_TYPE type) {
  CObjAttr* pAttr = nullptr;
  // An absent attribute and an empty value both give an empty vector, so callers cannot tell them
  // apart.
  if (!object.GetObjAttrByType(type, &pAttr) || pAttr->GetValuePtr() == nullptr) return {};
  return std::vector<uint8_t>(pAttr->GetValuePtr(), pAttr->GetValuePtr() + pAttr->GetValueLen());
}

std::map<uint32_t, std::vector<uint8_t>> ReadAllAttributes(CObjectBase& object) {
  std::map<uint32_t, std::vector<uint8_t>> values;
  const ObjectTemplate rows = object.GetTemplate();
  for (uint32_t i = 0; i < rows.ulCount; ++i) {
    CObjAttr* pAttr = nullptr;
    // Attributes that GetObjAttrByType refuses are skipped. A held attribute with a null value is
    // recorded as empty, so it stays distinct from a missing key.
    if (!object.GetObjAttrByType(rows.pRows[i].ulType, &pAttr)) continue;
    const uint8_t* p = pAttr->GetValuePtr();
    values[rows.pRows[i].ulType] = p != nullptr ? std::vector<uint8_t>(p, p + pAttr->GetValueLen())
                                                : std::vector<uint8_t>();
  }
  return values;
}

namespace {

template <typename T>
std::unique_ptr<CObjectBase> Loaded(std::unique_ptr<T> object, CObjectStorage* pStorage, uint8_t ucIndexFileId,
                                    const std::vector<uint8_t>& contents, bool bPrivate) {
  object->SetObjName("loaded");
  object->SetToken(pStorage);
  // On a failed load the object is destroyed and null is returned.
  if (object->LoadTokenObject(ucIndexFileId, contents.data(), static_cast<uint32_t>(contents.size())) != CKR_OK)
    return nullptr;
  // The token and private attributes are set only after a successful load, in the same order as
  // the tests in the loader test.
  object->SetObjTokenAttr();
  object->SetObjPrivateAttr(bPrivate);
  return object;
}

}  // namespace

std::unique_ptr<CObjectBase> LoadIndexFile(CObjectStorage* pStorage, uint8_t ucIndexFileId,
                                           const std::vector<uint8_t>& contents, bool bPrivate) {
  // Fewer than 4 bytes cannot hold the class row.
  if (contents.size() < 4) return nullptr;
  const uint32_t ulClass = GetU32LE(contents.data());
  if (ulClass == CKO_DATA) return Loaded(std::make_unique<CDataObject>(), pStorage, ucIndexFileId, contents, bPrivate);
  if (ulClass == CKO_CERTIFICATE)
    return Loaded(std::make_unique<CCertObject>(), pStorage, ucIndexFileId, contents, bPrivate);
  // Keys: the file list follows a part 0 of 4 bytes on 0x02020354 (unless
  // the key keeps its token flags there, as DSA and Diffie-Hellman keys do)
  // and of 6 bytes elsewhere; its first id is the index file's own.
  const size_t idsAt = pStorage->GetFSType() == FAT8_VERSION_2_2 && contents.size() > 4 && contents[4] == ucIndexFileId
                           ? 4
                           : 6;
  // Three ids are needed because the third, at idsAt + 2, names the part-2 file.
  if (contents.size() < idsAt + 3) return nullptr;
  WipedBuffer partTwo;
  if (!pStorage->LoadFile2Buf(partTwo, contents[idsAt + 2]) || partTwo.Size() < 4) return nullptr;
  const uint32_t ulKeyType = GetU32LE(partTwo.Data());
  // bPrivateKey selects which constructor flag RSA and DSA keys get. bPrivate, by contrast, sets
  // the CKA_PRIVATE attribute after the load.
  const bool bPrivateKey = ulClass == CKO_PRIVATE_KEY;
  if (ulClass == CKO_SECRET_KEY) {
    switch (ulKeyType) {
      case CKK_DES: return Loaded(std::make_unique<CDESKeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_DES2: return Loaded(std::make_unique<C2DESKeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_DES3: return Loaded(std::make_unique<C3DESKeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_RC2: return Loaded(std::make_unique<CRC2KeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_RC4: return Loaded(std::make_unique<CRC4KeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_SSF33: return Loaded(std::make_unique<CSSF33KeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      case CKK_SCB2: return Loaded(std::make_unique<CSCB2KeyObj>(), pStorage, ucIndexFileId, contents, bPrivate);
      default: return nullptr;  // generic secret keys are never read back
    }
  }
  if (ulKeyType == CKK_RSA)
    return Loaded(std::make_unique<CRSAKeyObj>(bPrivateKey), pStorage, ucIndexFileId, contents, bPrivate);
  if (ulKeyType == CKK_DSA)
    return Loaded(std::make_unique<CDSAKeyObj>(bPrivateKey), pStorage, ucIndexFileId, contents, bPrivate);
  return nullptr;  // Diffie-Hellman keys are never read back
}
