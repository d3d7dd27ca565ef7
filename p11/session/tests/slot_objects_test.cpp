// A slot's object table over a virtual token through the real daemon and
// driver, in one process: what is read from the token when, what the slot
// answers for objects it refuses to show, change or destroy, and change
// records that do not fit what the table holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/session/tests/slot_stack.h"

namespace {

using Strings = std::vector<std::string>;

TEST_F(SlotsOnTheRealStack, PublicObjectsAreReadAtTheFirstSessionAndPrivateOnesAtTheUsersLogin) {
  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  ASSERT_EQ(module.LogIn(hSession, kUserPin), CKR_OK);
  ASSERT_NE(module.Create(hSession, "public"), CK_INVALID_HANDLE);
  ASSERT_NE(module.Create(hSession, "private", true, true), CK_INVALID_HANDLE);
  ASSERT_NE(module.Create(hSession, "session", false), CK_INVALID_HANDLE);

  // As after a token this process attaches afresh: nothing is read yet.
  module.InTransaction([&] { module.slot->UnloadAll(); });
  EXPECT_EQ(module.ObjectCount(), 0u);
  const CK_SESSION_HANDLE hFirst = module.OpenSession(false);
  EXPECT_EQ(module.Labels(hFirst), Strings({"public"}));
  EXPECT_TRUE(module.InTransaction([&] { return module.slot->AreTokenObjectsLoaded(false); }));
  // A second session reads nothing twice.
  module.OpenSession(false);
  EXPECT_EQ(module.ObjectCount(), 1u);

  ASSERT_EQ(module.LogIn(hFirst, kUserPin), CKR_OK);
  EXPECT_EQ(module.Labels(hFirst), Strings({"public", "private"}));
  // The user's logout drops the private object until the next login.
  EXPECT_EQ(module.InTransaction([&] { return module.slot->Logout(true); }), CKR_OK);
  EXPECT_EQ(module.Labels(hFirst), Strings({"public"}));
  ASSERT_EQ(module.LogIn(hFirst, kUserPin), CKR_OK);
  EXPECT_EQ(module.Labels(hFirst), Strings({"public", "private"}));
}

TEST_F(SlotsOnTheRealStack, TheSlotRefusesWhatASessionMayNotDoWithObjectsBeforeAnythingChanges) {
  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hReadWrite = module.OpenSession(true);
  const CK_SESSION_HANDLE hReadOnly = module.OpenSession(false);
  CK_RV rv = CKR_OK;

  // Creation: a private object needs the user's login, a token object a
  // read-write session.
  EXPECT_EQ(module.Create(hReadWrite, "private", false, true, &rv), CK_INVALID_HANDLE);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(module.Create(hReadOnly, "token", true, false, &rv), CK_INVALID_HANDLE);
  EXPECT_EQ(rv, CKR_SESSION_READ_ONLY);
  EXPECT_EQ(module.Create(0x7777, "token", true, false, &rv), CK_INVALID_HANDLE);
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(module.ObjectCount(), 0u);
  const CK_OBJECT_HANDLE hToken = module.Create(hReadWrite, "token");
  const CK_OBJECT_HANDLE hSessionObject = module.Create(hReadOnly, "session", false);
  ASSERT_NE(hToken, CK_INVALID_HANDLE);
  ASSERT_NE(hSessionObject, CK_INVALID_HANDLE);

  static const CK_BBOOL kTrue = CK_TRUE;
  char label[] = "renamed";
  struct Change {
    const char* what;
    CK_SESSION_HANDLE hSession;
    CK_OBJECT_HANDLE hObject;
    std::vector<CK_ATTRIBUTE> entries;
    bool bNullTemplate;
    CK_RV expected;
  };
  const std::vector<Change> changes = {
      {"null template with entries", hReadWrite, hToken, {{CKA_LABEL, label, 7}}, true, CKR_ARGUMENTS_BAD},
      {"null value with a length", hReadWrite, hToken, {{CKA_LABEL, nullptr, 7}}, false, CKR_ARGUMENTS_BAD},
      {"empty CKA_SENSITIVE", hReadWrite, hToken, {{CKA_SENSITIVE, label, 0}}, false, CKR_ARGUMENTS_BAD},
      {"CKA_PRIVATE", hReadWrite, hToken, {{CKA_LABEL, label, 7}, {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kTrue), 1}},
       false, CKR_ATTRIBUTE_READ_ONLY},
      {"CKA_TOKEN", hReadWrite, hToken, {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}}, false,
       CKR_ATTRIBUTE_READ_ONLY},
      {"token object from a read-only session", hReadOnly, hToken, {{CKA_LABEL, label, 7}}, false,
       CKR_SESSION_READ_ONLY},
      {"no such object", hReadWrite, 0x7777, {{CKA_LABEL, label, 7}}, false, CKR_OBJECT_HANDLE_INVALID},
  };
  for (const Change& change : changes) {
    EXPECT_EQ(module.InCall([&] {
      return module.slot->SetAttributeValue(change.hSession, change.hObject,
                                            change.bNullTemplate ? nullptr : change.entries.data(),
                                            change.entries.size());
    }),
              change.expected)
        << change.what;
  }
  EXPECT_EQ(module.Labels(hReadWrite), Strings({"token", "session"})) << "nothing changed";

  // Destruction: a token object only from a read-write session; a session
  // object from any.
  EXPECT_EQ(module.InCall([&] { return module.slot->DestroyObject(hReadOnly, hToken); }), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(module.InCall([&] { return module.slot->DestroyObject(hReadOnly, hSessionObject); }), CKR_OK);
  EXPECT_EQ(module.Labels(hReadWrite), Strings({"token"}));
  EXPECT_EQ(module.InCall([&] { return module.slot->DestroyObject(hReadWrite, hToken); }), CKR_OK);
  EXPECT_EQ(module.InCall([&] { return module.slot->DestroyObject(hReadWrite, hToken); }),
            CKR_OBJECT_HANDLE_INVALID);
  // The token holds nothing any more.
  module.InTransaction([&] { module.slot->UnloadAll(); });
  const CK_SESSION_HANDLE hAfter = module.OpenSession();
  EXPECT_EQ(module.Labels(hAfter), Strings());
}

