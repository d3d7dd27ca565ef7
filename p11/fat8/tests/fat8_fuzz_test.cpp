// A bounded fuzz run under CTest: volumes with files, mutated where the
// structure lives, mounted and used. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_fuzz_input.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

std::vector<uint8_t> SeedVolume(uint32_t ulSize, int files) {
  CMemoryToken token(ulSize, 0);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  CFAT8Volume* pVolume = fs.FormatVolume(&pub);
  EXPECT_TRUE(pVolume != nullptr && pVolume->Mount(false));
  for (int id = 1; id <= files; ++id) {
    SaveFile(pVolume, static_cast<uint8_t>(id), static_cast<uint8_t>(id % 4), Pattern(static_cast<uint8_t>(id), 9 + id * 23));
  }
  pVolume->DeleteFile(2);
  EXPECT_TRUE(pVolume->Unmount());
  return token.File(REAL_FILE_PUBLIC);
}

// Each input of regressions/ as the fuzz target found it: a volume whose
// directory's own entry holds a file id (entry0-holds-a-file-id.bin: 78
// clusters of one byte, the directory spread over clusters 0, 33, 68, 58
// and 65, entry 0 holding id 0xD3).
TEST(Fat8Fuzz, InputsOnceFoundStaySound) {
  size_t inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(QV_FAT8_REGRESSIONS)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(RunFat8FuzzInput(image.data(), image.size(), &why)) << file.path() << ": " << why;
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "no input in " << QV_FAT8_REGRESSIONS;
}

TEST(Fat8Fuzz, MutatedVolumesNeverCrashHangOrLeaveTheDataFile) {
  const std::vector<std::vector<uint8_t>> seeds = {SeedVolume(528, 3), SeedVolume(4368, 12), SeedVolume(6000, 9),
                                                   SeedVolume(65807, 30)};
  std::mt19937 random(20240611);
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x0F, 0x10, 0xFE, 0xFF};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::vector<uint8_t> image = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 6);
    for (int m = 0; m < mutations; ++m) {
      // Mostly header, table and the first clusters, where the structure is.
      const size_t span = random() % 4 != 0 ? std::min<size_t>(image.size(), 400) : image.size();
      const size_t at = random() % span;
      switch (random() % 4) {
        case 0:
          image[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:
          image[at] = interesting[random() % sizeof(interesting)];
          break;
        case 2:
          image[at] = static_cast<uint8_t>(random());
          break;
        default:
          image.resize(random() % 2 != 0 ? image.size() - std::min<size_t>(image.size(), random() % 64)
                                         : image.size() + random() % 64,
                       0);
          break;
      }
      if (image.empty()) break;
    }
    std::string why;
    ASSERT_TRUE(RunFat8FuzzInput(image.data(), image.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
