/*
 * Builds the packets the assembly tests send, and drives eight clients against one
 * MessageAssembly, checking each answer against the oracle's rules. Step moves the shared clock
 * m_now, picks the queue's room, a client and an action, and hands off to Spoil, Begin or
 * Continue. Each of these sends one packet through Send and compares the returned Action with the
 * client's own record of live, spoiled, answered, sent and lastPacket. MovingBytes sums what
 * unstalled, unended messages have sent. That sum is the least the assembly must hold, and the
 * most it may count before it is allowed to give a message up.
 */
#include "slotd/tests/message_assembly_oracle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "daemon_protocol/ipc_codes.h"

namespace assembly_packets {

// The source id is derived from the client id by XOR, so Continue can tell that a reassembled
// header came from the right client.
IPC_PACKET_HEADER Header(uint32_t client, uint32_t total, uint32_t offset, uint32_t dataLen, uint32_t code) {
  IPC_PACKET_HEADER head{};
  head.ulClientId = client;
  head.ulSourceId = client ^ 0x5A5A;
  head.ulTargetId = 0x4B585156;
  head.ulTotalLen = total;
  head.ulOffset = offset;
  head.ulDataLen = dataLen;
  head.ulCode = code;
  return head;
}

// The first 256 bytes are copied on (31 is odd, so they are the period):
// byte by byte, a fuzz run would spend most of its time here.
std::vector<uint8_t> Payload(uint32_t size, uint32_t mark) {
  std::vector<uint8_t> bytes(size);
  const size_t period = std::min<size_t>(size, 256);
  for (size_t i = 0; i < period; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + mark);
  // Each pass doubles the filled prefix: for size 600, 256 bytes are written, then 256 are copied
  // (512), then the last 88.
  for (size_t filled = period; filled < size; filled *= 2)
    std::memcpy(bytes.data() + filled, bytes.data(), std::min<size_t>(filled, size - filled));
  return bytes;
}

// Gathers Take's action, finished message and answer code into one Taken.
Taken Send(MessageAssembly& assembly, const IPC_PACKET_HEADER& head, const uint8_t* chunk, uint64_t now,
           size_t queued) {
  Taken taken;
  taken.action = assembly.Take(head, chunk, now, queued, &taken.whole, &taken.code);
  return taken;
}

}  // namespace assembly_packets

namespace {

using Action = MessageAssembly::Action;
using Bytes = std::vector<uint8_t>;
using namespace assembly_packets;

constexpr uint64_t kStalled = MessageAssembly::kStalledAfterMs;
constexpr size_t kBudget = MessageAssembly::kMaxHeldBytes;
constexpr uint32_t kClients = 8;

// Records the reason and returns false, so callers can return it directly.
bool Fail(std::string* pWhy, const char* why) {
  *pWhy = why;
  return false;
}

}  // namespace

MessageAssemblyOracle::MessageAssemblyOracle(Choose choose) : m_choose(std::move(choose)) {
  // Client ids run from 0x1000 to 0x1007.
  for (uint32_t i = 0; i < kClients; ++i) m_clients.emplace_back(0x1000 + i);
}

// pExcept lets Begin and Continue leave out the client they act on, whose bytes they account for
// themselves.
uint64_t MessageAssemblyOracle::MovingBytes(const Client* pExcept) const {
  uint64_t bytes = 0;
  for (const Client& c : m_clients)
    if (&c != pExcept && c.live && !c.answered && !c.spoiled && m_now - c.lastPacket < kStalled) bytes += c.sent;
  return bytes;
}

bool MessageAssemblyOracle::Step(std::string* pWhy) {
  // One step in sixteen jumps up to three stall times, which can stall every client; the others
  // move less than 200 ms.
  m_now += m_choose(16) == 0 ? m_choose(3 * kStalled) : m_choose(200);
  // The room the queue leaves: from a few chunks to the whole budget.
  const size_t room = m_choose(3) == 0 ? kBudget : (4 + m_choose(28)) * size_t{kChunk};
  const size_t queued = kBudget - room;
  Client& c = m_clients[m_choose(m_clients.size())];
  // On a live client, 0 spoils; a client that is not live, or action 1, begins anew; otherwise two
  // in three continue and the rest pause.
  const uint64_t action = m_choose(20);
  bool kept = true;
  if (action == 0 && c.live) {
    kept = Spoil(c, queued, pWhy);
  } else if (!c.live || action == 1) {
    kept = Begin(c, queued, pWhy);
  } else if (m_choose(3) != 0) {
    kept = Continue(c, queued, pWhy);
  }
  // Otherwise the client pauses.
  if (!kept) return false;
  // Checked after every step, pauses included, since a clock jump alone may change which messages
  // move.
  if (m_assembly.HeldBytes() < MovingBytes(nullptr))
    return Fail(pWhy, "fewer bytes held than the moving messages sent");
  return true;
}

// A spoiler's continuation under the client's id, with another total.
bool MessageAssemblyOracle::Spoil(Client& c, size_t queued, std::string* pWhy) {
  const Bytes junk = Payload(kChunk, 9);
  // Offset kChunk with a total one above the client's never matches its message, so the assembly
  // must drop it; from then on, the client's drops and answers are excused.
  const Taken taken = Send(m_assembly, Header(c.id, c.total + 1, kChunk, kChunk), junk.data(), m_now, queued);
  if (taken.action != Action::kDropped) return Fail(pWhy, "a spoiler's continuation was not dropped");
  c.spoiled = true;
  return true;
}

