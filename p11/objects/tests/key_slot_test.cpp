// RSA keys in the key slots of a token played by the test: the record and
// the key-slot index byte for byte, reading a key back with its public half
// from the slot, the import commands, which slot an import may take, what a
// failed save and a deletion leave, and where a key computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/key_token_fixture.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token/card_change.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using keytest::Bytes;
using keytest::RsaKey;
using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::Zeros;

const Bytes kTrue = {1}, kFalse = {0};
const Bytes kDigestInfo = Cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                                0x14},
                               Bytes(20, 0x4C)});

// A storage that passes everything to another, but fails writes to one file
// (and with bDeletes its deletion) as the card refuses a write: nothing
// changed, CKR_FUNCTION_FAILED.
class CFailingWrites : public CObjectStorage {
 public:
  CFailingWrites(CObjectStorage& inner, uint8_t ucFileId, bool bDeletes = false)
      : m_Inner(inner), m_ucFailing(ucFileId), m_bDeletes(bDeletes) {}
  CCryptToken* GetCryptToken() override { return m_Inner.GetCryptToken(); }
  uint32_t GetFSType() override { return m_Inner.GetFSType(); }
  CK_RV fs_GenFileID(uint8_t* pucFileId) override { return m_Inner.fs_GenFileID(pucFileId); }
  CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) override {
    return m_Inner.fs_CreateFile(ucFileId, ucAttribute);
  }
  CK_RV fs_OpenFile(uint8_t ucFileId) override {
    m_ucOpen = ucFileId;
    return m_Inner.fs_OpenFile(ucFileId);
  }
  CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength) override {
    return m_ucOpen == m_ucFailing ? CKR_FUNCTION_FAILED : m_Inner.fs_WriteFile(pData, usLength);
  }
  CK_RV CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) override {
    return m_Inner.CheckRoomForRewrites(rewrites);
  }
  void CloseFile() override { m_Inner.CloseFile(); }
  CK_RV fs_DeleteFile(uint8_t ucFileId) override {
    return m_bDeletes && ucFileId == m_ucFailing ? CKR_FUNCTION_FAILED : m_Inner.fs_DeleteFile(ucFileId);
  }
  bool FileExists(uint8_t ucFileId) override { return m_Inner.FileExists(ucFileId); }
  bool IsObjectPartFile(uint8_t ucFileId) override { return m_Inner.IsObjectPartFile(ucFileId); }
  uint16_t i_GetObjFileSize(uint8_t ucFileId) override { return m_Inner.i_GetObjFileSize(ucFileId); }
  bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) override { return m_Inner.LoadFile2Buf(buffer, ucFileId); }
  bool FindContainer(const std::string& name, uint8_t* pucFileId) override {
    return m_Inner.FindContainer(name, pucFileId);
  }
  bool FindContainerName(uint8_t ucFileId, std::string* pName) override {
    return m_Inner.FindContainerName(ucFileId, pName);
  }
  CK_RV CreateContainer(const std::string& name) override { return m_Inner.CreateContainer(name); }
  CK_RV RecordDefaultContainer(const std::string& name) override { return m_Inner.RecordDefaultContainer(name); }
  CK_RV AddContainerRef(const std::string& name) override { return m_Inner.AddContainerRef(name); }
  CK_RV ReleaseContainerRef(const std::string& name) override { return m_Inner.ReleaseContainerRef(name); }
  CK_RV DeleteContainer(const std::string& name) override { return m_Inner.DeleteContainer(name); }

 private:
  CObjectStorage& m_Inner;
  uint8_t m_ucFailing;
  bool m_bDeletes;
  uint8_t m_ucOpen = 0;
};

