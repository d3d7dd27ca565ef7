// What a process holds of its token's objects while another process writes
// beside it: records of the other's changes are checked against the token, a
// handle stays with its object, a write goes only to the object it names,
// and with a daemon that sends change stamps a write nobody announced is
// seen at the next call. A change goes to the files the card holds for the
// object, whatever the daemon's cache showed when it was read. The daemon is
// played by the test; the other process is a second token access object of
// the test's, writing through that daemon and telling nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/objects/container_name.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token/tests/token_bracket.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Strings = std::vector<std::string>;
constexpr uint64_t kGeneration = 0x5EED0001;

// Another process on the token: its own token access object on the slot,
// whose writes reach the token through the daemon and no notification.
class OtherProcess {
 public:
  OtherProcess() : slot_(ScriptedTokenDaemon::kSlotId), token_(&slot_, &slot_), storage_(&token_) {
    slot_.SetToken(&token_);
    EXPECT_EQ(AttachToken(&slot_, &token_), CKR_OK);
  }

  // A public token object of class T made from the entries and saved; its
  // index file id.
  template <typename T>
  uint8_t Create(std::vector<CK_ATTRIBUTE> entries) {
    static const CK_BBOOL kTrue = CK_TRUE;
    auto object = std::make_unique<T>();
    object->SetObjName("other");
    object->SetToken(&storage_);
    EXPECT_TRUE(object->InitObject());
    entries.push_back({CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1});
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    EXPECT_EQ(OnPublicVolume([&] { return object->SaveObject(true); }), CKR_OK);
    const uint8_t ucIndexFileId = object->GetFileIds()[0];
    objects_[ucIndexFileId] = std::move(object);
    return ucIndexFileId;
  }
  uint8_t CreateData(const std::string& label) {
    return Create<CDataObject>({{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
  }
  CK_RV SetLabel(uint8_t ucIndexFileId, const std::string& label) {
    CObjectBase& object = *objects_.at(ucIndexFileId);
    const CK_ATTRIBUTE entry = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    return OnPublicVolume([&] {
      const CK_RV rv = object.SetObjectAttrs(&entry, 1);
      return rv == CKR_OK ? object.SaveObject(false) : rv;
    });
  }
  // Deletes the object's files and, as the last object to name it, its
  // key container.
  void Destroy(uint8_t ucIndexFileId) {
    CObjectBase& object = *objects_.at(ucIndexFileId);
    CObjAttr* pContainer = nullptr;
    const std::string container = object.GetObjAttrByType(CKA_CONTAINER_NAME, &pContainer)
                                      ? ContainerNameText(*pContainer)
                                      : std::string();
    EXPECT_EQ(OnPublicVolume([&] {
      CK_RV rv = DeleteFiles(object.GetFileIds(), object.GetFileIdCount());
      if (rv == CKR_OK && !container.empty()) rv = token_.ReleaseContainerRef(container);
      if (rv == CKR_OK && !container.empty() && token_.Containers().at(container).ucRefs == 0)
        rv = token_.DeleteContainer(container);
      return rv;
    }),
              CKR_OK);
    objects_.erase(ucIndexFileId);
  }
  // Deletes files of the public volume, whoever's they are.
  CK_RV DeleteFiles(const uint8_t* pIds, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (token_.fs_DeleteFile(pIds[i]) != CKR_OK) return CKR_GENERAL_ERROR;
    return CKR_OK;
  }
  template <typename Work>
  CK_RV OnPublicVolume(Work work) {
    return InTokenBracket(&slot_, &token_, [&] {
      const CK_RV rv = token_.fs_MountStorage(false);
      return rv == CKR_OK ? work() : rv;
    });
  }

 private:
  CTestSlot slot_;
  CCryptToken token_;
  CTokenObjectStorage storage_;
  std::map<uint8_t, std::unique_ptr<CObjectBase>> objects_;
};

// This process: the module's slot over the daemon, with the daemon sending
// change stamps or not.
class ObjectViewsBase : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    daemon_->SendChangeStamps(Stamps() ? kGeneration : 0);
    other_ = std::make_unique<OtherProcess>();
  }
  void TearDown() override {
    other_.reset();
    SessionOnASlot::TearDown();
  }
  virtual bool Stamps() const = 0;

  // A public data object created through the slot, as C_CreateObject does.
  CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE hSession, const std::string& label) {
    static const CK_BBOOL kTrue = CK_TRUE;
    auto object = std::make_unique<CDataObject>();
    object->SetObjName("Data");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_ATTRIBUTE entries[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                    {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    EXPECT_EQ(object->ModifyObject(entries, 2), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); }), CKR_OK);
    return hObject;
  }
  // A public certificate created through the slot: its key's container is
  // named after the certificate's RSA modulus.
  CK_RV CreateCertificate(CK_SESSION_HANDLE hSession, const std::string& label) {
    static const CK_BBOOL kTrue = CK_TRUE;
    const Bytes& der = RsaTestCertificate().der;
    auto object = std::make_unique<CCertObject>();
    object->SetObjName("Cert");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_ATTRIBUTE entries[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                    {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                    {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
    EXPECT_EQ(object->ModifyObject(entries, 3), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    return InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); });
  }
  static uint8_t TheirCertificate(OtherProcess& other, const std::string& label) {
    const Bytes& der = RsaTestCertificate().der;
    return other.Create<CCertObject>({{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                      {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}});
  }
  // Each object's label, in handle order, read in one call.
  std::map<CK_OBJECT_HANDLE, std::string> Labels(CK_SESSION_HANDLE hSession) {
    return InCall([&] {
      std::map<CK_OBJECT_HANDLE, std::string> labels;
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      while (slot_->Objects().Next(hObject, &hObject) != nullptr) {
        char text[64];
        CK_ATTRIBUTE entry = {CKA_LABEL, text, sizeof text};
        const CK_RV rv = slot_->GetAttributeValue(hSession, hObject, &entry, 1, true);
        labels[hObject] = rv == CKR_OK ? std::string(text, entry.ulValueLen) : "?";
      }
      return labels;
    });
  }
  Strings LabelsOnly(CK_SESSION_HANDLE hSession) {
    Strings labels;
    for (const auto& entry : Labels(hSession)) labels.push_back(entry.second);
    return labels;
  }
  CK_RV Apply(CK_RV (CSlot::*handler)(const OBJ_CHANGE_INFO&), const OBJ_CHANGE_INFO& info) {
    CScopedLockSlotHelper transaction(slot_);
    return (slot_->*handler)(info);
  }
  static OBJ_CHANGE_INFO Record(uint8_t ucIndexFileId) { return OBJ_CHANGE_INFO{0, ucIndexFileId, 0, 0}; }

  std::unique_ptr<OtherProcess> other_;
};

class ObjectViews : public ObjectViewsBase, public ::testing::WithParamInterface<bool> {
 protected:
  bool Stamps() const override { return GetParam(); }
};
class StampedObjectViews : public ObjectViewsBase {
 protected:
  bool Stamps() const override { return true; }
};
class UnstampedObjectViews : public ObjectViewsBase {
 protected:
  bool Stamps() const override { return false; }
};

INSTANTIATE_TEST_SUITE_P(DaemonStamps, ObjectViews, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithChangeStamps" : "WithoutChangeStamps";
                         });

