// The FAT8 volumes of one token, one per data file, with at most one of them
// current (the one that may be mounted).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

class CFAT8Volume;
class CIOWrapper;

class CFAT8FileSystem {
 public:
  CFAT8FileSystem();
  // Deletes every volume without writing anything back: owners unmount first.
  virtual ~CFAT8FileSystem();
  CFAT8FileSystem(const CFAT8FileSystem&) = delete;
  CFAT8FileSystem& operator=(const CFAT8FileSystem&) = delete;

  // The volume of that real file, created when new, made current and loaded;
  // null on failure. A volume found keeps the real file it was made with.
  CFAT8Volume* OpenVolume(CIOWrapper* pRealFile);
  // A new volume over that real file, replacing any earlier one of its index,
  // formatted, current and not mounted; null on failure. *pbZeroed and
  // *pbLeftAsItWas, when given, are CFAT8Volume::Format's (a failure before
  // the format leaves the card as it was).
  CFAT8Volume* FormatVolume(CIOWrapper* pRealFile, bool* pbZeroed = nullptr, bool* pbLeftAsItWas = nullptr);
  // Makes the volume current, unmounting (and so writing back) the previous
  // current volume first; null just forgets the current volume.
  bool _SwitchVolume(CFAT8Volume* pVolume);
  CFAT8Volume* GetCurrentVolume() const { return m_pCurrentVolume; }

 private:
  CFAT8Volume* NewVolume(uint8_t ucIndex, CIOWrapper* pRealFile);
  bool SwitchAndLoad(CFAT8Volume* pVolume);

  std::map<uint8_t, std::unique_ptr<CFAT8Volume>> m_Volumes;
  CFAT8Volume* m_pCurrentVolume = nullptr;
};