class KeySlots : public KeyTokenTest {
 protected:
  // A new token key of the oracle's key, filled as C_CreateObject fills it.
  std::unique_ptr<CRSAKeyObj> NewKey(bool bPrivate, const RsaKey& key, std::vector<CK_ATTRIBUTE> more = {},
                                     CObjectStorage* pStorage = nullptr) {
    auto object = std::make_unique<CRSAKeyObj>(bPrivate);
    object->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    object->SetToken(pStorage != nullptr ? pStorage : storage_.get());
    EXPECT_TRUE(object->InitObject());
    std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_TOKEN, kTrue), Entry(CKA_PRIVATE, bPrivate ? kTrue : kFalse),
                                         Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e)};
    if (bPrivate) {
      entries.insert(entries.end(), {Entry(CKA_PRIVATE_EXPONENT, key.d), Entry(CKA_PRIME_1, key.p),
                                     Entry(CKA_PRIME_2, key.q), Entry(CKA_EXPONENT_1, key.dmp1),
                                     Entry(CKA_EXPONENT_2, key.dmq1), Entry(CKA_COEFFICIENT, key.iqmp)});
    }
    entries.insert(entries.end(), more.begin(), more.end());
    EXPECT_EQ(CKR_OK, object->ModifyObject(entries.data(), entries.size()));
    return object;
  }

  // The import C_CreateObject makes, in its card change: a slot, the key
  // material, the record.
  CK_RV Import(CRSAKeyObj& key) {
    return InBracket([&] {
      const CCardChange change(token_.get());
      CK_RV rv = key.ChooseImportKeySlot();
      if (rv == CKR_OK) rv = key.SaveRSAKey();
      if (rv == CKR_OK) rv = token_->fs_MountStorage(key.IsPrivateKey());
      return rv == CKR_OK ? key.SaveObject(true) : rv;
    });
  }

  // The key a record holds, as the slot loads it from its volume.
  std::unique_ptr<CRSAKeyObj> Load(bool bPrivate, uint8_t ucKID, uint8_t ucFileId, CK_RV* pRv = nullptr) {
    auto key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetObjName("loaded");
    key->SetToken(storage_.get());
    key->SetKID(ucKID);
    EXPECT_TRUE(key->InitObject());
    key->SetObjTokenAttr();
    key->SetObjPrivateAttr(bPrivate);
    const CK_RV rv = OnVolume(bPrivate, [&] { return key->LoadObjFile(ucFileId); });
    if (pRv != nullptr) *pRv = rv;
    return rv == CKR_OK ? std::move(key) : nullptr;
  }

  // The key-write requests sent: key type and the components.
  struct KeyWrite {
    uint32_t ulKeyIndex;
    uint32_t ulKeyType;
    std::vector<Bytes> parts;
  };
  std::vector<KeyWrite> KeyWrites() {
    std::vector<KeyWrite> writes;
    for (const Bytes& payload : Sent(CMD_WRITE_KEY)) {
      KeyWrite write{};
      WRITE_KEY_REQUEST head;
      std::memcpy(&head, payload.data(), sizeof head);
      write.ulKeyIndex = head.ulKeyIndex;
      write.ulKeyType = head.ulKeyType;
      const size_t count = head.ulKeyType == KEY_TYPE_RSA_PUBLIC ? 2 : 8;
      size_t at = sizeof head + count * 4;
      for (size_t i = 0; i < count; ++i) {
        uint32_t length;
        std::memcpy(&length, payload.data() + sizeof head + i * 4, 4);
        write.parts.emplace_back(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + length));
        at += length;
      }
      writes.push_back(write);
    }
    return writes;
  }

  // A signature by the token's slot, checked by the oracle against a key.
  bool SignsAs(CRSAKeyObj& key, const RsaKey& expected) {
    Bytes signature(128);
    CK_ULONG ulLength = signature.size();
    const bool bSigned = InBracket([&] {
      return key.Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), signature.data(), &ulLength);
    });
    signature.resize(ulLength);
    return bSigned && keytest::VerifiesPkcs1(expected.n, expected.e, signature, kDigestInfo);
  }
};

TEST_F(KeySlots, ARecordHoldsTheListedAttributesAndItsVolumesIndexNamesIt) {
  const RsaKey& oracle = keytest::Rsa1024();
  const Bytes id = {0x41, 0x42};
  const Bytes name = Cat({Text(QV_CONTAINER_NAME_PREFIX), Text("crate")});
  auto key = NewKey(true, oracle, {Entry(CKA_ID, id), Entry(CKA_CONTAINER_NAME, name)});
  key->SetKID(3);
  ASSERT_EQ(CKR_OK, InBracket([&] {
    CK_RV rv = key->SaveRSAKey();
    if (rv == CKR_OK) rv = token_->fs_MountStorage(true);
    return rv == CKR_OK ? key->SaveObject(true) : rv;
  }));
  uint8_t ucContainer = 0;
  ASSERT_TRUE(InBracket([&] { return storage_->FindContainer("crate", &ucContainer); }));
  const uint8_t ucRecord = key->GetObjFileID();
  ASSERT_GE(ucRecord, 2);
  // ID, label, two dates, subject; modifiable, local, always sensitive, never
  // extractable, derive, sensitive, decrypt, sign, sign recover, unwrap,
  // extractable; the container's record id.
  const Bytes expected = Cat({U32(2), id, U32(0), Zeros(16), U32(0), {1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0}, {ucContainer}});
  EXPECT_EQ(expected.size(), 42u);
  EXPECT_EQ(FileOf(true, ucRecord), expected);
  Bytes privateEntries(KEY_SLOT_COUNT, 0);
  privateEntries[3] = ucRecord;
  EXPECT_EQ(IndexEntries(true), privateEntries);
  EXPECT_EQ(IndexEntries(false), Bytes(KEY_SLOT_COUNT, 0)) << "the public volume's index is untouched";
  const std::vector<uint8_t> indexFiles = OnVolume(true, [&] {
    uint8_t ids[255];
    uint8_t ucCount = sizeof ids;
    EXPECT_TRUE(token_->GetIndexFileList(true, ids, &ucCount));
    return std::vector<uint8_t>(ids, ids + ucCount);
  });
  EXPECT_TRUE(indexFiles.empty()) << "a record is no object index file";

  // The slot took both halves; the process keeps no private numbers.
  EXPECT_EQ(slots_->Slot(3).modulus, oracle.n);
  EXPECT_EQ(slots_->Slot(3).privateExponent, oracle.d);
  EXPECT_TRUE(Value(*key, CKA_PRIME_1).empty());
  EXPECT_TRUE(Value(*key, CKA_PRIVATE_EXPONENT).empty()) << "never in the attribute map";
}

