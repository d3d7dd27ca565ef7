#include "p11/objects/tests/object_reading.h"

#include "fat8_records.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/tests/test_key_objects.h"
#include "runtime/wiped_buffer.h"
#include "token_object_records.h"

std::map<uint32_t, std::vector<uint8_t>> ReadAllAttributes(CObjectBase& object) {
  std::map<uint32_t, std::vector<uint8_t>> values;
  const ObjectTemplate rows = object.GetTemplate();
  for (uint32_t i = 0; i < rows.ulCount; ++i) {
    CObjAttr* pAttr = nullptr;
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
  if (object->LoadTokenObject(ucIndexFileId, contents.data(), static_cast<uint32_t>(contents.size())) != CKR_OK)
    return nullptr;
  object->SetObjTokenAttr();
  object->SetObjPrivateAttr(bPrivate);
  return object;
}

}  // namespace

std::unique_ptr<CObjectBase> LoadIndexFile(CObjectStorage* pStorage, uint8_t ucIndexFileId,
                                           const std::vector<uint8_t>& contents, bool bPrivate) {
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
  if (contents.size() < idsAt + 3) return nullptr;
  WipedBuffer partTwo;
  if (!pStorage->LoadFile2Buf(partTwo, contents[idsAt + 2]) || partTwo.Size() < 4) return nullptr;
  const uint32_t ulKeyType = GetU32LE(partTwo.Data());
  if (ulClass == CKO_SECRET_KEY)
    return Loaded(std::make_unique<CTestSecretKey>(ulKeyType), pStorage, ucIndexFileId, contents, bPrivate);
  return Loaded(std::make_unique<CTestAsymKey>(ulKeyType, ulClass == CKO_PRIVATE_KEY), pStorage, ucIndexFileId,
                contents, bPrivate);
}
