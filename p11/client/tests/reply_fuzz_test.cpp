// A bounded fuzz run of the module's reading of daemon replies under CTest:
// each token read answered as a daemon answers it, whole or in packets of
// the input's own, mutated where the lengths, offsets and totals lie, and
// read by the command channel and the token access object. Seeded, so a
// failure repeats. Before it, the inputs kept in reply_fuzz_regressions/,
// each of which once found a fault, are replayed as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "p11/client/tests/reply_fuzz_input.h"
#include "tests/support/byte_builders.h"
#include "tests/support/byte_mutation.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;
using Bytes = std::vector<uint8_t>;

Bytes U16(size_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }

// An answer sent by the chunking rule.
Bytes Whole(uint8_t code, const Bytes& data) { return Cat({U8(0), U8(code), U16(data.size()), data}); }

// One packet of an answer of the input's own packets.
Bytes Packet(uint8_t code, uint32_t offset, uint32_t total, const Bytes& data) {
  return Cat({U8(code), U32(offset), U32(total), U16(data.size()), data});
}

// The inputs kept in reply_fuzz_regressions/, by file name.
std::vector<Bytes> RegressionInputs() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(REPLY_FUZZ_REGRESSIONS)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> inputs;
  for (const std::string& path : paths) {
    const std::string bytes = qvtest::ReadFile(path);
    inputs.emplace_back(bytes.begin(), bytes.end());
  }
  return inputs;
}

// An input: the operations, then the answers in request order.
Bytes Input(const Bytes& ops, const std::vector<Bytes>& answers) {
  Bytes input = Cat({U8(static_cast<uint8_t>(ops.size())), ops});
  for (const Bytes& answer : answers) input = Cat({input, answer});
  return input;
}

TEST(ReplyFuzz, MutatedRepliesAreReassembledInOrderAndReadWithinTheirRooms) {
  qvtest::IpcIsolation isolation;
  for (const std::string& lock : ReplyFuzzLocks()) isolation.RemoveSemaphoreAtEnd(lock);

  const Bytes mechanism = Cat({U32(1), U32(512), U32(1024), U32(0x800)});
  Bytes tokenId = Cat({U8(5), Text("12345"), Zeros(59), U8(3), Text("abc"), Zeros(61)});
  const std::vector<Bytes> seeds = {
      // Pass-through commands of every room: whole, in order, out of order, a short total.
      Input({0, 11 * 1, 11 * 3, 11 * 4},
            {Whole(0, Text("\x90\x00")), Whole(0, Bytes(5000, 0x42)),
             Cat({U8(2), Packet(0, 0, 6, Text("abc")), Packet(0, 3, 6, Text("def"))}),
             Cat({U8(3), Packet(0, 0, 4, Text("ab")), Packet(0, 1, 4, Text("cd")), Packet(0, 2, 4, Text("ef"))})}),
      Input({0, 11 * 2, 11 * 2}, {Whole(7, {}), Cat({U8(1), Packet(0, 0, 2, Text("abc"))}),
                                  Cat({U8(1), Packet(0, 4, 8, Text("abcd"))})}),
      // PIN information, token identity, PIN lengths, mechanisms.
      Input({1, 2, 2 + 11 * 5, 3, 4},
            {Whole(0, Bytes(8, 3)), Whole(0, tokenId), Whole(0, tokenId), Whole(0, U32(16)), Whole(0, U32(4)),
             Whole(0, Cat({mechanism, mechanism}))}),
      // The token information from its properties.
      Input({5}, {Whole(0, Text("KX31 token label                ")), Whole(0, Bytes(8, 0x12)),
                  Whole(0, Text("Tokenvale                       ")), Whole(0, Bytes(8, 0)), Whole(0, U32(0x0102)),
                  Whole(0, U32(16)), Whole(0, U32(4))}),
      // Key reads, signatures, random bytes, block ciphers.
      Input({6 + 11 * 2, 6 + 11 * 7, 7 + 11 * 2, 7 + 11 * 4, 8 + 11 * 2, 9},
            {Whole(0, Cat({U32(128), U32(3), Bytes(128, 0xC1), Text("\x01\x00\x01")})),
             Whole(0, Cat({U32(64), U32(4), Bytes(64, 0xC1), U32(65537)})), Whole(0, Bytes(128, 0x5A)),
             Whole(0, Bytes(128, 0x5A)), Whole(0, Bytes(16, 0x77)), Whole(0, Bytes(16, 0x33))}),
      // The public real file: open, read, cache read.
      Input({10 + 11 * 2, 10 + 11 * 3}, {Whole(0, U32(4368)), Whole(0, Bytes(64, 0xA5)), Whole(0, Bytes(64, 0xA5)),
                                         Whole(0, U32(4368)), Whole(0, Bytes(300, 0xA5)), Whole(5, {})}),
  };
  // The kept inputs go first, so that the first meets a channel that has
  // never held a reply's data, as in the run that found it (a reply without
  // data reaches the token access object as a null pointer only then).
  const std::vector<Bytes> kept = RegressionInputs();
  ASSERT_FALSE(kept.empty()) << "no input in " << REPLY_FUZZ_REGRESSIONS;
  for (const std::vector<Bytes>* pInputs : {&kept, &seeds}) {
    for (const Bytes& input : *pInputs) {
      std::string why;
      ASSERT_TRUE(RunReplyFuzzInput(input.data(), input.size(), &why)) << why;
    }
  }
  std::mt19937 random(20250302);
  const std::vector<uint8_t> interesting = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x10, 0x40, 0x7F, 0x80, 0xFE, 0xFF};
  for (int iteration = 0; iteration < 4000; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    qvtest::MutateBytes(input, random, interesting);
    std::string why;
    ASSERT_TRUE(RunReplyFuzzInput(input.data(), input.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
