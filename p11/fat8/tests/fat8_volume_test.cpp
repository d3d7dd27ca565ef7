// Files on a mounted volume: creation modes, sizes and clusters, reading and
// writing through the daemon's cache, write-back, damaged chains.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"
#include "tests/support/printed_seed.h"

namespace {

// A token whose public data file holds a mounted volume of 255 clusters of
// 16 bytes (cluster size 16 keeps chains short to write down).
class Fat8Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fs.FormatVolume(&pub), nullptr);
    volume = fs.OpenVolume(&pub);
    ASSERT_TRUE(volume != nullptr && volume->Mount(false));
  }

  std::vector<uint8_t>& Image() { return token.File(REAL_FILE_PUBLIC); }
  uint8_t Fat(uint8_t c) { return Image()[16 + c]; }
  FAT8_DIR_ENTRY Entry(uint8_t id) {
    FAT8_DIR_ENTRY entry{};
    EXPECT_TRUE(volume->GetDirEntry(id, &entry));
    return entry;
  }
  uint16_t FreeBytes() {
    uint16_t us = 0;
    EXPECT_TRUE(volume->GetFreeSpace(&us));
    return us;
  }
  // Writes back, then checks the token's bytes.
  Fat8Check Settle() {
    EXPECT_TRUE(volume->Unmount());
    Fat8Check check = CheckFat8Image(Image());
    EXPECT_TRUE(volume->Mount(false));
    return check;
  }

  CMemoryToken token{4368, 4368};
  CMemoryRealFile pub{token, REAL_FILE_PUBLIC};
  CMemoryRealFile pri{token, REAL_FILE_PRIVATE};
  CFAT8FileSystem fs;
  CFAT8Volume* volume = nullptr;
};

TEST_F(Fat8Volume, CreateFileFollowsItsMode) {
  ASSERT_TRUE(SaveFile(volume, 7, FAT8_ATTR_OBJECT_INDEX, Pattern(7, 40)));
  struct Case {
    uint8_t ucMode, ucId;
    bool bOpens;
    uint16_t usSizeAfter;
  };
  const Case cases[] = {
      {0, 9, false, 0},                     {6, 9, false, 0},
      {FAT8_CREATE_NEW, 7, false, 40},      {FAT8_OPEN_EXISTING, 7, true, 40},
      {FAT8_OPEN_ALWAYS, 7, true, 40},      {FAT8_OPEN_EXISTING, 9, false, 0},
      {FAT8_TRUNCATE_EXISTING, 9, false, 0}, {FAT8_TRUNCATE_EXISTING, 7, true, 0},
      {FAT8_CREATE_NEW, 9, true, 0},        {FAT8_CREATE_ALWAYS, 9, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int{c.ucMode} << " id " << int{c.ucId});
    CFAT8File* pFile = volume->CreateFile(c.ucMode, c.ucId, FAT8_ATTR_OBJECT_PART);
    EXPECT_EQ(pFile != nullptr, c.bOpens);
    if (pFile != nullptr) {
      EXPECT_EQ(pFile->GetSize(), c.usSizeAfter);
      EXPECT_TRUE(pFile->Close());
    }
  }
  EXPECT_EQ(volume->CreateFile(FAT8_CREATE_NEW, 0, 0), nullptr);
  // Truncation freed file 7's clusters; files 7 and 9 are both there.
  EXPECT_EQ(FreeBytes(), 254 * 16);
  uint8_t ucCount = 0;
  uint8_t ids[4] = {};
  ASSERT_TRUE(volume->GetFileList(&ucCount, ids));
  ASSERT_EQ(ucCount, 2);
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(ids[1], 9);
  EXPECT_TRUE(Settle().Clean());
}

// A rewrite to another size goes to the lowest free clusters; those this
// process freed come last.
TEST_F(Fat8Volume, RewritesTakeTheLowestFreeClustersAndFreedOnesLast) {
  CFAT8File* pFile = volume->CreateFile(FAT8_CREATE_NEW, 3, FAT8_ATTR_PLAIN);
  ASSERT_NE(pFile, nullptr);
  EXPECT_EQ(Entry(3).ucFirstCluster, FAT8_NO_CLUSTER);
  EXPECT_EQ(Entry(3).usSize, 0);

  ASSERT_TRUE(pFile->Rewrite(Pattern(3, 1).data(), 1));
  EXPECT_EQ(Entry(3).ucFirstCluster, 1);
  EXPECT_EQ(FreeBytes(), 253 * 16);
  ASSERT_TRUE(pFile->Rewrite(Pattern(3, 48).data(), 48));  // three clusters, 2 -> 3 -> 4
  EXPECT_EQ(Fat(1), FAT8_FREE);
  EXPECT_EQ(Fat(2), 3);
  EXPECT_EQ(Fat(3), 4);
  EXPECT_EQ(Fat(4), FAT8_END_OF_CHAIN);
  EXPECT_EQ(Entry(3).ucFirstCluster, 2);
  EXPECT_EQ(FreeBytes(), 251 * 16);

  // The quotient by the cluster size may not pass 254: refused, and nothing
  // changes.
  const std::vector<uint8_t> big = Pattern(4, 0xFFFF);
  EXPECT_FALSE(pFile->Rewrite(big.data(), 4080));
  EXPECT_FALSE(pFile->Rewrite(big.data(), 0xFFFF));
  EXPECT_EQ(volume->LastOutcome(), Fat8Outcome::kNoRoom);
  EXPECT_EQ(Entry(3).usSize, 48);

  ASSERT_TRUE(pFile->Rewrite(Pattern(5, 1).data(), 1));
  EXPECT_EQ(Entry(3).ucFirstCluster, 5);
  EXPECT_EQ(FreeBytes(), 253 * 16);
  ASSERT_TRUE(pFile->Rewrite(nullptr, 0));
  EXPECT_EQ(Entry(3).ucFirstCluster, FAT8_NO_CLUSTER);
  EXPECT_EQ(FreeBytes(), 254 * 16);
  pFile->Close();
  EXPECT_TRUE(Settle().Clean());
}

