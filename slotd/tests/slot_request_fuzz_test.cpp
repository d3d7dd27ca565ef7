// A bounded fuzz run of the daemon's reading of client requests under CTest:
// well-formed requests of every slot command, mutated mostly in their length
// fields, run by a slot bound to the recording fake driver. Seeded, so a
// failure repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "slotd/tests/slot_request_fuzz_input.h"
#include "tests/support/byte_builders.h"

namespace {

using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;
using Bytes = std::vector<uint8_t>;

// One request of the input: the command's index in the input's command
// list, the payload's length and the payload.
Bytes Request(uint8_t command, const Bytes& payload) {
  return Cat({U8(command), U8(static_cast<uint8_t>(payload.size())), U8(static_cast<uint8_t>(payload.size() >> 8)),
              payload});
}

Bytes InitTokenPri() {
  Bytes name = Zeros(32), id = Zeros(32);
  std::memcpy(name.data(), "TOKEN", 5);
  return Cat({U8(0), name, U8(5), id, U8(10), U8(1), U8(2), U32(0x100), U32(0x200), U32(2), U32(4), U32(5),
              Text("so"), Text("user"), Text("label")});
}

Bytes PrivateKey() {
  Bytes lengths, parts;
  for (uint32_t i = 0; i < 8; ++i) {
    lengths = Cat({lengths, U32(i + 2)});
    parts = Cat({parts, Bytes(i + 2, uint8_t(0x10 + i))});
  }
  return Cat({U32(4), U32(2), lengths, parts});
}

// Every command's well-formed request, in the input's command order.
std::vector<Bytes> WellFormedRequests() {
  const Bytes pin = Text("1234");
  Bytes keyPair = Cat({U8(3), U8(3), U32(1024), Zeros(512), U32(0)});
  keyPair.resize(522);
  return {
      Request(0, {}),
      Request(1, {}),
      Request(2, U32(7)),
      Request(3, Cat({U32(3), U32(2), Text("ab")})),
      Request(4, U32(3)),
      Request(5, InitTokenPri()),
      Request(6, Cat({U32(0), U32(4), pin})),
      Request(7, Cat({U32(0), U32(2), U32(3), Text("abcde")})),
      Request(8, Cat({U32(2), U32(2), U32(3), Text("abcde")})),
      Request(9, {}),
      Request(10, U8(2)),
      Request(11, Cat({U32(16), U32(32)})),
      Request(12, Cat({U32(16), U32(3), Text("abc")})),
      Request(13, keyPair),
      Request(14, PrivateKey()),
      Request(15, Cat({U32(1), U32(1), U32(256), U32(4)})),
      Request(16, Cat({U8(1), U32(3), U32(2), Text("ab")})),
      Request(17, Cat({U8(1), U32(1), U32(2), Text("ab")})),
      Request(18, Cat({U8(1), U32(1), U32(2), Text("ab")})),
      Request(19, Cat({U8(1), U32(1), U32(1), U32(1), Text("ab")})),
      Request(20, U32(16)),
      Request(21, {}),
      Request(22, Cat({U32(0), U32(3), Text("abc")})),
      Request(23, Cat({U32(5), U32(1), Text("x")})),
      Request(24, Cat({U8(2), U32(1), U32(64)})),
      Request(25, Cat({U8(2), U32(1), U32(2), U8(0), Text("ab")})),
      Request(26, {}),
      Request(27, Text("??")),
  };
}

TEST(SlotRequestFuzz, MutatedRequestsNeverReadPastThePayload) {
  const std::vector<Bytes> requests = WellFormedRequests();
  std::vector<Bytes> seeds;
  for (const Bytes& request : requests) seeds.push_back(Cat({U8(8), request, requests[24]}));
  Bytes all = U8(3);
  for (const Bytes& request : requests) all = Cat({all, request});
  seeds.push_back(all);
  for (const Bytes& seed : seeds) {
    std::string why;
    ASSERT_TRUE(RunSlotRequestFuzzInput(seed.data(), seed.size(), &why)) << why;
  }

  std::mt19937 random(20250216);
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x80, 0xFE, 0xFF};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      // Mostly the first request's fields: its command, length and head.
      const size_t span = random() % 4 != 0 ? std::min<size_t>(input.size(), 40) : input.size();
      const size_t at = random() % span;
      switch (random() % 3) {
        case 0: input[at] = interesting[random() % sizeof interesting]; break;
        case 1: input[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        default: input[at] = static_cast<uint8_t>(random()); break;
      }
    }
    std::string why;
    ASSERT_TRUE(RunSlotRequestFuzzInput(input.data(), input.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
