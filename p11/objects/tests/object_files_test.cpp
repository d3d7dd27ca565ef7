// Objects in their part files: the bytes of every kind of part on each
// file-system version (written here from the file format, not taken from a
// save), the way back, the container link, and what a failed save leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/dh_key_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/generic_secret_key.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Op = CMemoryObjectStorage::Op;
using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;

// A variable row: its length, then its bytes.
Bytes Var(const Bytes& value) { return Cat({U32(static_cast<uint32_t>(value.size())), value}); }

// The value the object holds for type, which it must hold.
Bytes HeldValue(CObjectBase& object, CK_ATTRIBUTE_TYPE type) {
  CObjAttr* pAttr = nullptr;
  EXPECT_TRUE(object.GetObjAttrByType(type, &pAttr)) << std::hex << type;
  if (pAttr == nullptr || pAttr->GetValuePtr() == nullptr) return {};
  return Bytes(pAttr->GetValuePtr(), pAttr->GetValuePtr() + pAttr->GetValueLen());
}

Bytes CkUlong(CK_ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

const Bytes kTrue = {1};
const Bytes kFalse = {0};
const Bytes kPrefix = Text(QV_CONTAINER_NAME_PREFIX);

class ObjectFiles : public ::testing::Test {
 protected:
  // A new token object of that class, filled from the entries and saved.
  template <typename T>
  CK_RV Create(T& object, std::vector<CK_ATTRIBUTE> entries) {
    object.SetObjName("test");
    object.SetToken(&token_);
    EXPECT_TRUE(object.InitObject());
    entries.push_back(Entry(CKA_TOKEN, kTrue));
    EXPECT_EQ(CKR_OK, object.ModifyObject(entries.data(), entries.size()));
    return object.SaveObject(true);
  }

  // The object's files on the token, part by part.
  std::vector<Bytes> Parts(const CObjectBase& object) {
    std::vector<Bytes> parts;
    for (uint32_t p = 0; p < object.GetFileIdCount(); ++p) parts.push_back(token_.files[object.GetFileIds()[p]].bytes);
    return parts;
  }

  // Loads the object saved under the index file id into a fresh one.
  template <typename T>
  void Reload(T& object, uint8_t ucIndexFileId) {
    object.SetObjName("reloaded");
    object.SetToken(&token_);
    const Bytes index = token_.files[ucIndexFileId].bytes;
    ASSERT_EQ(CKR_OK, object.LoadTokenObject(ucIndexFileId, index.data(), static_cast<uint32_t>(index.size())));
  }

  void UseVersion(uint32_t ulVersion) { token_ = CMemoryObjectStorage(ulVersion); }

  CMemoryObjectStorage token_{FAT8_VERSION_3_2};
};

TEST_F(ObjectFiles, ADataObjectOnTheNewAndTheOldLayout) {
  const Bytes label = Text("L");
  const Bytes application = Text("app");
  const Bytes value = {0xDE, 0xAD};
  for (uint32_t version : {FAT8_VERSION_3_2, FAT8_VERSION_3_1, FAT8_VERSION_2_2}) {
    UseVersion(version);
    CDataObject data;
    ASSERT_EQ(CKR_OK, Create(data, {Entry(CKA_LABEL, label), Entry(CKA_APPLICATION, application),
                                    Entry(CKA_VALUE, value)}));
    ASSERT_EQ(data.GetFileIdCount(), 3u);
    const Bytes ids = {2, 3, 4};
    EXPECT_EQ(Bytes(data.GetFileIds(), data.GetFileIds() + 3), ids);
    const Bytes part2 = Cat({Var(application), Var(value)});
    if (version == FAT8_VERSION_2_2) {
      // Class word and ids; the token and privacy flags open part 1.
      EXPECT_EQ(Parts(data), (std::vector<Bytes>{Cat({U32(CKO_DATA), ids}), Cat({kTrue, kFalse, kFalse, Var(label)}),
                                                 part2}));
    } else {
      EXPECT_EQ(Parts(data), (std::vector<Bytes>{Cat({U32(CKO_DATA), kTrue, kFalse, ids}),
                                                 Cat({kFalse, Var(label)}), part2}))
          << version;
    }
    EXPECT_EQ(token_.files[2].ucAttribute, FAT8_ATTR_OBJECT_INDEX);
    EXPECT_EQ(token_.files[3].ucAttribute, FAT8_ATTR_OBJECT_PART);
    for (uint8_t part = 0; part < 3; ++part) EXPECT_FALSE(data.IsPartDirty(part));

    CDataObject back;
    Reload(back, 2);
    EXPECT_EQ(HeldValue(back, CKA_CLASS), U32(CKO_DATA));
    EXPECT_EQ(HeldValue(back, CKA_TOKEN), kTrue);
    EXPECT_EQ(HeldValue(back, CKA_LABEL), label);
    EXPECT_EQ(HeldValue(back, CKA_APPLICATION), application);
    EXPECT_EQ(HeldValue(back, CKA_VALUE), value);
  }
}

TEST_F(ObjectFiles, ACertificateStoresItsContainerAsTheRecordsFileId) {
  UseVersion(FAT8_VERSION_3_1);
  token_.containers["crate"] = {5, 0};
  const Bytes subject = Text("CN=subject"), id = {0x41, 0x42}, issuer = Text("CN=issuer");
  const Bytes serial = {0x02, 0x01, 0x07}, value = Text("DER bytes"), label(300, 0x4C);
  CCertObject certificate;
  ASSERT_EQ(CKR_OK, Create(certificate, {Entry(CKA_LABEL, label), Entry(CKA_SUBJECT, subject), Entry(CKA_ID, id),
                                         Entry(CKA_ISSUER, issuer), Entry(CKA_SERIAL_NUMBER, serial),
                                         Entry(CKA_VALUE, value), Entry(CKA_CONTAINER_NAME, Cat({kPrefix, Text("crate")}))}));
  const std::vector<Bytes> parts = Parts(certificate);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], Cat({U32(CKO_CERTIFICATE), kTrue, kFalse, Bytes{2, 3, 4}}));
  EXPECT_EQ(parts[1], Cat({kTrue, Bytes{0x2C, 0x01, 0x00, 0x00}, label})) << "a 300-byte label";
  EXPECT_EQ(parts[2], Cat({U32(CKC_X_509), Var(subject), Var(id), Var(issuer), Var(serial), Var(value), U8(5)}));
  EXPECT_EQ(token_.containers["crate"].ucRefs, 1) << "the certificate names the container";

  CCertObject back;
  Reload(back, 2);
  EXPECT_EQ(HeldValue(back, CKA_CONTAINER_NAME), Cat({Text("crate"), Bytes{0}})) << "the name and a NUL";
  EXPECT_EQ(HeldValue(back, CKA_VALUE), value);
  EXPECT_EQ(HeldValue(back, CKA_LABEL), label);
}

