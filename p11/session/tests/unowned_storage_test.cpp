// What no token object owns on a volume is collected when the slot loads the
// volume's objects (the public ones at the first session, the private ones
// at the login), in the same token lock: the part files no index file lists,
// empty index files, and clusters the table marks used that no chain
// reaches; on the private volume their bytes become zeros. An index file
// that does not load or open, or a chain that does not walk, stops all of
// it. The card decides, whatever the daemon's cache of the public volume
// shows. The daemon is played by the test; a fresh module instance is the
// slot manager started anew in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"

namespace {

const std::string kUserPin = "1234";
constexpr uint32_t kClusterSize = 16;  // of the daemon's 4,368-byte data files

// A directory's entries, its own first, and back.
std::vector<FAT8_DIR_ENTRY> EntriesOf(const std::vector<uint8_t>& directory) {
  std::vector<FAT8_DIR_ENTRY> entries(directory.size() / sizeof(FAT8_DIR_ENTRY));
  std::memcpy(entries.data(), directory.data(), entries.size() * sizeof(FAT8_DIR_ENTRY));
  return entries;
}
std::vector<uint8_t> BytesOf(const std::vector<FAT8_DIR_ENTRY>& entries) {
  std::vector<uint8_t> bytes(entries.size() * sizeof(FAT8_DIR_ENTRY));
  std::memcpy(bytes.data(), entries.data(), bytes.size());
  return bytes;
}
// The files of a data file's volume by id, with their attributes, as the
// card holds them.
std::map<uint8_t, uint8_t> CardFiles(const std::vector<uint8_t>& image) {
  std::map<uint8_t, uint8_t> files;
  const std::vector<FAT8_DIR_ENTRY> entries = EntriesOf(CheckFat8Image(image).contents.at(0));
  for (auto entry = entries.begin() + 1; entry != entries.end(); ++entry) files[entry->ucFileId] = entry->ucAttribute;
  return files;
}
FAT8_DIR_ENTRY& EntryOf(std::vector<FAT8_DIR_ENTRY>& entries, uint8_t ucFileId) {
  return *std::find_if(entries.begin() + 1, entries.end(),
                       [&](const FAT8_DIR_ENTRY& entry) { return entry.ucFileId == ucFileId; });
}

class UnownedStorage : public SessionOnASlot {
 protected:
  void SetUp() override {
    SessionOnASlot::SetUp();
    daemon_->SetPins(kUserPin, "87654321");
  }

  // The module started afresh over both volumes formatted anew.
  void RestartOnEmptyVolumes() {
    for (const uint8_t ucFile : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      CMemoryRealFile file(daemon_->Token(), ucFile);
      CFAT8FileSystem fs;
      ASSERT_NE(fs.FormatVolume(&file), nullptr);
    }
    daemon_->Token().ForgetCache();
    Restart();
  }

  CK_SESSION_HANDLE OpenAndLogIn() { return SessionOnASlot::OpenAndLogIn(kUserPin); }