// Cluster 254 is FAT8_NO_CLUSTER, which no entry may name as its first: a
// one-cluster file leaves it for the clusters this process freed, as a
// fresh process (which freed none) would, and is not refused while they are
// free.
TEST_F(Fat8Volume, AOneClusterFileTakesAFreedClusterBeforeTheNoClusterMark) {
  ASSERT_TRUE(SaveFile(volume, 3, FAT8_ATTR_PLAIN, Pattern(3, 253 * 16)));  // clusters 1 to 253
  ASSERT_EQ(Fat(253), FAT8_END_OF_CHAIN);
  ASSERT_TRUE(volume->DeleteFile(3));
  ASSERT_TRUE(SaveFile(volume, 4, FAT8_ATTR_PLAIN, Pattern(4, 9)));
  EXPECT_EQ(Entry(4).ucFirstCluster, 1);
  // A longer chain may end in cluster 254: it never comes first.
  ASSERT_TRUE(SaveFile(volume, 5, FAT8_ATTR_PLAIN, Pattern(5, 32)));
  EXPECT_EQ(Entry(5).ucFirstCluster, 2);
  EXPECT_EQ(Fat(2), FAT8_NO_CLUSTER);
  EXPECT_EQ(Fat(FAT8_NO_CLUSTER), FAT8_END_OF_CHAIN);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(volume, 5, &bytes));
  EXPECT_EQ(bytes, Pattern(5, 32));
  EXPECT_TRUE(Settle().Clean());
}

// Rewrites of a few files to random sizes other than their own, seeded and
// bounded, in rounds on a newly formatted volume (one process, which frees
// every cluster it leaves): each is refused for want of room exactly when
// the free clusters the table counts could not hold the new bytes (a
// one-cluster file takes any but cluster 254), whichever of them this
// process freed; the held free figure is the table's; the volume checks
// out after every step (its header's free count at the end of a round,
// which the unmount writes). Most files are of one cluster, so that the
// clusters never used before run out one at a time.
TEST_F(Fat8Volume, ASeededLoopOfRewritesIsRefusedOnlyWhenTheFreeClustersCannotHoldIt) {
  const uint32_t ulSeed = qvtest::PrintedSeed("QV_STRESS_SEED");
  std::mt19937 random(ulSeed);
  constexpr uint8_t kFiles = 5;
  for (int round = 0; round < 20; ++round) {
    volume = fs.FormatVolume(&pub);
    ASSERT_TRUE(volume != nullptr && volume->Mount(false));
    uint16_t sizes[kFiles + 1] = {};
    for (uint8_t id = 1; id <= kFiles; ++id) ASSERT_TRUE(SaveFile(volume, id, FAT8_ATTR_PLAIN, {}));
    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE(testing::Message() << "QV_STRESS_SEED=" << ulSeed << " round " << round << " step " << step);
      const auto id = static_cast<uint8_t>(1 + random() % kFiles);
      uint16_t usSize = sizes[id];
      while (usSize == sizes[id])
        usSize = static_cast<uint16_t>(random() % 4 != 0 ? 1 + random() % 16 : random() % (60 * 16));
      unsigned uFree = 0;
      bool bFreeBelowMark = false;
      for (unsigned c = 1; c < 255; ++c) {
        if (Fat(static_cast<uint8_t>(c)) != FAT8_FREE) continue;
        ++uFree;
        bFreeBelowMark = bFreeBelowMark || c != FAT8_NO_CLUSTER;
      }
      ASSERT_EQ(FreeBytes(), uFree * 16);
      const unsigned uNeed = (usSize + 15u) / 16u;
      const bool bRoom = uNeed <= uFree && (uNeed != 1 || bFreeBelowMark);
      CFAT8File* pFile = volume->CreateFile(FAT8_OPEN_EXISTING, id, 0);
      ASSERT_NE(pFile, nullptr);
      const std::vector<uint8_t> bytes = Pattern(static_cast<uint8_t>(step), usSize);
      const bool bWritten = pFile->Rewrite(bytes.data(), usSize);
      pFile->Close();
      ASSERT_EQ(bWritten, bRoom) << "file " << int{id} << ": " << sizes[id] << " -> " << usSize << " bytes, " << uFree
                                 << " clusters free";
      if (bWritten) {
        sizes[id] = usSize;
      } else {
        EXPECT_EQ(volume->LastOutcome(), Fat8Outcome::kNoRoom);
      }
      const Fat8Check check = CheckFat8Image(Image());
      ASSERT_TRUE(check.Sound() && check.ulLeaked == 0 && check.ulExcess == 0) << check.Describe();
    }
    ASSERT_TRUE(Settle().Clean());
  }
}

