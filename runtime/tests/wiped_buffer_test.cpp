/*
 * Tests WipedBuffer's resizing, reserving, wiping and moves, and runs the contents tests once on
 * heap memory and once on locked pages.
 */
#include "runtime/wiped_buffer.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Copies the held bytes, embedded zeros included, so the tests can compare contents as strings.
std::string Text(const WipedBuffer& buffer) { return std::string(buffer.begin(), buffer.end()); }

class WipedBufferTest : public ::testing::TestWithParam<WipedBuffer::Memory> {};

TEST_P(WipedBufferTest, ResizeKeepsTheHeadZeroesWhatItGainsAndWipesWhatItGivesUp) {
  WipedBuffer buffer(GetParam());
  ASSERT_TRUE(buffer.Assign("secret", 6));
  ASSERT_TRUE(buffer.Resize(3));
  EXPECT_EQ(Text(buffer), "sec");
  ASSERT_TRUE(buffer.Resize(6));
  // The shrink to 3 wiped bytes 3 to 5, and the capacity kept them, so growing back within it
  // gives three zeros instead of "ret".
  EXPECT_EQ(Text(buffer), std::string("sec\0\0\0", 6)) << "the bytes given up were wiped";
  ASSERT_TRUE(buffer.Resize(3));
  ASSERT_TRUE(buffer.Append("ret", 3));
  EXPECT_EQ(Text(buffer), "secret");
  // On the heap this outgrows the 6-byte block and forces a new one; either way, the 9994 bytes
  // gained must read as zero.
  ASSERT_TRUE(buffer.Resize(10000));
  EXPECT_EQ(Text(buffer).substr(0, 6), "secret");
  EXPECT_EQ(Text(buffer).substr(6), std::string(9994, '\0'));

  buffer.Wipe(2);
  EXPECT_EQ(Text(buffer).substr(0, 3), std::string("\0\0c", 3));
  buffer.Wipe();
  EXPECT_EQ(Text(buffer), std::string(10000, '\0'));
  buffer.Reset();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Data(), nullptr);
}

TEST_P(WipedBufferTest, ReserveKeepsNothingButAnAlreadyLargerBlock) {
  WipedBuffer buffer(GetParam());
  ASSERT_TRUE(buffer.Assign("0123456789", 10));
  ASSERT_TRUE(buffer.Reserve(4));
  EXPECT_EQ(Text(buffer), "0123456789") << "room enough: nothing happens";
  // 20 is more than the 10 bytes held, so Reserve reallocates and drops the digits.
  ASSERT_TRUE(buffer.Reserve(20));
  EXPECT_EQ(Text(buffer), std::string(20, '\0'));
  ASSERT_TRUE(buffer.Allocate(0));
  EXPECT_TRUE(buffer.Empty());
}

INSTANTIATE_TEST_SUITE_P(HeapAndLockedPages, WipedBufferTest,
                         ::testing::Values(WipedBuffer::Memory::kHeap, WipedBuffer::Memory::kLocked));

TEST(WipedBuffer, MovesTheBytesAndLeavesTheSourceEmpty) {
  WipedBuffer source("key", 3);
  const uint8_t* block = source.Data();
  WipedBuffer target(std::move(source));
  EXPECT_EQ(target.Data(), block);
  EXPECT_TRUE(source.Empty());
  EXPECT_EQ(source.Data(), nullptr);
  WipedBuffer other(size_t{5});
  // other's 5 zero bytes are released before it takes over target's block.
  other = std::move(target);
  EXPECT_EQ(Text(other), "key");
  EXPECT_TRUE(target.Empty());
  EXPECT_TRUE(other == WipedBuffer("key", 3));
  EXPECT_TRUE(other != WipedBuffer("kez", 3));
}

}  // namespace