TEST_F(ObjectFiles, SecretKeysWithTheirFlagsAndValueInPartsThreeAndFour) {
  const Bytes key8(8, 0x11), key24(24, 0x33), id = Text("k");
  // CKA_KEY_TYPE and CKA_VALUE_LEN given as CK_ULONGs are stored in 4 bytes.
  CDESKeyObj des;
  ASSERT_EQ(CKR_OK, Create(des, {Entry(CKA_KEY_TYPE, CkUlong(CKK_DES)), Entry(CKA_ID, id), Entry(CKA_VALUE, key8),
                                 Entry(CKA_VALUE_LEN, CkUlong(8))}));
  const Bytes part2 = Cat({U32(CKK_DES), Var(id), Zeros(8), Zeros(8), kFalse, kFalse});
  ASSERT_EQ(part2.size(), 27u);
  // sensitive, encrypt, decrypt, sign, verify, wrap, unwrap, extractable, always sensitive, never extractable
  const Bytes flags = {0, 1, 1, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(Parts(des), (std::vector<Bytes>{Cat({U32(CKO_SECRET_KEY), kTrue, kTrue, Bytes{2, 3, 4, 5, 6}}),
                                            Cat({kTrue, Var({})}), part2, flags, Cat({Var(key8), U32(8)})}));

  // Triple DES keeps CKA_NEVER_EXTRACTABLE at the head of part 4.
  C3DESKeyObj des3;
  ASSERT_EQ(CKR_OK, Create(des3, {Entry(CKA_VALUE, key24)}));
  const std::vector<Bytes> parts = Parts(des3);
  EXPECT_EQ(parts[3], Bytes(flags.begin(), flags.end() - 1));
  EXPECT_EQ(parts[4], Cat({kFalse, Var(key24), U32(0)}));

  // Back from the token an unset number reads as zero bytes of its size, and
  // a date of zeros as no date: each as the object that wrote it holds it.
  C3DESKeyObj back;
  Reload(back, des3.GetFileIds()[0]);
  EXPECT_EQ(HeldValue(back, CKA_END_DATE), Bytes());
  EXPECT_EQ(HeldValue(back, CKA_END_DATE), HeldValue(des3, CKA_END_DATE));
  EXPECT_EQ(HeldValue(back, CKA_VALUE_LEN), U32(0));
  EXPECT_EQ(HeldValue(back, CKA_VALUE), key24);
  EXPECT_EQ(HeldValue(back, CKA_ID), Bytes()) << "an empty variable value stays empty";
}

TEST_F(ObjectFiles, RsaPrivateKeysWithAndWithoutTheirComponentsAndDsaKeysOnTheOldLayout) {
  const Bytes n = {0xC1, 0xC2, 0xC3}, d = {0xD1}, p = {0xE1}, q = {0xE2};
  const Bytes name = Cat({kPrefix, Text("pair")});
  for (uint32_t version : {FAT8_VERSION_3_1, FAT8_VERSION_3_2}) {
    UseVersion(version);
    CRSAKeyObj key(true);
    std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_MODULUS, n), Entry(CKA_CONTAINER_NAME, name)};
    if (version == FAT8_VERSION_3_2) {
      entries.insert(entries.end(), {Entry(CKA_PRIVATE_EXPONENT, d), Entry(CKA_PRIME_1, p), Entry(CKA_PRIME_2, q)});
    }
    ASSERT_EQ(CKR_OK, Create(key, entries));
    if (version == FAT8_VERSION_3_1) {
      EXPECT_TRUE(key.ModifyAttribute(Entry(CKA_PRIVATE_EXPONENT, d))) << "accepted and not stored";
      CObjAttr* pAttr = nullptr;
      EXPECT_FALSE(key.GetObjAttrByType(CKA_PRIVATE_EXPONENT, &pAttr));
    }
    const uint8_t ucRecord = token_.containers["pair"].ucFileId;
    const Bytes exponent = {1, 0, 1};
    const Bytes expected = version == FAT8_VERSION_3_1
                               ? Cat({Var(n), Var(exponent), U8(ucRecord)})
                               : Cat({Var(n), Var(exponent), Var(d), Var(p), Var(q), Var({}), Var({}), Var({}),
                                      U8(ucRecord)});
    EXPECT_EQ(Parts(key)[4], expected) << version;
  }
  UseVersion(FAT8_VERSION_2_2);
  CDSAKeyObj dsa(false);
  ASSERT_EQ(CKR_OK, Create(dsa, {Entry(CKA_PRIME, p)}));
  EXPECT_EQ(Parts(dsa)[0], Cat({U32(CKO_PUBLIC_KEY), kTrue, kFalse, Bytes{2, 3, 4, 5, 6}}))
      << "DSA keys keep the token flags in part 0 on every version";
  CDSAKeyObj back(false);
  Reload(back, 2);
  EXPECT_EQ(back.GetFileIdCount(), 5u);
  EXPECT_EQ(HeldValue(back, CKA_PRIME), p);
}