// A rewrite that keeps size and chain and changes at most 224 neighbouring
// bytes is one card write in place; any other goes to new clusters.
TEST_F(Fat8Volume, OnlyAOneCardWriteChangeStaysInPlace) {
  CMemoryToken big(16656, 528);  // clusters of 64 bytes
  CMemoryRealFile file(big, REAL_FILE_PUBLIC);
  CFAT8FileSystem other;
  ASSERT_NE(other.FormatVolume(&file), nullptr);
  CFAT8Volume* pVolume = other.OpenVolume(&file);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  std::vector<uint8_t> content = Pattern(5, 600);
  ASSERT_TRUE(SaveFile(pVolume, 5, 0, content));
  FAT8_DIR_ENTRY entry{};
  ASSERT_TRUE(pVolume->GetDirEntry(5, &entry));
  const uint8_t ucFirst = entry.ucFirstCluster;
  struct Case {
    const char* what;
    size_t at, length, size;
    bool bInPlace;
  };
  const Case cases[] = {
      {"224 bytes in the middle", 100, 224, 600, true},
      {"nothing", 0, 0, 600, true},
      {"225 bytes", 100, 225, 600, false},
      {"two bytes far apart", 0, 600, 600, false},
      {"one byte more", 0, 0, 601, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pVolume->GetDirEntry(5, &entry));
    const uint8_t ucBefore = entry.ucFirstCluster;
    content.resize(c.size, 0x33);
    if (c.length == 600) {
      content[0] ^= 1;
      content[599] ^= 1;
    } else {
      for (size_t i = c.at; i < c.at + c.length; ++i) content[i] ^= 0x5A;
    }
    const uint32_t ulWrites = big.m_ulWrites;
    ASSERT_TRUE(SaveFile(pVolume, 5, 0, content));
    ASSERT_TRUE(pVolume->GetDirEntry(5, &entry));
    if (c.bInPlace) {
      EXPECT_EQ(entry.ucFirstCluster, ucBefore);
      EXPECT_EQ(big.m_ulWrites - ulWrites, c.length == 0 ? 0u : 1u);
    } else {
      EXPECT_NE(entry.ucFirstCluster, ucBefore);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(LoadFile(pVolume, 5, &bytes));
    EXPECT_EQ(bytes, content);
  }
  EXPECT_NE(ucFirst, 0);
  ASSERT_TRUE(pVolume->Unmount());
  const Fat8Check check = CheckFat8Image(big.File(REAL_FILE_PUBLIC));
  EXPECT_TRUE(check.Clean()) << check.Describe();
}

// Cluster 254 exists on a volume of 255 clusters, but a file never starts
// there (its entry would read "no cluster"); a chain may pass through it.
TEST_F(Fat8Volume, NeverStartsAFileAtClusterFE) {
  ASSERT_TRUE(SaveFile(volume, 2, 0, Pattern(2, 253 * 16)));  // clusters 1..253
  CFAT8File* pFile = volume->CreateFile(FAT8_CREATE_NEW, 3, 0);
  ASSERT_NE(pFile, nullptr);
  EXPECT_FALSE(pFile->Rewrite(Pattern(3, 1).data(), 1));
  EXPECT_EQ(FreeBytes(), 16);
  pFile->Close();
  ASSERT_TRUE(volume->DeleteFile(2));
  ASSERT_TRUE(SaveFile(volume, 2, 0, Pattern(2, 254 * 16)));
  EXPECT_EQ(Entry(2).ucFirstCluster, 1);
  EXPECT_EQ(FreeBytes(), 0);
  EXPECT_TRUE(Settle().Clean());
}

// Earlier writers could start a file at 254; such a file is still read.
TEST_F(Fat8Volume, ReadsAFileWhoseFirstClusterIsFE) {
  ASSERT_TRUE(volume->Unmount());
  std::vector<uint8_t>& image = Image();
  image[10] = 2;  // entry count
  image[9] = 253;
  image[16 + 254] = FAT8_END_OF_CHAIN;
  const uint8_t entry[5] = {4, 0xFE, 10, 0, 0};
  std::memcpy(&image[272 + 5], entry, 5);
  std::memcpy(&image[272 + 254 * 16], "ten bytes!", 10);
  token.ForgetCache();
  CFAT8FileSystem other;
  CFAT8Volume* pVolume = other.OpenVolume(&pub);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(pVolume, 4, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ten bytes!");
  EXPECT_TRUE(pVolume->DeleteFile(4));
  ASSERT_TRUE(pVolume->Unmount());
  EXPECT_TRUE(CheckFat8Image(Image()).Clean());
}

// A damaged directory whose own first entry carries a file id: deleting that
// "file" would take the directory's last entry and its cluster 0.
TEST_F(Fat8Volume, NeverDeletesTheDirectorysOwnEntry) {
  ASSERT_TRUE(volume->Unmount());
  const uint8_t entry[5] = {7, FAT8_NO_CLUSTER, 0, 0, 0};
  std::memcpy(&Image()[272], entry, 5);
  token.ForgetCache();
  CFAT8FileSystem other;
  CFAT8Volume* pVolume = other.OpenVolume(&pub);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  EXPECT_FALSE(pVolume->DeleteFile(7));
  ASSERT_TRUE(pVolume->Unmount());
  EXPECT_EQ(Image()[10], 1);             // entry count
  EXPECT_EQ(Fat(0), FAT8_END_OF_CHAIN);  // the directory's cluster
  ASSERT_TRUE(pVolume->Mount(false));
}

TEST_F(Fat8Volume, TheDirectoryTakesAClusterWhenItOverflowsAndGivesItBack) {
  // 3 entries fill 15 of cluster 0's 16 bytes; the fourth needs a cluster.
  ASSERT_TRUE(SaveFile(volume, 2, 0, Pattern(2, 16)));
  ASSERT_TRUE(SaveFile(volume, 3, 0, Pattern(3, 16)));
  EXPECT_EQ(FreeBytes(), 252 * 16);
  ASSERT_TRUE(SaveFile(volume, 4, 0, Pattern(4, 16)));
  EXPECT_EQ(FreeBytes(), 250 * 16);
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(Fat(0), 1);  // the directory went on in cluster 1, file 2 moved aside
  ASSERT_TRUE(volume->Mount(false));
  ASSERT_TRUE(volume->DeleteFile(2));
  EXPECT_EQ(FreeBytes(), 252 * 16);
  const Fat8Check check = Settle();
  EXPECT_TRUE(check.Clean()) << check.Describe();
  EXPECT_EQ(Fat(0), FAT8_END_OF_CHAIN);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(volume, 4, &bytes));
  EXPECT_EQ(bytes, Pattern(4, 16));
}

TEST_F(Fat8Volume, RefusesAFileBeyondTheDirectoryEntryCount) {
  CMemoryToken big(65807, 528);  // cluster size 255: the directory fits easily
  CMemoryRealFile file(big, REAL_FILE_PUBLIC);
  CFAT8FileSystem other;
  ASSERT_NE(other.FormatVolume(&file), nullptr);
  CFAT8Volume* pVolume = other.OpenVolume(&file);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  for (int id = 1; id <= 254; ++id) {
    CFAT8File* pFile = pVolume->CreateFile(FAT8_CREATE_NEW, static_cast<uint8_t>(id), 0);
    ASSERT_NE(pFile, nullptr) << id;
    pFile->Close();
  }
  EXPECT_EQ(pVolume->CreateFile(FAT8_CREATE_NEW, 255, 0), nullptr);
  ASSERT_TRUE(pVolume->Unmount());
  EXPECT_EQ(big.File(REAL_FILE_PUBLIC)[10], 255);
  EXPECT_TRUE(CheckFat8Image(big.File(REAL_FILE_PUBLIC)).Clean());
}

TEST_F(Fat8Volume, SeeksIn16BitsWithinTheFile) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 30)));
  CFAT8File* pFile = volume->CreateFile(FAT8_OPEN_EXISTING, 5, 0);
  ASSERT_NE(pFile, nullptr);
  struct Case {
    uint16_t usOffset;
    int whence;
    uint16_t usResult, usPosition;
  };
  const Case cases[] = {
      {10, 0, 10, 10}, {5, 1, 15, 15}, {0, 2, 30, 30}, {1, 1, 0xFFFF, 30}, {31, 0, 0xFFFF, 30},
      {30, 2, 0, 0},   {0xFFFF, 1, 0xFFFF, 0}, {4, 3, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usOffset << " whence " << c.whence);
    EXPECT_EQ(pFile->Seek(c.usOffset, c.whence), c.usResult);
    EXPECT_EQ(pFile->Tell(), c.usPosition);
  }
  // A rewrite puts the position at the start.
  ASSERT_EQ(pFile->Seek(0, 2), 30);
  ASSERT_TRUE(pFile->Rewrite(Pattern(6, 12).data(), 12));
  EXPECT_EQ(pFile->Tell(), 0);
  pFile->Close();
}

