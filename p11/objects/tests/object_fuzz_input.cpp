/*
 * Builds an in-memory token from fuzz bytes, loads an object of a chosen class from its index
 * file, and checks what it then does with those files. A failed load must leave every file
 * unwritten and undeleted. A loaded object must have a sound file list, read only its own files
 * and match its own class. A label change that saves must write only its own files and reload with
 * every other attribute unchanged. Deletion may remove only its own files. MakeObjectFuzzInput
 * writes a storage's files in the same record format that RunObjectFuzzInput reads.
 */
#include "p11/objects/tests/object_fuzz_input.h"

#include <functional>
#include <map>
#include <memory>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/search_template.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/token_records/fat8_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Load = std::function<CK_RV(uint8_t, const uint8_t*, uint32_t)>;

// Indexed by the low two bits of the first input byte, so all four values 0 to 3 pick an entry.
constexpr uint32_t kVersions[] = {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2, FAT8_VERSION_1};

// The load closure holds the raw pointer that object owns, so it may be called only while object
// is alive.
struct Made {
  std::unique_ptr<CObjectBase> object;
  Load load;
};

template <typename T, typename... Args>
Made With(Args... args) {
  auto* pObject = new T(args...);
  return {std::unique_ptr<CObjectBase>(pObject),
          [pObject](uint8_t id, const uint8_t* p, uint32_t n) { return pObject->LoadTokenObject(id, p, n); }};
}

// The kind comes from three bits, so it runs from 0 to 7; cases 0 to 6 are listed and 7 falls to
// the default.
Made MakeObject(uint8_t ucKind) {
  switch (ucKind) {
    case 0: return With<CDataObject>();
    case 1: return With<CCertObject>();
    case 2: return With<CDESKeyObj>();
    case 3: return With<C3DESKeyObj>();
    // Kept in part files, as on a token without key slots: the key parts
    // are read at once.
    case 4: return With<CRSAKeyObj>(true);
    case 5: return With<CRSAKeyObj>(false);
    case 6: return With<CDSAKeyObj>(true);
    default: return With<CRC2KeyObj>();
  }
}

// Records the reason and returns false, so a check can fail in one return statement.
bool Fail(std::string* pWhy, const std::string& why) {
  *pWhy = why;
  return false;
}

}  // namespace

