// Whether a sequence of rewrites would find room, asked before the first is
// made: the answer must be what the rewrites then do, one after another, and
// the question writes nothing. Volumes are laid out by hand (a directory
// spread as earlier modules left it among them) and at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileSize = 4368;  // 255 clusters of 16 bytes
constexpr uint32_t kClusterSize = 16;
constexpr unsigned kClusters = 255;

struct FileLayout {
  uint8_t ucId;
  uint16_t usSize;
  std::vector<uint8_t> chain;
};
// A volume as some module left it: the directory's clusters in chain order
// (the first is 0), then each file's chain; every other cluster is free.
struct Layout {
  std::vector<uint8_t> directory;
  std::vector<FileLayout> files;
};

Bytes ContentOf(uint8_t ucId, size_t size) { return Pattern(ucId, size); }

// The public data file of a token holding the layout, each file's content
// ContentOf its id.
CMemoryToken Build(const Layout& layout) {
  CMemoryToken token(kFileSize, 528);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  EXPECT_NE(fs.FormatVolume(&pub), nullptr);
  Bytes& image = token.File(REAL_FILE_PUBLIC);
  uint8_t* fat = &image[FAT8_FAT_OFFSET];
  auto link = [&](const std::vector<uint8_t>& chain, const Bytes& content) {
    for (size_t c = 0; c < chain.size(); ++c) {
      fat[chain[c]] = c + 1 < chain.size() ? chain[c + 1] : FAT8_END_OF_CHAIN;
      const size_t from = c * kClusterSize;
      if (from < content.size())
        std::memcpy(&image[FAT8_DATA_OFFSET + chain[c] * kClusterSize], content.data() + from,
                    std::min<size_t>(kClusterSize, content.size() - from));
    }
  };
  Bytes directory(layout.directory.size() * kClusterSize, 0);
  EXPECT_LE((layout.files.size() + 1) * sizeof(FAT8_DIR_ENTRY), directory.size());
  directory.resize(std::max(directory.size(), (layout.files.size() + 1) * sizeof(FAT8_DIR_ENTRY)));
  const FAT8_DIR_ENTRY own{0, 0, sizeof(FAT8_DIR_ENTRY), FAT8_ATTR_PLAIN};
  std::memcpy(directory.data(), &own, sizeof own);
  for (size_t i = 0; i < layout.files.size(); ++i) {
    const FileLayout& file = layout.files[i];
    const FAT8_DIR_ENTRY entry{file.ucId, file.chain.empty() ? FAT8_NO_CLUSTER : file.chain[0], file.usSize,
                               FAT8_ATTR_OBJECT_PART};
    std::memcpy(directory.data() + (i + 1) * sizeof entry, &entry, sizeof entry);
    link(file.chain, ContentOf(file.ucId, file.usSize));
  }
  link(layout.directory, directory);
  unsigned uFree = 0;
  for (unsigned c = 1; c < kClusters; ++c) uFree += fat[c] == FAT8_FREE ? 1 : 0;
  image[offsetof(FAT8_HEADER, ucEntryCount)] = static_cast<uint8_t>(layout.files.size() + 1);
  image[offsetof(FAT8_HEADER, ucFreeCount)] = static_cast<uint8_t>(uFree);
  token.ForgetCache();
  const Fat8Check check = CheckFat8Image(image);
  EXPECT_TRUE(check.Clean()) << check.Describe();
  return token;
}

struct Rewrite {
  uint8_t ucId;
  Bytes content;
};

// What the check foretells, and then what the rewrites do in turn: the
// outcome of the first that fails, kCommitted when none does.
struct Outcomes {
  Fat8Outcome foretold;
  bool bWroteNothing;
  Fat8Outcome made;
};

Outcomes CheckThenRewrite(CMemoryToken& token, const std::vector<Rewrite>& plan) {
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  CFAT8Volume* pVolume = fs.OpenVolume(&pub);
  Outcomes run{Fat8Outcome::kNotCommitted, false, Fat8Outcome::kCommitted};
  if (pVolume == nullptr || !pVolume->Mount(false)) {
    ADD_FAILURE() << "the volume does not mount";
    return run;
  }
  std::vector<Fat8Rewrite> rewrites;
  for (const Rewrite& rewrite : plan)
    rewrites.push_back({rewrite.ucId, rewrite.content.data(), static_cast<uint16_t>(rewrite.content.size())});
  const Bytes image = token.File(REAL_FILE_PUBLIC);
  const uint32_t ulWrites = token.m_ulWrites;
  run.foretold = pVolume->CheckRoomForRewrites(rewrites);
  run.bWroteNothing = token.m_ulWrites == ulWrites && token.File(REAL_FILE_PUBLIC) == image;
  for (const Rewrite& rewrite : plan) {
    CFAT8File* pFile = pVolume->CreateFile(FAT8_OPEN_EXISTING, rewrite.ucId, 0);
    if (pFile == nullptr) {
      run.made = Fat8Outcome::kNotCommitted;
      break;
    }
    const bool bDone = pFile->Rewrite(rewrite.content.data(), static_cast<uint16_t>(rewrite.content.size()));
    pFile->Close();
    if (!bDone) {
      run.made = pVolume->LastOutcome();
      break;
    }
  }
  EXPECT_TRUE(pVolume->Unmount());
  return run;
}

