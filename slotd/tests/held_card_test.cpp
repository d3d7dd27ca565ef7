// The real qvslotd, driver and slot-monitor plug-in over virtual tokens
// whose card holds a command (vtoken's "busy:hold") until the test lets it
// go: what needs no card, the slot list and a slot's information, answers
// at once, while the requests for the held card wait for it.
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "tests/support/byte_builders.h"
#include "tests/support/card_faults.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "tests/support/token_stack.h"
#include "vtoken/token_directory.h"

namespace {

using qvtest::RawIpcClient;
using qvtest::TokenStack;
using Bytes = std::vector<uint8_t>;
// Each slot's id and whether the slot list says it holds a token.
using Slots = std::vector<std::pair<uint32_t, int>>;

constexpr uint32_t kSlot0 = TokenStack::kSlot0;
constexpr uint32_t kSlot1 = kSlot0 + 1;
const char kUserPin[] = "1234";
// A generous bound on an answer that needs no card, given while a card
// holds for as long as the test lets it.
constexpr std::chrono::milliseconds kAtOnce{2000};
// How long a request the held card must keep from answering is watched.
constexpr std::chrono::milliseconds kWatch{500};
// The slot information's flags: a removable hardware slot, and whether a
// token is present.
constexpr uint32_t kTokenPresent = 0x7;
constexpr uint32_t kNoToken = 0x6;
constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

class HeldCard : public qvtest::IsolatedTest {
 protected:
  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The token's card holds the command the fault names until LetGo.
  void Hold(const std::string& token, const std::string& fault) { qvtest::ArmCardFault(Tokens(), token, fault); }
  bool CardHolds(const std::string& token) { return qvtest::CardHolds(Tokens(), token); }
  void LetGo(const std::string& token) { qvtest::ClearCardFaults(Tokens(), token); }

  // The slot list, answered within kAtOnce; empty without an answer.
  static Slots SlotList(RawIpcClient& client) {
    RawIpcClient::Message reply;
    Slots slots;
    if (!client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply, kAtOnce)) return slots;
    for (size_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= reply.data.size(); at += sizeof(SLOT_LIST_ENTRY)) {
      SLOT_LIST_ENTRY entry;
      std::memcpy(&entry, reply.data.data() + at, sizeof entry);
      slots.emplace_back(entry.ulSlotId, entry.ucTokenPresent);
    }
    return slots;
  }
  // The flags of a slot's information, answered within kAtOnce; kNoAnswer
  // without a whole answer.
  static uint32_t SlotFlags(RawIpcClient& client, uint32_t slot) {
    RawIpcClient::Message reply;
    if (!client.Call(slot, CMD_GET_SLOT_INFO, nullptr, 0, &reply, kAtOnce) || reply.head.ulCode != CMDR_OK ||
        reply.data.size() != sizeof(SLOT_INFO_WIRE))
      return kNoAnswer;
    SLOT_INFO_WIRE info;
    std::memcpy(&info, reply.data.data(), sizeof info);
    return info.flags;
  }
  // A request to a slot and the code of its reply.
  static uint32_t Call(RawIpcClient& client, uint32_t slot, uint32_t code, const Bytes& request = {}) {
    RawIpcClient::Message reply;
    EXPECT_TRUE(client.Call(slot, code, request.data(), static_cast<uint32_t>(request.size()), &reply))
        << std::hex << code;
    return reply.head.ulCode;
  }

  TokenStack stack_;
};

// A daemon started while the card of one of two tokens holds the first read
// of its binding serves before that binding ends (it serves before any
// binding reaches a card): its slot list lists both tokens, the information
// of both slots answers at once, the other token is bound and serves, and
// the held token's lock waits for the card, then answers.
TEST_F(HeldCard, TheDaemonServesWhileTheCardOfOneTokenHoldsItsBinding) {
  stack_.CreateToken("held", kUserPin, "12345678", {1, 1, 1, 1, 1, 1, 1, 1});
  stack_.CreateToken("healthy", kUserPin, "12345678", {2, 2, 2, 2, 2, 2, 2, 2});
  Hold("held", "busy:hold@B0#1");
  stack_.Daemon().Start();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardHolds("held"); }, qvtest::kWorkDeadline))
      << "the binding never reached the card\n"
      << stack_.Daemon().Output();

  RawIpcClient client(0x5201);
  EXPECT_EQ(SlotList(client), (Slots{{kSlot0, 1}, {kSlot1, 1}})) << "no slot list while the card held the binding";
  EXPECT_EQ(SlotFlags(client, kSlot0), kTokenPresent);
  EXPECT_EQ(SlotFlags(client, kSlot1), kTokenPresent);

  RawIpcClient locker(0x5202);
  EXPECT_EQ(Call(locker, kSlot1, CMD_LOCK_TOKEN), CMDR_OK);
  EXPECT_EQ(Call(locker, kSlot1, CMD_UNLOCK_TOKEN), CMDR_OK);
  ASSERT_TRUE(locker.SendRequest(kSlot0, CMD_LOCK_TOKEN));
  RawIpcClient::Message reply;
  EXPECT_FALSE(locker.RecvMessage(&reply, kWatch)) << "the lock answered before its token was bound";
  ASSERT_TRUE(CardHolds("held"));
  LetGo("held");
  ASSERT_TRUE(locker.RecvMessage(&reply)) << "the lock never answered";
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(Call(locker, kSlot0, CMD_UNLOCK_TOKEN), CMDR_OK);
  EXPECT_EQ(Call(locker, kSlot1, CMD_LOCK_TOKEN), CMDR_OK);
  EXPECT_EQ(Call(locker, kSlot1, CMD_UNLOCK_TOKEN), CMDR_OK);
  EXPECT_EQ(SlotFlags(client, kSlot0), kTokenPresent);
}

