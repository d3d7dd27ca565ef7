// The token's key containers against a daemon played by the test: records
// byte for byte and their counts, the listing's output buffer, records a
// hostile or damaged token holds, what another view of the token changed
// meanwhile, records and a directory the daemon's cache shows forged, and the
// default containers of a token without records.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token/tests/token_bracket.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Cat;
using qvtest::Text;

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
std::string Sha1Hex(const Bytes& bytes) {
  // The digest buffer is sized for any digest. EVP_Digest sets length to 20 for SHA-1, so the loop
  // below yields 40 digits.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr));
  std::string text;
  // Each byte gives two digits, high nibble first: 0xA7 becomes "A7".
  for (unsigned int i = 0; i < length; ++i) {
    static const char kDigits[] = "0123456789ABCDEF";
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// A container record: the name's length with its NUL, the name, the count.
Bytes Record(const std::string& name, uint8_t ucRefs) {
  // Layout is a zero byte, then the name's length plus one as a single byte, the name, a zero
  // byte, and the count. Record("A", 2) gives {00 02 'A' 00 02}. Because the length goes into one
  // byte, this helper serves names of up to 254 bytes.
  return Cat({Bytes{0x00, static_cast<uint8_t>(name.size() + 1)}, Text(name), Bytes{0x00, ucRefs}});
}

// Each test gets empty public and private volumes in the scripted daemon's memory token, a started
// IPC client, and a CCryptToken attached to a test slot. Each test then works on the token only
// inside InBracket.
class Containers : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    // Both volumes are formatted before the client starts, so the attach in AttachToken finds two
    // empty volumes to mount.
    for (uint8_t index : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      CMemoryRealFile file(daemon_->Token(), index);
      CFAT8FileSystem fs;
      ASSERT_NE(fs.FormatVolume(&file), nullptr);
    }
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    // Start answers 0 on success; the slot and token are created only after the client can reach
    // the daemon.
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    slot_ = std::make_unique<CTestSlot>(ScriptedTokenDaemon::kSlotId);
    token_ = std::make_unique<CCryptToken>(slot_.get(), slot_.get());
    ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), token_.get()));
  }

  // The token goes before the slot it points to, and the client stops before the daemon it talks
  // to is destroyed.
  void TearDown() override {
    token_.reset();
    slot_.reset();
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  template <typename Work>
  auto InBracket(Work work, CCryptToken* pToken = nullptr) {
    // Runs work between the slot's and token's lock and unlock, and returns work's own result.
    // pToken lets a test act through a second view of the same token.
    return InTokenBracket(slot_.get(), pToken != nullptr ? pToken : token_.get(), work);
  }

  // The record of a named container as the token holds it.
  Bytes RecordOf(const std::string& name) {
    // Looks the name up, mounts the public volume (false) and loads the whole record file. A
    // missing name fails the EXPECT and yields an empty result.
    return InBracket([&] {
      uint8_t ucFileId = 0;
      EXPECT_TRUE(token_->FindContainer(name, &ucFileId)) << name;
      EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
      WipedBuffer bytes;
      EXPECT_TRUE(token_->LoadFile2Buf(bytes, ucFileId));
      return Bytes(bytes.begin(), bytes.end());
    });
  }

  // A file of attribute 3 (a container record) with these bytes, on the
  // mounted public volume.
  void PutRecord(uint8_t ucFileId, const Bytes& bytes) {
    // The caller must already have the public volume mounted. CloseFile ends the write before the
    // next file is created.
    EXPECT_EQ(CKR_OK, token_->fs_CreateFile(ucFileId, FAT8_ATTR_CONTAINER));
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(bytes.data(), static_cast<uint16_t>(bytes.size())));
    token_->CloseFile();
  }

  // The listing: its result, and the bytes of a buffer of ulRoom bytes (or
  // the length learnt without a buffer).
  struct Listing {
    CK_RV rv;
    CK_ULONG ulLength;
    std::string bytes;
  };
  // The buffer is filled with 0x7F so that any byte the listing leaves alone still shows. ulLength
  // starts at ulRoom. With bBuffer false, a null buffer asks only for the length, and bytes stays
  // empty.
  Listing List(CK_ULONG ulRoom, bool bBuffer = true) {
    return InBracket([&] {
      std::string buffer(ulRoom, '\x7F');
      Listing listing{CKR_OK, ulRoom, {}};
      listing.rv = token_->ListContainers(bBuffer ? buffer.data() : nullptr, &listing.ulLength);
      if (bBuffer) listing.bytes = buffer;
      return listing;
    });
  }

  // The files of the public volume as the card holds them, by id, the
  // directory aside.
  std::map<uint8_t, Bytes> CardFiles() {
    // CheckFat8Image parses the raw image of the public data file. Id 0 is the directory, so only
    // real files are compared.
    std::map<uint8_t, Bytes> files = CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC)).contents;
    files.erase(0);
    return files;
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CTestSlot> slot_;
  std::unique_ptr<CCryptToken> token_;
};

