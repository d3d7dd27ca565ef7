#pragma once

#include <cstdint>

#include "p11/client/commander.h"

// The module's view of one daemon slot inside this process. Its id is the
// daemon's slot id, the PKCS#11 slot ID and the target of every command the
// slot sends on its own command channel.
class CSlot {
 public:
  // The command channel is connected together with the slot.
  explicit CSlot(uint32_t ulSlotID);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  uint32_t GetSlotID() const { return m_ulSlotID; }
  qvCCommander* GetCommander() { return &m_Commander; }

  // The slot transaction: the channel's thread mutex, then the slot's process
  // mutex shared with every other process (see CScopedLockSlotHelper).
  void BeginTransaction();
  void EndTransaction();

 private:
  uint32_t m_ulSlotID;
  qvCCommander m_Commander;
};
