#include "p11/session/slot_mgr.h"

#include <string.h>

#include <chrono>
#include <set>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "runtime/msg_log.h"

namespace {

CSlotMgr*& Instance() {
  static CSlotMgr* instance = nullptr;
  return instance;
}

}  // namespace

CSlotMgr* CSlotMgr::GetInstance() {
  // Made before any thread of the module runs, so no lock is needed.
  CSlotMgr*& instance = Instance();
  if (instance == nullptr) instance = new CSlotMgr;
  return instance;
}

void CSlotMgr::AbandonAfterFork() {
  static auto* const inherited = new std::vector<CSlotMgr*>;  // never destroyed, as the manager
  CSlotMgr*& instance = Instance();
  if (instance != nullptr) inherited->push_back(instance);
  instance = nullptr;
}

CK_RV CSlotMgr::Initialize(const CLockingPolicy& policy) {
  if (m_bInitialized) return CKR_OK;
  m_Commander.Connect();
  const CK_RV rv = m_Mutex.Create(policy);
  if (rv != CKR_OK) return rv;
  m_Policy = policy;
  RefreshSlots();
  m_bInitialized = true;
  return CKR_OK;
}

CK_RV CSlotMgr::Finalize() {
  m_bInitialized = false;
  {
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    m_WaitCond.notify_all();
    m_WaitCond.wait(lock, [this] { return m_nWaiters == 0; });
  }
  m_Mutex.Destroy();
  m_Commander.Disconnect();
  _DeleteAllSlots();
  return CKR_OK;
}

CSlot* CSlotMgr::GetSlot(CK_SLOT_ID slotID) const {
  std::lock_guard<std::mutex> lock(m_TableMutex);
  const auto found = m_Slots.find(slotID);
  return found != m_Slots.end() ? found->second.get() : nullptr;
}

bool CSlotMgr::RefreshSlots(bool bEvents, bool bJoined) {
  std::map<CK_SLOT_ID, bool> reported;  // id -> token present
  {
    m_Commander.BeginInProcessTransaction();
    const bool bListed = m_Commander.Exec(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0) == CMDR_OK;
    // Trailing bytes that make no whole entry are ignored.
    const uint32_t count = bListed ? m_Commander.Length() / sizeof(SLOT_LIST_ENTRY) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      SLOT_LIST_ENTRY entry;
      memcpy(&entry, m_Commander.Data() + i * sizeof entry, sizeof entry);
      reported[entry.ulSlotId] = entry.ucTokenPresent != 0;
    }
    m_Commander.EndCmdTransaction();
    if (!bListed) {
      MsgLogError("P11_IN", "_UpdateSlotList->CMD_GET_SLOT_LIST failed!");
      return false;
    }
  }
  std::vector<std::pair<CSlot*, bool>> update;
  bool bComplete = true;
  {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    for (const auto& [id, bPresent] : reported) {
      auto found = m_Slots.find(id);
      if (found == m_Slots.end()) {
        auto slot = std::make_unique<CSlot>(static_cast<uint32_t>(id), this, &m_Handles);
        if (slot->CreateMutex(m_Policy) != CKR_OK) {
          bComplete = false;
          break;
        }
        found = m_Slots.emplace(id, std::move(slot)).first;
      }
    }
    for (const auto& [id, slot] : m_Slots) {
      const auto listed = reported.find(id);
      update.emplace_back(slot.get(), listed != reported.end() && listed->second);
    }
  }
  // Outside the table lock. Nothing here reads a card, so nothing waits for
  // another process's command on the slot.
  for (const auto& [pSlot, bPresent] : update) {
    CScopedLockSlotHelper transaction(pSlot, CScopedLockSlotHelper::Part::kInProcess);
    // A new daemon may give the slot another token than the one this
    // process took there: only its card could tell, and the slot's next
    // token lock asks it (CCryptToken::IdentifyHeldToken).
    if (bJoined && bPresent && pSlot->IsPresent()) pSlot->RaiseSlotEvent();
    pSlot->UpdateTokenState(bPresent, bEvents);
  }
  return bComplete;
}

bool CSlotMgr::RegisterForNotifications() {
  qvCCommander channel;
  channel.Connect();
  return channel.Exec(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0) == CMDR_OK;
}

void CSlotMgr::_DeleteAllSlots() {
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    slots.swap(m_Slots);
  }
}

CK_RV CSlotMgr::GetSlotList(CK_BBOOL bTokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> ids;
  {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    for (const auto& [id, slot] : m_Slots)
      if (bTokenPresent == CK_FALSE || slot->IsPresent()) ids.push_back(id);
  }
  if (pSlotList == nullptr) {
    *pulCount = ids.size();
    return CKR_OK;
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return CKR_OK;
}

CSlot* CSlotMgr::GetSlotOfSession(CK_SESSION_HANDLE hSession) const {
  if (hSession == CK_INVALID_HANDLE) return nullptr;
  std::lock_guard<std::mutex> lock(m_TableMutex);
  for (const auto& [id, slot] : m_Slots)
    if (slot->FindSession(hSession) != nullptr) return slot.get();
  return nullptr;
}

CK_RV CSlotMgr::WaitForSlotEvent(CK_SLOT_ID_PTR pSlot, CK_FLAGS flags) {
  // Counted in before the initialised flag is read, and Finalize clears the
  // flag before it reads the count: a waiter either sees the flag clear or
  // is waited for.
  ++m_nWaiters;
  struct Leave {
    CSlotMgr* self;
    ~Leave() {
      std::lock_guard<std::mutex> lock(self->m_WaitMutex);
      --self->m_nWaiters;
      self->m_WaitCond.notify_all();
    }
  } leave{this};

  while (m_bInitialized && !m_bWaitsEnded) {
    {
      std::lock_guard<std::mutex> lock(m_TableMutex);
      for (const auto& [id, slot] : m_Slots) {
        if (slot->TakeSlotEvent()) {
          *pSlot = id;
          return CKR_OK;
        }
      }
    }
    if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    m_WaitCond.wait_for(lock, std::chrono::milliseconds(kEventPollMilliseconds),
                        [this] { return !m_bInitialized || m_bWaitsEnded; });
  }
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

void CSlotMgr::EndSlotEventWaits() {
  {
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    m_bWaitsEnded = true;
  }
  m_WaitCond.notify_all();
}

void CSlotMgr::OnDaemonShutdown() {
  std::vector<CSlot*> slots;
  {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    for (const auto& [id, slot] : m_Slots) slots.push_back(slot.get());
  }
  for (CSlot* pSlot : slots) {
    CScopedLockSlotHelper transaction(pSlot, CScopedLockSlotHelper::Part::kInProcess);
    pSlot->UpdateTokenState(false, true);
  }
}

void CSlotMgr::OnDaemonJoined() {
  if (!m_bInitialized) return;
  // Registered first: a token that comes while the slot list is read is
  // then told.
  if (!RegisterForNotifications()) MsgLogError("P11_IN", "The new daemon did not register this process.");
  RefreshSlots(true, true);
}