TEST_F(ObjectFiles, EveryClassHasThePartSizesOfTheFileFormatOnEveryVersion) {
  // A new token object with every variable value empty (4 bytes each) but
  // the container name (1 byte) and the RSA public exponent 01 00 01 (7).
  // On 0x02020354 part 0 gives its token flags (2 bytes) to part 1, except
  // in the DSA and Diffie-Hellman layouts.
  struct Case {
    const char* what;
    std::function<CObjectBase*()> make;
    std::vector<uint32_t> sizes;  // on 0x02030001 and 0x02030002
    bool bFlagsAlwaysInPartZero;
  };
  const Case cases[] = {
      {"data object", [] { return new CDataObject; }, {9, 5, 8}, false},
      {"certificate", [] { return new CCertObject; }, {9, 5, 4 + 5 * 4 + 1}, false},
      {"DES key", [] { return new CDESKeyObj; }, {11, 5, 26, 10, 8}, false},
      {"RC4 key", [] { return new CRC4KeyObj; }, {11, 5, 26, 10, 8}, false},
      {"generic secret", [] { return new CGenericSKObj; }, {11, 5, 26, 10, 8}, false},
      {"two-key triple DES", [] { return new C2DESKeyObj; }, {11, 5, 26, 9, 9}, false},
      {"RSA private key", [] { return new CRSAKeyObj(true); }, {11, 5, 26, 12, 8 * 4 + 3 + 1}, false},
      {"RSA public key", [] { return new CRSAKeyObj(false); }, {11, 5, 26, 8, 4 + 4 + 7 + 1}, false},
      {"DSA private key", [] { return new CDSAKeyObj(true); }, {11, 5, 26, 12, 16}, true},
      {"DSA public key", [] { return new CDSAKeyObj(false); }, {11, 5, 26, 8, 16}, true},
      {"DH private key", [] { return new CDHObject(true); }, {11, 5, 26, 12, 16}, true},
      {"DH public key", [] { return new CDHObject(false); }, {11, 5, 27, 9, 12}, true},
  };
  const Bytes name = Cat({kPrefix, Text("n")});
  for (uint32_t version : {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2}) {
    for (const Case& c : cases) {
      UseVersion(version);
      std::unique_ptr<CObjectBase> object(c.make());
      object->SetToken(&token_);
      ASSERT_TRUE(object->InitObject()) << c.what;
      // Diffie-Hellman keys and generic secrets are never token objects; the
      // format lays them out all the same.
      const bool bSessionOnly = dynamic_cast<CDHObject*>(object.get()) != nullptr ||
                                dynamic_cast<CGenericSKObj*>(object.get()) != nullptr;
      std::vector<CK_ATTRIBUTE> entries;
      if (!bSessionOnly) entries.push_back(Entry(CKA_TOKEN, kTrue));
      if (object->GetAttrPart(CKA_CONTAINER_NAME) != CObjectBase::NO_PART)
        entries.push_back(Entry(CKA_CONTAINER_NAME, name));
      ASSERT_EQ(CKR_OK, object->ModifyObject(entries.data(), entries.size())) << c.what;
      ASSERT_EQ(CKR_OK, object->SaveObject(true)) << c.what << " on " << version;
      std::vector<uint32_t> expected = c.sizes;
      if (version == FAT8_VERSION_2_2 && !c.bFlagsAlwaysInPartZero) {
        expected[0] -= 2;
        expected[1] += 2;
      }
      if (version == FAT8_VERSION_3_1 && std::string(c.what) == "RSA private key") expected[4] = 4 + 7 + 1;
      std::vector<uint32_t> sizes;
      for (const Bytes& part : Parts(*object)) sizes.push_back(static_cast<uint32_t>(part.size()));
      EXPECT_EQ(sizes, expected) << c.what << " on " << version;
    }
  }
}

