#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_packet.h"
#include "runtime/process_mutex.h"

// A scripted stand-in for the daemon's IPC side, for the exchanges the real
// daemon never produces (fragments out of order, stray and late packets, a
// reader that vanishes). It owns the daemon's FIFO, instance semaphore and
// the slot mutexes of the slots it names, in the test's IPC directory and
// namespace, and removes them at its end; the test reads each request and
// writes exactly the packets it wants into the client's FIFO. Reads time out,
// so a client that sends nothing fails the test instead of hanging it.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::vector<uint32_t> slotIds = {});
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Reads the next whole request (all its packets); false after 10 seconds.
  bool ReadRequest(IPC_PACKET_HEADER* header, std::vector<uint8_t>* payload);
  // How many bytes wait in the FIFO, unread.
  size_t Queued() const;
  // Answers a request by the chunking rule.
  void Reply(const IPC_PACKET_HEADER& request, uint32_t code, const std::vector<uint8_t>& data);
  // Writes one packet as given (ulDataLen payload bytes of `payload`) into
  // the FIFO of its ulClientId, or of `client` when that is not 0.
  void SendPacket(const IPC_PACKET_HEADER& header, const std::vector<uint8_t>& payload,
                  uint32_t client = 0);
  // The daemon goes away: its FIFO is no longer read, and is gone.
  void Vanish();
  // Another daemon takes the place of this one, as one started with -r after
  // a crash does: a FIFO of its own under the same name, then a new instance
  // semaphore. What the old FIFO held, read or not, is lost.
  void Restart();

 private:
  // The daemon's FIFO, new, opened for reading.
  void MakeFifo();
  bool ReadFully(uint8_t* buffer, size_t size);
  void WriteToClient(uint32_t clientId, const uint8_t* packet, size_t size);

  std::string m_path;
  int m_readFd = -1;
  int m_keepOpenFd = -1;  // a writer of our own: reads never see end-of-file
  our_test_namespace::CProcessMutex m_instance;
  std::vector<uint32_t> m_slotIds;
};
