// Messages of several packets put together under a byte budget, against
// clients that move, stall, start over and spoil each other's messages.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "slotd/message_assembly.h"
#include "tests/support/printed_seed.h"

namespace {

using Action = MessageAssembly::Action;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStalled = MessageAssembly::kStalledAfterMs;
constexpr size_t kBudget = MessageAssembly::kMaxHeldBytes;
// The assembly does not look at the chunking rule (the framer does): large
// chunks fill the budget in a few packets.
constexpr uint32_t kChunk = 64 * 1024;

IPC_PACKET_HEADER Header(uint32_t client, uint32_t total, uint32_t offset, uint32_t dataLen,
                         uint32_t code = 0x203) {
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

Bytes Payload(uint32_t size, uint32_t mark) {
  Bytes bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + mark);
  return bytes;
}

struct Taken {
  Action action;
  uint32_t code = CMDR_OK;
  WipedBuffer whole;
};

Taken Send(MessageAssembly& assembly, const IPC_PACKET_HEADER& head, const uint8_t* chunk, uint64_t now,
           size_t queued) {
  Taken taken;
  taken.action = assembly.Take(head, chunk, now, queued, &taken.whole, &taken.code);
  return taken;
}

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

// The seeded loop: clients send messages of several packets, pause (which
// may stall them), start over, and a spoiler sends packets under their ids,
// while the room the queue leaves changes. After every step:
// - the bytes held are at most the room, and no less than those of the
//   messages that move;
// - a message put together holds exactly what its client sent;
// - a packet that fits beside the messages that move is taken;
// - each message ends whole, or in one answer followed by drops (or in
//   drops only once a spoiler broke it), never in drops unannounced.
TEST(MessageAssembly, SeededLoopKeepsEveryMovingMessageAndTellsEveryStalledOne) {
  const uint32_t seed = qvtest::PrintedSeed("QV_ASSEMBLY_SEED");
  std::mt19937 random(seed);
  const auto below = [&random](uint64_t n) { return static_cast<uint64_t>(random() % n); };

  struct Client {
    explicit Client(uint32_t clientId) : id(clientId) {}
    uint32_t id;
    bool live = false;       // a message begun and not ended
    bool spoiled = false;    // a spoiler's packet may have broken it
    bool answered = false;   // it was answered CMDR_NO_MEMORY
    uint32_t total = 0;
    uint32_t sent = 0;       // payload bytes sent
    uint64_t lastPacket = 0;
    Bytes payload;
    uint32_t mark = 0;
  };
  std::vector<Client> clients;
  for (uint32_t i = 0; i < 8; ++i) clients.emplace_back(0x1000 + i);

  MessageAssembly assembly;
  uint64_t now = 0;
  uint32_t nextMark = 0;
  size_t wholes = 0, answers = 0;
  const size_t steps = 4000;
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("QV_ASSEMBLY_SEED=" + std::to_string(seed) + " step " + std::to_string(step));
    now += below(16) == 0 ? below(3 * kStalled) : below(200);
    // The room the queue leaves: from a few chunks to the whole budget.
    const size_t room = below(3) == 0 ? kBudget : (4 + below(28)) * size_t{kChunk};
    const size_t queued = kBudget - room;
    const auto moving = [&](const Client* except) {
      uint64_t bytes = 0;
      for (const Client& c : clients)
        if (&c != except && c.live && !c.answered && !c.spoiled && now - c.lastPacket < kStalled) bytes += c.sent;
      return bytes;
    };

    Client& c = clients[below(clients.size())];
    const uint64_t action = below(20);
    if (action == 0 && c.live) {
      // A spoiler's continuation under the client's id, with another total.
      const Bytes junk = Payload(kChunk, 9);
      const Taken taken = Send(assembly, Header(c.id, c.total + 1, kChunk, kChunk), junk.data(), now, queued);
      EXPECT_EQ(taken.action, Action::kDropped);
      c.spoiled = true;
    } else if (!c.live || action == 1) {
      // A new message (starting over when one is under way).
      const uint32_t total = below(8) == 0 ? static_cast<uint32_t>(kChunk + 1 + below(kChunk))
                                           : static_cast<uint32_t>((2 + below(5)) * kChunk - below(kChunk));
      const uint64_t othersMoving = moving(&c);
      c = Client(c.id);
      c.total = total;
      c.mark = nextMark++;
      c.payload = Payload(total, c.mark);
      const Taken taken = Send(assembly, Header(c.id, total, 0, kChunk), c.payload.data(), now, queued);
      if (queued + othersMoving + kChunk <= kBudget) {
        ASSERT_EQ(taken.action, Action::kHeld) << "a first packet that fits beside the moving messages";
      } else {
        ASSERT_NE(taken.action, Action::kDropped);
      }
      if (taken.action == Action::kHeld) {
        ASSERT_LE(queued + assembly.HeldBytes(), kBudget) << "more bytes held than the room";
        c.live = true;
        c.sent = kChunk;
        c.lastPacket = now;
      }
    } else if (below(3) != 0) {
      // The client's next packet.
      const uint32_t len = std::min(kChunk, c.total - c.sent);
      const bool wasMoving = now - c.lastPacket < kStalled;
      const uint64_t allMoving = moving(&c) + c.sent;
      const Taken taken =
          Send(assembly, Header(c.id, c.total, c.sent, len), c.payload.data() + c.sent, now, queued);
      switch (taken.action) {
        case Action::kHeld:
        case Action::kWhole:
          ASSERT_FALSE(c.answered || c.spoiled) << "a packet taken for a message that had ended";
          ASSERT_LE(queued + assembly.HeldBytes() + (taken.action == Action::kWhole ? c.total : 0), kBudget)
              << "more bytes held than the room";
          break;
        case Action::kAnswer:
          ASSERT_FALSE(c.answered) << "a message answered twice";
          EXPECT_EQ(taken.code, CMDR_NO_MEMORY);
          if (wasMoving && !c.spoiled) {
            ASSERT_GT(queued + allMoving + len, kBudget) << "a moving message was given up although it fit";
          }
          c.answered = true;
          ++answers;
          break;
        case Action::kDropped:
          ASSERT_TRUE(c.answered || c.spoiled) << "a message was dropped without its client being told";
          break;
      }
      c.sent += len;
      c.lastPacket = now;
      if (taken.action == Action::kWhole) {
        ASSERT_EQ(c.sent, c.total) << "put together before its last packet";
        ASSERT_EQ(taken.whole.Size(), IPC_HEADER_SIZE + c.total);
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), taken.whole.Data() + IPC_HEADER_SIZE))
            << "a message put together from other bytes than its client's";
        IPC_PACKET_HEADER head;
        std::memcpy(&head, taken.whole.Data(), sizeof head);
        EXPECT_EQ(head.ulDataLen, c.total);
        EXPECT_EQ(head.ulSourceId, c.id ^ 0x5A5A);
        ++wholes;
      }
      if (c.sent == c.total) {
        if (taken.action == Action::kHeld) ADD_FAILURE() << "the last packet did not complete the message";
        c.live = false;
      }
    }
    // Otherwise the client pauses.
    ASSERT_GE(assembly.HeldBytes(), moving(nullptr)) << "fewer bytes held than the moving messages sent";
  }
  std::printf("%zu messages put together, %zu answered\n", wholes, answers);
  // Both ends were reached.
  EXPECT_GT(wholes, 0u);
  EXPECT_GT(answers, 0u);
}

}  // namespace
