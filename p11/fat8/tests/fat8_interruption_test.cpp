// Each step of the FAT8 layer interrupted at every card write in turn, before
// and after the card applies it, with the token staying or pulled: a fresh
// mount then finds every file with its old or its new content whole, a sound
// volume, and a daemon cache that holds nothing but what the card holds.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <map>
#include <functional>
#include <set>
#include <string>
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

constexpr uint32_t kFileSize = 4368;  // 255 clusters of 16 bytes

// Reads every file, which fills the daemon's cache with them.
bool ReadAll(CFAT8Volume* pVolume, std::map<uint8_t, Bytes>* pContents) {
  // GetFileList fills ucCount and up to 255 ids, which is the most a uint8_t count can name. The
  // first list or load failure ends the walk with false and can leave pContents partly filled.
  uint8_t ucCount = 0;
  uint8_t ids[255];
  if (!pVolume->GetFileList(&ucCount, ids)) return false;
  for (uint8_t i = 0; i < ucCount; ++i) {
    Bytes bytes;
    if (!LoadFile(pVolume, ids[i], &bytes)) return false;
    if (pContents != nullptr) (*pContents)[ids[i]] = bytes;
  }
  return true;
}

// One step under test. prepare builds files on a freshly formatted token and must succeed; step is
// the change whose card writes get interrupted. ucMayBeEmpty defaults to 0, and id 0 is dropped
// from the compared ids, so by default it matches no file.
struct Scenario {
  const char* name;
  std::function<bool(CMemoryToken&)> prepare;
  std::function<bool(CFAT8Volume*)> step;
  // A file a deletion on a full, fragmented volume may leave listed empty.
  uint8_t ucMayBeEmpty = 0;
};

// Only the public data file is formatted, and every scenario prepares and checks that one.
CMemoryToken Formatted() {
  CMemoryToken token(kFileSize, 528);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  fs.FormatVolume(&pub);
  return token;
}

// Files 1..count, file k of sizes[k-1] bytes.
bool Files(CMemoryToken& token, const std::vector<size_t>& sizes) {
  // All saves run in one bracket, and the first save that fails ends it with false. File k gets
  // Pattern(k, size), so no two files share their bytes.
  return Bracket(token, [&](CFAT8Volume* v) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (!SaveFile(v, static_cast<uint8_t>(k + 1), FAT8_ATTR_OBJECT_PART, Pattern(static_cast<uint8_t>(k + 1), sizes[k])))
        return false;
    }
    return true;
  });
}

bool Rewrite(CFAT8Volume* v, uint8_t id, const Bytes& content) {
  CFAT8File* pFile = v->CreateFile(FAT8_OPEN_EXISTING, id, 0);
  if (pFile == nullptr) return false;
  // Close runs whether or not the rewrite succeeded. Only the rewrite's answer is returned, so a
  // scenario can still read LastOutcome after a refusal.
  const bool bOk = pFile->Rewrite(content.data(), static_cast<uint16_t>(content.size()));
  pFile->Close();
  return bOk;
}

bool Create(CFAT8Volume* v, uint8_t id) {
  CFAT8File* pFile = v->CreateFile(FAT8_CREATE_NEW, id, FAT8_ATTR_OBJECT_INDEX);
  // The short-circuit reaches Close only for a file that was opened.
  return pFile != nullptr && pFile->Close();
}