TEST_F(Fat8Volume, ReadsNeverPassTheEnd) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 5)));
  CFAT8File* pFile = volume->CreateFile(FAT8_OPEN_EXISTING, 5, 0);
  ASSERT_NE(pFile, nullptr);
  uint8_t buffer[10];
  uint16_t usGot = 7;
  EXPECT_FALSE(pFile->Read(buffer, 6, &usGot));
  EXPECT_EQ(usGot, 0);
  pFile->Close();
}

// Whole-file reads are answered by the daemon's cache; parts and empty
// transfers never touch it.
TEST_F(Fat8Volume, ReadsWholeFilesThroughTheCache) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 100)));
  ASSERT_TRUE(volume->Unmount());
  ASSERT_TRUE(volume->Mount(false));
  CFAT8File* pFile = volume->CreateFile(FAT8_OPEN_EXISTING, 5, 0);
  ASSERT_NE(pFile, nullptr);
  std::vector<uint8_t> bytes(100);
  uint16_t usGot = 0;
  const uint32_t ulReads = token.m_ulReads;
  const uint32_t ulHits = token.m_ulCacheHits;
  EXPECT_TRUE(pFile->Read(bytes.data(), 100, &usGot));
  EXPECT_TRUE(pFile->Read(bytes.data(), 100, &usGot));
  EXPECT_EQ(bytes, Pattern(5, 100));
  EXPECT_EQ(token.m_ulReads, ulReads);
  EXPECT_EQ(token.m_ulCacheHits, ulHits + 2);

  EXPECT_EQ(pFile->Seek(20, 0), 20);
  EXPECT_TRUE(pFile->Read(bytes.data(), 30, &usGot));
  const std::vector<uint8_t> whole = Pattern(5, 100);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 30),
            std::vector<uint8_t>(whole.begin() + 20, whole.begin() + 50));
  EXPECT_EQ(token.m_ulCacheHits, ulHits + 2);
  EXPECT_GT(token.m_ulReads, ulReads);
  pFile->Close();

  // An empty file reads and is written without a cache request, which the
  // daemon would refuse for want of data.
  CFAT8File* pEmpty = volume->CreateFile(FAT8_CREATE_NEW, 6, 0);
  ASSERT_NE(pEmpty, nullptr);
  EXPECT_TRUE(pEmpty->Read(bytes.data(), 0, &usGot));
  EXPECT_TRUE(pEmpty->Rewrite(nullptr, 0));
  ASSERT_TRUE(volume->Unmount());
  ASSERT_TRUE(volume->Mount(false));
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PUBLIC, 6));
  pEmpty->Close();
}

// The daemon drops a data file's cache entries at every write to it; a
// file's new bytes and the directory go into the cache after the bracket's
// last card write, never before. A failed change puts nothing there.
TEST_F(Fat8Volume, TheCacheGetsNewBytesAfterTheLastCardWrite) {
  ASSERT_TRUE(SaveFile(volume, 4, 0, Pattern(4, 30)));
  ASSERT_TRUE(volume->Unmount());
  ASSERT_TRUE(volume->Mount(false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(volume, 4, &bytes));
  EXPECT_TRUE(token.HasCacheEntry(REAL_FILE_PUBLIC, 4));
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 100)));
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PUBLIC, 4));
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PUBLIC, 5));
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PUBLIC, 0));
  ASSERT_TRUE(SaveFile(volume, 6, 0, Pattern(6, 10)));
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 5, 100), Pattern(5, 100));
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 6, 10), Pattern(6, 10));
  const Fat8Check check = CheckFat8Image(Image());
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 0, 20), check.contents.at(0));

  ASSERT_TRUE(volume->Mount(false));
  token.FailWrite(1, false, CMemoryToken::WriteStage::kStatus);  // in place: lands, answer lost
  EXPECT_FALSE(SaveFile(volume, 5, 0, Pattern(7, 100)));
  EXPECT_EQ(volume->LastOutcome(), Fat8Outcome::kCommitUnknown);
  token.FailWrite(0, false);
  ASSERT_TRUE(volume->Unmount());
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PUBLIC, 5));
  // What the failed change read back from the card may be cached.
  if (token.HasCacheEntry(REAL_FILE_PUBLIC, 0)) {
    EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 0, 20), CheckFat8Image(Image()).contents.at(0));
  }
}

