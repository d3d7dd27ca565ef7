#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_packet.h"

namespace qvtest {

// A test client of the slot daemon that speaks the wire directly: it writes
// packets as given (well-formed or hostile) into the daemon FIFO and reads
// packets from a FIFO of its own, "qvipc_" + its id, in the IPC directory
// (QV_IPC_DIR). Every read has a time-out, so a missing reply fails a test
// instead of hanging it.
class RawIpcClient {
 public:
  struct Message {
    IPC_PACKET_HEADER head{};  // of the first packet; ulDataLen is the total received
    std::vector<uint8_t> data;
    size_t packets = 0;
  };

  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Creates the client's FIFO; `id` is its client id (and names the FIFO).
  explicit RawIpcClient(uint32_t id);
  ~RawIpcClient();
  RawIpcClient(const RawIpcClient&) = delete;
  RawIpcClient& operator=(const RawIpcClient&) = delete;

  uint32_t Id() const { return id_; }
  const std::string& FifoPath() const { return fifo_path_; }
  // Removes the client's FIFO, as a client that has gone away would.
  void RemoveFifo();

  // One packet: the header as given, then `len` payload bytes, in one write.
  bool SendPacket(const IPC_PACKET_HEADER& head, const void* payload = nullptr, size_t len = 0);
  // Any bytes (at most PIPE_BUF), in one write: what no genuine sender
  // would write.
  bool SendRaw(const void* bytes, size_t len);
  // A whole request, split into packets by the shared chunking rule.
  bool SendRequest(uint32_t target, uint32_t code, const void* data = nullptr, uint32_t len = 0,
                   uint32_t source = 1);

  // The next packet, or false after the time-out.
  bool RecvPacket(IPC_PACKET_HEADER* head, std::vector<uint8_t>* payload,
                  std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next whole message, reassembled from its packets.
  bool RecvMessage(Message* message, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends a request and waits for the whole reply.
  bool Call(uint32_t target, uint32_t code, const void* data, uint32_t len, Message* reply,
            std::chrono::milliseconds timeout = kDefaultTimeout);
  bool Call(uint32_t target, uint32_t code, const std::vector<uint8_t>& data, Message* reply) {
    return Call(target, code, data.data(), static_cast<uint32_t>(data.size()), reply);
  }

  // Waits until the daemon has taken every byte written so far, by any
  // writer, out of its FIFO; false after the time-out. Bytes written after
  // that are framed afresh, whatever came before them.
  bool WaitUntilDaemonFifoEmpty(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Path of the daemon FIFO in the IPC directory.
  static std::string DaemonFifoPath();

 private:
  bool ReadFully(uint8_t* buffer, size_t size, std::chrono::steady_clock::time_point deadline);
  bool OpenDaemonFifo();

  uint32_t id_;
  std::string fifo_path_;
  int read_fd_ = -1;
  int keep_open_fd_ = -1;  // a writer of our own, so reads never see end-of-file
  int daemon_fd_ = -1;
};

// The header of one packet of a request from client to the daemon receiver
// target, whose reply goes to the client's receiver key 1.
IPC_PACKET_HEADER PacketHeader(uint32_t client, uint32_t target, uint32_t code, uint32_t total, uint32_t offset,
                               uint32_t dataLen);

}  // namespace qvtest
