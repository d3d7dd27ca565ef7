/*
 * Serves the slot-manager endpoint: client registration, the environment root, the slot list and
 * notices relayed between clients. It also owns one qvCSlot per reader, keyed by an id counted
 * from kFirstSlotId. Monitor events come in through OnSlotEvent. An insertion is bound on a binder
 * thread kept per slot in m_Binders, and that thread is joined before the slot's next event and
 * before any slot is destroyed. A removal queues the unbinding on the slot's worker. Notices go to
 * the clients in m_Clients under m_ClientLock, and clients whose FIFO has no reader are dropped.
 * Finalize tells the clients first, then stops this endpoint's thread, then destroys the slots.
 */
#include "slotd/slot_mgr.h"

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "runtime/ipc_channel.h"
#include "runtime/msg_log.h"
#include "runtime/process_mutex.h"
#include "slotd/client_fifos.h"
#include "slotd/env_op.h"
#include "slotd/slot_module.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {
const char kTag[] = "AGENTSERVER";
const char kSlotdTag[] = "SLOTD";
}  // namespace

// Registration, the environment root, the slot list and relayed notices are
// a few bytes each.
qvCSlotMgr::qvCSlotMgr() : qv_SlotBase(IPC_SLOT_MANAGER_ID, Requests::kOnePacketOnly) {}

qvCSlotMgr::~qvCSlotMgr() { Finalize(); }

// Removes the mutex of every slot id counted over all readers of all modules in order: modules
// with 2 and 1 readers give kFirstSlotId, kFirstSlotId + 1 and kFirstSlotId + 2. Existing slots
// are destroyed first.
void qvCSlotMgr::RemoveStaleSlotMutexes(const std::vector<std::unique_ptr<qvCSlotModule>>& modules) {
  DestroySlots();
  uint32_t n = 0;
  for (const auto& module : modules) {
    for (uint32_t i = 0; i < module->GetReaderCount(); ++i, ++n)
      our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(kFirstSlotId + n).c_str());
  }
}

// An id is used only by a slot that is kept, so after a failed reader the next reader takes its
// id; the dropped slot is destroyed at the continue. With no readers at all the call succeeds with
// no slots.
bool qvCSlotMgr::CreateSlots(const std::vector<std::unique_ptr<qvCSlotModule>>& modules) {
  DestroySlots();
  uint32_t n = 0;
  size_t readers = 0;
  for (const auto& module : modules) {
    for (const std::string& reader : module->GetReaderNames()) {
      ++readers;
      const uint32_t id = kFirstSlotId + n;
      auto slot = std::make_unique<qvCSlot>(id, reader);
      if (slot->StartProcessThread() != IPC_OK) {
        MsgLogError(kSlotdTag, "Error when start slot process thread.");
        continue;
      }
      if (!module->SetSlotId(reader, id)) {
        MsgLogError(kSlotdTag, "Error when initialize the slot object.");
        continue;
      }
      m_Slots.emplace(id, std::move(slot));
      ++n;
    }
  }
  // A daemon that serves none of its readers is no daemon: clients would find
  // its FIFO and no slot. Under the start lock the usual cause is a slot
  // mutex an earlier run left (-r removes those first).
  if (readers != 0 && m_Slots.empty()) {
    MsgLogError(kSlotdTag, "None of the %zu readers got a slot.", readers);
    return false;
  }
  return true;
}

void qvCSlotMgr::DestroySlots() {
  // Every binder is joined before any slot is destroyed, so no binding runs on a slot that is
  // gone.
  for (auto& [id, slot] : m_Slots) AwaitBinding(id);
  for (auto& [id, slot] : m_Slots) slot->DestroySlot();
  m_Slots.clear();
}

void qvCSlotMgr::TellClientsStopping() {
  // Sent while the clients are still registered; only afterwards are they unregistered and
  // forgotten.
  BroadcastNotify(0, NOTIFY_DAEMON_SHUTDOWN, nullptr, 0);
  CScopedLockThreadMutexHelper lock(&m_ClientLock);
  for (uint32_t client : m_Clients) ClientFifos::GetInstance()->Unregister(client);
  m_Clients.clear();
}

bool qvCSlotMgr::Finalize() {
  TellClientsStopping();
  StopProcessThread();
  DestroySlots();
  return true;
}

qvCSlot* qvCSlotMgr::FindSlot(uint32_t ulSlotId) const {
  const auto it = m_Slots.find(ulSlotId);
  return it == m_Slots.end() ? nullptr : it->second.get();
}

