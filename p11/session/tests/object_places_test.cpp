// A token object lives where the slot found it: CKA_TOKEN is true and
// CKA_PRIVATE is that of its volume, whatever its files or the daemon's
// cache (which any local user can write) say, through every later read, and
// it is changed, deleted and matched on that volume alone. Inside a change,
// nothing the process held counts: what reaches the card comes from the
// card. The daemon is played by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/session/p11_session.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

const std::string kUserPin = "1234";
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}

class PlacedObjects : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    daemon_->SetPins(kUserPin, "87654321");
  }

  // Both data files say they hold volumes of that format version; the
  // module started afresh reads it.
  void UseVersion(uint32_t ulVersion) {
    for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      Bytes& file = daemon_->Token().File(ucIndex);
      for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(ulVersion >> (8 * i));
    }
    Restart();
  }

  // A token object made through the slot, as C_CreateObject makes it.
  CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE hSession, std::unique_ptr<CObjectBase> object,
                          std::vector<CK_ATTRIBUTE> entries) {
    object->SetObjName("made");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    entries.push_back(Flag(CKA_TOKEN, true));
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); }), CKR_OK);
    return hObject;
  }
  CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE hSession, const std::string& label, bool bPrivate) {
    return Create(hSession, std::make_unique<CDataObject>(), {Entry(CKA_LABEL, label), Flag(CKA_PRIVATE, bPrivate)});
  }
  Bytes IdsOf(CK_OBJECT_HANDLE hObject) {
    const CObjectBase* pObject = slot_->FindObject(hObject);
    return Bytes(pObject->GetFileIds(), pObject->GetFileIds() + pObject->GetFileIdCount());
  }

  // One file of a volume on the card, and its rewrite there.
  Bytes CardFile(bool bPrivate, uint8_t ucFileId) {
    Bytes bytes;
    EXPECT_TRUE(Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return LoadFile(v, ucFileId, &bytes); },
                        bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC));
    return bytes;
  }
  void WriteCardFile(bool bPrivate, uint8_t ucFileId, uint8_t ucAttribute, const Bytes& bytes) {
    EXPECT_TRUE(Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return SaveFile(v, ucFileId, ucAttribute, bytes); },
                        bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC));
  }

  // The file holding a data object's or a secret key's CKA_TOKEN and
  // CKA_PRIVATE (its index file, or part 1 on 0x02020354) and where they
  // lie in it.
  struct FlagBytes {
    uint8_t ucPart;
    size_t at;
  };
  static FlagBytes FlagsOf(uint32_t ulVersion) {
    return ulVersion == FAT8_VERSION_2_2 ? FlagBytes{1, 0} : FlagBytes{0, 4};
  }

  // What the object holds of a flag, as the slot shows it.
  bool HeldFlag(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL value = 0xFF;
    CK_ATTRIBUTE entry = {type, &value, 1};
    EXPECT_EQ(InCall([&] { return slot_->GetAttributeValue(hSession, hObject, &entry, 1, false); }), CKR_OK);
    return value != CK_FALSE;
  }

  // Every object's label, by handle.
  std::map<CK_OBJECT_HANDLE, std::string> Labels(CK_SESSION_HANDLE hSession) {
    return InCall([&] {
      std::map<CK_OBJECT_HANDLE, std::string> labels;
      for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; slot_->Objects().Next(h, &h) != nullptr;) {
        char text[64];
        CK_ATTRIBUTE entry = {CKA_LABEL, text, sizeof text};
        labels[h] = slot_->GetAttributeValue(hSession, h, &entry, 1, true) == CKR_OK
                        ? std::string(text, entry.ulValueLen)
                        : "?";
      }
      return labels;
    });
  }
  std::vector<std::string> SortedLabels(CK_SESSION_HANDLE hSession) {
    std::vector<std::string> labels;
    for (const auto& entry : Labels(hSession)) labels.push_back(entry.second);
    std::sort(labels.begin(), labels.end());
    return labels;
  }
  CK_OBJECT_HANDLE Labelled(CK_SESSION_HANDLE hSession, const std::string& label) {
    for (const auto& entry : Labels(hSession))
      if (entry.second == label) return entry.first;
    return CK_INVALID_HANDLE;
  }
};

// ---------------------------------------------------------------- places

// The format version, and whether the object whose files say otherwise
// lives on the private volume.
class MisplacedFlags : public PlacedObjects, public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

INSTANTIATE_TEST_SUITE_P(VersionAndVolume, MisplacedFlags,
                         ::testing::Combine(::testing::Values(FAT8_VERSION_3_2, FAT8_VERSION_2_2), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, bool>>& param) {
                           return std::string(std::get<0>(param.param) == FAT8_VERSION_2_2 ? "V0202" : "V0203") +
                                  (std::get<1>(param.param) ? "Private" : "Public");
                         });

