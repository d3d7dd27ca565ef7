// Volumes written by other software that follows the format's own
// allocation (CLowestFreeWriter): the directory grown into the lowest free
// cluster, spread among the files, and files running through the holes
// deletions left. The module makes such a directory contiguous before its
// first change, moving what lies in its way; every change it then makes must
// keep every other file whole, leave the table walking cleanly and, on the
// private volume, leave no copy of content outside the chain that holds it
// live, nor any byte of content it replaced or deleted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_dead_content.h"
#include "p11/fat8/tests/fat8_lowest_free_writer.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"
#include "tests/support/printed_seed.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileSize = 4368;  // 255 clusters of 16 bytes: three entries a cluster
constexpr uint32_t kClusterSize = 16;
// The id of a plain file that takes every free cluster of a full volume.
constexpr uint8_t kFillerId = 200;

// Content of which no 8-byte run turns up by chance in another's.
Bytes Secret(std::mt19937& random, size_t size) {
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() >> 24);
  return bytes;
}

// The files that read back other than they should, or not at all.
std::string Differences(const std::map<uint8_t, Bytes>& found, const std::map<uint8_t, Bytes>& expected) {
  std::string text;
  for (const auto& [ucId, bytes] : expected) {
    if (found.count(ucId) == 0)
      text += "file " + std::to_string(ucId) + " is missing; ";
    else if (found.at(ucId) != bytes)
      text += "file " + std::to_string(ucId) + " reads " + std::to_string(found.at(ucId).size()) + " other bytes; ";
  }
  for (const auto& [ucId, bytes] : found)
    if (expected.count(ucId) == 0) text += "file " + std::to_string(ucId) + " should not be there; ";
  return text;
}

size_t ClustersFor(size_t size) { return (size + kClusterSize - 1) / kClusterSize; }

// A token whose volume the writer fills, and what each file must hold.
struct Volume {
  explicit Volume(uint8_t ucDataFile) : token(kFileSize, kFileSize), ucIndex(ucDataFile) {
    CMemoryRealFile file(token, ucIndex);
    CFAT8FileSystem fs;
    EXPECT_NE(fs.FormatVolume(&file), nullptr);
    token.ForgetCache();
  }

  CLowestFreeWriter Writer() { return CLowestFreeWriter(token.File(ucIndex)); }
  // Another writer's change: the daemon's cache of the file is dropped, as
  // a write through it would.
  // The other software writes only what fits (a directory that grows
  // counted), so that it never leaves a chain half grown.
  bool Add(uint8_t ucId, const Bytes& bytes, uint8_t ucAttribute = FAT8_ATTR_OBJECT_PART) {
    if (Writer().FreeClusters() < ClustersFor(bytes.size()) + 1) return false;
    token.ForgetCache();
    if (!Writer().Add(ucId, ucAttribute, bytes)) return false;
    files[ucId] = bytes;
    return true;
  }
  bool Rewrite(uint8_t ucId, const Bytes& bytes) {
    if (Writer().FreeClusters() < ClustersFor(bytes.size())) return false;
    token.ForgetCache();
    if (!Writer().Write(ucId, bytes)) return false;
    files[ucId] = bytes;
    return true;
  }
  bool Delete(uint8_t ucId) {
    token.ForgetCache();
    files.erase(ucId);
    return Writer().Delete(ucId);
  }
  // Takes every free cluster with a plain file.
  void Fill() {
    ASSERT_TRUE(Add(kFillerId, Bytes{}, FAT8_ATTR_PLAIN));
    ASSERT_TRUE(Rewrite(kFillerId, Bytes(Writer().FreeClusters() * kClusterSize, 0x5A)));
    ASSERT_EQ(Writer().FreeClusters(), 0);
  }

