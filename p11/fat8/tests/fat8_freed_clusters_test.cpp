// The private volume's files hold key material: the clusters a committed
// change frees from content no longer live are overwritten with zeros right
// after its commit, before the table frees them, and formatting zeroes the
// data area past cluster 0. The public volume is left as it is. A zeroing
// cut short keeps the change's outcome and its clusters used for the next
// load's collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_dead_content.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = CMemoryToken::WriteStage;

constexpr uint32_t kFileSize = 4368;  // 255 clusters of 16 bytes
// The last file: on a full volume with a spread directory, the one that
// holds every cluster left.
constexpr uint8_t kSecretId = 8;

// Files 1 to 8 on the volume, the secret one among them.
bool SecretAmongOthers(CMemoryToken& token, uint8_t ucIndex) {
  return Bracket(
      token,
      [](CFAT8Volume* v) {
        for (uint8_t id = 1; id <= kSecretId; ++id) {
          if (!SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Secret(id, id == kSecretId ? 300 : 40 + id))) return false;
        }
        return true;
      },
      ucIndex);
}

struct Change {
  const char* name;
  std::function<bool(CMemoryToken&, uint8_t)> prepare;
  std::function<bool(CFAT8Volume*)> step;
  // What the secret file holds afterwards; absent when deleted.
  bool bKept;
  Bytes after;
  // The zeroing is the change's last card writes. A deletion from a full
  // volume frees the file's clusters first, to make room for moving the
  // directory: its zeroing comes before the rest of the deletion.
  bool bZeroingLast;
};

const Change kChanges[] = {
    {"deletion", SecretAmongOthers, [](CFAT8Volume* v) { return v->DeleteFile(kSecretId); }, false, {}, true},
    {"rewrite to new clusters", SecretAmongOthers,
     [](CFAT8Volume* v) { return SaveFile(v, kSecretId, FAT8_ATTR_OBJECT_PART, Secret(99, 120)); }, true,
     Secret(99, 120), true},
    {"truncation", SecretAmongOthers,
     [](CFAT8Volume* v) {
       CFAT8File* pFile = v->CreateFile(FAT8_TRUNCATE_EXISTING, kSecretId, 0);
       return pFile != nullptr && pFile->Close();
     },
     true, {}, true},
    {"deletion from a full volume whose directory is spread",
     [](CMemoryToken& token, uint8_t ucIndex) { return Fragmented(token, true, ucIndex, Secret); },
     [](CFAT8Volume* v) { return v->DeleteFile(kSecretId); }, false, {}, false},
};

// The step on that volume of a prepared token; the outcome it reported.
bool Apply(CMemoryToken& token, uint8_t ucIndex, const Change& change, Fat8Outcome* pOutcome) {
  return Bracket(
      token,
      [&](CFAT8Volume* v) {
        const bool bOk = change.step(v);
        *pOutcome = v->LastOutcome();
        return bOk;
      },
      ucIndex);
}

// The files afterwards: the secret one as the change leaves it, the others
// as they were.
void ExpectChanged(const Change& change, const Fat8Check& before, const Fat8Check& after) {
  ASSERT_TRUE(after.Sound()) << after.Describe();
  for (const auto& [id, bytes] : before.contents) {
    if (id == 0) continue;
    const auto found = after.contents.find(id);
    if (id != kSecretId) {
      EXPECT_TRUE(found != after.contents.end() && found->second == bytes) << "file " << int{id} << " changed";
    } else if (change.bKept) {
      EXPECT_TRUE(found != after.contents.end() && found->second == change.after) << "the new content";
    } else {
      EXPECT_TRUE(found == after.contents.end()) << "the deleted file is listed";
    }
  }
}

