// One open file of a mounted FAT8 volume. Callers read from a position and
// write the whole file at once (CFAT8Volume::RewriteFile).
#pragma once

#include <cstdint>

#include "p11/token_records/fat8_records.h"

class CFAT8Volume;

class CFAT8File {
 public:
  static constexpr uint16_t SEEK_FAILED = 0xFFFF;

  CFAT8File(CFAT8Volume* pVolume, uint8_t ucFileId);
  virtual ~CFAT8File() = default;
  CFAT8File(const CFAT8File&) = delete;
  CFAT8File& operator=(const CFAT8File&) = delete;

  // whence 0 from the start, 1 from the position, 2 back from the end, in
  // 16-bit arithmetic. The new position, or SEEK_FAILED (position unchanged)
  // for another whence or a result beyond the size.
  uint16_t Seek(uint16_t usOffset, int whence);
  uint16_t Tell() const { return m_usPosition; }
  // At the position, which does not move.
  bool Read(uint8_t* pBuffer, uint16_t usLength, uint16_t* pusGot);
  // Gives the file exactly these bytes, its size included; the position
  // goes to 0. CFAT8Volume::LastOutcome tells what came of a failure.
  bool Rewrite(const uint8_t* pData, uint16_t usLength);
  uint16_t GetSize() const { return m_Entry.usSize; }
  uint8_t GetFileId() const { return m_Entry.ucFileId; }
  // Hands the object to its volume, which deletes it.
  bool Close();

 private:
  friend class CFAT8Volume;
  // The volume's current entry for this file; false when it is gone.
  bool Refresh();
  void TakeEntry(const FAT8_DIR_ENTRY& entry);

  CFAT8Volume* m_pVolume;
  uint16_t m_usPosition = 0;
  FAT8_DIR_ENTRY m_Entry{};
};
