// Clusters the allocation table marks used that no chain reaches, left by
// changes cut short after their commit: FreeUnreachedClusters frees them, on
// the private volume only after zeros landed on them, and never a cluster a
// chain reaches; nothing at all where a chain does not walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = CMemoryToken::WriteStage;

constexpr uint32_t kClusterSize = 16;  // of FormattedToken's volumes

Bytes Cluster(const Bytes& image, uint8_t ucCluster) {
  const auto at = image.begin() + FAT8_DATA_OFFSET + ucCluster * kClusterSize;
  return Bytes(at, at + kClusterSize);
}

// Files 1 to 6 of sizes that span several clusters.
bool SixFiles(CMemoryToken& token, uint8_t ucIndex) {
  return Bracket(
      token,
      [](CFAT8Volume* v) {
        for (uint8_t id = 1; id <= 6; ++id) {
          if (!SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Pattern(id, 30 + id * 11))) return false;
        }
        return true;
      },
      ucIndex);
}

// One collection in a bracket of its own; its outcome.
Fat8Outcome Collect(CMemoryToken& token, uint8_t ucIndex) {
  Fat8Outcome outcome = Fat8Outcome::kNotCommitted;
  Bracket(
      token,
      [&](CFAT8Volume* v) {
        outcome = v->FreeUnreachedClusters();
        EXPECT_EQ(v->LastOutcome(), outcome);
        return true;
      },
      ucIndex);
  return outcome;
}

// After a collection that committed: the volume sound with no cluster left
// unreached, every file as it was, and each cluster that was unreached free,
// holding zeros on the private volume and what it held on the public one. (A
// directory cluster a removal no longer needed stays where its free was cut
// short: the directory's chain reaches it.)
void ExpectCollected(const Bytes& before, const Bytes& after, uint8_t ucIndex) {
  const Fat8Check was = CheckFat8Image(before);
  const Fat8Check now = CheckFat8Image(after);
  EXPECT_TRUE(now.Sound()) << now.Describe();
  EXPECT_EQ(now.ulLeaked, 0u) << now.Describe();
  EXPECT_EQ(now.iFreeCountError, 0) << now.Describe();
  EXPECT_EQ(now.contents, was.contents) << "the files changed";
  for (const uint8_t c : was.leaked) {
    EXPECT_EQ(after[FAT8_FAT_OFFSET + c], FAT8_FREE) << "cluster " << int{c};
    const Bytes expected = ucIndex == REAL_FILE_PRIVATE ? Bytes(kClusterSize, 0) : Cluster(before, c);
    EXPECT_EQ(Cluster(after, c), expected) << "cluster " << int{c};
  }
}

struct Change {
  const char* name;
  std::function<bool(CFAT8Volume*)> step;
};

const Change kChanges[] = {
    {"deletion", [](CFAT8Volume* v) { return v->DeleteFile(3); }},
    {"rewrite to new clusters", [](CFAT8Volume* v) { return SaveFile(v, 4, FAT8_ATTR_OBJECT_PART, Pattern(9, 70)); }},
    {"truncation",
     [](CFAT8Volume* v) {
       CFAT8File* pFile = v->CreateFile(FAT8_TRUNCATE_EXISTING, 5, 0);
       return pFile != nullptr && pFile->Close();
     }},
    {"a new file written", [](CFAT8Volume* v) { return SaveFile(v, 9, FAT8_ATTR_OBJECT_PART, Pattern(7, 90)); }},
};

