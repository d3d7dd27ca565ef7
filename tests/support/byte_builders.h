// Byte strings for the tests' requests and expected replies. Multi-byte
// values are little-endian, as every record that leaves a process is here.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace qvtest {

inline std::vector<uint8_t> U8(uint8_t v) { return {v}; }
inline std::vector<uint8_t> U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
inline std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// The bytes as lower-case hexadecimal, two digits each.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A packed wire record (include/daemon_protocol/slot_requests.h) followed by the bytes after
// it. Built with plain copies into a buffer of the final size, and without
// copying an empty tail: GCC 12's optimiser takes a vector insert, or a copy
// of nothing behind the head, for a copy past the head.
template <typename Head>
std::vector<uint8_t> Request(const Head& head) {
  static_assert(std::is_trivially_copyable<Head>::value, "wire records only");
  std::vector<uint8_t> out(sizeof head);
  std::memcpy(out.data(), &head, sizeof head);
  return out;
}
template <typename Head>
std::vector<uint8_t> Request(const Head& head, const std::vector<uint8_t>& tail) {
  if (tail.empty()) return Request(head);
  std::vector<uint8_t> out = Request(head);
  out.resize(sizeof head + tail.size());
  std::memcpy(out.data() + sizeof head, tail.data(), tail.size());
  return out;
}

}  // namespace qvtest
