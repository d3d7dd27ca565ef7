#include "p11/client/notify_holder.h"

#include <pthread.h>

#include <cstring>
#include <cxxabi.h>
#include <exception>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "daemon_protocol/obj_change_info.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/slot_registry.h"
#include "p11/client/token_owner.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "IPC_CLIENT";

constexpr uint32_t kSlotIdOnly = 4;           // the slot id
constexpr uint32_t kSlotIdAndObject = 4 + sizeof(OBJ_CHANGE_INFO);  // the slot id, then the changed object's record
constexpr uint32_t kNoPayload = 0;

// What the receiver does with each notification it knows.
enum class Action {
  kInsert,            // the slot takes its token as present
  kRemove,            // ... as absent
  kObjectCreated,     // the slot applies another process's change to a token object
  kObjectModified,
  kObjectDeleted,
  kTokenInitialized,  // the slot attaches the re-formatted token
  kSOPinChanged,
  kUserPinChanged,
  kIdleTimeout,  // the public volume's header is read again
  kEventOnly,    // nothing on the slot; the callback hears of it
  kShutdown,     // the daemon goes away
};

struct Rule {
  uint32_t ulCode;
  uint32_t ulPayloadLength;
  Action action;
  uint32_t ulEvent;  // 0: the callback hears nothing
};

constexpr Rule kRules[] = {
    {NOTIFY_TOKEN_INSERTED, kSlotIdOnly, Action::kInsert, 0},
    {NOTIFY_TOKEN_REMOVED, kSlotIdOnly, Action::kRemove, 0},
    {NOTIFY_OBJECT_MODIFIED, kSlotIdAndObject, Action::kObjectModified, 0},
    {NOTIFY_OBJECT_CREATED, kSlotIdAndObject, Action::kObjectCreated, 0},
    {NOTIFY_OBJECT_DELETED, kSlotIdAndObject, Action::kObjectDeleted, 0},
    {NOTIFY_TOKEN_INITIALIZED, kSlotIdOnly, Action::kTokenInitialized, NotifyHolder::EVENT_TOKEN_INITIALIZED},
    {NOTIFY_SO_PIN_CHANGED, kSlotIdOnly, Action::kSOPinChanged, NotifyHolder::EVENT_SO_PIN_CHANGED},
    {NOTIFY_USER_PIN_CHANGED, kSlotIdOnly, Action::kUserPinChanged, NotifyHolder::EVENT_USER_PIN_CHANGED},
    {NOTIFY_USER_PIN_INITIALIZED, kSlotIdOnly, Action::kUserPinChanged, NotifyHolder::EVENT_USER_PIN_INITIALIZED},
    {NOTIFY_IDLE_TIMEOUT_CHANGED, kSlotIdOnly, Action::kIdleTimeout, 0},
    {NOTIFY_CERT_CREATED, kSlotIdOnly, Action::kEventOnly, NotifyHolder::EVENT_CERT_CREATED},
    {NOTIFY_CERT_DELETED, kSlotIdOnly, Action::kEventOnly, NotifyHolder::EVENT_CERT_DELETED},
    {NOTIFY_TOKEN_LABEL_CHANGED, kSlotIdOnly, Action::kEventOnly, NotifyHolder::EVENT_TOKEN_LABEL_CHANGED},
    // A locked PIN proves no login: the role's login ends here as after a
    // change.
    {NOTIFY_USER_PIN_LOCKED, kSlotIdOnly, Action::kUserPinChanged, NotifyHolder::EVENT_USER_PIN_LOCKED},
    {NOTIFY_SO_PIN_LOCKED, kSlotIdOnly, Action::kSOPinChanged, NotifyHolder::EVENT_SO_PIN_LOCKED},
    {NOTIFY_DAEMON_SHUTDOWN, kNoPayload, Action::kShutdown, 0},
};

bool IsObjectChange(Action action) {
  return action == Action::kObjectCreated || action == Action::kObjectModified || action == Action::kObjectDeleted;
}

