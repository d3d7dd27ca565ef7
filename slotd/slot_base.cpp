#include "slotd/slot_base.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "runtime/ipc_channel.h"
#include "runtime/msg_log.h"
#include "slotd/client_fifos.h"
#include "slotd/ipc_server.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {
const char kTag[] = "IPC_SERVER";
// Request and reply buffers up to this size are kept for the next request.
constexpr size_t kKeptBufferCapacity = 1024 * 1024;

IPC_PACKET_HEADER ReadHeader(const uint8_t* pPacket) {
  IPC_PACKET_HEADER head;
  std::memcpy(&head, pPacket, sizeof head);
  return head;
}

// Whether a packet can start a message: the first chunk of its payload.
bool IsFirstPacket(const IPC_PACKET_HEADER& head) { return head.ulOffset == 0 && head.ulDataLen <= head.ulTotalLen; }
}  // namespace

qv_SlotBase::qv_SlotBase(uint32_t ulId) : m_ulId(ulId) {}

qv_SlotBase::~qv_SlotBase() {
  StopProcessThread();
  if (m_bEventCreated) m_tEvtRecved.Destroy();
  m_SlotMutex.Close();
}

void qv_SlotBase::RemoveSlotMutex() {
  our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(m_ulId).c_str());
}

uint32_t qv_SlotBase::StartProcessThread() {
  int rc = m_SlotMutex.Create(IpcSlotMutexName(m_ulId).c_str());
  if (rc != our_test_namespace::PMUTEX_OK) {
    MsgLogError(kTag, "qv_SlotBase::StartProcessThread() m_SlotMutex.Create failed [0x%08x]", rc);
    return IPC_SYSTEM_ERROR;
  }
  if (!m_bEventCreated) {
    rc = m_tEvtRecved.Create();
    if (rc != 0) {
      MsgLogError(kTag, "qv_SlotBase::StartProcessThread() m_tEvtRecved.Create failed [0x%08x]", rc);
      return IPC_FAILED;
    }
    m_bEventCreated = true;
  }
  if (IpcServer::GetInstance()->RegisterReceiver(m_ulId, this) != IPC_OK) return IPC_FAILED;
  m_bRegistered = true;
  m_bStop = false;
  if (m_WorkerThread.Create(_SlotProc, this) != 0) {
    m_bStop = true;
    IpcServer::GetInstance()->UnregisterReceiver(m_ulId);
    m_bRegistered = false;
    return IPC_SYSTEM_ERROR;
  }
  return IPC_OK;
}

uint32_t qv_SlotBase::StopProcessThread() {
  // Once unregistered no packet reaches this receiver any more.
  if (m_bRegistered) {
    IpcServer::GetInstance()->UnregisterReceiver(m_ulId);
    m_bRegistered = false;
  }
  m_bStop = true;
  if (m_WorkerThread.IsRunning()) {
    m_tEvtRecved.Post();
    m_WorkerThread.Join();
  }
  CScopedLockThreadMutexHelper lock(&m_QueueLock);
  m_Partials.clear();
  m_Queue.clear();
  m_QueuedBytes = 0;
  return IPC_OK;
}


uint32_t qv_SlotBase::OnReceive(const uint8_t* pPacket, uint32_t size) {
  if (pPacket == nullptr || size < IPC_HEADER_SIZE) return IPC_FAILED;
  const IPC_PACKET_HEADER head = ReadHeader(pPacket);
  if (IsFirstPacket(head) && AnswerAtOnce(head)) {
    // A new message of its client all the same: that client's incomplete
    // one is given up.
    CScopedLockThreadMutexHelper lock(&m_QueueLock);
    m_Partials.erase(head.ulClientId);
    return IPC_OK;
  }
  uint32_t rc;
  bool queued;
  {
    CScopedLockThreadMutexHelper lock(&m_QueueLock);
    const size_t before = m_Queue.size();
    if (head.ulOffset != 0) {
      rc = ContinueMessage(head, pPacket);
    } else {
      // A client sends one message at a time, so a first packet in its name
      // means that its earlier message will not be completed (or was never
      // its own).
      m_Partials.erase(head.ulClientId);
      rc = StartMessage(head, pPacket, size);
    }
    queued = m_Queue.size() != before;
  }
  // The worker wakes to a free queue lock.
  if (queued) m_tEvtRecved.Post();
  return rc;
}