// While the card holds a key-pair generation, the slot's information and
// the slot list answer at once, for the slot held and for the empty one;
// the generation answers once the card lets it go.
TEST_F(HeldCard, TheSlotInformationAnswersWhileTheCardHoldsAKeyPairGeneration) {
  stack_.CreateToken("token", kUserPin, "12345678", {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  RawIpcClient generator(0x5301);
  ASSERT_EQ(Call(generator, kSlot0, CMD_LOCK_TOKEN), CMDR_OK);
  ASSERT_EQ(Call(generator, kSlot0, CMD_CHANGE_TO_PKI_APP), CMDR_OK);
  const Bytes pin = qvtest::Text(kUserPin);
  ASSERT_EQ(Call(generator, kSlot0, CMD_VERIFY_PIN,
                 qvtest::Request(PIN_VERIFY_REQUEST{0, static_cast<uint32_t>(pin.size())}, pin)),
            CMDR_OK);
  Hold("token", "busy:hold@46#1");
  GEN_KEY_PAIR_REQUEST generation{};
  generation.ulModulusBits = 1024;
  const Bytes request = qvtest::Request(generation);
  ASSERT_TRUE(generator.SendRequest(kSlot0, CMD_GEN_KEY_PAIR, request.data(), static_cast<uint32_t>(request.size())));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardHolds("token"); })) << "the generation never reached the card";

  RawIpcClient asker(0x5302);
  EXPECT_EQ(SlotFlags(asker, kSlot0), kTokenPresent);
  EXPECT_EQ(SlotFlags(asker, kSlot1), kNoToken);
  EXPECT_EQ(SlotList(asker), (Slots{{kSlot0, 1}, {kSlot1, 0}}));
  EXPECT_TRUE(CardHolds("token")) << "the card let the generation go before the answers came";

  LetGo("token");
  RawIpcClient::Message reply;
  ASSERT_TRUE(generator.RecvMessage(&reply)) << "the generation never answered";
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(Call(generator, kSlot0, CMD_UNLOCK_TOKEN), CMDR_OK);
}

// A token pulled while its card holds the first read of its binding, the
// daemon serving: a client that joined meanwhile found it listed, hears of
// its removal, and then finds the slot empty.
TEST_F(HeldCard, ATokenPulledWhileItsBindingIsHeldEndsAsARemoval) {
  stack_.CreateToken("held", kUserPin, "12345678", {1, 2, 3, 4, 5, 6, 7, 8});
  Hold("held", "busy:hold@B0#1");
  stack_.Daemon().Start();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardHolds("held"); }, qvtest::kWorkDeadline))
      << "the binding never reached the card\n"
      << stack_.Daemon().Output();
  RawIpcClient client(0x5401);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
  ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  ASSERT_EQ(SlotList(client), (Slots{{kSlot0, 1}, {kSlot1, 0}}));

  Tokens().remove("held");
  // The binding may still end with the token bound, and its removal follow.
  RawIpcClient::Message note;
  do {
    ASSERT_TRUE(client.RecvMessage(&note)) << "no removal notice\n" << stack_.Daemon().Output();
    ASSERT_EQ(note.data, qvtest::U32(kSlot0));
  } while (note.head.ulCode == NOTIFY_TOKEN_INSERTED);
  EXPECT_EQ(note.head.ulCode, NOTIFY_TOKEN_REMOVED);
  EXPECT_EQ(SlotList(client), (Slots{{kSlot0, 0}, {kSlot1, 0}}));
  EXPECT_EQ(SlotFlags(client, kSlot0), kNoToken);
  EXPECT_EQ(Call(client, kSlot0, CMD_LOCK_TOKEN), CMDR_TOKEN_NOT_PRESENT);
}

}  // namespace
