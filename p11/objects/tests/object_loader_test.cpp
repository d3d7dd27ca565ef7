// Token objects rebuilt from their index files: what each class reads at
// once and what it leaves for later, and the index files it refuses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/search_template.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;

// The value the object holds for type, which it must hold.
Bytes HeldValue(CObjectBase& object, CK_ATTRIBUTE_TYPE type) {
  // GetObjAttrByType can read the part that holds the attribute; the read counts in the tests
  // below show this. A failure is recorded, but an empty vector is still returned.
  CObjAttr* pAttr = nullptr;
  EXPECT_TRUE(object.GetObjAttrByType(type, &pAttr)) << std::hex << type;
  if (pAttr == nullptr || pAttr->GetValuePtr() == nullptr) return {};
  return Bytes(pAttr->GetValuePtr(), pAttr->GetValuePtr() + pAttr->GetValueLen());
}

// This is a single CK_TRUE byte, used for CKA_TOKEN and as the token flag in hand-built index
// files.
const Bytes kTrue = {1};

// An object whose held values can be looked at without reading any part.
template <typename T>
class Held : public T {
 public:
  using T::T;
  // Every attribute of its template as held.
  std::map<uint32_t, Bytes> Values() const {
    // FindAttr looks only at what the object holds. Attributes with no value are left out, so two
    // maps compare equal only on the values actually held.
    std::map<uint32_t, Bytes> values;
    const ObjectTemplate rows = this->GetTemplate();
    for (uint32_t i = 0; i < rows.ulCount; ++i) {
      const CObjAttr* pAttr = this->FindAttr(rows.pRows[i].ulType);
      if (pAttr != nullptr && pAttr->GetValuePtr() != nullptr)
        values[rows.pRows[i].ulType] = Bytes(pAttr->GetValuePtr(), pAttr->GetValuePtr() + pAttr->GetValueLen());
    }
    return values;
  }
};

class ObjectLoader : public ::testing::Test {
 protected:
  template <typename T>
  void Save(T& object, std::vector<CK_ATTRIBUTE> entries) {
    object.SetObjName("saved");
    object.SetToken(&token_);
    ASSERT_TRUE(object.InitObject());
    entries.push_back(Entry(CKA_TOKEN, kTrue));
    ASSERT_EQ(CKR_OK, object.ModifyObject(entries.data(), entries.size()));
    ASSERT_EQ(CKR_OK, object.SaveObject(true));
    token_.ForgetAccesses();
  }

  template <typename T>
  CK_RV Load(T& object, uint8_t ucIndexFileId, const Bytes& index) {
    object.SetObjName("loaded");
    object.SetToken(&token_);
    return object.LoadTokenObject(ucIndexFileId, index.data(), static_cast<uint32_t>(index.size()));
  }

  // Each test starts on the current layout, 0x02030002, unless it replaces the storage.
  CMemoryObjectStorage token_{FAT8_VERSION_3_2};
};

TEST_F(ObjectLoader, CertificatesAndDataObjectsReadTheirLabelAtOnceAndTheirBodyOnFirstUse) {
  CCertObject certificate;
  const Bytes value = Text("certificate body");
  // The certificate names container "c" through CKA_CONTAINER_NAME, so the container is registered
  // before the save.
  token_.containers["c"] = {40, 0};
  Save(certificate, {Entry(CKA_LABEL, Text("my certificate")), Entry(CKA_VALUE, value),
                     Entry(CKA_CONTAINER_NAME, Text(std::string(QV_CONTAINER_NAME_PREFIX) + "c"))});
  CCertObject back;
  // The certificate was saved with its index file at 2 and its parts 1 and 2 at files 3 and 4, so
  // loading reads 3 and reading CKA_VALUE reads 4.
  ASSERT_EQ(CKR_OK, Load(back, 2, token_.files[2].bytes));
  EXPECT_EQ(token_.reads, std::multiset<uint8_t>{3}) << "the index file came from the slot; part 1 is read";
  EXPECT_TRUE(back.IsPartLoaded(1));
  EXPECT_FALSE(back.IsPartLoaded(2));
  EXPECT_TRUE(back.HasUnloadedPart());
  EXPECT_FALSE(back.IsPartDirty(1));
  EXPECT_EQ(HeldValue(back, CKA_LABEL), Text("my certificate"));
  EXPECT_EQ(token_.reads.size(), 1u);
  back.SetObjTokenAttr();  // as the slot does
  EXPECT_EQ(HeldValue(back, CKA_VALUE), value);
  EXPECT_EQ(token_.reads, (std::multiset<uint8_t>{3, 4}));
  EXPECT_FALSE(back.HasUnloadedPart());

  CDataObject data;
  Save(data, {Entry(CKA_VALUE, Text("data"))});
  CDataObject dataBack;
  // The data object's files follow the certificate's: its index file is 5 and its part 1 is file
  // 6.
  ASSERT_EQ(CKR_OK, Load(dataBack, 5, token_.files[5].bytes));
  EXPECT_EQ(token_.reads, std::multiset<uint8_t>{6});
}

