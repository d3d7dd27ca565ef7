// A bounded fuzz run of the token driver's reading of token replies under
// CTest: scripts of driver operations with what a KX31 token answers,
// mutated mostly in the answers. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kx31/kx31_token.h"
#include "tests/support/ipc_isolation.h"
#include "tsp/tests/driver_reply_fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// GCC 12's optimiser takes a vector insert of a short vector for a copy out
// of its bounds: bytes go on one at a time.
void Append(Bytes* script, const Bytes& bytes) {
  for (uint8_t b : bytes) script->push_back(b);
}

// One exchange the token answers with data and a status word: the command
// goes out, the status reads ready, the response comes.
Bytes Answer(const Bytes& data, uint16_t sw = 0x9000) {
  Bytes bytes = {0x00, KX31_STATUS_READY, static_cast<uint8_t>(data.size() + 2)};
  Append(&bytes, data);
  bytes.push_back(static_cast<uint8_t>(sw >> 8));
  bytes.push_back(static_cast<uint8_t>(sw));
  return bytes;
}

// The token opens: its ATR, then the PIN counters (select, read).
Bytes Opened() {
  Bytes script = {static_cast<uint8_t>(KX31_ATR_LEN)};
  Append(&script, Bytes(KX31_ATR, KX31_ATR + KX31_ATR_LEN));
  Append(&script, Answer({}));
  Append(&script, Answer({0xA5, 0x5A, 0x33, 0x33}));
  return script;
}

// A script that opens the token and runs each operation with its argument
// bytes, the token answering every exchange of it with `answer`.
Bytes Script(const std::vector<Bytes>& operations, const Bytes& answer, int answers) {
  Bytes script = Opened();
  for (const Bytes& op : operations) {
    Append(&script, op);
    for (int i = 0; i < answers; ++i) Append(&script, answer);
  }
  return script;
}

TEST(DriverReplyFuzz, MutatedTokenAnswersNeverOverrunTheDriversBuffers) {
  qvtest::IpcIsolation isolation;
  for (const std::string& lock : DriverReplyFuzzLocks()) isolation.RemoveSemaphoreAtEnd(lock);

  const std::vector<Bytes> operations = {{0},        {1, 2},    {2, 3, 40}, {3, 1, 9}, {4, 1},  {5, 2},
                                         {6},        {7, 16},   {8},        {9, 0, 2}, {10, 0, 2, 1},
                                         {11, 1, 3, 0}, {12},   {13},       {14, 40},  {15},   {16, 2, 3},
                                         {17, 4}};
  std::vector<Bytes> seeds = {Opened()};
  for (const Bytes& op : operations) {
    for (size_t dataLen : {0, 4, 8, 32, 128, 130}) seeds.push_back(Script({op}, Answer(Bytes(dataLen, 0x42)), 6));
  }
  seeds.push_back(Script(operations, Answer({0x01, 0x02}), 3));
  seeds.push_back(Script(operations, Answer({}, 0x63C2), 2));
  seeds.push_back(Script(operations, Answer({}, 0x6108), 4));
  for (const Bytes& seed : seeds) {
    std::string why;
    ASSERT_TRUE(RunDriverReplyFuzzInput(seed.data(), seed.size(), &why)) << why;
  }

  std::mt19937 random(20250215);
  const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x61, 0x80, 0x81, 0x82, 0x90,
                                 0xEF, 0xF0, 0xF1, 0xF6, 0xFF};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Bytes script = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 6);
    for (int m = 0; m < mutations && !script.empty(); ++m) {
      const size_t at = random() % script.size();
      switch (random() % 4) {
        case 0: script[at] = interesting[random() % sizeof interesting]; break;
        case 1: script[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 2: script.erase(script.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: script.insert(script.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
      }
    }
    std::string why;
    ASSERT_TRUE(RunDriverReplyFuzzInput(script.data(), script.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
