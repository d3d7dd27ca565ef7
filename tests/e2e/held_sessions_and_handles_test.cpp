// Sessions and object handles a module process holds while the token under
// them changes without it, each module process a forked child the test drives
// line by line:
//  - a public session on the first reader's slot and a handle to the first
//    token's data object, across a daemon kill and restart that gives the
//    slot the second token (the first taken out and put back while the old
//    daemon ran, so that it comes after the second in device order; or both
//    taken out while no daemon ran and the second put back first, or alone):
//    the first call that needs the token answers CKR_DEVICE_REMOVED, the
//    session is gone after it, the handle never reads nor destroys the
//    second token's object, a process waiting for slot events hears of the
//    slot, and a new session sees the second token as a fresh process does;
//    with no token moved, the session and the handle go on (the waiter
//    hears of every slot that holds a token, as after any restart);
//  - a handle to a data object another process destroyed, making another in
//    its place (in the same index file): reading or destroying through it
//    answers CKR_OBJECT_HANDLE_INVALID and leaves the new object be, which a
//    search finds under a new handle; a handle to an object another process
//    relabelled reads the new label;
//  - a handle to an RSA private key another process destroyed, generating
//    another in its key slot: C_SignInit answers CKR_KEY_HANDLE_INVALID, a
//    signature begun before answers CKR_FUNCTION_FAILED, and no signature the
//    new key's public half verifies comes out of it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "p11/api/tests/object_descriptions.h"
#include "p11/objects/tests/test_key_material.h"
#include "tests/e2e/held_objects_fixture.h"
#include "vtoken/card_image.h"
#include "vtoken/token_directory.h"

namespace {

using heldtest::HolderProcess;
using heldtest::KeySlotOf;
using heldtest::ModulusIn;
using heldtest::Summary;

constexpr CK_SLOT_ID kFirstSlot = qvtest::TokenStack::kSlot0;

// What a fresh process finds on the slot: the class and label of each object.
std::string FreshKeys(CK_SLOT_ID slot, const std::string& pin = "") {
  std::string keys;
  for (const auto& [key, description] : qvtest::FreshDescriptions(slot, pin)) keys += (keys.empty() ? "" : ", ") + key;
  return keys;
}

// ------------------------------------------- a restart that moves the tokens

enum class Moves {
  kNone,                // the daemon restarts, nothing else
  kFirstPulledRunning,  // t1 out and back in while the old daemon runs
  kSecondBackAlone,     // both out while no daemon runs, t2 back in alone
  kSecondBackFirst,     // both out while no daemon runs, t2 back in, then t1
};

struct RestartRow {
  const char* name;
  Moves moves;
  // The first call on the held session after the restart that needs the
  // token, a command of the holder, and what it answers with t1 still there.
  const char* firstCall;
  const char* answerWithT1;
};

const RestartRow kRestartRows[] = {
    {"FirstTokenBackWhileTheDaemonRan_Search", Moves::kFirstPulledRunning, "find old - data", "CKR_OK t1-data"},
    {"FirstTokenBackWhileTheDaemonRan_Destroy", Moves::kFirstPulledRunning, "destroy old d", "CKR_OK"},
    {"SecondTokenBackAloneWhileNoDaemonRan_Read", Moves::kSecondBackAlone, "read old d", "CKR_OK t1-data t1-value"},
    {"SecondTokenBackFirstWhileNoDaemonRan_Create", Moves::kSecondBackFirst, "create old data made made-value",
     "CKR_OK"},
    {"NoTokenMoves_Read", Moves::kNone, "read old d", "CKR_OK t1-data t1-value"},
};

void PrintTo(const RestartRow& row, std::ostream* out) { *out << row.name; }

class HeldAcrossARestart : public heldtest::TwoTokens, public ::testing::WithParamInterface<RestartRow> {};

TEST_P(HeldAcrossARestart, TheSessionAndHandleAnswerForTheTokenTheyWereOpenedOn) {
  const RestartRow& row = GetParam();
  CheckAnswers();
  {
    HolderProcess maker;
    ASSERT_EQ(maker.Started(), "ready");
    ASSERT_EQ(maker("open s 0"), "CKR_OK");
    ASSERT_EQ(maker("create s data t1-data t1-value"), "CKR_OK");
    ASSERT_EQ(maker("open u 1"), "CKR_OK");
    ASSERT_EQ(maker("create u data t2-data t2-value"), "CKR_OK");
  }
  if (row.moves == Moves::kFirstPulledRunning) {
    ASSERT_NO_FATAL_FAILURE(PullAndPutBack("t1", 0));
  }

  HolderProcess holder, waiter;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(waiter.Started(), "ready");
  ASSERT_EQ(holder("open old 0"), "CKR_OK");
  ASSERT_EQ(holder("find old d data"), "CKR_OK t1-data");
  ASSERT_EQ(holder("read old d"), "CKR_OK t1-data t1-value");
  ASSERT_EQ(waiter("events"), "CKR_NO_EVENT");

  Kill();
  vtoken::TokenDirectory tokens = Tokens();
  if (row.moves == Moves::kSecondBackAlone || row.moves == Moves::kSecondBackFirst) {
    tokens.remove("t1");
    tokens.remove("t2");
    tokens.insert("t2");
    if (row.moves == Moves::kSecondBackFirst) tokens.insert("t1");
  }
  ASSERT_NO_FATAL_FAILURE(Restart(true, row.moves != Moves::kSecondBackAlone));
  ASSERT_EQ(holder("rejoin 0"), "CKR_OK");

  if (row.moves == Moves::kNone) {
    EXPECT_EQ(holder(row.firstCall), row.answerWithT1);
    EXPECT_EQ(holder("find old - data"), "CKR_OK t1-data");
    EXPECT_EQ(holder("info old"), "CKR_OK public");
    // Only the card could show either token is the one before the restart:
    // every slot holding a token is told.
    EXPECT_EQ(waiter("await 0"), "slot0");
    EXPECT_EQ(waiter("await 1"), "slot1");
    return;
  }
  ASSERT_EQ(FreshKeys(kFirstSlot), "class 0x0 t2-data") << "the restart did not give the first slot t2";

  EXPECT_EQ(holder(row.firstCall), "CKR_DEVICE_REMOVED") << row.firstCall << " on the session opened on t1";
  EXPECT_EQ(holder("info old"), "CKR_SESSION_HANDLE_INVALID");
  EXPECT_EQ(holder("read old d"), "CKR_SESSION_HANDLE_INVALID");
  EXPECT_EQ(holder("open new 0"), "CKR_OK");
  EXPECT_EQ(holder("read new d"), "CKR_OBJECT_HANDLE_INVALID") << "the handle to t1's object, on t2";
  EXPECT_EQ(holder("destroy new d"), "CKR_OBJECT_HANDLE_INVALID") << "the handle to t1's object, on t2";
  EXPECT_EQ(waiter("await 0"), "slot0") << "the waiter heard of the first slot";

  EXPECT_EQ(FreshKeys(kFirstSlot), "class 0x0 t2-data") << "t2's objects afterwards";
  EXPECT_EQ(holder("describe new"), Summary(qvtest::FreshDescriptions(kFirstSlot, "")))
      << "the new session sees t2 as a fresh process does";
  if (row.moves == Moves::kSecondBackFirst) {
    EXPECT_EQ(FreshKeys(qvtest::TokenStack::kSlot0 + 1), "class 0x0 t1-data") << "t1's objects afterwards";
  }
  EXPECT_EQ(holder("find new - data"), "CKR_OK t2-data");
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldAcrossARestart, ::testing::ValuesIn(kRestartRows),
                         [](const ::testing::TestParamInfo<RestartRow>& row) { return std::string(row.param.name); });

// ------------------------------------- objects another process made anew

class HeldOnOneToken : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    CheckAnswers();
    ASSERT_TRUE(StartWithInitialisedToken("held")) << stack_.Daemon().Output();
  }
  // The image of StartWithToken's token.
  vtoken::CardImage Image() { return vtoken::TokenDirectory(stack_.TokenDir()).read("first"); }
};