TEST_F(KeySlots, AKeyReadBackTakesItsPublicHalfFromTheSlot) {
  const RsaKey& oracle = keytest::Rsa1024();
  const Bytes label = Text("signing key");
  auto saved = NewKey(false, oracle, {Entry(CKA_LABEL, label)});
  ASSERT_EQ(CKR_OK, Import(*saved));
  // The token states the exponent with a leading zero byte.
  slots_->SetSlot(saved->GetKID(), {oracle.n, {0, 1, 0, 1}, {}});

  daemon_->ForgetRequests();
  auto loaded = Load(false, saved->GetKID(), saved->GetObjFileID());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Value(*loaded, CKA_LABEL), label);
  EXPECT_TRUE(Sent(CMD_READ_KEY).empty()) << "the label is in the record";
  EXPECT_EQ(Value(*loaded, CKA_MODULUS), oracle.n);
  EXPECT_EQ(Sent(CMD_READ_KEY).size(), 1u);
  EXPECT_EQ(Value(*loaded, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
  EXPECT_EQ(Value(*loaded, CKA_MODULUS_BITS), U32(1024));
  EXPECT_EQ(Value(*loaded, CKA_CONTAINER_NAME), Value(*saved, CKA_CONTAINER_NAME));

  // A private key gets the modulus and exponent, and no private numbers.
  auto privateKey = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*privateKey));
  auto loadedPrivate = Load(true, privateKey->GetKID(), privateKey->GetObjFileID());
  ASSERT_NE(loadedPrivate, nullptr);
  EXPECT_EQ(Value(*loadedPrivate, CKA_MODULUS), oracle.n);
  EXPECT_TRUE(Value(*loadedPrivate, CKA_PRIVATE_EXPONENT).empty());
  EXPECT_TRUE(Value(*loadedPrivate, CKA_PRIME_1).empty());

  // Another process changed the key: its parts are read again, the record
  // for the label and the slot for the modulus.
  loaded->InvalidatePartsAfterIndex();
  EXPECT_EQ(OnVolume(false, [&] { return Value(*loaded, CKA_LABEL); }), label);
}

TEST_F(KeySlots, ARecordWhoseContainerIsGoneLoadsWithoutANameAndACutRecordNot) {
  auto saved = NewKey(false, keytest::Rsa1024());
  ASSERT_EQ(CKR_OK, Import(*saved));
  const std::string container = [&] {
    Bytes name = Value(*saved, CKA_CONTAINER_NAME);
    return std::string(name.begin(), name.end() - 1);
  }();
  ASSERT_EQ(CKR_OK, InBracket([&] { return storage_->DeleteContainer(container); }));
  auto loaded = Load(false, saved->GetKID(), saved->GetObjFileID());
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(Value(*loaded, CKA_CONTAINER_NAME).empty());

  // A record cut inside its label.
  const Bytes label = Text("a label");
  auto labelled = NewKey(false, keytest::NewRsaKey(1024), {Entry(CKA_LABEL, label)});
  ASSERT_EQ(CKR_OK, Import(*labelled));
  const uint8_t ucRecord = labelled->GetObjFileID();
  const Bytes record = FileOf(false, ucRecord);
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] {
    CK_RV rv = token_->fs_OpenFile(ucRecord);
    if (rv == CKR_OK) rv = token_->fs_WriteFile(record.data(), 9);
    token_->CloseFile();
    return rv;
  }));
  CK_RV rv = CKR_OK;
  EXPECT_EQ(Load(false, labelled->GetKID(), ucRecord, &rv), nullptr);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
}

TEST_F(KeySlots, AnImportWritesThePublicHalfAndThenThePrivateHalf) {
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*key));
  const std::vector<KeyWrite> writes = KeyWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].ulKeyType, KEY_TYPE_RSA_PUBLIC);
  EXPECT_EQ(writes[0].parts, (std::vector<Bytes>{oracle.n, oracle.e}));
  EXPECT_EQ(writes[1].ulKeyType, KEY_TYPE_RSA_PRIVATE);
  EXPECT_EQ(writes[1].parts,
            (std::vector<Bytes>{oracle.n, {}, oracle.d, oracle.p, oracle.q, oracle.dmp1, oracle.dmq1, oracle.iqmp}));
  EXPECT_TRUE(SignsAs(*key, oracle));

  // A refused public half stops the import before the private half.
  daemon_->ForgetRequests();
  daemon_->On(CMD_WRITE_KEY, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_DEVICE_MEMORY, {}}; });
  auto refused = NewKey(true, keytest::NewRsaKey(1024));
  EXPECT_NE(Import(*refused), CKR_OK);
  EXPECT_EQ(Sent(CMD_WRITE_KEY).size(), 1u);
  EXPECT_EQ(refused->GetObjFileID(), 0u);
}

TEST_F(KeySlots, AnImportTakesKeysTheSlotsCanHold) {
  const RsaKey& oracle = keytest::Rsa1024();
  Bytes wideExponent = {1, 0, 0, 0, 1};
  Bytes evenExponent = {1, 0, 0};
  RsaKey wide = oracle;
  wide.n = Cat({{0xC1}, oracle.n});  // 1032 bits: within the table, the token's model aside
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  };
  const Case cases[] = {
      {"an exponent of 5 significant bytes", {Entry(CKA_PUBLIC_EXPONENT, wideExponent)}, CKR_TEMPLATE_INCONSISTENT},
      {"an even exponent", {Entry(CKA_PUBLIC_EXPONENT, evenExponent)}, CKR_TEMPLATE_INCONSISTENT},
      {"an empty exponent", {Entry(CKA_PUBLIC_EXPONENT, {})}, CKR_TEMPLATE_INCONSISTENT},
      {"no private exponent", {Entry(CKA_PRIVATE_EXPONENT, {})}, CKR_TEMPLATE_INCOMPLETE},
  };
  for (const Case& c : cases) {
    daemon_->ForgetRequests();
    auto key = NewKey(true, oracle, c.entries);
    EXPECT_EQ(InBracket([&] { return key->SaveRSAKey(); }), c.expected) << c.what;
    EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty()) << c.what;
  }
  auto tooLong = NewKey(false, keytest::Rsa1024(), {Entry(CKA_MODULUS, Bytes(257, 0xC3))});
  EXPECT_EQ(InBracket([&] { return tooLong->SaveRSAKey(); }), CKR_KEY_SIZE_RANGE);
}