TEST_P(ObjectViews, ALateDeleteRecordLeavesTheNewObjectInTheFreedIndexFile) {
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const CK_OBJECT_HANDLE hOld = Create(hSession, "old");
  const OBJ_CHANGE_INFO old = InCall([&] { return slot_->ChangeInfoOf(*slot_->FindObject(hOld)); });
  ASSERT_EQ(InCall([&] { return slot_->DestroyObject(hSession, hOld); }), CKR_OK);
  const CK_OBJECT_HANDLE hNew = Create(hSession, "new");
  ASSERT_EQ(InCall([&] { return slot_->ChangeInfoOf(*slot_->FindObject(hNew)).ucIdOrKeySlot; }), old.ucIdOrKeySlot)
      << "the new object takes the freed index file";

  // The record of the old object's deletion, as another process that saw it
  // sends it, arrives now.
  EXPECT_EQ(Apply(&CSlot::OnDeleteObject, old), CKR_OK);
  EXPECT_EQ(Labels(hSession), (std::map<CK_OBJECT_HANDLE, std::string>{{hNew, "new"}}));
}

TEST_P(ObjectViews, ACreateRecordForAnObjectAlreadyReadKeepsItOnceUnderItsHandle) {
  const uint8_t ucId = other_->CreateData("theirs");
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const std::map<CK_OBJECT_HANDLE, std::string> before = Labels(hSession);
  ASSERT_EQ(LabelsOnly(hSession), Strings{"theirs"});

  EXPECT_EQ(Apply(&CSlot::OnCreateObject, Record(ucId)), CKR_OK);
  EXPECT_EQ(Labels(hSession), before);
  if (Stamps()) {
    CObjectBase* pObject = slot_->FindObject(before.begin()->first);
    EXPECT_TRUE(pObject->IsPartLoaded(1)) << "with nothing changed since it was read, nothing is read again";
  }
}