  // The module, as a fresh process, makes one change; its answer.
  bool Save(uint8_t ucId, const Bytes& bytes) {
    const bool bDone = Bracket(token, [&](CFAT8Volume* p) { return SaveFile(p, ucId, FAT8_ATTR_OBJECT_PART, bytes); },
                               ucIndex);
    Replaced(ucId, bDone);
    if (bDone) files[ucId] = bytes;
    // A new file whose bytes found no room stays, empty.
    if (!bDone && files.count(ucId) == 0 && CheckFat8Image(token.File(ucIndex)).contents.count(ucId) != 0)
      files[ucId] = Bytes{};
    return bDone;
  }
  bool Remove(uint8_t ucId) {
    const bool bDone = Bracket(token, [&](CFAT8Volume* p) { return p->DeleteFile(ucId); }, ucIndex);
    Replaced(ucId, bDone);
    if (bDone) files.erase(ucId);
    return bDone;
  }
  // What the module replaced or deleted may not stay on the private volume.
  void Replaced(uint8_t ucId, bool bDone) {
    if (bDone && files.count(ucId) != 0) dead.Add(files[ucId]);
  }

  // Every file reads back byte for byte, the table walks cleanly and, on the
  // private volume, no dead stretch holds a run of live or replaced content.
  void ExpectWhole(const std::string& where) {
    const Bytes& image = token.File(ucIndex);
    const Fat8Check check = CheckFat8Image(image);
    EXPECT_TRUE(check.Clean()) << where << ": " << check.Describe();
    std::map<uint8_t, Bytes> found = check.contents;
    found.erase(0);
    EXPECT_EQ(Differences(found, files), "") << where;
    if (ucIndex != REAL_FILE_PRIVATE) return;
    ContentRuns forbidden = dead;
    for (const auto& [ucId, bytes] : files)
      if (ucId != kFillerId) forbidden.Add(bytes);
    EXPECT_EQ(RunOutsideLiveChains(image, forbidden), -1) << where << ": a copy of content stays outside its chain";
  }

  CMemoryToken token;
  uint8_t ucIndex;
  std::map<uint8_t, Bytes> files;
  ContentRuns dead;
};

// Where cluster 1, which the directory's second cluster must take, lies in
// file 1's chain: its first, middle or last cluster. Files 2 to 7 follow,
// so the directory (eight entries, three clusters) grows twice into the
// lowest free cluster among them.
enum class InTheWay { kFirst, kMiddle, kLast };

void Lay(Volume& volume, InTheWay where, std::mt19937& random) {
  constexpr uint8_t kScratch = 100;
  switch (where) {
    case InTheWay::kFirst:  // file 1 in clusters 1, 2, 3
      ASSERT_TRUE(volume.Add(1, Secret(random, 40)));
      break;
    case InTheWay::kMiddle:  // file 1 in clusters 2, 1, 3
      ASSERT_TRUE(volume.Add(kScratch, Secret(random, 10)));
      ASSERT_TRUE(volume.Add(1, Secret(random, 16)));
      ASSERT_TRUE(volume.Delete(kScratch));
      ASSERT_TRUE(volume.Rewrite(1, Secret(random, 40)));
      break;
    case InTheWay::kLast:  // file 1 in clusters 2, 1
      ASSERT_TRUE(volume.Add(kScratch, Secret(random, 10)));
      ASSERT_TRUE(volume.Add(1, Secret(random, 16)));
      ASSERT_TRUE(volume.Delete(kScratch));
      ASSERT_TRUE(volume.Rewrite(1, Secret(random, 30)));
      break;
  }
  for (uint8_t id = 2; id <= 7; ++id) ASSERT_TRUE(volume.Add(id, Secret(random, 20 + 9 * id)));
}

