/*
 * Keeps one FAT8 volume for each real file index and tracks which one is current. Opening or
 * formatting reads the index from the real file and creates the volume if none exists for it. It
 * then makes that volume current, which unmounts the previous one, and reloads it so its real file
 * is opened again. Formatting first drops any volume of that index without writing it back, then
 * formats a new one.
 */
#include "p11/fat8/fat8_file_system.h"

#include <new>

#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/io_wrapper.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"

namespace {

constexpr char kTag[] = "FSFAT8";

// Both failures are logged, and OpenVolume and FormatVolume then return null without touching any
// volume.
bool RealFileIndexOf(CIOWrapper* pRealFile, uint8_t* pucIndex) {
  if (pRealFile == nullptr) {
    MsgLogError(kTag, "pIO is NULL !!!");
    return false;
  }
  if (!pRealFile->GetRealFileIndex(pucIndex)) {
    MsgLogError(kTag, "pIO->GetRealFileIndex() failed.");
    return false;
  }
  return true;
}

}  // namespace

CFAT8FileSystem::CFAT8FileSystem() = default;

CFAT8FileSystem::~CFAT8FileSystem() = default;

CFAT8Volume* CFAT8FileSystem::NewVolume(uint8_t ucIndex, CIOWrapper* pRealFile) {
  // The map owns the new volume; reset replaces any volume already held at that index.
  CFAT8Volume* pVolume = new (std::nothrow) CFAT8Volume(this, pRealFile);
  if (pVolume == nullptr) {
    MsgLogError(kTag, "Can not new a CFAT8Volume object, return NULL.");
    return nullptr;
  }
  m_Volumes[ucIndex].reset(pVolume);
  return pVolume;
}

// The switch, and with it the write-back of the volume that was current,
// comes before the new real file is opened: writes go to the file the token
// has selected, and that is still the old volume's own.
bool CFAT8FileSystem::SwitchAndLoad(CFAT8Volume* pVolume) {
  if (!_SwitchVolume(pVolume)) {
    MsgLogError(kTag, "_SwitchVolume() failed, return NULL.");
    return false;
  }
  if (!pVolume->Load()) {
    MsgLogError(kTag, "pVol->Load() failed, return NULL.");
    return false;
  }
  return true;
}

CFAT8Volume* CFAT8FileSystem::OpenVolume(CIOWrapper* pRealFile) {
  uint8_t ucIndex = 0;
  if (!RealFileIndexOf(pRealFile, &ucIndex)) return nullptr;
  auto found = m_Volumes.find(ucIndex);
  CFAT8Volume* pVolume = found != m_Volumes.end() ? found->second.get() : NewVolume(ucIndex, pRealFile);
  return pVolume != nullptr && SwitchAndLoad(pVolume) ? pVolume : nullptr;
}

CFAT8Volume* CFAT8FileSystem::FormatVolume(CIOWrapper* pRealFile, bool* pbZeroed, bool* pbLeftAsItWas) {
  // It is set before any step, so a failure before Format runs (an unreadable index, a failed
  // switch or load) reports the card as untouched.
  if (pbLeftAsItWas != nullptr) *pbLeftAsItWas = true;
  uint8_t ucIndex = 0;
  if (!RealFileIndexOf(pRealFile, &ucIndex)) return nullptr;
  auto found = m_Volumes.find(ucIndex);
  if (found != m_Volumes.end()) {
    // Replaced without writing anything back.
    if (found->second.get() == m_pCurrentVolume) m_pCurrentVolume = nullptr;
    m_Volumes.erase(found);
  }
  CFAT8Volume* pVolume = NewVolume(ucIndex, pRealFile);
  if (pVolume == nullptr || !SwitchAndLoad(pVolume)) return nullptr;
  if (!pVolume->Format(FAT8_VERSION_3_2, pbZeroed, pbLeftAsItWas)) {
    MsgLogError(kTag, "pVol->Format() failed, return NULL.");
    return nullptr;
  }
  return pVolume;
}

bool CFAT8FileSystem::_SwitchVolume(CFAT8Volume* pVolume) {
  // Switching to the volume that is already current, or to null, unmounts nothing.
  if (pVolume == m_pCurrentVolume) return true;
  if (pVolume == nullptr) {
    m_pCurrentVolume = nullptr;
    return true;
  }
  // When the unmount fails, the old volume stays current and the new one is not switched to.
  if (m_pCurrentVolume != nullptr && !m_pCurrentVolume->Unmount()) return false;
  m_pCurrentVolume = pVolume;
  return true;
}