TEST_F(KeySlots, AnImportTakesNoSlotWhoseOtherHalfHoldsAnotherKey) {
  // The token generates a pair in the lowest slot free on both volumes.
  uint8_t ucKID = 0xFF;
  ASSERT_EQ(CKR_OK, InBracket([&] {
    CK_RV rv = CRSAKeyObj::FindKeySlotFreeOnBothVolumes(token_.get(), storage_.get(), &ucKID);
    return rv == CKR_OK ? token_->cmd_GenKeyPair(ucKID, 1024) : rv;
  }));
  ASSERT_EQ(ucKID, 0);
  const CScriptedKeySlots::RsaSlot generated = slots_->Slot(0);
  RsaKey pair = keytest::Rsa1024();
  pair.n = generated.modulus;
  pair.e = generated.exponent;
  // Its two objects, as on-token generation registers them.
  std::unique_ptr<CRSAKeyObj> halves[2];
  for (bool bPrivate : {false, true}) {
    auto& half = halves[bPrivate ? 1 : 0];
    half = std::make_unique<CRSAKeyObj>(bPrivate);
    half->SetToken(storage_.get());
    ASSERT_TRUE(half->InitObject());
    const std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_TOKEN, kTrue), Entry(CKA_PRIVATE, bPrivate ? kTrue : kFalse),
                                               Entry(CKA_MODULUS, pair.n)};
    ASSERT_EQ(CKR_OK, half->ModifyObject(entries.data(), entries.size()));
    half->SetKID(0);
    ASSERT_EQ(CKR_OK, OnVolume(bPrivate, [&] { return half->SaveObject(true); }));
  }
  // The public key object goes; another public key is imported.
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return halves[0]->DeleteObjectFiles(); }));
  EXPECT_EQ(IndexEntries(false)[0], 0) << "the slot is free on the public volume";
  const RsaKey& other = keytest::Rsa1024();
  auto imported = NewKey(false, other);
  ASSERT_EQ(CKR_OK, Import(*imported));
  EXPECT_EQ(imported->GetKID(), 1) << "slot 0 still holds the private half of another key";
  EXPECT_EQ(slots_->Slot(0).modulus, pair.n);
  EXPECT_TRUE(SignsAs(*halves[1], pair)) << "the private key still signs with its own modulus";

  // The pair's public key may come back into its own slot.
  auto back = NewKey(false, pair);
  ASSERT_EQ(CKR_OK, InBracket([&] { return back->ChooseImportKeySlot(); }));
  EXPECT_EQ(back->GetKID(), 0);
  // And no caller can force another key into it.
  auto forced = NewKey(false, keytest::NewRsaKey(1024));
  forced->SetKID(0);
  daemon_->ForgetRequests();
  EXPECT_EQ(InBracket([&] { return forced->SaveRSAKey(); }), CKR_GENERAL_ERROR);
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty());
}

// The daemon's cache, which any local user can write, forged to show the
// public key-slot index with the first key's slot free: the import takes a
// slot free on the card, and the index it writes keeps the card's entries.
TEST_F(KeySlots, AnImportTakesASlotFreeOnTheCardWhateverTheCachedIndexShows) {
  const auto cardIndex = [&] {
    return CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC)).contents.at(KEY_SLOT_INDEX_FILE_ID);
  };
  const RsaKey& firstKey = keytest::Rsa1024();
  auto first = NewKey(false, firstKey);
  ASSERT_EQ(CKR_OK, Import(*first));
  ASSERT_EQ(first->GetKID(), 0);
  Bytes index = cardIndex();
  ASSERT_EQ(index[KEY_SLOT_INDEX_ENTRIES], first->GetObjFileID());
  Bytes forged = index;
  forged[KEY_SLOT_INDEX_ENTRIES] = 0;
  daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, KEY_SLOT_INDEX_FILE_ID, forged);

  auto second = NewKey(false, keytest::NewRsaKey(1024));
  ASSERT_EQ(CKR_OK, Import(*second));
  EXPECT_EQ(second->GetKID(), 1);
  EXPECT_EQ(slots_->Slot(0).modulus, firstKey.n) << "the first key's slot kept";
  index[KEY_SLOT_INDEX_ENTRIES + 1] = second->GetObjFileID();
  EXPECT_EQ(cardIndex(), index);
}

TEST_F(KeySlots, AnIndexEntryThatNamesNoRecordKeepsItsSlotAndLoadsNothing) {
  // Slots 0 and 1 taken on the public volume, slot 2 by an entry naming the
  // index file itself, the rest free; on the private volume all free.
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] {
    CKeySlotIndex index;
    CK_RV rv = index.Read(storage_.get());
    index.SetEntry(0, 9);
    index.SetEntry(1, 10);
    index.SetEntry(2, KEY_SLOT_INDEX_FILE_ID);
    return rv == CKR_OK ? index.Write(storage_.get()) : rv;
  }));
  CKeySlotIndex index;
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return index.Read(storage_.get()); }));
  EXPECT_EQ(index.RecordOf(1), 10);
  EXPECT_EQ(index.RecordOf(2), 0) << "nothing to load";
  EXPECT_FALSE(index.IsFree(2)) << "and nothing may take it";
  uint8_t ucKID = 0xFF;
  ASSERT_EQ(CKR_OK, InBracket([&] {
    return CRSAKeyObj::FindKeySlotFreeOnBothVolumes(token_.get(), storage_.get(), &ucKID);
  }));
  EXPECT_EQ(ucKID, 3);

  // With every slot taken, no flag is set.
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] {
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) index.SetEntry(k, static_cast<uint8_t>(20 + k));
    return index.Write(storage_.get());
  }));
  CRSAKeyObj key(false);
  key.SetToken(storage_.get());
  uint8_t flags[KEY_SLOT_COUNT] = {};
  EXPECT_FALSE(OnVolume(false, [&] { return key.GetFreeKID(flags); }));
  EXPECT_EQ(Bytes(flags, flags + KEY_SLOT_COUNT), Bytes(KEY_SLOT_COUNT, 0));
  EXPECT_EQ(InBracket([&] { return CRSAKeyObj::FindKeySlotFreeOnBothVolumes(token_.get(), storage_.get(), &ucKID); }),
            CKR_DEVICE_MEMORY);
}