// A record names an object only with its fields in range: a key slot 0 to 8
// (its file 0, none, or 2 to 255), or an object's first file 2 to 255; a
// privacy of 0 or 1.
bool IsValidChangeRecord(const OBJ_CHANGE_INFO& info) {
  if (info.ucPrivate > 1) return false;
  switch (info.ulOnTokenKey) {
    case OBJ_CHANGE_KEY_SLOT:
      return info.ucIdOrKeySlot <= OBJ_CHANGE_MAX_KEY_SLOT &&
             (info.ucKeyFileId == 0 || info.ucKeyFileId >= OBJ_CHANGE_MIN_FILE_ID);
    case OBJ_CHANGE_FILE: return info.ucIdOrKeySlot >= OBJ_CHANGE_MIN_FILE_ID;
    default: return false;
  }
}

const Rule* FindRule(uint32_t ulCode) {
  for (const Rule& rule : kRules)
    if (rule.ulCode == ulCode) return &rule;
  return nullptr;
}

}  // namespace

NotifyHolder* NotifyHolder::GetInstance() {
  static NotifyHolder* const holder = new NotifyHolder;
  return holder;
}

NotifyHolder::NotifyHolder() : m_pState(new State) { pthread_atfork(nullptr, nullptr, &NotifyHolder::AtForkChild); }

// Only the forking thread exists in the child: the notification thread and
// any lock another thread held stayed with the parent. The child starts with
// a stopped receiver; the parent's run is left as it is, unfreed.
void NotifyHolder::AtForkChild() {
  static auto* const inherited = new std::vector<State*>;  // never destroyed, as the holder
  NotifyHolder* self = GetInstance();
  inherited->push_back(self->m_pState);
  self->m_pState = new State;
}

uint32_t NotifyHolder::Start(CSlotRegistry* pSlots) {
  State& state = *m_pState;
  std::lock_guard<std::mutex> life(state.life);
  if (state.run != nullptr) return IPC_OK;
  auto run = std::make_shared<Run>();
  run->pSlots = pSlots;
  state.run = run;
  if (IpcClient::GetInstance()->RegisterReceiver(IPC_SLOT_MANAGER_ID, this) != IPC_OK) {
    state.run.reset();
    return IPC_FAILED;
  }
  try {
    run->thread = std::thread(&NotifyHolder::ThreadMain, this, run);
  } catch (const std::system_error&) {
    MsgLogError(kTag, "NotifyHolder::Start() cannot start the notification thread.");
    IpcClient::GetInstance()->UnregisterReceiver(IPC_SLOT_MANAGER_ID);
    state.run.reset();
    return IPC_FAILED;
  }
  run->id = run->thread.get_id();
  return IPC_OK;
}

void NotifyHolder::Stop() {
  State& state = *m_pState;
  std::lock_guard<std::mutex> life(state.life);
  if (state.run == nullptr) return;
  IpcClient::GetInstance()->UnregisterReceiver(IPC_SLOT_MANAGER_ID);
  std::shared_ptr<Run> run = std::move(state.run);
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->bStop = true;
    run->queue.clear();
  }
  run->cond.notify_all();
  if (run->thread.get_id() == std::this_thread::get_id()) {
    run->thread.detach();  // the thread holds the run and ends after the callback
  } else {
    run->thread.join();
  }
}

