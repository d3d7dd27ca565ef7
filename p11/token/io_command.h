#pragma once

#include <cstdint>

#include "p11/fat8/io_wrapper.h"

class CSlotRegistry;
class qvCCommander;

// The token's real files reached through the daemon: every operation is one
// command on the channel of the slot that holds the token. The slot is looked
// up by id in the slot registry for every call, so the object fails cleanly
// once the slot is gone.
//
// Only the public real file uses the daemon's file cache. The cache is shared
// by every process of the slot and answers without a PIN, so the private file
// never enters it: a private cache read is a miss and a private cache write
// stores nothing.
class CIOCommand : public CIOWrapper {
 public:
  // pSlots outlives the object.
  CIOCommand(uint8_t ucRealFileIndex, CSlotRegistry* pSlots);

  // Must precede any other operation.
  void SetSlotID(uint32_t ulSlotID) { m_ulSlotID = ulSlotID; }

  bool OpenRealFile() override;
  bool Close() override;
  bool Read(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulGot, uint8_t* pBuffer) override;
  bool Write(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulPut, const uint8_t* pData) override;
  bool CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot,
                 uint8_t* pBuffer) override;
  bool CacheWrite(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, const uint8_t* pData,
                  CacheMode mode) override;

  // Writes sent to the daemon so far, whatever their answer; the daemon
  // counts each one it receives against the data file (TOKEN_CHANGE_STAMP).
  uint32_t WritesSent() const { return m_ulWritesSent; }
  // The last write failed because the token is gone: the daemon answered
  // that it is not present, removed or not recognised, or the slot is gone.
  bool LastWriteLostTheToken() const { return m_bWriteLostToken; }
  // Opens, reads and writes of the real file sent so far that did not
  // succeed (the card failed them, the token went, no reply came); a change
  // that counts one more at its end met a failure of the card's or the
  // daemon's, not of its own arguments.
  uint32_t FailedExchanges() const { return m_ulFailedExchanges; }

 private:
  // The channel of the slot, or null when the registry holds no such slot.
  qvCCommander* SlotCommander() const;

  CSlotRegistry* m_pSlots;
  uint32_t m_ulSlotID = 0;
  uint32_t m_ulWritesSent = 0;
  uint32_t m_ulFailedExchanges = 0;
  bool m_bWriteLostToken = false;
};
