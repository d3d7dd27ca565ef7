/*
 * Helpers the FAT8 tests share. SaveFile and LoadFile each open one file by id, move its whole
 * content in one call and close it again before returning. Pattern and Secret build repeatable
 * content from a one-byte seed. HoldsRunOf searches an image for any 8-byte stretch of a secret.
 */
#include "p11/fat8/tests/fat8_session.h"

#include <algorithm>
#include <random>

#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_volume.h"

bool SaveFile(CFAT8Volume* pVolume, uint8_t ucFileId, uint8_t ucAttribute, const std::vector<uint8_t>& bytes) {
  CFAT8File* pFile = pVolume->CreateFile(FAT8_OPEN_ALWAYS, ucFileId, ucAttribute);
  if (pFile == nullptr) return false;
  const bool bOk = pFile->Rewrite(bytes.data(), static_cast<uint16_t>(bytes.size()));
  // Close runs even when Rewrite fails, so no call leaves the file open.
  pFile->Close();
  return bOk;
}

bool LoadFile(CFAT8Volume* pVolume, uint8_t ucFileId, std::vector<uint8_t>* pBytes) {
  CFAT8File* pFile = pVolume->CreateFile(FAT8_OPEN_EXISTING, ucFileId, 0);
  if (pFile == nullptr) return false;
  pBytes->assign(pFile->GetSize(), 0);
  uint16_t usGot = 0;
  // A short read counts as failure.
  const bool bOk = pFile->Read(pBytes->data(), pFile->GetSize(), &usGot) && usGot == pBytes->size();
  pFile->Close();
  return bOk;
}

std::vector<uint8_t> Pattern(uint8_t ucSeed, size_t size) {
  std::vector<uint8_t> bytes(size);
  // Seed 1 gives 31, 38, 45, …; the i >> 8 term shifts each later 256-byte block by one, so blocks
  // differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(ucSeed * 31 + i * 7 + (i >> 8));
  return bytes;
}

std::vector<uint8_t> Secret(uint8_t ucSeed, size_t size) {
  std::mt19937 generator(ucSeed);
  std::vector<uint8_t> bytes(size);
  // Each byte is the top byte of one draw, so the same seed always yields the same bytes.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

bool HoldsRunOf(const std::vector<uint8_t>& image, const std::vector<uint8_t>& secret) {
  constexpr size_t kRun = 8;
  // A secret shorter than eight bytes has no window, so the answer is false.
  for (size_t i = 0; i + kRun <= secret.size(); ++i) {
    if (std::search(image.begin(), image.end(), secret.begin() + static_cast<long>(i),
                    secret.begin() + static_cast<long>(i + kRun)) != image.end())
      return true;
  }
  return false;
}