void qvCSlotMgr::OnSlotEvent(const SLOTD_SLOT_EVENT& event) {
  qvCSlot* slot = FindSlot(event.ulSlotId);
  const uint32_t slotId = event.ulSlotId;
  if (event.ulType == SLOTD_SLOT_EVENT::kInsertion) {
    // Ignores an insertion for an unknown slot or one with no driver path.
    if (slot == nullptr || event.strTspPath.empty()) return;
    // Joins the slot's previous binder first: assigning to a std::thread that is still joinable
    // calls std::terminate, and bindings of one slot stay in order.
    AwaitBinding(slotId);
    std::lock_guard<std::mutex> binders(m_BindersMutex);
    // The thread takes its own copy of the event.
    m_Binders[slotId] = std::thread([this, event] { BindAndNotify(event); });
  } else if (event.ulType == SLOTD_SLOT_EVENT::kRemoval) {
    if (slot == nullptr) return;
    // A removal waits for a binding in progress, and m_EventLock keeps its notice from
    // interleaving with a binder's notice.
    AwaitBinding(slotId);
    CScopedLockThreadMutexHelper lock(&m_EventLock);
    if (!slot->IsTokenPresent()) return;
    // The unbinding runs on the slot's worker after the requests already
    // queued for the slot.
    slot->QueueUnloadToken();
    slot->WaitTokenUnloaded(m_bStopping);
    // While the daemon stops, the removal ends without a notice.
    if (m_bStopping) return;
    BroadcastNotify(0, NOTIFY_TOKEN_REMOVED, &slotId, sizeof slotId);
  } else {
    MsgLogError(kSlotdTag, "ERR: Bad parameter.");
  }
}

void qvCSlotMgr::BindAndNotify(const SLOTD_SLOT_EVENT& event) {
  // Runs on the binder thread; OnSlotEvent checked the slot, and slots are destroyed only after
  // their binders are joined.
  qvCSlot* slot = FindSlot(event.ulSlotId);
  const uint32_t slotId = event.ulSlotId;
  const bool bBound =
      slot->LoadTsp(event.strTspPath, event.ExtraData.data(), static_cast<uint32_t>(event.ExtraData.size()));
  CScopedLockThreadMutexHelper lock(&m_EventLock);
  // A token that went before it was bound is announced as removed: a
  // client that joined while it was being bound was told of it. Its
  // removal by the monitor comes next and finds the slot empty.
  BroadcastNotify(0, bBound ? NOTIFY_TOKEN_INSERTED : NOTIFY_TOKEN_REMOVED, &slotId, sizeof slotId);
}

void qvCSlotMgr::AwaitBinding(uint32_t ulSlotId) {
  std::thread binder;
  {
    std::lock_guard<std::mutex> binders(m_BindersMutex);
    const auto it = m_Binders.find(ulSlotId);
    if (it == m_Binders.end()) return;
    // The thread is moved out under m_BindersMutex and joined outside it, so other slots can
    // register binders while this one finishes.
    binder = std::move(it->second);
    m_Binders.erase(it);
  }
  if (binder.joinable()) binder.join();
}

uint32_t qvCSlotMgr::GetSlotList(SLOT_LIST_ENTRY* pEntries, uint32_t* pulCount) const {
  if (pulCount == nullptr) return CMDR_ARGUMENTS_BAD;
  const auto count = static_cast<uint32_t>(m_Slots.size());
  // With no buffer, or with no slots, only the count is written. With 3 slots and *pulCount 2 the
  // call returns CMDR_BUFFER_TOO_SMALL and leaves the count at 2.
  if (count == 0 || pEntries == nullptr) {
    *pulCount = count;
    return CMDR_OK;
  }
  if (*pulCount < count) return CMDR_BUFFER_TOO_SMALL;
  *pulCount = count;
  for (const auto& [id, slot] : m_Slots) {
    pEntries->ulSlotId = id;
    pEntries->ucTokenPresent = slot->IsTokenListed() ? 1 : 0;
    ++pEntries;
  }
  return CMDR_OK;
}