TEST_F(Containers, RecordsHoldTheNameItsNulAndTheReferenceCount) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->CreateContainer("A"));
    EXPECT_EQ(token_->CreateContainer("A"), CKR_CONTAINER_EXISTS);
    return 0;
  });
  // A fresh record has count 0: length 2 covers "A" plus its NUL.
  EXPECT_EQ(RecordOf("A"), (Bytes{0x00, 0x02, 'A', 0x00, 0x00}));
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("A"));
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("A"));
    return 0;
  });
  // Two adds give 2. Each release then drops one, and a release at 0 is refused.
  EXPECT_EQ(RecordOf("A").back(), 2);
  InBracket([&] { return token_->ReleaseContainerRef("A"); });
  EXPECT_EQ(RecordOf("A").back(), 1);
  uint8_t ucFileId = 0;
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->ReleaseContainerRef("A"));
    EXPECT_EQ(token_->ReleaseContainerRef("A"), CKR_ARGUMENTS_BAD) << "a count at 0";
    EXPECT_TRUE(token_->FindContainer("A", &ucFileId));
    EXPECT_EQ(CKR_OK, token_->DeleteContainer("A"));
    EXPECT_EQ(token_->DeleteContainer("A"), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(token_->AddContainerRef("A"), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(token_->ReleaseContainerRef("A"), CKR_CONTAINER_NOT_FOUND);
    // The record's file id, taken before the deletion, no longer exists on the public volume.
    EXPECT_FALSE(token_->GetPublicVolume()->FileExists(ucFileId));
    return 0;
  });
}

TEST_F(Containers, EveryOperationRefusesANameOfNoneOrOver260Bytes) {
  const std::function<CK_RV(const std::string&)> operations[] = {
      [&](const std::string& name) { return token_->CreateContainer(name); },
      [&](const std::string& name) { return token_->AddContainerRef(name); },
      [&](const std::string& name) { return token_->ReleaseContainerRef(name); },
      [&](const std::string& name) { return token_->DeleteContainer(name); },
  };
  // The refused names are the empty one, one of 261 bytes, and one of three bytes with a NUL
  // inside, built with an explicit length so the NUL is kept.
  const std::string refused[] = {"", std::string(261, 'n'), std::string("a\0b", 3)};
  InBracket([&] {
    for (const auto& operation : operations)
      for (const std::string& name : refused) EXPECT_EQ(operation(name), CKR_ARGUMENTS_BAD) << name.size();
    EXPECT_EQ(CKR_OK, token_->CreateContainer(std::string(260, 'n')));
    return 0;
  });
  // The longest accepted name, 260 bytes, gives a record of 2 + 260 + 1 + 1 = 264 bytes.
  EXPECT_EQ(RecordOf(std::string(260, 'n')).size(), 264u);
}