TEST(Fat8SpreadDirectory, EveryChangeKeepsTheOtherFilesWhole) {
  struct Change {
    const char* what;
    bool bOnFull;  // made on a full volume too (others may be refused there)
    std::function<bool(Volume&, std::mt19937&)> make;
  };
  const Change changes[] = {
      {"a longer value of the file in the way", false, [](Volume& v, std::mt19937& r) { return v.Save(1, Secret(r, 70)); }},
      {"a copy-on-write rewrite of the file in the way at its size", false,
       [](Volume& v, std::mt19937& r) { return v.Save(1, Secret(r, v.files[1].size())); }},
      {"a copy-on-write rewrite of another file", false, [](Volume& v, std::mt19937& r) { return v.Save(5, Secret(r, 90)); }},
      {"the file in the way deleted", true, [](Volume& v, std::mt19937&) { return v.Remove(1); }},
      {"another file deleted", true, [](Volume& v, std::mt19937&) { return v.Remove(4); }},
      {"a new file", false, [](Volume& v, std::mt19937& r) { return v.Save(9, Secret(r, 33)); }},
  };
  const struct {
    const char* what;
    InTheWay where;
  } layouts[] = {{"first", InTheWay::kFirst}, {"middle", InTheWay::kMiddle}, {"last", InTheWay::kLast}};
  std::mt19937 random(20261215);
  for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    for (const auto& layout : layouts) {
      for (const bool bFull : {false, true}) {
        for (const Change& change : changes) {
          const std::string where = std::string(ucIndex == REAL_FILE_PRIVATE ? "private" : "public") +
                                    " volume, cluster 1 the " + layout.what + " of file 1's" +
                                    (bFull ? ", full: " : ": ") + change.what;
          SCOPED_TRACE(where);
          Volume volume(ucIndex);
          Lay(volume, layout.where, random);
          if (bFull) volume.Fill();
          volume.ExpectWhole("as laid");
          const bool bDone = change.make(volume, random);
          if (!bFull || change.bOnFull) {
            EXPECT_TRUE(bDone);
          }
          volume.ExpectWhole("after the change");
          // The volume the change left takes the next one as well.
          EXPECT_TRUE(volume.Remove(7));
          volume.ExpectWhole("after a further deletion");
        }
      }
    }
  }
}

// A full volume but for one cluster, whose directory's second cluster lies
// in cluster 3, below the four clusters the directory needs: the first move
// takes the free cluster and frees cluster 3, where no cluster of the second
// move may go. The contiguity answers no room after its first move, and the
// deletion then frees the chain its file has after that move.
TEST(Fat8SpreadDirectory, ADeletionAfterMovesThatRanOutOfRoomFreesTheChainTheFileHasNow) {
  std::mt19937 random(7);
  for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    SCOPED_TRACE(ucIndex == REAL_FILE_PRIVATE ? "private volume" : "public volume");
    Volume volume(ucIndex);
    ASSERT_TRUE(volume.Add(1, Secret(random, 16)));  // cluster 1
    ASSERT_TRUE(volume.Add(2, Secret(random, 16)));  // cluster 2; the directory then grows into 3
    for (uint8_t id = 3; id <= 9; ++id) ASSERT_TRUE(volume.Add(id, Secret(random, id == 8 ? 16 : 20 + id)));
    volume.Fill();
    ASSERT_TRUE(volume.Delete(8));
    ASSERT_EQ(volume.Writer().FreeClusters(), 1);
    volume.ExpectWhole("as laid");
    EXPECT_TRUE(volume.Remove(1));
    volume.ExpectWhole("after the deletion");
  }
}

