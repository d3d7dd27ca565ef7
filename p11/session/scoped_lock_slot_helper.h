#pragma once

#include "p11/session/slot.h"

// Holds the slot transaction for the lifetime of a block. Every call that
// works on a slot's token, in this process or another, runs inside one.
class CScopedLockSlotHelper {
 public:
  explicit CScopedLockSlotHelper(CSlot* pSlot) : m_pSlot(pSlot) { m_pSlot->BeginTransaction(); }
  ~CScopedLockSlotHelper() { m_pSlot->EndTransaction(); }
  CScopedLockSlotHelper(const CScopedLockSlotHelper&) = delete;
  CScopedLockSlotHelper& operator=(const CScopedLockSlotHelper&) = delete;

 private:
  CSlot* m_pSlot;
};
