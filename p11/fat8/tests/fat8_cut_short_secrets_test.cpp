// On the private volume no change cut short leaves content where no chain
// keeps it live. Each card write of creations, rewrites, deletions and moves
// fails in turn: before the card runs it, after (its answer lost), or with
// the token pulled there. Right after the change no cluster the table marks
// free holds a run of any content the volume ever held; after the next
// load's collection no byte outside the live chains does, every file holds
// its old or its new content, and once every file is deleted no run of any
// content is left at all.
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
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"
#include "tests/support/printed_seed.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = CMemoryToken::WriteStage;
using Contents = std::map<uint8_t, Bytes>;

// The files of a volume, the directory left out.
Contents FilesOf(const Bytes& image) {
  Contents files = CheckFat8Image(image).contents;
  files.erase(0);
  return files;
}

// Files with these sizes, file k holding Secret(k, ...).
std::function<bool(CMemoryToken&)> SecretFiles(std::vector<size_t> sizes) {
  return [sizes](CMemoryToken& token) {
    return Bracket(
        token,
        [&](CFAT8Volume* v) {
          for (size_t k = 0; k < sizes.size(); ++k) {
            const auto id = static_cast<uint8_t>(k + 1);
            if (!SaveFile(v, id, FAT8_ATTR_OBJECT_PART, Secret(id, sizes[k]))) return false;
          }
          return true;
        },
        REAL_FILE_PRIVATE);
  };
}

std::function<bool(CFAT8Volume*)> Save(uint8_t ucId, uint8_t ucSeed, size_t size) {
  return [=](CFAT8Volume* v) { return SaveFile(v, ucId, FAT8_ATTR_OBJECT_PART, Secret(ucSeed, size)); };
}

std::function<bool(CFAT8Volume*)> Delete(uint8_t ucId) {
  return [=](CFAT8Volume* v) { return v->DeleteFile(ucId); };
}

// The checks after one change on a prepared private volume, cut short or
// not. written: every content the volume held before or after the change.
class CutShort {
 public:
  CutShort(const Contents& before, const Contents& after, uint8_t ucMayBeEmpty)
      : m_Before(before), m_After(after), m_ucMayBeEmpty(ucMayBeEmpty) {
    for (const Contents* pContents : {&before, &after})
      for (const auto& [id, bytes] : *pContents) m_Written.Add(bytes);
  }

  void Expect(CMemoryToken& token, const std::string& where) const {
    SCOPED_TRACE(where);
    Bytes& image = token.File(REAL_FILE_PRIVATE);
    const Fat8Check check = CheckFat8Image(image);
    ASSERT_TRUE(check.Sound()) << check.Describe();
    EXPECT_EQ(RunInFreeClusters(image, m_Written), -1) << "a free cluster holds content";
    const Contents found = FilesOf(image);
    ExpectOldOrNew(found);

    ASSERT_TRUE(Bracket(
        token, [](CFAT8Volume* v) { return v->FreeUnreachedClusters() == Fat8Outcome::kCommitted; },
        REAL_FILE_PRIVATE))
        << "the next load's collection";
    const Fat8Check now = CheckFat8Image(image);
    EXPECT_TRUE(now.Sound() && now.ulLeaked == 0) << now.Describe();
    EXPECT_EQ(FilesOf(image), found) << "the collection changed a file";
    EXPECT_EQ(RunOutsideLiveChains(image, m_Written), -1) << "content lies outside the live chains";

    ASSERT_TRUE(Bracket(
        token,
        [&](CFAT8Volume* v) {
          bool bOk = true;
          for (const auto& [id, bytes] : FilesOf(image)) bOk = v->DeleteFile(id) && bOk;
          return bOk;
        },
        REAL_FILE_PRIVATE));
    EXPECT_EQ(RunOutsideLiveChains(image, m_Written), -1) << "content stays once every file is deleted";
  }

