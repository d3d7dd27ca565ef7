/*
 * Splits a short-form command into header, data and Le by its length alone, refusing any size that
 * fits none of the four cases.
 */
#include "vtoken/apdu.h"

namespace vtoken {

std::optional<CommandApdu> parse_command(const uint8_t* bytes, size_t size) {
  if (size < 4) return std::nullopt;
  CommandApdu apdu;
  apdu.cla = bytes[0];
  apdu.ins = bytes[1];
  apdu.p1 = bytes[2];
  apdu.p2 = bytes[3];
  if (size == 4) return apdu;
  unsigned p3 = bytes[4];
  if (size == 5) {
    apdu.le = p3 ? p3 : 256;
    return apdu;
  }
  // With P3 03, only 8 or 9 bytes pass.
  if (p3 == 0 || (size != 5 + p3 && size != 6 + p3)) return std::nullopt;
  apdu.data.assign(bytes + 5, bytes + 5 + p3);
  if (size == 6 + p3) apdu.le = bytes[size - 1] ? bytes[size - 1] : 256;
  return apdu;
}

}  // namespace vtoken