  // A token data object with that label and value, created through the slot.
  CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE hSession, bool bPrivate, const std::string& label,
                              const std::vector<uint8_t>& value) {
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    auto object = std::make_unique<CDataObject>();
    object->SetObjName("Data");
    object->SetToken(slot_->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, label),
                                    {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                    {CKA_PRIVATE, const_cast<CK_BBOOL*>(bPrivate ? &kTrue : &kFalse), 1},
                                    {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    EXPECT_EQ(object->ModifyObject(entries, 4), CKR_OK);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    EXPECT_EQ(InCall([&] { return slot_->AddNewObjToList(hSession, std::move(object), &hObject); }), CKR_OK);
    return hObject;
  }
  // Every object of the table: its label and value, as the application
  // reads them.
  std::map<std::string, std::vector<uint8_t>> Contents(CK_SESSION_HANDLE hSession) {
    return InCall([&] {
      std::map<std::string, std::vector<uint8_t>> found;
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      while (slot_->Objects().Next(hObject, &hObject) != nullptr) {
        char label[64];
        uint8_t value[512];
        CK_ATTRIBUTE entries[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
        const CK_RV rv = slot_->GetAttributeValue(hSession, hObject, entries, 2, true);
        found[rv == CKR_OK ? std::string(label, entries[0].ulValueLen) : "?"] =
            rv == CKR_OK ? std::vector<uint8_t>(value, value + entries[1].ulValueLen) : std::vector<uint8_t>{};
      }
      return found;
    });
  }

  std::vector<uint8_t>& Image(uint8_t ucIndex) { return daemon_->Token().File(ucIndex); }
  // The data file from the allocation table on: everything a collection
  // changes.
  std::vector<uint8_t> PastHeader(uint8_t ucIndex) {
    return std::vector<uint8_t>(Image(ucIndex).begin() + FAT8_FAT_OFFSET, Image(ucIndex).end());
  }
  // What the token answers a CMD_READ, for a handler that passes reads on.
  ScriptedTokenDaemon::Answer CardRead(const std::vector<uint8_t>& payload) {
    FILE_READ_REQUEST head;
    std::memcpy(&head, payload.data(), sizeof head);
    const std::vector<uint8_t>& file = Image(daemon_->Token().m_ucSelected);
    const auto at = file.begin() + head.ulOffset;
    return {CMDR_OK, std::vector<uint8_t>(at, at + head.ulLength)};
  }
  // Whether the module put these bytes into the cache as the public file's.
  bool ModulePutIntoCache(uint32_t ulFileId, const std::vector<uint8_t>& bytes) {
    for (const ScriptedTokenDaemon::Request& request : daemon_->RequestsWithCode(CMD_WRITE_CACHE)) {
      CACHE_WRITE_REQUEST head;
      std::memcpy(&head, request.payload.data(), sizeof head);
      if (head.ucFileIndex == REAL_FILE_PUBLIC && head.ulFileId == ulFileId &&
          std::vector<uint8_t>(request.payload.begin() + sizeof head, request.payload.end()) == bytes)
        return true;
    }
    return false;
  }
  // Leftovers on a volume: an empty index file 100 (a creation cut short),
  // a part file 101 with these bytes that no index file lists, and cluster
  // 230 marked used with no chain reaching it.
  void LeaveLeftovers(uint8_t ucIndex, const std::vector<uint8_t>& part) {
    ASSERT_TRUE(Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          return SaveFile(v, 100, FAT8_ATTR_OBJECT_INDEX, {}) && SaveFile(v, 101, FAT8_ATTR_OBJECT_PART, part);
        },
        ucIndex));
    std::vector<uint8_t>& image = Image(ucIndex);
    ASSERT_EQ(image[FAT8_FAT_OFFSET + 230], FAT8_FREE);
    image[FAT8_FAT_OFFSET + 230] = FAT8_END_OF_CHAIN;
  }
  // The files of a volume by id, with their attributes.
  std::map<uint8_t, uint8_t> Files(uint8_t ucIndex) {
    std::map<uint8_t, uint8_t> files;
    Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          uint8_t ids[255];
          uint8_t ucCount = 0;
          v->GetFileList(&ucCount, ids);
          for (uint8_t i = 0; i < ucCount; ++i) v->GetFileAttribute(ids[i], &files[ids[i]]);
          return true;
        },
        ucIndex);
    return files;
  }
};

