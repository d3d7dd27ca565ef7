/*
 * Computes the reflected CRC-32 from a 256-entry table that the constructor builds once. GetCRC32
 * and Extend only read that table.
 */
#include "runtime/crc32.h"

#include <string.h>

namespace our_test_namespace {

CCRC32::CCRC32() { _InitTable(); }

void CCRC32::_InitTable() {
  const uint32_t polynomial = 0x04C11DB7;
  for (uint32_t i = 0; i < 256; ++i) {
    // Each entry is computed MSB-first on the reversed index placed in the top byte, then reversed
    // back, which gives the table the reflected loop needs.
    uint32_t value = _Reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) value = (value << 1) ^ ((value & 0x80000000u) ? polynomial : 0);
    m_table[i] = _Reflect(value, 32);
  }
}

uint32_t CCRC32::_Reflect(uint32_t value, int bits) {
  uint32_t reflected = 0;
  for (int bit = 0; bit < bits; ++bit, value >>= 1) reflected = (reflected << 1) | (value & 1);
  return reflected;
}

uint32_t CCRC32::GetCRC32(const char* text) const { return text == nullptr ? 0 : Extend(0, text, strlen(text)); }

uint32_t CCRC32::Extend(uint32_t crc, const void* bytes, size_t length) const {
  // Inverting on entry undoes the final inversion, so a finished CRC can be passed back as crc.
  // With no bytes, the result equals crc.
  crc ^= 0xFFFFFFFF;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ m_table[(crc ^ p[i]) & 0xFF];
  return crc ^ 0xFFFFFFFF;
}

}  // namespace our_test_namespace
