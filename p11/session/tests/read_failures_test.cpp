// A read of the token's data files that the card fails (the daemon answers
// the read with the card's failure) is told apart from a card that gave
// bytes the module does not take: the first is a device error and takes
// nothing as gone, the second answers as a file format the module does not
// read always has. A cache write the daemon fails is neither: it changes no
// answer. And a key whose flags do not read keeps its secrets. The
// daemon is played by the test; it sends change stamps, so a volume is read
// again only where a call needs it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token_records/fat8_records.h"

namespace {

const std::string kUserPin = "1234";
const CK_BBOOL kTrue = CK_TRUE;

class ReadFailures : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    daemon_->SetPins(kUserPin, "87654321");
    daemon_->SendChangeStamps(1);
  }

  // Every read of a data file from now on fails as the card failed it, or
  // reads the token's bytes again.
  void FailCardReads(bool bFail) {
    daemon_->On(CMD_READ, bFail ? ScriptedTokenDaemon::Handler([](const Bytes&) {
      return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}};
    })
                                : nullptr);
  }

  // A private token object made through the slot, as C_CreateObject makes
  // it, with the value given; its file ids.
  Bytes CreatePrivate(std::unique_ptr<CObjectBase> object, const Bytes& value, std::vector<CK_ATTRIBUTE> entries) {
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    object->SetObjName("made");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    entries.push_back({CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1});
    entries.push_back({CKA_PRIVATE, const_cast<CK_BBOOL*>(&kTrue), 1});
    entries.push_back({CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()});
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); }), CKR_OK);
    const CObjectBase* pObject = slot_->FindObject(hObject);
    return pObject != nullptr ? Bytes(pObject->GetFileIds(), pObject->GetFileIds() + pObject->GetFileIdCount())
                              : Bytes{};
  }

  // The private objects of the table.
  std::vector<CK_OBJECT_HANDLE> PrivateObjects() {
    std::vector<CK_OBJECT_HANDLE> found;
    for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; CObjectBase* pObject = slot_->Objects().Next(h, &h);)
      if (pObject->IsPrivateObj()) found.push_back(h);
    return found;
  }

  // The first private object's attribute of that type, as an application
  // asks for it; the value into *pValue.
  CK_RV ValueOf(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type, Bytes* pValue) {
    const std::vector<CK_OBJECT_HANDLE> objects = PrivateObjects();
    if (objects.empty()) return CKR_OBJECT_HANDLE_INVALID;
    pValue->assign(256, 0);
    CK_ATTRIBUTE entry = {type, pValue->data(), pValue->size()};
    const CK_RV rv = InCall([&] { return slot_->GetAttributeValue(hSession, objects[0], &entry, 1, true); });
    pValue->resize(rv == CKR_OK ? entry.ulValueLen : 0);
    return rv;
  }

  // The user's login with the private load, as C_Login makes it.
  CK_RV LogIn(CK_SESSION_HANDLE hSession) {
    return InCall([&] {
      return slot_->Login(hSession, CKU_USER, reinterpret_cast<const CK_UTF8CHAR*>(kUserPin.data()), kUserPin.size());
    });
  }
};

// Each read meets the card's failure and, apart, bytes of the card that do
// not parse: the private volume mounted at the login (a header that is no
// volume's), an index file read at a login after a logout (one too short to
// name a class), a part read for C_GetAttributeValue (a row running past the
// file). The card's failure answers CKR_DEVICE_ERROR (a login meeting it is
// not made) and the same read works once the card answers; the bytes that
// do not parse answer as before: the login stands without the object, the
// value is not available.
TEST_F(ReadFailures, AReadTheCardFailsIsADeviceErrorAndBytesThatDoNotParseAnswerAsBefore) {
  const Bytes value = Pattern(7, 40);
  const Bytes ids = CreatePrivate(std::make_unique<CDataObject>(), value, {});
  ASSERT_EQ(ids.size(), 3u);
  const Bytes original = daemon_->Token().File(REAL_FILE_PRIVATE);
  const auto logIn = [&](CK_SESSION_HANDLE hSession) { return LogIn(hSession); };
  const auto ready = [](CK_SESSION_HANDLE) { return CK_RV{CKR_OK}; };
  struct Case {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE)> prepare;
    std::function<CK_RV(CK_SESSION_HANDLE)> read;
    std::function<void(Bytes&)> breakBytes;  // the private data file made so that the read's bytes do not parse
    CK_RV notParsed;                         // what the read answers then
  };
  const Case cases[] = {
      {"the private volume's mount at the login", ready, logIn,
       [](Bytes& file) { file[FAT8_HEADER_OFFSET] = 'X'; }, CKR_OK},
      {"an index file at a login after a logout",
       [&](CK_SESSION_HANDLE hSession) {
         const CK_RV rv = LogIn(hSession);
         return rv != CKR_OK ? rv : InCall([&] { return slot_->Logout(false); });
       },
       logIn,
       [&](Bytes&) {
         EXPECT_TRUE(Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return SaveFile(v, ids[0], FAT8_ATTR_OBJECT_INDEX, {0xEE}); },
                             REAL_FILE_PRIVATE));
       },
       CKR_OK},
      {"a part read for its value", logIn,
       [&](CK_SESSION_HANDLE hSession) {
         Bytes read;
         const CK_RV rv = ValueOf(hSession, CKA_VALUE, &read);
         if (rv == CKR_OK) {
           EXPECT_EQ(read, value);
         }
         return rv;
       },
       [&](Bytes&) {
         EXPECT_TRUE(Bracket(daemon_->Token(),
                             [&](CFAT8Volume* v) { return SaveFile(v, ids[2], FAT8_ATTR_OBJECT_PART, {0xFF, 0xFF, 0xFF, 0x7F}); },
                             REAL_FILE_PRIVATE));
       },
       CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->Token().File(REAL_FILE_PRIVATE) = original;
    Restart();
    CK_SESSION_HANDLE hSession = OpenReadWrite();
    ASSERT_EQ(c.prepare(hSession), CKR_OK);
    FailCardReads(true);
    EXPECT_EQ(c.read(hSession), CKR_DEVICE_ERROR);
    FailCardReads(false);
    EXPECT_EQ(c.read(hSession), CKR_OK) << "once the card answers";
    EXPECT_TRUE(slot_->IsUserLoggedIn());
    EXPECT_EQ(PrivateObjects().size(), 1u) << "the private object is taken as gone";

    c.breakBytes(daemon_->Token().File(REAL_FILE_PRIVATE));
    Restart();
    hSession = OpenReadWrite();
    ASSERT_EQ(c.prepare(hSession), CKR_OK);
    EXPECT_EQ(c.read(hSession), c.notParsed) << "bytes that do not parse";
    EXPECT_TRUE(slot_->IsUserLoggedIn());
  }
}

