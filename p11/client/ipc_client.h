#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/ipc_results.h"
#include "p11/client/ipc_receiver.h"
#include "runtime/ipc_channel.h"
#include "runtime/process_mutex.h"
#include "runtime/thread.h"
#include "runtime/thread_mutex.h"
#include "runtime/wiped_buffer.h"

// The module's one endpoint of the daemon's IPC protocol inside an application
// process: its own FIFO (named after the process id, readable by its owner
// only), the writer end of the daemon's FIFO, one receive thread, and the map
// from receiver keys to the receivers that wait for packets. Outgoing messages
// are cut into packets; each incoming packet goes to the receiver registered
// under its ulTargetId (0 = the notification receiver) and is dropped when no
// receiver has that key.
//
// Every start of the daemon makes its FIFO afresh, so the FIFO a request went
// into is read by the daemon that took it, or by nobody ever again. Each
// connection to a daemon's FIFO is one run of the daemon for this client,
// numbered from 1. The run ends once its FIFO has no reader: the receive
// thread watches for that (and wakes every receiver, OnServerLost), and so
// does a send that finds it. The client then connects to the daemon's FIFO by
// name again, at the next send that may go to any daemon and, while nothing
// is sent, a few times a second from the receive thread; each new run is
// announced to every receiver (OnServerJoined) from the receive thread, in
// order with the packets before it.
//
// The daemon is trusted only once its FIFO, opened without following links,
// is a FIFO owned by root or by the configured daemon user (daemon_user.h),
// and its instance semaphore, when present, has the same owner; every
// connection checks both again.
//
// A child process forked while the client runs starts with a stopped client
// of its own; the parent's FIFO and thread are left alone.
//
// The client is made on first use and never destroyed: the process's exit
// handlers and other threads may still call it while the process ends. At
// exit the module stops it for good (StopForGood).
//
// Result codes (ipc_results.h): IPC_OK; IPC_SYSTEM_ERROR the thread cannot
// be started; IPC_NO_SERVER the daemon's FIFO is missing or unread, or the
// run a message must go to has ended; IPC_UNTRUSTED_SERVER the daemon is not
// who it should be; IPC_BAD_ARGUMENT; IPC_LIMIT_TOO_SMALL; IPC_NO_MEMORY;
// IPC_FAILED not running, not started in time, or key taken. Other channel
// failures pass on the channel's code.
class IpcClient {
 public:
  static IpcClient* GetInstance();

  // The daemon's name ("qvslotd"); set before Start.
  uint32_t SetServerName(const std::string& name);
  // Starts the receive thread and waits until it runs (IPC_OK): connected to
  // the daemon, which it looks for for four seconds (a daemon that starts
  // answers only once it can). Where no daemon answers within them, the
  // thread ends and Start fails at once; 100 seconds bound
  // the wait in any case. A running client returns IPC_OK at once.
  uint32_t Start();
  // Stops the thread, closes both channels (removing the own FIFO) and wakes
  // every receiver that waits. IPC_OK also for a client that never ran.
  uint32_t Stop();
  // The module's take-down at the process's exit: Stop, and from now on
  // Start fails (IPC_FAILED). It waits only for what ends at once: a Start
  // in progress (which gives up at its next look for the daemon, a fifth of
  // a second at most), a message being sent (cancelled) and the receive
  // thread (woken). Nothing is freed: a call still running, or made later,
  // finds the client stopped.
  void StopForGood();

  // A run of the daemon (see above); kAnyRun in place of one lets Send take
  // whichever daemon serves now.
  static constexpr uint64_t kAnyRun = 0;

  // Sends one message of any length as packets, with ulSourceId = key, into
  // the FIFO of the daemon run `run`: IPC_NO_SERVER, sending nothing, once
  // that run has ended. With kAnyRun it goes to the daemon that serves now,
  // connecting again first when the last run has ended, and once more when
  // the first packet finds the FIFO without a reader. *pSentTo (when given)
  // takes the run the message went to.
  uint32_t Send(uint32_t key, uint32_t target, uint32_t code, const void* data, uint32_t length,
                uint64_t run = kAnyRun, uint64_t* pSentTo = nullptr);