// Each change cut short at each of its card writes, the token pulled right
// after the card ran it or before: whatever clusters that leaves used and
// unreached, the next collection frees them and leaves every file whole.
TEST(Fat8UnreachedClusters, WhatChangesCutShortLeaveUsedAndUnreachedIsFreedAndOnThePrivateVolumeZeroed) {
  uint32_t ulLeavingClusters = 0;
  for (const Change& change : kChanges) {
    for (const uint8_t ucIndex : {REAL_FILE_PRIVATE, REAL_FILE_PUBLIC}) {
      CMemoryToken prepared = FormattedToken();
      ASSERT_TRUE(SixFiles(prepared, ucIndex));
      CMemoryToken counting = prepared;
      const uint32_t ulFirst = counting.m_ulWrites;
      ASSERT_TRUE(Bracket(counting, change.step, ucIndex)) << change.name;
      const uint32_t ulWrites = counting.m_ulWrites - ulFirst;
      for (uint32_t k = 1; k <= ulWrites; ++k) {
        for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
          SCOPED_TRACE(testing::Message() << change.name << " on real file " << int{ucIndex} << ", card write " << k
                                          << (stage == Stage::kSend ? " never sent" : " run, its answer lost"));
          CMemoryToken token = prepared;
          token.FailWrite(k, true, stage);
          Bracket(token, change.step, ucIndex);
          token.Reinsert();
          const Bytes before = token.File(ucIndex);
          if (CheckFat8Image(before).ulLeaked != 0) ++ulLeavingClusters;
          EXPECT_EQ(Collect(token, ucIndex), Fat8Outcome::kCommitted);
          ExpectCollected(before, token.File(ucIndex), ucIndex);
        }
      }
    }
  }
  EXPECT_GT(ulLeavingClusters, 0u) << "no interruption left a cluster used and unreached";
}

// Where nothing is unreached the collection costs no card access; where a
// chain does not walk, it changes nothing; an empty file whose first-cluster
// byte names a chain keeps that chain.
TEST(Fat8UnreachedClusters, NothingIsTakenThatAChainMayStillReach) {
  CMemoryToken token = FormattedToken();
  ASSERT_TRUE(SixFiles(token, REAL_FILE_PRIVATE));
  ASSERT_TRUE(Bracket(
      token,
      [&](CFAT8Volume* v) {
        const uint32_t ulReads = token.m_ulReads, ulWrites = token.m_ulWrites;
        EXPECT_EQ(v->FreeUnreachedClusters(), Fat8Outcome::kCommitted);
        EXPECT_EQ(token.m_ulReads, ulReads);
        EXPECT_EQ(token.m_ulWrites, ulWrites);
        return true;
      },
      REAL_FILE_PRIVATE));

  Bytes& image = token.File(REAL_FILE_PRIVATE);
  const uint8_t ucLeaked = 200;
  image[FAT8_FAT_OFFSET + ucLeaked] = FAT8_END_OF_CHAIN;
  --image[offsetof(FAT8_HEADER, ucFreeCount)];
  std::memset(&image[FAT8_DATA_OFFSET + ucLeaked * kClusterSize], 0x5A, kClusterSize);
  const Bytes leaking = image;

  // File 2's chain made to end on a free cluster.
  const Fat8Check check = CheckFat8Image(image);
  ASSERT_EQ(check.leaked, Bytes{ucLeaked});
  FAT8_DIR_ENTRY entry{};
  std::memcpy(&entry, check.contents.at(0).data() + 2 * sizeof entry, sizeof entry);
  ASSERT_EQ(entry.ucFileId, 2);
  image[FAT8_FAT_OFFSET + entry.ucFirstCluster] = 250;
  const Bytes broken = image;
  EXPECT_EQ(Collect(token, REAL_FILE_PRIVATE), Fat8Outcome::kNotCommitted);
  EXPECT_EQ(image, broken) << "a volume with a broken chain was changed";

  // File 6 listed empty while its first-cluster byte still names its chain.
  image = leaking;
  std::memcpy(&entry, check.contents.at(0).data() + 6 * sizeof entry, sizeof entry);
  ASSERT_EQ(entry.ucFileId, 6);
  const size_t sizeAt = FAT8_DATA_OFFSET + 6 * sizeof entry + offsetof(FAT8_DIR_ENTRY, usSize);
  image[sizeAt] = 0;
  image[sizeAt + 1] = 0;
  token.ForgetCache();
  const std::set<uint8_t> named = {entry.ucFirstCluster, image[FAT8_FAT_OFFSET + entry.ucFirstCluster]};
  EXPECT_EQ(Collect(token, REAL_FILE_PRIVATE), Fat8Outcome::kCommitted);
  EXPECT_EQ(image[FAT8_FAT_OFFSET + ucLeaked], FAT8_FREE);
  for (const uint8_t c : named) {
    EXPECT_NE(image[FAT8_FAT_OFFSET + c], FAT8_FREE) << "cluster " << int{c} << " of the empty file's chain";
    EXPECT_EQ(Cluster(image, c), Cluster(leaking, c));
  }
}

