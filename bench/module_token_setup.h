// Tokens made ready for the benchmark through a module's own PKCS#11
// functions, as a user makes them: initialised, given a user PIN, and holding
// the objects the measured calls use (pkcs11_calls.h names them).
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "bench/rsa_key_numbers.h"

namespace qvbench {

// Initialises the token in `slot` (for CK_UNAVAILABLE_INFORMATION: in the
// first slot whose token is not initialised) with the SO PIN and the
// label. With a user PIN, the SO logs in and sets it; without, the module
// gives the token a user PIN of its own. An empty text on success, else what
// failed. Loads the module: call it in a process of its own.
std::string InitialiseToken(const std::string& modulePath, CK_SLOT_ID slot, const std::string& label,
                            const std::string& soPin, const std::string& userPin);

// Creates the data objects and the RSA private key as token objects with
// C_CreateObject in the token labelled `label`, logged in as the user. Same
// answer and process rule.
std::string CreateObjects(const std::string& modulePath, const std::string& label, const std::string& userPin,
                          const RsaKeyNumbers& key, int dataObjects);

}  // namespace qvbench
