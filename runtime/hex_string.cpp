/*
 * Writes two upper-case hex digits per input byte, high nibble first.
 */
#include "runtime/hex_string.h"

bool BinToHexString(const unsigned char* data, int32_t length, char* text, int32_t* size) {
  if (data == nullptr || text == nullptr || size == nullptr || length < 0) return false;
  const int64_t digits = 2 * static_cast<int64_t>(length);
  // The digit count is computed in 64 bits, so doubling a large length cannot overflow.
  if (digits > INT32_MAX || *size < digits) return false;

  static const char kHex[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < length; ++i) {
    text[2 * i] = kHex[data[i] >> 4];
    text[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  // A NUL is added only when room is left: 8 bytes with size 16 give 16 digits and no terminator,
  // while size 17 adds one.
  if (*size > digits) text[digits] = '\0';
  *size = static_cast<int32_t>(digits);
  return true;
}