TEST_F(ObjectLoader, ALoadedCertificateIsFoundAsApplicationsSearchForIt) {
  // This is a DER INTEGER (tag 0x02, length 4). The search below gives only its 4 content bytes
  // and still expects a match.
  const Bytes serialDer = {0x02, 0x04, 0x00, 0xA1, 0xB2, 0xC3};
  const Bytes id = {0x41, 0x42, 0x00};
  token_.containers["c"] = {40, 0};
  CCertObject certificate;
  Save(certificate, {Entry(CKA_ID, id), Entry(CKA_SERIAL_NUMBER, serialDer),
                     Entry(CKA_CONTAINER_NAME, Text(std::string(QV_CONTAINER_NAME_PREFIX) + "c"))});
  CCertObject back;
  ASSERT_EQ(CKR_OK, Load(back, 2, token_.files[2].bytes));
  back.SetObjTokenAttr();

  // On a 64-bit build CK_ULONG is 8 bytes wide, while the stored class is a 4-byte row.
  CK_ULONG certificateClass = CKO_CERTIFICATE;  // as a 64-bit application passes it
  CK_ULONG dataClass = CKO_DATA;
  // The stored ID is 41 42 00; searching for it without the trailing zero is expected to match.
  uint8_t idSearched[] = {0x41, 0x42};
  uint8_t serialContent[] = {0x00, 0xA1, 0xB2, 0xC3};
  CK_BBOOL yes = CK_TRUE;
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> search;
    bool bFound;
  };
  const Case cases[] = {
      {"by class, token flag, ID and serial content",
       {{CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_TOKEN, &yes, 1},
        {CKA_ID, idSearched, sizeof idSearched},
        {CKA_SERIAL_NUMBER, serialContent, sizeof serialContent}},
       true},
      {"by another class", {{CKA_CLASS, &dataClass, sizeof dataClass}}, false},
      {"by an attribute certificates lack", {{CKA_APPLICATION, idSearched, 2}}, false},
      {"by nothing", {}, true},
  };
  for (const Case& c : cases) {
    CSearchTemplate search;
    ASSERT_EQ(CKR_OK, search.Init(c.search.data(), c.search.size())) << c.what;
    EXPECT_EQ(back.MatchTemplate(search), c.bFound) << c.what;
  }
}