TEST_F(KeySlots, AFirstSaveThatCannotNameItsRecordInTheIndexLeavesNothing) {
  CFailingWrites failing(*storage_, KEY_SLOT_INDEX_FILE_ID);
  auto key = NewKey(false, keytest::Rsa1024(), {}, &failing);
  key->SetKID(4);
  EXPECT_NE(OnVolume(false, [&] { return key->SaveObject(true); }), CKR_OK);
  EXPECT_EQ(key->GetObjFileID(), 0u);
  EXPECT_EQ(IndexEntries(false), Bytes(KEY_SLOT_COUNT, 0));
  EXPECT_TRUE(OnVolume(false, [&] {
    for (unsigned id = 2; id < 256; ++id)
      if (token_->GetCurrentVolume()->FileExists(static_cast<uint8_t>(id))) return false;
    return true;
  })) << "no record and no container record left";
  EXPECT_TRUE(token_->Containers().empty());
}

// A first save on a public volume without room for the record: no
// directory entry left, no cluster for the directory to grow into, or no
// cluster for the record's container. The save answers CKR_DEVICE_MEMORY
// and leaves every file as it was; once files are gone, it goes through.
struct FullVolume {
  const char* what;
  size_t entries;  // the directory's, its own among them
  bool bClustersFull;
};

// A directory cluster of 64 bytes holds 12 entries whole.
const FullVolume kFullVolumes[] = {
    {"EveryDirectoryEntryTaken", FAT8_MAX_ENTRY_COUNT, false},
    {"NoClusterForTheDirectoryToGrowInto", 12, true},
    {"NoClusterForTheContainerRecord", 11, true},
};

class KeySlotRecordWithoutRoom : public KeySlots, public ::testing::WithParamInterface<FullVolume> {
 protected:
  // Plain files 2, 3, ... until the public directory holds `entries`
  // entries; with bClustersFull their content takes every free cluster.
  // Their ids.
  std::vector<uint8_t> Fill(const FullVolume& full) {
    return OnVolume(false, [&] {
      CFAT8Volume* pVolume = token_->GetCurrentVolume();
      std::vector<uint8_t> ids;
      uint8_t ucFiles = 0;
      for (uint8_t id = 2; pVolume->GetFileList(&ucFiles, nullptr) && ucFiles + 1u < full.entries; ++id) {
        EXPECT_EQ(CKR_OK, token_->fs_CreateFile(id, FAT8_ATTR_PLAIN));
        ids.push_back(id);
      }
      uint16_t usFree = 0;
      EXPECT_TRUE(pVolume->GetFreeSpace(&usFree));
      // The fixture's data files of 16,656 bytes have clusters of 64 bytes.
      constexpr size_t kCluster = 64;
      const size_t each = full.bClustersFull ? (usFree / kCluster + ids.size() - 1) / ids.size() * kCluster : 0;
      for (const uint8_t id : ids) {
        const Bytes content(std::min<size_t>(each, usFree), id);
        usFree = static_cast<uint16_t>(usFree - content.size());
        EXPECT_EQ(CKR_OK, token_->fs_OpenFile(id));
        EXPECT_EQ(CKR_OK, token_->fs_WriteFile(content.data(), static_cast<uint16_t>(content.size())));
      }
      token_->CloseFile();
      return ids;
    });
  }
};

TEST_P(KeySlotRecordWithoutRoom, AFirstSaveAnswersDeviceMemoryAndLeavesTheFilesAsTheyWere) {
  const std::vector<uint8_t> fillers = Fill(GetParam());
  ASSERT_FALSE(HasFailure());
  const Fat8Check before = CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC));
  ASSERT_TRUE(before.Clean()) << before.Describe();

  auto key = NewKey(false, keytest::Rsa1024());
  key->SetKID(4);
  EXPECT_EQ(OnVolume(false, [&] { return key->SaveObject(true); }), CKR_DEVICE_MEMORY);
  EXPECT_EQ(key->GetObjFileID(), 0u);
  const Fat8Check after = CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC));
  EXPECT_TRUE(after.Clean()) << after.Describe();
  EXPECT_EQ(after.contents.size(), before.contents.size());
  for (const auto& [id, content] : before.contents) {
    if (id == 0) continue;
    EXPECT_TRUE(after.contents.count(id) != 0 && after.contents.at(id) == content) << int{id};
  }
  EXPECT_TRUE(token_->Containers().empty());

  // The record and its container record take two entries.
  ASSERT_GE(fillers.size(), 2u);
  for (const uint8_t id : {fillers.back(), fillers[fillers.size() - 2]})
    ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return token_->fs_DeleteFile(id); }));
  EXPECT_EQ(OnVolume(false, [&] { return key->SaveObject(true); }), CKR_OK);
  EXPECT_EQ(IndexEntries(false).at(4), key->GetObjFileID());
}

