// The IPC server's reading time: turns count in full, a hold of the daemon
// counts as one long turn.
#include <chrono>

#include <gtest/gtest.h>

#include "slotd/reading_clock.h"

namespace {

using std::chrono::milliseconds;

TEST(ReadingClock, CountsTurnsInFullAndAHoldAsOneLongTurn) {
  const ReadingClock::Clock::time_point start{};
  ReadingClock clock(start);
  const struct {
    int turnMs;
    uint64_t readingMs;
  } turns[] = {
      {0, 0},
      {ReadingClock::kRoundMs, ReadingClock::kRoundMs},
      {ReadingClock::kRoundMs, 2 * ReadingClock::kRoundMs},
      // The daemon was stopped for a minute.
      {60000, 2 * ReadingClock::kRoundMs + ReadingClock::kLongestTurnMs},
      {1, 2 * ReadingClock::kRoundMs + ReadingClock::kLongestTurnMs + 1},
  };
  auto now = start;
  for (const auto& turn : turns) {
    now += milliseconds(turn.turnMs);
    EXPECT_EQ(clock.Tick(now), turn.readingMs) << turn.turnMs;
  }
  // Turns shorter than a millisecond add up.
  const uint64_t before = clock.Millis();
  for (int i = 0; i < 10; ++i) clock.Tick(now += std::chrono::microseconds(300));
  EXPECT_EQ(clock.Millis(), before + 3);
}

}  // namespace
