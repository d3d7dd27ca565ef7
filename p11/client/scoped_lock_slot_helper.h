#pragma once

#include "p11/client/token_owner.h"

// Holds the slot transaction for the lifetime of a block. Every call that
// works on a slot's token, in this process or another, runs inside one; work
// on what this process holds of the slot alone, sending nothing, takes its
// in-process part (Part::kInProcess).
class CScopedLockSlotHelper {
 public:
  enum class Part { kWhole, kInProcess };
  explicit CScopedLockSlotHelper(CTokenOwner* pSlot, Part part = Part::kWhole) : m_pSlot(pSlot) {
    if (part == Part::kWhole) {
      m_pSlot->BeginTransaction();
    } else {
      m_pSlot->BeginInProcessTransaction();
    }
  }
  ~CScopedLockSlotHelper() { m_pSlot->EndTransaction(); }
  CScopedLockSlotHelper(const CScopedLockSlotHelper&) = delete;
  CScopedLockSlotHelper& operator=(const CScopedLockSlotHelper&) = delete;

 private:
  CTokenOwner* m_pSlot;
};