TEST_F(ObjectFiles, AContainerIsCreatedForTheFirstObjectThatNamesItAndReferencedByTheNext) {
  const Bytes name = Cat({kPrefix, Text("shared")});
  CRSAKeyObj publicKey(false), privateKey(true);
  ASSERT_EQ(CKR_OK, Create(publicKey, {Entry(CKA_CONTAINER_NAME, name)}));
  ASSERT_EQ(token_.containers.count("shared"), 1u);
  EXPECT_EQ(token_.containers["shared"].ucRefs, 1);
  ASSERT_EQ(CKR_OK, Create(privateKey, {Entry(CKA_CONTAINER_NAME, name)}));
  EXPECT_EQ(token_.containers.size(), 1u);
  EXPECT_EQ(token_.containers["shared"].ucRefs, 2);
}

TEST_F(ObjectFiles, AFailedSaveOfANewObjectLeavesNoFilesAndUndoesItsContainerLink) {
  const Bytes name = Cat({kPrefix, Text("box")});
  struct Case {
    const char* what;
    bool bContainerThere;
    Op op;
    uint32_t n;
    CK_RV expected;
  };
  const Case cases[] = {
      {"no free file id", false, Op::kGenFileId, 1, CKR_DEVICE_MEMORY},
      {"no room for the third file", false, Op::kCreateFile, 3, CKR_DEVICE_MEMORY},
      {"the second file's creation fails at its commit", false, Op::kCreateFile, 2, CKR_DEVICE_ERROR},
      {"the container cannot be created", false, Op::kCreateContainer, 1, CKR_DEVICE_MEMORY},
      {"the container cannot be referenced", false, Op::kAddRef, 1, CKR_DEVICE_ERROR},
      {"part 3 cannot be written, container made here", false, Op::kWriteFile, 3, CKR_DEVICE_MEMORY},
      {"part 3 cannot be written, container there before", true, Op::kWriteFile, 3, CKR_DEVICE_MEMORY},
      {"part 4 has no room", true, Op::kWriteFile, 4, CKR_DEVICE_MEMORY},
      {"the index file, written last, cannot be written", true, Op::kWriteFile, 5, CKR_DEVICE_MEMORY},
  };
  for (const Case& c : cases) {
    token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
    token_.files[9] = {FAT8_ATTR_OBJECT_INDEX, {1, 2, 3}};
    if (c.bContainerThere) token_.containers["box"] = {7, 1};
    token_.FailAt(c.op, c.n, c.expected);
    CRSAKeyObj key(true);
    EXPECT_EQ(Create(key, {Entry(CKA_CONTAINER_NAME, name), Entry(CKA_MODULUS, Bytes(128, 0x99))}), c.expected)
        << c.what;
    EXPECT_EQ(token_.files.size(), 1u) << c.what << ": only the other object's file is left";
    EXPECT_EQ(key.GetFileIdCount(), 0u) << c.what;
    if (c.bContainerThere) {
      EXPECT_EQ(token_.containers["box"].ucRefs, 1) << c.what << ": the reference is released";
    } else {
      EXPECT_EQ(token_.containers.count("box"), 0u) << c.what << ": the container made for it is gone";
    }

    // The next save starts afresh and writes every part.
    ASSERT_EQ(CKR_OK, key.SaveObject(true)) << c.what;
    CRSAKeyObj back(true);
    Reload(back, key.GetFileIds()[0]);
    EXPECT_EQ(HeldValue(back, CKA_MODULUS), Bytes(128, 0x99)) << c.what;
  }
}