// The object's files on the card say it is a session object of the other
// volume, and an object of the other volume has the same index file id.
TEST_P(MisplacedFlags, AnObjectKeepsItsVolumesFlagsAndIsChangedOnlyThere) {
  const uint32_t ulVersion = std::get<0>(GetParam());
  const bool bPrivate = std::get<1>(GetParam());
  UseVersion(ulVersion);
  Bytes misplaced, bystander;
  {
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    misplaced = IdsOf(CreateData(hSession, "misplaced", bPrivate));
    bystander = IdsOf(CreateData(hSession, "bystander", !bPrivate));
  }
  ASSERT_EQ(misplaced.size(), 3u);
  ASSERT_EQ(misplaced[0], bystander[0]) << "both objects have the same index file id";
  const FlagBytes flags = FlagsOf(ulVersion);
  Bytes file = CardFile(bPrivate, misplaced[flags.ucPart]);
  ASSERT_EQ(file[flags.at], 1) << "CKA_TOKEN as saved";
  ASSERT_EQ(file[flags.at + 1], bPrivate ? 1 : 0) << "CKA_PRIVATE as saved";
  file[flags.at] = 0;
  file[flags.at + 1] = bPrivate ? 0 : 1;
  WriteCardFile(bPrivate, misplaced[flags.ucPart], flags.ucPart == 0 ? FAT8_ATTR_OBJECT_INDEX : FAT8_ATTR_OBJECT_PART,
                file);
  const Bytes otherVolume = daemon_->Token().File(bPrivate ? REAL_FILE_PUBLIC : REAL_FILE_PRIVATE);
  daemon_->Token().ForgetCache();
  Restart();

  const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
  EXPECT_EQ(SortedLabels(hSession), (std::vector<std::string>{"bystander", "misplaced"}))
      << "each volume's object is listed, neither stands in for the other";
  const CK_OBJECT_HANDLE hMisplaced = Labelled(hSession, "misplaced");
  ASSERT_NE(hMisplaced, CK_INVALID_HANDLE);
  const auto expectPlaced = [&](const char* when) {
    EXPECT_TRUE(HeldFlag(hSession, hMisplaced, CKA_TOKEN)) << when;
    EXPECT_EQ(HeldFlag(hSession, hMisplaced, CKA_PRIVATE), bPrivate) << when;
  };
  expectPlaced("loaded");

  // Another process's record of a change reads the object again: it keeps
  // its handle, and part 1 read again keeps its flags.
  const OBJ_CHANGE_INFO record = {0, misplaced[0], 0, static_cast<uint8_t>(bPrivate ? 1 : 0)};
  {
    CScopedLockSlotHelper transaction(slot_);
    EXPECT_EQ(slot_->OnModifyObject(record), CKR_OK);
  }
  EXPECT_EQ(Labels(hSession).at(hMisplaced), "misplaced");
  expectPlaced("read again after a record");

  const std::string relabelled = "relabelled";
  const CK_ATTRIBUTE label = Entry(CKA_LABEL, relabelled);
  EXPECT_EQ(InCall([&] { return slot_->SetAttributeValue(hSession, hMisplaced, &label, 1); }), CKR_OK);
  expectPlaced("taken from the card for a change");
  EXPECT_EQ(daemon_->Token().File(bPrivate ? REAL_FILE_PUBLIC : REAL_FILE_PRIVATE), otherVolume)
      << "the other volume is untouched";
  daemon_->Token().ForgetCache();
  Restart();
  EXPECT_EQ(SortedLabels(OpenAndLogIn(kUserPin)), (std::vector<std::string>{"bystander", "relabelled"}));

  const CK_SESSION_HANDLE hLast = OpenAndLogIn(kUserPin);
  const CK_OBJECT_HANDLE hRelabelled = Labelled(hLast, "relabelled");
  EXPECT_EQ(InCall([&] { return slot_->DestroyObject(hLast, hRelabelled); }), CKR_OK);
  EXPECT_EQ(daemon_->Token().File(bPrivate ? REAL_FILE_PUBLIC : REAL_FILE_PRIVATE), otherVolume);
  daemon_->Token().ForgetCache();
  Restart();
  EXPECT_EQ(SortedLabels(OpenAndLogIn(kUserPin)), std::vector<std::string>{"bystander"});
}

// ------------------------------------------------ a token cipher key's value

struct CipherKind {
  const char* what;
  CK_MECHANISM_TYPE mechanism;
  std::unique_ptr<CObjectBase> (*make)();
  size_t keyLength;
};
const CipherKind kCipherKinds[] = {
    {"SSF33", CKM_SSF33_ECB, [] { return std::unique_ptr<CObjectBase>(new CSSF33KeyObj); },
     CSSF33KeyObj::KEY_LEN},
    {"SCB2", CKM_SCB2_ECB, [] { return std::unique_ptr<CObjectBase>(new CSCB2KeyObj); }, CSCB2KeyObj::KEY_LEN},
};