// The daemon's file cache is best effort. While it fails every cache write,
// a process that reads the public volume afresh (its mount's directory, then
// each file of the load) lists a public object another process made, as it
// does with the cache.
TEST_F(ReadFailures, ACacheWriteTheDaemonFailsChangesNoAnswer) {
  const CK_SESSION_HANDLE hMaker = OpenReadWrite();
  auto object = std::make_unique<CDataObject>();
  object->SetObjName("public");
  object->SetToken(slot_->GetObjectStorage());
  ASSERT_TRUE(object->InitObject());
  const Bytes value = Pattern(9, 300);
  CK_ATTRIBUTE entries[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                            {CKA_LABEL, const_cast<char*>("public"), 6},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
  ASSERT_EQ(object->ModifyObject(entries, std::size(entries)), CKR_OK);
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  ASSERT_EQ(InCall([&] { return slot_->AddNewObjToList(hMaker, std::move(object), &hObject); }), CKR_OK);

  daemon_->On(CMD_WRITE_CACHE, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}}; });
  daemon_->Token().ForgetCache();
  daemon_->ForgetRequests();
  Restart();
  OpenReadWrite();
  EXPECT_FALSE(daemon_->RequestsWithCode(CMD_WRITE_CACHE).empty()) << "nothing was offered to the cache";
  std::vector<std::string> labels;
  for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; CObjectBase* pObject = slot_->Objects().Next(h, &h);) {
    CObjAttr* pLabel = nullptr;
    if (pObject->IsTokenObj() && pObject->GetObjAttrByType(CKA_LABEL, &pLabel))
      labels.emplace_back(reinterpret_cast<const char*>(pLabel->GetValuePtr()), pLabel->GetValueLen());
  }
  EXPECT_EQ(labels, std::vector<std::string>{"public"});
}

// A sensitive key whose flags' part file does not read (empty on the card)
// keeps its value: C_GetAttributeValue answers CKR_ATTRIBUTE_SENSITIVE for
// it, as it does once the flags read.
TEST_F(ReadFailures, AKeyWhoseFlagsDoNotReadKeepsItsSecrets) {
  const Bytes secret = Secret(3, 24);
  const CK_BBOOL sensitive = CK_TRUE;
  const Bytes ids = CreatePrivate(std::make_unique<C3DESKeyObj>(), secret,
                                  {{CKA_SENSITIVE, const_cast<CK_BBOOL*>(&sensitive), 1}});
  ASSERT_EQ(ids.size(), 5u);
  const Bytes original = daemon_->Token().File(REAL_FILE_PRIVATE);
  for (const bool bFlagsRead : {true, false}) {
    SCOPED_TRACE(bFlagsRead ? "the flags read" : "the flags' file empty");
    daemon_->Token().File(REAL_FILE_PRIVATE) = original;
    if (!bFlagsRead) {
      EXPECT_TRUE(Bracket(daemon_->Token(), [&](CFAT8Volume* v) { return SaveFile(v, ids[3], FAT8_ATTR_OBJECT_PART, {}); },
                          REAL_FILE_PRIVATE));
    }
    Restart();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn(kUserPin);
    Bytes read;
    EXPECT_EQ(ValueOf(hSession, CKA_VALUE, &read), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_TRUE(read.empty());
  }
}

}  // namespace
