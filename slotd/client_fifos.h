#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "ipc_packet.h"

// The daemon's writing side of its clients' FIFOs (replies and
// notifications), shared by every receiver. A client that stops reading
// costs the daemon one bounded wait, not one per message: a message whose
// next packet finds the client's FIFO full waits for room at most
// kStallMilliseconds without progress, and is then dropped; the client
// counts as stalled from then on (logged once). While it is stalled every
// packet to it is tried once without waiting; the first one written ends
// the stall. A stalled client is still a live client: it stays registered
// and its requests still run.
class ClientFifos {
 public:
  // The longest a message waits for room in a client's FIFO.
  static constexpr int kStallMilliseconds = 5000;
  // Stalled clients remembered at most; the one stalled longest ago is
  // forgotten first (and costs one more wait). Client ids come from the
  // FIFO, which anyone may write.
  static constexpr size_t kMaxStalledClients = 256;

  static ClientFifos* GetInstance();

  // Sends one message (header words 0-3 and 6 from `head`) in packets to the
  // FIFO of client head.ulClientId. Each caller sends one message at a time
  // (a receiver holds its reply lock); packets of different callers'
  // messages may interleave on a FIFO, each one whole. IPCCH_OK; IPCCH_NO_PEER when there is no such
  // FIFO, it is not a FIFO or nobody reads it; IPCCH_TIMED_OUT when it stayed
  // full (the rest of the message is dropped); IPCCH_SYSTEM otherwise.
  int Send(const IPC_PACKET_HEADER& head, const void* pData);
  // Sends one header-only message, tried once without waiting whatever the
  // client's state: for an answer the IPC server thread gives itself.
  int SendWithoutWaiting(const IPC_PACKET_HEADER& head);

 private:
  ClientFifos() = default;

  bool IsStalled(uint32_t ulClientId);
  // Starts a stall (logged when it is new) or ends one.
  void SetStalled(uint32_t ulClientId, bool bStalled);

  std::mutex m_Mutex;
  std::list<uint32_t> m_Stalled;  // most recently stalled first
};