INSTANTIATE_TEST_SUITE_P(EachShortage, KeySlotRecordWithoutRoom, ::testing::ValuesIn(kFullVolumes),
                         [](const ::testing::TestParamInfo<FullVolume>& full) { return std::string(full.param.what); });

// A change the record does not take leaves the key as the record holds it,
// and nothing of it for a later save.
TEST_F(KeySlots, AFailedSaveOfARecordLeavesTheKeyAsTheRecordHoldsIt) {
  const Bytes label = Text("kept");
  auto key = NewKey(false, keytest::Rsa1024(), {Entry(CKA_LABEL, label)});
  ASSERT_EQ(CKR_OK, Import(*key));
  const Bytes record = FileOf(false, key->GetObjFileID());
  CFailingWrites failing(*storage_, key->GetObjFileID());
  key->SetToken(&failing);
  const Bytes refused = Text("refused");
  CK_ATTRIBUTE change = Entry(CKA_LABEL, refused);
  ASSERT_EQ(CKR_OK, key->SetObjectAttrs(&change, 1));
  EXPECT_EQ(OnVolume(false, [&] { return key->SaveObject(false); }), CKR_FUNCTION_FAILED);
  for (uint8_t part = 0; part < 5; ++part) EXPECT_FALSE(key->IsPartDirty(part)) << int{part};
  key->SetToken(storage_.get());
  EXPECT_EQ(OnVolume(false, [&] { return Value(*key, CKA_LABEL); }), label);
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return key->SaveObject(false); }));
  EXPECT_EQ(FileOf(false, key->GetObjFileID()), record);
}

TEST_F(KeySlots, DeletingAPrivateKeyOverwritesItsHalfOfTheSlotAndFreesTheEntry) {
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*key));
  const uint8_t ucKID = key->GetKID();
  daemon_->ForgetRequests();
  ASSERT_EQ(CKR_OK, OnVolume(true, [&] { return key->DeleteObjectFiles(); }));
  const std::vector<KeyWrite> writes = KeyWrites();
  ASSERT_EQ(writes.size(), 1u) << "the private half alone";
  EXPECT_EQ(writes[0].ulKeyType, KEY_TYPE_RSA_PRIVATE);
  EXPECT_EQ(writes[0].parts[0], oracle.n) << "the slot's own modulus";
  EXPECT_NE(slots_->Slot(ucKID).privateExponent, oracle.d);
  EXPECT_EQ(slots_->Slot(ucKID).privateExponent, writes[0].parts[2]);
  EXPECT_EQ(slots_->Slot(ucKID).modulus, oracle.n) << "the public half stays";
  EXPECT_EQ(IndexEntries(true), Bytes(KEY_SLOT_COUNT, 0));
  EXPECT_TRUE(FileOf(true, key->GetObjFileID()).empty());

  // A record whose index entry names another record goes alone.
  auto publicKey = NewKey(false, oracle);
  ASSERT_EQ(CKR_OK, Import(*publicKey));
  const uint8_t ucPublicKID = publicKey->GetKID();
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] {
    CKeySlotIndex index;
    CK_RV rv = index.Read(storage_.get());
    index.SetEntry(ucPublicKID, 0x77);
    return rv == CKR_OK ? index.Write(storage_.get()) : rv;
  }));
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return publicKey->DeleteObjectFiles(); }));
  EXPECT_TRUE(FileOf(false, publicKey->GetObjFileID()).empty());
  EXPECT_EQ(IndexEntries(false)[ucPublicKID], 0x77);
}

// The overwrite of the private half is what deletes a key. Where it failed
// before its key write went out, or the card refused the write with nothing
// written, the key is listed again, whole, and the deletion answers the
// failure. Where the write may have landed, it is made once more at once
// while the token is there: when that one lands the key is gone; otherwise
// the slot may hold a random secret or the key's, the key stays unlisted,
// its record behind for the next login, and the deletion answers that it
// cannot tell.
struct OverwriteFailure {
  const char* what;
  uint32_t ulCommand;  // the command answered ulAnswer; 0: the first key write lands and its answer is lost
  uint32_t ulAnswer;
  CK_RV expected;
  size_t keyWrites;
  enum { kListed, kUnlisted, kGone } outcome;
};

const OverwriteFailure kOverwriteFailures[] = {
    {"ThePublicHalfUnread", CMD_READ_KEY, CMDR_GENERAL_ERROR, CKR_DEVICE_ERROR, 0, OverwriteFailure::kListed},
    {"NoSuchKeyOnTheCard", CMD_WRITE_KEY, CMDR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, 1, OverwriteFailure::kListed},
    {"RefusedBeforeTheCard", CMD_WRITE_KEY, CMDR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, 1, OverwriteFailure::kListed},
    {"ACardStatusOrAFailedExchange", CMD_WRITE_KEY, CMDR_GENERAL_ERROR, CKR_DEVICE_ERROR, 2,
     OverwriteFailure::kUnlisted},
    {"LandedItsAnswerLost", 0, 0, CKR_OK, 2, OverwriteFailure::kGone},
    {"TheDaemonsReplyLost", CMD_WRITE_KEY, CMDR_FUNCTION_FAILED, CKR_DEVICE_ERROR, 2, OverwriteFailure::kUnlisted},
    {"TheTokenGone", CMD_WRITE_KEY, CMDR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED, 1, OverwriteFailure::kUnlisted},
    {"TheTokenRemoved", CMD_WRITE_KEY, CMDR_DEVICE_REMOVED, CKR_DEVICE_REMOVED, 1, OverwriteFailure::kUnlisted},
};

