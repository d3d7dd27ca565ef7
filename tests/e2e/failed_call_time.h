// How long a call that failed took, as its failure message tells it. A call
// is never judged by its time alone: on a loaded machine any call may take
// seconds. A request the daemon lost, though, costs its call the module's
// whole reply time-out before the call fails, and the message says so.
#pragma once

#include <chrono>
#include <string>

#include "p11/client/commander.h"

namespace qvtest {

// " after N ms", with " (the whole reply time-out of M ms: a reply that
// never came)" when the call waited that long.
inline std::string FailedCallTime(std::chrono::milliseconds took) {
  const std::chrono::milliseconds timeout = qvCCommander::GetReplyTimeout();
  std::string told = " after " + std::to_string(took.count()) + " ms";
  if (took >= timeout)
    told += " (the whole reply time-out of " + std::to_string(timeout.count()) + " ms: a reply that never came)";
  return told;
}

}  // namespace qvtest