void NotifyHolder::AwaitNoticeApplied(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::thread::id applying = m_Applying;
    if (applying == std::thread::id() || applying == std::this_thread::get_id() ||
        std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool NotifyHolder::IsRunning() {
  std::lock_guard<std::mutex> life(m_pState->life);
  return m_pState->run != nullptr;
}

void NotifyHolder::OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) {
  // Notifications are never cut into packets: a piece is no notification.
  if (header.ulOffset != 0 || header.ulDataLen != header.ulTotalLen) {
    MsgLogError(kTag, "NotifyHolder::SetNotify() Invalid notify data.");
    return;
  }
  if (header.ulDataLen > MAX_NOTIFY_PACKET - IPC_HEADER_SIZE) {
    MsgLogError(kTag, "NotifyHolder::SetNotify() notification 0x%08X of %u bytes is too long.", header.ulCode,
                header.ulDataLen);
    return;
  }
  NoteAhead(header, payload);
  Queue(Notice{header.ulCode, std::vector<uint8_t>(payload, payload + header.ulDataLen)});
}

void NotifyHolder::NoteAhead(const IPC_PACKET_HEADER& header, const uint8_t* payload) {
  const Rule* rule = FindRule(header.ulCode);
  if (rule == nullptr || header.ulDataLen != rule->ulPayloadLength) return;
  const bool bPinChange = rule->action == Action::kUserPinChanged || rule->action == Action::kSOPinChanged;
  if (!bPinChange && rule->action != Action::kObjectDeleted && rule->action != Action::kTokenInitialized) return;
  const std::shared_ptr<Run>& run = m_pState->run;
  if (run == nullptr) return;
  uint32_t ulSlotID;
  std::memcpy(&ulSlotID, payload, sizeof ulSlotID);
  // The registry's lookup holds its table only for the lookup itself.
  CTokenOwner* pSlot = run->pSlots->FindSlot(ulSlotID);
  if (pSlot == nullptr) return;
  if (bPinChange) {
    pSlot->NotePinChangeNotice(rule->action == Action::kSOPinChanged);
  } else if (rule->action == Action::kTokenInitialized) {
    pSlot->NoteInitialisationNotice();
  } else {
    OBJ_CHANGE_INFO info;
    std::memcpy(&info, payload + sizeof ulSlotID, sizeof info);
    if (IsValidChangeRecord(info)) pSlot->NoteDestroyNotice(info);
  }
}

void NotifyHolder::OnServerJoined() {
  Notice joined{0, {}};
  joined.bDaemonJoined = true;
  Queue(std::move(joined));
}

void NotifyHolder::Queue(Notice&& notice) {
  const std::shared_ptr<Run>& run = m_pState->run;
  if (run == nullptr || m_bSilenced) return;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->bStop) return;
    run->queue.push_back(std::move(notice));
  }
  run->cond.notify_one();
}

void NotifyHolder::ThreadMain(NotifyHolder* self, std::shared_ptr<Run> run) {
  for (;;) {
    Notice notice;
    {
      std::unique_lock<std::mutex> lock(run->mutex);
      run->cond.wait(lock, [&run] { return run->bStop || !run->queue.empty(); });
      if (run->bStop) return;
      notice = std::move(run->queue.front());
      run->queue.pop_front();
    }
    // Marked before the look at the flag, as Silence sets the flag before
    // AwaitNoticeApplied looks at the mark: one of the two sees the other.
    self->m_Applying = std::this_thread::get_id();
    if (!self->m_bSilenced) self->Apply(*run, notice);
    self->m_Applying = std::thread::id();
  }
}

void NotifyHolder::Apply(Run& run, const Notice& notice) {
  try {
    if (notice.bDaemonJoined) {
      run.pSlots->OnDaemonJoined();
      return;
    }
    uint32_t ulEvent = 0;
    uint32_t ulSlotID = 0;
    const uint32_t rv = Dispatch(run, notice, &ulEvent, &ulSlotID);
    if (rv == NOTIFY_UNKNOWN) {
      MsgLogError(kTag, "Unknown Command [0x%08X]! Can not process!", notice.ulCode);
      return;
    }
    if (rv != NOTIFY_OK)
      MsgLogError(kTag, "NotifyHolder::_ProcessNotify() got returned 0x%08X, cmd = 0x%08X", rv, notice.ulCode);
    // The slot transaction is released: the callback may call the module.
    if (ulEvent != 0) FireCallback(ulSlotID, ulEvent);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    MsgLogError(kTag, "When process notify, something is wrong! (0x%08X: %s)", notice.ulCode, e.what());
  } catch (...) {
    MsgLogError(kTag, "When process notify, something is wrong! (0x%08X)", notice.ulCode);
  }
}