TEST(Fat8FreedClusters, APrivateVolumeKeepsNoRunOfWhatACommitFreedAndAPublicOneIsLeftAsItIs) {
  for (const Change& change : kChanges) {
    for (const uint8_t ucIndex : {REAL_FILE_PRIVATE, REAL_FILE_PUBLIC}) {
      SCOPED_TRACE(testing::Message() << change.name << " on real file " << int{ucIndex});
      CMemoryToken token = FormattedToken();
      ASSERT_TRUE(change.prepare(token, ucIndex));
      const Bytes secret = CheckFat8Image(token.File(ucIndex)).contents.at(kSecretId);
      ASSERT_TRUE(HoldsRunOf(token.File(ucIndex), secret));
      const Fat8Check before = CheckFat8Image(token.File(ucIndex));

      Fat8Outcome outcome = Fat8Outcome::kNotCommitted;
      EXPECT_TRUE(Apply(token, ucIndex, change, &outcome));
      EXPECT_EQ(outcome, Fat8Outcome::kCommitted);
      ExpectChanged(change, before, CheckFat8Image(token.File(ucIndex)));
      EXPECT_EQ(CheckFat8Image(token.File(ucIndex)).ulLeaked, 0u);
      EXPECT_EQ(HoldsRunOf(token.File(ucIndex), secret), ucIndex == REAL_FILE_PUBLIC);
    }
  }
}

// The zeroing writes come after the commit, before the table frees what
// they zeroed: each one failing, before or after it lands, with the token
// staying or pulled, leaves the change committed and its answer true, and no
// cluster marked free with a run of the secret. What the failure kept used,
// the next load's collection zeroes and frees.
TEST(Fat8FreedClusters, AZeroingCutShortKeepsTheCommitAndLeavesItsClustersToTheCollection) {
  for (const Change& change : kChanges) {
    if (!change.bZeroingLast) continue;
    SCOPED_TRACE(change.name);
    uint32_t ulWrites[2] = {};
    CMemoryToken prepared[2] = {FormattedToken(), FormattedToken()};
    for (int v = 0; v < 2; ++v) {
      const uint8_t ucIndex = v == 0 ? REAL_FILE_PUBLIC : REAL_FILE_PRIVATE;
      ASSERT_TRUE(change.prepare(prepared[v], ucIndex));
      CMemoryToken clean = prepared[v];
      const uint32_t ulFirst = clean.m_ulWrites;
      Fat8Outcome outcome = Fat8Outcome::kNotCommitted;
      ASSERT_TRUE(Apply(clean, ucIndex, change, &outcome));
      ulWrites[v] = clean.m_ulWrites - ulFirst;
    }
    ASSERT_GT(ulWrites[1], ulWrites[0]);
    const Fat8Check before = CheckFat8Image(prepared[1].File(REAL_FILE_PRIVATE));
    for (uint32_t k = ulWrites[0] + 1; k <= ulWrites[1]; ++k) {
      for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
        for (const bool bPull : {false, true}) {
          SCOPED_TRACE(testing::Message() << "card write " << k << " of " << ulWrites[1] << " failing "
                                          << (stage == Stage::kSend ? "before" : "after") << " it lands"
                                          << (bPull ? ", the token pulled" : ""));
          CMemoryToken token = prepared[1];
          token.FailWrite(k, bPull, stage);
          Fat8Outcome outcome = Fat8Outcome::kNotCommitted;
          EXPECT_TRUE(Apply(token, REAL_FILE_PRIVATE, change, &outcome));
          EXPECT_EQ(outcome, Fat8Outcome::kCommitted);
          token.Reinsert();
          Bytes& image = token.File(REAL_FILE_PRIVATE);
          ExpectChanged(change, before, CheckFat8Image(image));
          ContentRuns secret;
          secret.Add(before.contents.at(kSecretId));
          EXPECT_EQ(RunInFreeClusters(image, secret), -1) << "a cluster was freed before its zeros landed";
          EXPECT_TRUE(Bracket(
              token, [](CFAT8Volume* v) { return v->FreeUnreachedClusters() == Fat8Outcome::kCommitted; },
              REAL_FILE_PRIVATE));
          ExpectChanged(change, before, CheckFat8Image(image));
          EXPECT_EQ(CheckFat8Image(image).ulLeaked, 0u);
          EXPECT_FALSE(HoldsRunOf(image, before.contents.at(kSecretId)));
        }
      }
    }
  }
}

