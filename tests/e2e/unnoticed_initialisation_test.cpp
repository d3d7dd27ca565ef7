// Another process formats the token anew and no notice of it reaches a
// running process (a raw token access object relays none): the running
// process's next search reads what the token now holds, as a fresh process
// does, instead of failing on bytes it cannot follow.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/held_objects_fixture.h"

namespace {

using heldtest::HolderProcess;

class UnnoticedInitialisation : public heldtest::TwoTokens {
 protected:
  // Another process formats t1 anew, labelled as given, and tells no one:
  // its exit status (0 for a whole format).
  int FormatUnnoticed(const std::string& label) {
    const std::string soPin = kSOPin;
    return InOtherProcess([&soPin, &label](CTestSlot& slot, CCryptToken& token) {
      return InitialiseToken(slot, token, soPin, label);
    });
  }
};

TEST_F(UnnoticedInitialisation, TheNextSearchReadsTheTokenAsAFreshProcessDoes) {
  CheckAnswers();
  HolderProcess running;
  ASSERT_EQ(running.Started(), "ready");
  ASSERT_EQ(running("open s 0 user"), "CKR_OK");
  ASSERT_EQ(running("create s data d1 v1"), "CKR_OK");
  ASSERT_EQ(running("create s data p1 v2 private"), "CKR_OK");
  ASSERT_EQ(running("generate s k1"), "CKR_OK");
  ASSERT_EQ(running("find s h any"), "CKR_OK d1 k1 k1 p1");

  ASSERT_EQ(FormatUnnoticed("again"), 0);

  HolderProcess fresh;
  ASSERT_EQ(fresh.Started(), "ready");
  ASSERT_EQ(fresh("open f 0"), "CKR_OK");
  const std::string now = fresh("find f h any");
  EXPECT_EQ(now, "CKR_OK");
  EXPECT_EQ(running("find s h any"), now);
  EXPECT_EQ(running("create s data d2 v3"), "CKR_OK");
  EXPECT_EQ(running("find s h data"), "CKR_OK d2");
  EXPECT_EQ(fresh("find f h data"), "CKR_OK d2");
}

// The same with the format cut short by a card fault at one of its commands
// (an update's answer lost, a selection failing at its send): once the
// fault has cleared, the running process's search answers as a fresh
// process's does, whatever the cut left on the token.
TEST_F(UnnoticedInitialisation, ACutShortFormatIsReadAsAFreshProcessReadsIt) {
  CheckAnswers();
  HolderProcess running;
  ASSERT_EQ(running.Started(), "ready");
  ASSERT_EQ(running("open s 0"), "CKR_OK");
  for (const std::string cut : {"error:status:5@D6#1", "error:status:5@D6#2", "error:status:5@D6#4",
                                "error:status:5@D6#8", "error:send:5@A4#2", "error:send:5@A4#5"}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(running("create s data before v"), "CKR_OK");
    ASSERT_EQ(running("find s h data before"), "CKR_OK before");
    Hold("t1", cut);
    FormatUnnoticed("cut");
    LetGo("t1");
    HolderProcess fresh;
    ASSERT_EQ(fresh.Started(), "ready");
    EXPECT_EQ(running("find s h any"), fresh("open f 0") == "CKR_OK" ? fresh("find f h any") : "no session");
    // A whole format, also unnoticed, for the next cut.
    ASSERT_EQ(FormatUnnoticed("again"), 0);
  }
}

// The running process reads the new contents with a card that fails one
// read of them, each read in turn: its search answers the device error or
// what a fresh process lists, never a listing the failed read cut short;
// once the fault has cleared, its next search lists what a fresh one does.
// The format set the user PIN anew, which the daemon's count of PIN-setting
// commands shows though no notice came: the running process's login ends
// before its PIN goes to the card again, and it lists the public objects.
TEST_F(UnnoticedInitialisation, AReadTheCardFailsWhileTheNewContentsAreReadIsNoListing) {
  CheckAnswers();
  HolderProcess running;
  ASSERT_EQ(running.Started(), "ready");
  ASSERT_EQ(running("open s 0 user"), "CKR_OK");
  bool bFaultMet = true;
  for (int read = 1; bFaultMet; ++read) {
    const std::string cut = "error:send:5@A4#" + std::to_string(read);
    SCOPED_TRACE(cut);
    ASSERT_EQ(FormatUnnoticed("again"), 0);
    const std::string made = std::to_string(read);
    {
      HolderProcess maker;
      ASSERT_EQ(maker.Started(), "ready");
      ASSERT_EQ(maker("open m 0 user"), "CKR_OK");
      ASSERT_EQ(maker("create m data d" + made + " v"), "CKR_OK");
      ASSERT_EQ(maker("create m data p" + made + " v private"), "CKR_OK");
    }
    const std::string listing = "CKR_OK d" + made;
    Hold("t1", cut);
    const std::string during = running("find s h any");
    bFaultMet = Tokens().read("t1").faults.empty();
    LetGo("t1");
    // A label the card failed to give after the search is that read's own
    // answer.
    if (during != "CKR_DEVICE_ERROR") {
      EXPECT_TRUE(during == listing || during == "CKR_OK unreadable:CKR_DEVICE_ERROR") << during;
    }
    EXPECT_EQ(running("find s h any"), listing);
    EXPECT_EQ(running("info s"), "CKR_OK public") << "the login the format's PIN ended";
    HolderProcess fresh;
    ASSERT_EQ(fresh.Started(), "ready");
    ASSERT_EQ(fresh("open f 0"), "CKR_OK");
    EXPECT_EQ(fresh("find f h any"), listing);
  }
}

}  // namespace
