// The private halves of key slots that no private key names are overwritten
// at the user's login, in the load's token lock, where the private volume
// holds a plain file its key-slot index does not name (what a deletion or a
// new key cut short leaves): every slot the card's private index leaves
// free, whatever the table or the public volume names; a slot the private
// index names is never touched. An index or a record of either
// volume that does not load, or an object of the private volume that does
// not, overwrites nothing. Without such a file the login reads no key slot.
// The daemon and the key slots are played by the test; a fresh module
// instance is the slot manager started anew in this process.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/scripted_key_slots.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "tests/support/byte_builders.h"

namespace {

using keytest::RsaKey;

const std::string kUserPin = "1234";
const CK_BBOOL kTrue = CK_TRUE;
constexpr uint8_t kMark = 0x70;  // a plain file no index names

class KeySlotCollection : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    daemon_->SetPins(kUserPin, "87654321");
    const TOKEN_MECH_INFO kx31[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                    {0x3, 512, 1024, 0xE7F01}};
    const auto* p = reinterpret_cast<const uint8_t*>(kx31);
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, Bytes(p, p + sizeof kx31));
    daemon_->SetProperty(TSP_PROP_MODEL, qvtest::Text("Okyra7400_KX31"));
    slots_ = std::make_unique<CScriptedKeySlots>(*daemon_);
    // Both volumes get their key-slot index, as token initialisation writes it.
    ASSERT_NO_FATAL_FAILURE(WriteEmptyIndexes());
    Restart();
  }
  void WriteEmptyIndexes() {
    for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE})
      ASSERT_TRUE(Bracket(
          daemon_->Token(),
          [](CFAT8Volume* v) {
            return SaveFile(v, KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN, Bytes(KEY_SLOT_INDEX_SIZE, 0));
          },
          ucIndex));
  }
  void TearDown() override {
    SessionOnASlot::TearDown();
    slots_.reset();
  }

  // A read-write session, logged in as C_Login logs in: the private objects
  // read, and the key slots collected.
  CK_SESSION_HANDLE OpenAndLogIn() { return SessionOnASlot::OpenAndLogIn(kUserPin); }

  // An RSA key of one half imported into the token through the slot, as
  // C_CreateObject imports it; its key slot.
  uint8_t Import(CK_SESSION_HANDLE hSession, const RsaKey& key, bool bPrivate) {
    auto object = std::make_unique<CRSAKeyObj>(bPrivate);
    object->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> entries = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                         {CKA_PRIVATE, const_cast<CK_BBOOL*>(&isPrivate), 1},
                                         Number(CKA_MODULUS, key.n), Number(CKA_PUBLIC_EXPONENT, key.e)};
    if (bPrivate) entries.push_back(Number(CKA_PRIVATE_EXPONENT, key.d));
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    object->SetObjPrivateAttr(bPrivate);
    CRSAKeyObj& imported = *object;
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] {
                CK_RV rv = imported.ChooseImportKeySlot();
                if (rv == CKR_OK) rv = imported.SaveRSAKey();
                return rv == CKR_OK ? slot_->AddNewObjToList(hSession, std::move(object), &hObject) : rv;
              }),
              CKR_OK);
    const auto* pKey = static_cast<const CRSAKeyObj*>(slot_->FindObject(hObject));
    return pKey != nullptr ? pKey->GetKID() : 0xFF;
  }
  static CK_ATTRIBUTE Number(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    return {type, const_cast<uint8_t*>(value.data()), value.size()};
  }

  // Whether key slot k holds a whole key, its private half that of its
  // public half.
  bool HoldsKey(uint8_t k) {
    const CScriptedKeySlots::RsaSlot slot = slots_->Slot(k);
    return keytest::IsKeyPair(slot.modulus, slot.exponent, slot.privateExponent);
  }

  // What the test leaves on the token, module finalised: private key A in
  // slot 0 and its public key, public key B in slot 1 alone, each as
  // imported; the private half of B in slot 1 and a whole key C in slot 2,
  // no object naming either (a deletion and a generation cut short); slots
  // 3 to 8 never used; and the file that tells of them.
  void LeaveUnnamedKeys() {
    {
      const CK_SESSION_HANDLE hSession = OpenAndLogIn();
      ASSERT_EQ(Import(hSession, a_, true), 0);
      ASSERT_EQ(Import(hSession, a_, false), 0);
      ASSERT_EQ(Import(hSession, b_, false), 1);
    }
    slots_->SetSlot(1, {b_.n, b_.e, b_.d});
    slots_->SetSlot(2, {c_.n, c_.e, c_.d});
    ASSERT_TRUE(Bracket(daemon_->Token(), [](CFAT8Volume* v) { return SaveFile(v, kMark, FAT8_ATTR_PLAIN, {}); },
                        REAL_FILE_PRIVATE));
  }
  // A fresh instance, the requests counted from its start.
  void Fresh() {
    Restart();
    daemon_->ForgetRequests();
  }
  bool MarkStays() {
    bool bThere = false;
    Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return bThere = v->FileExists(kMark); }, REAL_FILE_PRIVATE);
    return bThere;
  }

  std::unique_ptr<CScriptedKeySlots> slots_;
  const RsaKey a_ = keytest::NewRsaKey(512), b_ = keytest::NewRsaKey(512), c_ = keytest::NewRsaKey(512);
};

