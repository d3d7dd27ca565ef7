#include "slotd/client_fifos.h"

#include <limits.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

#include "ipc_names.h"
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
}  // namespace

ClientFifos* ClientFifos::GetInstance() {
  static ClientFifos instance;
  return &instance;
}

int ClientFifos::Send(const IPC_PACKET_HEADER& head, const void* pData) {
  const std::shared_ptr<Client> client = Use(head.ulClientId);
  std::lock_guard<std::mutex> lock(client->sending);
  return Deliver(head.ulClientId, client, head, pData, /*bMayWait=*/true);
}

int ClientFifos::SendWithoutWaiting(const IPC_PACKET_HEADER& head) {
  IPC_PACKET_HEADER only = head;
  only.ulTotalLen = only.ulOffset = only.ulDataLen = 0;
  const std::shared_ptr<Client> client = Find(head.ulClientId);
  if (client != nullptr) {
    std::unique_lock<std::mutex> lock(client->sending, std::try_to_lock);
    if (lock.owns_lock()) return Deliver(head.ulClientId, client, only, nullptr, /*bMayWait=*/false);
  }
  // Nothing kept, or another thread is sending to the client: a channel of
  // its own, opened afresh.
  okyra::CIpcChannel channel;
  const int rc = channel.Open(IpcClientFifoName(head.ulClientId).c_str(), okyra::IPCCH_WRITE);
  if (rc != okyra::IPCCH_OK) return rc;
  channel.SetSigpipeGuard(!ProcessIgnoresSigpipe());
  channel.SetSendTimeout(0);
  return channel.Send(&only, sizeof only);
}

int ClientFifos::Deliver(uint32_t ulClientId, const std::shared_ptr<Client>& client, const IPC_PACKET_HEADER& head,
                         const void* pData, bool bMayWait) {
  const bool kept = client->opened;
  int sent = 0;
  int rc = Write(ulClientId, *client, head, pData, bMayWait, &sent);
  if (rc == okyra::IPCCH_NO_PEER && kept && sent == 0) rc = Write(ulClientId, *client, head, pData, bMayWait, &sent);
  if (rc == okyra::IPCCH_NO_PEER) {
    std::lock_guard<std::mutex> clients(m_Mutex);
    const auto it = m_Clients.find(ulClientId);
    if (it != m_Clients.end() && it->second.first == client) {
      m_Lru.erase(it->second.second);
      m_Clients.erase(it);
    }
  }
  return rc;
}

int ClientFifos::Write(uint32_t ulClientId, Client& client, const IPC_PACKET_HEADER& head, const void* pData,
                       bool bMayWait, int* pSent) {
  okyra::CIpcChannel& channel = client.channel;
  if (!client.opened) {
    channel.Close();
    const int rc = channel.Open(IpcClientFifoName(ulClientId).c_str(), okyra::IPCCH_WRITE);
    if (rc != okyra::IPCCH_OK) return rc;
    channel.SetSigpipeGuard(!ProcessIgnoresSigpipe());
    client.opened = true;
  }
  const int wait = bMayWait ? kStallMilliseconds : 0;
  uint8_t packet[PIPE_BUF];
  const uint32_t limit = std::min<uint32_t>(channel.GetMaxMsgSize(), sizeof packet);
  channel.SetSendTimeout(client.stalled ? 0 : wait);
  int rc = SendIpcMessage(head, pData, packet, limit, [&](const uint8_t* p, uint32_t n) {
    const int sent = channel.Send(p, n);
    if (sent == okyra::IPCCH_OK) {
      ++*pSent;
      if (client.stalled) {
        client.stalled = false;
        channel.SetSendTimeout(wait);
      }
    }
    return sent;
  });
  // Replies carry random bytes, key parts and file contents.
  explicit_bzero(packet, std::min<size_t>(limit, size_t{IPC_HEADER_SIZE} + head.ulTotalLen));
  if (rc == okyra::IPCCH_TIMED_OUT && !client.stalled && wait > 0) {
    client.stalled = true;
    MsgLogError(kTag, "Client %08X does not read its FIFO: messages to it are dropped while it stays full",
                ulClientId);
  }
  // No reader (any more): the FIFO is opened afresh next time.
  if (rc == okyra::IPCCH_NO_PEER || (rc == okyra::IPCCH_SYSTEM && !channel.HasReader())) {
    channel.Close();
    client.opened = false;
    rc = okyra::IPCCH_NO_PEER;
  }
  return rc;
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
  if (m_Clients.size() > kMaxClients) {
    // A sender still using the entry keeps it (and its descriptor) until it
    // is done.
    m_Clients.erase(m_Lru.back());
    m_Lru.pop_back();
  }
  return client;
}

std::shared_ptr<ClientFifos::Client> ClientFifos::Find(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_Clients.find(ulClientId);
  return it == m_Clients.end() ? nullptr : it->second.first;
}
