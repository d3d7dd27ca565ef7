#pragma once

#include <chrono>
#include <cstdint>

// The time the IPC server has spent reading its FIFO: what it takes to tell
// a client that stopped sending from a daemon that was itself held (stopped,
// swapped out, starved of the processor). The server ticks it at every turn
// of its loop, and, until every message under reassembly has stalled,
// turns at least every kRoundMs; a turn that took longer than
// kLongestTurnMs was a hold of the daemon's own and counts as
// kLongestTurnMs.
class ReadingClock {
 public:
  using Clock = std::chrono::steady_clock;
  // The poll round of a server whose clock is being read.
  static constexpr int kRoundMs = 250;
  static constexpr int64_t kLongestTurnMs = 2 * kRoundMs;

  explicit ReadingClock(Clock::time_point start = Clock::now()) : m_LastTick(start) {}

  // Adds the time since the last tick, at most kLongestTurnMs; returns the
  // reading time in milliseconds.
  uint64_t Tick(Clock::time_point now = Clock::now()) {
    const int64_t turn = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastTick).count();
    if (turn >= kLongestTurnMs) {
      m_ulMillis += kLongestTurnMs;
      m_LastTick = now;
    } else if (turn > 0) {
      // What is left of a millisecond counts with the next turn.
      m_ulMillis += static_cast<uint64_t>(turn);
      m_LastTick += std::chrono::milliseconds(turn);
    }
    return m_ulMillis;
  }
  uint64_t Millis() const { return m_ulMillis; }

 private:
  Clock::time_point m_LastTick;
  uint64_t m_ulMillis = 0;
};
