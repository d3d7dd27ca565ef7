#pragma once

#include <vector>

#include "slotd/slot_mgr.h"

// The token events a monitor thread's looks at a plug-in's readers found,
// handed to the slot manager in the order found. From the look that found
// it, the slot of each insertion counts as binding its token
// (qvCSlot::BeginBinding): the token is listed as present and the slot's
// requests wait. The binding ends the mark (qvCSlot::LoadTsp); an insertion
// never handled (the daemon stopped first) ends it when the object goes.
class qvCTokenEvents {
 public:
  explicit qvCTokenEvents(qvCSlotMgr* pSlotMgr) : m_pSlotMgr(pSlotMgr) {}
  ~qvCTokenEvents();
  qvCTokenEvents(const qvCTokenEvents&) = delete;
  qvCTokenEvents& operator=(const qvCTokenEvents&) = delete;

  // An insertion marks its slot as binding the token.
  void Add(SLOTD_SLOT_EVENT event);
  // Hands every event to the slot manager in turn, which binds or unbinds
  // the driver and tells the clients.
  void HandleAll();

 private:
  qvCSlotMgr* m_pSlotMgr;
  std::vector<SLOTD_SLOT_EVENT> m_Events;
};
