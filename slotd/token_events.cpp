/*
 * Queues one look's slot events for the slot manager, marking each insertion's slot as binding as
 * soon as it is queued.
 */
#include "slotd/token_events.h"

#include <utility>

qvCTokenEvents::~qvCTokenEvents() {
  // HandleAll clears the queue, so only insertions still unhandled get their mark ended here.
  for (const SLOTD_SLOT_EVENT& event : m_Events) {
    if (event.ulType != SLOTD_SLOT_EVENT::kInsertion) continue;
    if (qvCSlot* slot = m_pSlotMgr->FindSlot(event.ulSlotId)) slot->EndBinding();
  }
}

void qvCTokenEvents::Add(SLOTD_SLOT_EVENT event) {
  if (event.ulType == SLOTD_SLOT_EVENT::kInsertion) {
    if (qvCSlot* slot = m_pSlotMgr->FindSlot(event.ulSlotId)) slot->BeginBinding();
  }
  m_Events.push_back(std::move(event));
}

void qvCTokenEvents::HandleAll() {
  for (const SLOTD_SLOT_EVENT& event : m_Events) m_pSlotMgr->OnSlotEvent(event);
  m_Events.clear();
}