// A cache whose answer has another length than the file is not believed: the
// file comes from the token, and the entry is replaced.
class CShortAnsweringFile : public CMemoryRealFile {
 public:
  using CMemoryRealFile::CMemoryRealFile;
  bool CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot, uint8_t* pBuffer) override {
    if (!CMemoryRealFile::CacheRead(ucIndex, ulFileId, ulLength, pusGot, pBuffer)) return false;
    *pusGot = static_cast<uint16_t>(*pusGot / 2);
    return true;
  }
};

TEST_F(Fat8Volume, IgnoresACacheAnswerOfTheWrongLength) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 100)));
  ASSERT_TRUE(volume->Unmount());
  token.SetCacheEntry(REAL_FILE_PUBLIC, 5, Pattern(8, 100));
  CShortAnsweringFile shortFile(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem other;
  CFAT8Volume* pVolume = other.OpenVolume(&shortFile);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(pVolume, 5, &bytes));
  EXPECT_EQ(bytes, Pattern(5, 100));
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 5, 100), Pattern(5, 100));
}

// Any client of the daemon can write its cache: a reload from the card and
// reads made past the cache see the card's bytes, and put them in the cache.
TEST_F(Fat8Volume, ReadsPastAForgedCacheWhenAskedTo) {
  ASSERT_TRUE(SaveFile(volume, 5, FAT8_ATTR_OBJECT_INDEX, Pattern(5, 40)));
  ASSERT_TRUE(volume->Unmount());
  const Fat8Check card = CheckFat8Image(Image());
  std::vector<uint8_t> forgedDirectory = card.contents.at(0);
  forgedDirectory[sizeof(FAT8_DIR_ENTRY) + offsetof(FAT8_DIR_ENTRY, ucAttribute)] = FAT8_ATTR_OBJECT_PART;
  token.SetCacheEntry(REAL_FILE_PUBLIC, 0, forgedDirectory);
  token.SetCacheEntry(REAL_FILE_PUBLIC, 5, Pattern(9, 40));

  volume->SetNeedsLoad();
  ASSERT_TRUE(volume->Mount(false));
  uint8_t ucAttribute = 0;
  ASSERT_TRUE(volume->GetFileAttribute(5, &ucAttribute));
  EXPECT_EQ(ucAttribute, FAT8_ATTR_OBJECT_PART);  // the forged cache, as any read through it sees

  const uint32_t ulReads = token.m_ulReads;
  ASSERT_TRUE(volume->ReloadFromCard());
  EXPECT_GT(token.m_ulReads, ulReads);
  ASSERT_TRUE(volume->GetFileAttribute(5, &ucAttribute));
  EXPECT_EQ(ucAttribute, FAT8_ATTR_OBJECT_INDEX);
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 0, static_cast<uint32_t>(forgedDirectory.size())),
            card.contents.at(0));

  std::vector<uint8_t> bytes;
  volume->SetReadPastCache(true);
  ASSERT_TRUE(LoadFile(volume, 5, &bytes));
  volume->SetReadPastCache(false);
  EXPECT_EQ(bytes, Pattern(5, 40));
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 5, 40), Pattern(5, 40));
}

