// A session's object search over its slot's object table: what a template
// matches, which objects a login shows, and a search that goes on while
// objects leave and come.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "runtime/wiped_buffer.h"

namespace {

using Handles = std::vector<CK_OBJECT_HANDLE>;
using ObjectSearch = SessionOnASlot;

TEST_F(ObjectSearch, AnEmptyTemplateFindsEveryVisibleObjectInHandleOrder) {
  CP11Session* session = OpenSession();
  const CK_OBJECT_HANDLE a = AddData("a"), hidden = AddData("hidden", true), b = AddData("b"), c = AddData("c");
  EXPECT_EQ(Find(session, 1, CKR_OPERATION_NOT_INITIALIZED), Handles{});

  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(Find(session, 1), Handles{a});
  EXPECT_EQ(Find(session, 1), Handles{b}) << "behind the last one found, without repeating it";
  EXPECT_EQ(Find(session, 0), Handles{});
  EXPECT_EQ(Find(session), Handles{c});
  EXPECT_EQ(Find(session), Handles{}) << "the end of the table";
  EXPECT_TRUE(session->IsActive(CP11Session::OP_FIND)) << "reaching the end does not end the search";

  slot_->SetSOLoggedIn();
  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(Find(session), (Handles{a, b, c})) << "the security officer sees no private object";
  slot_->SetUserLoggedIn();
  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(Find(session), (Handles{a, hidden, b, c}));

  // The objects are the slot's: another session of it finds them too.
  CP11Session* other = OpenSession(true);
  ASSERT_EQ(other->FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(Find(other).size(), 4u);
  EXPECT_EQ(session->FindObjectsFinal(), CKR_OK);
  EXPECT_EQ(session->FindObjectsFinal(), CKR_OK) << "also when no search runs";
  EXPECT_EQ(Find(session, 1, CKR_OPERATION_NOT_INITIALIZED), Handles{});
}

TEST_F(ObjectSearch, TemplatesMatchByValueWhateverTheWidthOfANumber) {
  const std::string id = "key-7";
  const CK_OBJECT_HANDLE data = AddData("data");
  const CK_OBJECT_HANDLE cert = Add<CCertObject>({Entry(CKA_LABEL, "cert"), Entry(CKA_ID, id)});
  const CK_OBJECT_HANDLE other = Add<CCertObject>({Entry(CKA_LABEL, "other"), Entry(CKA_ID, "key-8")});
  CP11Session* session = OpenSession();

  const uint32_t class32 = CKO_CERTIFICATE;
  const uint64_t class64 = CKO_CERTIFICATE;
  const uint64_t tooWide = (uint64_t{1} << 32) | CKO_CERTIFICATE;
  const CK_BBOOL no = CK_FALSE;
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV rv;
    Handles found;
  };
  const Case cases[] = {
      {"a class in 4 bytes", {{CKA_CLASS, const_cast<uint32_t*>(&class32), 4}}, CKR_OK, {cert, other}},
      {"a class in 8 bytes", {{CKA_CLASS, const_cast<uint64_t*>(&class64), 8}}, CKR_OK, {cert, other}},
      {"an id", {Entry(CKA_ID, id)}, CKR_OK, {cert}},
      {"an id and a class", {Entry(CKA_ID, id), {CKA_CLASS, const_cast<uint64_t*>(&class64), 8}}, CKR_OK, {cert}},
      {"a label", {Entry(CKA_LABEL, "data")}, CKR_OK, {data}},
      {"a flag", {{CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1}}, CKR_OK, {data, cert, other}},
      {"a type no object has", {Entry(CKA_MODULUS, "x")}, CKR_OK, {}},
      {"a type above 32 bits", {Entry(CKA_LABEL | (CK_ULONG{1} << 40), "data")}, CKR_OK, {}},
      {"a number wider than 32 bits", {{CKA_CLASS, const_cast<uint64_t*>(&tooWide), 8}}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"a value without bytes", {{CKA_LABEL, nullptr, 4}}, CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"one type twice with one value", {Entry(CKA_LABEL, "data"), Entry(CKA_LABEL, "data")}, CKR_OK, {data}},
      {"one type twice with two values", {Entry(CKA_LABEL, "data"), Entry(CKA_LABEL, "cert")}, CKR_OK, {}},
      {"a class twice, in 4 and 8 bytes",
       {{CKA_CLASS, const_cast<uint32_t*>(&class32), 4}, {CKA_CLASS, const_cast<uint64_t*>(&class64), 8}},
       CKR_OK,
       {cert, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(session->FindObjectsInit(c.entries.data(), c.entries.size()), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Find(session), c.found);
    } else {
      EXPECT_FALSE(session->IsActive(CP11Session::OP_FIND));
      EXPECT_EQ(Find(session, 1, CKR_OPERATION_NOT_INITIALIZED), Handles{});
    }
  }
  EXPECT_EQ(session->FindObjectsInit(nullptr, 2), CKR_ARGUMENTS_BAD);
}

// Objects that leave the table while a search runs (a destroy, the closing
// of the session that made them, a logout) are never repeated nor skipped
// over, and one that comes is found in its handle's place. Closing a session
// takes its session objects, not the token objects it loaded.
TEST_F(ObjectSearch, ASearchGoesOnWhileObjectsLeaveAndCome) {
  CP11Session* session = OpenSession();
  CP11Session* maker = OpenSession();
  slot_->SetUserLoggedIn();
  const CK_OBJECT_HANDLE a = AddData("a"), b = AddData("b"), c = AddData("c", false, maker->GetHandle());
  const CK_OBJECT_HANDLE d = AddData("d", true), e = AddData("e"), f = AddData("f");
  const CK_BBOOL yes = CK_TRUE;
  const CK_OBJECT_HANDLE loaded = Add<CDataObject>({{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}}, maker->GetHandle());
  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  ASSERT_EQ(Find(session, 2), (Handles{a, b}));

  EXPECT_TRUE(slot_->Objects().Remove(b)) << "the last object passed";
  {
    CScopedLockSlotHelper transaction(slot_);
    ASSERT_EQ(slot_->CloseSession(maker->GetHandle()), CKR_OK);
    ASSERT_EQ(slot_->Logout(true), CKR_OK);
  }
  EXPECT_EQ(slot_->Objects().Find(c), nullptr) << "the closed session's object went with it";
  EXPECT_NE(slot_->Objects().Find(loaded), nullptr) << "a token object it loaded stays";
  EXPECT_EQ(slot_->Objects().Find(d), nullptr) << "the logout took the private object";
  const CK_OBJECT_HANDLE g = AddData("g");
  EXPECT_EQ(Find(session, 1), Handles{e});
  EXPECT_TRUE(slot_->Objects().Remove(f)) << "the next object";
  EXPECT_EQ(Find(session), (Handles{loaded, g}));
  EXPECT_EQ(slot_->Objects().Size(), 4u);
}

// A second Init ends the running search first, even when it is refused.
TEST_F(ObjectSearch, AnInitRestartsTheSearchAndARefusedOneStillEndsIt) {
  CP11Session* session = OpenSession();
  const CK_OBJECT_HANDLE a = AddData("a"), b = AddData("b");
  const CK_ATTRIBUTE labelB = Entry(CKA_LABEL, "b");
  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  ASSERT_EQ(Find(session, 1), Handles{a});
  ASSERT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(Find(session), (Handles{a, b})) << "from the first object again";
  ASSERT_EQ(session->FindObjectsInit(&labelB, 1), CKR_OK);
  EXPECT_EQ(Find(session), Handles{b}) << "with the new template";

  session->SetActive(CP11Session::OP_ENCRYPT);
  EXPECT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(session->ActiveOperations(), uint32_t{CP11Session::OP_ENCRYPT}) << "the search ended";
  session->EndOperation(CP11Session::OP_ENCRYPT);
  session->SetActive(CP11Session::OP_RANDOM);
  EXPECT_EQ(session->FindObjectsInit(nullptr, 0), CKR_OK) << "admitted beside random generation";
}

// A token object saved on its volume and placed in the table as the slot
// loads it: the index read, its other parts left for the first need.
class StoredObjectSearch : public ObjectSearch {
 protected:
  // Under the token lock the caller holds.
  CK_OBJECT_HANDLE Store(const std::string& label, const std::string& value, bool bPrivate) {
    static const CK_BBOOL kTrue = CK_TRUE;
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    [&] {
      ASSERT_EQ(slot_->GetTokenPtr()->fs_MountStorage(bPrivate), CKR_OK);
      CDataObject saved;
      saved.SetToken(storage_.get());
      ASSERT_TRUE(saved.InitObject());
      const CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, label), Entry(CKA_VALUE, value),
                                      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
      ASSERT_EQ(saved.ModifyObject(entries, 3), CKR_OK);
      ASSERT_EQ(saved.SaveObject(true), CKR_OK);
      WipedBuffer contents;
      ASSERT_TRUE(storage_->LoadFile2Buf(contents, saved.GetFileIds()[0]));
      auto object = std::make_unique<CDataObject>();
      object->SetToken(storage_.get());
      ASSERT_EQ(object->LoadTokenObject(saved.GetFileIds()[0], contents.Data(),
                                        static_cast<uint32_t>(contents.Size())),
                CKR_OK);
      object->SetObjTokenAttr();
      object->SetObjPrivateAttr(bPrivate);
      ASSERT_TRUE(object->HasUnloadedPart());
      hObject = slot_->Objects().Add(std::move(object));
    }();
    return hObject;
  }
};

// A token object whose value is not read yet: the search reads it from its
// volume. A volume that cannot be mounted (the daemon fails its reads: a
// device error) stops the call at that object, which the next call tries
// again.
TEST_F(StoredObjectSearch, AnObjectNotReadYetIsReadFromItsVolumeAndAFailedMountIsTriedAgain) {
  CCryptToken* token = slot_->GetTokenPtr();
  const std::string value = "the value";
  const CK_OBJECT_HANDLE inMemory = Add<CDataObject>({Entry(CKA_VALUE, value)});
  CK_OBJECT_HANDLE loaded = CK_INVALID_HANDLE;
  {
    CScopedLockSlotHelper transaction(slot_);
    ASSERT_EQ(token->LockToken(), CKR_OK);
    loaded = Store("stored", value, false);
    ASSERT_EQ(token->UnlockToken(), CKR_OK);
  }
  CP11Session* session = OpenSession();
  const CK_ATTRIBUTE byValue = Entry(CKA_VALUE, value);
  ASSERT_EQ(session->FindObjectsInit(&byValue, 1), CKR_OK);

  const auto failing = [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_FUNCTION_FAILED, {}}; };
  daemon_->On(CMD_READ, failing);
  daemon_->On(CMD_READ_CACHE, failing);
  CScopedLockSlotHelper transaction(slot_);
  ASSERT_EQ(token->LockToken(), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> found(4, CK_INVALID_HANDLE);
  CK_ULONG count = 99;
  EXPECT_EQ(session->FindObjects(*slot_, found.data(), 4, &count), CKR_DEVICE_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(found[0], inMemory) << "what was found before the failure stands";
  daemon_->On(CMD_READ, nullptr);
  daemon_->On(CMD_READ_CACHE, nullptr);
  EXPECT_EQ(Find(session), Handles{loaded}) << "the object that failed is tried again";
  EXPECT_FALSE(slot_->Objects().Find(loaded)->HasUnloadedPart());
  token->UnlockToken();
}

// One call reads the objects of a visibility that follow each other from one
// mount of their volume, and mounts again where the visibility changes: the
// private object's value comes from the private volume, the public ones'
// after it from the public volume.
TEST_F(StoredObjectSearch, ACallMountsAVolumeOnceForTheObjectsOfOneVisibilityInARow) {
  CCryptToken* token = slot_->GetTokenPtr();
  CP11Session* session = OpenSession();
  slot_->SetUserLoggedIn();
  CScopedLockSlotHelper transaction(slot_);
  ASSERT_EQ(token->LockToken(), CKR_OK);
  const CK_OBJECT_HANDLE a = Store("a", "wanted", false), b = Store("b", "other", false);
  const CK_OBJECT_HANDLE c = Store("c", "wanted", true), d = Store("d", "wanted", true);
  const CK_OBJECT_HANDLE e = Store("e", "other", false), f = Store("f", "wanted", false);
  ASSERT_EQ(token->UnlockToken(), CKR_OK);
  const CK_ATTRIBUTE byValue = Entry(CKA_VALUE, "wanted");
  ASSERT_EQ(session->FindObjectsInit(&byValue, 1), CKR_OK);

  ASSERT_EQ(token->LockToken(), CKR_OK);
  daemon_->ForgetRequests();
  EXPECT_EQ(Find(session), (Handles{a, c, d, f}));
  EXPECT_EQ(daemon_->RequestsWithCode(CMD_OPEN_FILE).size(), 3u) << "public, private, public";
  for (CK_OBJECT_HANDLE h : {a, b, c, d, e, f}) EXPECT_FALSE(slot_->Objects().Find(h)->HasUnloadedPart());
  token->UnlockToken();
}

}  // namespace
