#include "slotd/tests/packet_framer_fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "daemon_protocol/ipc_packet.h"
#include "slotd/packet_framer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The input, read from the front; zeros once it is used up.
class Script {
 public:
  Script(const uint8_t* pData, size_t size) : m_pData(pData), m_size(size) {}
  bool Done() const { return m_at >= m_size; }
  uint8_t Byte() { return m_at < m_size ? m_pData[m_at++] : 0; }
  uint32_t Word16() { return Byte() | uint32_t{Byte()} << 8; }
  Bytes Take(size_t n) {
    n = std::min(n, m_size - std::min(m_at, m_size));
    Bytes bytes(m_pData + m_at, m_pData + m_at + n);
    m_at += n;
    return bytes;
  }

 private:
  const uint8_t* m_pData;
  size_t m_size;
  size_t m_at = 0;
};

// A FIFO in memory that checks the framer takes only bytes it counted. A
// racing writer's packets go in at the moment a read leaves it empty.
class MemoryFifo : public PacketFramer::Source {
 public:
  void Write(const Bytes& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
  void WriteOnceEmptied(std::vector<Bytes> packets) {
    m_racing = std::move(packets);
    if (m_bytes.empty()) WriteRacing();
  }
  bool Empty() const { return m_bytes.empty() && m_racing.empty(); }
  const std::string& Fault() const { return m_fault; }

  bool Count(size_t* pQueued) override {
    m_counted = m_bytes.size();
    *pQueued = m_counted;
    return true;
  }
  bool Take(uint8_t* pBuffer, size_t size) override {
    if (size > m_counted) {
      m_fault = "the framer took bytes it had not counted";
      return false;
    }
    std::copy(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(size), pBuffer);
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(size));
    m_counted -= size;
    if (m_bytes.empty()) WriteRacing();
    return true;
  }

 private:
  void WriteRacing() {
    for (const Bytes& packet : m_racing) Write(packet);
    m_racing.clear();
  }

  std::vector<Bytes> m_racing;
  std::deque<uint8_t> m_bytes;
  size_t m_counted = 0;
  std::string m_fault;
};

class Run {
 public:
  Run(uint32_t limit, std::string* pWhy) : m_limit(limit), m_pWhy(pWhy) {}

  bool Start() { return m_framer.Allocate(m_limit) || Fail("the framer could not allocate"); }

  void Write(const Bytes& bytes) {
    m_fifo.Write(bytes);
    m_written += bytes.size();
  }

  // One framer step; *pResult and, for a packet, *pPacket.
  bool Step(PacketFramer::Result* pResult, Bytes* pPacket) {
    const uint8_t* packet = nullptr;
    uint32_t size = 0;
    *pResult = m_framer.Next(m_fifo, &packet, &size);
    if (*pResult == PacketFramer::Result::kFailed)
      return Fail(m_fifo.Fault().empty() ? "the framer failed on a sound source" : m_fifo.Fault());
    if (*pResult != PacketFramer::Result::kPacket) return true;
    IPC_PACKET_HEADER head;
    if (size < sizeof head) return Fail("a packet shorter than a header");
    std::memcpy(&head, packet, sizeof head);
    if (size != IPC_HEADER_SIZE + head.ulDataLen) return Fail("a packet whose size is not 28 + ulDataLen");
    if (size > m_limit || !FollowsChunkingRule(head, m_limit)) return Fail("a packet that breaks the chunking rule");
    pPacket->assign(packet, packet + size);
    return true;
  }

  // Steps until everything written has been taken and the framer is idle.
  bool Drain() {
    for (size_t steps = 0; steps <= m_written + 8; ++steps) {
      PacketFramer::Result result;
      Bytes packet;
      if (!Step(&result, &packet)) return false;
      if (result == PacketFramer::Result::kEmpty && m_fifo.Empty()) return true;
    }
    return Fail("the framer does not come to rest");
  }