  // Adds a receiver under a key of the caller's choice; IPC_FAILED when it is
  // taken.
  uint32_t RegisterReceiver(uint32_t key, CIpcReceiver* receiver);
  // Adds a receiver under a fresh non-zero key that no receiver holds and
  // returns the key.
  uint32_t RegisterNewReceiver(CIpcReceiver* receiver);
  // Removes a key; once this returns, its receiver gets no further packet.
  void UnregisterReceiver(uint32_t key);
  // A fresh non-zero key for a message that expects no reply.
  uint32_t NewSourceKey();

  // The run of the daemon that serves now, connecting again first when the
  // last one has ended; kAnyRun when no daemon can be reached (or the client
  // does not run).
  uint64_t CurrentRun();
  // Whether the run has ended, as the client knows it now (no system call):
  // once it does, its receivers have been told or are being told.
  bool HasRunEnded(uint64_t run) const { return run <= m_pConn->endedRun; }
  // Whether the run still goes on, its FIFO looked at again: false once the
  // FIFO has lost its reader (the run then ends, and the receivers are told).
  bool IsRunAlive(uint64_t run);

 private:
  // Everything that belongs to one run of the client in one process.
  struct Connection {
    std::string serverName;
    our_test_namespace::CThreadMutex lifeMutex;  // Start and Stop
    our_test_namespace::CThreadMutex mapMutex;   // receivers; held while a packet is dispatched
    our_test_namespace::CThreadMutex sendMutex;  // one whole outgoing message
    std::map<uint32_t, CIpcReceiver*> receivers;
    // The node of the last receiver removed, reused by the next one added: a
    // command's receiver costs no allocation.
    std::map<uint32_t, CIpcReceiver*>::node_type spareNode;
    uint32_t nextKey = 1;
    qvCThread thread;
    std::mutex readyMutex;
    std::condition_variable readyCond;
    bool startReported = false;  // under readyMutex: the thread connected or gave up
    std::atomic<bool> running{false};
    std::atomic<bool> stop{true};
    std::atomic<bool> stoppedForGood{false};  // StopForGood: never started again
    okyra::CIpcChannel ownChannel;
    okyra::CIpcChannel serverChannel;  // under sendMutex
    // The last run connected to (serverChannel writes to its FIFO while it
    // goes on) and the last run that has ended; changed under sendMutex,
    // read anywhere. A run goes on while it is the last one and has not
    // ended.
    std::atomic<uint64_t> run{kAnyRun};
    std::atomic<uint64_t> endedRun{kAnyRun};
    int wakeFd = -1;  // eventfd: a send connected to a new run
    uint32_t clientId = 0;
    uint32_t sendLimit = 0;
    uint32_t receiveLimit = 0;
    WipedBuffer receiveBuffer;
    WipedBuffer sendBuffer;
  };

  IpcClient();
  ~IpcClient() = default;  // never runs (see GetInstance)
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  static void* _IpcClientProc(void* client);
  // Tells Start whether the thread runs or has given up.
  static void ReportStart(Connection& c, bool bRunning);
  static void AtForkChild();
  uint32_t Initialize(Connection& c);
  static bool CheckInstanceOwner(const std::string& lockName);
  // Under sendMutex: connects to the daemon's FIFO by name (checking whom it
  // and the instance semaphore belong to) as a new run. IPC_OK, or why not;
  // a FIFO missing or unread is logged only with bReportMissing.
  static uint32_t ConnectServer(Connection& c, bool bReportMissing);
  static bool IsLastRunAlive(const Connection& c) { return c.run > c.endedRun; }
  // The run has ended (its FIFO found without a reader): marked so under
  // sendMutex, then every receiver is told (TellRunEnded). Nothing when it
  // has ended before.
  static void EndRun(Connection& c, uint64_t run);
  static void TellRunEnded(Connection& c, uint64_t run);
  // One round of the receive thread: a wait for packets, for the end of the
  // run it watches, for a new run, or (while no daemon serves) for the next
  // try to connect; then what came.
  void ReceiveRound(Connection& c, int* pWatchFd, uint64_t* pWatchedRun);
  void _Dispatch(Connection& c, uint32_t length);
  void StopConnection(Connection& c);

  // Replaced (never freed) in a forked child: its locks and channels belong
  // to the parent's threads.
  Connection* m_pConn;
};
