/*
 * Carries each request from the IPC server thread to the receiver's one worker thread and carries
 * its reply back to the client. OnReceive either answers a first packet at once, queues a
 * one-packet request whole, or feeds the packet to MessageAssembly, which returns completed
 * messages. The worker takes messages off the queue in order, sets the m_ulCur... fields, runs
 * ProcessRequest and sends the stored reply. The queue, the assembly, the queued byte count and
 * the spare buffer are shared by both threads under m_QueueLock; the reply fields belong to the
 * worker alone.
 */
#include "slotd/slot_base.h"

#include <cstring>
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

// Copied out rather than cast, so the packet bytes need no particular alignment.
IPC_PACKET_HEADER ReadHeader(const uint8_t* pPacket) {
  IPC_PACKET_HEADER head;
  std::memcpy(&head, pPacket, sizeof head);
  return head;
}

// Whether a packet can start a message: the first chunk of its payload.
bool IsFirstPacket(const IPC_PACKET_HEADER& head) { return head.ulOffset == 0 && head.ulDataLen <= head.ulTotalLen; }
}  // namespace

qv_SlotBase::qv_SlotBase(uint32_t ulId, Requests requests) : m_ulId(ulId), m_Requests(requests) {}

qv_SlotBase::~qv_SlotBase() {
  StopProcessThread();
  if (m_bEventCreated) m_tEvtRecved.Destroy();
  m_SlotMutex.Close();
}

void qv_SlotBase::RemoveSlotMutex() {
  our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(m_ulId).c_str());
}

// The order is slot mutex, event, registration, worker. The event is created once and kept across
// a stop and a restart. A failed thread start undoes the registration, so no packet is routed to a
// receiver that has no worker.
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
  // Cleared before the thread starts, or its loop would end at once.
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
    // Wakes a worker blocked in Wait so that it sees m_bStop. A worker in the middle of a request
    // finishes it, then breaks before taking another.
    m_tEvtRecved.Post();
    m_WorkerThread.Join();
  }
  CScopedLockThreadMutexHelper lock(&m_QueueLock);
  m_Assembly.Clear();
  m_Queue.clear();
  m_QueuedBytes = 0;
  return IPC_OK;
}


uint32_t qv_SlotBase::OnReceive(const uint8_t* pPacket, uint32_t size, uint64_t readingMs) {
  if (pPacket == nullptr || size < IPC_HEADER_SIZE) return IPC_FAILED;
  const IPC_PACKET_HEADER head = ReadHeader(pPacket);
  const bool bFirst = IsFirstPacket(head);
  if (bFirst && AnswerAtOnce(head)) {
    // A new message of its client all the same: that client's incomplete
    // one is given up.
    CScopedLockThreadMutexHelper lock(&m_QueueLock);
    m_Assembly.StartOver(head.ulClientId);
    return IPC_OK;
  }
  uint32_t rc;
  uint32_t answer = CMDR_OK;
  bool queued;
  {
    CScopedLockThreadMutexHelper lock(&m_QueueLock);
    const size_t before = m_Queue.size();
    // The whole payload in this one packet. For example, offset 0, ulDataLen 40 and ulTotalLen 40
    // is queued as it is. ulDataLen 20 of 40 goes to reassembly, or to a one-packet-only receiver
    // is answered CMDR_BAD_LENGTH.
    if (bFirst && head.ulDataLen == head.ulTotalLen) {
      // A client sends one message at a time, so a first packet in its name
      // means that its earlier message will not be completed (or was never
      // its own).
      m_Assembly.StartOver(head.ulClientId);
      rc = QueueOnePacket(head, pPacket, size, &answer);
    } else if (m_Requests == Requests::kOnePacketOnly) {
      // A later packet is only dropped: answers go to first packets alone.
      rc = bFirst ? IPC_NO_MEMORY : IPC_FAILED;
      if (bFirst) answer = CMDR_BAD_LENGTH;
    } else {
      rc = TakeMessagePacket(head, pPacket, readingMs, &answer);
    }
    // Compared by size because a packet taken for reassembly may be held without queueing
    // anything.
    queued = m_Queue.size() != before;
  }
  // The worker wakes to a free queue lock.
  if (queued) m_tEvtRecved.Post();
  // Sent outside the queue lock, and never waits for the client.
  if (rc == IPC_NO_MEMORY) AnswerWithoutWaiting(head, answer);
  return rc;
}