const char* Name(Fat8Outcome outcome) {
  switch (outcome) {
    case Fat8Outcome::kCommitted: return "committed";
    case Fat8Outcome::kNoRoom: return "no room";
    case Fat8Outcome::kNotCommitted: return "not committed";
    case Fat8Outcome::kCommitUnknown: return "commit unknown";
  }
  return "?";
}

// Clusters from..to, both included.
std::vector<uint8_t> Clusters(unsigned from, unsigned to) {
  std::vector<uint8_t> chain;
  for (unsigned c = from; c <= to; ++c) chain.push_back(static_cast<uint8_t>(c));
  return chain;
}
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The directory in clusters 0 and 1, file 1 in clusters 2..41, file 2 in
// 42..81, file 3 filling 82..254 but for `free` clusters at the end.
Layout Contiguous(unsigned free) {
  const unsigned uLast = 254 - free;
  return {{0, 1},
          {{1, 40 * kClusterSize, Clusters(2, 41)},
           {2, 40 * kClusterSize, Clusters(42, 81)},
           {3, static_cast<uint16_t>((uLast - 81) * kClusterSize), Clusters(82, uLast)}}};
}

// Eight files and the directory in clusters 0, 4 and 8, as earlier modules
// left it: files 1 and 2 in clusters 1 and 3, file 3 in clusters 5 to 7 and
// from 9 on but `free` at the end; files 4 to 8 are empty. Cluster 2 is
// free.
Layout Spread(unsigned free) {
  Layout layout{{0, 4, 8}, {{1, 16, {1}}, {2, 16, {3}}}};
  const unsigned uLast = 254 - free;
  layout.files.push_back({3, static_cast<uint16_t>((uLast - 5) * kClusterSize), Join({5, 6, 7}, Clusters(9, uLast))});
  for (uint8_t id = 4; id <= 8; ++id) layout.files.push_back({id, 0, {}});
  return layout;
}

Bytes Changed(uint8_t ucId, size_t size, size_t from, size_t length) {
  Bytes content = ContentOf(ucId, size);
  for (size_t i = from; i < from + length; ++i) content[i] ^= 0xFF;
  return content;
}

