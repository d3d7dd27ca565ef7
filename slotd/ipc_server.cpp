/*
 * Runs the daemon's IPC server thread. Start launches _IpcServerProc and waits on m_StartCond
 * until ReportStart tells whether Initialize worked. The thread then pulls packets from the daemon
 * FIFO through the PacketFramer and ChannelSource, routing each under m_RoutingMutex by target id.
 * When no packet is ready, it polls the FIFO together with the ClientFifos watch. Stop clears the
 * receivers, cancels the channel to wake that poll, joins the thread, then closes the channel and
 * the instance lock.
 */
#include "slotd/ipc_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/ipc_results.h"
#include "runtime/msg_log.h"
#include "slotd/client_fifos.h"
#include "slotd/reading_clock.h"
#include "slotd/slot_base.h"

using our_test_namespace::CProcessMutex;
using our_test_namespace::CScopedLockThreadMutexHelper;
using our_test_namespace::PMUTEX_EXISTS;
using our_test_namespace::PMUTEX_NOT_FOUND;
using our_test_namespace::PMUTEX_OK;

namespace {
const char kTag[] = "IPC_SERVER";
// How long Start waits for a slow initialisation.
constexpr std::chrono::seconds kStartTimeout{100};

// The daemon FIFO as the framer reads it.
class ChannelSource : public PacketFramer::Source {
 public:
  // Adapts the channel to the framer: Count reports the queued bytes, Take removes exactly `size`
  // of them, and any result but IPCCH_OK reads as failure.
  explicit ChannelSource(okyra::CIpcChannel& channel) : m_Channel(channel) {}
  bool Count(size_t* pQueued) override { return m_Channel.CountQueued(pQueued) == okyra::IPCCH_OK; }
  bool Take(uint8_t* pBuffer, size_t size) override {
    return m_Channel.TakeQueued(pBuffer, size) == okyra::IPCCH_OK;
  }

 private:
  okyra::CIpcChannel& m_Channel;
};
}  // namespace

IpcServer* IpcServer::GetInstance() {
  static IpcServer instance;
  return &instance;
}

IpcServer::~IpcServer() { Stop(); }

uint32_t IpcServer::SetName(const char* szName) {
  m_strName = szName != nullptr ? szName : "";
  return IPC_OK;
}

void IpcServer::RemoveInstanceLock(const char* szName) {
  CProcessMutex::ReMove(IpcInstanceLockName(szName != nullptr ? szName : "").c_str());
}

bool IpcServer::IsInstanceLocked() const {
  CProcessMutex probe;
  const bool bLocked = probe.Open(IpcInstanceLockName(m_strName).c_str()) != PMUTEX_NOT_FOUND;
  probe.Close();
  return bLocked;
}

uint32_t IpcServer::Start() {
  // A server already running is left as it is.
  if (m_bRunning) return IPC_OK;
  {
    std::lock_guard<std::mutex> lock(m_StartMutex);
    // Reset before the thread exists, so a report from an earlier run cannot satisfy the wait
    // below.
    m_bStartReported = false;
  }
  m_bStop = false;
  if (m_ServerThread.Create(_IpcServerProc, this) != 0) {
    MsgLogError(kTag, "IpcServer::Start(), Can not start thread. [SYS: 0x%08X]", errno);
    return IPC_SYSTEM_ERROR;
  }
  std::unique_lock<std::mutex> lock(m_StartMutex);
  // The predicate guards against spurious wake-ups; the wait ends at the first report or after 100
  // seconds.
  m_StartCond.wait_for(lock, kStartTimeout, [this] { return m_bStartReported; });
  // ReportStart sets m_bRunning under this same mutex before m_bStartReported.
  if (m_bRunning) return IPC_OK;
  lock.unlock();
  // The thread has ended after a failed initialisation (or is still stuck in
  // it; it then ends once Stop cancels the channel).
  if (m_bStartReported) m_ServerThread.Join();
  return IPC_FAILED;
}