TEST_P(ObjectViews, ADestroyThroughAStaleHandleLeavesTheObjectNowInItsFiles) {
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const CK_OBJECT_HANDLE hMine = Create(hSession, "mine");
  const std::vector<uint8_t> ids = InCall([&] {
    const CObjectBase* pObject = slot_->FindObject(hMine);
    return std::vector<uint8_t>(pObject->GetFileIds(), pObject->GetFileIds() + pObject->GetFileIdCount());
  });
  ASSERT_EQ(ids.size(), 3u);

  // The other process deletes the object and makes a certificate in the
  // same files, telling nobody.
  ASSERT_EQ(other_->OnPublicVolume([&] { return other_->DeleteFiles(ids.data(), ids.size()); }), CKR_OK);
  const uint8_t ucCertificate = TheirCertificate(*other_, "theirs");
  ASSERT_EQ(ucCertificate, ids[0]) << "the certificate takes the freed files";

  EXPECT_EQ(InCall([&] { return slot_->DestroyObject(hSession, hMine); }), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(slot_->FindObject(hMine), nullptr);
  EXPECT_EQ(Apply(&CSlot::OnCreateObject, Record(ucCertificate)), CKR_OK);
  EXPECT_EQ(LabelsOnly(hSession), Strings{"theirs"}) << "the certificate is whole";
}

TEST_P(ObjectViews, AContainerAnotherProcessRemovedIsMadeAgainForANewObject) {
  const uint8_t ucTheirs = TheirCertificate(*other_, "theirs");
  const CK_SESSION_HANDLE hSession = OpenReadWrite();  // reads the container records too
  other_->Destroy(ucTheirs);                 // the last object of its key: the container goes
  EXPECT_EQ(CreateCertificate(hSession, "mine"), CKR_OK);
  const Strings labels = LabelsOnly(hSession);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "mine"), 1);
  InCall([&] {
    uint8_t ucRecord = 0;
    EXPECT_TRUE(slot_->GetTokenPtr()->FindContainer(
        slot_->GetTokenPtr()->Containers().begin()->first, &ucRecord));
    EXPECT_NE(ucRecord, 0) << "the container has a record again";
    EXPECT_EQ(slot_->GetTokenPtr()->Containers().begin()->second.ucRefs, 1);
    return 0;
  });
}

