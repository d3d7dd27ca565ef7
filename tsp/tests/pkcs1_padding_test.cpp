/*
 * Checks the PKCS#1 v1.5 helpers. Type 1 padding lays out 00 01, FF filler, a 00 separator and the
 * data at the block's end, and it refuses data longer than the block minus 11. Type 2 unpadding
 * finds the offset and length of the message, or refuses a malformed block.
 */
#include "tsp/pkcs1_padding.h"

#include <gtest/gtest.h>

#include "tsp/tests/test_bytes.h"

namespace {

TEST(Pkcs1Type1, FillsTheBlockAndRefusesDataLongerThanNMinus11) {
  // Prefilled with AA so any byte the padding skips would show.
  Bytes block(64, 0xAA);
  const Bytes data = Hex("010203");
  ASSERT_TRUE(Pkcs1PadType1(block.data(), 64, data.data(), data.size()));
  EXPECT_EQ(ToHex(Bytes(block.begin(), block.begin() + 3)), "00 01 FF");
  EXPECT_EQ(block[60], 0x00);
  EXPECT_EQ(Bytes(block.begin() + 61, block.end()), data);
  for (size_t i = 2; i < 60; ++i) EXPECT_EQ(block[i], 0xFF) << i;

  Bytes input(118, 0x11);
  Bytes big(128);
  // For a 128-byte block, 117 = 128 - 11 fits and 118 does not.
  EXPECT_TRUE(Pkcs1PadType1(big.data(), 128, input.data(), 117));
  EXPECT_FALSE(Pkcs1PadType1(big.data(), 128, input.data(), 118));
}

TEST(Pkcs1Type2, FindsTheMessageOrRefusesTheBlock) {
  struct Case { const char* block; bool ok; size_t offset; size_t len; };
  // Offset 11 is 2 header bytes, 8 padding bytes and the 00 separator; 7 padding bytes are too
  // few.
  const Case cases[] = {
      {"00 02 11 22 33 44 55 66 77 88 00 AB CD", true, 11, 2},
      {"00 02 11 22 33 44 55 66 77 88 00", true, 11, 0},         // empty message
      {"00 02 11 22 33 44 55 66 77 00 AB CD", false, 0, 0},      // 7 padding bytes
      {"00 01 11 22 33 44 55 66 77 88 00 AB", false, 0, 0},      // type 1
      {"01 02 11 22 33 44 55 66 77 88 00 AB", false, 0, 0},      // no leading zero
      {"00 02 11 22 33 44 55 66 77 88 99 AB", false, 0, 0},      // no separator
  };
  for (const Case& c : cases) {
    const Bytes block = Hex(c.block);
    size_t offset = 0, len = 0;
    EXPECT_EQ(Pkcs1UnpadType2(block.data(), block.size(), &offset, &len), c.ok) << c.block;
    if (c.ok) {
      EXPECT_EQ(offset, c.offset) << c.block;
      EXPECT_EQ(len, c.len) << c.block;
    }
  }
}

}  // namespace