// A change plans its writes, deletions and frees from the held directory:
// one the daemon's cache gave, which any client of the daemon can write, is
// read from the card first. Each forgery of the cached directory (of the
// card's length), then each change: the change does what it was asked on
// the card, every other file stays whole, and the volume stays sound.
TEST_F(Fat8Volume, AChangeWritesFromTheCardsDirectoryWhateverTheCacheShows) {
  struct Forgery {
    const char* what;
    std::function<void(std::vector<FAT8_DIR_ENTRY>&)> forge;
  };
  const Forgery forgeries[] = {
      {"later files' first clusters moved onto free clusters",
       [](std::vector<FAT8_DIR_ENTRY>& e) {
         for (size_t i = 4; i < e.size(); ++i) e[i].ucFirstCluster = static_cast<uint8_t>(200 + i);
       }},
      {"every first cluster and size shifted",
       [](std::vector<FAT8_DIR_ENTRY>& e) {
         for (size_t i = 1; i < e.size(); ++i) {
           e[i].ucFirstCluster = static_cast<uint8_t>(e[i].ucFirstCluster + 37);
           e[i].usSize = static_cast<uint16_t>(e[i].usSize + 100);
         }
       }},
      {"ids and attributes swapped",
       [](std::vector<FAT8_DIR_ENTRY>& e) {
         std::swap(e[2].ucFileId, e[5].ucFileId);
         for (size_t i = 1; i < e.size(); ++i) e[i].ucAttribute = FAT8_ATTR_PLAIN;
       }},
  };
  struct Change {
    const char* what;
    std::function<bool(CFAT8Volume*)> step;
    uint8_t ucChanged;  // the file the change is about
  };
  const Change changes[] = {
      {"deleting file 3", [](CFAT8Volume* v) { return v->DeleteFile(3); }, 3},
      {"rewriting file 4 longer", [](CFAT8Volume* v) { return SaveFile(v, 4, FAT8_ATTR_OBJECT_PART, Pattern(44, 90)); },
       4},
      {"creating files until the directory grows",
       [](CFAT8Volume* v) {
         for (uint8_t id = 20; id < 26; ++id)
           if (!SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Pattern(id, 20))) return false;
         return true;
       },
       20},
  };
  for (uint8_t id = 2; id <= 7; ++id) ASSERT_TRUE(SaveFile(volume, id, FAT8_ATTR_OBJECT_PART, Pattern(id, 30 + id)));
  ASSERT_TRUE(volume->Unmount());
  const std::vector<uint8_t> prepared = Image();
  const Fat8Check card = CheckFat8Image(prepared);
  for (const Forgery& forgery : forgeries) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(forgery.what) + ", then " + change.what);
      Image() = prepared;
      token.ForgetCache();
      std::vector<FAT8_DIR_ENTRY> entries(card.contents.at(0).size() / sizeof(FAT8_DIR_ENTRY));
      std::memcpy(entries.data(), card.contents.at(0).data(), card.contents.at(0).size());
      forgery.forge(entries);
      const auto* pForged = reinterpret_cast<const uint8_t*>(entries.data());
      token.SetCacheEntry(REAL_FILE_PUBLIC, 0,
                          std::vector<uint8_t>(pForged, pForged + entries.size() * sizeof(FAT8_DIR_ENTRY)));

      volume->SetNeedsLoad();
      ASSERT_TRUE(volume->Mount(false));
      EXPECT_TRUE(change.step(volume));
      ASSERT_TRUE(volume->Unmount());
      const Fat8Check after = CheckFat8Image(Image());
      EXPECT_TRUE(after.Sound()) << after.Describe();
      for (uint8_t id = 2; id <= 7; ++id) {
        if (id == change.ucChanged) continue;
        ASSERT_EQ(after.contents.count(id), 1u) << "file " << int{id} << " is gone";
        EXPECT_EQ(after.contents.at(id), Pattern(id, 30 + id)) << "file " << int{id};
      }
      if (change.ucChanged == 3) {
        EXPECT_EQ(after.contents.count(3), 0u);
      } else if (change.ucChanged == 4) {
        EXPECT_EQ(after.contents.at(4), Pattern(44, 90));
      } else {
        EXPECT_EQ(after.contents.at(25), Pattern(25, 20));
      }
    }
  }
}

TEST_F(Fat8Volume, WritesBackOnlyWhatChanged) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 20)));
  ASSERT_TRUE(volume->Unmount());
  uint32_t ulWrites = token.m_ulWrites;
  ASSERT_TRUE(volume->Mount(false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(LoadFile(volume, 5, &bytes));
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(token.m_ulWrites, ulWrites);

  // A mount without needs-load or force reads nothing; one marked reads
  // header and table (back to back: one read) and, from the cache, the
  // directory.
  uint32_t ulReads = token.m_ulReads;
  ASSERT_TRUE(volume->Mount(false));
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(token.m_ulReads, ulReads);
  volume->SetNeedsLoad();
  ASSERT_TRUE(volume->Mount(false));
  EXPECT_EQ(token.m_ulReads, ulReads + 1);
  ASSERT_TRUE(volume->DeleteFile(5));
  ASSERT_TRUE(volume->Unmount());
  EXPECT_GT(token.m_ulWrites, ulWrites);
  EXPECT_TRUE(CheckFat8Image(Image()).Clean());
}

// The directory grows into the cluster after its last, moving what lies
// there, so its k-th cluster is cluster k and any 224 of its bytes are one
// card write.
TEST_F(Fat8Volume, TheDirectoryStaysContiguous) {
  for (uint8_t id = 1; id <= 6; ++id) ASSERT_TRUE(SaveFile(volume, id, 0, Pattern(id, 20)));
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(Fat(0), 1);
  EXPECT_EQ(Fat(1), 2);
  EXPECT_EQ(Fat(2), FAT8_END_OF_CHAIN);
  const Fat8Check check = CheckFat8Image(Image());
  EXPECT_TRUE(check.Clean()) << check.Describe();
  for (uint8_t id = 1; id <= 6; ++id) EXPECT_EQ(check.contents.at(id), Pattern(id, 20)) << int{id};
  ASSERT_TRUE(volume->Mount(false));
}

// The PIN-state and idle-timeout bytes go to the token alone and at once;
// counters held for the write-back are not committed with them.
TEST_F(Fat8Volume, HeaderBytesAreWrittenAloneAndKeptWhenTheWriteFails) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 40)));
  const std::vector<uint8_t> before(Image().begin(), Image().begin() + 16);
  ASSERT_TRUE(volume->SetPinFlags(0x12));
  ASSERT_TRUE(volume->SetIdleTimeout(15));
  std::vector<uint8_t> expected = before;
  expected[11] = 0x12;
  expected[12] = 15;
  EXPECT_EQ(std::vector<uint8_t>(Image().begin(), Image().begin() + 16), expected);

  token.FailWrite(1, false);
  EXPECT_FALSE(volume->SetPinFlags(0x01));
  token.FailWrite(1, false);
  EXPECT_FALSE(volume->SetIdleTimeout(30));
  EXPECT_EQ(volume->GetPinFlags(), 0x12);
  EXPECT_EQ(volume->GetIdleTimeout(), 15);
  token.FailWrite(0, false);
  ASSERT_TRUE(volume->Unmount());
  EXPECT_EQ(Image()[11], 0x12);
  EXPECT_EQ(Image()[12], 15);
  EXPECT_TRUE(CheckFat8Image(Image()).Clean());
}

