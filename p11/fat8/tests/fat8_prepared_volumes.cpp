/*
 * Builds the tokens the FAT8 tests start from and runs one mount-to-unmount pass over a volume.
 * FormattedToken formats both data files through the module, and Bracket gives each piece of work
 * its own file system and mount. Fragmented writes a layout into the image by hand, drops the
 * token's cache and checks the result.
 */
#include "p11/fat8/tests/fat8_prepared_volumes.h"

#include <algorithm>
#include <cstring>

#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/token_records/fat8_records.h"

CMemoryToken FormattedToken() {
  CMemoryToken token(4368, 4368);
  for (uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
    CMemoryRealFile file(token, ucIndex);
    CFAT8FileSystem fs;
    fs.FormatVolume(&file);
  }
  return token;
}

bool Bracket(CMemoryToken& token, const std::function<bool(CFAT8Volume*)>& work, uint8_t ucIndex) {
  CMemoryRealFile file(token, ucIndex);
  CFAT8FileSystem fs;
  CFAT8Volume* pVolume = fs.OpenVolume(&file);
  if (pVolume == nullptr || !pVolume->Mount(false)) return false;
  const bool bOk = work(pVolume);
  // The work's answer is returned even when the unmount fails and the volume is discarded.
  if (!pVolume->Unmount()) pVolume->Discard();
  return bOk;
}

bool Fragmented(CMemoryToken& token, bool bFull, uint8_t ucIndex, std::vector<uint8_t> (*content)(uint8_t, size_t)) {
  std::vector<uint8_t>& image = token.File(ucIndex);
  const uint8_t ucFiles = 8;
  image[10] = static_cast<uint8_t>(ucFiles + 1);
  uint8_t* fat = &image[FAT8_FAT_OFFSET];
  // The directory's chain runs 0, 4, 8, and take skips those two clusters when it hands out file
  // clusters from 1 upward.
  fat[0] = 4;
  fat[4] = 8;
  fat[8] = FAT8_END_OF_CHAIN;
  std::vector<uint8_t> directory(16 * 3, 0);
  const FAT8_DIR_ENTRY own{0, 0, 5, 0};
  std::memcpy(directory.data(), &own, 5);
  unsigned next = 1;
  auto take = [&] {
    while (next == 4 || next == 8) ++next;
    return static_cast<uint8_t>(next++);
  };
  for (uint8_t id = 1; id <= ucFiles; ++id) {
    const bool bLast = bFull && id == ucFiles;
    // Traced with bFull: files 1 to 7 take clusters 1,2; 3,5; 6,7; 9,10; and so on up to 15,16.
    // That leaves next at 17, so file 8 takes the 238 clusters 17..254, 3808 bytes, and none stay
    // free.
    const unsigned uClusters = bLast ? 255 - next : 2;
    const std::vector<uint8_t> bytes = content(id, bLast ? uClusters * 16 : 20);
    std::vector<uint8_t> chain;
    for (unsigned c = 0; c < uClusters; ++c) chain.push_back(take());
    for (size_t c = 0; c < chain.size(); ++c) {
      fat[chain[c]] = c + 1 < chain.size() ? chain[c + 1] : FAT8_END_OF_CHAIN;
      const size_t from = c * 16;
      std::memcpy(&image[FAT8_DATA_OFFSET + chain[c] * 16], bytes.data() + from,
                  std::min<size_t>(16, bytes.size() - from));
    }
    const FAT8_DIR_ENTRY entry{id, chain[0], static_cast<uint16_t>(bytes.size()), FAT8_ATTR_OBJECT_PART};
    std::memcpy(directory.data() + id * 5, &entry, 5);
  }
  const uint8_t dirClusters[3] = {0, 4, 8};
  for (int c = 0; c < 3; ++c) std::memcpy(&image[FAT8_DATA_OFFSET + dirClusters[c] * 16], &directory[c * 16], 16);
  unsigned uFree = 0;
  for (unsigned c = 1; c < 255; ++c) uFree += fat[c] == FAT8_FREE ? 1 : 0;
  image[9] = static_cast<uint8_t>(uFree);
  // The image was edited directly rather than through the module, so cached files are dropped
  // before the check.
  token.ForgetCache();
  const Fat8Check check = CheckFat8Image(image);
  return check.Clean() && check.contents.size() == ucFiles + 1u;
}
