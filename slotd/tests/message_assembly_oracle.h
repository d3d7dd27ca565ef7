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

#include "slotd/message_assembly.h"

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
