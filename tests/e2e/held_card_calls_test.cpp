// While one token's card holds a command (vtoken's "busy:hold") for as long
// as the test lets it, what needs no card or another token's answers: a new
// process's C_Initialize and slot list, every slot's information, the other
// token's slot events and every call on it. What needs the held token
// answers once its card lets go. The card still holding when the answers
// came shows that none of them waited for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/held_objects_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/thread_state.h"

namespace {

using heldtest::Code;
using heldtest::HolderProcess;
using heldtest::Slot;

// A holder that also asks what needs no session: "slots" (C_GetSlotList of
// the slots with a token: their count), "slotinfo N" ("present" or
// "absent") and "tokeninfo N" (the label).
class SlotAsker : public heldtest::Holder {
 public:
  std::string Do(const std::string& line) override {
    const std::vector<std::string> w = heldtest::Words(line);
    if (w.size() == 1 && w[0] == "slots") {
      CK_ULONG count = 0;
      const CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
      return rv != CKR_OK ? Code(rv) : Code(rv) + " " + std::to_string(count);
    }
    if (w.size() == 2 && w[0] == "slotinfo") {
      CK_SLOT_INFO info;
      const CK_RV rv = C_GetSlotInfo(Slot(std::stoi(w[1])), &info);
      if (rv != CKR_OK) return Code(rv);
      return Code(rv) + ((info.flags & CKF_TOKEN_PRESENT) != 0 ? " present" : " absent");
    }
    if (w.size() == 2 && w[0] == "tokeninfo") {
      CK_TOKEN_INFO info;
      const CK_RV rv = C_GetTokenInfo(Slot(std::stoi(w[1])), &info);
      if (rv != CKR_OK) return Code(rv);
      std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
      label.erase(label.find_last_not_of(' ') + 1);
      return Code(rv) + " " + label;
    }
    return heldtest::Holder::Do(line);
  }
};

std::unique_ptr<heldtest::Holder> MakeAsker() { return std::make_unique<SlotAsker>(); }

class HeldCardCalls : public heldtest::TwoTokens {
 protected:

  // Everything a process asks of the slots and of t2, each answered while
  // t1's card holds.
  void ExpectAnswersBesideTheHeldCard(HolderProcess& process, const std::string& label) {
    EXPECT_EQ(process("slots"), "CKR_OK 2");
    EXPECT_EQ(process("slotinfo 0"), "CKR_OK present");
    EXPECT_EQ(process("slotinfo 1"), "CKR_OK present");
    EXPECT_EQ(process("tokeninfo 1"), "CKR_OK t2");
    EXPECT_EQ(process("open s2 1 user"), "CKR_OK");
    EXPECT_EQ(process("create s2 data " + label + " v"), "CKR_OK");
    EXPECT_EQ(process("find s2 h data " + label), "CKR_OK " + label);
    EXPECT_TRUE(CardHolds("t1")) << "the card let go before the answers came";
  }
};

// The label of t1 read by a process of its own: 0 when it reads "t1".
int ReadsT1() {
  SlotAsker asker;
  const bool bRead = C_Initialize(nullptr) == CKR_OK && asker.Do("tokeninfo 0") == "CKR_OK t1";
  return C_Finalize(nullptr) == CKR_OK && bRead ? 0 : 1;
}

// Another process's key-pair generation held by t1's card: a process that
// starts meanwhile, and one that ran before, get every answer that does not
// need t1, and hear of t2 going out and coming back; the generation and a
// call on t1 answer once the card lets go.
TEST_F(HeldCardCalls, AnotherProcessesCommandHeldByOneCardHoldsNoCallThatDoesNotNeedIt) {
  CheckAnswers();
  HolderProcess before(MakeAsker);
  ASSERT_EQ(before.Started(), "ready");
  ASSERT_EQ(before("open s1 0"), "CKR_OK");

  Hold("t1", "busy:hold@46#1");
  qvtest::ChildProcess generator([] {
    heldtest::Holder holder;
    const bool bMade = C_Initialize(nullptr) == CKR_OK && holder.Do("open g 0 user") == "CKR_OK" &&
                       holder.Do("generate g k") == "CKR_OK";
    return C_Finalize(nullptr) == CKR_OK && bMade ? 0 : 1;
  });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardHolds("t1"); })) << "the generation never reached the card";

  HolderProcess newcomer(MakeAsker);
  ASSERT_EQ(newcomer.Started(), "ready") << "C_Initialize waited for the held card";
  ExpectAnswersBesideTheHeldCard(newcomer, "new");
  ExpectAnswersBesideTheHeldCard(before, "old");
  qvtest::ChildProcess onT1(ReadsT1);

  Tokens().remove("t2");
  EXPECT_EQ(before("await 1"), "slot1");
  EXPECT_EQ(before("slotinfo 1"), "CKR_OK absent");
  Tokens().insert("t2");
  EXPECT_EQ(before("await 1"), "slot1");
  EXPECT_EQ(before("rejoin 1"), "CKR_OK");
  EXPECT_TRUE(CardHolds("t1")) << "the card let go before the events came";
  EXPECT_FALSE(onT1.Ended()) << "a call on t1 answered while its card held";

  LetGo("t1");
  EXPECT_EQ(generator.Wait(), 0) << "the generation did not answer CKR_OK";
  EXPECT_EQ(onT1.Wait(), 0) << "t1's label was not read once its card let go";
  EXPECT_EQ(newcomer("tokeninfo 0"), "CKR_OK t1");
}

// A daemon started while t1's card holds the first read of its binding: a
// C_Initialize begun as it starts finds it, and everything beside t1
// answers, t2 bound meanwhile; t1 answers once its card lets go.
TEST_F(HeldCardCalls, AProcessStartedWithTheDaemonFindsItWhileACardHoldsItsBinding) {
  CheckAnswers();
  Kill();
  Hold("t1", "busy:hold@B0#1");
  stack_.Daemon().Start();
  HolderProcess newcomer(MakeAsker);
  ASSERT_EQ(newcomer.Started(), "ready") << "C_Initialize did not find the starting daemon";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardHolds("t1"); }, qvtest::kWorkDeadline))
      << "the binding never reached the card";
  ExpectAnswersBesideTheHeldCard(newcomer, "new");

  LetGo("t1");
  EXPECT_EQ(newcomer("tokeninfo 0"), "CKR_OK t1");
  EXPECT_EQ(newcomer("open s1 0 user"), "CKR_OK");
}

}  // namespace