TEST(Fat8RoomCheck, CountsWhatEarlierRewritesFreeAndWhatStaysInPlace) {
  struct Case {
    const char* what;
    Layout layout;
    std::vector<Rewrite> plan;
    Fat8Outcome expected;
  };
  const Case cases[] = {
      {"the second takes the clusters the first frees", Contiguous(10),
       {{1, ContentOf(11, 5 * kClusterSize)}, {2, ContentOf(12, 44 * kClusterSize)}}, Fat8Outcome::kCommitted},
      {"the second finds too few after the first", Contiguous(10),
       {{1, ContentOf(11, 8 * kClusterSize)}, {2, ContentOf(12, 43 * kClusterSize)}}, Fat8Outcome::kNoRoom},
      {"the first finds too few", Contiguous(10),
       {{1, ContentOf(11, 11 * kClusterSize)}, {2, ContentOf(12, kClusterSize)}}, Fat8Outcome::kNoRoom},
      {"a full volume, both rewrites one card write in place", Contiguous(0),
       {{1, Changed(1, 40 * kClusterSize, 100, 224)}, {2, Changed(2, 40 * kClusterSize, 0, 0)}},
       Fat8Outcome::kCommitted},
      {"a full volume, the second rewrite's change too wide for a card write", Contiguous(0),
       {{1, Changed(1, 40 * kClusterSize, 100, 10)}, {2, Changed(2, 40 * kClusterSize, 0, 225)}},
       Fat8Outcome::kNoRoom},
      {"more bytes than 254 clusters hold", Contiguous(10),
       {{1, ContentOf(11, kClusterSize)}, {2, ContentOf(12, 255 * kClusterSize)}}, Fat8Outcome::kNoRoom},
      {"a file that is not there", Contiguous(10), {{1, ContentOf(11, 1)}, {9, ContentOf(12, 1)}},
       Fat8Outcome::kNotCommitted},
      // Making the directory contiguous moves file 1 out of cluster 1 to a
      // free cluster past the directory's three: cluster 2 will not do.
      {"a spread directory with its one free cluster where no move can use it", Spread(0),
       {{2, Changed(2, kClusterSize, 0, 1)}, {4, ContentOf(14, kClusterSize)}}, Fat8Outcome::kNoRoom},
      {"a spread directory with room to move", Spread(3),
       {{2, Changed(2, kClusterSize, 0, 1)}, {4, ContentOf(14, kClusterSize)}}, Fat8Outcome::kCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryToken token = Build(c.layout);
    const Outcomes run = CheckThenRewrite(token, c.plan);
    EXPECT_EQ(Name(run.foretold), std::string(Name(c.expected)));
    EXPECT_EQ(Name(run.made), std::string(Name(c.expected))) << "what the rewrites did";
    EXPECT_TRUE(run.bWroteNothing);
    const Fat8Check check = CheckFat8Image(token.File(REAL_FILE_PUBLIC));
    EXPECT_TRUE(check.Sound()) << check.Describe();
  }
}

// A random volume: five to nine files, the directory contiguous or spread,
// the files' clusters in order or shuffled, a few clusters left free.
Layout RandomLayout(std::mt19937& random) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  Layout layout;
  const unsigned uFiles = 5 + pick(5);
  const unsigned uDirectory = ((uFiles + 1) * sizeof(FAT8_DIR_ENTRY) + kClusterSize - 1) / kClusterSize;
  const bool bSpread = pick(2) == 0;
  std::vector<uint8_t> pool = Clusters(bSpread ? 1 : uDirectory, kClusters - 1);
  std::shuffle(pool.begin(), pool.end(), random);
  layout.directory.push_back(0);
  for (unsigned k = 1; k < uDirectory; ++k) {
    layout.directory.push_back(bSpread ? pool.back() : static_cast<uint8_t>(k));
    if (bSpread) pool.pop_back();
  }
  if (pick(2) == 0) std::sort(pool.begin(), pool.end());
  const unsigned uFree = pick(40);
  const unsigned uUsed = static_cast<unsigned>(pool.size()) - uFree;
  // Cut points among the used clusters share them out between the files.
  std::vector<unsigned> cuts = {0, uUsed};
  for (unsigned f = 1; f < uFiles; ++f) cuts.push_back(pick(uUsed + 1));
  std::sort(cuts.begin(), cuts.end());
  for (unsigned f = 0; f < uFiles; ++f) {
    std::vector<uint8_t> chain(pool.begin() + cuts[f], pool.begin() + cuts[f + 1]);
    const unsigned uBytes = chain.empty() ? 0 : static_cast<unsigned>((chain.size() - 1) * kClusterSize + 1 + pick(16));
    layout.files.push_back({static_cast<uint8_t>(f + 1), static_cast<uint16_t>(uBytes), chain});
  }
  return layout;
}

std::vector<Rewrite> RandomPlan(std::mt19937& random, const Layout& layout) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::vector<FileLayout> files = layout.files;
  std::shuffle(files.begin(), files.end(), random);
  std::vector<Rewrite> plan;
  const unsigned uRewrites = 2 + pick(2);
  for (unsigned i = 0; i < uRewrites && i < files.size(); ++i) {
    const FileLayout& file = files[i];
    const auto ucSeed = static_cast<uint8_t>(100 + i);
    switch (pick(3)) {
      case 0:  // the same size, a change of up to 300 bytes somewhere
        if (file.usSize != 0) {
          const size_t from = pick(file.usSize);
          plan.push_back({file.ucId, Changed(file.ucId, file.usSize, from, std::min<size_t>(pick(300), file.usSize - from))});
          break;
        }
        [[fallthrough]];
      case 1:  // a little longer or shorter
        plan.push_back({file.ucId, ContentOf(ucSeed, std::max(0, int{file.usSize} + int(pick(97)) - 48))});
        break;
      default:
        plan.push_back({file.ucId, ContentOf(ucSeed, pick(12 * kClusterSize))});
        break;
    }
  }
  return plan;
}

TEST(Fat8RoomCheck, ForetellsWhatRandomRewritesDo) {
  const uint32_t ulSeed = std::random_device{}();
  std::printf("seed %u\n", ulSeed);
  std::mt19937 random(ulSeed);
  unsigned uRefused = 0;
  for (int n = 0; n < 400; ++n) {
    const Layout layout = RandomLayout(random);
    CMemoryToken token = Build(layout);
    const std::vector<Rewrite> plan = RandomPlan(random, layout);
    const Outcomes run = CheckThenRewrite(token, plan);
    ASSERT_EQ(Name(run.foretold), std::string(Name(run.made))) << "seed " << ulSeed << ", run " << n;
    ASSERT_TRUE(run.bWroteNothing) << "seed " << ulSeed << ", run " << n;
    uRefused += run.made == Fat8Outcome::kNoRoom ? 1 : 0;
  }
  std::printf("%u of 400 plans refused for room\n", uRefused);
  EXPECT_GT(uRefused, 20u) << "too few plans meet a full volume to tell anything";
  EXPECT_LT(uRefused, 380u) << "too few plans fit to tell anything";
}

}  // namespace