uint32_t qv_SlotBase::StartMessage(const IPC_PACKET_HEADER& head, const uint8_t* pPacket,
                                   uint32_t size) {
  if (!IsFirstPacket(head)) return IPC_FAILED;
  if (!HasRoomFor(head)) {
    // Later packets of the message find no message of their client and are
    // dropped.
    AnswerWithoutWaiting(head, CMDR_NO_MEMORY);
    return CMDR_NO_MEMORY;
  }
  Message message;
  if (head.ulTotalLen > IPC_MAX_MESSAGE_LEN ||
      !TakeBuffer(&message.buffer, size_t{IPC_HEADER_SIZE} + head.ulTotalLen)) {
    // Answered rather than dropped: the client waits for its reply while it
    // holds the slot mutex. Later packets of the message find no message of
    // their client and are dropped.
    message.origin = Origin::kRefused;
    if (!message.buffer.Allocate(IPC_HEADER_SIZE)) return IPC_NO_MEMORY;
    IPC_PACKET_HEADER refused = head;
    refused.ulTotalLen = 0;
    refused.ulDataLen = 0;
    std::memcpy(message.buffer.Data(), &refused, IPC_HEADER_SIZE);
    QueueMessage(std::move(message));
    return IPC_NO_MEMORY;
  }
  std::memcpy(message.buffer.Data(), pPacket, size);
  if (head.ulDataLen == head.ulTotalLen) {
    QueueMessage(std::move(message));
  } else {
    m_Partials.emplace(head.ulClientId, std::move(message.buffer));
  }
  return IPC_OK;
}

uint32_t qv_SlotBase::ContinueMessage(const IPC_PACKET_HEADER& head, const uint8_t* pPacket) {
  const auto it = m_Partials.find(head.ulClientId);
  if (it == m_Partials.end()) return IPC_FAILED;
  WipedBuffer& buffer = it->second;
  IPC_PACKET_HEADER partial = ReadHeader(buffer.Data());
  // The received count is below the total, so total - received cannot wrap.
  if (head.ulOffset != partial.ulDataLen || head.ulTotalLen != partial.ulTotalLen ||
      head.ulDataLen > partial.ulTotalLen - partial.ulDataLen) {
    m_Partials.erase(it);
    return IPC_FAILED;
  }
  std::memcpy(buffer.Data() + IPC_HEADER_SIZE + head.ulOffset, pPacket + IPC_HEADER_SIZE, head.ulDataLen);
  partial.ulDataLen += head.ulDataLen;
  std::memcpy(buffer.Data(), &partial, IPC_HEADER_SIZE);
  if (partial.ulDataLen == partial.ulTotalLen) {
    Message message;
    message.buffer = std::move(buffer);
    m_Partials.erase(it);
    QueueMessage(std::move(message));
  }
  return IPC_OK;
}

void qv_SlotBase::QueueMessage(Message&& message) {
  m_QueuedBytes += ReadHeader(message.buffer.Data()).ulTotalLen;
  m_Queue.push_back(std::move(message));
}

bool qv_SlotBase::TakeBuffer(WipedBuffer* pBuffer, size_t size) {
  if (m_Spare.Size() < size) return AllocateRequest(pBuffer, size);
  *pBuffer = std::move(m_Spare);
  return true;
}

bool qv_SlotBase::HasRoomFor(const IPC_PACKET_HEADER& head) {
  if (FitsNow(head)) return true;
  DropPartialsOfGoneClients();
  return FitsNow(head);
}

bool qv_SlotBase::FitsNow(const IPC_PACKET_HEADER& head) const {
  if (m_Queue.size() + m_Partials.size() >= kMaxQueuedRequests) return false;
  if (head.ulDataLen < head.ulTotalLen && m_Partials.size() >= kMaxPartialMessages) return false;
  if (m_Queue.empty() && m_Partials.empty()) return true;
  // The buffer of a message under reassembly holds its whole payload already.
  uint64_t held = uint64_t{m_QueuedBytes} + head.ulTotalLen;
  for (const auto& partial : m_Partials) held += ReadHeader(partial.second.Data()).ulTotalLen;
  return held <= kMaxQueuedBytes;
}

// Nobody reads the FIFO of a client that has gone: its message will never
// be completed, nor answered.
void qv_SlotBase::DropPartialsOfGoneClients() {
  ClientFifos* fifos = ClientFifos::GetInstance();
  for (auto it = m_Partials.begin(); it != m_Partials.end();)
    it = fifos->IsGone(it->first) ? m_Partials.erase(it) : std::next(it);
}

void qv_SlotBase::AnswerWithoutWaiting(const IPC_PACKET_HEADER& request, uint32_t ulCode, const void* pData,
                                       uint32_t ulLength) {
  IPC_PACKET_HEADER reply{};
  reply.ulClientId = request.ulClientId;
  reply.ulSourceId = m_ulId;
  reply.ulTargetId = request.ulSourceId;
  reply.ulTotalLen = ulLength;
  reply.ulCode = ulCode;
  ClientFifos::GetInstance()->SendWithoutWaiting(reply, pData);
}

