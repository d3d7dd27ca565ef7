// Secure messaging: commands whose data travel enciphered and/or under a
// 4-byte MAC keyed with a secret the token shares, chained from a fresh
// challenge of the token.
#pragma once

#include <stdint.h>

#include "tsp/apdu.h"

enum : uint8_t {
  SM_PLAIN = 0,        // plain serialisation
  SM_MAC = 1,          // header, plain data, MAC
  SM_ENC_MAC = 2,      // header, cryptogram of Lc and data, MAC (WRITE KEY)
  SM_ISO_MAC = 3,      // ISO data objects: not built, refused
  SM_ISO_ENC_MAC = 4,  // ISO data objects: not built, refused
};

enum : int {
  SM_KEY_DES = 8,
  SM_KEY_3DES = 16,
  SM_CHALLENGE = 8,
};

// Whether a record can be built in this mode with a key of this length,
// checked before the challenge is fetched from the token: mode 1 or 2, a key
// of 8 or 16 bytes, and an Lc that keeps L within one byte and the padded
// data within the cipher's and the MAC's limits.
bool SecureMessagingFits(const APDU& apdu, uint8_t mode, int keyLen);

// Builds a mode-1 or mode-2 command into out (APDU_COMMAND_BUFFER bytes)
// with the token's challenge as the MAC's initial value. Le is never sent.
// Returns the number of bytes to send, 0 when it cannot be built.
uint16_t BuildSecureCommand(const APDU& apdu, uint8_t mode, const uint8_t* key, int keyLen,
                            const uint8_t challenge[SM_CHALLENGE], uint8_t* out);