TEST_F(Containers, ACountOf254BecomesUncountedAndStaysSo) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->CreateContainer("full"));
    uint8_t ucFileId = 0;
    EXPECT_TRUE(token_->FindContainer("full", &ucFileId));
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, token_->fs_OpenFile(ucFileId));
    // The record is overwritten in place with count 254; its length byte 5 is "full" plus its NUL.
    // The add that follows turns the count into CONTAINER_REFS_NOT_COUNTED, and neither a release
    // nor a further add moves it from there.
    const Bytes record = Cat({Bytes{0x00, 0x05}, Text("full"), Bytes{0x00, 254}});
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(record.data(), static_cast<uint16_t>(record.size())));
    token_->CloseFile();
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("full"));
    EXPECT_EQ(CKR_OK, token_->ReleaseContainerRef("full"));
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("full"));
    return 0;
  });
  EXPECT_EQ(RecordOf("full").back(), CONTAINER_REFS_NOT_COUNTED);
  EXPECT_EQ(token_->Containers().at("full").ucRefs, CONTAINER_REFS_NOT_COUNTED);
}

TEST_F(Containers, AListingGivesEachNameWithItsNulThenOneMoreInDirectoryOrder) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->CreateContainer("B"));
    EXPECT_EQ(CKR_OK, token_->CreateContainer("AB"));
    return 0;
  });
  // Without a buffer only the length comes back: "B\0" (2) + "AB\0" (3) + closing NUL (1) = 6.
  const Listing learnt = List(0, false);
  EXPECT_EQ(learnt.rv, CKR_OK);
  EXPECT_EQ(learnt.ulLength, 6u);

  const Listing whole = List(8);
  EXPECT_EQ(whole.rv, CKR_OK);
  EXPECT_EQ(whole.ulLength, 6u);
  // With 8 bytes of room, the six listed bytes are followed by two zeroes, not the 0x7F fill.
  EXPECT_EQ(whole.bytes, std::string("B\0AB\0\0\0\0", 8)) << "the rest of the buffer zeroed";

  // With 5 bytes, one short of 6, the call still reports 6. Only "B\0" is written, and the
  // remaining three bytes are zeroed.
  const Listing shortOne = List(5);
  EXPECT_EQ(shortOne.rv, CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortOne.ulLength, 6u);
  EXPECT_EQ(shortOne.bytes, std::string("B\0\0\0\0", 5)) << "the names that fit";

  InBracket([&] {
    // Null buffer and null length together still succeed.
    EXPECT_EQ(token_->ListContainers(nullptr, nullptr), CKR_OK);
    EXPECT_EQ(token_->Containers().size(), 2u) << "a listing without output still rebuilds the map";
    return 0;
  });
}

TEST_F(Containers, RecordsThatHoldNoValidNameAreSkippedAndARecordWithoutCountIsUncounted) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    // Ten records go onto ids 40 to 49 in order. Only the first "good" and "bare" survive the
    // listing.
    const Bytes records[] = {
        {},                                          // empty: its writing never came
        {0x00},                                      // shorter than a length
        {0x01, 0x00, 'a', 0x00, 0x00},               // a length beyond the file
        {0x01, 0x08, 'a', 0x00},                     // a length over 261
        Cat({Bytes{0x00, 0x03}, Text("abc")}),       // no NUL at the end of the name
        {0x00, 0x04, 'a', 0x00, 'b', 0x00, 0x01},    // a NUL inside it
        {0x00, 0x01, 0x00, 0x00},                    // an empty name
        Cat({Bytes{0x00, 0x05}, Text("good"), Bytes{0x00, 0x03}}),
        Cat({Bytes{0x00, 0x05}, Text("good"), Bytes{0x00, 0x09}}),  // a second record of one name
        Cat({Bytes{0x00, 0x05}, Text("bare"), Bytes{0x00}}),        // no count byte
    };
    // The ids rise in array order, so the directory order, and with it the listing order, matches
    // the array.
    uint8_t ucId = 40;
    for (const Bytes& record : records) PutRecord(ucId++, record);
    return 0;
  });
  const Listing listing = List(32);
  EXPECT_EQ(listing.rv, CKR_OK);
  // 11 = "good\0" (5) + "bare\0" (5) + closing NUL (1).
  EXPECT_EQ(listing.bytes.substr(0, listing.ulLength), std::string("good\0bare\0\0", 11));
  ASSERT_EQ(token_->Containers().size(), 2u);
  EXPECT_EQ(token_->Containers().at("good").ucRefs, 3) << "the first record of a name counts";
  EXPECT_EQ(token_->Containers().at("bare").ucRefs, CONTAINER_REFS_NOT_COUNTED);
}

