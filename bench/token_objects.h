// The objects a benchmark finds and signs with on a virtual token, put there
// through the module's object layer as the module's slot saves the objects
// it creates: public data objects, and an RSA private key whose numbers go to
// one of the token's key slots (it signs on the token).
#pragma once

#include <cstdint>
#include <string>

#include "bench/rsa_key_numbers.h"

namespace qvbench {

// Labels of the objects made.
constexpr const char* kDataLabelPrefix = "bench-data-";
constexpr const char* kTokenKeyLabel = "bench-rsa";

// Puts `dataObjects` data objects and the key on the initialised token in
// `slotId`, logged in with the user PIN, through the daemon the IPC settings
// of the environment name. Runs the module's client, slot manager and
// notification receiver in this process: call it in a process of its own
// that loads no module. An empty text on success, else what failed.
std::string PutObjectsOnToken(uint32_t slotId, const std::string& userPin, const RsaKeyNumbers& key,
                              int dataObjects);

}  // namespace qvbench
