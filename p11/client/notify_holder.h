// The notification receiver of a module process: it takes every notification
// the daemon sends to this process (its own token-inserted, token-removed and
// shutdown notices, and what other module processes post and the daemon
// relays), checks it against its record, and applies it on a thread of its
// own to the slot it names, under that slot's transaction. PIN, certificate,
// label and token-initialised events then go to the application callback.
//
// When the IPC client connects to a new run of the daemon (a daemon started
// after the one before it went, killed or stopped), the receiver has the
// slots join it (CSlotRegistry::OnDaemonJoined) on its thread, in order with
// the notifications that came before.
//
// A notification is a hint: its payload only names the slot (and, for an
// object change, the object), and each handler reads what changed from the
// token itself. One that does not fit its record (a fragment, a wrong
// length, an unknown slot or code, an object-change record whose kind, ids
// or privacy are out of range) is logged and dropped; the receiver goes on
// with the next.
//
// It is a CIpcReceiver openly: the IPC client's receive thread hands it each
// packet through that interface, and a test can hand it packets the same way
// without a daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/client/ipc_receiver.h"

class CSlotRegistry;
class CTokenOwner;

// The application's event callback: the slot id and a pointer to the 32-bit
// event code (NotifyHolder::EVENT_*). It runs on the notification thread
// outside every module lock, so it may call the module; its result is not
// looked at.
typedef CK_RV (*QV_NOTIFY_CALLBACK)(CK_SLOT_ID slotID, uint32_t* pulEvent);

class NotifyHolder : public CIpcReceiver {
 public:
  // Event codes of the callback.
  enum : uint32_t {
    EVENT_SO_PIN_CHANGED = 1,
    EVENT_USER_PIN_CHANGED = 2,
    EVENT_USER_PIN_INITIALIZED = 3,
    EVENT_CERT_CREATED = 9,
    EVENT_CERT_DELETED = 10,
    EVENT_TOKEN_LABEL_CHANGED = 11,
    EVENT_USER_PIN_LOCKED = 12,
    EVENT_SO_PIN_LOCKED = 13,
    EVENT_TOKEN_INITIALIZED = 0x100C,
  };
  // Results of handling one notification (logged unless OK or unknown).
  enum : uint32_t { NOTIFY_OK = 0, NOTIFY_BAD_RECORD = 7, NOTIFY_UNKNOWN = 128 };
  // The largest notification taken, header included.
  static constexpr uint32_t MAX_NOTIFY_PACKET = 2048;

  // The process's one receiver, created on first use, never destroyed.
  static NotifyHolder* GetInstance();

  // Starts the notification thread and takes the notification key (0) at the
  // IPC client; slots are looked up in pSlots, which outlives the run.
  // IPC_OK, also at once for a receiver already running (nothing changes);
  // IPC_FAILED when the key is taken or the thread cannot be started.
  uint32_t Start(CSlotRegistry* pSlots);
  // Gives the key back, lets the thread finish the notification it applies
  // (stop the IPC client first, so that a command it waits for gives up),
  // joins it and drops what is still queued: no notification is applied
  // afterwards. Called on the notification thread itself (from the
  // callback), it does not wait: the thread ends once the callback returns.
  void Stop();
  // The module's take-down at the process's exit: from now on no
  // notification is queued or applied and the callback is not called;
  // nothing is freed, and Stop still works after it.
  void Silence() { m_bSilenced = true; }
  // Waits until the notification being applied, if any, is done, or the
  // deadline has passed (it may wait for a slot another call holds); at
  // once on the notification thread itself (the callback).
  void AwaitNoticeApplied(std::chrono::steady_clock::time_point deadline);
  bool IsRunning();

  // Stores the callback (null: none); it survives Stop and Start.
  void SetCallback(QV_NOTIFY_CALLBACK pfnCallback) { m_pfnCallback = pfnCallback; }

 private:
  struct Notice {
    uint32_t ulCode;
    std::vector<uint8_t> payload;
    bool bDaemonJoined = false;  // not from the daemon: a new run of it
  };
  // One run of the thread, from Start to Stop; the thread holds it too.
  struct Run {
    CSlotRegistry* pSlots = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Notice> queue;
    bool bStop = false;
    std::thread thread;
    std::thread::id id;  // kept when the thread is let go unjoined
  };
  // Everything a forked child must not inherit (see AtForkChild).
  struct State {
    std::mutex life;  // Start and Stop
    std::shared_ptr<Run> run;
  };

  NotifyHolder();
  ~NotifyHolder() override = default;
  NotifyHolder(const NotifyHolder&) = delete;
  NotifyHolder& operator=(const NotifyHolder&) = delete;

  static void AtForkChild();
  static void ThreadMain(NotifyHolder* self, std::shared_ptr<Run> run);

  // On the IPC receive thread: a whole notification is queued, anything else
  // dropped.
  void OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) override;
  void OnClientStop() override {}
  void OnServerLost(uint64_t) override {}
  void OnServerJoined() override;
  // On the IPC receive thread: queues the notice for the thread.
  void Queue(Notice&& notice);
  // On the IPC receive thread: a PIN change or initialisation, an object's
  // destroy (its record in range) and the token's initialisation are noted
  // at their slot at once (CTokenOwner::NotePinChangeNotice,
  // NoteDestroyNotice, NoteInitialisationNotice), before the receive thread
  // hands on the next packet, which may be the reply to a token lock of a
  // thread that goes on to prove a PIN or use an object's handle while the
  // notification thread still waits for the slot transaction.
  void NoteAhead(const IPC_PACKET_HEADER& header, const uint8_t* payload);

  void Apply(Run& run, const Notice& notice);
  uint32_t Dispatch(Run& run, const Notice& notice, uint32_t* pulEvent, uint32_t* pulSlotID);
  void FireCallback(uint32_t ulSlotID, uint32_t ulEvent);

  // Replaced (never freed) in a forked child: its locks and thread belong to
  // the parent. The receive thread reads run only while the key is
  // registered, and Start and Stop change it only while it is not.
  State* m_pState;
  std::atomic<QV_NOTIFY_CALLBACK> m_pfnCallback{nullptr};
  std::atomic<bool> m_bSilenced{false};
  // The thread that applies a notification now (none: the default id).
  std::atomic<std::thread::id> m_Applying{};
};