TEST_F(SlotsOnTheRealStack, ReadingAnswersEveryEntryAndHidesPrivateObjectsAndSecrets) {
  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  const CK_OBJECT_HANDLE hData = module.Create(hSession, "data");
  ASSERT_NE(hData, CK_INVALID_HANDLE);

  char shortBuffer[2], label[16];
  CK_OBJECT_CLASS objectClass = 99;
  CK_ATTRIBUTE entries[] = {
      {CKA_MODULUS, label, sizeof label},          // a data object has none
      {CKA_LABEL, shortBuffer, sizeof shortBuffer},  // too short
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_LABEL, nullptr, 0},  // the length only
  };
  EXPECT_EQ(module.InCall([&] { return module.slot->GetAttributeValue(hSession, hData, entries, 4, true); }),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(objectClass, CK_OBJECT_CLASS{CKO_DATA}) << "the entries after a bad one are answered";
  EXPECT_EQ(entries[2].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(entries[3].ulValueLen, 4u);
  EXPECT_EQ(module.InCall([&] { return module.slot->GetAttributeValue(hSession, hData, nullptr, 1, true); }),
            CKR_ARGUMENTS_BAD);

  // A sensitive key's value is never shown; the module itself reads it.
  static const CK_BBOOL kTrue = CK_TRUE;
  std::vector<uint8_t> value(24, 0x5C);
  auto key = std::make_unique<C3DESKeyObj>();
  key->SetToken(module.slot->GetObjectStorage());
  ASSERT_TRUE(key->InitObject());
  const CK_ATTRIBUTE keyEntries[] = {{CKA_VALUE, value.data(), value.size()},
                                     {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kTrue), 1}};
  ASSERT_EQ(key->ModifyObject(keyEntries, 2), CKR_OK);
  key->SetObjPrivateAttr(false);
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  ASSERT_EQ(module.InCall([&] { return module.slot->AddObjToCache(std::move(key), &hKey); }), CKR_OK);
  uint8_t read[24] = {};
  CK_ATTRIBUTE secret = {CKA_VALUE, read, sizeof read};
  EXPECT_EQ(module.InCall([&] { return module.slot->GetAttributeValue(hSession, hKey, &secret, 1, true); }),
            CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  secret.ulValueLen = sizeof read;
  EXPECT_EQ(module.InCall([&] { return module.slot->GetAttributeValue(hSession, hKey, &secret, 1, false); }),
            CKR_OK);
  EXPECT_EQ(std::vector<uint8_t>(read, read + sizeof read), value);

  // A private object in the table is no object for an application without
  // the user's login.
  module.InTransaction([&] { return module.slot->Objects().Add(module.NewData("private", false, true)); });
  EXPECT_EQ(module.Labels(hSession), Strings({"data", "", "?"})) << "the key has an empty label";
}

// Change records are hints, checked against the token: one that names
// nothing the table holds, or an object the token still holds, changes
// nothing; a creation already applied keeps the object.
TEST_F(SlotsOnTheRealStack, ChangeRecordsThatDoNotFitTheTableChangeNothing) {
  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  const CK_OBJECT_HANDLE hData = module.Create(hSession, "data");
  ASSERT_NE(hData, CK_INVALID_HANDLE);
  const OBJ_CHANGE_INFO info = module.InTransaction([&] {
    return module.slot->ChangeInfoOf(*module.slot->FindObject(hData));
  });
  EXPECT_EQ(info.ulOnTokenKey, 0u);
  EXPECT_GE(info.ucIdOrKeySlot, 2);
  EXPECT_EQ(info.ucKeyFileId, 0);
  EXPECT_EQ(info.ucPrivate, 0);

  auto apply = [&](CK_RV (CSlot::*handler)(const OBJ_CHANGE_INFO&), OBJ_CHANGE_INFO record) {
    return module.InTransaction([&] { return (module.slot->*handler)(record); });
  };
  // The same creation again: the object stays under its handle.
  EXPECT_EQ(apply(&CSlot::OnCreateObject, info), CKR_OK);
  EXPECT_EQ(module.ObjectCount(), 1u);
  EXPECT_EQ(module.Labels(hSession), Strings({"data"}));
  OBJ_CHANGE_INFO unknown = info;
  unknown.ucIdOrKeySlot = 0xEE;
  EXPECT_EQ(apply(&CSlot::OnDeleteObject, unknown), CKR_OK);
  EXPECT_EQ(apply(&CSlot::OnModifyObject, unknown), CKR_OK);
  OBJ_CHANGE_INFO otherPrivacy = info;
  otherPrivacy.ucPrivate = 1;  // private, with nobody logged in: only marked for reading
  EXPECT_EQ(apply(&CSlot::OnDeleteObject, otherPrivacy), CKR_OK);
  for (const OBJ_CHANGE_INFO& bad : {OBJ_CHANGE_INFO{2, 3, 0, 0}, OBJ_CHANGE_INFO{0, 1, 0, 0},
                                     OBJ_CHANGE_INFO{0, 3, 0, 2}, OBJ_CHANGE_INFO{1, 9, 3, 0},
                                     OBJ_CHANGE_INFO{1, 0, 0, 0}}) {
    EXPECT_EQ(apply(&CSlot::OnCreateObject, bad), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(apply(&CSlot::OnDeleteObject, bad), CKR_ARGUMENTS_BAD);
  }
  EXPECT_EQ(module.Labels(hSession), Strings({"data"}));
  EXPECT_EQ(apply(&CSlot::OnDeleteObject, info), CKR_OK);
  EXPECT_EQ(module.Labels(hSession), Strings({"data"})) << "the token still holds the object";
}

// An object leaving the table while a search runs past it is neither
// returned nor skipped over.
TEST_F(SlotsOnTheRealStack, ObjectsLeavingTheTableDuringASearchEndNothingOfIt) {
  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const char* label : {"a", "b", "c", "d"}) handles.push_back(module.Create(hSession, label));
  CP11Session* session = module.slot->FindSession(hSession);
  ASSERT_EQ(module.InTransaction([&] { return session->FindObjectsInit(nullptr, 0); }), CKR_OK);
  auto next = [&] {
    return module.InCall([&] {
      CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
      CK_ULONG count = 0;
      EXPECT_EQ(session->FindObjects(*module.slot, &found, 1, &count), CKR_OK);
      return count == 1 ? found : CK_INVALID_HANDLE;
    });
  };
  EXPECT_EQ(next(), handles[0]);
  // One destroyed here, one by another process.
  EXPECT_EQ(module.InCall([&] { return module.slot->DestroyObject(hSession, handles[1]); }), CKR_OK);
  qvtest::ChildProcess other([] {
    SlotModule otherModule;
    if (!otherModule.bStarted) return 10;
    const CK_SESSION_HANDLE hOther = otherModule.OpenSession();
    const CK_OBJECT_HANDLE hThird = otherModule.FindByLabel(hOther, "c");
    if (hThird == CK_INVALID_HANDLE) return 11;
    return otherModule.InCall([&] { return otherModule.slot->DestroyObject(hOther, hThird); }) == CKR_OK ? 0 : 12;
  });
  ASSERT_EQ(other.Wait(), 0) << stack_.Daemon().Output();
  EXPECT_EQ(next(), handles[3]);
  EXPECT_EQ(next(), CK_INVALID_HANDLE);
}

}  // namespace