// The index file's deletion lands on the card and its answer is lost: the
// call cannot tell, the object is gone from the token, and its part files
// with the value stay in clusters (the index file's own clusters, which the
// card then shows unreached, are zeroed and freed at once). A fresh instance
// logging in deletes and zeroes the part files; the other object stays
// whole.
TEST_F(UnownedStorage, TheFilesOfAnObjectWhoseIndexDeletionLostItsAnswerAreCollectedAtTheNextLogin) {
  const std::vector<uint8_t> secret = Secret(0x31, 120), kept = Secret(0x52, 200);
  CK_SESSION_HANDLE hSession = OpenAndLogIn();
  const CK_OBJECT_HANDLE hSecret = CreateData(hSession, true, "secret", secret);
  CreateData(hSession, true, "kept", kept);
  const std::map<uint8_t, uint8_t> filesBefore = Files(REAL_FILE_PRIVATE);
  const uint32_t ulSecretFiles = slot_->FindObject(hSecret)->GetFileIdCount();
  ASSERT_GE(ulSecretFiles, 2u);
  ASSERT_TRUE(HoldsRunOf(Image(REAL_FILE_PRIVATE), secret));

  // The directory's rotation, then the header's entry count: the commit.
  daemon_->Token().FailWrite(2, false, CMemoryToken::WriteStage::kStatus);
  EXPECT_EQ(InCall([&] { return slot_->DestroyObject(hSession, hSecret); }), CKR_DEVICE_ERROR);
  daemon_->Token().FailWrite(0, false);
  const Fat8Check left = CheckFat8Image(Image(REAL_FILE_PRIVATE));
  ASSERT_TRUE(left.Sound()) << left.Describe();
  ASSERT_EQ(Files(REAL_FILE_PRIVATE).size(), filesBefore.size() - 1) << "the index file's deletion did not land";
  EXPECT_EQ(left.ulLeaked, 0u) << "the index file's clusters were left used";
  ASSERT_TRUE(HoldsRunOf(Image(REAL_FILE_PRIVATE), secret));

  Restart();
  hSession = OpenAndLogIn();
  const Fat8Check after = CheckFat8Image(Image(REAL_FILE_PRIVATE));
  EXPECT_TRUE(after.Sound() && after.ulLeaked == 0) << after.Describe();
  EXPECT_FALSE(HoldsRunOf(Image(REAL_FILE_PRIVATE), secret));
  EXPECT_EQ(Files(REAL_FILE_PRIVATE).size(), filesBefore.size() - ulSecretFiles) << "the index and part files";
  for (const auto& [id, attribute] : Files(REAL_FILE_PRIVATE)) EXPECT_EQ(filesBefore.count(id), 1u) << int{id};
  EXPECT_EQ(Contents(hSession), (std::map<std::string, std::vector<uint8_t>>{{"kept", kept}}));

  // Nothing is left to collect: the next login writes nothing.
  Restart();
  daemon_->ForgetRequests();
  OpenAndLogIn();
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE).empty());
}

// Leftovers of another kind on either volume: an empty index file with its
// part files (a creation cut short before its index was written), a part
// file no index lists, and a cluster marked used that no chain reaches. A
// key-slot style plain file and a container record are never touched.
TEST_F(UnownedStorage, EmptyIndexFilesUnlistedPartsAndUnreachedClustersAreCollectedOnEachVolume) {
  for (const bool bPrivate : {true, false}) {
    SCOPED_TRACE(bPrivate ? "private volume, at the login" : "public volume, at the first session");
    const uint8_t ucIndex = bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC;
    const std::vector<uint8_t> kept = Secret(0x77, 150), part = Secret(0x19, 60), cluster = Secret(0x44, 16),
                               plain = Secret(0x20, 60);
    {
      const CK_SESSION_HANDLE hSession = OpenAndLogIn();
      CreateData(hSession, bPrivate, "kept", kept);
    }
    const std::map<uint8_t, uint8_t> owned = Files(ucIndex);
    constexpr uint8_t ucLeaked = 230;
    ASSERT_TRUE(Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          return SaveFile(v, 100, FAT8_ATTR_OBJECT_INDEX, {}) && SaveFile(v, 101, FAT8_ATTR_OBJECT_PART, part) &&
                 SaveFile(v, 102, FAT8_ATTR_OBJECT_PART, {}) && SaveFile(v, 103, FAT8_ATTR_PLAIN, plain) &&
                 SaveFile(v, 104, FAT8_ATTR_CONTAINER, plain);
        },
        ucIndex));
    std::vector<uint8_t>& image = Image(ucIndex);
    ASSERT_EQ(image[FAT8_FAT_OFFSET + ucLeaked], FAT8_FREE);
    image[FAT8_FAT_OFFSET + ucLeaked] = FAT8_END_OF_CHAIN;
    std::copy(cluster.begin(), cluster.end(), image.begin() + FAT8_DATA_OFFSET + ucLeaked * kClusterSize);

    Restart();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn();
    std::map<uint8_t, uint8_t> expected = owned;
    expected[103] = FAT8_ATTR_PLAIN;
    expected[104] = FAT8_ATTR_CONTAINER;
    EXPECT_EQ(Files(ucIndex), expected);
    const Fat8Check after = CheckFat8Image(image);
    EXPECT_TRUE(after.Sound() && after.ulLeaked == 0) << after.Describe();
    EXPECT_EQ(image[FAT8_FAT_OFFSET + ucLeaked], FAT8_FREE);
    const auto at = image.begin() + FAT8_DATA_OFFSET + ucLeaked * kClusterSize;
    EXPECT_EQ(std::vector<uint8_t>(at, at + kClusterSize), bPrivate ? std::vector<uint8_t>(kClusterSize, 0) : cluster);
    EXPECT_EQ(after.contents.at(103), plain);
    EXPECT_EQ(after.contents.at(104), plain);
    EXPECT_EQ(HoldsRunOf(image, part), !bPrivate) << "the unlisted part file's bytes";
    EXPECT_EQ(Contents(hSession), (std::map<std::string, std::vector<uint8_t>>{{"kept", kept}}));

    // Back to empty volumes for the other round.
    RestartOnEmptyVolumes();
  }
}