  // Whatever came before, a message written once the framer has taken all
  // of it comes out whole: written while the framer is at rest, or racing
  // with it, right after a read took the last byte.
  bool Probe(Script& script, bool bRacing) {
    if (!bRacing && !Drain()) return false;
    IPC_PACKET_HEADER head{};
    head.ulClientId = script.Byte();
    head.ulTargetId = script.Byte();
    head.ulCode = script.Byte();
    head.ulTotalLen = script.Word16() % (3 * (m_limit - IPC_HEADER_SIZE) + 1);
    Bytes payload(head.ulTotalLen);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 11 + head.ulCode);
    std::vector<Bytes> expected;
    Bytes scratch(m_limit);
    SendIpcMessage(head, payload.data(), scratch.data(), m_limit, [&](const uint8_t* p, uint32_t n) {
      expected.emplace_back(p, p + n);
      return 0;
    });
    for (const Bytes& packet : expected) m_written += packet.size();
    if (bRacing) {
      m_fifo.WriteOnceEmptied(expected);
    } else {
      for (const Bytes& packet : expected) m_fifo.Write(packet);
    }
    // Packets taken before the message may come out first; the message
    // comes out last and whole.
    std::vector<Bytes> packets;
    for (size_t steps = 0; steps <= m_written + 8; ++steps) {
      PacketFramer::Result result;
      Bytes packet;
      if (!Step(&result, &packet)) return false;
      if (result == PacketFramer::Result::kPacket) packets.push_back(packet);
      if (result == PacketFramer::Result::kDropped) packets.clear();
      if (result == PacketFramer::Result::kEmpty && m_fifo.Empty()) {
        const bool whole = packets.size() >= expected.size() &&
                           std::equal(expected.begin(), expected.end(), packets.end() - expected.size());
        return whole || Fail("a genuine message written after the framer took everything was misframed");
      }
    }
    return Fail("the framer does not come to rest");
  }

  // A packet by the chunking rule, from a message never completed.
  void WriteRuleChunk(Script& script) {
    const uint32_t chunk = m_limit - IPC_HEADER_SIZE;
    IPC_PACKET_HEADER head{};
    head.ulClientId = script.Byte();
    head.ulTargetId = script.Byte();
    head.ulTotalLen = script.Word16();
    const uint32_t chunks = head.ulTotalLen == 0 ? 1 : (head.ulTotalLen + chunk - 1) / chunk;
    head.ulOffset = script.Byte() % chunks * chunk;
    head.ulDataLen = std::min(chunk, head.ulTotalLen - head.ulOffset);
    Bytes packet(IPC_HEADER_SIZE + head.ulDataLen, 0x5A);
    std::memcpy(packet.data(), &head, sizeof head);
    Write(packet);
  }

 private:
  bool Fail(const std::string& why) {
    *m_pWhy = why;
    return false;
  }

  const uint32_t m_limit;
  std::string* m_pWhy;
  PacketFramer m_framer;
  MemoryFifo m_fifo;
  size_t m_written = 0;
};

}  // namespace

bool RunPacketFramerFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  Script script(pData, size);
  // Mostly small limits, so that short inputs reach multi-packet messages.
  const uint8_t pick = script.Byte();
  const uint32_t limit = pick >= 200 ? 4096 : IPC_HEADER_SIZE + 1 + pick;
  Run run(limit, pWhy);
  if (!run.Start()) return false;
  while (!script.Done()) {
    const uint8_t op = script.Byte() % 5;
    switch (op) {
      case 0: {
        size_t length = script.Byte();
        if (length == 255) length += script.Word16();
        run.Write(script.Take(length));
        break;
      }
      case 1: {
        PacketFramer::Result result;
        Bytes packet;
        if (!run.Step(&result, &packet)) return false;
        break;
      }
      case 2:
      case 4:
        if (!run.Probe(script, op == 4)) return false;
        break;
      default:
        run.WriteRuleChunk(script);
        break;
    }
  }
  return run.Probe(script, false);
}
