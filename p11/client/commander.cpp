#include "p11/client/commander.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "runtime/msg_log.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {

const char* const kTag = "P11_IN";
// How often a waiting Exec looks itself whether the daemon run that took its
// request still reads its FIFO; the IPC client's receive thread tells it at
// once, and this catches what the thread cannot.
constexpr auto kLivenessPeriod = std::chrono::seconds(1);
constexpr auto kDefaultReplyTimeout = std::chrono::minutes(5);
// The pause between two tries to open and lock a slot's process mutex.
constexpr auto kSlotMutexRetryPause = std::chrono::milliseconds(20);

std::chrono::milliseconds InitialReplyTimeout() {
  const char* value = secure_getenv("QV_REPLY_TIMEOUT");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const unsigned long seconds = strtoul(value, &end, 10);
    if (*end == '\0' && seconds > 0 && seconds <= 24ul * 3600) return std::chrono::seconds(seconds);
  }
  return kDefaultReplyTimeout;
}

std::atomic<std::chrono::milliseconds::rep> g_replyTimeoutMs{InitialReplyTimeout().count()};

}  // namespace

void qvCCommander::SetReplyTimeout(std::chrono::milliseconds timeout) {
  g_replyTimeoutMs = timeout.count();
}

std::chrono::milliseconds qvCCommander::GetReplyTimeout() {
  return std::chrono::milliseconds(g_replyTimeoutMs.load());
}

qvCCommander::qvCCommander() = default;

qvCCommander::~qvCCommander() = default;

void qvCCommander::Connect() {
  m_bStopping = false;
  m_ulConnectStatus = IPC_OK;
}

void qvCCommander::Disconnect() {
  m_bStopping = true;
  {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    if (m_eState == ReplyState::kWaiting) m_eState = ReplyState::kFailed;
    m_Reply.Reset();
    m_ulDirty = 0;
    m_ulReplyLen = 0;
  }
  m_ReplyCond.notify_all();
  if (m_TransOwner.load() == std::this_thread::get_id()) EndCmdTransaction();
}

// Wipes whatever the last reply left (random bytes, file contents).
void qvCCommander::WipeReply() {
  m_Reply.Wipe(m_ulDirty);
  m_ulDirty = 0;
}

uint32_t qvCCommander::Exec(uint32_t target, uint32_t code, const void* data, uint32_t length) {
  if (m_ulConnectStatus != IPC_OK || m_bStopping) return EXEC_FAILED;
  // Inside a slot transaction every request goes to the transaction's run.
  const bool bInTransaction = m_ulTransSlotId != kNoSlot && m_TransOwner.load() == std::this_thread::get_id();
  if (bInTransaction && m_bTransactionCut) {
    m_bDaemonLost = true;
    return EXEC_FAILED;
  }
  {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    WipeReply();
    m_ulReplyLen = 0;
    m_ulReceived = 0;
    m_bReplyStarted = false;
    m_ulLastResult = 0;
    m_ulRequestRun = IpcClient::kAnyRun;  // until the request is sent
    m_bRunEnded = false;
    m_eState = ReplyState::kWaiting;
  }
  IpcClient* client = IpcClient::GetInstance();
  const uint32_t key = client->RegisterNewReceiver(this);
  uint64_t sentTo = IpcClient::kAnyRun;
  const uint32_t sent =
      client->Send(key, target, code, data, length, bInTransaction ? m_ulTransRun : IpcClient::kAnyRun, &sentTo);
  const bool bReplied = sent == IPC_OK && WaitForReply(sentTo);
  client->UnregisterReceiver(key);

  std::lock_guard<std::mutex> lock(m_ReplyMutex);
  if (bReplied && m_eState == ReplyState::kDone) {
    if (m_ulLastResult == CMDR_TOKEN_NOT_PRESENT || m_ulLastResult == CMDR_DEVICE_REMOVED) m_bTokenGone = true;
    return m_ulLastResult;
  }
  if (bInTransaction && (sent == IPC_NO_SERVER || sent == IPC_FAILED || m_bRunEnded)) {
    // Nothing more of the transaction goes to any daemon.
    m_bTransactionCut = true;
    m_bDaemonLost = true;
  }
  m_eState = ReplyState::kFailed;
  m_ulReplyLen = 0;
  return EXEC_FAILED;
}

bool qvCCommander::WaitForReply(uint64_t run) {
  IpcClient* client = IpcClient::GetInstance();
  const auto deadline = std::chrono::steady_clock::now() + GetReplyTimeout();
  auto check = std::chrono::steady_clock::now() + kLivenessPeriod;
  std::unique_lock<std::mutex> lock(m_ReplyMutex);
  m_ulRequestRun = run;
  // The client marks a run ended before it tells the receivers: an end told
  // before the line above is seen here.
  if (m_eState == ReplyState::kWaiting && client->HasRunEnded(run)) {
    m_eState = ReplyState::kFailed;
    m_bRunEnded = true;
  }
  for (;;) {
    if (m_ReplyCond.wait_until(lock, std::min(deadline, check), [this] { return m_eState != ReplyState::kWaiting; })) {
      if (m_bRunEnded) MsgLogError(kTag, "qvCCommander::Exec() the daemon that took the request is gone");
      return m_eState == ReplyState::kDone;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      MsgLogError(kTag, "qvCCommander::Exec() no complete reply within %lld ms",
                  static_cast<long long>(GetReplyTimeout().count()));
      return false;
    }
    lock.unlock();
    const bool bAlive = client->IsRunAlive(run);
    check = now + kLivenessPeriod;
    lock.lock();
    if (!bAlive && m_eState == ReplyState::kWaiting) {
      m_eState = ReplyState::kFailed;
      m_bRunEnded = true;
    }
  }
}