// In the straddle case, file 9's entry covers directory bytes 45..49, so its size, the entry's
// third and fourth bytes, lands at 47 and 48, on either side of a 16-byte cluster boundary. In the
// no-room case, files of 2000 and 1900 bytes take 125 and 119 clusters and leave ten free, far
// short of the 125 a second copy needs. That step passes only when the rewrite is refused for
// room.
const Scenario kScenarios[] = {
    {"append", [](CMemoryToken& t) { return Files(t, {20}); }, [](CFAT8Volume* v) { return Create(v, 9); }},
    {"append, the directory gaining a cluster that a file held",
     [](CMemoryToken& t) { return Files(t, {20, 30}); },  // 3 entries: cluster 0 full; file 1 in cluster 1
     [](CFAT8Volume* v) { return Create(v, 9); }},
    {"remove from the middle, shifting across clusters", [](CMemoryToken& t) { return Files(t, {20, 30, 5, 0, 40, 16, 1, 33}); },
     [](CFAT8Volume* v) { return v->DeleteFile(2); }},
    {"remove, the directory losing a cluster", [](CMemoryToken& t) { return Files(t, {20, 30, 40}); },
     [](CFAT8Volume* v) { return v->DeleteFile(1); }},
    {"remove from a directory longer than one card write",
     [](CMemoryToken& t) { return Files(t, std::vector<size_t>(60, 0)) && Files(t, {17, 0, 33}); },
     [](CFAT8Volume* v) { return v->DeleteFile(2); }},
    {"rewrite growing", [](CMemoryToken& t) { return Files(t, {20, 30}); },
     [](CFAT8Volume* v) { return Rewrite(v, 1, Pattern(41, 100)); }},
    {"rewrite shrinking", [](CMemoryToken& t) { return Files(t, {100, 30}); },
     [](CFAT8Volume* v) { return Rewrite(v, 1, Pattern(42, 20)); }},
    {"rewrite keeping a size beyond one card write", [](CMemoryToken& t) { return Files(t, {300, 30}); },
     [](CFAT8Volume* v) { return Rewrite(v, 1, Pattern(43, 300)); }},
    {"rewrite in place", [](CMemoryToken& t) { return Files(t, {300, 30}); },
     [](CFAT8Volume* v) {
       Bytes content = Pattern(1, 300);
       // The seed and size match file 1's content from Files, so only bytes 50..249, 200 of the
       // 300, differ from what the card holds.
       for (size_t i = 50; i < 250; ++i) content[i] ^= 0xFF;
       return Rewrite(v, 1, content);
     }},
    {"rewrite of an entry whose size bytes straddle two directory clusters",
     [](CMemoryToken& t) { return Files(t, {20, 20, 20, 20, 20, 20, 20, 20, 20}); },  // file 9: bytes 45..49
     [](CFAT8Volume* v) { return Rewrite(v, 9, Pattern(49, 70)); }},
    {"rewrite with no room for a second copy", [](CMemoryToken& t) { return Files(t, {2000, 1900}); },
     [](CFAT8Volume* v) { return !Rewrite(v, 1, Pattern(44, 2000)) && v->LastOutcome() == Fat8Outcome::kNoRoom; }},
    {"rewrite migrating a fragmented directory", [](CMemoryToken& t) { return Fragmented(t, false); },
     [](CFAT8Volume* v) { return Rewrite(v, 8, Pattern(48, 50)); }},
    {"remove migrating a fragmented directory", [](CMemoryToken& t) { return Fragmented(t, false); },
     [](CFAT8Volume* v) { return v->DeleteFile(3); }},
    {"append migrating a fragmented directory", [](CMemoryToken& t) { return Fragmented(t, false); },
     [](CFAT8Volume* v) { return Create(v, 20); }},
    {"remove from a full volume with a fragmented directory", [](CMemoryToken& t) { return Fragmented(t, true); },
     [](CFAT8Volume* v) { return v->DeleteFile(3); }, 3},
};

class Fat8Interruption : public ::testing::TestWithParam<size_t> {};

