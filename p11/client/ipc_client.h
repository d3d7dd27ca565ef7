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
// The daemon is trusted only once its FIFO, opened without following links,
// is a FIFO owned by root or by the configured daemon user (daemon_user.h),
// and its instance semaphore, when present, has the same owner.
//
// A child process forked while the client runs starts with a stopped client
// of its own; the parent's FIFO and thread are left alone.
//
// Result codes (ipc_results.h): IPC_OK; IPC_SYSTEM_ERROR the thread cannot
// be started; IPC_NO_SERVER the daemon's FIFO is missing or unread;
// IPC_UNTRUSTED_SERVER the daemon is not who it should be; IPC_BAD_ARGUMENT;
// IPC_LIMIT_TOO_SMALL; IPC_NO_MEMORY; IPC_FAILED not running, not started in
// time, or key taken. Other channel failures pass on the channel's code.
class IpcClient {
 public:
  static IpcClient* GetInstance();

  // The daemon's name ("qvslotd"); set before Start.
  uint32_t SetServerName(const std::string& name);
  // Starts the receive thread and waits, at most 100 seconds, until it runs
  // (IPC_OK). A running client returns IPC_OK at once.
  uint32_t Start();
  // Stops the thread, closes both channels (removing the own FIFO) and wakes
  // every receiver that waits. IPC_OK also for a client that never ran.
  uint32_t Stop();

  // Sends one message of any length as packets, with ulSourceId = key.
  uint32_t Send(uint32_t key, uint32_t target, uint32_t code, const void* data, uint32_t length);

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

  // The daemon instance that serves the FIFO now: the id of its
  // server-instance set, kNoServerInstance while there is none. A daemon
  // started with -r after a crash takes over the FIFO of the one before it
  // but makes a set of its own, so this tells the two apart.
  static constexpr int kNoServerInstance = -1;
  int ServerInstance();
  // False once the daemon no longer reads the FIFO this client writes to, or
  // once `instance` (what ServerInstance gave while a request was on its
  // way) is no longer the instance that serves it: the daemon that took the
  // request is gone. kNoServerInstance checks the reader alone.
  bool IsServerReachable(int instance);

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
    std::atomic<bool> running{false};
    std::atomic<bool> stop{true};
    okyra::CIpcChannel ownChannel;
    okyra::CIpcChannel serverChannel;
    our_test_namespace::CProcessMutex instanceMutex;
    std::atomic<key_t> instanceKey{-1};  // of the server-instance set's name
    uint32_t clientId = 0;
    uint32_t sendLimit = 0;
    uint32_t receiveLimit = 0;
    WipedBuffer receiveBuffer;
    WipedBuffer sendBuffer;
  };

  IpcClient();
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  static void* _IpcClientProc(void* client);
  static void AtForkChild();
  uint32_t Initialize(Connection& c);
  static bool CheckInstanceOwner(const std::string& lockName);
  void _Dispatch(Connection& c, uint32_t length);
  void StopConnection(Connection& c);

  // Replaced (never freed) in a forked child: its locks and channels belong
  // to the parent's threads.
  Connection* m_pConn;
};