// A new message (starting over when one is under way).
bool MessageAssemblyOracle::Begin(Client& c, size_t queued, std::string* pWhy) {
  uint32_t total;
  // One message in eight has two packets, the second 1 to kChunk bytes long. The rest have 2 to 6
  // chunks less up to kChunk - 1 bytes: chunks 3 less 100 gives 196508 bytes in three packets.
  if (m_choose(8) == 0) {
    total = static_cast<uint32_t>(kChunk + 1 + m_choose(kChunk));
  } else {
    const uint32_t chunks = static_cast<uint32_t>(2 + m_choose(5));
    total = chunks * kChunk - static_cast<uint32_t>(m_choose(kChunk));
  }
  // Taken before the reset, and without c, because its old message is replaced by the new one.
  const uint64_t othersMoving = MovingBytes(&c);
  c = Client(c.id);
  c.total = total;
  c.payload = Payload(total, m_nextMark++);
  const Taken taken = Send(m_assembly, Header(c.id, total, 0, kChunk), c.payload.data(), m_now, queued);
  // A first packet that fits beside the queue and the other moving messages must be held.
  // Otherwise it may be held or answered, but not dropped.
  if (queued + othersMoving + kChunk <= kBudget && taken.action != Action::kHeld)
    return Fail(pWhy, "a first packet that fits beside the moving messages was not taken");
  if (taken.action == Action::kDropped) return Fail(pWhy, "a first packet was dropped unanswered");
  // After an answer the client stays not live, so its next turn begins again.
  if (taken.action == Action::kHeld) {
    if (queued + m_assembly.HeldBytes() > kBudget) return Fail(pWhy, "more bytes held than the room");
    c.live = true;
    c.sent = kChunk;
    c.lastPacket = m_now;
  }
  return true;
}

// The client's next packet.
bool MessageAssemblyOracle::Continue(Client& c, size_t queued, std::string* pWhy) {
  // Continue runs only for a live client, so sent < total and len is at least one byte.
  const uint32_t len = std::min(kChunk, c.total - c.sent);
  // Read before lastPacket moves on below.
  const bool wasMoving = m_now - c.lastPacket < kStalled;
  // Counts c's own bytes even when it has stalled, since its next packet asks room for all of
  // them.
  const uint64_t allMoving = MovingBytes(&c) + c.sent;
  const Taken taken = Send(m_assembly, Header(c.id, c.total, c.sent, len), c.payload.data() + c.sent, m_now, queued);
  switch (taken.action) {
    case Action::kHeld:
    case Action::kWhole:
      if (c.answered || c.spoiled) return Fail(pWhy, "a packet taken for a message that had ended");
      // A finished message's c.total bytes count against the room beside what is still held.
      if (queued + m_assembly.HeldBytes() + (taken.action == Action::kWhole ? c.total : 0) > kBudget)
        return Fail(pWhy, "more bytes held than the room");
      break;
    case Action::kAnswer:
      if (c.answered) return Fail(pWhy, "a message answered twice");
      if (taken.code != CMDR_NO_MEMORY) return Fail(pWhy, "a given-up message answered other than CMDR_NO_MEMORY");
      // Giving up is allowed only for a stalled or spoiled message, or when the moving bytes plus
      // this packet exceed the room.
      if (wasMoving && !c.spoiled && queued + allMoving + len <= kBudget)
        return Fail(pWhy, "a moving message was given up although it fit");
      c.answered = true;
      ++m_answers;
      break;
    case Action::kDropped:
      if (!c.answered && !c.spoiled) return Fail(pWhy, "a message was dropped without its client being told");
      break;
  }
  // Advances for every outcome, so a client keeps sending the rest of a given-up message and each
  // of those packets must be dropped.
  c.sent += len;
  c.lastPacket = m_now;
  if (taken.action == Action::kWhole) {
    if (c.sent != c.total) return Fail(pWhy, "a message put together before its last packet");
    if (taken.whole.Size() != IPC_HEADER_SIZE + c.total) return Fail(pWhy, "a message put together of another size");
    if (!std::equal(c.payload.begin(), c.payload.end(), taken.whole.Data() + IPC_HEADER_SIZE))
      return Fail(pWhy, "a message put together from other bytes than its client's");
    IPC_PACKET_HEADER head;
    // Copied out of the byte buffer rather than cast, so alignment of the buffer does not matter.
    std::memcpy(&head, taken.whole.Data(), sizeof head);
    if (head.ulDataLen != c.total || head.ulSourceId != (c.id ^ 0x5A5A))
      return Fail(pWhy, "a message put together under another header");
    ++m_wholes;
  }
  // The last packet may end in kWhole, kAnswer or kDropped, never kHeld. After it the client's
  // next turn begins a new message.
  if (c.sent == c.total) {
    if (taken.action == Action::kHeld) return Fail(pWhy, "the last packet did not complete the message");
    c.live = false;
  }
  return true;
}
