#include "slotd/client_fifos.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "daemon_protocol/ipc_names.h"
#include "runtime/msg_log.h"

namespace {
const char kTag[] = "IPC_SERVER";

// The daemon ignores SIGPIPE from its start, before any thread runs: its
// writes need no guard of their own then. (A process hosting the server for
// a test keeps the guard.)
bool ProcessIgnoresSigpipe() {
  static const bool ignored = [] {
    struct sigaction action;
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
  }();
  return ignored;
}

// Clients are processes of any local user.
bool AnyOwner(uid_t) { return true; }
}  // namespace

ClientFifos::ClientFifos() : m_nWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without a wake-up a newly kept descriptor is watched from the server's
  // next round on.
  if (m_nWakeFd < 0) MsgLogError(kTag, "ClientFifos: no eventfd for the poll rounds [0x%08X]", errno);
}

ClientFifos* ClientFifos::GetInstance() {
  // Never destroyed: a thread still sending while the process exits finds it.
  static ClientFifos* const instance = new ClientFifos;
  return instance;
}

void ClientFifos::UseSettings(const Settings& settings) {
  m_nStallMilliseconds = settings.stallMilliseconds;
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_MaxKept = settings.maxKept;
  KeepAtMost(m_MaxKept);
}

int ClientFifos::Send(const IPC_PACKET_HEADER& head, const void* pData) {
  const std::shared_ptr<Client> client = Use(head.ulClientId);
  std::lock_guard<std::mutex> lock(client->sending);
  return Deliver(head.ulClientId, client, head, pData, /*bMayWait=*/true);
}

int ClientFifos::SendWithoutWaiting(const IPC_PACKET_HEADER& head, const void* pData) {
  const std::shared_ptr<Client> client = Find(head.ulClientId);
  if (client != nullptr) {
    std::unique_lock<std::mutex> lock(client->sending, std::try_to_lock);
    if (lock.owns_lock()) return Deliver(head.ulClientId, client, head, pData, /*bMayWait=*/false);
  }
  // Nothing kept, or another thread is sending to the client: a channel of
  // its own, opened afresh.
  okyra::CIpcChannel channel;
  const int rc = channel.Open(IpcClientFifoName(head.ulClientId).c_str(), okyra::IPCCH_WRITE);
  if (rc != okyra::IPCCH_OK) return rc;
  channel.SetSigpipeGuard(!ProcessIgnoresSigpipe());
  channel.SetSendTimeout(0);
  uint8_t packet[PIPE_BUF];
  const uint32_t limit = std::min<uint32_t>(channel.GetMaxMsgSize(), sizeof packet);
  return SendIpcMessage(head, pData, packet, limit, [&](const uint8_t* p, uint32_t n) { return channel.Send(p, n); });
}

bool ClientFifos::IsGone(uint32_t ulClientId) {
  const std::shared_ptr<Client> client = Find(ulClientId);
  if (client != nullptr) {
    std::unique_lock<std::mutex> lock(client->sending, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (client->opened) return !client->channel.HasReader();
  }
  okyra::CIpcChannel channel;
  int rc = channel.Open(IpcClientFifoName(ulClientId).c_str(), okyra::IPCCH_WRITE);
  if (rc == okyra::IPCCH_OK) rc = channel.Connect(&AnyOwner);
  channel.Close();
  // A link at the name is no client.
  return rc == okyra::IPCCH_NO_PEER || rc == okyra::IPCCH_UNTRUSTED;
}

int ClientFifos::Deliver(uint32_t ulClientId, const std::shared_ptr<Client>& client, const IPC_PACKET_HEADER& head,
                         const void* pData, bool bMayWait) {
  const bool kept = client->opened;
  int sent = 0;
  int rc = Write(ulClientId, *client, head, pData, bMayWait, &sent);
  if (rc == okyra::IPCCH_NO_PEER && kept && sent == 0) rc = Write(ulClientId, *client, head, pData, bMayWait, &sent);
  if (rc == okyra::IPCCH_NO_PEER) ForgetGone(ulClientId, client);
  return rc;
}

int ClientFifos::Write(uint32_t ulClientId, Client& client, const IPC_PACKET_HEADER& head, const void* pData,
                       bool bMayWait, int* pSent) {
  okyra::CIpcChannel& channel = client.channel;
  if (!client.opened) {
    channel.Close();
    int rc = channel.Open(IpcClientFifoName(ulClientId).c_str(), okyra::IPCCH_WRITE);
    if (rc == okyra::IPCCH_OK) rc = channel.Connect(&AnyOwner);
    if (rc != okyra::IPCCH_OK) {
      channel.Close();
      // A link at the name is no client.
      return rc == okyra::IPCCH_UNTRUSTED ? okyra::IPCCH_NO_PEER : rc;
    }
    channel.SetSigpipeGuard(!ProcessIgnoresSigpipe());
    client.opened = true;
    Watched(client, true);
  }
  const int wait = bMayWait ? m_nStallMilliseconds.load() : 0;
  bool stalled = IsStalled(ulClientId);
  uint8_t packet[PIPE_BUF];
  const uint32_t limit = std::min<uint32_t>(channel.GetMaxMsgSize(), sizeof packet);
  channel.SetSendTimeout(stalled ? 0 : wait);
  int rc = SendIpcMessage(head, pData, packet, limit, [&](const uint8_t* p, uint32_t n) {
    const int sent = channel.Send(p, n);
    if (sent == okyra::IPCCH_OK) {
      ++*pSent;
      if (stalled) {
        stalled = false;
        SetStalled(ulClientId, false);
        channel.SetSendTimeout(wait);
      }
    }
    return sent;
  });
  // Replies carry random bytes, key parts and file contents.
  explicit_bzero(packet, std::min<size_t>(limit, size_t{IPC_HEADER_SIZE} + head.ulTotalLen));
  if (rc == okyra::IPCCH_TIMED_OUT && !stalled && wait > 0) {
    ++m_ulWaitsRunOut;
    SetStalled(ulClientId, true);
    MsgLogError(kTag, "Client %08X does not read its FIFO: messages to it are dropped while it stays full",
                ulClientId);
  }
  // No reader (any more): the FIFO is opened afresh next time.
  if (rc == okyra::IPCCH_NO_PEER || (rc == okyra::IPCCH_SYSTEM && !channel.HasReader())) {
    Watched(client, false);
    channel.Close();
    client.opened = false;
    rc = okyra::IPCCH_NO_PEER;
  }
  return rc;
}

void ClientFifos::Watched(Client& client, bool bKept) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    client.watched = bKept ? client.channel.WriteDescriptor() : -1;
  }
  if (bKept && m_nWakeFd >= 0) {
    const uint64_t one = 1;
    // Only a counter at its maximum refuses; the server is awake then.
    (void)!write(m_nWakeFd, &one, sizeof one);
  }
}