TEST(Fat8FreedClusters, FormattingZeroesThePrivateDataAreaPastClusterZero) {
  for (const uint8_t ucIndex : {REAL_FILE_PRIVATE, REAL_FILE_PUBLIC}) {
    SCOPED_TRACE(testing::Message() << "real file " << int{ucIndex});
    CMemoryToken token = FormattedToken();
    ASSERT_TRUE(SecretAmongOthers(token, ucIndex));
    CMemoryRealFile file(token, ucIndex);
    CFAT8FileSystem fs;
    bool bReported = false;
    ASSERT_NE(fs.FormatVolume(&file, &bReported), nullptr);
    EXPECT_TRUE(bReported) << "the format tells of a zeroing that completed";
    const Bytes& image = token.File(ucIndex);
    const Fat8Check check = CheckFat8Image(image);
    EXPECT_TRUE(check.Clean()) << check.Describe();
    EXPECT_EQ(check.contents.size(), 1u) << "the directory alone";
    EXPECT_EQ(Bytes(image.begin() + FAT8_DATA_OFFSET, image.begin() + FAT8_DATA_OFFSET + 5), Bytes({0, 0, 5, 0, 0}));
    const bool bZeroed = std::all_of(image.begin() + FAT8_DATA_OFFSET + 16, image.end(), [](uint8_t b) { return b == 0; });
    EXPECT_EQ(bZeroed, ucIndex == REAL_FILE_PRIVATE);
  }
}

// Header, table (two card writes) and cluster 0 make the empty volume; the
// zeroing that follows is one module write of 19 card writes. Each of them
// failing (sent or not) leaves a usable empty volume, and the format tells
// that its zeroing did not complete; a format again zeroes everything.
TEST(Fat8FreedClusters, AFormatWhoseZeroingFailsSaysSoAndLeavesAnEmptyVolume) {
  constexpr uint32_t kFirstZeroing = 5, kZeroings = (kFileSize - FAT8_DATA_OFFSET - 16 + 223) / 224;
  for (uint32_t k = kFirstZeroing; k < kFirstZeroing + kZeroings; ++k) {
    for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
      SCOPED_TRACE(testing::Message() << "card write " << k << (stage == Stage::kSend ? " never sent" : " lost"));
      CMemoryToken token = FormattedToken();
      ASSERT_TRUE(SecretAmongOthers(token, REAL_FILE_PRIVATE));
      const Bytes secret = CheckFat8Image(token.File(REAL_FILE_PRIVATE)).contents.at(kSecretId);
      CMemoryRealFile file(token, REAL_FILE_PRIVATE);
      CFAT8FileSystem fs;
      token.FailWrite(k, false, stage);
      bool bZeroed = true;
      CFAT8Volume* pVolume = fs.FormatVolume(&file, &bZeroed);
      ASSERT_NE(pVolume, nullptr);
      EXPECT_FALSE(bZeroed);
      ASSERT_TRUE(pVolume->Mount(false));
      uint8_t ucFiles = 9;
      EXPECT_TRUE(pVolume->GetFileList(&ucFiles, nullptr));
      EXPECT_EQ(ucFiles, 0);
      EXPECT_TRUE(CheckFat8Image(token.File(REAL_FILE_PRIVATE)).Clean());
      if (k == kFirstZeroing && stage == Stage::kSend) {
        EXPECT_TRUE(HoldsRunOf(token.File(REAL_FILE_PRIVATE), secret)) << "the fault did not hit the zeroing";
      }

      ASSERT_NE(fs.FormatVolume(&file, &bZeroed), nullptr);
      EXPECT_TRUE(bZeroed);
      EXPECT_FALSE(HoldsRunOf(token.File(REAL_FILE_PRIVATE), secret));
    }
  }
}

}  // namespace
