/*
 * Converts bytes to spaced upper-case hex and back, joins byte vectors, and grows a WipedBuffer,
 * turning a failed append into std::bad_alloc.
 */
#include "vtoken/bytes.h"

#include <new>
#include <stdexcept>

namespace vtoken {

std::string to_hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Three characters per byte cover two digits and a separator; the last byte leaves one spare.
  text.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i) text += ' ';
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes from_hex(const std::string& text) {
  std::string digits;
  // rfind at position 0 tests only for a leading prefix; an x further in is rejected as a non-hex
  // character.
  size_t start = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == ':') continue;
    if (hex_digit(c) < 0) throw std::invalid_argument("not a hex digit: '" + std::string(1, c) + "'");
    digits += c;
  }
  // Digits are paired only after separators are dropped, so "A BC D" yields AB CD.
  if (digits.size() % 2) throw std::invalid_argument("odd number of hex digits");
  Bytes bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  return bytes;
}

Bytes join(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void append(WipedBuffer& to, const uint8_t* data, size_t size) {
  if (!to.Append(data, size)) throw std::bad_alloc();
}

}  // namespace vtoken
