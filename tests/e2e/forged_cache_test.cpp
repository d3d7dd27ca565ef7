// Any client of the daemon can write its file cache, and the cache holds the
// public volume's directory and whole files. A module's first session reads
// the public objects through that cache and collects what no object owns on
// the volume; the collection must decide from the card alone. Here another
// local user forges cache entries of the public volume over the daemon's
// FIFO, then another process opens a read-only session; after the daemon is
// restarted (its cache empty), a fresh process lists every object whole and
// the public data file still holds every file as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/forged_cache_fixture.h"
#include "tests/support/child_process.h"

namespace {

using qvtest::Bytes;
using qvtest::BytesOf;
using qvtest::PublicVolume;
using qvtest::Secret;
using Entries = qvtest::Fat8Entries;
using Forged = qvtest::ForgedFiles;

// The forged directory: the card's with change applied to its entries.
Forged Directory(const PublicVolume& volume, const std::function<void(Entries&)>& change) {
  Entries entries = volume.entries;
  change(entries);
  return {{0, BytesOf(entries)}};
}

struct Case {
  const char* what;
  std::function<Forged(const PublicVolume&)> forge;
};

const Case kCases[] = {
    {"every index file marked as a part file",
     [](const PublicVolume& v) {
       return Directory(v, [&](Entries& e) {
         for (const size_t i : v.WithAttribute(FAT8_ATTR_OBJECT_INDEX)) e[i].ucAttribute = FAT8_ATTR_OBJECT_PART;
       });
     }},
    {"every index file marked as a plain file",
     [](const PublicVolume& v) {
       return Directory(v, [&](Entries& e) {
         for (const size_t i : v.WithAttribute(FAT8_ATTR_OBJECT_INDEX)) e[i].ucAttribute = FAT8_ATTR_PLAIN;
       });
     }},
    {"an index file shown empty",
     [](const PublicVolume& v) {
       return Directory(v, [&](Entries& e) { e[v.WithAttribute(FAT8_ATTR_OBJECT_INDEX).at(0)].usSize = 0; });
     }},
    {"an index file that lists another object's last part in place of its own",
     [](const PublicVolume& v) {
       const std::vector<size_t> indexes = v.WithAttribute(FAT8_ATTR_OBJECT_INDEX);
       const uint8_t ucFirst = v.entries[indexes.at(0)].ucFileId, ucSecond = v.entries[indexes.at(1)].ucFileId;
       Bytes index = v.contents.at(ucFirst);
       index.back() = v.contents.at(ucSecond).back();
       EXPECT_EQ(v.entries[v.IndexOf(index.back())].ucAttribute, FAT8_ATTR_OBJECT_PART);
       return Forged{{ucFirst, index}};
     }},
    {"a part file's first cluster and size forged onto another file's last cluster",
     [](const PublicVolume& v) {
       // A file of one cluster, whose cluster ends its chain.
       const size_t largest = v.LargestPart();
       size_t single = 0;
       for (const size_t i : v.WithAttribute(FAT8_ATTR_OBJECT_PART))
         if (v.entries[i].usSize != 0 && v.entries[i].usSize <= v.header.ucClusterSize) single = i;
       const uint16_t usLargest = v.entries.at(largest).usSize;  // packed: copied out before it is compared
       EXPECT_GT(usLargest, v.header.ucClusterSize) << "no part file of several clusters";
       EXPECT_NE(single, 0u) << "no file of one cluster";
       return Directory(v, [&](Entries& e) {
         e[largest].ucFirstCluster = e[single].ucFirstCluster;
         e[largest].usSize = 1;
       });
     }},
    {"a part file's size forged to 0 and its first cluster to none",
     [](const PublicVolume& v) {
       return Directory(v, [&](Entries& e) {
         e[v.LargestPart()].usSize = 0;
         e[v.LargestPart()].ucFirstCluster = FAT8_NO_CLUSTER;
       });
     }},
    {"a part file's id changed to one no index file lists",
     [](const PublicVolume& v) { return Directory(v, [&](Entries& e) { e[v.LargestPart()].ucFileId = 200; }); }},
};

class ForgedCache : public qvtest::ForgedCacheTest {
 protected:
  // Another process's read-only session, which reads the public objects.
  static int ReadOnlySession() {
    qvtest::ChildProcess victim([] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      CK_OBJECT_HANDLE found[64];
      CK_ULONG count = 0;
      if (C_Initialize(nullptr) != CKR_OK) return 1;
      const bool bListed = C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) == CKR_OK &&
                           C_FindObjectsInit(hSession, nullptr, 0) == CKR_OK &&
                           C_FindObjects(hSession, found, 64, &count) == CKR_OK &&
                           C_FindObjectsFinal(hSession) == CKR_OK;
      C_Finalize(nullptr);
      return bListed ? 0 : 2;
    });
    return victim.Wait();
  }
};

TEST_F(ForgedCache, ForgedEntriesNeverMakeAReadOnlySessionDeleteOrFreeAnything) {
  LogIn();
  std::vector<std::pair<std::string, Bytes>> objects = {
      {"small", Secret(40, 1)}, {"large", Secret(300, 2)}, {"medium", Secret(90, 3)}};
  for (const auto& [label, value] : objects) CreateData(value, label, false);
  objects.push_back({"private", Secret(50, 4)});
  CreateData(objects.back().second, objects.back().first);
  Finish();
  const Bytes baseline = PublicFile();
  const PublicVolume card(baseline);
  ASSERT_GE(card.WithAttribute(FAT8_ATTR_OBJECT_INDEX).size(), 3u);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RestartDaemon([&] { SetPublicFile(baseline); });
    ASSERT_NO_FATAL_FAILURE(WriteForgery(c.forge(card)));
    EXPECT_EQ(ReadOnlySession(), 0);

    RestartDaemon();
    EXPECT_EQ(FreshListing(), ListingOf(objects)) << "a fresh process does not list every object whole";
    const Bytes after = PublicFile();
    EXPECT_EQ(PublicVolume(after).contents, card.contents) << "the public volume's files changed";
    EXPECT_EQ(Bytes(after.begin() + FAT8_FAT_OFFSET, after.begin() + FAT8_FAT_OFFSET + FAT8_FAT_SIZE),
              Bytes(baseline.begin() + FAT8_FAT_OFFSET, baseline.begin() + FAT8_FAT_OFFSET + FAT8_FAT_SIZE))
        << "the allocation table changed";
  }
}

}  // namespace