// Objects the table holds already when a load runs (made while an earlier
// load of the visibility failed) are not read again; only when something
// looks unowned are their index files read, and the files they list kept.
// One whose index file now stands for another object stops all collection.
TEST_F(UnownedStorage, HeldObjectsKeepTheirFilesAndOneTheTokenNoLongerHoldsStopsAllCollection) {
  for (const bool bReplaced : {false, true}) {
    SCOPED_TRACE(bReplaced ? "its index file replaced" : "its index file as it was");
    const std::vector<uint8_t> value = Secret(0x61, 90), leftover = Secret(0x62, 50);
    const CK_SESSION_HANDLE hSession = OpenReadWrite();
    // The login's load fails: the private volume cannot be read.
    daemon_->On(CMD_READ, [](const std::vector<uint8_t>&) { return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}}; });
    EXPECT_NE(InCall([&] {
                CCryptToken* token = slot_->GetTokenPtr();
                const auto* pin = reinterpret_cast<const uint8_t*>(kUserPin.data());
                EXPECT_EQ(token->cmd_VerifyUPin(pin, kUserPin.size()), CKR_OK);
                slot_->SetUserLoggedIn();
                token->CacheUserPin(pin, kUserPin.size());
                return slot_->PreLoadTokenObjects(hSession, true);
              }),
              CKR_OK);
    daemon_->On(CMD_READ, nullptr);
    const CK_OBJECT_HANDLE hHeld = CreateData(hSession, true, "held", value);
    ASSERT_FALSE(slot_->AreTokenObjectsLoaded(true));
    const CObjectBase* pHeld = slot_->FindObject(hHeld);
    const std::vector<uint8_t> ids(pHeld->GetFileIds(), pHeld->GetFileIds() + pHeld->GetFileIdCount());

    ASSERT_TRUE(Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          if (!SaveFile(v, 101, FAT8_ATTR_OBJECT_PART, leftover)) return false;
          if (!bReplaced) return true;
          // The same rows, other part files: another object in its place.
          std::vector<uint8_t> index;
          if (!LoadFile(v, ids[0], &index)) return false;
          std::copy(ids.begin(), ids.end(), index.end() - static_cast<long>(ids.size()));
          index.back() = 101;
          return SaveFile(v, ids[0], FAT8_ATTR_OBJECT_INDEX, index);
        },
        REAL_FILE_PRIVATE));
    const std::vector<uint8_t> before(Image(REAL_FILE_PRIVATE).begin() + FAT8_FAT_OFFSET,
                                      Image(REAL_FILE_PRIVATE).end());

    EXPECT_EQ(InCall([&] { return slot_->PreLoadTokenObjects(hSession, true); }), CKR_OK);
    std::map<uint8_t, uint8_t> files = Files(REAL_FILE_PRIVATE);
    for (const uint8_t id : ids) EXPECT_EQ(files.count(id), 1u) << "file " << int{id} << " of the held object";
    if (bReplaced) {
      EXPECT_EQ(std::vector<uint8_t>(Image(REAL_FILE_PRIVATE).begin() + FAT8_FAT_OFFSET, Image(REAL_FILE_PRIVATE).end()),
                before);
    } else {
      EXPECT_EQ(files.count(101), 0u);
      EXPECT_FALSE(HoldsRunOf(Image(REAL_FILE_PRIVATE), leftover));
      EXPECT_EQ(Contents(hSession), (std::map<std::string, std::vector<uint8_t>>{{"held", value}}));
    }

    RestartOnEmptyVolumes();
  }
}

