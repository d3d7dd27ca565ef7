// Byte strings and their hexadecimal text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

using Bytes = std::vector<uint8_t>;

// Upper-case hex digits separated by single spaces ("00 A4 04 00").
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Parses hex digits; spaces, colons and an "0x" prefix are ignored. Throws
// std::invalid_argument on anything else or on an odd number of digits.
Bytes from_hex(const std::string& text);

// `head` followed by `tail`.
Bytes join(Bytes head, const Bytes& tail);

// Wipes a buffer that held a secret and empties it.
void wipe(Bytes& bytes);

}  // namespace vtoken
