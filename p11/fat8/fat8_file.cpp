/*
 * An open file keeps a copy of its volume's directory entry and a 16-bit position. Each read first
 * takes the volume's current entry, so the size it reads against is the one on the volume now;
 * writes replace the whole file through the volume, and closing hands the object back to the
 * volume.
 */
#include "p11/fat8/fat8_file.h"

#include "p11/fat8/fat8_volume.h"
#include "runtime/msg_log.h"

// GetDirEntry leaves m_Entry zeroed when no entry has the id; the id is set anyway so that Refresh
// can find the entry later.
CFAT8File::CFAT8File(CFAT8Volume* pVolume, uint8_t ucFileId) : m_pVolume(pVolume) {
  m_pVolume->GetDirEntry(ucFileId, &m_Entry);
  m_Entry.ucFileId = ucFileId;
}

void CFAT8File::TakeEntry(const FAT8_DIR_ENTRY& entry) {
  m_Entry = entry;
  // A file that shrank pulls the position back to its new end, so the position never passes the
  // size.
  if (m_usPosition > m_Entry.usSize) m_usPosition = m_Entry.usSize;
}

bool CFAT8File::Refresh() {
  FAT8_DIR_ENTRY entry{};
  if (!m_pVolume->GetDirEntry(m_Entry.ucFileId, &entry)) return false;
  TakeEntry(entry);
  return true;
}

// Offsets wrap at 16 bits, and the size check catches a wrap below zero: with size 100, whence 2
// and offset 120, the target is 65516, which is past 100 and fails.
uint16_t CFAT8File::Seek(uint16_t usOffset, int whence) {
  uint16_t usTarget = 0;
  switch (whence) {
    case 0:
      usTarget = usOffset;
      break;
    case 1:
      usTarget = static_cast<uint16_t>(m_usPosition + usOffset);
      break;
    case 2:
      usTarget = static_cast<uint16_t>(m_Entry.usSize - usOffset);
      break;
    default:
      return SEEK_FAILED;
  }
  if (usTarget > m_Entry.usSize) return SEEK_FAILED;
  m_usPosition = usTarget;
  return usTarget;
}

bool CFAT8File::Read(uint8_t* pBuffer, uint16_t usLength, uint16_t* pusGot) {
  *pusGot = 0;
  // The read fails when the entry is gone, the volume is unmounted, or position plus length passes
  // the size.
  return Refresh() && m_pVolume->IsMounted() && m_pVolume->ReadFile(m_Entry, m_usPosition, usLength, pBuffer, pusGot);
}

bool CFAT8File::Rewrite(const uint8_t* pData, uint16_t usLength) {
  m_usPosition = 0;
  if (!m_pVolume->RewriteFile(this, pData, usLength)) {
    MsgLogError("FSFAT8", "CFAT8File::Rewrite(%d bytes) failed.", usLength);
    return false;
  }
  return true;
}

bool CFAT8File::Close() { return m_pVolume->CloseFile(this); }