void IpcServer::ReportStart(bool bRunning) {
  std::lock_guard<std::mutex> lock(m_StartMutex);
  m_bRunning = bRunning;
  m_bStartReported = true;
  m_StartCond.notify_all();
}

void* IpcServer::_IpcServerProc(void* pArg) {
  auto* self = static_cast<IpcServer*>(pArg);
  // On a failed initialisation the thread reports once and ends without entering the loop.
  if (self->Initialize() != IPC_OK) {
    self->ReportStart(false);
    return nullptr;
  }
  self->ReportStart(true);
  ChannelSource source(self->m_Channel);
  ClientFifos* fifos = ClientFifos::GetInstance();
  ClientFifos::Watch watch;
  ReadingClock clock;
  bool cancelled = false;
  while (!self->m_bStop && !cancelled) {
    const uint8_t* packet = nullptr;
    uint32_t size = 0;
    // Ticked before each framer step, so a routed packet carries the reading time of the round
    // that produced it.
    const uint64_t readingMs = clock.Tick();
    switch (self->m_Framer.Next(source, &packet, &size)) {
      case PacketFramer::Result::kPacket:
        self->RouteMessage(packet, size, readingMs);
        break;
      case PacketFramer::Result::kDropped:
        // For a dropped frame, `size` holds the number of bytes discarded.
        MsgLogError(kTag, "IPC framing error, %u bytes dropped", static_cast<unsigned>(size));
        break;
      case PacketFramer::Result::kFailed:
        MsgLogError(kTag, "IPC read from the server FIFO failed");
        [[fallthrough]];
      case PacketFramer::Result::kEmpty:
        // Clients never say goodbye: the round also watches the client FIFOs
        // the daemon keeps open, and closes those whose reader has gone.
        // Until every message under reassembly has stalled, their ages are
        // read off the clock, which then turns every round.
        fifos->PrepareWatch(&watch);
        // With no moving message the poll blocks (-1) until the FIFO, a watched descriptor or a
        // cancel wakes it.
        cancelled = self->m_Channel.WaitReadable(watch.fds.data(), watch.fds.size(),
                                                 self->AnyMovingMessages(clock.Millis()) ? ReadingClock::kRoundMs
                                                                                         : -1) ==
                    okyra::IPCCH_CANCELLED;
        // CloseGone acts on the revents this poll filled into watch.fds.
        if (!cancelled) fifos->CloseGone(watch);
        break;
    }
  }
  // Requests carry PINs and key parts: nothing stays behind.
  self->m_Framer.Reset();
  // Cleared as the thread leaves, so Stop can tell after its join whether the thread ended.
  self->m_bRunning = false;
  return nullptr;
}

uint32_t IpcServer::Initialize() {
  if (m_strName.empty()) {
    MsgLogError(kTag, "IpcServer::Initialize() with bad argument!");
    return IPC_BAD_ARGUMENT;
  }
  const std::string lockName = IpcInstanceLockName(m_strName);
  CProcessMutex probe;
  int rc = probe.Open(lockName.c_str());
  probe.Close();
  // A lock that opens means another server holds the name; a result other than found or not-found
  // is a failure.
  if (rc == PMUTEX_OK) {
    MsgLogError(kTag, "IpcServer::Initialize(), Another server exists!");
    return IPC_SERVER_EXISTS;
  }
  if (rc != PMUTEX_NOT_FOUND) {
    MsgLogError(kTag, "IpcServer::Initialize(), failed with 0x%08X! %s %d", errno, lockName.c_str(), rc);
    return IPC_FAILED;
  }
  rc = m_Channel.CreateFresh(IpcServerFifoName(m_strName).c_str());
  if (rc != okyra::IPCCH_OK) {
    MsgLogError(kTag, "IPC Channel Create failed, return 0x%08X", rc);
    m_Channel.Close();
    return static_cast<uint32_t>(rc);
  }
  // The limit must exceed the header so a packet can carry payload, and the framer's buffer is
  // sized to it.
  m_ulLimit = m_Channel.GetMaxMsgSize();
  if (m_ulLimit <= IPC_HEADER_SIZE) {
    m_Channel.Close();
    return IPC_LIMIT_TOO_SMALL;
  }
  if (!m_Framer.Allocate(m_ulLimit)) {
    m_Channel.Close();
    return IPC_NO_MEMORY;
  }
  rc = m_InstanceLock.Create(lockName.c_str());
  if (rc == PMUTEX_OK) return IPC_OK;
  // Every earlier step is undone, so a failed start leaves neither a channel nor a lock.
  m_InstanceLock.Close();
  m_Channel.Close();
  if (rc == PMUTEX_EXISTS) {
    MsgLogError(kTag, "IpcServer::Initialize(), Server instance already exists!");
    return IPC_SERVER_EXISTS;
  }
  MsgLogError(kTag, "IpcServer::Initialize(), return 0x%08X!", errno);
  return IPC_SYSTEM_ERROR;
}

