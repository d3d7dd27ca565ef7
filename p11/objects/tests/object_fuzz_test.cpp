// A bounded fuzz run under CTest: the files of saved objects of every class
// on every version, mutated where the structure lives, loaded, read, changed,
// saved and loaded again. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/object_fuzz_input.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A saved object of the class the selector names, as a fuzz input.
Bytes Seed(uint8_t ucSelector) {
  // Seed is only called with the low two bits below 3, so they pick one of the three listed
  // versions; the fourth, unknown version reaches the fuzz run only through mutation of byte 0.
  constexpr uint32_t kVersions[] = {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2};
  CMemoryObjectStorage token(kVersions[ucSelector & 3]);
  // These containers match the ones the input layout describes: "alpha" at record 5 and "beta" at
  // record 7.
  token.containers = {{"alpha", {5, 1}}, {"beta", {7, 1}}};
  // File 2 is filled before the object is created, so the storage holds a file that is not in the
  // seeded object's file list and must stay untouched.
  token.files[2] = {FAT8_ATTR_OBJECT_PART, Bytes(40, 0x77)};  // another object's file
  std::unique_ptr<CObjectBase> object;
  // Bits 2-4 of the selector pick the class in the order the input layout lists; value 7 falls to
  // the default and gives an RC2 key.
  switch ((ucSelector >> 2) & 7) {
    case 0: object = std::make_unique<CDataObject>(); break;
    case 1: object = std::make_unique<CCertObject>(); break;
    case 2: object = std::make_unique<CDESKeyObj>(); break;
    case 3: object = std::make_unique<C3DESKeyObj>(); break;
    case 4: object = std::make_unique<CRSAKeyObj>(true); break;
    case 5: object = std::make_unique<CRSAKeyObj>(false); break;
    case 6: object = std::make_unique<CDSAKeyObj>(true); break;
    default: object = std::make_unique<CRC2KeyObj>(); break;
  }
  object->SetToken(&token);
  EXPECT_TRUE(object->InitObject());
  CK_BBOOL yes = CK_TRUE;
  char label[] = "seed";
  uint8_t value[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string container = std::string(QV_CONTAINER_NAME_PREFIX) + "alpha";
  // The label passes 4 bytes, so "seed" goes without its terminator; the ID passes the first 3 of
  // value's 8 bytes.
  std::vector<CK_ATTRIBUTE> entries = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 4}, {CKA_ID, value, 3}};
  if (object->GetAttrPart(CKA_VALUE) != CObjectBase::NO_PART) entries.push_back({CKA_VALUE, value, 8});
  if (object->GetAttrPart(CKA_CONTAINER_NAME) != CObjectBase::NO_PART)
    entries.push_back({CKA_CONTAINER_NAME, container.data(), container.size()});
  // Any entry the class keeps in no part is dropped, so ModifyObject only sees attributes the
  // class can store.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const CK_ATTRIBUTE& e) { return object->GetAttrPart(e.type) == CObjectBase::NO_PART; }),
                entries.end());
  EXPECT_EQ(CKR_OK, object->ModifyObject(entries.data(), entries.size()));
  EXPECT_EQ(CKR_OK, object->SaveObject(true));
  // The object's first file id is its index file, which becomes byte 1 of the input.
  return MakeObjectFuzzInput(ucSelector, object->GetFileIds()[0], token);
}

TEST(ObjectFuzz, MutatedObjectFilesNeverCrashOrTouchOtherFiles) {
  std::vector<Bytes> seeds;
  // There are 8 classes times 3 versions, giving 24 seeds; each must pass and load unmutated, so a
  // later failure comes from a mutation.
  for (uint8_t kind = 0; kind < 8; ++kind) {
    for (uint8_t version = 0; version < 3; ++version) {
      seeds.push_back(Seed(static_cast<uint8_t>(kind << 2 | version)));
      std::string why;
      bool bLoaded = false;
      ASSERT_TRUE(RunObjectFuzzInput(seeds.back().data(), seeds.back().size(), &why, &bLoaded)) << why;
      ASSERT_TRUE(bLoaded) << "the seed of class " << int(kind) << ", version " << int(version) << " loads";
    }
  }
  // A fixed seed makes every run draw the same mutations, so a failing iteration number can be
  // replayed.
  std::mt19937 random(20240612);
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x07, 0x0A, 0x0B, 0x7F, 0x80, 0xFE, 0xFF};
  int loaded = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 4);
    // The emptiness check keeps random() % input.size() from dividing by zero once erasures have
    // emptied a short input.
    for (int m = 0; m < mutations && !input.empty(); ++m) {
      const size_t at = random() % input.size();
      switch (random() % 5) {
        case 0: input[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 1: input[at] = interesting[random() % sizeof interesting]; break;
        case 2: input[at] = static_cast<uint8_t>(random()); break;
        // Erasing or inserting shifts every later byte, so the 2-byte lengths no longer line up
        // with the file boundaries; this is how the file structure itself gets mutated.
        case 3: input.erase(input.begin() + static_cast<long>(at)); break;
        default: input.insert(input.begin() + static_cast<long>(at), interesting[random() % sizeof interesting]); break;
      }
    }
    std::string why;
    bool bLoaded = false;
    ASSERT_TRUE(RunObjectFuzzInput(input.data(), input.size(), &why, &bLoaded)) << "iteration " << iteration << ": "
                                                                                << why;
    loaded += bLoaded ? 1 : 0;
  }
  // At least 400 of the 4000 mutants, that is 10%, must load; a mutator that only breaks inputs
  // would otherwise pass without reaching the later steps.
  EXPECT_GT(loaded, 400) << "enough mutants load to reach the reads, the save and the reload";
}

}  // namespace
