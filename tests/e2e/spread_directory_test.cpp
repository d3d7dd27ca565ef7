// A token whose private volume other software wrote the way the format's own
// allocation does (each cluster the lowest free one, so the directory grows
// into a cluster among the files): a set and a destroy made by the module on
// the real daemon and a virtual token keep every other object, which a fresh
// process reads back whole, and leave no 8-byte run of the value they
// replaced or destroyed in the private data file, read raw from the image.
// On a volume the module itself laid out, a secret destroyed after the
// directory grew past it (moving clusters aside) leaves no copy either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_lowest_free_writer.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "tests/e2e/private_secrets_fixture.h"

namespace {

using qvtest::Bytes;
using qvtest::Holds;
using qvtest::RunFound;
using qvtest::Secret;
using Objects = std::vector<std::pair<std::string, Bytes>>;

// A plain file other software keeps on the volume, which no object owns.
constexpr uint8_t kFillerId = 250;

// The volume's files in directory order, with their attributes and bytes.
struct StoredFile {
  uint8_t ucId;
  uint8_t ucAttribute;
  Bytes bytes;
};
std::vector<StoredFile> FilesOf(const Bytes& image) {
  const Fat8Check check = CheckFat8Image(image);
  EXPECT_TRUE(check.Clean()) << check.Describe();
  std::vector<StoredFile> files;
  const Bytes& directory = check.contents.at(0);
  for (size_t at = sizeof(FAT8_DIR_ENTRY); at + sizeof(FAT8_DIR_ENTRY) <= directory.size();
       at += sizeof(FAT8_DIR_ENTRY)) {
    FAT8_DIR_ENTRY entry;
    std::memcpy(&entry, directory.data() + at, sizeof entry);
    files.push_back({entry.ucFileId, entry.ucAttribute, check.contents.at(entry.ucFileId)});
  }
  return files;
}

// The file that holds these bytes.
std::function<bool(const StoredFile&)> Holding(const Bytes& bytes) {
  return [bytes](const StoredFile& file) { return Holds(file.bytes, bytes); };
}

// The index file of the object one of whose files holds these bytes: its id
// list, at its end, names that file and itself.
std::function<bool(const StoredFile&)> IndexOfObjectHolding(const Bytes& image, const Bytes& bytes) {
  uint8_t ucHolder = 0;
  for (const StoredFile& file : FilesOf(image))
    if (Holds(file.bytes, bytes)) ucHolder = file.ucId;
  return [ucHolder](const StoredFile& file) {
    const size_t ids = std::min<size_t>(file.bytes.size(), OBJ_MAX_PART_FILES);
    const Bytes tail(file.bytes.end() - static_cast<long>(ids), file.bytes.end());
    return file.ucAttribute == FAT8_ATTR_OBJECT_INDEX && Holds(tail, {file.ucId}) && Holds(tail, {ucHolder});
  };
}

// How other software lays the private volume out again.
struct Layout {
  // The file written first, which takes cluster 1.
  std::function<bool(const StoredFile&)> first;
  // The next one-cluster file takes cluster 2, then the other files' entries
  // are all made before their bytes, so the directory grows into clusters
  // 3, 4, ...; else each file is written as its entry is made, and the
  // directory grows into a cluster among them.
  bool bEntriesFirst;
  // A plain file then takes every cluster but this many; -1 for none.
  int freeLeft;
};

// The volume written again as other software writes it: formatted afresh
// (its data area zero), then its files in the layout's order, each cluster
// the lowest free one.
Bytes WrittenByOtherSoftware(const Bytes& image, const Layout& layout) {
  std::vector<StoredFile> files = FilesOf(image);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), layout.first), 1) << "not one file to come first";
  std::stable_partition(files.begin(), files.end(), layout.first);
  Bytes fresh = image;
  FAT8_HEADER header;
  std::memcpy(&header, image.data(), sizeof header);
  std::fill(fresh.begin() + FAT8_FAT_OFFSET, fresh.end(), 0);
  fresh[FAT8_FAT_OFFSET] = FAT8_END_OF_CHAIN;
  header.ucEntryCount = 1;
  header.ucFreeCount = static_cast<uint8_t>(header.ucClusterCount - 1);
  std::memcpy(fresh.data(), &header, sizeof header);
  const FAT8_DIR_ENTRY own{0, 0, sizeof(FAT8_DIR_ENTRY), FAT8_ATTR_PLAIN};
  std::memcpy(fresh.data() + FAT8_DATA_OFFSET, &own, sizeof own);
  CLowestFreeWriter writer(fresh);
  if (layout.bEntriesFirst) {
    const auto second = std::find_if(files.begin() + 1, files.end(), [&](const StoredFile& f) {
      return !f.bytes.empty() && f.bytes.size() <= writer.ClusterSize();
    });
    EXPECT_NE(second, files.end()) << "no file of one cluster";
    std::rotate(files.begin() + 1, second, second + 1);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(writer.Create(files[i].ucId, files[i].ucAttribute));
      if (i < 2) {
        EXPECT_TRUE(writer.Write(files[i].ucId, files[i].bytes));
      }
    }
    for (size_t i = 2; i < files.size(); ++i) EXPECT_TRUE(writer.Write(files[i].ucId, files[i].bytes));
  } else {
    for (const StoredFile& file : files) EXPECT_TRUE(writer.Add(file.ucId, file.ucAttribute, file.bytes));
  }
  if (layout.freeLeft >= 0) {
    EXPECT_TRUE(writer.Add(kFillerId, FAT8_ATTR_PLAIN, Bytes{}));
    const int taken = writer.FreeClusters() - layout.freeLeft;
    EXPECT_TRUE(writer.Write(kFillerId, Bytes(static_cast<size_t>(std::max(taken, 0)) * writer.ClusterSize(), 0x5A)));
    EXPECT_EQ(writer.FreeClusters(), layout.freeLeft);
  }
  const Fat8Check check = CheckFat8Image(fresh);
  EXPECT_TRUE(check.Clean()) << check.Describe();
  return fresh;
}