// Returns false only after setting *pWhy, so pWhy must not be null. Input under two bytes, with no
// index file, or that fails to load without changing files returns true.
bool RunObjectFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy, bool* pbLoaded) {
  bool bIgnored = false;
  bool& bLoaded = pbLoaded != nullptr ? *pbLoaded : bIgnored;
  bLoaded = false;
  if (size < 2) return true;
  // For example, a first byte of 0x0E gives 0x0E & 3 = 2, FAT8_VERSION_3_2, and (0x0E >> 2) & 7 =
  // 3, a C3DESKeyObj.
  CMemoryObjectStorage storage(kVersions[pData[0] & 3]);
  const uint8_t ucKind = (pData[0] >> 2) & 7;
  const uint8_t ucIndexId = pData[1];
  storage.containers = {{"alpha", {5, 1}}, {"beta", {7, 1}}};
  // Each record is an id byte, a little-endian 16-bit length and the bytes. A length past the end
  // is cut to what remains: with 2 bytes left after 03 05 00, file 3 gets 2 bytes. A repeated id
  // replaces the earlier file.
  for (size_t at = 2; at + 3 <= size;) {
    const uint8_t ucId = pData[at];
    const size_t length = std::min<size_t>(pData[at + 1] | pData[at + 2] << 8, size - at - 3);
    storage.files[ucId] = {ucId == ucIndexId ? FAT8_ATTR_OBJECT_INDEX : FAT8_ATTR_OBJECT_PART,
                           Bytes(pData + at + 3, pData + at + 3 + length)};
    at += 3 + length;
  }
  auto index = storage.files.find(ucIndexId);
  if (index == storage.files.end()) return true;
  const Bytes contents = index->second.bytes;
  // A snapshot taken before any object call, for the last check that no other file vanished.
  const auto before = storage.files;

  Made first = MakeObject(ucKind);
  first.object->SetObjName("fuzzed");
  first.object->SetToken(&storage);
  if (first.load(ucIndexId, contents.data(), static_cast<uint32_t>(contents.size())) != CKR_OK) {
    if (!storage.writes.empty() || !storage.deletes.empty()) return Fail(pWhy, "a failed load changed files");
    return true;
  }
  bLoaded = true;
  CObjectBase& object = *first.object;
  const ObjectTemplate rows = object.GetTemplate();
  const uint8_t* pIds = object.GetFileIds();
  const std::set<uint8_t> ids(pIds, pIds + object.GetFileIdCount());
  // The ids must match the template's part count, hold no duplicate, start with the index id, and
  // leave out ids 0 and 1.
  if (object.GetFileIdCount() != PartCountOf(rows) || ids.size() != object.GetFileIdCount() || pIds[0] != ucIndexId ||
      ids.count(0) != 0 || ids.count(1) != 0)
    return Fail(pWhy, "the loaded object's file list is not valid");

  object.SetObjTokenAttr();
  const std::map<uint32_t, Bytes> values = ReadAllAttributes(object);
  for (uint8_t ucId : storage.reads)
    if (ids.count(ucId) == 0) return Fail(pWhy, "a file outside the object was read");
  auto classValue = values.find(CKA_CLASS);
  if (classValue != values.end()) {
    CSearchTemplate search;
    const CK_ATTRIBUTE byClass = {CKA_CLASS, const_cast<uint8_t*>(classValue->second.data()),
                                  classValue->second.size()};
    // If the class value does not form a valid search template, this check is skipped.
    if (search.Init(&byClass, 1) == CKR_OK && !object.MatchTemplate(search))
      return Fail(pWhy, "the object does not match its own class");
  }

  char label[] = "changed by the fuzzer";
  const CK_ATTRIBUTE change = {CKA_LABEL, label, sizeof label - 1};
  // Both the change and the save must succeed for the save checks to run. The size minus one drops
  // the string's NUL, as it does for the expected label below.
  if (object.SetObjectAttrs(&change, 1) == CKR_OK && object.SaveObject(false) == CKR_OK) {
    for (uint8_t ucId : storage.writes)
      if (ids.count(ucId) == 0) return Fail(pWhy, "the save wrote a file outside the object");
    if (!storage.deletes.empty() || storage.files.size() != before.size())
      return Fail(pWhy, "the save created or deleted files");
    Made second = MakeObject(ucKind);
    second.object->SetObjName("reloaded");
    second.object->SetToken(&storage);
    const Bytes saved = storage.files[ucIndexId].bytes;
    if (second.load(ucIndexId, saved.data(), static_cast<uint32_t>(saved.size())) != CKR_OK)
      return Fail(pWhy, "the saved object does not load");
    second.object->SetObjTokenAttr();
    std::map<uint32_t, Bytes> again = ReadAllAttributes(*second.object);
    for (const auto& [type, value] : values) {
      const Bytes expected = type == CKA_LABEL ? Bytes(label, label + sizeof label - 1) : value;
      if (again.count(type) == 0 || again[type] != expected)
        return Fail(pWhy, "attribute 0x" + std::to_string(type) + " came back different");
    }
  }

  // Clears the recorded accesses, so deletes lists only what DeleteObjectFiles removes.
  storage.ForgetAccesses();
  if (object.DeleteObjectFiles() != CKR_OK) return Fail(pWhy, "the object's files were not deleted");
  for (uint8_t ucId : storage.deletes)
    if (ids.count(ucId) == 0) return Fail(pWhy, "a file outside the object was deleted");
  // Files outside the object's id list must all still be present.
  for (const auto& [id, file] : before)
    if (ids.count(id) == 0 && storage.files.count(id) == 0) return Fail(pWhy, "another file is gone");
  return true;
}

std::vector<uint8_t> MakeObjectFuzzInput(uint8_t ucSelector, uint8_t ucIndexFileId,
                                         const CMemoryObjectStorage& storage) {
  Bytes input = {ucSelector, ucIndexFileId};
  for (const auto& [id, file] : storage.files) {
    // A file longer than 0xFFFF is cut to fit the 16-bit length, so it does not come back whole.
    const size_t length = std::min<size_t>(file.bytes.size(), 0xFFFF);
    input.push_back(id);
    input.push_back(static_cast<uint8_t>(length));
    input.push_back(static_cast<uint8_t>(length >> 8));
    input.insert(input.end(), file.bytes.begin(), file.bytes.begin() + static_cast<long>(length));
  }
  return input;
}
