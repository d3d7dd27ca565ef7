// Telling another process's writes from this one's by the daemon's change
// stamps.
#include <gtest/gtest.h>

#include "p11/token/token_change_tracker.h"

namespace {

using Writes = CTokenChangeTracker::Writes;

TEST(TokenChangeTracker, AFileChangedBeyondThisProcesssOwnWritesIsChanged) {
  CTokenChangeTracker tracker;
  const auto first = tracker.TakeStamp({9, 10, 20}, Writes{});
  EXPECT_TRUE(first.bNewBinding && first.bPublic && first.bPrivate) << "nothing is known before the first stamp";
  EXPECT_EQ(tracker.KnownGeneration(), 9u);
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
  tracker.TakeNoStamp();
  EXPECT_EQ(tracker.KnownGeneration(), 0u);
  const auto after = tracker.TakeStamp({10, 1, 22}, Writes{});
  EXPECT_FALSE(after.bNewBinding);
  EXPECT_TRUE(after.bPublic && after.bPrivate) << "what came between is not known";
}

}  // namespace