uint32_t qv_SlotBase::PostInternalRequest(uint32_t ulCode) {
  Message message;
  if (!message.buffer.Allocate(IPC_HEADER_SIZE)) return IPC_NO_MEMORY;
  IPC_PACKET_HEADER head{};
  head.ulTargetId = m_ulId;
  head.ulCode = ulCode;
  std::memcpy(message.buffer.Data(), &head, IPC_HEADER_SIZE);
  message.origin = Origin::kInternal;
  {
    CScopedLockThreadMutexHelper lock(&m_QueueLock);
    QueueMessage(std::move(message));
  }
  m_tEvtRecved.Post();
  return IPC_OK;
}

void* qv_SlotBase::_SlotProc(void* pArg) {
  auto* self = static_cast<qv_SlotBase*>(pArg);
  WipedBuffer used;  // the last request's buffer, wiped
  while (!self->m_bStop) {
    if (self->m_tEvtRecved.Wait() != 0) break;
    for (;;) {
      Message message;
      {
        CScopedLockThreadMutexHelper lock(&self->m_QueueLock);
        // Kept for the next request, which then needs no allocation.
        if (used.Size() > self->m_Spare.Size() && used.Size() <= kKeptBufferCapacity)
          self->m_Spare = std::move(used);
        if (self->m_bStop || self->m_Queue.empty()) break;
        message = std::move(self->m_Queue.front());
        self->m_Queue.pop_front();
        self->m_QueuedBytes -= ReadHeader(message.buffer.Data()).ulTotalLen;
      }
      self->RunMessage(message);
      used = std::move(message.buffer);
    }
  }
  return nullptr;
}

void qv_SlotBase::RunMessage(Message& message) {
  const IPC_PACKET_HEADER head = ReadHeader(message.buffer.Data());
  m_bReplyPending = true;
  m_ulReplyLen = 0;
  m_ulCurClientId = head.ulClientId;
  m_ulCurSourceId = head.ulSourceId;
  m_ulCurCommand = head.ulCode;
  m_pCurPayload = message.buffer.Data() + IPC_HEADER_SIZE;
  m_ulCurPayloadLen = head.ulTotalLen;
  m_bCurInternal = message.origin == Origin::kInternal;
  if (message.origin == Origin::kRefused) {
    SetResult(CMDR_NO_MEMORY);
  } else {
    ProcessRequest();
  }
  m_pCurPayload = nullptr;
  m_ulCurPayloadLen = 0;
  message.buffer.Wipe(IPC_HEADER_SIZE + size_t{head.ulTotalLen});
  // A client that does not read its FIFO is logged once, by ClientFifos.
  if (m_bReplyPending) {
    const uint32_t rc = SendReply();
    if (rc != okyra::IPCCH_OK && rc != okyra::IPCCH_TIMED_OUT)
      MsgLogError(kTag, "Slot processing thread Send() failed.");
  }
  // The reply may have carried secrets; an unusually large buffer goes.
  if (m_Reply.Size() > kKeptBufferCapacity) {
    m_Reply.Reset();
  } else {
    m_Reply.Wipe(m_ulReplyLen);
  }
  m_ulReplyLen = 0;
}

uint32_t qv_SlotBase::SetResult(uint32_t code, const void* pData, uint32_t length) {
  m_ulResult = code;
  m_ulReplyLen = 0;
  if (pData != nullptr && length != 0) {
    if (!m_Reply.Reserve(length)) {
      m_ulResult = CMDR_NO_MEMORY;
      return CMDR_NO_MEMORY;
    }
    std::memcpy(m_Reply.Data(), pData, length);
    m_ulReplyLen = length;
  }
  return code;
}

uint32_t qv_SlotBase::SendReply() {
  IPC_PACKET_HEADER head{};
  head.ulClientId = m_ulCurClientId;
  head.ulSourceId = m_ulId;
  head.ulTargetId = m_ulCurSourceId;
  head.ulTotalLen = m_ulReplyLen;
  head.ulCode = m_ulResult;
  return static_cast<uint32_t>(SendToClient(head, m_Reply.Data()));
}

int qv_SlotBase::SendToClient(const IPC_PACKET_HEADER& head, const void* pData) {
  CScopedLockThreadMutexHelper lock(&m_ReplyLock);
  return ClientFifos::GetInstance()->Send(head, pData);
}