void ClientFifos::PrepareWatch(Watch* pWatch) {
  pWatch->fds.clear();
  pWatch->clients.clear();
  pWatch->fds.push_back({m_nWakeFd, POLLIN, 0});
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (const auto& [id, entry] : m_Clients) {
    if (entry.first->watched < 0) continue;
    pWatch->fds.push_back({entry.first->watched, 0, 0});
    pWatch->clients.push_back(id);
  }
}

void ClientFifos::CloseGone(const Watch& watch) {
  if (!watch.fds.empty() && (watch.fds[0].revents & POLLIN) != 0) {
    uint64_t count;
    (void)!read(m_nWakeFd, &count, sizeof count);
  }
  for (size_t i = 1; i < watch.fds.size(); ++i) {
    if ((watch.fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    const uint32_t id = watch.clients[i - 1];
    const std::shared_ptr<Client> client = Find(id);
    if (client == nullptr) continue;
    std::unique_lock<std::mutex> lock(client->sending, std::try_to_lock);
    // The descriptor may have changed since the poll began: only one whose
    // reader has gone now is closed.
    if (!lock.owns_lock() || !client->opened || client->channel.HasReader()) continue;
    Watched(*client, false);
    client->channel.Close();
    client->opened = false;
    ForgetGone(id, client);
  }
}

void ClientFifos::ForgetGone(uint32_t ulClientId, const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_Clients.find(ulClientId);
  if (it != m_Clients.end() && it->second.first == client) {
    m_Lru.erase(it->second.second);
    m_Clients.erase(it);
  }
  m_Stalled.erase(ulClientId);
  m_Registered.erase(ulClientId);
}

void ClientFifos::Register(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Registered.insert(ulClientId);
}

void ClientFifos::Unregister(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Registered.erase(ulClientId);
  if (m_Clients.find(ulClientId) == m_Clients.end()) m_Stalled.erase(ulClientId);
}

bool ClientFifos::IsStalled(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Stalled.count(ulClientId) != 0;
}

void ClientFifos::SetStalled(uint32_t ulClientId, bool bStalled) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!bStalled) {
    m_Stalled.erase(ulClientId);
  } else if (m_Clients.count(ulClientId) != 0 || m_Registered.count(ulClientId) != 0) {
    // A client forgotten meanwhile (and not registered) keeps no mark.
    m_Stalled.insert(ulClientId);
  }
}

std::shared_ptr<ClientFifos::Client> ClientFifos::Use(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_Clients.find(ulClientId);
  if (it != m_Clients.end()) {
    m_Lru.splice(m_Lru.begin(), m_Lru, it->second.second);
    return it->second.first;
  }
  m_Lru.push_front(ulClientId);
  auto client = std::make_shared<Client>();
  m_Clients.emplace(ulClientId, std::make_pair(client, m_Lru.begin()));
  KeepAtMost(std::max<size_t>(m_MaxKept, 1));
  return client;
}

void ClientFifos::KeepAtMost(size_t count) {
  while (m_Clients.size() > count) {
    // A sender still using the entry keeps it (and its descriptor) until it
    // is done.
    const uint32_t oldest = m_Lru.back();
    m_Clients.erase(oldest);
    m_Lru.pop_back();
    if (m_Registered.count(oldest) == 0) m_Stalled.erase(oldest);
  }
}

std::shared_ptr<ClientFifos::Client> ClientFifos::Find(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_Clients.find(ulClientId);
  return it == m_Clients.end() ? nullptr : it->second.first;
}
