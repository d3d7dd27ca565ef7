// Telling another process's writes from this one's by the daemon's change
// stamps.
#include <gtest/gtest.h>

#include "p11/token/token_change_tracker.h"

namespace {

using Writes = CTokenChangeTracker::Writes;

// One tracker takes all stamps in order, and each case is judged against the stamp before it.
TEST(TokenChangeTracker, AFileChangedBeyondThisProcesssOwnWritesIsChanged) {
  CTokenChangeTracker tracker;
  const auto first = tracker.TakeStamp({9, 10, 20}, Writes{});
  EXPECT_TRUE(first.bNewBinding && first.bPublic && first.bPrivate) << "nothing is known before the first stamp";
  EXPECT_EQ(tracker.KnownGeneration(), 9u);
  // The changes must equal the sent writes. Public 10→13 with 3 sent is unchanged. 13→15 with 1
  // sent is changed. Private 21→22 with 2 sent is also changed, since fewer writes count too. The
  // wrap rows are of the same generation 10: 15→0xFFFFFFFF is 0xFFFFFFF0, and 0xFFFFFFFF→1 is 2.
  const struct Case {
    const char* what;
    TOKEN_CHANGE_STAMP stamp;
    Writes sent;
    bool bNewBinding, bPublic, bPrivate;
  } cases[] = {
      {"nothing written", {9, 10, 20}, {0, 0}, false, false, false},
      {"only this process's writes", {9, 13, 21}, {3, 1}, false, false, false},
      {"one write more on the public file", {9, 15, 21}, {1, 0}, false, true, false},
      {"one write fewer than sent", {9, 15, 22}, {0, 2}, false, false, true},
      {"another binding", {10, 15, 22}, {0, 0}, true, true, true},
      {"counts that wrap", {10, 0xFFFFFFFF, 22}, {0xFFFFFFF0, 0}, false, false, false},
      {"and go on from 0", {10, 1, 22}, {2, 0}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto changes = tracker.TakeStamp(c.stamp, c.sent);
    EXPECT_EQ(changes.bNewBinding, c.bNewBinding);
    EXPECT_EQ(changes.bPublic, c.bPublic);
    EXPECT_EQ(changes.bPrivate, c.bPrivate);
  }
  // After TakeNoStamp, generation 10 is not reported as a new binding, yet both files count as
  // changed.
  tracker.TakeNoStamp();
  EXPECT_EQ(tracker.KnownGeneration(), 0u);
  const auto after = tracker.TakeStamp({10, 1, 22}, Writes{});
  EXPECT_FALSE(after.bNewBinding);
  EXPECT_TRUE(after.bPublic && after.bPrivate) << "what came between is not known";
}

// Only these four counts are set; all others stay zero.
TOKEN_STATE_COUNTS Counts(uint32_t ulState, uint32_t ulUser, uint32_t ulSO, uint32_t ulSlot3) {
  TOKEN_STATE_COUNTS counts{};
  counts.ulLabelOrPinState = ulState;
  counts.ulUserPinChanges = ulUser;
  counts.ulSOPinChanges = ulSO;
  counts.ulKeySlotChanges[3] = ulSlot3;
  return counts;
}

// The token state's counts tell another's command from this process's own
// only between two stamps of one binding that both carried them; at the
// first stamp of a new binding, whose counts start at 0, any PIN set counts.
TEST(TokenChangeTracker, TheStateCountsTellAnothersCommandFromThisProcesssOwn) {
  CTokenChangeTracker tracker;
  const TOKEN_STATE_COUNTS first = Counts(5, 1, 0, 2);
  // Nothing precedes this stamp, so there is no comparison. Its user-PIN count of 1 against 0 sent
  // is still reported.
  const auto fresh = tracker.TakeStamp({9, 0, 0}, Writes{}, &first);
  EXPECT_FALSE(fresh.bStateCompared);
  EXPECT_TRUE(fresh.bUserPin) << "a user PIN set in this binding before the first look";
  EXPECT_FALSE(fresh.bSOPin);
  EXPECT_TRUE(tracker.StateKnown());
  // Own commands: state 5→6 and slot 3 2→3 each with 1 sent, so nothing is reported. The SO row
  // moves state 7→8 too. Slot 3 3→5 with 1 sent sets bit 3, which is 8. Generations 10 and 11
  // compare PIN counts straight against what was sent.
  const struct Case {
    const char* what;
    uint64_t ullGeneration;
    bool bCounts;
    TOKEN_STATE_COUNTS counts, sent;
    bool bCompared, bState, bUserPin, bSOPin;
    uint32_t ulKeySlots;
  } cases[] = {
      {"nothing", 9, true, Counts(5, 1, 0, 2), {}, true, false, false, false, 0},
      {"this process's own VERIFY and key write", 9, true, Counts(6, 1, 0, 3), Counts(1, 0, 0, 1), true, false, false,
       false, 0},
      {"another's VERIFY", 9, true, Counts(7, 1, 0, 3), {}, true, true, false, false, 0},
      {"another's SO PIN change", 9, true, Counts(8, 1, 1, 3), {}, true, true, false, true, 0},
      {"another's key write beside this process's own", 9, true, Counts(8, 1, 1, 5), Counts(0, 0, 0, 1), true, false,
       false, false, 1u << 3},
      {"a stamp without counts", 9, false, {}, {}, false, false, false, false, 0},
      {"counts after one without", 9, true, Counts(9, 2, 1, 5), {}, false, false, false, false, 0},
      {"a new binding, no PIN set in it", 10, true, Counts(3, 0, 0, 0), {}, false, false, false, false, 0},
      {"a new binding, this process's own user PIN set in it", 11, true, Counts(1, 1, 0, 0), Counts(1, 1, 0, 0),
       false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto changes = tracker.TakeStamp({c.ullGeneration, 0, 0}, Writes{}, c.bCounts ? &c.counts : nullptr, c.sent);
    EXPECT_EQ(changes.bStateCompared, c.bCompared);
    EXPECT_EQ(changes.bLabelOrPinState, c.bState);
    EXPECT_EQ(changes.bUserPin, c.bUserPin);
    EXPECT_EQ(changes.bSOPin, c.bSOPin);
    EXPECT_EQ(changes.ulKeySlots, c.ulKeySlots);
    // Whether counts are known follows only the latest stamp.
    EXPECT_EQ(tracker.StateKnown(), c.bCounts);
  }
}

}  // namespace
