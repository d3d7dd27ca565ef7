// Messages of several packets put together under a byte budget, against
// clients that move, stall, start over and spoil each other's messages.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "slotd/message_assembly.h"
#include "slotd/tests/message_assembly_oracle.h"
#include "tests/support/printed_seed.h"

namespace {

using namespace assembly_packets;
using Action = MessageAssembly::Action;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStalled = MessageAssembly::kStalledAfterMs;
constexpr size_t kBudget = MessageAssembly::kMaxHeldBytes;

// A message that holds most of the budget, stalled, makes room for a
// message that moves once it has got no packet for the stall time, not
// before; its client hears CMDR_NO_MEMORY at its next packet, once.
TEST(MessageAssembly, AStalledMessageMakesRoomAndItsClientIsToldOnceAtItsNextPacket) {
  MessageAssembly assembly;
  const uint32_t big = kBudget;
  const Bytes chunk = Payload(kChunk + 1, 1);
  uint64_t now = 1000;
  // All of the big message but kChunk + 1 bytes: room for one chunk but a byte.
  uint32_t offset = 0;
  for (; offset < big - 2 * kChunk; offset += kChunk)
    ASSERT_EQ(Send(assembly, Header(1, big, offset, kChunk), chunk.data(), now, 0).action, Action::kHeld);
  ASSERT_EQ(Send(assembly, Header(1, big, offset, kChunk - 1), chunk.data(), now, 0).action, Action::kHeld);
  offset += kChunk - 1;
  EXPECT_EQ(assembly.HeldBytes(), kBudget - kChunk - 1);

  // Two chunks more do not fit while the big message moves: the newcomer's
  // first packet fits, its second gives up its own message.
  const uint32_t two = 2 * kChunk + 10;
  now += kStalled - 1;
  ASSERT_EQ(Send(assembly, Header(2, two, 0, kChunk), chunk.data(), now, 0).action, Action::kHeld);
  Taken refused = Send(assembly, Header(2, two, kChunk, kChunk), chunk.data(), now, 0);
  EXPECT_EQ(refused.action, Action::kAnswer);
  EXPECT_EQ(refused.code, CMDR_NO_MEMORY);
  EXPECT_EQ(Send(assembly, Header(2, two, 2 * kChunk, 10), chunk.data(), now, 0).action, Action::kDropped);

  // Once the big message has stalled, the newcomer's message goes through.
  now += 1;
  ASSERT_EQ(Send(assembly, Header(2, two, 0, kChunk), chunk.data(), now, 0).action, Action::kHeld);
  ASSERT_EQ(Send(assembly, Header(2, two, kChunk, kChunk), chunk.data(), now, 0).action, Action::kHeld);
  Taken whole = Send(assembly, Header(2, two, 2 * kChunk, 10), chunk.data(), now, 0);
  ASSERT_EQ(whole.action, Action::kWhole);
  EXPECT_EQ(whole.whole.Size(), IPC_HEADER_SIZE + two);
  EXPECT_EQ(assembly.HeldBytes(), 0u);

  Taken told = Send(assembly, Header(1, big, offset, kChunk + 1), chunk.data(), now, 0);
  EXPECT_EQ(told.action, Action::kAnswer);
  EXPECT_EQ(told.code, CMDR_NO_MEMORY);
  EXPECT_EQ(Send(assembly, Header(1, big, big, 0), chunk.data(), now, 0).action, Action::kDropped);
}

// What a first packet announces takes no room: a first packet announcing
// the largest message under each of many client ids leaves room for a
// message of the whole budget but those chunks.
TEST(MessageAssembly, RoomIsCountedInBytesThatArrivedNotAnnounced) {
  MessageAssembly assembly;
  const Bytes chunk = Payload(4068, 2);
  for (uint32_t client = 100; client < 164; ++client)
    ASSERT_EQ(Send(assembly, Header(client, IPC_MAX_MESSAGE_LEN, 0, 4068), chunk.data(), 0, 0).action,
              Action::kHeld);
  EXPECT_EQ(assembly.HeldBytes(), 64u * 4068);
  const size_t queued = kBudget - assembly.HeldBytes() - 2 * 4068;
  const Bytes mine = Payload(2 * 4068, 3);
  ASSERT_EQ(Send(assembly, Header(1, 2 * 4068, 0, 4068), mine.data(), 0, queued).action, Action::kHeld);
  Taken whole = Send(assembly, Header(1, 2 * 4068, 4068, 4068), mine.data() + 4068, 0, queued);
  ASSERT_EQ(whole.action, Action::kWhole);
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), whole.whole.Data() + IPC_HEADER_SIZE));
  // Announcing more than any message may be is answered at once.
  Taken tooLarge = Send(assembly, Header(2, IPC_MAX_MESSAGE_LEN + 1, 0, 4068), chunk.data(), 0, 0);
  EXPECT_EQ(tooLarge.action, Action::kAnswer);
  EXPECT_EQ(tooLarge.code, CMDR_NO_MEMORY);
}

// The seeded loop over the shared oracle: clients send messages of several
// packets, pause (which may stall them), start over, and a spoiler sends
// packets under their ids, while the room the queue leaves changes; the
// oracle checks its rules after every step.
TEST(MessageAssembly, SeededLoopKeepsEveryMovingMessageAndTellsEveryStalledOne) {
  const uint32_t seed = qvtest::PrintedSeed("QV_ASSEMBLY_SEED");
  std::mt19937 random(seed);
  MessageAssemblyOracle oracle([&random](uint64_t n) { return static_cast<uint64_t>(random() % n); });
  const size_t steps = 4000;
  for (size_t step = 0; step < steps; ++step) {
    std::string why;
    ASSERT_TRUE(oracle.Step(&why)) << "QV_ASSEMBLY_SEED=" << seed << " step " << step << ": " << why;
  }
  std::printf("%zu messages put together, %zu answered\n", oracle.Wholes(), oracle.Answers());
  // Both ends were reached.
  EXPECT_GT(oracle.Wholes(), 0u);
  EXPECT_GT(oracle.Answers(), 0u);
}

}  // namespace