// A table that marks free a cluster a file's chain still reaches (its first
// cluster, or the one a link of its chain names) broke that file: it cannot
// be read, and no change may take the cluster, neither for a new chain, nor
// for a cluster moved aside, nor for the directory's growth. Each change
// succeeds elsewhere or finds no room; the cluster keeps its bytes.
TEST(Fat8UnreachedClusters, AClusterTheTableFreedUnderABrokenChainIsNeverTaken) {
  const Change kTaking[] = {
      {"a new file written", [](CFAT8Volume* v) { return SaveFile(v, 9, FAT8_ATTR_OBJECT_PART, Pattern(7, 90)); }},
      {"a rewrite to new clusters",
       [](CFAT8Volume* v) { return SaveFile(v, 4, FAT8_ATTR_OBJECT_PART, Pattern(9, 70)); }},
      {"the directory grown over the files",
       [](CFAT8Volume* v) {
         for (uint8_t id = 10; id < 40; ++id) SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Pattern(id, 1));
         return true;
       }},
  };
  for (const uint8_t ucIndex : {REAL_FILE_PRIVATE, REAL_FILE_PUBLIC}) {
    CMemoryToken prepared = FormattedToken();
    ASSERT_TRUE(SixFiles(prepared, ucIndex));
    const Fat8Check check = CheckFat8Image(prepared.File(ucIndex));
    FAT8_DIR_ENTRY entry{};
    std::memcpy(&entry, check.contents.at(0).data() + 1 * sizeof entry, sizeof entry);
    ASSERT_EQ(entry.ucFileId, 1);
    const uint8_t ucSecond = prepared.File(ucIndex)[FAT8_FAT_OFFSET + entry.ucFirstCluster];
    for (const uint8_t ucBroken : {entry.ucFirstCluster, ucSecond}) {
      for (const Change& change : kTaking) {
        SCOPED_TRACE(testing::Message() << change.name << " on real file " << int{ucIndex} << ", cluster "
                                        << int{ucBroken} << " of file 1 marked free");
        CMemoryToken token = prepared;
        Bytes& image = token.File(ucIndex);
        image[FAT8_FAT_OFFSET + ucBroken] = FAT8_FREE;
        token.ForgetCache();
        const Bytes kept = Cluster(image, ucBroken);
        Bracket(token, change.step, ucIndex);
        EXPECT_EQ(Cluster(token.File(ucIndex), ucBroken), kept);
        EXPECT_EQ(token.File(ucIndex)[FAT8_FAT_OFFSET + ucBroken], FAT8_FREE) << "the cluster was taken";
      }
    }
  }
}

