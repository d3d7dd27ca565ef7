// Entry 0 of the directory is the directory's own record, whatever id it
// stores (a damaged token, or one another program wrote carelessly): it is
// never listed, looked up, rewritten or deleted as a file, no new file takes
// its id, and the module leaves the stored id as it is.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Contents = std::map<uint8_t, Bytes>;

// The id entry 0 stores: the first one a generator of new ids tries.
constexpr uint8_t kOwnId = 2;

Contents FilesOf(const Bytes& image) {
  Contents files = CheckFat8Image(image).contents;
  files.erase(0);
  return files;
}

// Every file as expected, the volume sound (no file shares entry 0's id),
// and entry 0 storing kOwnId still.
void ExpectKept(const Bytes& image, const Contents& expected, const std::string& where) {
  const Fat8Check check = CheckFat8Image(image);
  EXPECT_TRUE(check.Sound()) << where << ": " << check.Describe();
  EXPECT_EQ(FilesOf(image), expected) << where;
  EXPECT_EQ(image[FAT8_DATA_OFFSET + offsetof(FAT8_DIR_ENTRY, ucFileId)], kOwnId) << where;
}

TEST(Fat8DirectoryRecord, AnIdTheDirectorysOwnEntryStoresIsNeverAFile) {
  for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    SCOPED_TRACE(ucIndex == REAL_FILE_PRIVATE ? "private volume" : "public volume");
    CMemoryToken token = FormattedToken();
    Contents files;
    ASSERT_TRUE(Bracket(
        token,
        [&](CFAT8Volume* v) {
          for (const uint8_t id : {1, 3, 4, 5, 6}) {
            files[id] = Pattern(id, 20 + 9 * id);
            if (!SaveFile(v, id, FAT8_ATTR_OBJECT_PART, files[id])) return false;
          }
          return true;
        },
        ucIndex));
    Bytes& image = token.File(ucIndex);
    image[FAT8_DATA_OFFSET + offsetof(FAT8_DIR_ENTRY, ucFileId)] = kOwnId;
    token.ForgetCache();
    ExpectKept(image, files, "as laid");

    // Nothing reaches entry 0 by its id.
    const Bytes laid = image;
    ASSERT_TRUE(Bracket(
        token,
        [&](CFAT8Volume* v) {
          uint8_t ucCount = 0;
          uint8_t ids[255];
          EXPECT_TRUE(v->GetFileList(&ucCount, ids));
          EXPECT_EQ(Bytes(ids, ids + ucCount), Bytes({1, 3, 4, 5, 6}));
          FAT8_DIR_ENTRY entry{};
          uint8_t ucAttribute = 0;
          EXPECT_FALSE(v->FileExists(kOwnId));
          EXPECT_FALSE(v->GetDirEntry(kOwnId, &entry));
          EXPECT_FALSE(v->GetFileAttribute(kOwnId, &ucAttribute));
          EXPECT_TRUE(v->IsFileIdTaken(kOwnId));
          EXPECT_TRUE(v->IsFileIdTaken(0));
          EXPECT_TRUE(v->IsFileIdTaken(3));
          EXPECT_FALSE(v->IsFileIdTaken(7));
          for (uint8_t ucMode = FAT8_CREATE_NEW; ucMode <= FAT8_TRUNCATE_EXISTING; ++ucMode)
            EXPECT_EQ(v->CreateFile(ucMode, kOwnId, FAT8_ATTR_OBJECT_PART), nullptr) << "mode " << int{ucMode};
          EXPECT_FALSE(v->DeleteFile(kOwnId));
          return true;
        },
        ucIndex));
    EXPECT_EQ(image, laid) << "a call on the id entry 0 stores changed the volume";

    // Every listed file rewritten longer and shorter, deleted and made again.
    for (const uint8_t id : {1, 3, 4, 5, 6}) {
      const std::string where = "file " + std::to_string(id);
      for (const size_t size : {size_t{70}, size_t{9}}) {
        files[id] = Pattern(static_cast<uint8_t>(id + size), size);
        EXPECT_TRUE(Bracket(token, [&](CFAT8Volume* v) { return SaveFile(v, id, FAT8_ATTR_OBJECT_PART, files[id]); },
                            ucIndex));
        ExpectKept(image, files, where + " rewritten");
      }
      EXPECT_TRUE(Bracket(token, [&](CFAT8Volume* v) { return v->DeleteFile(id); }, ucIndex));
      files.erase(id);
      ExpectKept(image, files, where + " deleted");
      files[id] = Pattern(id, 33);
      EXPECT_TRUE(Bracket(
          token,
          [&](CFAT8Volume* v) {
            CFAT8File* pFile = v->CreateFile(FAT8_CREATE_ALWAYS, id, FAT8_ATTR_OBJECT_PART);
            return pFile != nullptr && pFile->Rewrite(files[id].data(), 33) && pFile->Close();
          },
          ucIndex));
      ExpectKept(image, files, where + " made again");
    }

    // New files take the lowest id not taken, as the token's generator of
    // ids does, until the directory is full: never entry 0's.
    EXPECT_TRUE(Bracket(
        token,
        [&](CFAT8Volume* v) {
          for (unsigned id = 1; id <= 255; ++id) {
            if (v->IsFileIdTaken(static_cast<uint8_t>(id))) continue;
            CFAT8File* pFile = v->CreateFile(FAT8_CREATE_NEW, static_cast<uint8_t>(id), FAT8_ATTR_PLAIN);
            if (pFile == nullptr) break;
            files[static_cast<uint8_t>(id)] = {};
            pFile->Close();
          }
          return true;
        },
        ucIndex));
    EXPECT_GT(files.size(), 200u);
    ExpectKept(image, files, "the directory filled");
  }
}

}  // namespace