struct RemadeRow {
  const char* name;
  bool bPrivate;      // private data objects, the processes logged in
  bool bRelabelled;   // the other process only relabels the object
  bool bDestroyFirst;  // the holder's first call on the old handle destroys
};

const RemadeRow kRemadeRows[] = {
    {"PublicRemade_ReadFirst", false, false, false},   {"PublicRemade_DestroyFirst", false, false, true},
    {"PrivateRemade_ReadFirst", true, false, false},   {"PrivateRemade_DestroyFirst", true, false, true},
    {"PublicRelabelled", false, true, false},          {"PrivateRelabelled", true, true, false},
};

void PrintTo(const RemadeRow& row, std::ostream* out) { *out << row.name; }

class HeldDataObject : public HeldOnOneToken, public ::testing::WithParamInterface<RemadeRow> {};

TEST_P(HeldDataObject, AnswersForItsOwnObjectOrThatItIsGone) {
  const RemadeRow& row = GetParam();
  const std::string login = row.bPrivate ? " user" : "";
  const std::string pin = row.bPrivate ? heldtest::kPin : "";
  const std::string kind = row.bPrivate ? " private" : "";
  HolderProcess holder;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(holder("open s 0" + login), "CKR_OK");
  ASSERT_EQ(holder("create s data d1 d1-value" + kind), "CKR_OK");
  ASSERT_EQ(holder("find s d data"), "CKR_OK d1");
  ASSERT_EQ(holder("read s d"), "CKR_OK d1 d1-value");
  {
    HolderProcess other;
    ASSERT_EQ(other.Started(), "ready");
    ASSERT_EQ(other("open s 0" + login), "CKR_OK");
    ASSERT_EQ(other("find s d data d1"), "CKR_OK d1");
    if (row.bRelabelled) {
      ASSERT_EQ(other("set s d d1-renamed"), "CKR_OK");
    } else {
      ASSERT_EQ(other("destroy s d"), "CKR_OK");
      ASSERT_EQ(other("create s data d2 d2-value" + kind), "CKR_OK");
    }
  }
  if (row.bRelabelled) {
    ASSERT_EQ(FreshKeys(kFirstSlot, pin), "class 0x0 d1-renamed");
    EXPECT_EQ(holder("read s d"), "CKR_OK d1-renamed d1-value");
    EXPECT_EQ(holder("find s e data"), "CKR_OK d1-renamed");
    EXPECT_EQ(holder("same d e"), "same");
    return;
  }
  ASSERT_EQ(FreshKeys(kFirstSlot, pin), "class 0x0 d2") << "the other process did not leave d2 alone";

  if (row.bDestroyFirst) {
    EXPECT_EQ(holder("destroy s d"), "CKR_OBJECT_HANDLE_INVALID");
    EXPECT_EQ(holder("read s d"), "CKR_OBJECT_HANDLE_INVALID");
  } else {
    EXPECT_EQ(holder("read s d"), "CKR_OBJECT_HANDLE_INVALID");
    EXPECT_EQ(holder("destroy s d"), "CKR_OBJECT_HANDLE_INVALID");
  }
  EXPECT_EQ(FreshKeys(kFirstSlot, pin), "class 0x0 d2") << "d2 after the holder's calls on the old handle";
  EXPECT_EQ(holder("find s e data"), "CKR_OK d2");
  EXPECT_EQ(holder("same d e"), "different") << "d2 found under the old handle";
  EXPECT_EQ(holder("read s e"), "CKR_OK d2 d2-value");
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldDataObject, ::testing::ValuesIn(kRemadeRows),
                         [](const ::testing::TestParamInfo<RemadeRow>& row) { return std::string(row.param.name); });