// An index file that does not load (its class unknown, or too short for its
// class) leaves the whole volume as it is: what looks unowned may be its.
TEST_F(UnownedStorage, AnIndexFileThatDoesNotLoadStopsAllCollection) {
  const std::vector<std::vector<uint8_t>> notUnderstood = {
      {0x77, 0x77, 0, 0, 1, 0, 60, 61, 62},  // an unknown class
      {0, 0},                                 // shorter than its class word
  };
  for (const std::vector<uint8_t>& index : notUnderstood) {
    {
      const CK_SESSION_HANDLE hSession = OpenAndLogIn();
      CreateData(hSession, true, "kept", Secret(3, 40));
    }
    ASSERT_TRUE(Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          return SaveFile(v, 60, FAT8_ATTR_OBJECT_INDEX, index) && SaveFile(v, 61, FAT8_ATTR_OBJECT_PART, Secret(9, 50)) &&
                 SaveFile(v, 70, FAT8_ATTR_OBJECT_INDEX, {}) && SaveFile(v, 71, FAT8_ATTR_OBJECT_PART, Secret(8, 50));
        },
        REAL_FILE_PRIVATE));
    std::vector<uint8_t>& image = Image(REAL_FILE_PRIVATE);
    ASSERT_EQ(image[FAT8_FAT_OFFSET + 230], FAT8_FREE);
    image[FAT8_FAT_OFFSET + 230] = FAT8_END_OF_CHAIN;
    const std::vector<uint8_t> before(image.begin() + FAT8_FAT_OFFSET, image.end());

    Restart();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn();
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + FAT8_FAT_OFFSET, image.end()), before)
        << "a volume with an index file that did not load was changed";
    EXPECT_EQ(Contents(hSession).count("kept"), 1u);

    RestartOnEmptyVolumes();
  }
}

// A file whose directory entry gives a kind the module does not know (an
// index file's entry damaged) may be what lists the part files no index
// file lists: they stay on each volume, and so does every object.
TEST_F(UnownedStorage, AFileOfAKindNotKnownKeepsThePartFilesNoIndexFileLists) {
  for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    SCOPED_TRACE(ucIndex == REAL_FILE_PUBLIC ? "public" : "private");
    {
      const CK_SESSION_HANDLE hSession = OpenAndLogIn();
      CreateData(hSession, ucIndex == REAL_FILE_PRIVATE, "kept", Secret(3, 40));
    }
    ASSERT_TRUE(Bracket(
        daemon_->Token(),
        [&](CFAT8Volume* v) {
          return SaveFile(v, 60, 7, {0, 0, 0, 0, 1, 0, 60, 61}) && SaveFile(v, 61, FAT8_ATTR_OBJECT_PART, Secret(9, 50));
        },
        ucIndex));
    Restart();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn();
    const std::map<uint8_t, uint8_t> files = Files(ucIndex);
    EXPECT_EQ(files.count(60), 1u);
    EXPECT_EQ(files.count(61), 1u) << "a part file the unknown file may list was deleted";
    EXPECT_EQ(Contents(hSession).count("kept"), 1u);
    RestartOnEmptyVolumes();
  }
}

