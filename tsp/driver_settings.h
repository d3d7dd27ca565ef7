// Process-wide settings of the driver library: the environment root that the
// daemon hands over with TSPSetEnvRoot, and the bounds of the USB transport,
// read from "conf/tsp_kx31.cfg" under that root when it is handed over.
#pragma once

#include <stdint.h>

#include <string>

namespace tsp {

// Installation root used when the daemon gives none.
inline constexpr const char kDefaultEnvRoot[] = "/usr/local/okyra_qv";

struct TransportLimits {
  // Total time a command may keep the token busy (on-card key generation is
  // slow); "BUSY_TIMEOUT_MS" in the settings file.
  uint32_t busyTimeoutMs = 120000;
  // GET RESPONSE commands that may follow one command when the token keeps
  // answering 61xx; "GET_RESPONSE_CHAIN_MAX" in the settings file.
  uint32_t getResponseChainMax = 8;
  // Pause before a transfer that failed with -6 is repeated.
  uint32_t retryPauseMs = 50;
};

// Sets the environment root and reads the settings file under it; settings
// it does not name keep their defaults.
void SetEnvRoot(const std::string& root);
std::string GetEnvRoot();
// The root the driver's own files live under: the environment root, or the
// built-in default when it is empty.
std::string GetInstallRoot();

TransportLimits GetTransportLimits();
void SetTransportLimits(const TransportLimits& limits);

}  // namespace tsp