// ------------------------------------------------ a key slot used again

class HeldKey : public HeldOnOneToken, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldKey, AnswersThatItsKeyIsGoneAndNeverSignsWithTheKeyInItsSlot) {
  const bool bSigningBefore = GetParam();
  HolderProcess holder;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(holder("open s 0 user"), "CKR_OK");
  ASSERT_EQ(holder("generate s k1"), "CKR_OK");
  const std::string k1 = ModulusIn(holder("read s k1.pub"));
  const int slot = KeySlotOf(Image(), k1);
  ASSERT_GE(slot, 0) << "k1 is in no key slot";
  if (bSigningBefore) {
    ASSERT_EQ(holder("signinit s k1"), "CKR_OK");
  }
  {
    HolderProcess other;
    ASSERT_EQ(other.Started(), "ready");
    ASSERT_EQ(other("open s 0 user"), "CKR_OK");
    ASSERT_EQ(other("find s p priv k1"), "CKR_OK k1");
    ASSERT_EQ(other("find s q pub k1"), "CKR_OK k1");
    ASSERT_EQ(other("destroy s p"), "CKR_OK");
    ASSERT_EQ(other("destroy s q"), "CKR_OK");
    ASSERT_EQ(other("generate s k2"), "CKR_OK");
    const std::string k2 = ModulusIn(other("read s k2.pub"));
    ASSERT_EQ(KeySlotOf(Image(), k2), slot) << "k2 did not take k1's key slot";
  }
  ASSERT_EQ(FreshKeys(kFirstSlot, heldtest::kPin), "class 0x2 k2, class 0x3 k2");
  // The public half of k2, through a session of its own.
  ASSERT_EQ(holder("open t 0 user"), "CKR_OK");
  ASSERT_EQ(holder("find t k2.pub pub k2"), "CKR_OK k2");

  if (bSigningBefore) {
    EXPECT_EQ(holder("sign s k2.pub"), "CKR_FUNCTION_FAILED") << "the signature begun with k1";
  }
  const std::string init = holder("signinit s k1");
  EXPECT_EQ(init, "CKR_KEY_HANDLE_INVALID");
  if (init == "CKR_OK") {
    EXPECT_EQ(holder("sign s k2.pub"), "CKR_OK verifies not") << "k1's handle signs with k2";
  }
  EXPECT_EQ(holder("read s k1"), "CKR_OBJECT_HANDLE_INVALID");
  EXPECT_EQ(holder("read s k1.pub"), "CKR_OBJECT_HANDLE_INVALID");
  EXPECT_EQ(holder("find s k priv"), "CKR_OK k2");
  EXPECT_EQ(holder("same k k1"), "different") << "k2 found under k1's handle";
  EXPECT_EQ(holder("signinit s k"), "CKR_OK");
  EXPECT_EQ(holder("sign s k2.pub"), "CKR_OK verifies") << "k2 signs through its new handle";
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldKey, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& row) {
  return std::string(row.param ? "SignatureBegunBefore" : "NoSignatureBegun");
});

}  // namespace
