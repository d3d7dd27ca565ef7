#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "daemon_protocol/ipc_packet.h"
#include "runtime/event.h"
#include "runtime/process_mutex.h"
#include "runtime/thread.h"
#include "runtime/thread_mutex.h"
#include "runtime/wiped_buffer.h"
#include "slotd/message_assembly.h"

// The base of every addressable receiver of the daemon: the slot manager
// (id 0) and each slot (id = slot id). It creates the receiver's slot mutex,
// which client processes hold around each command; reassembles the packets
// the IPC server routes to it into whole requests; queues them for one worker
// thread that runs them strictly in turn; and sends each reply in packets to
// the requesting client's FIFO (ClientFifos: a client that stops reading
// costs at most one bounded wait). A derived class implements ProcessRequest.
//
// Each client's message is reassembled on its own (MessageAssembly). The
// slot mutex keeps the commands of different processes apart, but not every
// request waits for it (CMD_GET_SLOT_INFO, a local user's own writes):
// whatever packets of other clients come between, a client's message is
// taken whole, in its packets' order. A client sends one message at a time
// (its sends are serialised), so a first packet in its name gives up its own
// incomplete message, and nobody else's.
//
// The queue is bounded: a client that holds the slot mutex has one command
// in flight, so a slot's queue normally holds one request and the slot
// manager's a few registrations, slot lists and relayed notifications of
// processes starting at once. Any local user may write requests without
// waiting for the replies, though. A request of one packet is refused
// (answered CMDR_NO_MEMORY at once, from the IPC server thread, without
// waiting) only when kMaxQueuedRequests of them are queued or the queued
// requests hold the byte budget; messages under reassembly never refuse
// it. Messages of several packets share the budget with the queue, counted
// in bytes that have arrived, and those that stop moving make room
// (MessageAssembly). A receiver that takes one-packet requests only (the
// slot manager) answers the first packet of a longer message at once, with
// CMDR_BAD_LENGTH, and holds nothing of it.
//
// A derived class may answer some requests itself as they arrive, on the IPC
// server thread (AnswerAtOnce): they never wait for the worker, nor for
// whatever the request it runs waits for.
class qv_SlotBase {
 public:
  static constexpr size_t kMaxQueuedRequests = 64;

  // What requests a receiver takes.
  enum class Requests {
    kAnyLength,     // messages of any number of packets
    kOnePacketOnly  // requests of one packet: nothing is ever reassembled
  };

  explicit qv_SlotBase(uint32_t ulId, Requests requests = Requests::kAnyLength);
  // Unregisters and stops the worker if that has not happened yet. A derived
  // class stops the worker in its own destructor, before its members go.
  virtual ~qv_SlotBase();
  qv_SlotBase(const qv_SlotBase&) = delete;
  qv_SlotBase& operator=(const qv_SlotBase&) = delete;

  uint32_t GetId() const { return m_ulId; }

  // Removes this receiver's slot mutex left over from an earlier run.
  void RemoveSlotMutex();
  // IPC_OK; IPC_SYSTEM_ERROR when the slot mutex or the worker cannot be
  // created; IPC_FAILED when the event cannot be created or the id is
  // already registered.
  uint32_t StartProcessThread();
  // Unregisters from the IPC server, then lets the worker finish the request
  // it runs and joins it. Requests still queued are dropped. Returns IPC_OK.
  uint32_t StopProcessThread();

  // One packet routed by the IPC server (header and chunk, `size` bytes,
  // already checked to be 28 + ulDataLen and to follow the chunking rule),
  // at `readingMs` of the server's ReadingClock. A packet at offset 0 starts
  // a new message of its client, giving up that client's incomplete one;
  // another packet continues the incomplete message of its client. IPC_OK
  // when taken; IPC_FAILED when it was dropped (it does not continue its
  // client's message under reassembly, which is dropped with it);
  // IPC_NO_MEMORY when the request was refused and answered.
  uint32_t OnReceive(const uint8_t* pPacket, uint32_t size, uint64_t readingMs);
  // Whether a message under reassembly has not stalled by `readingMs`: the
  // server then keeps its reading clock going.
  bool HoldsMovingMessages(uint64_t readingMs);