TEST_F(ObjectLoader, IndexFilesWithAnUnusableFileListAreRefused) {
  CCertObject certificate;
  token_.containers["c"] = {40, 0};
  Save(certificate, {Entry(CKA_CONTAINER_NAME, Text(std::string(QV_CONTAINER_NAME_PREFIX) + "c"))});
  // Part 0 here is 6 bytes: the 4-byte class, the token flag 1 and the private flag 0. The file
  // ids follow it.
  const Bytes head = Cat({U32(CKO_CERTIFICATE), kTrue, Bytes{0}});
  struct Case {
    const char* what;
    Bytes ids;
    bool bLoads;
  };
  // A valid list starts with the index file's own id (2), has at least three ids and fewer than
  // eleven, and repeats none. It must also avoid file 0 and file 1, which the cases name as the
  // directory and the key-slot index file. Ids past the third are ignored, so the count stays at
  // 3.
  const Case cases[] = {
      {"its three files", {2, 3, 4}, true},
      {"a longer list, of which the first three count", {2, 3, 4, 9}, true},
      {"two files", {2, 3}, false},
      {"no file", {}, false},
      {"eleven files", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
      {"another file first", {3, 2, 4}, false},
      {"a file twice", {2, 3, 3}, false},
      {"the key-slot index file", {2, 1, 4}, false},
      {"the directory", {2, 3, 0}, false},
  };
  for (const Case& c : cases) {
    CCertObject back;
    EXPECT_EQ(Load(back, 2, Cat({head, c.ids})) == CKR_OK, c.bLoads) << c.what;
    if (c.bLoads) {
      EXPECT_EQ(back.GetFileIdCount(), 3u) << c.what;
    }
  }
  CCertObject cut;
  // Cutting the last byte leaves 5 bytes, one short of part 0.
  EXPECT_EQ(Load(cut, 2, Bytes(head.begin(), head.end() - 1)), CKR_GENERAL_ERROR) << "shorter than part 0";
  CDataObject wrongClassList;
  EXPECT_EQ(Load(wrongClassList, 2, Cat({U32(CKO_DATA), kTrue, Bytes{0}, Bytes(11, 2)})), CKR_GENERAL_ERROR);
}

TEST_F(ObjectLoader, SecretKeysReadPartsOneAndTwoAndLeaveTheKeyForItsFirstUse) {
  CDESKeyObj key;
  const Bytes value(8, 0x42);
  Save(key, {Entry(CKA_LABEL, Text("des")), Entry(CKA_VALUE, value)});
  // The index is copied now because the token's files change later in this test.
  const Bytes index = token_.files[2].bytes;

  CDESKeyObj back;
  ASSERT_EQ(CKR_OK, Load(back, 2, index));
  // File 3 holds part 1 and file 4 holds part 2; the key's value file, 6, is only read on first
  // use.
  EXPECT_EQ(token_.reads, (std::multiset<uint8_t>{3, 4})) << "parts 1 and 2, never 3 or 4";
  back.SetObjTokenAttr();
  back.SetObjPrivateAttr(true);
  EXPECT_EQ(HeldValue(back, CKA_LABEL), Text("des"));
  EXPECT_EQ(token_.reads.size(), 2u);
  EXPECT_EQ(HeldValue(back, CKA_KEY_TYPE), U32(CKK_DES));
  // Part 2 was read during the load but not kept as loaded, so reading CKA_KEY_TYPE reads file 4 a
  // second time.
  EXPECT_EQ(token_.reads.count(4), 2u) << "part 2 counts as not loaded: it is read again";
  EXPECT_EQ(HeldValue(back, CKA_VALUE), value);
  EXPECT_EQ(token_.reads.count(6), 1u);

  // A new label rewrites part 1, and part 0 for the privacy the slot set.
  token_.ForgetAccesses();
  const Bytes label = Text("renamed");
  CK_ATTRIBUTE change = Entry(CKA_LABEL, label);
  ASSERT_EQ(CKR_OK, back.SetObjectAttrs(&change, 1));
  ASSERT_EQ(CKR_OK, back.SaveObject(false));
  // The new label rewrites file 3 (part 1). File 2 (the index, part 0) is rewritten for the
  // privacy flag set above.
  EXPECT_EQ(token_.writes, (std::multiset<uint8_t>{2, 3}));

  CDESKeyObj eleven;
  // This keeps the first 6 bytes, which are part 0, and follows them with eleven ids, one more
  // than a list may hold.
  EXPECT_EQ(Load(eleven, 2, Cat({Bytes(index.begin(), index.begin() + 6), Bytes{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}})),
            CKR_GENERAL_ERROR);
  // Part 2 is read during the load to decide the key type, so a missing file 4 makes the load
  // fail.
  token_.files.erase(4);
  CDESKeyObj withoutPartTwo;
  EXPECT_EQ(Load(withoutPartTwo, 2, index), CKR_GENERAL_ERROR) << "the part-2 file must be there";
}

TEST_F(ObjectLoader, AsymmetricKeysReadTheirKeyPartsAtOnceOnlyWhenAsked) {
  // A DSA key leaves them for their first use.
  CDSAKeyObj dsa(false);
  // Passing false to CDSAKeyObj gives a public key. Its file 3 is decoded as part 1 and file 4 as
  // part 2, while the prime's part is left unread.
  Save(dsa, {Entry(CKA_PRIME, Bytes(64, 0xAB))});
  const Bytes dsaIndex = token_.files[2].bytes;
  CDSAKeyObj lazy(false);
  ASSERT_EQ(CKR_OK, Load(lazy, 2, dsaIndex));
  EXPECT_EQ(token_.reads, (std::multiset<uint8_t>{3, 4})) << "part 2 is read, part 1 decoded";
  EXPECT_FALSE(lazy.IsPartLoaded(2));

  // An RSA key kept in part files (no key slots) reads them at once.
  token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
  CRSAKeyObj key(false);
  token_.containers["k"] = {50, 0};
  Save(key, {Entry(CKA_MODULUS, Bytes(64, 0xAB)),
             Entry(CKA_CONTAINER_NAME, Text(std::string(QV_CONTAINER_NAME_PREFIX) + "k"))});
  const Bytes index = token_.files[2].bytes;
  CRSAKeyObj eager(false);
  ASSERT_EQ(CKR_OK, Load(eager, 2, index));
  // The RSA key reads files 3 through 6 at load time, which covers its part 4 as well.
  EXPECT_EQ(token_.reads, (std::multiset<uint8_t>{3, 4, 5, 6}));
  EXPECT_TRUE(eager.IsPartLoaded(4));

  token_.files.erase(6);
  CRSAKeyObj missing(false);
  EXPECT_EQ(Load(missing, 2, index), CKR_GENERAL_ERROR) << "a key part read at once must be there";
}

TEST_F(ObjectLoader, DsaKeysFindTheirFileListAfterSixBytesOnTheOldLayout) {
  token_ = CMemoryObjectStorage(FAT8_VERSION_2_2);
  CDSAKeyObj key(true);
  Save(key, {Entry(CKA_LABEL, Text("dsa")), Entry(CKA_PRIME, Bytes(64, 0x71))});
  const Bytes index = token_.files[2].bytes;
  // The index is 11 bytes: a 4-byte class, two flag bytes and five file ids.
  ASSERT_EQ(index.size(), 11u);
  CDSAKeyObj back(true);
  ASSERT_EQ(CKR_OK, Load(back, 2, index));
  EXPECT_EQ(back.GetFileIdCount(), 5u);
  EXPECT_EQ(HeldValue(back, CKA_LABEL), Text("dsa"));
  back.SetObjTokenAttr();
  EXPECT_EQ(HeldValue(back, CKA_PRIME), Bytes(64, 0x71));
}

// A part file that does not decode after rows that did (the flags turned,
// CKA_MODIFIABLE turned, then a label whose length runs past the file's
// end) changes nothing the held object has: on 0x02020354 that part holds
// the flags. On the current layout the flags are in part 0, whose rows
// all have a fixed length: read again with the flags turned it decodes, and
// the object keeps its place's.
template <typename T>
void ExpectPartsThatDoNotDecodeChangeNothing(CMemoryObjectStorage& token, const char* name) {
  // On 0x02020354 the token and private flags are the first two bytes of part 1. On the current
  // layout part 1 begins with CKA_MODIFIABLE.
  const bool bFlagsInPartOne = token.GetFSType() == FAT8_VERSION_2_2;
  SCOPED_TRACE(std::string(name) + (bFlagsInPartOne ? " on 0x02020354" : " on the current layout"));
  const Bytes label = Text("label"), value = Bytes(24, 0x5A);
  const Bytes container = Text(std::string(QV_CONTAINER_NAME_PREFIX) + "c");
  token.containers["c"] = {40, 0};
  T saved;
  saved.SetObjName("saved");
  saved.SetToken(&token);
  ASSERT_TRUE(saved.InitObject());
  std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_TOKEN, kTrue), Entry(CKA_LABEL, label)};
  if (saved.GetAttrPart(CKA_CONTAINER_NAME) != CObjectBase::NO_PART)
    entries.push_back(Entry(CKA_CONTAINER_NAME, container));
  if (saved.GetAttrPart(CKA_VALUE) != CObjectBase::NO_PART) entries.push_back(Entry(CKA_VALUE, value));
  ASSERT_EQ(CKR_OK, saved.ModifyObject(entries.data(), entries.size()));
  ASSERT_EQ(CKR_OK, saved.SaveObject(true));

  // Held<T> lets the checks compare what the object holds without triggering part reads.
  Held<T> held;
  held.SetObjName("held");
  held.SetToken(&token);
  const Bytes index = token.files[2].bytes;
  ASSERT_EQ(CKR_OK, held.LoadTokenObject(2, index.data(), static_cast<uint32_t>(index.size())));
  held.PlaceOnVolume(false);
  // Every part is read first, so `before` holds the full set of values to compare against.
  ReadAllAttributes(held);
  const std::map<uint32_t, Bytes> before = held.Values();
  const uint8_t ucPartOne = held.GetFileIds()[1];
  const Bytes partOne = token.files[ucPartOne].bytes;

  Bytes broken = partOne;
  const size_t modifiableAt = bFlagsInPartOne ? 2 : 0;
  // The saved object has token 1 and private 0; these bytes swap them to token 0 and private 1.
  if (bFlagsInPartOne) broken[0] = 0, broken[1] = 1;
  broken[modifiableAt] ^= 1;
  // The label length is overwritten with the file's own size. For an N-byte file with the length
  // at byte 1, the label would run from byte 5 to N+4, which is past the end.
  PutU32LE(broken.data() + modifiableAt + 1, static_cast<uint32_t>(broken.size()));
  token.files[ucPartOne].bytes = broken;
  // Invalidating the label makes the next lookup read part 1 again, this time from the broken
  // bytes.
  held.InvalidateAttr(CKA_LABEL);
  CObjAttr* pAttr = nullptr;
  EXPECT_FALSE(held.GetObjAttrByType(CKA_LABEL, &pAttr));
  EXPECT_EQ(held.Values(), before);
  EXPECT_TRUE(held.IsTokenObj());
  EXPECT_FALSE(held.IsPrivateObj());
  EXPECT_FALSE(held.IsPartLoaded(1)) << "read again on its next use";
  EXPECT_FALSE(held.IsPartDirty(1));
  token.files[ucPartOne].bytes = partOne;
  // Restoring the file shows that part 1 was left unloaded rather than marked as failed: the next
  // use reads it again and succeeds.
  EXPECT_EQ(Value(held, CKA_LABEL), label) << "the file as it was, read again";

  if (bFlagsInPartOne) return;
  Bytes turned = index;
  // The two bytes after the 4-byte class in part 0 are the token and private flags; they are
  // turned here to 0 and 1.
  turned[OBJ_FILE_ULONG_SIZE] = 0;
  turned[OBJ_FILE_ULONG_SIZE + 1] = 1;
  token.files[2].bytes = turned;
  // This forces part 0 to be read again. It decodes, yet the class and flags the object holds stay
  // as they were.
  held.InvalidateAttr(CKA_CLASS);
  EXPECT_EQ(Value(held, CKA_CLASS), before.at(CKA_CLASS));
  EXPECT_EQ(held.Values(), before);
  EXPECT_FALSE(held.IsPrivateObj());
}