class KeySlotDeletion : public KeySlots, public ::testing::WithParamInterface<OverwriteFailure> {};

TEST_P(KeySlotDeletion, AFailedOverwriteListsTheKeyAgainOnlyWhereTheSlotIsAsItWas) {
  const OverwriteFailure& failure = GetParam();
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*key));
  const uint8_t ucKID = key->GetKID(), ucRecord = key->GetObjFileID();
  daemon_->ForgetRequests();
  if (failure.ulCommand == 0)
    slots_->FailKeyWrite(1, true, false);
  else
    daemon_->On(failure.ulCommand, [&](const Bytes&) { return ScriptedTokenDaemon::Answer{failure.ulAnswer, {}}; });
  EXPECT_EQ(OnVolume(true, [&] { return key->DeleteObjectFiles(); }), failure.expected);
  slots_->Install();
  slots_->FailKeyWrite(0, false, false);
  EXPECT_EQ(Sent(CMD_WRITE_KEY).size(), failure.keyWrites);
  if (failure.outcome == OverwriteFailure::kGone) {
    EXPECT_TRUE(FileOf(true, ucRecord).empty());
    EXPECT_EQ(IndexEntries(true)[ucKID], 0);
    EXPECT_NE(slots_->Slot(ucKID).privateExponent, oracle.d);
    return;
  }
  EXPECT_FALSE(FileOf(true, ucRecord).empty()) << "the record stays";
  if (failure.outcome == OverwriteFailure::kUnlisted) {
    EXPECT_EQ(IndexEntries(true)[ucKID], 0) << "the entry stays cleared";
    return;
  }
  EXPECT_EQ(IndexEntries(true)[ucKID], ucRecord) << "the entry is written back";
  auto loaded = Load(true, ucKID, ucRecord);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(SignsAs(*loaded, oracle));
}

INSTANTIATE_TEST_SUITE_P(EachFailure, KeySlotDeletion, ::testing::ValuesIn(kOverwriteFailures),
                         [](const ::testing::TestParamInfo<OverwriteFailure>& failure) {
                           return std::string(failure.param.what);
                         });

// A key-slot key is listed no more before anything of it goes: an index
// entry that cannot be cleared keeps the whole key and overwrites nothing.
// Once the overwrite is done the key is gone, a record left behind only
// taking room.
TEST_F(KeySlots, DeletingAKeySlotKeyClearsItsEntryFirstAndSucceedsOnceItIsGone) {
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*key));
  const uint8_t ucKID = key->GetKID(), ucRecord = key->GetObjFileID();
  CFailingWrites index(*storage_, KEY_SLOT_INDEX_FILE_ID);
  key->SetToken(&index);
  daemon_->ForgetRequests();
  EXPECT_EQ(OnVolume(true, [&] { return key->DeleteObjectFiles(); }), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(Sent(CMD_WRITE_KEY).empty()) << "nothing overwritten";
  EXPECT_EQ(IndexEntries(true)[ucKID], ucRecord);
  EXPECT_FALSE(FileOf(true, ucRecord).empty());
  EXPECT_TRUE(SignsAs(*key, oracle));

  CFailingWrites record(*storage_, ucRecord, true);
  key->SetToken(&record);
  EXPECT_EQ(OnVolume(true, [&] { return key->DeleteObjectFiles(); }), CKR_OK);
  EXPECT_EQ(IndexEntries(true)[ucKID], 0);
  EXPECT_NE(slots_->Slot(ucKID).privateExponent, oracle.d);
  EXPECT_FALSE(FileOf(true, ucRecord).empty()) << "the record stays, unlisted";

  // The public half too: its record goes after its entry.
  auto publicKey = NewKey(false, keytest::NewRsaKey(1024));
  ASSERT_EQ(CKR_OK, Import(*publicKey));
  CFailingWrites publicIndex(*storage_, KEY_SLOT_INDEX_FILE_ID);
  publicKey->SetToken(&publicIndex);
  EXPECT_EQ(OnVolume(false, [&] { return publicKey->DeleteObjectFiles(); }), CKR_FUNCTION_FAILED);
  EXPECT_EQ(IndexEntries(false)[publicKey->GetKID()], publicKey->GetObjFileID());
  EXPECT_FALSE(FileOf(false, publicKey->GetObjFileID()).empty());
}

// The card write that frees the key's entry fails. Before the card ran it,
// the entry still names the key, which stays whole. Where its answer was
// lost, the index is read back while the token is there and the deletion
// goes on. With the token pulled after it nothing more goes out: the entry
// is free, and the key's record and private half stay for the next login.
TEST_F(KeySlots, AnEntryWriteWhoseAnswerIsLostIsReadBackWhileTheTokenIsThere) {
  using Stage = CMemoryToken::WriteStage;
  struct Case {
    const char* what;
    bool bPull;
    Stage stage;
    CK_RV expected;
    bool bFreed, bOverwritten;
  };
  const Case cases[] = {
      {"before the card ran it", false, Stage::kSend, CKR_DEVICE_ERROR, false, false},
      {"its answer lost", false, Stage::kStatus, CKR_OK, true, true},
      {"the token pulled after it", true, Stage::kStatus, CKR_DEVICE_REMOVED, true, false},
  };
  const RsaKey& oracle = keytest::Rsa1024();
  for (const Case& c : cases) {
    auto key = NewKey(true, oracle);
    ASSERT_EQ(CKR_OK, Import(*key)) << c.what;
    const uint8_t ucKID = key->GetKID(), ucRecord = key->GetObjFileID();
    daemon_->ForgetRequests();
    daemon_->Token().FailWrite(1, c.bPull, c.stage);
    EXPECT_EQ(OnVolume(true, [&] { return key->DeleteObjectFiles(); }), c.expected) << c.what;
    daemon_->Token().FailWrite(0, false);
    daemon_->Token().Reinsert();
    EXPECT_EQ(IndexEntries(true)[ucKID], c.bFreed ? 0 : ucRecord) << c.what;
    EXPECT_EQ(FileOf(true, ucRecord).empty(), c.bOverwritten) << c.what << ": the record goes with the key";
    EXPECT_EQ(Sent(CMD_WRITE_KEY).size(), c.bOverwritten ? 1u : 0u) << c.what;
    EXPECT_EQ(keytest::IsKeyPair(oracle.n, oracle.e, slots_->Slot(ucKID).privateExponent), !c.bOverwritten) << c.what;
    if (!c.bFreed) {
      EXPECT_TRUE(SignsAs(*key, oracle)) << c.what;
    }
  }
}

