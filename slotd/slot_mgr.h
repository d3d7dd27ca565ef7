#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/slot_info.h"
#include "runtime/thread_mutex.h"
#include "slotd/slot.h"
#include "slotd/slot_base.h"

class qvCSlotModule;

// One token event of a reader, from a monitor thread to the slot manager.
struct SLOTD_SLOT_EVENT {
  enum Type : uint32_t { kInsertion = 0, kRemoval = 1 };
  uint32_t ulType = kInsertion;
  uint32_t ulSlotId = 0;
  std::string strReaderName;
  std::string strTspPath;  // the driver whose token type matched; empty for none
  std::vector<uint8_t> ExtraData;  // the token's device id from the plug-in
};

// The slot manager, receiver 0: creates one slot per reader, turns token
// events into driver binding and unbinding and into notifications, answers
// the slot list, the environment root and client registration, and relays
// the notifications of one client to all the others. Each of these requests
// is a few bytes: it takes requests of one packet only.
class qvCSlotMgr : public qv_SlotBase {
 public:
  static constexpr uint32_t kFirstSlotId = 0x4B585156;

  qvCSlotMgr();
  ~qvCSlotMgr() override;

  // Force-run only: removes the slot mutexes a previous run left for the
  // slot ids CreateSlots will assign.
  void RemoveStaleSlotMutexes(const std::vector<std::unique_ptr<qvCSlotModule>>& modules);
  // One started slot per reader, ids counted over the readers whose slot
  // started; a reader whose slot cannot start is skipped. False (logged)
  // when readers are listed and not one of their slots starts.
  bool CreateSlots(const std::vector<std::unique_ptr<qvCSlotModule>>& modules);
  // Tells every client that the daemon stops (NOTIFY_DAEMON_SHUTDOWN) and
  // forgets them all: no later notification reaches one.
  void TellClientsStopping();
  // Tells the clients still listed (TellClientsStopping), stops the worker,
  // destroys the slots. Running it again finds nothing left.
  bool Finalize();
  // Waits for the bindings under way, then destroys the slots.
  void DestroySlots();

  // Monitor threads. An insertion is bound on a thread of its own, so that
  // a card slow to answer its binding holds up no other token's binding nor
  // the events that follow; its notification follows the binding. A removal
  // waits for its slot's binding, unbinds the slot's driver on the slot's
  // worker and notifies.
  void OnSlotEvent(const SLOTD_SLOT_EVENT& event);
  // Ends a wait for a slot's unbinding (the daemon stops).
  void SetStopping() { m_bStopping = true; }

  qvCSlot* FindSlot(uint32_t ulSlotId) const;
  // 0; 7 without a count; 113 when the array is too small.
  uint32_t GetSlotList(SLOT_LIST_ENTRY* pEntries, uint32_t* pulCount) const;
  // Sends a notification to every registered client but `ulSkipClient`;
  // a client whose FIFO is gone or has no reader is dropped from the list,
  // one whose FIFO stays full keeps its place and costs one wait, not one
  // per notification (ClientFifos, which knows the registered clients).
  void BroadcastNotify(uint32_t ulSkipClient, uint32_t ulCode, const void* pData, uint32_t ulLen);

 protected:
  void ProcessRequest() override;

 private:
  int _SendNotify(uint32_t ulClientId, uint32_t ulCode, const void* pData, uint32_t ulLen);
  uint32_t cmdGetSlotList();
  uint32_t cmdGetEnvRoot();
  uint32_t cmdRegisterClient();
  void cmdRelayNotify();
  // An insertion's binding and its notification, on the slot's binder.
  void BindAndNotify(const SLOTD_SLOT_EVENT& event);
  // Waits for the slot's binder, if one ran.
  void AwaitBinding(uint32_t ulSlotId);

  std::map<uint32_t, std::unique_ptr<qvCSlot>> m_Slots;
  std::list<uint32_t> m_Clients;
  our_test_namespace::CThreadMutex m_ClientLock;
  our_test_namespace::CThreadMutex m_EventLock;
  // Each slot's last binder thread, by slot id.
  std::map<uint32_t, std::thread> m_Binders;
  std::mutex m_BindersMutex;
  std::atomic<bool> m_bStopping{false};
};
