// Clients that send messages of several packets to one MessageAssembly,
// pause (which may stall them), start over, and a spoiler that sends packets
// under their ids, while the room the queue leaves changes; and the rules
// the assembly must keep after every step. Shared by the seeded loop in
// message_assembly_test.cpp and the message-assembly fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "slotd/message_assembly.h"

// The packets the oracle and the assembly's own tests send.
namespace assembly_packets {

// The assembly does not look at the chunking rule (the framer does): large
// chunks fill the budget in a few packets.
constexpr uint32_t kChunk = 64 * 1024;

// A packet header of client `client` to a slot.
IPC_PACKET_HEADER Header(uint32_t client, uint32_t total, uint32_t offset, uint32_t dataLen, uint32_t code = 0x203);
// `size` bytes that follow from `mark` and repeat every 256.
std::vector<uint8_t> Payload(uint32_t size, uint32_t mark);

// What MessageAssembly::Take did with a packet.
struct Taken {
  MessageAssembly::Action action;
  uint32_t code = CMDR_OK;
  WipedBuffer whole;
};
Taken Send(MessageAssembly& assembly, const IPC_PACKET_HEADER& head, const uint8_t* chunk, uint64_t now,
           size_t queued);

}  // namespace assembly_packets

class MessageAssemblyOracle {
 public:
  // Every choice a step makes: a number below `n` (n > 0).
  using Choose = std::function<uint64_t(uint64_t n)>;

  explicit MessageAssemblyOracle(Choose choose);

  // One step: the reading clock moves on, the room the queue leaves
  // changes, and one client sends a packet (its next one, a first one, or a
  // spoiler's under its id) or pauses. False, with the reason, when the
  // assembly broke a rule:
  // - the bytes held are at most the room, and no less than those of the
  //   messages that move;
  // - a message put together holds exactly what its client sent;
  // - a packet that fits beside the messages that move is taken;
  // - each message ends whole, or in one CMDR_NO_MEMORY answer followed by
  //   drops (or in drops only once a spoiler broke it), never in drops
  //   unannounced.
  bool Step(std::string* pWhy);

  size_t Wholes() const { return m_wholes; }
  size_t Answers() const { return m_answers; }

 private:
  struct Client {
    explicit Client(uint32_t clientId) : id(clientId) {}
    uint32_t id;
    bool live = false;      // a message begun and not ended
    bool spoiled = false;   // a spoiler's packet may have broken it
    bool answered = false;  // it was answered CMDR_NO_MEMORY
    uint32_t total = 0;
    uint32_t sent = 0;  // payload bytes sent
    uint64_t lastPacket = 0;
    std::vector<uint8_t> payload;
  };

  // Payload bytes sent by the messages that still move, but `pExcept`'s.
  uint64_t MovingBytes(const Client* pExcept) const;
  bool Spoil(Client& client, size_t queued, std::string* pWhy);
  bool Begin(Client& client, size_t queued, std::string* pWhy);
  bool Continue(Client& client, size_t queued, std::string* pWhy);

  Choose m_choose;
  std::vector<Client> m_clients;
  MessageAssembly m_assembly;
  uint64_t m_now = 0;
  uint32_t m_nextMark = 0;
  size_t m_wholes = 0;
  size_t m_answers = 0;
};