// The index file is written after every part: until then a new object is an
// empty index file. When that write may have landed, the object and its
// container reference stay; a write before it that may have landed changes
// no listing and is undone.
TEST_F(ObjectFiles, ANewObjectsIndexFileIsWrittenLastAndAWriteThatMayHaveLandedThereIsNotUndone) {
  const Bytes name = Cat({kPrefix, Text("box")});
  for (CK_RV unknown : {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED}) {
    token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
    token_.FailAt(Op::kWriteFile, 5, unknown);
    CRSAKeyObj key(true);
    EXPECT_EQ(Create(key, {Entry(CKA_CONTAINER_NAME, name), Entry(CKA_MODULUS, Bytes(128, 0x99))}), unknown);
    ASSERT_EQ(token_.files.size(), 5u) << "nothing deleted";
    const Bytes& index = token_.files[2].bytes;
    EXPECT_TRUE(std::all_of(index.begin(), index.end(), [](uint8_t b) { return b == 0; }))
        << "the index file was the failing write";
    for (uint8_t ucId = 3; ucId <= 6; ++ucId) EXPECT_FALSE(token_.files[ucId].bytes.empty()) << int{ucId};
    EXPECT_EQ(token_.containers["box"].ucRefs, 1) << "the container still counts it";

    token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
    token_.FailAt(Op::kWriteFile, 4, unknown);
    CRSAKeyObj before(true);
    EXPECT_EQ(Create(before, {Entry(CKA_CONTAINER_NAME, name)}), unknown);
    EXPECT_TRUE(token_.files.empty()) << "a part's write leaves no listed object: undone";
    EXPECT_EQ(token_.containers.count("box"), 0u);
  }
}