// The daemon's cache, which any local user can write, forged when the
// objects are read: the index files of "victim" and "bystander" list each
// other's part files (so every part file still looks owned and the load
// reads nothing from the card). Destroying or relabelling the victim deletes
// or rewrites the files the card's index file lists, and the bystander's
// stay whole.
TEST_P(ObjectViews, AChangeGoesToTheFilesTheCardsIndexListsWhateverTheCacheListed) {
  struct Change {
    const char* what;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> step;
    bool bDeletes;
    Strings labels;  // as a fresh read of the card finds them, sorted
  };
  static const std::string kRelabelled = "VICTIM";
  const Change changes[] = {
      {"destroyed",
       [&](CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) { return slot_->DestroyObject(hSession, hObject); },
       true, {"bystander"}},
      {"relabelled",
       [&](CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
         const CK_ATTRIBUTE entry = {CKA_LABEL, const_cast<char*>(kRelabelled.data()), kRelabelled.size()};
         return slot_->SetAttributeValue(hSession, hObject, &entry, 1);
       },
       false, {"VICTIM", "bystander"}},
  };
  const auto idsOf = [&](CK_OBJECT_HANDLE hObject) {
    const CObjectBase* pObject = slot_->FindObject(hObject);
    return Bytes(pObject->GetFileIds(), pObject->GetFileIds() + pObject->GetFileIdCount());
  };
  const auto cardFiles = [&] { return CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC)).contents; };
  // Those of the files that are there, by id.
  const auto filesOf = [](const std::map<uint8_t, Bytes>& files, const Bytes& ids) {
    std::map<uint8_t, Bytes> picked;
    for (const uint8_t ucId : ids)
      if (files.count(ucId) != 0) picked[ucId] = files.at(ucId);
    return picked;
  };
  Bytes victim, bystander;
  {
    const CK_SESSION_HANDLE hSession = OpenReadWrite();
    victim = idsOf(Create(hSession, "victim"));
    bystander = idsOf(Create(hSession, "bystander"));
  }
  ASSERT_EQ(victim.size(), 3u);
  ASSERT_EQ(bystander.size(), 3u);
  const Bytes prepared = daemon_->Token().File(REAL_FILE_PUBLIC);
  const std::map<uint8_t, Bytes> before = cardFiles();
  // An index file whose ids, at its end, list its own id and the other's parts.
  const auto forge = [&](const Bytes& own, const Bytes& other) {
    Bytes index = before.at(own[0]);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), index.end() - 3)) << "the index file ends with its ids";
    const uint8_t ids[] = {own[0], other[1], other[2]};
    std::copy(std::begin(ids), std::end(ids), index.end() - 3);
    return index;
  };
  const Bytes forgedVictim = forge(victim, bystander), forgedBystander = forge(bystander, victim);

  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    daemon_->Token().File(REAL_FILE_PUBLIC) = prepared;
    daemon_->Token().ForgetCache();
    daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, victim[0], forgedVictim);
    daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, bystander[0], forgedBystander);
    Restart();
    const CK_SESSION_HANDLE hSession = OpenReadWrite();
    CK_OBJECT_HANDLE hVictim = CK_INVALID_HANDLE;
    for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; slot_->Objects().Next(h, &h) != nullptr;)
      if (idsOf(h).front() == victim[0]) hVictim = h;
    ASSERT_NE(hVictim, CK_INVALID_HANDLE);
    ASSERT_EQ(idsOf(hVictim), (Bytes{victim[0], bystander[1], bystander[2]}))
        << "the object was read from the forged index file";

    EXPECT_EQ(InCall([&] { return change.step(hSession, hVictim); }), CKR_OK);
    const std::map<uint8_t, Bytes> after = cardFiles();
    EXPECT_EQ(filesOf(after, bystander), filesOf(before, bystander));
    EXPECT_EQ(filesOf(after, victim).size(), change.bDeletes ? 0u : victim.size());

    daemon_->Token().ForgetCache();
    Restart();
    Strings labels = LabelsOnly(OpenReadWrite());
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, change.labels);
  }
}

TEST_F(StampedObjectViews, WritesNobodyAnnouncedAreSeenAtTheNextCall) {
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const CK_OBJECT_HANDLE hMine = Create(hSession, "mine");
  ASSERT_EQ(LabelsOnly(hSession), Strings{"mine"});

  const uint8_t ucTheirs = other_->CreateData("theirs");
  std::map<CK_OBJECT_HANDLE, std::string> labels = Labels(hSession);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels.at(hMine), "mine") << "an object nobody else touched keeps its handle";
  const CK_OBJECT_HANDLE hTheirs = labels.rbegin()->first;
  EXPECT_EQ(labels.at(hTheirs), "theirs");

  ASSERT_EQ(other_->SetLabel(ucTheirs, "renamed"), CKR_OK);
  EXPECT_EQ(Labels(hSession), (std::map<CK_OBJECT_HANDLE, std::string>{{hMine, "mine"}, {hTheirs, "renamed"}}))
      << "a changed object keeps its handle and shows its new value";

  other_->Destroy(ucTheirs);
  EXPECT_EQ(Labels(hSession), (std::map<CK_OBJECT_HANDLE, std::string>{{hMine, "mine"}}));
}

