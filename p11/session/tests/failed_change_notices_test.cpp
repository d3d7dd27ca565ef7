// A destroy or a token initialisation that fails at one of its card writes
// tells the other processes what the card shows, not what was sent: the
// object's deletion, or the token's initialisation, is passed on exactly
// where the card no longer holds the object or the old volume, and the slot
// itself keeps exactly what the card still holds. Each case fails one card
// write of the call in turn, at its send (nothing of it reaches the card) or
// with its status lost (it lands). The daemon is played by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/objects/data_object.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token_records/fat8_records.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kUserPin = "1234";
const std::string kSOPin = "87654321";
const CK_BBOOL kTrue = CK_TRUE;
// More card writes than any call here makes.
constexpr uint32_t kMostWrites = 400;

using Stage = CMemoryToken::WriteStage;

class FailedChangeNotices : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    mkdir(root_.File("conf").c_str(), 0755);
    qvtest::WriteFile(root_.File("conf/qvp11.ini"), "[TOKEN]\nDEFAULT_USER_PIN=24681357\n");
    daemon_->SetPins(kUserPin, kSOPin);
    daemon_->SendChangeStamps(1);
  }

  // A token data object made through the slot as C_CreateObject makes it;
  // its index file's id.
  uint8_t MakeObject(bool bPrivate) {
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    auto object = std::make_unique<CDataObject>();
    object->SetObjName("made");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_BBOOL privacy = bPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> entries = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                         {CKA_PRIVATE, const_cast<CK_BBOOL*>(&privacy), 1},
                                         Entry(CKA_LABEL, "held"),
                                         Entry(CKA_VALUE, "its value")};
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); }), CKR_OK);
    const CObjectBase* pObject = slot_->FindObject(hObject);
    return pObject != nullptr && pObject->GetFileIdCount() != 0 ? pObject->GetFileIds()[0] : 0;
  }

  // The token's data files and PINs as the test left them, and this process
  // started afresh over them: a read-write session, the user logged in.
  CK_SESSION_HANDLE StartOver(const std::vector<uint8_t>& pub, const std::vector<uint8_t>& pri) {
    daemon_->Token().FailWrite(0, false);
    daemon_->SetPins(kUserPin, kSOPin);
    daemon_->Token().File(REAL_FILE_PUBLIC) = pub;
    daemon_->Token().File(REAL_FILE_PRIVATE) = pri;
    daemon_->Token().ForgetCache();
    Restart();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    daemon_->ForgetRequests();
    return hSession;
  }

  // The handle of the one token object the slot holds, or none.
  CK_OBJECT_HANDLE HeldObject() {
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; CObjectBase* pObject = slot_->Objects().Next(h, &h);)
      if (pObject->IsTokenObj()) found = h;
    return found;
  }

  bool Relayed(uint32_t ulNotice) { return !daemon_->RequestsWithCode(ulNotice).empty(); }

  bool FileOnCard(uint8_t ucIndex, uint8_t ucFileId) {
    bool bThere = false;
    Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return bThere = v->FileExists(ucFileId); }, ucIndex);
    return bThere;
  }
};

TEST_F(FailedChangeNotices, AFailedDestroyEndsTheObjectWhereTheCardNoLongerListsIt) {
  for (const bool bPrivate : {false, true}) {
    const uint8_t ucIndexFile = MakeObject(bPrivate);
    ASSERT_NE(ucIndexFile, 0);
    const std::vector<uint8_t> pub = daemon_->Token().File(REAL_FILE_PUBLIC);
    const std::vector<uint8_t> pri = daemon_->Token().File(REAL_FILE_PRIVATE);
    const uint8_t ucVolume = bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC;
    bool bWhole = false;  // a destroy met no failure: every write was tried
    for (uint32_t k = 1; !bWhole && k < kMostWrites; ++k) {
      for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
        SCOPED_TRACE(std::string(bPrivate ? "private" : "public") + ", card write " + std::to_string(k) +
                     (stage == Stage::kSend ? " failing at its send" : " with its status lost"));
        const CK_SESSION_HANDLE hSession = StartOver(pub, pri);
        const CK_OBJECT_HANDLE hObject = HeldObject();
        ASSERT_NE(hObject, CK_INVALID_HANDLE);
        daemon_->Token().FailWrite(k, false, stage);
        const CK_RV rv = InCall([&] { return slot_->DestroyObject(hSession, hObject); });
        if (rv == CKR_OK) {
          bWhole = true;
          break;
        }
        const bool bOnCard = FileOnCard(ucVolume, ucIndexFile);
        EXPECT_EQ(Relayed(NOTIFY_OBJECT_DELETED), !bOnCard) << "the other processes hear what the card shows";
        EXPECT_EQ(slot_->FindObject(hObject) != nullptr, bOnCard) << "this process keeps what the card holds";
      }
    }
    EXPECT_TRUE(bWhole) << "no destroy went through";
  }
}

TEST_F(FailedChangeNotices, AFailedInitialisationEndsTheContentsOnlyOnceItsFormatReachedTheCard) {
  ASSERT_NE(MakeObject(false), 0);
  const std::vector<uint8_t> pub = daemon_->Token().File(REAL_FILE_PUBLIC);
  const std::vector<uint8_t> pri = daemon_->Token().File(REAL_FILE_PRIVATE);
  // The public volume's header, allocation table and the directory's first
  // entry: what its format writes first.
  const auto formatArea = [](const std::vector<uint8_t>& file) {
    return std::vector<uint8_t>(file.begin(), file.begin() + FAT8_DATA_OFFSET + sizeof(FAT8_DIR_ENTRY));
  };
  CK_UTF8CHAR label[32];
  std::fill(std::begin(label), std::end(label), ' ');
  bool bWhole = false;
  for (uint32_t k = 1; !bWhole && k < kMostWrites; ++k) {
    for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
      SCOPED_TRACE("card write " + std::to_string(k) + (stage == Stage::kSend ? " failing at its send" : " with its status lost"));
      StartOver(pub, pri);
      daemon_->Token().FailWrite(k, false, stage);
      const CK_RV rv = InCall([&] {
        return slot_->InitToken(reinterpret_cast<const CK_UTF8CHAR*>(kSOPin.data()), kSOPin.size(), label);
      });
      if (rv == CKR_OK) {
        bWhole = true;
        break;
      }
      const bool bFormatBegun = formatArea(daemon_->Token().File(REAL_FILE_PUBLIC)) != formatArea(pub) ||
                                daemon_->Token().File(REAL_FILE_PRIVATE) != pri;
      EXPECT_EQ(Relayed(NOTIFY_TOKEN_INITIALIZED), bFormatBegun) << "the other processes hear what the card shows";
      EXPECT_EQ(HeldObject() != CK_INVALID_HANDLE, !bFormatBegun) << "this process keeps what the card holds";
    }
  }
  EXPECT_TRUE(bWhole) << "no initialisation went through";
}

}  // namespace