// Bad links in a chain make the operation fail without a hang and without
// changing anything; the volume still mounts.
TEST_F(Fat8Volume, RefusesBrokenChains) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 48)));  // clusters 1 -> 2 -> 3
  ASSERT_TRUE(SaveFile(volume, 6, 0, Pattern(6, 16)));  // cluster 4
  ASSERT_TRUE(volume->Unmount());
  const std::vector<uint8_t> good = Image();
  struct Case {
    const char* what;
    uint8_t ucCluster, ucLink;
  };
  const Case cases[] = {
      {"loop", 2, 1}, {"link past the count", 2, 255 - 0}, {"free mark inside", 2, 0}, {"end too early", 1, 0xFF},
      {"into the directory", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image() = good;
    Image()[16 + c.ucCluster] = c.ucLink;
    token.ForgetCache();
    CFAT8FileSystem other;
    CFAT8Volume* pVolume = other.OpenVolume(&pub);
    ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(LoadFile(pVolume, 5, &bytes));
    EXPECT_FALSE(pVolume->DeleteFile(5));
    CFAT8File* pFile = pVolume->CreateFile(FAT8_OPEN_EXISTING, 5, 0);
    ASSERT_NE(pFile, nullptr);
    EXPECT_FALSE(pFile->Rewrite(Pattern(7, 16).data(), 16));
    EXPECT_FALSE(pFile->Rewrite(Pattern(7, 64).data(), 64));
    pFile->Close();
    ASSERT_TRUE(LoadFile(pVolume, 6, &bytes));
    EXPECT_EQ(bytes, Pattern(6, 16));
    ASSERT_TRUE(pVolume->Unmount());
    EXPECT_EQ(token.m_ulOutOfRange, 0u);
  }
  // A volume whose table marks cluster 0 free, or whose directory is empty,
  // is not mounted; odd entries past the cluster count do not matter.
  for (const auto& [offset, value, mounts] :
       std::vector<std::tuple<size_t, uint8_t, bool>>{{16, 0, false}, {10, 0, false}, {16 + 255, 7, true}}) {
    Image() = good;
    Image()[offset] = value;
    CFAT8FileSystem other;
    CFAT8Volume* pVolume = other.OpenVolume(&pub);
    ASSERT_NE(pVolume, nullptr);
    EXPECT_EQ(pVolume->Mount(false), mounts) << offset;
  }
}

// A damaged table whose chain of one file runs on into another file's
// cluster, cross-linked or into a cluster marked free that a later file
// took: deleting or rewriting the one file frees (and on the private volume
// zeroes) nothing of the other, which stays whole.
TEST(Fat8DamagedChains, AChangeFreesNothingAnotherFileStillReaches) {
  for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    for (const bool bTakenSince : {false, true}) {
      for (const bool bDelete : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "real file " << int{ucIndex} << (bTakenSince ? ", taken since" : ", cross-linked")
                     << (bDelete ? ", deletion" : ", rewrite"));
        CMemoryToken token = FormattedToken();
        std::vector<uint8_t>& image = token.File(ucIndex);
        // Three files, so that the directory has room for a fourth.
        FAT8_DIR_ENTRY five{}, six{};
        ASSERT_TRUE(Bracket(
            token,
            [&](CFAT8Volume* v) {
              return SaveFile(v, 5, FAT8_ATTR_OBJECT_PART, Pattern(5, 48)) &&
                     SaveFile(v, 6, FAT8_ATTR_OBJECT_PART, Pattern(6, 16)) &&
                     SaveFile(v, 8, FAT8_ATTR_OBJECT_PART, Pattern(8, 16)) && v->GetDirEntry(5, &five) &&
                     v->GetDirEntry(6, &six);
            },
            ucIndex));
        uint8_t ucLast = five.ucFirstCluster;
        while (image[FAT8_FAT_OFFSET + ucLast] != FAT8_END_OF_CHAIN) ucLast = image[FAT8_FAT_OFFSET + ucLast];
        uint8_t ucFree = 1;
        while (image[FAT8_FAT_OFFSET + ucFree] != FAT8_FREE) ++ucFree;
        // File 5's last cluster links on: into file 6's cluster, or into the
        // lowest free cluster, which file 7 took. (A table that links a chain
        // into a cluster it marks free keeps that cluster from every change
        // here: another writer took it.)
        const uint8_t ucOther = bTakenSince ? 7 : 6;
        const uint8_t ucShared = bTakenSince ? ucFree : six.ucFirstCluster;
        if (bTakenSince) {
          FAT8_DIR_ENTRY seven{};
          ASSERT_TRUE(Bracket(
              token,
              [&](CFAT8Volume* v) {
                return SaveFile(v, 7, FAT8_ATTR_OBJECT_PART, Pattern(7, 16)) && v->GetDirEntry(7, &seven);
              },
              ucIndex));
          ASSERT_EQ(seven.ucFirstCluster, ucShared);
        }
        image[FAT8_FAT_OFFSET + ucLast] = ucShared;
        token.ForgetCache();
        ASSERT_TRUE(Bracket(
            token,
            [&](CFAT8Volume* v) {
              return bDelete ? v->DeleteFile(5) : SaveFile(v, 5, FAT8_ATTR_OBJECT_PART, Pattern(9, 64));
            },
            ucIndex));
        EXPECT_NE(image[FAT8_FAT_OFFSET + ucShared], FAT8_FREE);
        // Neither the bytes on the card nor the next file to come take it.
        for (const uint8_t ucNext : {10, 11}) {
          token.ForgetCache();
          std::vector<uint8_t> bytes;
          EXPECT_TRUE(Bracket(
              token, [&](CFAT8Volume* v) { return LoadFile(v, ucOther, &bytes); }, ucIndex));
          EXPECT_EQ(bytes, Pattern(ucOther, 16));
          ASSERT_TRUE(Bracket(
              token, [&](CFAT8Volume* v) { return SaveFile(v, ucNext, FAT8_ATTR_OBJECT_PART, Pattern(ucNext, 160)); },
              ucIndex));
        }
      }
    }
  }
}

