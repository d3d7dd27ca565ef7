#include "p11/client/ipc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/daemon_user.h"
#include "runtime/msg_log.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {

const char* const kTag = "IPC_CLIENT";

// How long Start waits at most for the receive thread to report; it reports
// once the presence test below has found the daemon or given up.
constexpr auto kStartWait = std::chrono::seconds(100);
// Presence test of the daemon: 20 tries 200 ms apart to find its instance
// semaphore and a reader of its FIFO.
constexpr int kPresenceTries = 20;
constexpr useconds_t kPresencePause = 200000;
// While no daemon serves, the receive thread tries to connect this often.
constexpr int kRejoinPollMs = 250;
// A client FIFO is read and written by its owner only: no other user can
// plant replies or notifications in it. The daemon, as root, still can.
constexpr mode_t kClientFifoMode = 0600;

}  // namespace

// Never destroyed: an exit handler of the application that runs after a
// destructor of the client would reach freed memory through any call.
IpcClient* IpcClient::GetInstance() {
  static IpcClient* const client = new IpcClient;
  return client;
}

IpcClient::IpcClient() : m_pConn(new Connection) {
  pthread_atfork(nullptr, nullptr, &IpcClient::AtForkChild);
}

// In the child of a fork only the forking thread exists: the receive thread,
// and any lock another thread held, stayed with the parent. The child starts
// over with a stopped client of its own and never touches the parent's FIFO.
void IpcClient::AtForkChild() {
  static auto* const abandoned = new std::vector<Connection*>;  // never destroyed, as the client
  IpcClient* self = GetInstance();
  Connection* inherited = self->m_pConn;
  abandoned->push_back(inherited);
  inherited->ownChannel.Abandon();
  inherited->serverChannel.Abandon();
  if (inherited->wakeFd >= 0) close(inherited->wakeFd);
  inherited->wakeFd = -1;
  Connection* fresh = new Connection;
  fresh->serverName = inherited->serverName;
  fresh->stoppedForGood = inherited->stoppedForGood.load();
  self->m_pConn = fresh;
}

uint32_t IpcClient::SetServerName(const std::string& name) {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper life(&c.lifeMutex);
  c.serverName = name;
  return IPC_OK;
}

uint32_t IpcClient::Start() {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper life(&c.lifeMutex);
  if (c.running) return IPC_OK;
  if (c.stoppedForGood) return IPC_FAILED;
  c.thread.Join();  // a thread whose Initialize failed has ended
  {
    std::lock_guard<std::mutex> lock(c.readyMutex);
    c.startReported = false;
  }
  if (c.thread.Create(&IpcClient::_IpcClientProc, this) != 0) {
    MsgLogError(kTag, "IpcClient::Start(), Can not start thread. [SYS: 0x%08X]", errno);
    return IPC_SYSTEM_ERROR;
  }
  std::unique_lock<std::mutex> lock(c.readyMutex);
  c.readyCond.wait_for(lock, kStartWait, [&c] { return c.startReported; });
  return c.running ? IPC_OK : IPC_FAILED;
}

void IpcClient::ReportStart(Connection& c, bool bRunning) {
  {
    std::lock_guard<std::mutex> lock(c.readyMutex);
    c.running = bRunning;
    c.startReported = true;
  }
  c.readyCond.notify_all();
}

uint32_t IpcClient::Stop() {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper life(&c.lifeMutex);
  if (!c.running) return IPC_OK;
  StopConnection(c);
  return c.running ? IPC_FAILED : IPC_OK;
}

// Start holds the life mutex while its thread looks for the daemon: the flag
// first, so that the look gives up and the mutex comes free.
void IpcClient::StopForGood() {
  Connection& c = *m_pConn;
  c.stoppedForGood = true;
  Stop();
}

// Cancel, then take the send mutex, then close: a thread inside Send never
// writes through a descriptor that was closed (and perhaps reused) under it.
void IpcClient::StopConnection(Connection& c) {
  if (c.running) {
    c.stop = true;
    c.serverChannel.Cancel();
    {
      CScopedLockThreadMutexHelper send(&c.sendMutex);
      c.serverChannel.Close();
    }
    c.ownChannel.Cancel();
  }
  c.thread.Join();
  {
    CScopedLockThreadMutexHelper map(&c.mapMutex);
    for (auto& entry : c.receivers) entry.second->OnClientStop();
  }
  c.ownChannel.Destroy();
  c.endedRun = c.run.load();
  if (c.wakeFd >= 0) close(c.wakeFd);
  c.wakeFd = -1;
}