// The key's kind, and which of its flags the forged index file turns.
class ForgedCipherKeys : public PlacedObjects,
                         public ::testing::WithParamInterface<std::tuple<CipherKind, CK_ATTRIBUTE_TYPE>> {
 protected:
  void SetUp() override {
    PlacedObjects::SetUp();
    const TOKEN_MECH_INFO mechanisms[] = {
        {static_cast<uint32_t>(CKM_SSF33_ECB), 128, 128, static_cast<uint32_t>(CKF_ENCRYPT | CKF_DECRYPT)},
        {static_cast<uint32_t>(CKM_SCB2_ECB), 256, 256, static_cast<uint32_t>(CKF_ENCRYPT | CKF_DECRYPT)}};
    const auto* p = reinterpret_cast<const uint8_t*>(mechanisms);
    daemon_->SetProperty(TSP_PROP_ALGORITHMS, Bytes(p, p + sizeof mechanisms));
    Restart();
  }
};

INSTANTIATE_TEST_SUITE_P(KindAndFlag, ForgedCipherKeys,
                         ::testing::Combine(::testing::ValuesIn(kCipherKinds),
                                            ::testing::Values(CKA_PRIVATE, CKA_TOKEN)),
                         [](const ::testing::TestParamInfo<std::tuple<CipherKind, CK_ATTRIBUTE_TYPE>>& param) {
                           return std::string(std::get<0>(param.param).what) +
                                  (std::get<1>(param.param) == CKA_PRIVATE ? "ShownPrivate" : "ShownSessionOnly");
                         });

// Another local user forged the public key's value part and its index file
// in the daemon's cache, and the application read the key's value: the key
// slot the operation writes gets the card's value all the same.
TEST_P(ForgedCipherKeys, TheKeySlotGetsTheValueTheCardHolds) {
  const CipherKind& kind = std::get<0>(GetParam());
  const CK_ATTRIBUTE_TYPE forgedFlag = std::get<1>(GetParam());
  const Bytes cardValue(kind.keyLength, 0x5C), forgedValue(kind.keyLength, 0xA7);
  Bytes ids;
  {
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    ids = IdsOf(Create(hSession, kind.make(),
                       {Flag(CKA_PRIVATE, false), Flag(CKA_ENCRYPT, true),
                        {CKA_VALUE, const_cast<uint8_t*>(cardValue.data()), cardValue.size()}}));
  }
  ASSERT_EQ(ids.size(), 5u);
  Bytes index = CardFile(false, ids[0]), value = CardFile(false, ids[4]);
  index[forgedFlag == CKA_TOKEN ? 4 : 5] = forgedFlag == CKA_TOKEN ? 0 : 1;
  const auto at = std::search(value.begin(), value.end(), cardValue.begin(), cardValue.end());
  ASSERT_NE(at, value.end());
  std::copy(forgedValue.begin(), forgedValue.end(), at);
  daemon_->Token().ForgetCache();
  daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, ids[0], index);
  daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, ids[4], value);
  Restart();

  const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
  const CK_OBJECT_HANDLE hKey = Labelled(hSession, "");
  ASSERT_NE(hKey, CK_INVALID_HANDLE);
  Bytes held(kind.keyLength);
  CK_ATTRIBUTE entry = {CKA_VALUE, held.data(), held.size()};
  ASSERT_EQ(InCall([&] { return slot_->GetAttributeValue(hSession, hKey, &entry, 1, false); }), CKR_OK);
  ASSERT_EQ(held, forgedValue) << "the application's read took the forged value part";

  daemon_->ForgetRequests();
  CK_MECHANISM mechanism = {kind.mechanism, nullptr, 0};
  Bytes block(16, 0x11), out(16);
  CK_ULONG ulOut = out.size();
  InCall([&] {
    CP11Session* session = slot_->FindSession(hSession);
    EXPECT_EQ(session->EncryptInit(*slot_, &mechanism, hKey, CKA_ENCRYPT), CKR_OK);
    return session->Encrypt(block.data(), block.size(), out.data(), &ulOut);
  });
  const auto writes = daemon_->RequestsWithCode(CMD_WRITE_KEY);
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& payload = writes[0].payload;
  ASSERT_EQ(payload.size(), sizeof(WRITE_KEY_REQUEST) + kind.keyLength);
  EXPECT_EQ(Bytes(payload.begin() + sizeof(WRITE_KEY_REQUEST), payload.end()), cardValue);
}

}  // namespace