// Random histories of the other software, then random changes by the
// module, now and then interleaved with the other software's: after every
// step every file reads back whole and the table walks cleanly; a forecast
// of several rewrites is what they then do.
TEST(Fat8SpreadDirectory, RandomChangesOnVolumesOtherSoftwareWrote) {
  const uint32_t ulSeed = qvtest::PrintedSeed("QV_STRESS_SEED");
  std::mt19937 random(ulSeed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  auto size = [&] { return pick(4) == 0 ? pick(3) * kClusterSize : pick(200); };
  unsigned uRefused = 0;
  for (int run = 0; run < 120 && !testing::Test::HasFailure(); ++run) {
    Volume volume(pick(2) == 0 ? REAL_FILE_PUBLIC : REAL_FILE_PRIVATE);
    auto anyFile = [&]() -> uint8_t {
      if (volume.files.empty()) return 0;
      auto it = volume.files.begin();
      std::advance(it, pick(static_cast<unsigned>(volume.files.size())));
      return it->first;
    };
    auto freeId = [&] {
      uint8_t ucId = static_cast<uint8_t>(1 + pick(60));
      while (volume.files.count(ucId) != 0) ucId = static_cast<uint8_t>(1 + ucId % 60);
      return ucId;
    };
    // The other software's history: files made, rewritten and deleted.
    auto otherSoftware = [&] {
      const uint8_t ucFile = anyFile();
      if (ucFile != 0 && pick(3) == 0) {
        volume.Delete(ucFile);
      } else if (ucFile != 0 && pick(2) == 0) {
        volume.Rewrite(ucFile, Secret(random, size()));
      } else if (volume.files.size() < 40) {
        volume.Add(freeId(), Secret(random, size()));
      }
    };
    const unsigned uHistory = 10 + pick(50);
    for (unsigned i = 0; i < uHistory; ++i) otherSoftware();
    if (pick(4) == 0) {
      const uint8_t ucFree = volume.Writer().FreeClusters();
      if (ucFree > 1 && volume.files.count(kFillerId) == 0)
        volume.Add(kFillerId, Bytes((ucFree - pick(3)) * kClusterSize, 0x5A), FAT8_ATTR_PLAIN);
    }
    const std::string trace = "QV_STRESS_SEED=" + std::to_string(ulSeed) + ", run " + std::to_string(run);
    volume.ExpectWhole(trace + ", as the other software left it");
    for (int step = 0; step < 12 && !testing::Test::HasFailure(); ++step) {
      const std::string where = trace + ", step " + std::to_string(step);
      const uint8_t ucFile = anyFile();
      switch (pick(6)) {
        case 0:
          if (ucFile != 0) volume.Remove(ucFile);
          break;
        case 1:
          uRefused += volume.Save(freeId(), Secret(random, size())) ? 0 : 1;
          break;
        case 2:
          otherSoftware();
          break;
        case 3: {  // several rewrites, foretold first
          std::vector<uint8_t> ids;
          for (const auto& [ucId, bytes] : volume.files)
            if (pick(3) == 0 && ids.size() < 3) ids.push_back(ucId);
          std::vector<Bytes> contents;
          for (size_t i = 0; i < ids.size(); ++i) contents.push_back(Secret(random, size()));
          Fat8Outcome foretold = Fat8Outcome::kCommitted;
          Fat8Outcome made = Fat8Outcome::kCommitted;
          Bracket(volume.token,
                  [&](CFAT8Volume* p) {
                    std::vector<Fat8Rewrite> rewrites;
                    for (size_t i = 0; i < ids.size(); ++i)
                      rewrites.push_back({ids[i], contents[i].data(), static_cast<uint16_t>(contents[i].size())});
                    foretold = p->CheckRoomForRewrites(rewrites);
                    for (size_t i = 0; i < ids.size() && made == Fat8Outcome::kCommitted; ++i) {
                      if (SaveFile(p, ids[i], FAT8_ATTR_OBJECT_PART, contents[i])) {
                        volume.Replaced(ids[i], true);
                        volume.files[ids[i]] = contents[i];
                      } else {
                        made = p->LastOutcome();
                      }
                    }
                    return true;
                  },
                  volume.ucIndex);
          EXPECT_EQ(foretold, made) << where << ": the forecast of " << ids.size() << " rewrites";
          break;
        }
        default:
          if (ucFile != 0 && ucFile != kFillerId) uRefused += volume.Save(ucFile, Secret(random, size())) ? 0 : 1;
          break;
      }
      volume.ExpectWhole(where);
    }
  }
  std::printf("%u changes refused for room\n", uRefused);
}

}  // namespace
