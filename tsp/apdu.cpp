/*
 * Serialises a short-form command APDU: the four header bytes, then Le alone when there is no
 * data, or else Lc, the data, and Le when it is nonzero.
 */
#include "tsp/apdu.h"

#include <cstring>

uint16_t SerializePlainApdu(const APDU& apdu, uint8_t* out) {
  out[0] = apdu.CLA;
  out[1] = apdu.INS;
  out[2] = apdu.P1;
  out[3] = apdu.P2;
  if (apdu.Lc == 0) {
    out[4] = apdu.Le;  // 00 for case 1
    return 5;
  }
  out[4] = apdu.Lc;
  std::memcpy(out + 5, apdu.data.Data(), apdu.Lc);
  uint16_t len = uint16_t(5 + apdu.Lc);
  if (apdu.Le != 0) out[len++] = apdu.Le;
  return len;
}