// An index file the load cannot open, here because the volume's re-read
// gives a header that is no volume's just then (and the card's bytes again
// right after), is not an empty index file: it stops all collection, as one
// that does not load does. A re-read the card fails fails the load whole
// (CKR_DEVICE_ERROR), which collects nothing either.
TEST_F(UnownedStorage, AnIndexFileThatDoesNotOpenStopsAllCollection) {
  CK_SESSION_HANDLE hSession = OpenAndLogIn();
  const CK_OBJECT_HANDLE hFirst = CreateData(hSession, true, "first", Secret(0x11, 40));
  CreateData(hSession, true, "second", Secret(0x12, 40));
  const uint8_t ucFirstPart = slot_->FindObject(hFirst)->GetFileIds()[1];
  LeaveLeftovers(REAL_FILE_PRIVATE, Secret(0x13, 50));
  std::vector<FAT8_DIR_ENTRY> entries = EntriesOf(CheckFat8Image(Image(REAL_FILE_PRIVATE)).contents.at(0));
  // The first object's part-1 file, read as its object is built: the next
  // index file's open re-reads the volume.
  const uint32_t ulFirstPartAt = FAT8_DATA_OFFSET + EntryOf(entries, ucFirstPart).ucFirstCluster * kClusterSize;
  const std::vector<uint8_t> before = PastHeader(REAL_FILE_PRIVATE);

  for (const bool bCardFails : {false, true}) {
    SCOPED_TRACE(bCardFails ? "the card fails the re-read" : "the re-read gives no volume's header");
    Restart();
    bool bPartRead = false, bReReadFails = false;
    daemon_->On(CMD_READ, [&](const std::vector<uint8_t>& payload) {
      FILE_READ_REQUEST head;
      std::memcpy(&head, payload.data(), sizeof head);
      if (bReReadFails && head.ulOffset == FAT8_HEADER_OFFSET) {
        bReReadFails = false;
        if (bCardFails) return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}};
        ScriptedTokenDaemon::Answer answer = CardRead(payload);
        answer.data[0] ^= 0xFF;
        return answer;
      }
      if (!bPartRead && daemon_->Token().m_ucSelected == REAL_FILE_PRIVATE && head.ulOffset == ulFirstPartAt) {
        // The module's call waits for this answer: its volume is not in use.
        bPartRead = true;
        bReReadFails = true;
        slot_->GetTokenPtr()->GetPrivateVolume()->SetNeedsLoad();
      }
      return CardRead(payload);
    });
    hSession = OpenReadWrite();
    EXPECT_EQ(LogInAndLoad(hSession, kUserPin), bCardFails ? CKR_DEVICE_ERROR : CKR_OK);
    daemon_->On(CMD_READ, nullptr);
    ASSERT_TRUE(bPartRead && !bReReadFails) << "the re-read did not fail where this test wants it";
    EXPECT_EQ(PastHeader(REAL_FILE_PRIVATE), before) << "a volume with an index file that did not open was changed";
  }
}

// Leftovers on a volume one of whose chains does not walk on the card (a
// plain file's entry names a free cluster) stay, files and clusters alike:
// what the volume's table means there is not understood. On the public
// volume the daemon's cache shows the directory from before the damage.
TEST_F(UnownedStorage, AVolumeWithAChainThatDoesNotWalkKeepsEveryFileAndCluster) {
  for (const bool bPrivate : {true, false}) {
    SCOPED_TRACE(bPrivate ? "private volume" : "public volume, its cached directory walking");
    const uint8_t ucIndex = bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC;
    const std::vector<uint8_t> kept = Secret(0x71, 60);
    {
      const CK_SESSION_HANDLE hSession = OpenAndLogIn();
      CreateData(hSession, bPrivate, "kept", kept);
    }
    LeaveLeftovers(ucIndex, Secret(0x72, 50));
    ASSERT_TRUE(Bracket(
        daemon_->Token(), [&](CFAT8Volume* v) { return SaveFile(v, 103, FAT8_ATTR_PLAIN, Secret(0x73, 40)); },
        ucIndex));
    std::vector<uint8_t>& image = Image(ucIndex);
    const std::vector<uint8_t> directory = CheckFat8Image(image).contents.at(0);
    std::vector<FAT8_DIR_ENTRY> entries = EntriesOf(directory);
    ASSERT_EQ(image[FAT8_FAT_OFFSET + 231], FAT8_FREE);
    EntryOf(entries, 103).ucFirstCluster = 231;
    // The module keeps the directory contiguous from cluster 0.
    const std::vector<uint8_t> damaged = BytesOf(entries);
    std::copy(damaged.begin(), damaged.end(), image.begin() + FAT8_DATA_OFFSET);
    ASSERT_EQ(CheckFat8Image(image).contents.at(0), damaged);
    ASSERT_FALSE(CheckFat8Image(image).Sound()) << "the plain file's chain still walks";
    const std::vector<uint8_t> before = PastHeader(ucIndex);

    Restart();
    if (!bPrivate) daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, 0, directory);
    daemon_->ForgetRequests();
    const CK_SESSION_HANDLE hSession = OpenAndLogIn();
    EXPECT_EQ(PastHeader(ucIndex), before) << "a volume with a chain that does not walk was changed";
    if (!bPrivate) {
      EXPECT_TRUE(ModulePutIntoCache(0, damaged)) << "the load did not read the card's directory";
    }
    EXPECT_EQ(Contents(hSession), (std::map<std::string, std::vector<uint8_t>>{{"kept", kept}}));

    RestartOnEmptyVolumes();
  }
}

