#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "daemon_protocol/ipc_results.h"
#include "p11/client/ipc_receiver.h"
#include "runtime/process_mutex.h"
#include "runtime/thread_mutex.h"
#include "runtime/wiped_buffer.h"

// One request/response channel from the module to the daemon, and the slot
// transaction that makes one thread of one process the only user of a slot.
//
// Each Exec registers a fresh receiver key with the IPC client just before it
// sends and removes it when it stops waiting, so a late or stray reply finds
// no receiver and is dropped. Fragments are taken only in order. Exec gives up
// with EXEC_FAILED at once when the daemon run that took the request ends (its
// FIFO has lost its reader: the request is answered by that daemon or by
// nobody, ever), when the IPC client stops, when the channel is disconnected,
// and when no reply is complete within the reply time-out (minutes by
// default: on-token key generation is slow).
//
// A channel serves one Exec at a time; the slot transaction guarantees that.
class qvCCommander : private CIpcReceiver {
 public:
  // What Exec answers when no reply came, in place of the daemon's result.
  static constexpr uint32_t EXEC_FAILED = 10;

  qvCCommander();
  virtual ~qvCCommander();
  qvCCommander(const qvCCommander&) = delete;
  qvCCommander& operator=(const qvCCommander&) = delete;

  // Makes the channel usable; Exec returns EXEC_FAILED until then.
  void Connect();
  // Ends the channel until it is connected again: a waiting Exec gives up,
  // the reply is wiped and a transaction still held by the calling thread ends.
  void Disconnect();

  // Sends one request to a daemon receiver (0 = slot manager, else a slot id)
  // and waits for the whole reply. The reply's code (a CMDR_ code), or
  // EXEC_FAILED when the exchange fails.
  uint32_t Exec(uint32_t target, uint32_t code, const void* data, uint32_t length);
  // The reply of the last Exec, valid until the next one.
  const uint8_t* Data() const;
  uint32_t Length() const;

  // A notification for the daemon's slot manager to relay: the slot id, then
  // the record. The send result (ipc_results.h), IPC_NO_MEMORY when the
  // payload cannot be built.
  uint32_t PostNotify(uint32_t code, uint32_t slotId, const void* record, uint32_t length);
  // The same, then AwaitRelay; false when either fails.
  bool RelayNotify(uint32_t code, uint32_t slotId, const void* record, uint32_t length);
  // Waits until the daemon has passed the notifications this process posted
  // on to every other process (see the definition): once it returns true,
  // they are ahead of the reply to any token lock another process takes
  // after this one unlocks. False when the daemon did not confirm it (it
  // went, or refused the relay for a full queue).
  bool AwaitRelay();

  // The slot transaction: the channel's thread mutex, then the slot's process
  // mutex shared with every other process, then the daemon run that serves
  // now (IpcClient::CurrentRun), to which every Exec of the transaction goes.
  // A process mutex that cannot be opened or locked (a daemon started with -r
  // removes the old ones and makes new ones) is opened by name again, until
  // it is had or kSlotMutexWait has passed since the first failure. Without
  // the process mutex or without a daemon run the transaction goes on with
  // the thread mutex alone and sends nothing: each Exec fails at once. Once
  // the run of the transaction has ended, its later Execs fail the same way,
  // whatever daemon serves by then: what the transaction held on the token
  // (the token lock, a volume it read) went with the daemon that held it.
  void BeginCmdTransaction(uint32_t slotId);
  // The in-process part of the transaction alone: the channel's thread
  // mutex, which keeps the other threads of this process off the slot while
  // other processes go on. For work that sends nothing and touches nothing
  // another process shares.
  void BeginInProcessTransaction();
  // Ends either kind of transaction.
  void EndCmdTransaction();
  // Whether a reply in the running transaction said the slot holds no token
  // (CMDR_TOKEN_NOT_PRESENT, CMDR_DEVICE_REMOVED): the token went away while
  // the transaction's work ran. Each transaction starts without it.
  bool TokenGoneInTransaction() const { return m_bTokenGone; }
  // Whether an Exec in the running slot transaction failed for want of the
  // daemon: none could be reached, or the run that took a request (or that
  // the transaction began with) has ended. Each transaction starts without
  // it.
  bool DaemonLostInTransaction() const { return m_bDaemonLost; }
  // How long BeginCmdTransaction tries to have a slot's process mutex.
  static constexpr std::chrono::milliseconds kSlotMutexWait{1500};

  // How long Exec waits for a complete reply. Defaults to QV_REPLY_TIMEOUT
  // (seconds, read once with secure_getenv), else five minutes.
  static void SetReplyTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds GetReplyTimeout();

 private:
  enum class ReplyState { kIdle, kWaiting, kDone, kFailed };

  void OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) override;
  void OnClientStop() override;
  void OnServerLost(uint64_t run) override;
  void OnServerJoined() override {}
  bool StartReply(uint32_t total);
  void WipeReply();
  // True once the whole reply is in; false when the exchange failed. `run`
  // is the daemon run the request went to.
  bool WaitForReply(uint64_t run);
  // The slot's process mutex, opened and locked, tried by name again as
  // BeginCmdTransaction says; false when it is not had.
  bool TakeSlotMutex(uint32_t slotId);

  static constexpr uint32_t kNoSlot = 0xFFFFFFFF;

  our_test_namespace::CThreadMutex m_TransMutex;
  uint32_t m_ulTransSlotId = kNoSlot;  // the slot of a slot transaction
  our_test_namespace::CProcessMutex m_SlotMutex;
  std::atomic<std::thread::id> m_TransOwner{};
  std::atomic<bool> m_bTokenGone{false};
  // The slot transaction's daemon run (IpcClient::kAnyRun outside one), and
  // whether it has none to send to.
  uint64_t m_ulTransRun = 0;
  bool m_bTransactionCut = false;
  std::atomic<bool> m_bDaemonLost{false};

  // The reply being assembled; written by the IPC receive thread.
  mutable std::mutex m_ReplyMutex;
  std::condition_variable m_ReplyCond;
  WipedBuffer m_Reply;  // grows, never shrinks; wiped before reuse
  uint32_t m_ulReplyLen = 0;
  uint32_t m_ulReceived = 0;
  uint32_t m_ulDirty = 0;  // leading bytes of m_Reply that may hold data
  bool m_bReplyStarted = false;
  ReplyState m_eState = ReplyState::kIdle;
  uint32_t m_ulLastResult = 0;
  uint64_t m_ulRequestRun = 0;  // the run the awaited request went to
  bool m_bRunEnded = false;     // the wait ended because that run ended

  uint32_t m_ulConnectStatus = IPC_FAILED;
  std::atomic<bool> m_bStopping{false};
};
