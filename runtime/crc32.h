#pragma once

#include <stddef.h>
#include <stdint.h>

namespace our_test_namespace {

// The standard CRC-32 (ISO 3309, ITU-T V.42; the one of zlib and PNG):
// polynomial 0x04C11DB7, reflected input and output.
class CCRC32 {
 public:
  CCRC32();
  virtual ~CCRC32() = default;

  // CRC-32 of the text's bytes; 0 for an empty text.
  uint32_t GetCRC32(const char* text) const;
  // CRC-32 of a text that goes on with `length` more bytes from one whose
  // CRC-32 is `crc`, the earlier bytes not gone over again:
  // GetCRC32(a + b) == Extend(GetCRC32(a), b, strlen(b)).
  uint32_t Extend(uint32_t crc, const void* bytes, size_t length) const;

 private:
  void _InitTable();
  // The low bit-count bits of value in reverse order.
  static uint32_t _Reflect(uint32_t value, int bits);

  uint32_t m_table[256];
};

}  // namespace our_test_namespace