// Another view of the token (another process) creates, counts and deletes
// containers; this one reads the records again before each change.
TEST_F(Containers, ChangesOfAnotherViewAreReadBeforeThisOneWrites) {
  // A second token object on the same slot stands for another process's view of the card.
  CCryptToken other(slot_.get(), slot_.get());
  ASSERT_EQ(CKR_OK, AttachToken(slot_.get(), &other));
  InBracket([&] { return token_->CreateContainer("shared"); });
  // This view's map now holds "shared" with count 0. Its later calls must reread the records
  // rather than trust this map.
  InBracket([&] { return token_->ListContainers(nullptr, nullptr); });
  InBracket(
      [&] {
        EXPECT_EQ(CKR_OK, other.AddContainerRef("shared"));
        EXPECT_EQ(CKR_OK, other.CreateContainer("theirs"));
        return 0;
      },
      &other);
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("shared"));
    // "theirs" exists only through the other view, yet this view still refuses to create it again.
    EXPECT_EQ(token_->CreateContainer("theirs"), CKR_CONTAINER_EXISTS);
    return 0;
  });
  // Count 2 means the other view's add and this view's add both landed.
  EXPECT_EQ(RecordOf("shared").back(), 2) << "the other view's reference kept";
  InBracket([&] { return other.DeleteContainer("shared"); }, &other);
  InBracket([&] {
    EXPECT_EQ(token_->AddContainerRef("shared"), CKR_CONTAINER_NOT_FOUND);
    return 0;
  });
}

TEST_F(Containers, EveryOperationLeavesTheVolumeThatWasCurrent) {
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->CreateContainer("box"));
    // Nothing was mounted before the call, and nothing is left mounted after it.
    EXPECT_EQ(token_->GetCurrentVolume(), nullptr) << "none was current, none stays mounted";
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(true));
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("box"));
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPrivateVolume());
    EXPECT_TRUE(token_->GetPrivateVolume()->IsMounted());
    EXPECT_EQ(token_->ReleaseContainerRef("missing"), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPrivateVolume()) << "on a failure too";
    EXPECT_EQ(CKR_OK, token_->ListContainers(nullptr, nullptr));
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPrivateVolume());
    EXPECT_EQ(CKR_OK, token_->UnMountPrivateStorage());
    EXPECT_EQ(CKR_OK, token_->ListContainers(nullptr, nullptr));
    // Once the private volume is unmounted, the listing leaves the public volume current, and the
    // deletion keeps it so.
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPublicVolume()) << "a listing leaves the public volume mounted";
    EXPECT_EQ(CKR_OK, token_->DeleteContainer("box"));
    EXPECT_EQ(token_->GetCurrentVolume(), token_->GetPublicVolume());
    return 0;
  });
}

