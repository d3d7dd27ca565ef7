/*
 * Formats and checks PKCS#1 v1.5 blocks in caller buffers. The 11-byte overhead is the two lead
 * bytes, the eight minimum padding bytes and the zero separator.
 */
#include "tsp/pkcs1_padding.h"

#include <cstring>

namespace {

enum : size_t { MIN_PADDING = 8, OVERHEAD = 11 };

}  // namespace

bool Pkcs1PadType1(uint8_t* block, size_t n, const uint8_t* data, size_t dataLen) {
  if (n < OVERHEAD || dataLen > n - OVERHEAD) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  // For n 128 and dataLen 20, padEnd is 107: FF fills bytes 2..106, 00 sits at 107, and the data
  // fill 108..127.
  const size_t padEnd = n - dataLen - 1;
  std::memset(block + 2, 0xFF, padEnd - 2);
  block[padEnd] = 0x00;
  std::memcpy(block + padEnd + 1, data, dataLen);
  return true;
}

bool Pkcs1UnpadType2(const uint8_t* block, size_t n, size_t* messageOffset, size_t* messageLen) {
  if (n < OVERHEAD || block[0] != 0x00 || block[1] != 0x02) return false;
  size_t separator = 2;
  while (separator < n && block[separator] != 0x00) ++separator;
  if (separator == n || separator - 2 < MIN_PADDING) return false;
  *messageOffset = separator + 1;
  *messageLen = n - separator - 1;
  return true;
}