// The directory's clusters in chain order.
std::vector<uint8_t> DirectoryChain(const Bytes& image) {
  std::vector<uint8_t> chain;
  for (uint32_t c = 0; c != FAT8_END_OF_CHAIN && chain.size() < 256; c = image[FAT8_FAT_OFFSET + c])
    chain.push_back(static_cast<uint8_t>(c));
  return chain;
}

using SpreadDirectory = qvtest::PrivateSecretsTest;

TEST_F(SpreadDirectory, ASetOnAVolumeOtherSoftwareWroteKeepsEveryObject) {
  LogIn();
  Objects objects;
  const Bytes value = Secret(1000, 1), longer = Secret(1200, 2);
  for (int i = 0; i < 7; ++i) {
    objects.push_back({"data " + std::to_string(i), i == 3 ? value : Secret(40 + 10 * i, 10 + i)});
    CreateData(objects.back().second, objects.back().first);
  }
  Finish();
  const Bytes spread = WrittenByOtherSoftware(PrivateFile(), {Holding(value), false, -1});
  ASSERT_GT(DirectoryChain(spread).at(1), 1) << "the directory is not spread";
  SetPrivateFile(spread);

  LogIn();
  CK_ATTRIBUTE set = qvtest::Attribute(CKA_VALUE, longer.data(), longer.size());
  EXPECT_EQ(C_SetAttributeValue(hSession_, Find("data 3"), &set, 1), CKR_OK);
  Finish();
  objects[3].second = longer;
  EXPECT_EQ(FreshListing(), ListingOf(objects)) << "a fresh process does not read back every object";
  EXPECT_EQ(RunFound(PrivateFile(), value), -1) << "the replaced value stays";
  const Fat8Check check = CheckFat8Image(PrivateFile());
  EXPECT_TRUE(check.Clean()) << check.Describe();
}

// The key's index file (deleted first) in cluster 1 and another file in
// cluster 2, where the directory wants its second and third clusters, which
// lie in 3, 4, ...; one cluster free, past them. Making the directory
// contiguous moves cluster 1 there and the directory's second cluster into 1,
// and then finds no room to move cluster 2: the key's index file gives its
// clusters, those it has after the move.
TEST_F(SpreadDirectory, ADestroyOnAVolumeOtherSoftwareFilledKeepsEveryOtherObject) {
  LogIn();
  Objects objects;
  const Bytes key = Secret(24, 3);
  CreateTripleDesKey(key);
  for (int i = 0; i < 12; ++i) {
    objects.push_back({"data " + std::to_string(i), Secret(30 + 20 * i, 20 + i)});
    CreateData(objects.back().second, objects.back().first);
  }
  Finish();
  const Bytes spread = WrittenByOtherSoftware(PrivateFile(), {IndexOfObjectHolding(PrivateFile(), key), true, 1});
  const std::vector<uint8_t> directory = DirectoryChain(spread);
  ASSERT_GE(directory.size(), 4u) << "the directory needs too few clusters to run out of room";
  ASSERT_EQ(directory.at(1), 3) << "the directory is not where this test wants it";
  SetPrivateFile(spread);

  LogIn();
  EXPECT_EQ(C_DestroyObject(hSession_, Find("key")), CKR_OK);
  Finish();
  EXPECT_EQ(FreshListing(), ListingOf(objects)) << "a fresh process does not read back every other object";
  EXPECT_EQ(RunFound(PrivateFile(), key), -1) << "the destroyed key's value stays";
  const Fat8Check check = CheckFat8Image(PrivateFile());
  EXPECT_TRUE(check.Clean()) << check.Describe();
}

// The directory grows past the secret's files as further objects come: the
// cluster it takes each time is moved aside first, and its old place must not
// keep a copy.
TEST_F(SpreadDirectory, ASecretDestroyedAfterTheDirectoryGrewPastItLeavesNoCopy) {
  struct Case {
    const char* what;
    bool bKey;
    size_t size;
    int further;
  };
  const Case cases[] = {{"a 400-byte private value", false, 400, 30}, {"a private triple-DES key", true, 24, 20}};
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    const Bytes secret = Secret(c.size, seed++);
    const CK_OBJECT_HANDLE hSecret = c.bKey ? CreateTripleDesKey(secret, "secret") : CreateData(secret, "secret");
    Objects objects;
    uint32_t ulMost = 0;
    for (int i = 0; i < c.further; ++i) {
      objects.push_back({std::string(c.what) + " " + std::to_string(i), Secret(20, seed++)});
      ulMost = std::max(ulMost, CardWritesOf([&] { CreateData(objects.back().second, objects.back().first); }));
    }
    std::cout << "C_CreateObject of a private data object makes at most " << ulMost
              << " card writes (the directory growing)" << std::endl;
    EXPECT_EQ(C_DestroyObject(hSession_, hSecret), CKR_OK);
    Finish();
    EXPECT_EQ(RunFound(PrivateFile(), secret), -1);
    EXPECT_EQ(FreshListing(), ListingOf(objects));
    // The next case starts from an empty private volume.
    LogIn();
    for (const auto& object : objects) EXPECT_EQ(C_DestroyObject(hSession_, Find(object.first)), CKR_OK);
    Finish();
  }
}

}  // namespace