TEST_F(ObjectFiles, APartLongerThanAFileCanBeIsRefusedBeforeAnythingOfItIsWritten) {
  CDataObject data;
  EXPECT_EQ(Create(data, {Entry(CKA_VALUE, Bytes(70000, 1))}), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(token_.files.empty());
  EXPECT_EQ(token_.writes.count(4), 0u) << "part 2 was never written";
  // 65535 bytes in all is the most a file holds: an application and a value
  // that take 4 + 4 + 65527 bytes fit.
  CDataObject largest;
  EXPECT_EQ(CKR_OK, Create(largest, {Entry(CKA_VALUE, Bytes(65527, 2))}));
  EXPECT_EQ(token_.files[largest.GetFileIds()[2]].bytes.size(), 65535u);
}

// What a failed save wrote stays; what it did not write is read again from
// the token, and a later save writes nothing of the failed change.
TEST_F(ObjectFiles, AFailedSaveOfAChangedObjectHoldsWhatTheTokenHolds) {
  CDataObject data;
  const Bytes oldValue = Text("old");
  ASSERT_EQ(CKR_OK, Create(data, {Entry(CKA_LABEL, Text("a")), Entry(CKA_VALUE, oldValue)}));
  const Bytes label = Text("b"), value = Text("v");
  CK_ATTRIBUTE change[] = {Entry(CKA_LABEL, label), Entry(CKA_VALUE, value)};
  ASSERT_EQ(CKR_OK, data.SetObjectAttrs(change, 2));
  token_.FailAt(Op::kWriteFile, 2, CKR_GENERAL_ERROR);
  token_.ForgetAccesses();
  EXPECT_EQ(data.SaveObject(false), CKR_GENERAL_ERROR) << "the write's own code";
  EXPECT_EQ(token_.files.size(), 3u) << "nothing is deleted";
  EXPECT_EQ(token_.files[3].bytes, Cat({kFalse, Var(label)}));
  for (uint8_t part = 0; part < 3; ++part) EXPECT_FALSE(data.IsPartDirty(part)) << int{part};
  EXPECT_TRUE(data.IsPartLoaded(1));
  EXPECT_FALSE(data.IsPartLoaded(2));

  token_.ForgetAccesses();
  EXPECT_EQ(HeldValue(data, CKA_LABEL), label);
  EXPECT_EQ(HeldValue(data, CKA_VALUE), oldValue);
  EXPECT_EQ(token_.reads, std::multiset<uint8_t>{4}) << "only the part not written is read";
  ASSERT_EQ(CKR_OK, data.SaveObject(false));
  EXPECT_TRUE(token_.writes.empty()) << "nothing of the failed change is written later";
}

// A change of two parts is refused before its first write when the second
// would not fit, by the volume's room after the first or by a file's size.
TEST_F(ObjectFiles, AChangeOfTwoPartsThatCannotAllFitWritesNothing) {
  struct Case {
    const char* what;
    size_t room;  // bytes over what the object takes now
    size_t valueSize;
  };
  const Case cases[] = {
      {"the value has no room", 100, 200},
      {"the value part is longer than a file can be", 1000000, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
    CDataObject data;
    const Bytes oldLabel = Text("a"), oldValue = Text("old");
    ASSERT_EQ(CKR_OK, Create(data, {Entry(CKA_LABEL, oldLabel), Entry(CKA_VALUE, oldValue)}));
    const std::map<uint8_t, CMemoryObjectStorage::File> before = token_.files;
    size_t used = 0;
    for (const auto& [id, file] : before) used += file.bytes.size();
    token_.SetRoom(static_cast<uint32_t>(used + c.room));
    const Bytes label = Text("a longer label"), value(c.valueSize, 0x5A);
    CK_ATTRIBUTE change[] = {Entry(CKA_LABEL, label), Entry(CKA_VALUE, value)};
    ASSERT_EQ(CKR_OK, data.SetObjectAttrs(change, 2));
    token_.ForgetAccesses();
    EXPECT_EQ(data.SaveObject(false), CKR_DEVICE_MEMORY);
    EXPECT_TRUE(token_.writes.empty());
    EXPECT_EQ(token_.files.size(), before.size());
    for (const auto& [id, file] : before) EXPECT_EQ(token_.files[id].bytes, file.bytes) << int{id};
    EXPECT_EQ(HeldValue(data, CKA_LABEL), oldLabel);
    EXPECT_EQ(HeldValue(data, CKA_VALUE), oldValue);
  }
}

TEST_F(ObjectFiles, DecodingStopsAtTheEndOfTheFileAndRefusesFieldsCutShort) {
  CDataObject data;
  ASSERT_EQ(CKR_OK, Create(data, {Entry(CKA_LABEL, Text("label")), Entry(CKA_VALUE, Text("value"))}));
  struct Case {
    const char* what;
    Bytes part1;
    bool bLoads;
    Bytes label;
  };
  const Case cases[] = {
      {"a file that ends before the label", {1}, true, {}},
      {"a label cut short", Cat({kTrue, U32(5), Text("lab")}), false, {}},
      {"a label length of 0xFFFFFFFF", Cat({kTrue, U32(0xFFFFFFFF), Text("label")}), false, {}},
      {"a length cut short", Cat({kTrue, Bytes{5, 0}}), false, {}},
      {"bytes after the last row", Cat({kTrue, Var(Text("x")), Text("trailing")}), true, Text("x")},
  };
  for (const Case& c : cases) {
    token_.files[3].bytes = c.part1;
    CDataObject back;
    back.SetToken(&token_);
    const Bytes index = token_.files[2].bytes;
    EXPECT_EQ(back.LoadTokenObject(2, index.data(), static_cast<uint32_t>(index.size())) == CKR_OK, c.bLoads)
        << c.what;
    if (c.bLoads) {
      EXPECT_EQ(HeldValue(back, CKA_LABEL), c.label) << c.what;
    }
  }
  // A part file that is empty cannot be loaded; the others stay readable.
  token_.files[3].bytes = Cat({kTrue, Var(Text("label"))});
  token_.files[4].bytes.clear();
  CDataObject back;
  Reload(back, 2);
  CObjAttr* pAttr = nullptr;
  EXPECT_FALSE(back.GetObjAttrByType(CKA_VALUE, &pAttr));
  EXPECT_EQ(HeldValue(back, CKA_LABEL), Text("label"));
}

TEST_F(ObjectFiles, DeletingAnObjectFailsOnlyWhenItsIndexFileStays) {
  CDataObject data;
  ASSERT_EQ(CKR_OK, Create(data, {}));
  token_.files[9] = {FAT8_ATTR_OBJECT_INDEX, {1}};
  token_.FailAt(Op::kDeleteFile, 2, CKR_GENERAL_ERROR);
  EXPECT_EQ(data.DeleteObjectFiles(), CKR_OK) << "a part file that stays is only logged";
  EXPECT_EQ(token_.files.size(), 2u);
  EXPECT_EQ(token_.files.count(9), 1u) << "other files are untouched";

  CDataObject other;
  ASSERT_EQ(CKR_OK, Create(other, {}));
  token_.FailAt(Op::kDeleteFile, 1, CKR_GENERAL_ERROR);
  EXPECT_EQ(other.DeleteObjectFiles(), CKR_GENERAL_ERROR) << "the index file is still there";
  EXPECT_EQ(token_.files.count(other.GetFileIds()[0]), 1u);
}

// A part file the index names that the volume's directory lacked when the
// object was found (a damaged directory) is not the object's: whatever file
// takes that id later, another object's index file or part file, stays when
// the object is destroyed, and the object's own files go.
TEST_F(ObjectFiles, ADeletionLeavesTheFileThatTookTheIdOfAPartTheObjectWasFoundWithout) {
  for (const uint8_t ucTakenBy : {FAT8_ATTR_OBJECT_INDEX, FAT8_ATTR_OBJECT_PART}) {
    SCOPED_TRACE(ucTakenBy == FAT8_ATTR_OBJECT_INDEX ? "an index file" : "a part file");
    token_ = CMemoryObjectStorage(FAT8_VERSION_3_2);
    CDataObject made;
    ASSERT_EQ(CKR_OK, Create(made, {Entry(CKA_VALUE, Bytes{0xAB, 0xCD})}));
    ASSERT_EQ(Bytes(made.GetFileIds(), made.GetFileIds() + 3), (Bytes{2, 3, 4}));
    // The directory entry of part 4 names another id.
    token_.files[200] = token_.files[4];
    token_.files.erase(4);
    CDataObject found;
    Reload(found, 2);
    token_.files[4] = {ucTakenBy, {0x5A}};
    EXPECT_EQ(found.DeleteObjectFiles(), CKR_OK);
    EXPECT_EQ(token_.files.count(4), 1u) << "the file that took the id went";
    EXPECT_EQ(token_.files.count(2) + token_.files.count(3), 0u) << "the object's own files stay";
  }
}

}  // namespace
