// The driver's log site: one line at level error under the tag "TSP_KX31",
// through the driver's own logger instance. Never pass a secret.
#pragma once

inline constexpr char kTspLogTag[] = "TSP_KX31";

void TspLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
