/*
 * Runs one fuzz input as the public data file of an in-memory token. Two passes each open and
 * mount it through a new file system and read every file. The first pass also makes changes chosen
 * by the input's last byte. Call results are ignored: the run fails only when a token access fell
 * outside the data file, or when an image that checked sound before checks unsound after.
 */
#include "p11/fat8/tests/fat8_fuzz_input.h"

#include <vector>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_checker.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

constexpr size_t kMaxImage = 70000;

void ReadEverything(CFAT8Volume* pVolume) {
  uint8_t ucCount = 0;
  uint8_t ids[255];
  if (!pVolume->GetFileList(&ucCount, ids)) return;
  for (uint8_t i = 0; i < ucCount; ++i) {
    std::vector<uint8_t> bytes;
    LoadFile(pVolume, ids[i], &bytes);
  }
}

void Exercise(CFAT8Volume* pVolume, uint8_t ucSeed) {
  pVolume->FreeUnreachedClusters();
  uint8_t ucCount = 0;
  uint8_t ids[255];
  pVolume->GetFileList(&ucCount, ids);
  // The lowest id from 2 upward that is not in use; it wraps to 0 and skips the saves when every
  // id up to 255 exists.
  uint8_t ucFree = 2;
  while (ucFree != 0 && pVolume->FileExists(ucFree)) ++ucFree;
  if (ucFree != 0) {
    SaveFile(pVolume, ucFree, 2, Pattern(ucSeed, 17 + ucSeed * 3));
    SaveFile(pVolume, ucFree, 2, Pattern(ucSeed, 5));
  }
  if (ucCount > 0) {
    // With a single file the victim is also the one deleted next, so the truncation then gets no
    // file. For example, seed 7 with three ids rewrites ids[1] with 47 bytes and deletes ids[2].
    const uint8_t ucVictim = ids[ucSeed % ucCount];
    SaveFile(pVolume, ucVictim, 1, Pattern(ucSeed, 40 + ucSeed));
    pVolume->DeleteFile(ids[(ucSeed + 1) % ucCount]);
    CFAT8File* pFile = pVolume->CreateFile(FAT8_TRUNCATE_EXISTING, ucVictim, 0);
    if (pFile != nullptr) pFile->Close();
  }
  pVolume->SetPinFlags(ucSeed);
}

}  // namespace

bool RunFat8FuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  if (size > kMaxImage) return true;
  CMemoryToken token(0, 0);
  std::vector<uint8_t>& image = token.File(REAL_FILE_PUBLIC);
  image.assign(pData, pData + size);
  const bool bSoundBefore = CheckFat8Image(image).Sound();
  const uint8_t ucSeed = size > 0 ? pData[size - 1] : 0;

  for (int pass = 0; pass < 2; ++pass) {
    CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    CFAT8Volume* pVolume = fs.OpenVolume(&pub);
    if (pVolume == nullptr || !pVolume->Mount(false)) break;
    ReadEverything(pVolume);
    if (pass == 0) Exercise(pVolume, ucSeed);
    // A failed write-back is dropped so the next pass starts from the token's bytes.
    if (!pVolume->Unmount()) pVolume->Discard();
  }

  if (token.m_ulOutOfRange != 0) {
    *pWhy = "a token access fell outside the data file";
    return false;
  }
  const Fat8Check after = CheckFat8Image(image);
  if (bSoundBefore && !after.Sound()) {
    *pWhy = "a sound volume came out unsound: " + after.Describe();
    return false;
  }
  return true;
}
