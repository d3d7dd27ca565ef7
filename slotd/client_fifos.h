#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon_protocol/ipc_packet.h"
#include "runtime/ipc_channel.h"

// The daemon's writing side of its clients' FIFOs (replies and
// notifications), shared by every receiver.
//
// A client's FIFO is opened once (never through a link, and only when it is
// a FIFO) and kept open for the messages that follow; a write that finds no
// reader closes it, and the next message opens the FIFO again (once more at
// once when nothing of a message had gone through a kept descriptor: the
// client id may belong to a new process by now). Clients never say goodbye:
// the IPC server's poll rounds watch the kept descriptors, and one whose
// reader has gone is closed and its client forgotten. At most maxKept are
// kept, the least recently used going first.
//
// A client that stops reading costs the daemon one bounded wait, not one per
// message: a message whose next packet finds the client's FIFO full waits
// for room at most stallMilliseconds without progress, and is then dropped;
// the client counts as stalled from then on (logged once). While it is
// stalled every packet to it is tried once without waiting; the first one
// written ends the stall. A stalled client is still a live client: it stays
// registered and its requests still run. The stalled mark of a registered
// client stays when its descriptor leaves the kept ones, until the client
// goes (a message finds no reader, or its kept descriptor lost its reader)
// or is unregistered; an unregistered client's mark goes with its
// descriptor.
class ClientFifos {
 public:
  struct Settings {
    // The longest a message waits for room in a client's FIFO.
    int stallMilliseconds = 5000;
    // Clients whose FIFO is kept open. Client ids come from the daemon's
    // FIFO, which anyone may write; a client whose descriptor is not kept
    // only costs a new open.
    size_t maxKept = 128;
  };

  // The descriptors one poll round of the IPC server watches beside the
  // daemon FIFO.
  struct Watch {
    // A wake-up descriptor, readable once a client's FIFO was newly kept,
    // then the kept write ends (no events asked: poll reports POLLERR once
    // the reader has gone).
    std::vector<struct pollfd> fds;
    std::vector<uint32_t> clients;  // the client of each write end
  };

  static ClientFifos* GetInstance();

  // Tests set a short wait and a small number kept; the daemon keeps the
  // defaults. Descriptors beyond the new number are closed at once.
  void UseSettings(const Settings& settings);

  // Sends one message (header words 0-3 and 6 from `head`) in packets to the
  // FIFO of client head.ulClientId. Messages to one client go one at a time.
  // IPCCH_OK; IPCCH_NO_PEER when there is no such FIFO, it is not a FIFO or
  // nobody reads it; IPCCH_TIMED_OUT when it stayed full (the rest of the
  // message is dropped); IPCCH_SYSTEM otherwise.
  int Send(const IPC_PACKET_HEADER& head, const void* pData);
  // Sends one message as Send does, but tried once without waiting whatever
  // the client's state and never waiting for another sender: for an answer
  // the IPC server thread gives itself. A message of one packet reaches the
  // client whole or not at all.
  int SendWithoutWaiting(const IPC_PACKET_HEADER& head, const void* pData = nullptr);

  // Whether the client has gone: its FIFO is not there, is not a FIFO, or
  // nobody reads it. A client another thread is sending to counts as there
  // (that sender finds out). Never waits: for the IPC server thread.
  bool IsGone(uint32_t ulClientId);

  // The slot manager's registered clients.
  void Register(uint32_t ulClientId);
  void Unregister(uint32_t ulClientId);

  // The IPC server's poll round, on its one thread: the descriptors to
  // watch, then, after the poll, closing the kept write ends whose reader
  // has gone. Never waits for a sender: a client another thread is writing
  // to is left to that sender, which finds the reader gone itself.
  void PrepareWatch(Watch* pWatch);
  void CloseGone(const Watch& watch);

  // Messages dropped after waiting for room the whole stallMilliseconds:
  // one per client that stopped reading, not one per message.
  uint64_t WaitsRunOut() const { return m_ulWaitsRunOut; }

 private:
  struct Client {
    std::mutex sending;  // one message at a time; guards the fields below
    okyra::CIpcChannel channel;
    bool opened = false;
    int watched = -1;  // under m_Mutex: the kept descriptor, for PrepareWatch
  };
  using Lru = std::list<uint32_t>;  // client ids, the most recently used first

  ClientFifos();

  // The client's entry, made when it has none, as the most recently used.
  std::shared_ptr<Client> Use(uint32_t ulClientId);
  std::shared_ptr<Client> Find(uint32_t ulClientId);
  // Under m_Mutex: forgets the least recently used clients beyond `count`;
  // a stalled mark stays only for a registered client.
  void KeepAtMost(size_t count);
  // One message to a client whose sending lock the caller holds, with one
  // more try through a fresh descriptor when a kept one found no reader.
  int Deliver(uint32_t ulClientId, const std::shared_ptr<Client>& client, const IPC_PACKET_HEADER& head,
              const void* pData, bool bMayWait);
  // One attempt at the whole message through the client's channel, opened
  // first when it is not; *pSent counts the packets written.
  int Write(uint32_t ulClientId, Client& client, const IPC_PACKET_HEADER& head, const void* pData, bool bMayWait,
            int* pSent);
  // The client's descriptor, now kept (PrepareWatch sees it) or closed.
  void Watched(Client& client, bool bKept);
  // A client whose FIFO has no reader any more: its entry, its mark and its
  // registration go.
  void ForgetGone(uint32_t ulClientId, const std::shared_ptr<Client>& client);
  bool IsStalled(uint32_t ulClientId);
  void SetStalled(uint32_t ulClientId, bool bStalled);

  std::atomic<int> m_nStallMilliseconds{Settings().stallMilliseconds};
  std::atomic<uint64_t> m_ulWaitsRunOut{0};
  int m_nWakeFd = -1;  // eventfd: a descriptor was newly kept

  std::mutex m_Mutex;  // everything below, and Client::watched
  size_t m_MaxKept = Settings().maxKept;
  std::unordered_map<uint32_t, std::pair<std::shared_ptr<Client>, Lru::iterator>> m_Clients;
  Lru m_Lru;
  std::unordered_set<uint32_t> m_Stalled;
  std::unordered_set<uint32_t> m_Registered;
};
