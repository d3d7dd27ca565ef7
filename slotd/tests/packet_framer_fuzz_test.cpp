// A bounded fuzz run of the daemon FIFO's framing under CTest: scripts of
// hostile and genuine writes, mostly near-genuine headers. Seeded, so a
// failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "daemon_protocol/ipc_packet.h"
#include "slotd/tests/packet_framer_fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, as RunPacketFramerFuzzInput reads its 16-bit values.
void Append16(Bytes* script, uint32_t value) {
  script->push_back(static_cast<uint8_t>(value));
  script->push_back(static_cast<uint8_t>(value >> 8));
}

// A header as the chunking rule makes it, perhaps with one field changed,
// and perhaps not all of its payload.
Bytes NearGenuineWrite(std::mt19937& random, uint32_t limit) {
  const uint32_t chunk = limit - IPC_HEADER_SIZE;
  IPC_PACKET_HEADER head{};
  head.ulTotalLen = random() % (3 * chunk + 1);
  // With chunk 12 and total 30: three chunks, an offset of 0, 12 or 24, and at offset 24 a
  // ulDataLen of 6.
  const uint32_t chunks = head.ulTotalLen == 0 ? 1 : (head.ulTotalLen + chunk - 1) / chunk;
  head.ulOffset = random() % chunks * chunk;
  head.ulDataLen = std::min(chunk, head.ulTotalLen - head.ulOffset);
  Bytes bytes(sizeof head);
  std::memcpy(bytes.data(), &head, sizeof head);
  if (random() % 2 == 0) {
    // ulTotalLen, ulOffset or ulDataLen.
    const size_t at = offsetof(IPC_PACKET_HEADER, ulTotalLen) + 4 * (random() % 3);
    const uint32_t changes[] = {1, 0xFFFFFFFF, chunk, chunk + 1, 0x80000000};
    uint32_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    // The word wraps, so adding 0xFFFFFFFF takes one away.
    word += changes[random() % std::size(changes)];
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  // Capped, so a corrupted ulDataLen cannot make a huge write.
  const size_t payload = std::min<size_t>(head.ulDataLen, 2 * limit);
  // One write in three carries only part of its payload, padded with 0x33.
  bytes.resize(sizeof head + (random() % 3 == 0 ? random() % (payload + 1) : payload), 0x33);
  // One in four is cut anywhere, even inside the header.
  if (random() % 4 == 0) bytes.resize(random() % (bytes.size() + 1));
  return bytes;
}

Bytes RandomScript(std::mt19937& random) {
  // The same limit rule as RunPacketFramerFuzzInput: pick 255 gives 4096; the rest stay small.
  const uint8_t pick = random() % 4 == 0 ? 255 : static_cast<uint8_t>(random() % 120);
  const uint32_t limit = pick >= 200 ? 4096 : IPC_HEADER_SIZE + 1 + pick;
  Bytes script = {pick};
  const int operations = 1 + static_cast<int>(random() % 60);
  for (int i = 0; i < operations; ++i) {
    const uint8_t op = static_cast<uint8_t>(random() % 5);
    script.push_back(op);
    switch (op) {
      case 0: {
        Bytes write = random() % 3 == 0 ? Bytes(random() % 64, static_cast<uint8_t>(random()))
                                        : NearGenuineWrite(random, limit);
        // Mirrors the script's length encoding: a write of 300 bytes is coded 255, 45, 0.
        if (write.size() < 255) {
          script.push_back(static_cast<uint8_t>(write.size()));
        } else {
          script.push_back(255);
          Append16(&script, static_cast<uint32_t>(write.size() - 255));
        }
        script.insert(script.end(), write.begin(), write.end());
        break;
      }
      // A framer step reads no further bytes.
      case 1:
        break;
      case 2:
      case 4:
        // Client, target and code bytes, then a 16-bit total, in the order Probe reads them.
        for (int b = 0; b < 3; ++b) script.push_back(static_cast<uint8_t>(random()));
        Append16(&script, random());
        break;
      default:
        // Client and target bytes, a 16-bit total below four limits, then the offset byte, in the
        // order WriteRuleChunk reads them.
        for (int b = 0; b < 2; ++b) script.push_back(static_cast<uint8_t>(random()));
        Append16(&script, random() % (4 * limit));
        script.push_back(static_cast<uint8_t>(random()));
        break;
    }
  }
  return script;
}

TEST(PacketFramerFuzz, HostileWritesNeverMisframeAGenuineMessageWrittenAfterThem) {
  std::mt19937 random(20240917);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const Bytes script = RandomScript(random);
    std::string why;
    ASSERT_TRUE(RunPacketFramerFuzzInput(script.data(), script.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
