// The C boundary of the driver: every entry of its function table and every
// exported function runs its body through GuardedEntry.
#pragma once

#include <utility>

#include "library_interfaces/tsp_interface.h"
#include "runtime/c_boundary.h"
#include "tsp/driver_log.h"

// Returns body(); an exception escaping it is logged once and answered with
// TSPR_DEVICE_ERROR. `function` names the entry in the log line.
template <typename Body>
TSP_RESULT GuardedEntry(const char* function, Body&& body) {
  return CatchAtCBoundary(kTspLogTag, function, TSPR_DEVICE_ERROR, std::forward<Body>(body));
}
