#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "runtime/ipc_channel.h"
#include "runtime/process_mutex.h"
#include "runtime/thread.h"
#include "runtime/thread_mutex.h"
#include "runtime/wiped_buffer.h"
#include "slotd/packet_framer.h"

class qv_SlotBase;

// The daemon's IPC server: the one thread that reads the daemon FIFO
// "qvipc_" + server name, frames its bytes into packets (PacketFramer: never
// waiting for bytes a writer has not written) and hands each packet to the
// receiver its target id names. Its poll rounds also close the client FIFOs
// the daemon keeps open whose reader has gone (ClientFifos). It keeps the
// time it has spent reading (ReadingClock), by which the receivers tell a
// message that stopped moving. The
// server-instance lock, a semaphore set that is never locked, marks a
// running server; it outlives the process.
//
// Each start makes the FIFO afresh (CIpcChannel::CreateFresh): what a client
// wrote into the FIFO of an earlier run and that run never read is never read
// by this one, and a client whose request went there finds that FIFO without
// a reader. The daemon starts the server once every receiver is registered
// (and before it binds the tokens present), and the server makes the
// instance lock last, once the FIFO has its reader: a client that finds the
// lock finds a daemon that answers.
class IpcServer {
 public:
  static IpcServer* GetInstance();

  uint32_t SetName(const char* szName);
  // Removes a server-instance lock left by an earlier run.
  static void RemoveInstanceLock(const char* szName);
  // Whether the instance lock of the server named by SetName is there: a
  // server runs (or one that did not end cleanly left it). Start refuses
  // then; a daemon asks before it changes anything another one uses.
  bool IsInstanceLocked() const;

  // Starts the server thread and waits until it serves (IPC_OK), its
  // initialisation fails (IPC_FAILED, at once) or 100 seconds pass
  // (IPC_FAILED); IPC_SYSTEM_ERROR when the thread cannot be created. The
  // receivers registered by then are served from the first packet on.
  uint32_t Start();
  // Stops routing, wakes and joins the server thread, then removes the FIFO.
  // IPC_OK, or IPC_FAILED when the thread still reports running.
  uint32_t Stop();

  // IPC_OK, or IPC_FAILED when the id is taken (the first receiver stays).
  uint32_t RegisterReceiver(uint32_t ulId, qv_SlotBase* pReceiver);
  // Once this returns, no packet is routed to the receiver any more.
  void UnregisterReceiver(uint32_t ulId);

 private:
  IpcServer() = default;
  ~IpcServer();

  static void* _IpcServerProc(void* pArg);
  uint32_t Initialize();
  // Hands a packet to its receiver, at `readingMs` of the server's
  // ReadingClock.
  uint32_t RouteMessage(const uint8_t* pPacket, uint32_t size, uint64_t readingMs);
  // Whether any receiver has a message under reassembly that has not
  // stalled by `readingMs`.
  bool AnyMovingMessages(uint64_t readingMs);
  void ReportStart(bool bRunning);

  std::string m_strName;
  qvCThread m_ServerThread;
  our_test_namespace::CThreadMutex m_RoutingMutex;
  std::map<uint32_t, qv_SlotBase*> m_Receivers;
  okyra::CIpcChannel m_Channel;
  PacketFramer m_Framer;
  uint32_t m_ulLimit = 0;
  our_test_namespace::CProcessMutex m_InstanceLock;

  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStop{false};
  // Start waits here for the thread to report how its initialisation went.
  std::mutex m_StartMutex;
  std::condition_variable m_StartCond;
  bool m_bStartReported = false;
};