// The creator of a System V set cannot be changed afterwards, its owner only
// by the creator or root: both must be the daemon's.
bool IpcClient::CheckInstanceOwner(const std::string& lockName) {
  const int set = semget(our_test_namespace::CProcessMutex::KeyOf(lockName.c_str()), 0, 0);
  struct semid_ds status;
  return set >= 0 && semctl(set, 0, IPC_STAT, &status) == 0 &&
         IsDaemonOwner(status.sem_perm.cuid) && IsDaemonOwner(status.sem_perm.uid);
}

uint32_t IpcClient::Initialize(Connection& c) {
  if (c.serverName.empty()) return IPC_BAD_ARGUMENT;

  const auto fail = [&c](uint32_t rc) {
    c.serverChannel.Close();
    c.ownChannel.Destroy();
    if (c.wakeFd >= 0) close(c.wakeFd);
    c.wakeFd = -1;
    return rc;
  };
  c.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wakeFd < 0) return fail(IPC_SYSTEM_ERROR);

  // A daemon that starts makes its instance semaphore last, once its FIFO
  // is read; one that crashed left its semaphore and a FIFO nobody reads.
  const key_t instance = our_test_namespace::CProcessMutex::KeyOf(IpcInstanceLockName(c.serverName).c_str());
  uint32_t rc = IPC_NO_SERVER;
  for (int tries = 0; tries < kPresenceTries; ++tries) {
    if (c.stoppedForGood) return fail(IPC_FAILED);
    const bool bPresent = semget(instance, 0, 0) >= 0;
    if (!bPresent && errno != ENOENT) return fail(IPC_UNTRUSTED_SERVER);
    {
      CScopedLockThreadMutexHelper send(&c.sendMutex);
      rc = ConnectServer(c, tries + 1 == kPresenceTries);
    }
    if (rc == IPC_OK || rc == IPC_UNTRUSTED_SERVER) break;
    if (!bPresent)
      MsgLogError(kTag, "IpcClient::Initialize(), OpenMutex(server instance) failed, no server(%08X)!", ENOENT);
    usleep(kPresencePause);
  }
  if (rc != IPC_OK) return fail(rc);

  c.clientId = static_cast<uint32_t>(getpid());
  const int created = c.ownChannel.Create(IpcClientFifoName(c.clientId).c_str(), okyra::IPCCH_READ,
                                          kClientFifoMode);
  if (created != okyra::IPCCH_OK) {
    MsgLogError(kTag, "Server Exists, but ipc channel can not be established, perhaps now down!");
    return fail(static_cast<uint32_t>(created));
  }

  c.sendLimit = c.serverChannel.GetMaxMsgSize();
  c.receiveLimit = c.ownChannel.GetMaxMsgSize();
  if (c.sendLimit <= IPC_HEADER_SIZE || c.receiveLimit <= IPC_HEADER_SIZE) return fail(IPC_LIMIT_TOO_SMALL);
  if (!c.sendBuffer.Allocate(c.sendLimit) || !c.receiveBuffer.Allocate(c.receiveLimit)) return fail(IPC_NO_MEMORY);
  return IPC_OK;
}

uint32_t IpcClient::ConnectServer(Connection& c, bool bReportMissing) {
  c.serverChannel.Close();
  const std::string lockName = IpcInstanceLockName(c.serverName);
  if (semget(our_test_namespace::CProcessMutex::KeyOf(lockName.c_str()), 0, 0) >= 0 &&
      !CheckInstanceOwner(lockName)) {
    MsgLogError(kTag, "IpcClient::Initialize(), the server instance of %s is not the daemon's!",
                c.serverName.c_str());
    return IPC_UNTRUSTED_SERVER;
  }
  int rc = c.serverChannel.Open(IpcServerFifoName(c.serverName).c_str(), okyra::IPCCH_WRITE);
  if (rc == okyra::IPCCH_OK) rc = c.serverChannel.Connect(&IsDaemonOwner);
  if (rc == okyra::IPCCH_NO_PEER) {
    if (bReportMissing) MsgLogError(kTag, "Server Exists, but ipc channel does not exists!");
    rc = IPC_NO_SERVER;
  } else if (rc == okyra::IPCCH_UNTRUSTED) {
    MsgLogError(kTag, "IpcClient::Initialize(), the FIFO of %s is not the daemon's!", c.serverName.c_str());
    rc = IPC_UNTRUSTED_SERVER;
  } else if (rc != okyra::IPCCH_OK) {
    MsgLogError(kTag, "Server Exists, but ipc channel can not be established, perhaps now down!");
  }
  if (rc != IPC_OK) {
    c.serverChannel.Close();
    return static_cast<uint32_t>(rc);
  }
  ++c.run;
  // The receive thread watches the new run from its next round on.
  const uint64_t one = 1;
  if (c.wakeFd >= 0) (void)!write(c.wakeFd, &one, sizeof one);
  return IPC_OK;
}