 private:
  void ExpectOldOrNew(const Contents& found) const {
    for (const Contents* pContents : {&m_Before, &m_After}) {
      for (const auto& [id, bytes] : *pContents) {
        const auto was = m_Before.find(id);
        const auto will = m_After.find(id);
        const auto is = found.find(id);
        if (is == found.end()) {
          EXPECT_TRUE(was == m_Before.end() || will == m_After.end()) << "file " << int{id} << " lost";
          continue;
        }
        const bool bOld = was != m_Before.end() && was->second == is->second;
        const bool bNew = will != m_After.end() && will->second == is->second;
        // A new file whose content did not land stays, empty.
        const bool bEmptied = (id == m_ucMayBeEmpty || was == m_Before.end()) && is->second.empty();
        EXPECT_TRUE(bOld || bNew || bEmptied) << "file " << int{id} << " is neither old nor new";
      }
    }
    for (const auto& [id, bytes] : found)
      EXPECT_TRUE(m_Before.count(id) != 0 || m_After.count(id) != 0) << "file " << int{id} << " came from nowhere";
  }

  Contents m_Before, m_After;
  uint8_t m_ucMayBeEmpty;
  ContentRuns m_Written;
};

// The card writes of the step on a copy of prepared, made cleanly, and the
// files it leaves.
uint32_t CleanRun(const CMemoryToken& prepared, const std::function<bool(CFAT8Volume*)>& step, Contents* pAfter) {
  CMemoryToken clean = prepared;
  const uint32_t ulFirst = clean.m_ulWrites;
  EXPECT_TRUE(Bracket(clean, step, REAL_FILE_PRIVATE));
  *pAfter = FilesOf(clean.File(REAL_FILE_PRIVATE));
  return clean.m_ulWrites - ulFirst;
}

struct Scenario {
  const char* name;
  std::function<bool(CMemoryToken&)> prepare;
  std::function<bool(CFAT8Volume*)> step;
  // A file a deletion on a full, spread volume may leave listed empty.
  uint8_t ucMayBeEmpty = 0;
};

const Scenario kScenarios[] = {
    {"a new file", SecretFiles({40, 50, 60, 20, 70, 35}), Save(9, 109, 90)},
    // Three entries fill cluster 0; file 1 lies in clusters 1 and 2, and the
    // new entry moves cluster 1 aside.
    {"a new file whose entry grows the directory over a file", SecretFiles({30, 30}), Save(3, 103, 40)},
    {"a rewrite growing", SecretFiles({40, 50, 60, 20}), Save(4, 104, 120)},
    {"a rewrite shrinking", SecretFiles({40, 50, 60, 120}), Save(4, 104, 10)},
    {"a rewrite of the same size", SecretFiles({40, 50, 60, 120}), Save(4, 104, 120)},
    {"a truncation", SecretFiles({40, 50, 60, 120}),
     [](CFAT8Volume* v) {
       CFAT8File* pFile = v->CreateFile(FAT8_TRUNCATE_EXISTING, 4, 0);
       return pFile != nullptr && pFile->Close();
     }},
    {"a deletion", SecretFiles({40, 50, 60, 120}), Delete(3)},
    {"a deletion that frees a directory cluster", SecretFiles({40, 50, 60}), Delete(1)},
    {"a rewrite that makes a spread directory contiguous",
     [](CMemoryToken& token) { return Fragmented(token, false, REAL_FILE_PRIVATE, Secret); }, Save(8, 108, 50)},
    {"a new file on a spread directory",
     [](CMemoryToken& token) { return Fragmented(token, false, REAL_FILE_PRIVATE, Secret); }, Save(20, 120, 50)},
    {"a deletion from a full volume whose directory is spread",
     [](CMemoryToken& token) { return Fragmented(token, true, REAL_FILE_PRIVATE, Secret); }, Delete(3), 3},
};

