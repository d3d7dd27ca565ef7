#include "p11/session/slot_mgr.h"

#include <string.h>

#include <set>

#include "ipc_codes.h"
#include "ipc_names.h"
#include "runtime/msg_log.h"
#include "slot_info.h"

CSlotMgr* CSlotMgr::GetInstance() {
  static CSlotMgr* const manager = new CSlotMgr;
  return manager;
}

CK_RV CSlotMgr::Initialize() {
  if (m_bInitialized) return CKR_OK;
  m_Commander.Connect();
  _UpdateSlotList();
  m_bInitialized = true;
  return CKR_OK;
}

CK_RV CSlotMgr::Finalize() {
  m_bInitialized = false;
  m_Commander.Disconnect();
  _DeleteAllSlots();
  return CKR_OK;
}

CSlot* CSlotMgr::GetSlot(CK_SLOT_ID slotID) const {
  const auto found = m_Slots.find(slotID);
  return found != m_Slots.end() ? found->second.get() : nullptr;
}

bool CSlotMgr::_UpdateSlotList() {
  if (m_Commander.Exec(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0) != CMDR_OK) {
    MsgLogError("P11_IN", "_UpdateSlotList->CMD_GET_SLOT_LIST failed!");
    return false;
  }
  // Trailing bytes that make no whole entry are ignored.
  const uint32_t count = m_Commander.Length() / sizeof(SLOT_LIST_ENTRY);
  std::set<CK_SLOT_ID> reported;
  for (uint32_t i = 0; i < count; ++i) {
    SLOT_LIST_ENTRY entry;
    memcpy(&entry, m_Commander.Data() + i * sizeof entry, sizeof entry);
    reported.insert(entry.ulSlotId);
  }
  for (auto it = m_Slots.begin(); it != m_Slots.end();) {
    it = reported.count(it->first) != 0 ? std::next(it) : m_Slots.erase(it);
  }
  for (const CK_SLOT_ID id : reported) {
    if (m_Slots.count(id) == 0) m_Slots.emplace(id, std::make_unique<CSlot>(static_cast<uint32_t>(id), this));
  }
  return true;
}

void CSlotMgr::_DeleteAllSlots() { m_Slots.clear(); }