// Makes room for a reply of `total` bytes; false when it cannot be held.
bool qvCCommander::StartReply(uint32_t total) {
  if (total > IPC_MAX_MESSAGE_LEN) return false;
  if (!m_Reply.Reserve(total)) return false;
  m_ulReplyLen = total;
  m_ulReceived = 0;
  m_bReplyStarted = true;
  return true;
}

// On the IPC receive thread. A reply is taken only packet after packet in
// order: the first at offset 0, each next one where the last ended, all with
// the same total. Anything else ends the exchange.
void qvCCommander::OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) {
  {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    if (m_eState != ReplyState::kWaiting) return;
    bool fits = true;
    if (!m_bReplyStarted) {
      fits = header.ulOffset == 0 && StartReply(header.ulTotalLen);
    } else {
      fits = header.ulTotalLen == m_ulReplyLen && header.ulOffset == m_ulReceived;
    }
    if (fits) fits = header.ulDataLen <= m_ulReplyLen - m_ulReceived;
    if (!fits) {
      m_eState = ReplyState::kFailed;
    } else {
      if (header.ulDataLen != 0) memcpy(m_Reply.Data() + m_ulReceived, payload, header.ulDataLen);
      m_ulReceived += header.ulDataLen;
      m_ulDirty = std::max(m_ulDirty, m_ulReceived);
      m_ulLastResult = header.ulCode;
      if (m_ulReceived < m_ulReplyLen) return;
      m_eState = ReplyState::kDone;
    }
  }
  m_ReplyCond.notify_all();
}

void qvCCommander::OnServerLost(uint64_t run) {
  {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    if (m_eState != ReplyState::kWaiting || run != m_ulRequestRun) return;
    m_eState = ReplyState::kFailed;
    m_bRunEnded = true;
  }
  m_ReplyCond.notify_all();
}

void qvCCommander::OnClientStop() {
  {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    if (m_eState == ReplyState::kWaiting) m_eState = ReplyState::kFailed;
  }
  m_ReplyCond.notify_all();
}

const uint8_t* qvCCommander::Data() const {
  std::lock_guard<std::mutex> lock(m_ReplyMutex);
  return m_ulConnectStatus == IPC_OK && !m_Reply.Empty() ? m_Reply.Data() : nullptr;
}

uint32_t qvCCommander::Length() const {
  std::lock_guard<std::mutex> lock(m_ReplyMutex);
  return m_ulConnectStatus == IPC_OK ? m_ulReplyLen : 0;
}

uint32_t qvCCommander::PostNotify(uint32_t code, uint32_t slotId, const void* record,
                                  uint32_t length) {
  if (record == nullptr && length != 0) return IPC_BAD_ARGUMENT;
  std::vector<uint8_t> payload;
  try {
    payload.resize(sizeof slotId + static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return IPC_NO_MEMORY;
  }
  memcpy(payload.data(), &slotId, sizeof slotId);
  if (length != 0) memcpy(payload.data() + sizeof slotId, record, length);
  IpcClient* client = IpcClient::GetInstance();
  return client->Send(client->NewSourceKey(), IPC_SLOT_MANAGER_ID, code, payload.data(),
                      static_cast<uint32_t>(payload.size()));
}

bool qvCCommander::RelayNotify(uint32_t code, uint32_t slotId, const void* record, uint32_t length) {
  return PostNotify(code, slotId, record, length) == IPC_OK && AwaitRelay();
}

bool qvCCommander::AwaitRelay() {
  // The daemon's slot manager relays a notification on the worker that
  // answers its requests, one after the other, writing it into every other
  // process's FIFO before it answers the next. A request answered after the
  // notification was sent therefore answers after it went out.
  return Exec(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0) == CMDR_OK;
}

void qvCCommander::BeginCmdTransaction(uint32_t slotId) {
  BeginInProcessTransaction();
  m_ulTransSlotId = slotId;
  m_ulTransRun = TakeSlotMutex(slotId) ? IpcClient::GetInstance()->CurrentRun() : IpcClient::kAnyRun;
  m_bTransactionCut = m_ulTransRun == IpcClient::kAnyRun;
}

bool qvCCommander::TakeSlotMutex(uint32_t slotId) {
  const std::string name = IpcSlotMutexName(slotId);
  std::chrono::steady_clock::time_point giveUp{};  // set at the first failure
  for (;;) {
    int rc = m_SlotMutex.Open(name.c_str());
    if (rc == our_test_namespace::PMUTEX_OK) {
      rc = m_SlotMutex.Lock();
      if (rc == our_test_namespace::PMUTEX_OK) return true;
      m_SlotMutex.Close();
    }
    const auto now = std::chrono::steady_clock::now();
    if (giveUp == std::chrono::steady_clock::time_point{}) giveUp = now + kSlotMutexWait;
    if (now >= giveUp) {
      MsgLogError(kTag, "qvCCommander::BeginCmdTransaction() no slot mutex of slot 0x%08X (%d)", slotId, rc);
      return false;
    }
    std::this_thread::sleep_for(kSlotMutexRetryPause);
  }
}

void qvCCommander::BeginInProcessTransaction() {
  m_TransMutex.Lock();
  m_TransOwner = std::this_thread::get_id();
  m_bTokenGone = false;
  m_bDaemonLost = false;
  m_bTransactionCut = false;
  m_ulTransRun = IpcClient::kAnyRun;
}

void qvCCommander::EndCmdTransaction() {
  // Nothing to give back when only the in-process part was taken, or the
  // process mutex was not had: the process mutex is then not open.
  m_SlotMutex.Unlock();
  m_SlotMutex.Close();
  m_ulTransSlotId = kNoSlot;
  m_TransOwner = std::thread::id();
  m_TransMutex.Unlock();
}