TEST(Fat8CutShortSecrets, EveryCardWriteFailingLeavesNoContentOutsideTheLiveChains) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    CMemoryToken prepared = FormattedToken();
    ASSERT_TRUE(scenario.prepare(prepared));
    Contents after;
    const uint32_t ulWrites = CleanRun(prepared, scenario.step, &after);
    const CutShort cut(FilesOf(prepared.File(REAL_FILE_PRIVATE)), after, scenario.ucMayBeEmpty);
    {
      CMemoryToken clean = prepared;
      ASSERT_TRUE(Bracket(clean, scenario.step, REAL_FILE_PRIVATE));
      cut.Expect(clean, "no write failing");
    }
    for (uint32_t k = 1; k <= ulWrites; ++k) {
      for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
        for (const bool bPull : {false, true}) {
          CMemoryToken token = prepared;
          token.FailWrite(k, bPull, stage);
          Bracket(token, scenario.step, REAL_FILE_PRIVATE);
          token.Reinsert();
          cut.Expect(token, "card write " + std::to_string(k) + " of " + std::to_string(ulWrites) + " failing " +
                                (stage == Stage::kSend ? "before" : "after") + " it lands" +
                                (bPull ? ", the token pulled" : ""));
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Random volumes the module wrote, one random change on each, one of its
// card writes failing in a random way. Bounded by a count; the seed is
// printed (QV_STRESS_SEED=... repeats a run).
TEST(Fat8CutShortSecrets, ASeededLoopOfChangesCutShortLeavesNoContentOutsideTheLiveChains) {
  const uint32_t ulSeed = qvtest::PrintedSeed("QV_STRESS_SEED");
  std::mt19937 random(ulSeed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  auto size = [&]() -> size_t { return pick(5) == 0 ? pick(3) * 16 : pick(260); };
  // Each content of its own seed: no run of one turns up in another.
  uint8_t ucNextSeed = 1;
  auto content = [&] { return Secret(ucNextSeed++, size()); };
  for (int round = 0; round < 150 && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("QV_STRESS_SEED=" + std::to_string(ulSeed) + ", round " + std::to_string(round));
    CMemoryToken prepared = FormattedToken();
    const unsigned uFiles = 1 + pick(24);
    ASSERT_TRUE(Bracket(
        prepared,
        [&](CFAT8Volume* v) {
          for (unsigned i = 0; i < uFiles; ++i) {
            const auto id = static_cast<uint8_t>(1 + pick(30));
            if (pick(4) == 0 && v->FileExists(id))
              v->DeleteFile(id);
            else
              SaveFile(v, id, FAT8_ATTR_OBJECT_PART, content());
          }
          return true;
        },
        REAL_FILE_PRIVATE));
    const Contents before = FilesOf(prepared.File(REAL_FILE_PRIVATE));
    if (before.empty()) continue;
    auto it = before.begin();
    std::advance(it, pick(static_cast<unsigned>(before.size())));
    const uint8_t ucFile = it->first;
    const Bytes next = content();
    std::function<bool(CFAT8Volume*)> step;
    switch (pick(3)) {
      case 0:
        step = Delete(ucFile);
        break;
      case 1:
        step = [&](CFAT8Volume* v) { return SaveFile(v, ucFile, FAT8_ATTR_OBJECT_PART, next); };
        break;
      default:
        step = [&](CFAT8Volume* v) { return SaveFile(v, 40 + static_cast<uint8_t>(round % 50), 2, next); };
        break;
    }
    Contents after;
    const uint32_t ulWrites = CleanRun(prepared, step, &after);
    if (ulWrites == 0) continue;
    const uint32_t k = 1 + pick(ulWrites);
    const Stage stage = pick(2) == 0 ? Stage::kSend : Stage::kStatus;
    const bool bPull = pick(2) == 0;
    CMemoryToken token = prepared;
    token.FailWrite(k, bPull, stage);
    Bracket(token, step, REAL_FILE_PRIVATE);
    token.Reinsert();
    CutShort(before, after, 0)
        .Expect(token, "card write " + std::to_string(k) + " of " + std::to_string(ulWrites) + " failing " +
                           (stage == Stage::kSend ? "before" : "after") + " it lands" + (bPull ? ", pulled" : ""));
  }
}

}  // namespace
