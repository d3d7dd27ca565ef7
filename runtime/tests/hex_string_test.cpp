/*
 * Checks that BinToHexString writes two upper-case hex digits per byte, reports the digit count
 * through the size pointer, adds a terminator only when a byte is left over, and refuses null
 * pointers, negative lengths and lengths whose doubled size overflows 32 bits without changing the
 * size.
 */
#include "runtime/hex_string.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

TEST(BinToHexString, WritesUpperCaseDigitsAndATerminatorOnlyWhenThereIsRoom) {
  // SHA-1 of "abc".
  const unsigned char digest[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                    0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  const char* expected = "A9993E364706816ABA3E25717850C26C9CD0D89D";

  struct Case {
    int32_t size;
    bool ok;
    bool terminated;
  } cases[] = {{41, true, true}, {40, true, false}, {39, false, false}};
  for (const Case& c : cases) {
    char text[48];
    // The '#' fill shows what was written: text[40] stays '#' when there is no room for a
    // terminator, and text[0] stays '#' when the call is refused.
    memset(text, '#', sizeof text);
    int32_t size = c.size;
    EXPECT_EQ(BinToHexString(digest, 20, text, &size), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(std::string(text, 40), expected);
      EXPECT_EQ(size, 40);
      EXPECT_EQ(text[40], c.terminated ? '\0' : '#');
    } else {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(text[0], '#');
    }
  }
}

TEST(BinToHexString, RefusesMissingArgumentsAndBadLengths) {
  unsigned char data[4] = {1, 2, 3, 4};
  char text[16];
  int32_t size = sizeof text;
  EXPECT_FALSE(BinToHexString(nullptr, 4, text, &size));
  EXPECT_FALSE(BinToHexString(data, 4, nullptr, &size));
  EXPECT_FALSE(BinToHexString(data, 4, text, nullptr));
  EXPECT_FALSE(BinToHexString(data, -1, text, &size));
  // 2 * length does not fit 32 bits: refused before anything is read.
  size = INT32_MAX;
  EXPECT_FALSE(BinToHexString(data, INT32_MAX / 2 + 1, text, &size));
  EXPECT_EQ(size, INT32_MAX);

  size = 1;
  EXPECT_TRUE(BinToHexString(data, 0, text, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(text[0], '\0');
}

}  // namespace
