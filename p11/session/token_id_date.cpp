/*
 * Packs a broken-down UTC time and a caller's id tail into one 32-bit word, with each field masked
 * to its width and shifted into place.
 */
#include "p11/session/token_id_date.h"

uint32_t TokenIdDateWord(const std::tm& utc, uint32_t ulIdTail) {
  const auto field = [](int value, uint32_t mask, int shift) { return (static_cast<uint32_t>(value) & mask) << shift; };
  // tm_year and tm_mon are offsets, so 1900 and 1 are added first. For example, December gives (12
  // & 0xF) << 24 = 0x0C000000, and second 59 keeps only 59 & 7 = 3.
  return field(utc.tm_year + 1900, 0xF, 28) | field(utc.tm_mon + 1, 0xF, 24) | field(utc.tm_mday, 0x1F, 19) |
         field(utc.tm_hour, 0x1F, 14) | field(utc.tm_min, 0x3F, 8) | field(utc.tm_sec, 0x7, 5) | (ulIdTail & 0x1F);
}
