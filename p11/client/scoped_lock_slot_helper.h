#pragma once

#include "p11/client/token_owner.h"

// Holds the slot transaction for the lifetime of a block. Every call that
// works on a slot's token, in this process or another, runs inside one.
class CScopedLockSlotHelper {
 public:
  explicit CScopedLockSlotHelper(CTokenOwner* pSlot) : m_pSlot(pSlot) { m_pSlot->BeginTransaction(); }
  ~CScopedLockSlotHelper() { m_pSlot->EndTransaction(); }
  CScopedLockSlotHelper(const CScopedLockSlotHelper&) = delete;
  CScopedLockSlotHelper& operator=(const CScopedLockSlotHelper&) = delete;

 private:
  CTokenOwner* m_pSlot;
};
