#include "slotd/client_fifos.h"

#include <algorithm>

#include "ipc_names.h"
#include "runtime/ipc_channel.h"
#include "runtime/msg_log.h"
#include "slotd/wiped_buffer.h"

namespace {
const char kTag[] = "IPC_SERVER";
}  // namespace

ClientFifos* ClientFifos::GetInstance() {
  static ClientFifos instance;
  return &instance;
}

int ClientFifos::Send(const IPC_PACKET_HEADER& head, const void* pData) {
  const uint32_t id = head.ulClientId;
  okyra::CIpcChannel channel;
  int rc = channel.Open(IpcClientFifoName(id).c_str(), okyra::IPCCH_WRITE);
  if (rc != okyra::IPCCH_OK) return rc;
  const uint32_t limit = channel.GetMaxMsgSize();
  WipedBuffer packet;
  if (!packet.Allocate(limit)) return okyra::IPCCH_SYSTEM;
  bool stalled = IsStalled(id);
  channel.SetSendTimeout(stalled ? 0 : kStallMilliseconds);
  rc = SendIpcMessage(head, pData, packet.Data(), limit, [&](const uint8_t* p, uint32_t n) {
    const int sent = channel.Send(p, n);
    if (sent == okyra::IPCCH_OK && stalled) {
      stalled = false;
      SetStalled(id, false);
      channel.SetSendTimeout(kStallMilliseconds);
    }
    return sent;
  });
  if (rc == okyra::IPCCH_TIMED_OUT && !stalled) SetStalled(id, true);
  return rc;
}

int ClientFifos::SendWithoutWaiting(const IPC_PACKET_HEADER& head) {
  okyra::CIpcChannel channel;
  int rc = channel.Open(IpcClientFifoName(head.ulClientId).c_str(), okyra::IPCCH_WRITE);
  if (rc != okyra::IPCCH_OK) return rc;
  IPC_PACKET_HEADER only = head;
  only.ulTotalLen = only.ulOffset = only.ulDataLen = 0;
  channel.SetSendTimeout(0);
  rc = channel.Send(&only, sizeof only);
  if (rc == okyra::IPCCH_OK) SetStalled(head.ulClientId, false);
  return rc;
}

bool ClientFifos::IsStalled(uint32_t ulClientId) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return std::find(m_Stalled.begin(), m_Stalled.end(), ulClientId) != m_Stalled.end();
}

void ClientFifos::SetStalled(uint32_t ulClientId, bool bStalled) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = std::find(m_Stalled.begin(), m_Stalled.end(), ulClientId);
  if (!bStalled) {
    if (it != m_Stalled.end()) m_Stalled.erase(it);
    return;
  }
  if (it != m_Stalled.end()) return;
  MsgLogError(kTag, "Client %08X does not read its FIFO: messages to it are dropped while it stays full",
              ulClientId);
  m_Stalled.push_front(ulClientId);
  if (m_Stalled.size() > kMaxStalledClients) m_Stalled.pop_back();
}