void IpcClient::EndRun(Connection& c, uint64_t run) {
  {
    CScopedLockThreadMutexHelper send(&c.sendMutex);
    if (run <= c.endedRun) return;
    c.endedRun = run;
  }
  TellRunEnded(c, run);
}

void IpcClient::TellRunEnded(Connection& c, uint64_t run) {
  MsgLogError(kTag, "The daemon that served this process is gone.");
  CScopedLockThreadMutexHelper map(&c.mapMutex);
  for (auto& entry : c.receivers) entry.second->OnServerLost(run);
}

void* IpcClient::_IpcClientProc(void* client) {
  IpcClient* self = static_cast<IpcClient*>(client);
  Connection& c = *self->m_pConn;
  if (self->Initialize(c) != IPC_OK) {
    ReportStart(c, false);
    return nullptr;
  }
  c.stop = false;
  ReportStart(c, true);

  // A duplicate of the write end of the run watched: the send side may
  // close its own and connect anew at any time.
  int watchFd = -1;
  uint64_t watchedRun = c.run;
  while (!c.stop) self->ReceiveRound(c, &watchFd, &watchedRun);
  if (watchFd >= 0) close(watchFd);
  c.running = false;
  return nullptr;
}

void IpcClient::ReceiveRound(Connection& c, int* pWatchFd, uint64_t* pWatchedRun) {
  // The send mutex only when the run changed: a long send must not hold up
  // the replies.
  if (*pWatchFd >= 0 && (c.run != *pWatchedRun || !IsLastRunAlive(c))) {
    close(*pWatchFd);
    *pWatchFd = -1;
  }
  bool bJoined = false;
  if (*pWatchFd < 0 && IsLastRunAlive(c)) {
    CScopedLockThreadMutexHelper send(&c.sendMutex);
    if (IsLastRunAlive(c)) {
      *pWatchFd = fcntl(c.serverChannel.WriteDescriptor(), F_DUPFD_CLOEXEC, 0);
      // Initialize connected to the first run the thread watches.
      bJoined = c.run != *pWatchedRun;
      *pWatchedRun = c.run;
    }
  }
  if (bJoined) {
    CScopedLockThreadMutexHelper map(&c.mapMutex);
    for (auto& entry : c.receivers) entry.second->OnServerJoined();
  }

  // Bytes already held make a packet without a wait.
  if (!c.ownChannel.HoldsBytes()) {
    // A FIFO without readers reports an error to its writers: no events asked.
    struct pollfd others[2] = {{c.wakeFd, POLLIN, 0}, {*pWatchFd, 0, 0}};
    bool bReadable = false;
    const int rc = c.ownChannel.WaitReadable(others, *pWatchFd >= 0 ? 2 : 1, *pWatchFd >= 0 ? -1 : kRejoinPollMs,
                                             &bReadable);
    if (rc == okyra::IPCCH_CANCELLED) return;  // the stop flag ends the loop
    if (rc == okyra::IPCCH_TIMED_OUT) {
      // No daemon serves: one more try to connect.
      CScopedLockThreadMutexHelper send(&c.sendMutex);
      if (!IsLastRunAlive(c) && !c.stop) ConnectServer(c, false);
      return;
    }
    if (rc != okyra::IPCCH_OK) {
      MsgLogError(kTag, "Receive data from ipc channel failed!");
      return;
    }
    if ((others[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!read(c.wakeFd, &count, sizeof count);
    }
    if (!bReadable) {
      // Every packet the daemon wrote before it went is taken first.
      if (*pWatchFd >= 0 && others[1].revents != 0) EndRun(c, *pWatchedRun);
      return;
    }
  }
  uint32_t length = c.receiveLimit;
  const int rc = c.ownChannel.Recv(c.receiveBuffer.Data(), &length);
  if (rc == okyra::IPCCH_CANCELLED) return;
  if (rc != okyra::IPCCH_OK) {
    MsgLogError(kTag, "Receive data from ipc channel failed!");
    return;
  }
  _Dispatch(c, length);
}

void IpcClient::_Dispatch(Connection& c, uint32_t length) {
  uint8_t* packet = c.receiveBuffer.Data();
  IPC_PACKET_HEADER header;
  memcpy(&header, packet, sizeof header);
  if (length >= IPC_HEADER_SIZE && length - IPC_HEADER_SIZE == header.ulDataLen &&
      header.ulClientId == c.clientId) {
    CScopedLockThreadMutexHelper map(&c.mapMutex);
    const auto found = c.receivers.find(header.ulTargetId);
    if (found != c.receivers.end()) found->second->OnPacket(header, packet + IPC_HEADER_SIZE);
  }
  // Replies may carry random bytes or file contents: they do not linger here.
  c.receiveBuffer.Wipe(length);
}

uint32_t IpcClient::Send(uint32_t key, uint32_t target, uint32_t code, const void* data, uint32_t length,
                         uint64_t run, uint64_t* pSentTo) {
  if (data == nullptr && length != 0) return IPC_BAD_ARGUMENT;
  Connection& c = *m_pConn;
  uint64_t ended = kAnyRun;
  int rc = IPC_NO_SERVER;
  {
    CScopedLockThreadMutexHelper send(&c.sendMutex);
    if (!c.running || c.stop) return IPC_FAILED;
    const IPC_PACKET_HEADER head = {c.clientId, key, target, length, 0, 0, code};
    for (bool bRetry = run == kAnyRun;;) {
      if (run == kAnyRun && !IsLastRunAlive(c)) ConnectServer(c, true);
      if (!IsLastRunAlive(c) || (run != kAnyRun && run != c.run)) {
        rc = IPC_NO_SERVER;
        break;
      }
      int written = 0;
      rc = SendIpcMessage(head, data, c.sendBuffer.Data(), c.sendLimit,
                          [&c, &written](const uint8_t* packet, uint32_t size) {
                            const int sent = c.serverChannel.Send(packet, size);
                            if (sent == okyra::IPCCH_OK) ++written;
                            return sent;
                          });
      if (rc == okyra::IPCCH_OK && pSentTo != nullptr) *pSentTo = c.run;
      if (rc != okyra::IPCCH_NO_PEER) break;
      // The FIFO lost its reader: the run has ended. Nothing of a message
      // whose first packet found that went anywhere, so it may go on to the
      // daemon that serves now.
      ended = c.run;
      c.endedRun = ended;
      rc = IPC_NO_SERVER;
      if (written != 0 || !bRetry) break;
      bRetry = false;
    }
    // Requests carry PINs and key parts: wipe what this message put here, no
    // more than its largest packet. Under the send mutex: the next sender
    // builds its packets in the same buffer.
    c.sendBuffer.Wipe(IPC_HEADER_SIZE + size_t{length});
  }
  if (ended != kAnyRun) TellRunEnded(c, ended);
  return static_cast<uint32_t>(rc);
}

uint32_t IpcClient::RegisterReceiver(uint32_t key, CIpcReceiver* receiver) {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper map(&c.mapMutex);
  if (!c.receivers.emplace(key, receiver).second) {
    MsgLogError(kTag,
                "IpcClient::RegisterReceiver() but another receiver with same ID had already exists.");
    return IPC_FAILED;
  }
  return IPC_OK;
}

uint32_t IpcClient::RegisterNewReceiver(CIpcReceiver* receiver) {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper map(&c.mapMutex);
  uint32_t key;
  do {
    key = c.nextKey++;
  } while (key == 0 || c.receivers.count(key) != 0);
  if (c.spareNode.empty()) {
    c.receivers.emplace(key, receiver);
  } else {
    c.spareNode.key() = key;
    c.spareNode.mapped() = receiver;
    c.receivers.insert(std::move(c.spareNode));
  }
  return key;
}

void IpcClient::UnregisterReceiver(uint32_t key) {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper map(&c.mapMutex);
  auto node = c.receivers.extract(key);
  if (!node.empty()) c.spareNode = std::move(node);
}

uint32_t IpcClient::NewSourceKey() {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper map(&c.mapMutex);
  uint32_t key;
  do {
    key = c.nextKey++;
  } while (key == 0);
  return key;
}

uint64_t IpcClient::CurrentRun() {
  Connection& c = *m_pConn;
  CScopedLockThreadMutexHelper send(&c.sendMutex);
  if (!c.running || c.stop) return kAnyRun;
  if (!IsLastRunAlive(c)) ConnectServer(c, true);
  return IsLastRunAlive(c) ? c.run.load() : kAnyRun;
}

bool IpcClient::IsRunAlive(uint64_t run) {
  Connection& c = *m_pConn;
  if (run == kAnyRun || c.run != run || !IsLastRunAlive(c)) return false;
  bool bReader;
  {
    CScopedLockThreadMutexHelper send(&c.sendMutex);
    if (c.run != run || !IsLastRunAlive(c)) return false;
    bReader = c.serverChannel.HasReader();
  }
  if (!bReader) EndRun(c, run);
  return bReader;
}