// A rewrite without room for a second copy fails with nothing changed: it
// never falls back to rewriting in place. A header whose free count is off
// does not mislead: the count comes from the table.
TEST_F(Fat8Volume, ARewriteWithoutRoomForASecondCopyChangesNothing) {
  ASSERT_TRUE(SaveFile(volume, 2, 0, Pattern(2, 250 * 16)));  // clusters 1..250
  ASSERT_TRUE(SaveFile(volume, 3, 0, Pattern(3, 32)));        // 251, 252
  ASSERT_TRUE(volume->Unmount());
  Image()[9] = 10;  // the header counts more free clusters than there are
  const std::vector<uint8_t> before = Image();
  CFAT8FileSystem other;
  CFAT8Volume* pVolume = other.OpenVolume(&pub);
  ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  uint16_t usFree = 0;
  ASSERT_TRUE(pVolume->GetFreeSpace(&usFree));
  EXPECT_EQ(usFree, 2 * 16);
  const uint32_t ulWrites = token.m_ulWrites;
  CFAT8File* pFile = pVolume->CreateFile(FAT8_OPEN_EXISTING, 3, 0);
  ASSERT_NE(pFile, nullptr);
  EXPECT_FALSE(pFile->Rewrite(Pattern(9, 48).data(), 48));
  EXPECT_EQ(pVolume->LastOutcome(), Fat8Outcome::kNoRoom);
  EXPECT_EQ(pFile->GetSize(), 32);
  pFile->Close();
  pFile = pVolume->CreateFile(FAT8_OPEN_EXISTING, 2, 0);
  ASSERT_NE(pFile, nullptr);
  EXPECT_FALSE(pFile->Rewrite(Pattern(9, 250 * 16).data(), 250 * 16));
  pFile->Close();
  EXPECT_EQ(token.m_ulWrites, ulWrites);
  ASSERT_TRUE(pVolume->Unmount());
  std::vector<uint8_t> expected = before;
  expected[9] = 2;  // the unmount writes the counted free clusters
  EXPECT_EQ(Image(), expected);
}

// The write-back of the volume that was current lands in its own data file:
// the switch comes before the next file is selected.
TEST_F(Fat8Volume, WritesBackIntoItsOwnDataFileWhenAnotherVolumeOpens) {
  ASSERT_NE(fs.FormatVolume(&pri), nullptr);
  volume = fs.OpenVolume(&pub);
  ASSERT_TRUE(volume != nullptr && volume->Mount(false));
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 40)));
  const std::vector<uint8_t> privateBefore = token.File(REAL_FILE_PRIVATE);
  CFAT8Volume* pPrivate = fs.OpenVolume(&pri);
  ASSERT_NE(pPrivate, nullptr);
  EXPECT_FALSE(volume->IsMounted());
  EXPECT_EQ(token.File(REAL_FILE_PRIVATE), privateBefore);
  EXPECT_TRUE(CheckFat8Image(Image()).contents.count(5));

  ASSERT_TRUE(pPrivate->Mount(false));
  ASSERT_TRUE(SaveFile(pPrivate, 6, 0, Pattern(6, 40)));
  const std::vector<uint8_t> publicBefore = Image();
  // Reformatting the public volume writes the dirty private one back first,
  // into the private data file.
  ASSERT_NE(fs.FormatVolume(&pub), nullptr);
  EXPECT_TRUE(CheckFat8Image(token.File(REAL_FILE_PRIVATE)).contents.count(6));
  EXPECT_FALSE(token.HasCacheEntry(REAL_FILE_PRIVATE, 6));
}

TEST_F(Fat8Volume, FormattingTheCurrentVolumeWritesNothingBack) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 40)));
  const uint32_t ulWrites = token.m_ulWrites;
  CFAT8Volume* pFresh = fs.FormatVolume(&pub);
  ASSERT_NE(pFresh, nullptr);
  EXPECT_EQ(token.m_ulWrites, ulWrites + 4);  // header, table (two card writes), directory
  ASSERT_TRUE(pFresh->Mount(false));
  EXPECT_FALSE(pFresh->FileExists(5));
  EXPECT_EQ(fs.GetCurrentVolume(), pFresh);
}

// A change whose card write fails leaves the held state to be read from
// the card again; a discarded volume reads it at its next mount.
TEST_F(Fat8Volume, AFailedChangeReadsTheCardAgain) {
  ASSERT_TRUE(SaveFile(volume, 5, 0, Pattern(5, 40)));
  token.FailWrite(1, false);
  EXPECT_EQ(volume->CreateFile(FAT8_CREATE_NEW, 6, 0), nullptr);
  EXPECT_EQ(volume->LastOutcome(), Fat8Outcome::kNotCommitted);
  EXPECT_FALSE(volume->FileExists(6));
  token.FailWrite(2, false, CMemoryToken::WriteStage::kStatus);  // the header: the commit
  EXPECT_EQ(volume->CreateFile(FAT8_CREATE_NEW, 6, 0), nullptr);
  EXPECT_EQ(volume->LastOutcome(), Fat8Outcome::kCommitUnknown);
  EXPECT_TRUE(volume->FileExists(6)) << "the header landed: read back from the card";
  token.FailWrite(0, false);
  volume->Discard();
  EXPECT_FALSE(volume->IsMounted());
  EXPECT_EQ(fs.GetCurrentVolume(), nullptr);
  ASSERT_TRUE(volume->Mount(false));
  EXPECT_TRUE(volume->FileExists(5));
  EXPECT_TRUE(volume->FileExists(6));
  EXPECT_TRUE(CheckFat8Image(Image()).Clean());
}

}  // namespace