TEST_P(Fat8Interruption, EveryCardWriteLeavesOldOrNew) {
  const Scenario& scenario = kScenarios[GetParam()];
  SCOPED_TRACE(scenario.name);
  CMemoryToken prepared = Formatted();
  ASSERT_TRUE(scenario.prepare(prepared));
  // A warm cache: whatever the step leaves stale would show.
  ASSERT_TRUE(Bracket(prepared, [](CFAT8Volume* v) { return ReadAll(v, nullptr); }));
  // The image before the step holds the old versions that any interrupted run may keep.
  const Fat8Check before = CheckFat8Image(prepared.File(REAL_FILE_PUBLIC));
  ASSERT_TRUE(before.Sound()) << before.Describe();

  // An uninterrupted run on a copy gives the new contents and the number of card writes the step
  // makes, which bounds k below.
  CMemoryToken clean = prepared;
  const uint32_t ulFirst = clean.m_ulWrites;
  ASSERT_TRUE(Bracket(clean, scenario.step));
  const uint32_t ulCardWrites = clean.m_ulWrites - ulFirst;
  const Fat8Check after = CheckFat8Image(clean.File(REAL_FILE_PUBLIC));
  ASSERT_TRUE(after.Sound()) << after.Describe();
  // Only the clean run must leave no leaked or excess clusters; interrupted runs are held to
  // Sound.
  EXPECT_EQ(after.ulLeaked + after.ulExcess, 0u) << after.Describe();
  // Ids come from both sides, so a file the step creates or deletes is checked too.
  std::set<uint8_t> ids;
  for (const auto& [id, bytes] : before.contents) ids.insert(id);
  for (const auto& [id, bytes] : after.contents) ids.insert(id);
  ids.erase(0);  // the directory's bytes pass through permutations of its entries

  // Each card write fails at two stages, with and without a pull, so a step of 3 card writes
  // yields 12 runs.
  for (uint32_t k = 1; k <= ulCardWrites; ++k) {
    for (const Stage stage : {Stage::kSend, Stage::kStatus}) {
      for (const bool bPull : {false, true}) {
        SCOPED_TRACE(testing::Message() << "card write " << k << " of " << ulCardWrites << " failing "
                                        << (stage == Stage::kSend ? "before" : "after") << " it lands"
                                        << (bPull ? ", the token pulled" : ""));
        // Every run starts from a fresh copy of the prepared token, so no failure carries into the
        // next run.
        CMemoryToken token = prepared;
        token.FailWrite(k, bPull, stage);
        // The step's answer is ignored, since an interrupted step may report failure.
        Bracket(token, scenario.step);
        token.Reinsert();
        const Fat8Check check = CheckFat8Image(token.File(REAL_FILE_PUBLIC));
        ASSERT_TRUE(check.Sound()) << check.Describe();
        for (const uint8_t id : ids) {
          const auto found = check.contents.find(id);
          const auto old = before.contents.find(id);
          const auto fresh = after.contents.find(id);
          // A file may be missing only when one side lacks it, that is, when the step creates or
          // deletes it.
          if (found == check.contents.end()) {
            EXPECT_TRUE(old == before.contents.end() || fresh == after.contents.end()) << "file " << int{id} << " lost";
            continue;
          }
          const bool bOld = old != before.contents.end() && old->second == found->second;
          const bool bNew = fresh != after.contents.end() && fresh->second == found->second;
          const bool bEmptied = id == scenario.ucMayBeEmpty && found->second.empty();
          EXPECT_TRUE(bOld || bNew || bEmptied) << "file " << int{id} << " is neither old nor new";
          // The daemon's cache serves nothing but the card's bytes.
          if (token.HasCacheEntry(REAL_FILE_PUBLIC, id)) {
            // The cache is asked for exactly the card copy's length and must give back those same
            // bytes.
            EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, id, static_cast<uint32_t>(found->second.size())),
                      found->second)
                << "file " << int{id} << " cached stale";
          }
        }
        // A fresh mount reads what the card holds, through the cache.
        std::map<uint8_t, Bytes> read;
        EXPECT_TRUE(Bracket(token, [&](CFAT8Volume* v) { return ReadAll(v, &read); }));
        for (const auto& [id, bytes] : read) EXPECT_EQ(bytes, check.contents.at(id)) << "file " << int{id};
        // The file list leaves out id 0, the directory, which the check's contents include, hence
        // the one extra.
        EXPECT_EQ(read.size() + 1, check.contents.size());
        // The test stops at the first failing combination rather than repeating the failure for
        // every later write.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
  }
}

// There is one test per scenario index. The name lambda turns each non-alphanumeric char into an
// underscore, so "rewrite growing" becomes rewrite_growing, and it casts to unsigned char before
// calling isalnum.
INSTANTIATE_TEST_SUITE_P(Steps, Fat8Interruption, ::testing::Range<size_t>(0, std::size(kScenarios)),
                         [](const testing::TestParamInfo<size_t>& param) {
                           std::string name = kScenarios[param.param].name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