TEST_F(Containers, ATokenWithoutRecordsNamesItsObjectsAfterTheirIdentifiers) {
  // The object identifiers are 2 bytes, 3 bytes, 261 bytes (one too long to name), and 260 bytes.
  const Bytes first = {0x01, 0x02}, second = Text("key"), tooLong(261, 0x11), longest(260, 0x22);
  slot_->SetObjectIds({first, second, tooLong, longest});
  // Default names are the SHA-1 hex of each identifier. The 261-byte one gets no name.
  std::vector<std::string> expected = {Sha1Hex(first), Sha1Hex(second), Sha1Hex(longest)};
  const Listing listing = List(200);
  EXPECT_EQ(listing.rv, CKR_OK);
  // The slot reports one name per identifier, in identifier order, with "" for the too-long one.
  EXPECT_EQ(slot_->DefaultContainerNames(), (std::vector<std::string>{expected[0], expected[1], "", expected[2]}));
  // The listing gives the names sorted, so the expected order is sorted before the bytes are
  // compared.
  std::sort(expected.begin(), expected.end());
  // Three 40-digit names, each with its NUL (41 bytes), plus the closing NUL: 124.
  EXPECT_EQ(listing.ulLength, 3u * 41 + 1);
  EXPECT_EQ(listing.bytes.substr(0, listing.ulLength),
            expected[0] + std::string(1, '\0') + expected[1] + std::string(1, '\0') + expected[2] +
                std::string(2, '\0'));
  for (const std::string& name : expected) {
    // Default containers have no record: file id 0 and an uncounted reference count.
    EXPECT_EQ(token_->Containers().at(name).ucFileId, 0);
    EXPECT_EQ(token_->Containers().at(name).ucRefs, CONTAINER_REFS_NOT_COUNTED);
  }

  // Default containers live in the map alone: counting them changes nothing,
  // deleting one touches no file, and they stay beside records made later.
  const auto publicFiles = [&] {
    uint8_t ucCount = 0;
    // A null list makes GetFileList report only the number of files.
    EXPECT_TRUE(token_->GetPublicVolume()->GetFileList(&ucCount, nullptr));
    return ucCount;
  };
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    const uint8_t ucFiles = publicFiles();
    EXPECT_EQ(CKR_OK, token_->AddContainerRef(expected[0]));
    EXPECT_EQ(CKR_OK, token_->ReleaseContainerRef(expected[0]));
    EXPECT_EQ(CKR_OK, token_->DeleteContainer(expected[0]));
    EXPECT_EQ(token_->Containers().count(expected[0]), 0u);
    // The volume is mounted again so the file count is taken after all three changes.
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(publicFiles(), ucFiles);
    EXPECT_EQ(token_->CreateContainer(expected[1]), CKR_CONTAINER_EXISTS);
    EXPECT_EQ(CKR_OK, token_->CreateContainer("made"));
    // The map holds expected[1], expected[2] and "made".
    EXPECT_EQ(token_->Containers().size(), 3u);
    return 0;
  });

  // With "made" deleted there are no records left. The listing falls back to the slot's default
  // containers, whose failure it returns with only the closing NUL counted.
  slot_->FailDefaultContainers(CKR_GENERAL_ERROR);
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->DeleteContainer("made"));
    return 0;
  });
  const Listing failed = List(200);
  EXPECT_EQ(failed.rv, CKR_GENERAL_ERROR) << "the slot's failure is the listing's";
  EXPECT_EQ(failed.ulLength, 1u);
}

