#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <p11-kit/pkcs11.h>

#include "p11/client/commander.h"
#include "p11/client/slot_registry.h"
#include "p11/session/handle_source.h"
#include "p11/session/pkcs11_mutex.h"
#include "p11/session/slot.h"

// The one slot registry of a module process: one CSlot for every slot the
// daemon reports, owned here and created or deleted nowhere else. The client
// layer looks the slots up through CSlotRegistry.
//
// Slots are added only in Initialize and RefreshSlots and deleted only in
// Finalize; lookups against those changes (the notification thread's, and
// RefreshSlots run on it when a new daemon is joined) take a lock of the
// table's own. Slots stay in the table while the library is initialised: a
// token that goes, or a daemon that goes, only marks its slot empty.
class CSlotMgr : public CSlotRegistry {
 public:
  // How often a blocking C_WaitForSlotEvent looks at the slots.
  static constexpr int kEventPollMilliseconds = 150;

  // The process's slot manager, created on first use and kept for the life
  // of the process (a forked child gets a fresh one, see AbandonAfterFork).
  static CSlotMgr* GetInstance();
  // In a forked child: the manager inherited from the parent, whose locks
  // and channels belong to the parent's threads, is let go unfreed and the
  // next GetInstance makes a new one.
  static void AbandonAfterFork();

  // Connects the manager's channel, makes its mutex with the application's
  // locking choice (a failure is returned and the manager stays
  // uninitialised) and takes the daemon's slot list. Nothing happens when it
  // is initialised already. A daemon
  // that cannot be asked leaves the table as it was.
  CK_RV Initialize(const CLockingPolicy& policy);
  // Ends C_WaitForSlotEvent: waiters inside leave (with
  // CKR_CRYPTOKI_NOT_INITIALIZED) before anything goes; then the mutex is
  // destroyed, the channel disconnected and every slot deleted.
  CK_RV Finalize();
  // Brings the table in line with the daemon's list again: new slots come,
  // slots the daemon no longer reports are taken as empty; every slot keeps
  // its sessions unless its token state changes (UpdateTokenState, under its
  // transaction, with the slot event when bEvents). With bJoined (a new
  // daemon's list) the event is also raised for every slot that holds a
  // token before and after: nothing shows it is the same token without a
  // card read. False when the list cannot be had or a new slot not made.
  bool RefreshSlots(bool bEvents = false, bool bJoined = false);
  // Registers this process with the daemon for its notifications
  // (CMD_REGISTER_CLIENT); false when the daemon does not take it.
  bool RegisterForNotifications();

  // CKR_ARGUMENTS_BAD without pulCount; the slot ids in ascending order (only
  // those with a token when bTokenPresent) with the PKCS#11 length rule:
  // a null list learns the count, a short one gets CKR_BUFFER_TOO_SMALL and
  // the count. The ids come from one look at the slots, so a token that
  // arrives meanwhile never makes the list longer than the count checked.
  CK_RV GetSlotList(CK_BBOOL bTokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
  bool IsValidSlot(CK_SLOT_ID slotID) const { return GetSlot(slotID) != nullptr; }
  // The slot with that daemon slot id, null when the manager holds none.
  CSlot* GetSlot(CK_SLOT_ID slotID) const;
  // The slot whose session table holds the handle, null for none. (A slot
  // whose token went holds no session: the removal dropped them.)
  CSlot* GetSlotOfSession(CK_SESSION_HANDLE hSession) const;

  // C_WaitForSlotEvent: the first slot in id order whose event is raised
  // (the event taken) into *pSlot, CKR_OK. No event: CKR_NO_EVENT at once
  // under CKF_DONT_BLOCK, else a look every kEventPollMilliseconds until one
  // comes. CKR_CRYPTOKI_NOT_INITIALIZED once Finalize begins. Any number of
  // threads may wait at once.
  CK_RV WaitForSlotEvent(CK_SLOT_ID_PTR pSlot, CK_FLAGS flags);
  // The take-down at the process's exit: every WaitForSlotEvent, inside now
  // or later, answers CKR_CRYPTOKI_NOT_INITIALIZED at its next look at the
  // slots (at once for a waiter). Nothing else changes, nothing is destroyed.
  void EndSlotEventWaits();

  // The manager mutex, taken around C_GetSlotList.
  CPkcs11Mutex* Mutex() { return &m_Mutex; }

  CTokenOwner* FindSlot(uint32_t ulSlotID) override { return GetSlot(ulSlotID); }
  void OnDaemonShutdown() override;
  void OnDaemonJoined() override;

 private:
  CSlotMgr() = default;

  void _DeleteAllSlots();

  qvCCommander m_Commander;  // the manager's own channel, one exchange at a time (its in-process transaction)
  CPkcs11Mutex m_Mutex;
  CLockingPolicy m_Policy;
  CHandleSource m_Handles;  // session handles never repeat in the process
  mutable std::mutex m_TableMutex;
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> m_Slots;
  std::atomic<bool> m_bInitialized{false};
  // Threads inside WaitForSlotEvent; Finalize waits until none is left.
  std::mutex m_WaitMutex;
  std::condition_variable m_WaitCond;
  std::atomic<int> m_nWaiters{0};
  std::atomic<bool> m_bWaitsEnded{false};  // EndSlotEventWaits, for good
};
