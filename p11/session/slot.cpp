#include "p11/session/slot.h"

CSlot::CSlot(uint32_t ulSlotID) : m_ulSlotID(ulSlotID) { m_Commander.Connect(); }

CSlot::~CSlot() = default;

void CSlot::BeginTransaction() { m_Commander.BeginCmdTransaction(m_ulSlotID); }

void CSlot::EndTransaction() { m_Commander.EndCmdTransaction(); }