bool IpcServer::AnyMovingMessages(uint64_t readingMs) {
  // Holding the routing lock keeps receivers from being removed during the scan; null entries are
  // skipped.
  CScopedLockThreadMutexHelper lock(&m_RoutingMutex);
  for (const auto& receiver : m_Receivers)
    if (receiver.second != nullptr && receiver.second->HoldsMovingMessages(readingMs)) return true;
  return false;
}

uint32_t IpcServer::RouteMessage(const uint8_t* pPacket, uint32_t size, uint64_t readingMs) {
  CScopedLockThreadMutexHelper lock(&m_RoutingMutex);
  IPC_PACKET_HEADER head;
  // Copied out rather than cast, as the packet bytes need not be aligned for the header.
  std::memcpy(&head, pPacket, sizeof head);
  const auto it = m_Receivers.find(head.ulTargetId);
  // An unknown or null target is logged and the packet dropped; the loop ignores this result.
  if (it == m_Receivers.end() || it->second == nullptr) {
    MsgLogError(kTag, "IPC data slotd error, slotd(%d)", static_cast<int>(head.ulTargetId));
    return IPC_BAD_ARGUMENT;
  }
  // OnReceive runs under the routing lock, so UnregisterReceiver waits for a receive already
  // running.
  return it->second->OnReceive(pPacket, size, readingMs);
}

uint32_t IpcServer::RegisterReceiver(uint32_t ulId, qv_SlotBase* pReceiver) {
  CScopedLockThreadMutexHelper lock(&m_RoutingMutex);
  // emplace never overwrites, so a duplicate id leaves the first receiver in place.
  if (!m_Receivers.emplace(ulId, pReceiver).second) {
    MsgLogError(kTag, "IpcServer::RegisterReceiver() but another receiver with same ID had already exists.");
    return IPC_FAILED;
  }
  return IPC_OK;
}

void IpcServer::UnregisterReceiver(uint32_t ulId) {
  CScopedLockThreadMutexHelper lock(&m_RoutingMutex);
  m_Receivers.erase(ulId);
}

uint32_t IpcServer::Stop() {
  m_bStop = true;
  // Without a running thread this returns IPC_OK at once, leaving the channel and lock untouched.
  if (!m_ServerThread.IsRunning()) return IPC_OK;
  {
    CScopedLockThreadMutexHelper lock(&m_RoutingMutex);
    // Cleared first, so nothing is routed while the thread winds down.
    m_Receivers.clear();
  }
  // Wake the thread, let it leave Recv, and only then close the channel.
  m_Channel.Cancel();
  m_ServerThread.Join();
  m_Channel.Close();
  m_InstanceLock.Close();
  // IPC_FAILED only when the joined thread never cleared m_bRunning.
  return m_bRunning ? IPC_FAILED : IPC_OK;
}
