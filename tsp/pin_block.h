// PIN blocks and the PIN status words of VERIFY and CHANGE REFERENCE DATA.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "library_interfaces/tsp_interface.h"

enum : size_t { PIN_BLOCK_LEN = 16 };

// Card key ids of the two PINs.
enum : uint8_t {
  PIN_KID_USER = 0,
  PIN_KID_SO = 1,
};

// The PIN block the token stores and compares: the MD5 digest of exactly the
// PIN's bytes, every 0xFF byte replaced by 0xFE. False, with block as it was,
// when MD5 is unavailable.
bool MakePinBlock(const uint8_t* pin, size_t pinLen, uint8_t block[PIN_BLOCK_LEN]);

// Applies the status word of a VERIFY (change = false) or CHANGE REFERENCE
// DATA (change = true) of the PIN with card key id kid to the tries left and
// the PKCS#11 PIN flags in info; sets the dirty bit where a counter changes.
// The card's verdicts on the PIN are 9000 (0), 63Cx (20 TSPR_PIN_INCORRECT,
// 21 TSPR_PIN_LOCKED for 63C0) and 6983 (21). Any other status word, a
// failed exchange's 0000 included, is no verdict: 5 (TSPR_DEVICE_ERROR),
// with info as it was.
TSP_RESULT ApplyPinStatus(_TSP_PIN_INFO& info, uint8_t kid, bool change, uint16_t sw);