TEST_F(KeySlotCollection, ALoginOverwritesEverySlotTheCardsIndexLeavesFreeWhateverTheTableHolds) {
  ASSERT_NO_FATAL_FAILURE(LeaveUnnamedKeys());
  Fresh();
  // A private key the table holds names slot 5, which the card's index
  // leaves free: as one loaded from an index file another local user forged
  // in the daemon's cache would, it keeps nothing on the card.
  auto held = std::make_unique<CRSAKeyObj>(true);
  held->SetToken(slot_->GetObjectStorage());
  ASSERT_TRUE(held->InitObject());
  held->SetKID(5);
  held->SetObjTokenAttr();
  held->SetObjPrivateAttr(true);
  {
    CScopedLockSlotHelper transaction(slot_);
    ASSERT_NE(slot_->Objects().Add(std::move(held)), CK_INVALID_HANDLE);
  }
  const RsaKey d = keytest::NewRsaKey(512);
  slots_->SetSlot(5, {d.n, d.e, d.d});

  OpenAndLogIn();
  EXPECT_TRUE(HoldsKey(0)) << "private key A's slot";
  EXPECT_EQ(slots_->Slot(0).privateExponent, a_.d);
  for (const uint8_t k : {1, 2, 5}) {
    EXPECT_FALSE(HoldsKey(k)) << "slot " << int{k};
    EXPECT_FALSE(slots_->Slot(k).privateExponent.empty()) << "slot " << int{k};
  }
  EXPECT_EQ(slots_->Slot(1).modulus, b_.n) << "public key B keeps its half";
  for (const uint8_t k : {3, 4, 6, 7, 8})
    EXPECT_EQ(slots_->Slot(k).privateExponent.size(), 63u) << "never-used slot " << int{k} << " too";
  EXPECT_FALSE(MarkStays());
  std::vector<uint32_t> overwritten;
  for (const auto& request : daemon_->RequestsWithCode(CMD_WRITE_KEY)) {
    WRITE_KEY_REQUEST head;
    std::memcpy(&head, request.payload.data(), sizeof head);
    EXPECT_EQ(head.ulKeyType, KEY_TYPE_RSA_PRIVATE);
    overwritten.push_back(head.ulKeyIndex);
  }
  EXPECT_EQ(overwritten, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Nothing is left to clear: the next login writes nothing, and reads no
  // key slot but those of the keys it loads (their material tells each from
  // a key made later in its slot): A's, and public key B's.
  Fresh();
  OpenAndLogIn();
  for (const auto& request : daemon_->RequestsWithCode(CMD_READ_KEY)) {
    READ_KEY_REQUEST head;
    std::memcpy(&head, request.payload.data(), sizeof head);
    EXPECT_LE(head.ulKeyIndex, 1u) << "a slot no loaded key names";
  }
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE_KEY).empty());
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE).empty());
}