TEST_F(KeySlots, OnlyKeySlotObjectsComputeOnTheTokenAndItsRepliesMustFit) {
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_EQ(CKR_OK, Import(*key));
  daemon_->ForgetRequests();
  EXPECT_TRUE(SignsAs(*key, oracle));
  ASSERT_EQ(Sent(CMD_SIGN).size(), 1u);
  EXPECT_EQ(Sent(CMD_SIGN)[0][0], key->GetKID()) << "addressed by the key's slot";
  const Bytes secret = Text("session key");
  const Bytes cipher = keytest::OracleEncryptPkcs1(oracle, secret);
  Bytes plain(128);
  CK_ULONG ulLength = plain.size();
  ASSERT_TRUE(InBracket([&] { return key->Decrypt_Pad_PKCS(cipher.data(), cipher.size(), plain.data(), &ulLength); }));
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + ulLength), secret);

  // A reply longer than the room is the token's fault.
  daemon_->On(CMD_SIGN, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_OK, Bytes(129, 1)}; });
  Bytes signature(128);
  ulLength = signature.size();
  EXPECT_FALSE(InBracket([&] {
    return key->Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), signature.data(), &ulLength);
  }));
}

TEST_F(KeySlots, TheModulusSizesFollowTheTokenModel) {
  struct Case {
    const char* model;
    Bytes version;  // hardware major, minor, firmware major, minor
    uint32_t ulTop;
  };
  const Case cases[] = {{"Okyra7700QB", {1, 5, 1, 0}, 1024},
                        {"Okyra7700", {1, 4, 1, 0}, 1024},
                        {"Okyra7700", {1, 6, 1, 0}, 2048},
                        {"Okyra7400_KX31", {1, 0, 1, 0}, 2048}};
  for (const Case& c : cases) {
    daemon_->SetProperty(TSP_PROP_MODEL, Text(c.model));
    daemon_->SetProperty(TSP_PROP_COS_VERSION, c.version);
    ASSERT_EQ(CKR_OK, InBracket([&] { return token_->RefreshTokenInfo(); }));
    CRSAKeyObj key(false);
    key.SetToken(storage_.get());
    EXPECT_TRUE(key.IsModulusBitsInRange(c.ulTop)) << c.model;
    EXPECT_FALSE(key.IsModulusBitsInRange(c.ulTop + 8)) << c.model;
    EXPECT_TRUE(key.IsModulusBitsInRange(512)) << c.model;
  }
}

class KeysOnOtherTokens : public KeySlots {
 protected:
  void SetUp() override {}
};

TEST_F(KeysOnOtherTokens, ATokenThatSignsWithoutKeySlotsLeavesPartFileKeysToTheHost) {
  Start(FAT8_VERSION_3_2, false);
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  ASSERT_FALSE(key->IsKeySlotToken());
  ASSERT_EQ(CKR_OK, InBracket([&] { return key->SaveRSAKey(); })) << "nothing to import";
  ASSERT_EQ(CKR_OK, OnVolume(true, [&] { return key->SaveObject(true); }));
  EXPECT_EQ(key->GetFileIdCount(), 5u) << "in part files";
  for (auto [type, set] : {std::pair<CK_ATTRIBUTE_TYPE, bool (CRSAKeyObj::*)(const CObjAttr*)>{
                               CKA_MODULUS, &CRSAKeyObj::SetModulus},
                           {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::SetPublicExponent},
                           {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::SetPrivateExponent}}) {
    CObjAttr* pAttr = nullptr;
    ASSERT_TRUE(key->GetObjAttrByType(type, &pAttr));
    ASSERT_TRUE((*key.*set)(pAttr));
  }
  daemon_->ForgetRequests();
  EXPECT_TRUE(SignsAs(*key, oracle));
  EXPECT_TRUE(Sent(CMD_SIGN).empty()) << "key slot 0 holds no key of this object";
}

TEST_F(KeysOnOtherTokens, OnTheOldestKeySlotVersionTheCrtValuesAreTakenAndDropped) {
  Start(FAT8_VERSION_3_1, true);
  const RsaKey& oracle = keytest::Rsa1024();
  auto key = NewKey(true, oracle);
  EXPECT_EQ(key->GetAttrPart(CKA_PRIME_1), CObjectBase::NO_PART);
  ASSERT_EQ(CKR_OK, Import(*key));
  const std::vector<KeyWrite> writes = KeyWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].parts, (std::vector<Bytes>{oracle.n, {}, oracle.d, {}, {}, {}, {}, {}}));
  EXPECT_TRUE(SignsAs(*key, oracle));
}

}  // namespace