TEST_F(ObjectLoader, APartThatDoesNotDecodeChangesNothingTheObjectHolds) {
  // Each class gets a fresh storage on each layout, so file ids and containers from the previous
  // run do not carry over.
  for (const uint32_t ulLayout : {FAT8_VERSION_3_2, FAT8_VERSION_2_2}) {
    token_ = CMemoryObjectStorage(ulLayout);
    ExpectPartsThatDoNotDecodeChangeNothing<CDataObject>(token_, "a data object");
    token_ = CMemoryObjectStorage(ulLayout);
    ExpectPartsThatDoNotDecodeChangeNothing<CCertObject>(token_, "a certificate");
    token_ = CMemoryObjectStorage(ulLayout);
    ExpectPartsThatDoNotDecodeChangeNothing<C3DESKeyObj>(token_, "a triple-DES key");
  }
}

// The record of a key in a key slot, read again into the key the slot holds
// (as a notification or a change reads it): one that does not decode after
// rows that did leaves the key as it was.
TEST_F(ObjectLoader, AKeySlotRecordThatDoesNotDecodeChangesNothingTheKeyHolds) {
  // The record holds two rows, each a 4-byte length followed by its bytes: the id "id-1" and the
  // label "label-1".
  token_.files[7] = {FAT8_ATTR_PLAIN, Cat({U32(4), Text("id-1"), U32(7), Text("label-1")})};
  Held<CRSAKeyObj> key(false);
  key.SetObjName("RSA PubKey");
  key.SetToken(&token_);
  ASSERT_TRUE(key.InitObject());
  key.PlaceOnVolume(false);
  ASSERT_EQ(CKR_OK, key.LoadObjFile(7));
  const std::map<uint32_t, Bytes> before = key.Values();
  EXPECT_EQ(before.at(CKA_ID), Text("id-1"));

  // In the first record the label's length (0xFFFF) runs past the end. The second has a
  // well-formed id and label followed by 11 extra bytes, and it must be refused too.
  const Bytes cases[] = {
      Cat({U32(4), Text("id-2"), U32(0xFFFF), Text("label-2")}),
      Cat({U32(4), Text("id-2"), U32(7), Text("label-2"), Bytes(8, 0), Bytes(3, 0)}),
  };
  for (const Bytes& record : cases) {
    token_.files[7].bytes = record;
    EXPECT_FALSE(key.ReadRecordAgain());
    EXPECT_EQ(key.Values(), before);
    // A refused record also leaves the key tied to the same record file.
    EXPECT_EQ(key.GetObjFileID(), 7);
  }
}

}  // namespace