// The handler's result: NOTIFY_BAD_RECORD for a payload that does not fit
// the code's record (an object-change record out of range included) or names
// no slot of this process, NOTIFY_UNKNOWN for an
// unknown code, else what the slot's handler gave.
uint32_t NotifyHolder::Dispatch(Run& run, const Notice& notice, uint32_t* pulEvent, uint32_t* pulSlotID) {
  const Rule* rule = FindRule(notice.ulCode);
  if (rule == nullptr) return NOTIFY_UNKNOWN;
  if (notice.payload.size() != rule->ulPayloadLength) return NOTIFY_BAD_RECORD;
  if (rule->action == Action::kShutdown) {
    // The daemon closed its FIFO before it said so: the IPC client has seen
    // the run end, and joins the next daemon that starts.
    run.pSlots->OnDaemonShutdown();
    return NOTIFY_OK;
  }
  uint32_t ulSlotID;
  std::memcpy(&ulSlotID, notice.payload.data(), sizeof ulSlotID);
  OBJ_CHANGE_INFO info{};
  if (IsObjectChange(rule->action)) {
    std::memcpy(&info, notice.payload.data() + sizeof ulSlotID, sizeof info);
    if (!IsValidChangeRecord(info)) return NOTIFY_BAD_RECORD;
  }
  CTokenOwner* pSlot = run.pSlots->FindSlot(ulSlotID);
  if (pSlot == nullptr) return NOTIFY_BAD_RECORD;
  *pulSlotID = ulSlotID;
  *pulEvent = rule->ulEvent;

  // A call that holds the slot transaction now learns that its token went.
  if (rule->action == Action::kRemove) pSlot->NoteRemovalNotice();
  if (IsObjectChange(rule->action)) {
    // With change stamps the next token lock brings the objects up to date:
    // the notice waits for no other process's command.
    {
      CScopedLockSlotHelper inProcess(pSlot, CScopedLockSlotHelper::Part::kInProcess);
      if (pSlot->ObjectsFollowChangeStamps()) return NOTIFY_OK;
    }
    CScopedLockSlotHelper transaction(pSlot);
    switch (rule->action) {
      case Action::kObjectCreated: return static_cast<uint32_t>(pSlot->OnCreateObject(info));
      case Action::kObjectModified: return static_cast<uint32_t>(pSlot->OnModifyObject(info));
      default: return static_cast<uint32_t>(pSlot->OnDeleteObject(info));
    }
  }
  // Nothing below reads the card: only what this process holds changes.
  CScopedLockSlotHelper transaction(pSlot, CScopedLockSlotHelper::Part::kInProcess);
  switch (rule->action) {
    case Action::kInsert: return static_cast<uint32_t>(pSlot->UpdateTokenState(true, true));
    case Action::kRemove: return static_cast<uint32_t>(pSlot->UpdateTokenState(false, true));
    case Action::kTokenInitialized: return static_cast<uint32_t>(pSlot->OnTokenInitialized());
    case Action::kSOPinChanged: return static_cast<uint32_t>(pSlot->OnSOPinChanged());
    case Action::kUserPinChanged: return static_cast<uint32_t>(pSlot->OnUserPinChanged());
    case Action::kIdleTimeout: return static_cast<uint32_t>(pSlot->OnIdleTimeoutChanged());
    case Action::kObjectCreated:
    case Action::kObjectModified:
    case Action::kObjectDeleted:
    case Action::kEventOnly:
    case Action::kShutdown: break;
  }
  return NOTIFY_OK;
}

void NotifyHolder::FireCallback(uint32_t ulSlotID, uint32_t ulEvent) {
  const QV_NOTIFY_CALLBACK pfnCallback = m_pfnCallback;
  if (pfnCallback == nullptr || m_bSilenced) return;
  uint32_t ulCode = ulEvent;
  pfnCallback(ulSlotID, &ulCode);
}