// Another process destroys objects this one holds and makes others in their
// very files, telling nobody. A certificate of another value is another
// object, however its label reads: the held handle ends, and the new one
// gets a handle of its own. A data object has nothing to tell it from the
// held one but its class: it is taken for it, under its handle, with its
// label.
TEST_F(StampedObjectViews, AnotherObjectMadeInAHeldObjectsFilesIsNoChangeOfIt) {
  const uint8_t ucCertificate = TheirCertificate(*other_, "theirs");
  const uint8_t ucData = other_->CreateData("data");
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const std::map<CK_OBJECT_HANDLE, std::string> before = Labels(hSession);
  ASSERT_EQ(before.size(), 2u);
  const auto handleOf = [&](const std::string& label) {
    for (const auto& [hObject, held] : before)
      if (held == label) return hObject;
    return CK_OBJECT_HANDLE{CK_INVALID_HANDLE};
  };

  other_->Destroy(ucCertificate);
  const Bytes& der = RsaPssTestCertificate().der;
  ASSERT_EQ(other_->Create<CCertObject>({{CKA_LABEL, const_cast<char*>("theirs"), 6},
                                         {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}}),
            ucCertificate)
      << "the new certificate takes the freed files";
  other_->Destroy(ucData);
  ASSERT_EQ(other_->CreateData("new data"), ucData) << "the new data object takes the freed files";

  const std::map<CK_OBJECT_HANDLE, std::string> after = Labels(hSession);
  EXPECT_EQ(after.count(handleOf("theirs")), 0u) << "the held certificate's handle ends";
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.rbegin()->second, "theirs") << "the new certificate under a handle of its own";
  EXPECT_EQ(after.at(handleOf("data")), "new data");
}

// Without stamps nothing tells this process what another wrote: every lock
// reads the volumes again, and the objects follow the records, each checked
// against the token.
TEST_F(UnstampedObjectViews, RecordsBringTheOthersChangesAndEveryCallReadsTheVolumesAgain) {
  const CK_SESSION_HANDLE hSession = OpenReadWrite();
  const uint8_t ucTheirs = other_->CreateData("theirs");
  EXPECT_EQ(LabelsOnly(hSession), Strings{}) << "nothing announced it yet";
  EXPECT_EQ(Apply(&CSlot::OnCreateObject, Record(ucTheirs)), CKR_OK);
  const std::map<CK_OBJECT_HANDLE, std::string> labels = Labels(hSession);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.begin()->second, "theirs");

  ASSERT_EQ(other_->SetLabel(ucTheirs, "renamed"), CKR_OK);
  EXPECT_EQ(Apply(&CSlot::OnModifyObject, Record(ucTheirs)), CKR_OK);
  EXPECT_EQ(Labels(hSession), (std::map<CK_OBJECT_HANDLE, std::string>{{labels.begin()->first, "renamed"}}));

  other_->Destroy(ucTheirs);
  EXPECT_EQ(Apply(&CSlot::OnDeleteObject, Record(ucTheirs)), CKR_OK);
  EXPECT_EQ(Labels(hSession).size(), 0u);

  daemon_->ForgetRequests();
  InCall([&] { return slot_->GetTokenPtr()->fs_MountStorage(false); });
  EXPECT_EQ(daemon_->RequestsWithCode(CMD_READ_CACHE).size() + daemon_->RequestsWithCode(CMD_READ).size(), 2u)
      << "a mount under a new lock reads the volume's header and table and its directory again";
}

TEST_F(StampedObjectViews, ACallAfterNoOtherWriteReadsNoVolumeAgain) {
  OpenReadWrite();
  daemon_->ForgetRequests();
  InCall([&] { return slot_->GetTokenPtr()->fs_MountStorage(false); });
  EXPECT_EQ(daemon_->RequestsWithCode(CMD_READ_CACHE).size() + daemon_->RequestsWithCode(CMD_READ).size(), 0u);
}

}  // namespace