// A default container that an object names for its files gets a record.
TEST_F(Containers, ADefaultContainerGetsItsRecordOnRequest) {
  slot_->SetObjectIds({Text("key")});
  ASSERT_EQ(List(200).rv, CKR_OK);
  const std::string name = Sha1Hex(Text("key"));
  InBracket([&] {
    // A name that is neither a default container nor a record is refused.
    EXPECT_EQ(token_->RecordDefaultContainer("none"), CKR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(CKR_OK, token_->RecordDefaultContainer(name));
    EXPECT_NE(token_->Containers().at(name).ucFileId, 0);
    // Recording gives the default container a real file id and a count of 0; a second request
    // finds it already recorded.
    EXPECT_EQ(token_->Containers().at(name).ucRefs, 0);
    EXPECT_EQ(token_->RecordDefaultContainer(name), CKR_CONTAINER_EXISTS);
    return 0;
  });
  const Listing listing = List(200);
  // The name plus its NUL plus the closing NUL, now read back from the record.
  EXPECT_EQ(listing.bytes.substr(0, listing.ulLength), name + std::string(2, '\0')) << "read back from its record";
  EXPECT_NE(token_->Containers().at(name).ucFileId, 0);
}

// A default container has no record: the map holds it under file id 0,
// which an object's container byte of 0 must not name.
TEST_F(Containers, AContainerByteOfZeroNamesNoDefaultContainer) {
  slot_->SetObjectIds({Text("key")});
  ASSERT_EQ(List(200).rv, CKR_OK);
  ASSERT_EQ(token_->Containers().at(Sha1Hex(Text("key"))).ucFileId, 0);
  std::string name;
  InBracket([&] {
    // File id 0 would match the default container's map entry, yet the lookup fails and leaves
    // name untouched.
    EXPECT_FALSE(token_->FindContainerName(0, &name));
    return 0;
  });
  EXPECT_TRUE(name.empty());
}

TEST_F(Containers, LookupsReadTheRecordsAgainAfterTheMapWasCleared) {
  InBracket([&] { return token_->CreateContainer("kept"); });
  uint8_t ucFileId = 0;
  std::string name;
  InBracket([&] {
    // With the map empty, both lookups must reread the records from the volume.
    token_->ClearContainerMap();
    EXPECT_TRUE(token_->Containers().empty());
    EXPECT_TRUE(token_->FindContainer("kept", &ucFileId));
    EXPECT_TRUE(token_->FindContainerName(ucFileId, &name));
    EXPECT_FALSE(token_->FindContainerName(0, &name)) << "id 0 names no record";
    return 0;
  });
  EXPECT_EQ(name, "kept");
}

// The daemon's file cache answers any local user's writes. The card holds
// "A" counted 1 and "B" counted 3; each forgery of their cached records,
// then each change: the change finds, counts and deletes as the card's
// records say, and every other file stays whole.
TEST_F(Containers, AChangeTakesTheRecordsFromTheCardWhateverTheCacheShows) {
  // Each forgery maps public file ids to the bytes the daemon's cache will claim they hold.
  struct Forgery {
    const char* what;
    std::function<std::map<uint8_t, Bytes>(uint8_t ucA, uint8_t ucB)> records;
  };
  // The forgeries: A's count inflated, both names swapped with counts 0, and A's file shown as a
  // second record of B.
  const Forgery forgeries[] = {
      {"A's count shown as 9", [](uint8_t ucA, uint8_t) { return std::map<uint8_t, Bytes>{{ucA, Record("A", 9)}}; }},
      {"the names swapped, both counts 0",
       [](uint8_t ucA, uint8_t ucB) {
         return std::map<uint8_t, Bytes>{{ucA, Record("B", 0)}, {ucB, Record("A", 0)}};
       }},
      {"A hidden behind a second record of B",
       [](uint8_t ucA, uint8_t) { return std::map<uint8_t, Bytes>{{ucA, Record("B", 3)}}; }},
  };
  struct Change {
    const char* what;
    std::function<CK_RV()> step;
    CK_RV expected;
    Bytes recordOfA;  // empty: A's record is deleted
  };
  // Expected results follow from the card's A counted 1: an add gives 2, a release gives 0, a
  // deletion removes the file, and a create is refused, leaving 1.
  const Change changes[] = {
      {"a reference added", [&] { return token_->AddContainerRef("A"); }, CKR_OK, Record("A", 2)},
      {"a reference released", [&] { return token_->ReleaseContainerRef("A"); }, CKR_OK, Record("A", 0)},
      {"A deleted", [&] { return token_->DeleteContainer("A"); }, CKR_OK, {}},
      {"A created again", [&] { return token_->CreateContainer("A"); }, CKR_CONTAINER_EXISTS, Record("A", 1)},
  };
  InBracket([&] {
    // After the setup, A is counted 1 and B 3.
    EXPECT_EQ(CKR_OK, token_->CreateContainer("A"));
    EXPECT_EQ(CKR_OK, token_->CreateContainer("B"));
    EXPECT_EQ(CKR_OK, token_->AddContainerRef("A"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CKR_OK, token_->AddContainerRef("B"));
    return 0;
  });
  const uint8_t ucA = token_->Containers().at("A").ucFileId, ucB = token_->Containers().at("B").ucFileId;
  // The untouched image is kept so each pair of forgery and change starts from the same card.
  const Bytes prepared = daemon_->Token().File(REAL_FILE_PUBLIC);
  const std::map<uint8_t, Bytes> before = CardFiles();
  ASSERT_EQ(before, (std::map<uint8_t, Bytes>{{ucA, Record("A", 1)}, {ucB, Record("B", 3)}}));
  for (const Forgery& forgery : forgeries) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(forgery.what) + ", then " + change.what);
      // Restore the card, empty the cache, then plant the forged entries. Only the cache lies; the
      // card stays as prepared.
      daemon_->Token().File(REAL_FILE_PUBLIC) = prepared;
      daemon_->Token().ForgetCache();
      for (const auto& [ucFileId, record] : forgery.records(ucA, ucB))
        daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, ucFileId, record);
      EXPECT_EQ(InBracket(change.step), change.expected);
      // Only A's record may differ from before; B's record and every other file must be unchanged.
      std::map<uint8_t, Bytes> expected = before;
      if (change.recordOfA.empty()) {
        expected.erase(ucA);
      } else {
        expected[ucA] = change.recordOfA;
      }
      EXPECT_EQ(CardFiles(), expected);
    }
  }
}