bool qv_SlotBase::HoldsMovingMessages(uint64_t readingMs) {
  CScopedLockThreadMutexHelper lock(&m_QueueLock);
  return m_Assembly.HoldsMoving(readingMs);
}

// The sum is widened to 64 bits so it cannot wrap where size_t has 32 bits. With
// kMaxQueuedRequests at 64, the 65th queued request is refused. The buffer holds the whole packet,
// header included.
uint32_t qv_SlotBase::QueueOnePacket(const IPC_PACKET_HEADER& head, const uint8_t* pPacket, uint32_t size,
                                     uint32_t* pulAnswer) {
  Message message;
  if (m_Queue.size() >= kMaxQueuedRequests ||
      uint64_t{m_QueuedBytes} + head.ulTotalLen > MessageAssembly::kMaxHeldBytes ||
      !TakeBuffer(&message.buffer, size)) {
    *pulAnswer = CMDR_NO_MEMORY;
    return IPC_NO_MEMORY;
  }
  std::memcpy(message.buffer.Data(), pPacket, size);
  QueueMessage(std::move(message));
  return IPC_OK;
}

uint32_t qv_SlotBase::TakeMessagePacket(const IPC_PACKET_HEADER& head, const uint8_t* pPacket, uint64_t readingMs,
                                        uint32_t* pulAnswer) {
  Message message;
  // The assembly is given m_QueuedBytes so that bytes held for reassembly and bytes queued share
  // one budget. A completed message arrives in message.buffer. kAnswer makes OnReceive answer
  // *pulAnswer.
  switch (m_Assembly.Take(head, pPacket + IPC_HEADER_SIZE, readingMs, m_QueuedBytes, &message.buffer, pulAnswer)) {
    case MessageAssembly::Action::kHeld:
      return IPC_OK;
    case MessageAssembly::Action::kWhole:
      // Its bytes had room as they came: a message put together is queued
      // whatever the number of requests queued.
      QueueMessage(std::move(message));
      return IPC_OK;
    case MessageAssembly::Action::kAnswer:
      return IPC_NO_MEMORY;
    case MessageAssembly::Action::kDropped:
      break;
  }
  return IPC_FAILED;
}

void qv_SlotBase::QueueMessage(Message&& message) {
  // Counts payload bytes only. _SlotProc subtracts the same ulTotalLen when the message leaves the
  // queue, and StopProcessThread resets the count to zero.
  m_QueuedBytes += ReadHeader(message.buffer.Data()).ulTotalLen;
  m_Queue.push_back(std::move(message));
}

// The spare is handed over whole when it holds `size` bytes; otherwise new memory is taken and the
// spare stays for a later request.
bool qv_SlotBase::TakeBuffer(WipedBuffer* pBuffer, size_t size) {
  if (m_Spare.Size() < size) return AllocateRequest(pBuffer, size);
  *pBuffer = std::move(m_Spare);
  return true;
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

// Header-only, with ulTotalLen 0, so it adds nothing to the byte budget. It is queued without the
// kMaxQueuedRequests check, so a daemon request is never refused.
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

// After each wake the queue is drained, so requests queued behind several posts run in the same
// pass. A failed Wait ends the worker.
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

// m_pCurPayload points into the message's buffer. It is valid only until ProcessRequest returns
// and is cleared right after, before the buffer is wiped.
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
  ProcessRequest();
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

// m_ulReplyLen is reset first so that data of an earlier SetResult in the same request is not
// sent. A null pointer or zero length gives a header-only reply. A failed Reserve turns the result
// into CMDR_NO_MEMORY with no data.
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

// Serialises every send made through SendToClient, whichever thread calls it.
int qv_SlotBase::SendToClient(const IPC_PACKET_HEADER& head, const void* pData) {
  CScopedLockThreadMutexHelper lock(&m_ReplyLock);
  return ClientFifos::GetInstance()->Send(head, pData);
}
