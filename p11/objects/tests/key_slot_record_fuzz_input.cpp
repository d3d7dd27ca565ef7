/*
 * Runs one fuzz input. Byte 0 picks the storage's file-system version and the keys' privacy, and
 * the rest fills in-memory files. It then reads the key-slot index and loads a key from each
 * record an entry names. Afterwards it checks that only the index and named records were read,
 * that nothing was written or deleted, and that each stored container name is one the storage
 * holds.
 */
#include "p11/objects/tests/key_slot_record_fuzz_input.h"

#include <set>
#include <vector>

#include "p11/objects/key_slot_index.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVersions[] = {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2, FAT8_VERSION_1};

constexpr CK_ATTRIBUTE_TYPE kRecordAttributes[] = {
    CKA_ID,      CKA_LABEL,  CKA_START_DATE, CKA_END_DATE,    CKA_SUBJECT, CKA_MODIFIABLE, CKA_LOCAL,
    CKA_DERIVE,  CKA_SIGN,   CKA_DECRYPT,    CKA_EXTRACTABLE, CKA_VERIFY,  CKA_ENCRYPT,    CKA_WRAP};

// A key whose container name is read as the record left it: through the
// attribute, it lies in the part the slot's key material fills.
class RecordKey : public CRSAKeyObj {
 public:
  using CRSAKeyObj::CRSAKeyObj;
  // Exposes FindAttr so the container attribute can be taken as it was stored.
  const CObjAttr* Held(uint32_t ulType) const { return FindAttr(ulType); }
};

bool Fail(std::string* pWhy, const std::string& why) {
  *pWhy = why;
  return false;
}

}  // namespace

bool RunKeySlotRecordFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  if (size < 1) return true;
  // The low two bits pick one of the four versions; bit 2 picks privacy.
  CMemoryObjectStorage storage(kVersions[pData[0] & 3]);
  const bool bPrivate = (pData[0] & 4) != 0;
  storage.containers = {{"alpha", {5, 1}}, {"beta", {7, 1}}};
  // A tail of fewer than three bytes holds no file and is ignored.
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t ucId = pData[at];
    // `<<` binds tighter than `|`, so the length is little-endian. It is cut to what remains: at
    // 1, size 10 and a length field of 256 gives 6.
    const size_t length = std::min<size_t>(pData[at + 1] | pData[at + 2] << 8, size - at - 3);
    // A repeated id replaces the earlier file.
    storage.files[ucId] = {FAT8_ATTR_PLAIN, Bytes(pData + at + 3, pData + at + 3 + length)};
    at += 3 + length;
  }

  CKeySlotIndex index;
  // An unreadable index is an expected outcome, not a finding.
  if (index.Read(&storage) != CKR_OK) return true;
  // The index file is named from the start, so reading it never counts as stray.
  std::set<uint8_t> named = {KEY_SLOT_INDEX_FILE_ID};
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    const uint8_t ucRecord = index.RecordOf(k);
    if (ucRecord == 0) continue;
    named.insert(ucRecord);
    RecordKey key(bPrivate);
    key.SetKID(k);
    key.SetObjName("fuzzed");
    key.SetToken(&storage);
    if (!key.InitObject()) return true;
    key.SetObjPrivateAttr(bPrivate);
    key.SetObjTokenAttr();
    // A record that fails to load is skipped, but its reads stay allowed because it is already
    // named.
    if (key.LoadObjFile(ucRecord) != CKR_OK) continue;
    // The name as stored (NUL-terminated), with or without the prefix
    // applications see.
    const CObjAttr* pContainer = key.Held(CKA_CONTAINER_NAME);
    std::string name;
    if (pContainer != nullptr && pContainer->GetValueLen() != 0)
      name.assign(pContainer->GetValuePtr(), pContainer->GetValuePtr() + pContainer->GetValueLen());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    // When the name is shorter than the prefix, compare returns nonzero and nothing is erased.
    if (name.compare(0, QV_CONTAINER_NAME_PREFIX_LEN, QV_CONTAINER_NAME_PREFIX) == 0)
      name.erase(0, QV_CONTAINER_NAME_PREFIX_LEN);
    if (!name.empty() && storage.containers.count(name) == 0)
      return Fail(pWhy, "a key loaded with the container \"" + name + "\" the token does not hold");
    // The attributes of the record; the key material would be read from
    // the slot, which this storage has not.
    for (CK_ATTRIBUTE_TYPE type : kRecordAttributes) Value(key, type);
  }
  for (uint8_t ucId : storage.reads)
    if (named.count(ucId) == 0) return Fail(pWhy, "file " + std::to_string(ucId) + ", which the index does not name, was read");
  if (!storage.writes.empty() || !storage.deletes.empty()) return Fail(pWhy, "loading keys changed files");
  return true;
}