// Each case breaks one thing the collection reads; the login overwrites no
// key slot and keeps the file, and once the thing is mended the next one
// does the work.
TEST_F(KeySlotCollection, AnIndexARecordOrAPrivateObjectThatDoesNotLoadOverwritesNothing) {
  struct Case {
    const char* what;
    uint8_t ucVolume;
    std::function<bool(CFAT8Volume*)> breakIt;
  };
  const auto cutRecordOf = [](uint8_t k) {
    return [k](CFAT8Volume* v) {
      Bytes index, record;
      return LoadFile(v, KEY_SLOT_INDEX_FILE_ID, &index) && LoadFile(v, index[KEY_SLOT_INDEX_ENTRIES + k], &record) &&
             SaveFile(v, index[KEY_SLOT_INDEX_ENTRIES + k], FAT8_ATTR_PLAIN, Bytes(record.begin(), record.begin() + 3));
    };
  };
  const auto namingTheIndex = [](CFAT8Volume* v) {
    Bytes index;
    if (!LoadFile(v, KEY_SLOT_INDEX_FILE_ID, &index)) return false;
    index[KEY_SLOT_INDEX_ENTRIES + 4] = KEY_SLOT_INDEX_FILE_ID;
    return SaveFile(v, KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN, index);
  };
  const Case cases[] = {
      {"a public entry naming the index itself", REAL_FILE_PUBLIC, namingTheIndex},
      {"public key B's record cut short", REAL_FILE_PUBLIC, cutRecordOf(1)},
      {"private key A's record cut short", REAL_FILE_PRIVATE, cutRecordOf(0)},
      {"a private entry naming the index itself", REAL_FILE_PRIVATE, namingTheIndex},
      {"a private object of an unknown class", REAL_FILE_PRIVATE,
       [](CFAT8Volume* v) { return SaveFile(v, 0x60, FAT8_ATTR_OBJECT_INDEX, {0x77, 0x77, 0, 0, 1, 0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(LeaveUnnamedKeys());
    const std::vector<uint8_t> image = daemon_->Token().File(c.ucVolume);
    ASSERT_TRUE(Bracket(daemon_->Token(), c.breakIt, c.ucVolume));
    daemon_->Token().ForgetCache();
    Fresh();
    OpenAndLogIn();
    EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE_KEY).empty());
    EXPECT_TRUE(HoldsKey(2));
    EXPECT_TRUE(MarkStays());

    daemon_->Token().File(c.ucVolume) = image;
    daemon_->Token().ForgetCache();
    Restart();
    OpenAndLogIn();
    EXPECT_FALSE(HoldsKey(2));
    EXPECT_FALSE(MarkStays());

    // The next case starts on a token as initialisation leaves it.
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) slots_->SetSlot(k, {});
    for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      CMemoryRealFile file(daemon_->Token(), ucIndex);
      CFAT8FileSystem fs;
      ASSERT_NE(fs.FormatVolume(&file), nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(WriteEmptyIndexes());
    daemon_->Token().ForgetCache();
    Restart();
  }
}

// The token pulled at a key write ends the collection: the file stays, and
// the next login, the token back, clears what is left.
TEST_F(KeySlotCollection, ATokenPulledAtAnOverwriteLeavesTheFileForTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(LeaveUnnamedKeys());
  Fresh();
  slots_->FailKeyWrite(1, false, true);  // slot 1's, before it reaches the card
  OpenAndLogIn();
  EXPECT_TRUE(keytest::IsKeyPair(b_.n, b_.e, slots_->Slot(1).privateExponent));
  EXPECT_TRUE(HoldsKey(2)) << "nothing goes out after the pull";
  slots_->FailKeyWrite(0, false, false);
  daemon_->Token().FailWrite(0, false);
  daemon_->Token().Reinsert();
  EXPECT_TRUE(MarkStays());

  Fresh();
  OpenAndLogIn();
  EXPECT_FALSE(keytest::IsKeyPair(b_.n, b_.e, slots_->Slot(1).privateExponent));
  EXPECT_FALSE(HoldsKey(2));
  EXPECT_FALSE(MarkStays());
}

}  // namespace