 protected:
  // Runs the current request (the m_ulCur... fields and m_pCurPayload) and
  // normally ends with SetResult; clears m_bReplyPending when it must not be
  // answered.
  virtual void ProcessRequest() = 0;
  // On the IPC server thread, at the first packet of each request (its
  // header): true when the receiver has answered it there
  // (AnswerWithoutWaiting), ahead of the queue; the request's payload is
  // not looked at, and its later packets are dropped. Must never wait. The
  // base class answers none.
  virtual bool AnswerAtOnce(const IPC_PACKET_HEADER& /*request*/) { return false; }
  // Sends the reply of a request, tried once without waiting (a reply that
  // finds the client's FIFO full is lost): for answers given on the IPC
  // server thread, which must never wait for a client.
  void AnswerWithoutWaiting(const IPC_PACKET_HEADER& request, uint32_t ulCode, const void* pData = nullptr,
                            uint32_t ulLength = 0);
  // Whether the worker is told to stop: a wait inside ProcessRequest ends.
  bool IsStopping() const { return m_bStop.load(); }

  // Stores the reply of the current request; returns `code`, or
  // CMDR_NO_MEMORY when the reply data cannot be held.
  uint32_t SetResult(uint32_t code, const void* pData = nullptr, uint32_t length = 0);
  // Sends the stored reply to the current client: IPC_OK or a channel status.
  uint32_t SendReply();
  // Sends one message (header words 0-3 and 6 from `head`) in packets to the
  // FIFO of client head.ulClientId, under the reply lock: IPC_OK or a
  // channel status of ClientFifos::Send (IPCCH_NO_PEER: no such FIFO, or
  // nobody reads it; IPCCH_TIMED_OUT: it stayed full, the client still lives).
  int SendToClient(const IPC_PACKET_HEADER& head, const void* pData);
  // Queues a header-only request from the daemon itself behind the requests
  // already queued; its m_bCurInternal is true while it runs.
  uint32_t PostInternalRequest(uint32_t ulCode);
  // Gets new memory for a client's request, `size` bytes with its header,
  // when the spare buffer is too small; false when it cannot be had, and the
  // client is then answered CMDR_NO_MEMORY. A test's receiver refuses it here.
  virtual bool AllocateRequest(WipedBuffer* pBuffer, size_t size) { return pBuffer->Allocate(size); }

  // The request being run; valid only inside ProcessRequest.
  uint32_t m_ulCurClientId = 0;
  uint32_t m_ulCurSourceId = 0;
  uint32_t m_ulCurCommand = 0;
  const uint8_t* m_pCurPayload = nullptr;
  uint32_t m_ulCurPayloadLen = 0;
  bool m_bCurInternal = false;
  bool m_bReplyPending = false;

 private:
  enum class Origin { kClient, kInternal };
  struct Message {
    WipedBuffer buffer;  // header followed by ulTotalLen payload bytes
    Origin origin = Origin::kClient;
  };

  static void* _SlotProc(void* pArg);
  void RunMessage(Message& message);
  void QueueMessage(Message&& message);
  // A buffer of at least `size` zero bytes: the spare one when it is large
  // enough, else a new one.
  bool TakeBuffer(WipedBuffer* pBuffer, size_t size);
  // Under the queue lock: a request of one packet. IPC_OK when queued;
  // IPC_NO_MEMORY when its client is to be answered *pulAnswer at once.
  uint32_t QueueOnePacket(const IPC_PACKET_HEADER& head, const uint8_t* pPacket, uint32_t size,
                          uint32_t* pulAnswer);
  // Under the queue lock: a packet of a message of several packets. IPC_OK
  // when taken, IPC_FAILED when dropped; IPC_NO_MEMORY when its client is
  // to be answered *pulAnswer at once.
  uint32_t TakeMessagePacket(const IPC_PACKET_HEADER& head, const uint8_t* pPacket, uint64_t readingMs,
                             uint32_t* pulAnswer);

  const uint32_t m_ulId;
  const Requests m_Requests;
  our_test_namespace::CProcessMutex m_SlotMutex;
  our_test_namespace::CEvent m_tEvtRecved;
  bool m_bEventCreated = false;
  bool m_bRegistered = false;
  our_test_namespace::CThreadMutex m_QueueLock;
  our_test_namespace::CThreadMutex m_ReplyLock;
  qvCThread m_WorkerThread;

  // Under the queue lock: the messages under reassembly; the complete ones
  // and their payload bytes.
  MessageAssembly m_Assembly;
  std::deque<Message> m_Queue;
  size_t m_QueuedBytes = 0;
  WipedBuffer m_Spare;  // wiped, for the next request

  // The reply of the current request; touched by the worker only.
  uint32_t m_ulResult = 0;
  uint32_t m_ulReplyLen = 0;
  WipedBuffer m_Reply;

  std::atomic<bool> m_bStop{true};
};