void qvCSlotMgr::ProcessRequest() {
  uint32_t rv = CMDR_OK;
  switch (m_ulCurCommand) {
    case CMD_REGISTER_CLIENT: rv = cmdRegisterClient(); break;
    case CMD_GET_ENV_ROOT: rv = cmdGetEnvRoot(); break;
    case CMD_GET_SLOT_LIST: rv = cmdGetSlotList(); break;
    default:
      // Relayed notifications get no reply of their own: cmdRelayNotify clears the pending reply,
      // and the method returns before the log below.
      if (IsRelayedNotification(m_ulCurCommand)) {
        cmdRelayNotify();
        return;
      }
      MsgLogError(kTag, "Unknown Command![0x%08X] Can not process!", m_ulCurCommand);
      rv = SetResult(CMDR_FUNCTION_FAILED);
      break;
  }
  if (rv != CMDR_OK && rv != CMDR_UNKNOWN_COMMAND) MsgLogError(kTag, "ProcessRequest returned 0x%08X", rv);
}

uint32_t qvCSlotMgr::cmdRegisterClient() {
  {
    CScopedLockThreadMutexHelper lock(&m_ClientLock);
    bool known = false;
    // A client that registers twice keeps a single entry, yet Register runs on each call.
    for (uint32_t client : m_Clients) known = known || client == m_ulCurClientId;
    if (!known) m_Clients.push_back(m_ulCurClientId);
    // Its stalled mark, if it stops reading, lasts as long as it does.
    ClientFifos::GetInstance()->Register(m_ulCurClientId);
  }
  return SetResult(CMDR_OK);
}

uint32_t qvCSlotMgr::cmdGetEnvRoot() {
  const char* root = CqvEnvOp::GetInstance()->GetEnvRoot();
  const std::string text = root != nullptr ? root : "";
  // The reply includes the terminating NUL: root "/opt" sends 5 bytes, and a missing root sends
  // one NUL byte.
  return SetResult(CMDR_OK, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

uint32_t qvCSlotMgr::cmdGetSlotList() {
  uint32_t count = 0;
  GetSlotList(nullptr, &count);
  // No slots: CMDR_OK with an empty payload.
  if (count == 0) return SetResult(CMDR_OK);
  std::vector<SLOT_LIST_ENTRY> entries(count);
  const uint32_t rv = GetSlotList(entries.data(), &count);
  if (rv != CMDR_OK) {
    MsgLogError(kTag, "when GetSlotList(2nd).");
    return SetResult(rv);
  }
  return SetResult(CMDR_OK, entries.data(), count * static_cast<uint32_t>(sizeof(SLOT_LIST_ENTRY)));
}

void qvCSlotMgr::cmdRelayNotify() {
  m_bReplyPending = false;
  // Skips the sending client, so only the other clients get its notice.
  BroadcastNotify(m_ulCurClientId, m_ulCurCommand, m_pCurPayload, m_ulCurPayloadLen);
}

// The daemon's own notices pass 0 as the client to skip.
void qvCSlotMgr::BroadcastNotify(uint32_t ulSkipClient, uint32_t ulCode, const void* pData, uint32_t ulLen) {
  CScopedLockThreadMutexHelper lock(&m_ClientLock);
  for (auto it = m_Clients.begin(); it != m_Clients.end();) {
    if (*it == ulSkipClient) {
      ++it;
      continue;
    }
    const int rv = _SendNotify(*it, ulCode, pData, ulLen);
    // No reader on the FIFO: the client is unregistered and erased, and erase yields the next
    // entry, so the iterator is not advanced again.
    if (rv == okyra::IPCCH_NO_PEER) {
      ClientFifos::GetInstance()->Unregister(*it);
      it = m_Clients.erase(it);
      continue;
    }
    // A client that does not read its FIFO stays: it lives (perhaps paused
    // in a debugger) and gets the notifications sent once it reads again.
    if (rv != okyra::IPCCH_OK && rv != okyra::IPCCH_TIMED_OUT)
      MsgLogError(kTag, "qvCSlotMgr::BroadcastNotify() failed when call _SendNotify(). [0x%08X]", rv);
    ++it;
  }
}

int qvCSlotMgr::_SendNotify(uint32_t ulClientId, uint32_t ulCode, const void* pData, uint32_t ulLen) {
  // The header carries the target client, the payload length and the code; a timeout is returned
  // without a log, and BroadcastNotify keeps that client.
  IPC_PACKET_HEADER head{};
  head.ulClientId = ulClientId;
  head.ulTotalLen = ulLen;
  head.ulCode = ulCode;
  const int rv = SendToClient(head, pData);
  if (rv != okyra::IPCCH_OK && rv != okyra::IPCCH_TIMED_OUT) {
    MsgLogError(kTag, "Open IPC(%s) to write failed!(0x%08X)", IpcClientFifoName(ulClientId).c_str(), rv);
  }
  return rv;
}
