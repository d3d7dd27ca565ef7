// Byte strings and their hexadecimal text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/wiped_buffer.h"

namespace vtoken {

// Bytes that hold no secret. A PIN, a PIN block, key material and
// secure-messaging plaintext live in a WipedBuffer.
using Bytes = std::vector<uint8_t>;

// Upper-case hex digits separated by single spaces ("00 A4 04 00").
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }
inline std::string to_hex(const WipedBuffer& bytes) { return to_hex(bytes.Data(), bytes.Size()); }

// The value of a hex digit, -1 for another character.
int hex_digit(char c);

// Parses hex digits; spaces, colons and an "0x" prefix are ignored. Throws
// std::invalid_argument on anything else or on an odd number of digits.
Bytes from_hex(const std::string& text);

// `head` followed by `tail`.
Bytes join(Bytes head, const Bytes& tail);

// A secret's bytes in their own holder; throws std::bad_alloc when no memory
// is left, as adding to one with append does.
inline WipedBuffer secret(const uint8_t* data, size_t size) { return WipedBuffer(data, size); }
inline WipedBuffer secret(const std::string& text) { return WipedBuffer(text.data(), text.size()); }
inline WipedBuffer secret(const char* text) { return secret(std::string(text)); }
inline WipedBuffer secret(const Bytes& bytes) { return WipedBuffer(bytes.data(), bytes.size()); }
template <size_t N>
WipedBuffer secret(const std::array<uint8_t, N>& bytes) {
  return WipedBuffer(bytes.data(), N);
}
void append(WipedBuffer& to, const uint8_t* data, size_t size);

}  // namespace vtoken