// The cached directory forged to show a part file, listed before A's
// record, as a record of A: the deletion finds A in the card's directory
// and deletes its record alone.
TEST_F(Containers, ADeletionDeletesTheCardsRecordWhateverTheCachedDirectoryShows) {
  constexpr uint8_t kPart = 100;
  // Arbitrary content for the part file, compared byte for byte afterwards.
  const Bytes partBytes = {0x50, 0x41, 0x52, 0x54, 0x21};
  InBracket([&] {
    EXPECT_EQ(CKR_OK, token_->fs_MountStorage(false));
    EXPECT_EQ(CKR_OK, token_->fs_CreateFile(kPart, FAT8_ATTR_OBJECT_PART));
    EXPECT_EQ(CKR_OK, token_->fs_WriteFile(partBytes.data(), static_cast<uint16_t>(partBytes.size())));
    token_->CloseFile();
    EXPECT_EQ(CKR_OK, token_->CreateContainer("A"));
    return 0;
  });
  const uint8_t ucA = token_->Containers().at("A").ucFileId;
  ASSERT_EQ(CardFiles(), (std::map<uint8_t, Bytes>{{kPart, partBytes}, {ucA, Record("A", 0)}}));
  // The directory's raw bytes are copied into entries so that one attribute can be edited.
  const Bytes directory = CheckFat8Image(daemon_->Token().File(REAL_FILE_PUBLIC)).contents.at(0);
  std::vector<FAT8_DIR_ENTRY> entries(directory.size() / sizeof(FAT8_DIR_ENTRY));
  std::memcpy(entries.data(), directory.data(), entries.size() * sizeof(FAT8_DIR_ENTRY));
  // Index 1 holds the part file, ahead of A's record, so a forged directory makes it the first
  // container match.
  ASSERT_EQ(entries[1].ucFileId, kPart) << "the part file comes first";
  // Only the copy is changed. The card's directory still marks the file as an object part.
  entries[1].ucAttribute = FAT8_ATTR_CONTAINER;
  Bytes forged(directory.size());
  std::memcpy(forged.data(), entries.data(), entries.size() * sizeof(FAT8_DIR_ENTRY));
  daemon_->Token().ForgetCache();
  daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, 0, forged);
  // The cache now shows the part file as a record of A, both in the directory and in the file's
  // contents.
  daemon_->Token().SetCacheEntry(REAL_FILE_PUBLIC, kPart, Record("A", 0));

  EXPECT_EQ(InBracket([&] { return token_->DeleteContainer("A"); }), CKR_OK);
  // Only A's record is gone; the part file keeps its bytes.
  EXPECT_EQ(CardFiles(), (std::map<uint8_t, Bytes>{{kPart, partBytes}}));
}

}  // namespace
