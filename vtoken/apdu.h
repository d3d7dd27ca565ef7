// Command APDUs as the card receives them (short form only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vtoken/bytes.h"

namespace vtoken {

struct CommandApdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;                   // the Lc data bytes
  std::optional<unsigned> le;   // expected length (a P3 or Le of 00 is 256); none when no Le was sent
  uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

// Cases 1 to 4: 4 bytes; 5 bytes (Le); 5 + Lc bytes; 6 + Lc bytes (Le last).
// Nothing for anything else, which the card answers 6700.
std::optional<CommandApdu> parse_command(const uint8_t* bytes, size_t size);

}  // namespace vtoken