// The daemon's cache of the public volume forged to hide the leftovers or
// show them as something else: a load that finds anything to collect reads
// the volume from the card and collects every leftover the card holds, and
// the cache holds the card's directory afterwards.
TEST_F(UnownedStorage, LeftoversAreCollectedAsTheCardHoldsThemWhateverTheCacheShows) {
  struct Case {
    const char* what;
    std::function<void(std::vector<FAT8_DIR_ENTRY>&)> forge;
  };
  const Case cases[] = {
      {"the empty index file shown as a part file, the unlisted part file as an empty index file",
       [](std::vector<FAT8_DIR_ENTRY>& e) {
         EntryOf(e, 100).ucAttribute = FAT8_ATTR_OBJECT_PART;
         EntryOf(e, 101) = FAT8_DIR_ENTRY{101, FAT8_NO_CLUSTER, 0, FAT8_ATTR_OBJECT_INDEX};
       }},
      {"the unreached cluster and the empty index file hidden as an empty plain file naming the cluster",
       [](std::vector<FAT8_DIR_ENTRY>& e) {
         EntryOf(e, 100) = FAT8_DIR_ENTRY{100, 230, 0, FAT8_ATTR_PLAIN};
       }},
      {"the unlisted part file hidden as a plain file",
       [](std::vector<FAT8_DIR_ENTRY>& e) { EntryOf(e, 101).ucAttribute = FAT8_ATTR_PLAIN; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> kept = Secret(0x81, 70), part = Secret(0x82, 50);
    {
      const CK_SESSION_HANDLE hSession = OpenReadWrite();
      CreateData(hSession, false, "kept", kept);
    }
    const std::map<uint8_t, uint8_t> owned = CardFiles(Image(REAL_FILE_PUBLIC));
    LeaveLeftovers(REAL_FILE_PUBLIC, part);
    std::vector<FAT8_DIR_ENTRY> entries = EntriesOf(CheckFat8Image(Image(REAL_FILE_PUBLIC)).contents.at(0));
    c.forge(entries);

    Restart();
    daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, 0, BytesOf(entries));
    const CK_SESSION_HANDLE hSession = OpenReadWrite();
    EXPECT_EQ(CardFiles(Image(REAL_FILE_PUBLIC)), owned);
    const Fat8Check after = CheckFat8Image(Image(REAL_FILE_PUBLIC));
    EXPECT_TRUE(after.Sound() && after.ulLeaked == 0) << after.Describe();
    EXPECT_EQ(Contents(hSession), (std::map<std::string, std::vector<uint8_t>>{{"kept", kept}}));
    const std::vector<uint8_t>& directory = after.contents.at(0);
    EXPECT_EQ(daemon_->Token().CacheAnswer(REAL_FILE_PUBLIC, 0, static_cast<uint32_t>(directory.size())), directory)
        << "the cache keeps a forged directory";

    RestartOnEmptyVolumes();
  }
}

}  // namespace