// The zeros go out before the table frees anything: each zeroing card write
// failing (sent or not, the token staying or pulled) leaves every cluster
// used, and the next collection zeroes and frees them. The table write
// failing leaves a sound volume that the next collection finishes.
TEST(Fat8UnreachedClusters, ClustersStayUsedUntilTheirZerosLanded) {
  CMemoryToken prepared = FormattedToken();
  ASSERT_TRUE(SixFiles(prepared, REAL_FILE_PRIVATE));
  Bytes& image = prepared.File(REAL_FILE_PRIVATE);
  // Two runs of unreached clusters: two zeroing writes, then the table's.
  for (const uint8_t c : {100, 101, 102, 240}) {
    image[FAT8_FAT_OFFSET + c] = c == 102 || c == 240 ? FAT8_END_OF_CHAIN : c + 1;
    std::memset(&image[FAT8_DATA_OFFSET + c * kClusterSize], c, kClusterSize);
  }
  const Bytes before = image;
  CMemoryToken counting = prepared;
  const uint32_t ulFirst = counting.m_ulWrites;
  ASSERT_EQ(Collect(counting, REAL_FILE_PRIVATE), Fat8Outcome::kCommitted);
  ExpectCollected(before, counting.File(REAL_FILE_PRIVATE), REAL_FILE_PRIVATE);
  const uint32_t ulWrites = counting.m_ulWrites - ulFirst;
  ASSERT_EQ(ulWrites, 3u) << "two runs of zeros, then the table";

  for (uint32_t k = 1; k <= ulWrites; ++k) {
    for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
      for (const bool bPull : {false, true}) {
        SCOPED_TRACE(testing::Message() << "card write " << k << (stage == Stage::kSend ? " never sent" : " lost")
                                        << (bPull ? ", the token pulled" : ""));
        CMemoryToken token = prepared;
        token.FailWrite(k, bPull, stage);
        const Fat8Outcome outcome = Collect(token, REAL_FILE_PRIVATE);
        EXPECT_EQ(outcome, k <= 2 ? Fat8Outcome::kNotCommitted : Fat8Outcome::kCommitUnknown);
        token.Reinsert();
        const Fat8Check check = CheckFat8Image(token.File(REAL_FILE_PRIVATE));
        EXPECT_TRUE(check.Sound()) << check.Describe();
        EXPECT_EQ(check.contents, CheckFat8Image(before).contents);
        if (k <= 2) {
          EXPECT_EQ(check.leaked, CheckFat8Image(before).leaked) << "a cluster freed before its zeros";
        }
        EXPECT_EQ(Collect(token, REAL_FILE_PRIVATE), Fat8Outcome::kCommitted);
        ExpectCollected(before, token.File(REAL_FILE_PRIVATE), REAL_FILE_PRIVATE);
      }
    }
  }
}

// Random volumes with random clusters marked used behind the module's back,
// linked among themselves, into live chains or ending at once: exactly those
// are freed, every file stays whole. Bounded by a count; the seed is printed.
TEST(Fat8UnreachedClusters, ASeededLoopFreesExactlyTheClustersNoChainReaches) {
  const uint32_t seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  std::mt19937 random(seed);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << round);
    const uint8_t ucIndex = round % 2 == 0 ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC;
    CMemoryToken token = FormattedToken();
    const int files = static_cast<int>(random() % 20);
    ASSERT_TRUE(Bracket(
        token,
        [&](CFAT8Volume* v) {
          for (int i = 0; i < files; ++i) {
            const auto id = static_cast<uint8_t>(2 + random() % 40);
            if (random() % 4 == 0 && v->FileExists(id)) {
              v->DeleteFile(id);
            } else {
              SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Pattern(static_cast<uint8_t>(random()), random() % 200));
            }
          }
          return true;
        },
        ucIndex));
    Bytes& image = token.File(ucIndex);
    std::vector<uint8_t> free;
    for (unsigned c = 1; c < 255; ++c)
      if (image[FAT8_FAT_OFFSET + c] == FAT8_FREE) free.push_back(static_cast<uint8_t>(c));
    std::shuffle(free.begin(), free.end(), random);
    free.resize(std::min<size_t>(free.size(), random() % 12));
    for (const uint8_t c : free) {
      const uint32_t pick = random() % 3;
      image[FAT8_FAT_OFFSET + c] = pick == 0 ? FAT8_END_OF_CHAIN : static_cast<uint8_t>(1 + random() % 254);
      for (uint32_t b = 0; b < kClusterSize; ++b) image[FAT8_DATA_OFFSET + c * kClusterSize + b] = 0xA0 | (b & 15);
    }
    token.ForgetCache();
    const Bytes before = image;
    const Bytes leaked = CheckFat8Image(before).leaked;
    ASSERT_EQ(std::set<uint8_t>(free.begin(), free.end()), std::set<uint8_t>(leaked.begin(), leaked.end()));
    EXPECT_EQ(Collect(token, ucIndex), Fat8Outcome::kCommitted);
    ExpectCollected(before, image, ucIndex);
  }
}

}  // namespace
