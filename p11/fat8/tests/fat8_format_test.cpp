// The volume format: what formatting writes, byte for byte, and the mount
// checks over it.
#include <gtest/gtest.h>

#include <vector>

#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/memory_token.h"

namespace {

// A 528-byte data file leaves 256 bytes past the 16-byte header and 256-byte table: 16 clusters of
// 16 bytes, 15 of them free once cluster 0 takes the directory.
TEST(Fat8Format, WritesTheWorkedExampleByteForByte) {
  CMemoryToken token(528, 528);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  ASSERT_NE(fs.FormatVolume(&pub), nullptr);

  const std::vector<uint8_t>& image = token.File(REAL_FILE_PUBLIC);
  const std::vector<uint8_t> header = {'N', 'F', 'S', 16, 0x02, 0x00, 0x03, 0x02, 16, 15, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 16), header);
  std::vector<uint8_t> fat(256, 0);
  // Only table entry 0 is set, marking cluster 0, which holds the directory; every other entry
  // stays 0.
  fat[0] = 0xFF;
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 272), fat);
  const std::vector<uint8_t> directory = {0, 0, 5, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 272, image.begin() + 277), directory);
  // The rest of the data file is left as it was, and the daemon's cache holds
  // the new directory.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 277, image.end()), std::vector<uint8_t>(528 - 277, 0xA5));
  EXPECT_EQ(token.CacheAnswer(REAL_FILE_PUBLIC, 0, 5), directory);
}

struct FormatCase {
  uint32_t ulSize;
  uint8_t ucClusterSize, ucCount, ucFree;
};

TEST(Fat8Format, DerivesClusterSizeAndCountFromTheFileSize) {
  // Each case gives the file size, then the header's cluster size, cluster count and free count.
  // The data area is the size less 272, so 6000 leaves 5728: 16-byte clusters would need 358, more
  // than 255, so 32-byte ones give 179. 527 leaves a single 255-byte cluster.
  const FormatCase cases[] = {
      {527, 255, 1, 0},   {528, 16, 16, 15},   {4368, 16, 255, 254},  {6000, 32, 179, 178},
      {64000, 255, 249, 248}, {65807, 255, 255, 254},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.ulSize);
    CMemoryToken token(c.ulSize, 528);
    CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    CFAT8Volume* pVolume = fs.FormatVolume(&pub);
    ASSERT_NE(pVolume, nullptr);
    const std::vector<uint8_t>& image = token.File(REAL_FILE_PUBLIC);
    EXPECT_EQ(image[3], c.ucClusterSize);
    EXPECT_EQ(image[8], c.ucCount);
    EXPECT_EQ(image[9], c.ucFree);
    ASSERT_TRUE(pVolume->Mount(false));
    uint8_t ucFiles = 9;
    EXPECT_TRUE(pVolume->GetFileList(&ucFiles, nullptr));
    EXPECT_EQ(ucFiles, 0);
    uint16_t usFree = 0;
    EXPECT_TRUE(pVolume->GetFreeSpace(&usFree));
    // Free space counts bytes, for example 16 × 15 = 240 in the 528-byte case.
    EXPECT_EQ(usFree, c.ucClusterSize * c.ucFree);
  }
}

TEST(Fat8Format, RefusesTooLargeFilesAndLeavesTooSmallOnesUnmountable) {
  {
    // 65808 bytes leave a 65536-byte data area, which the format refuses before any card write.
    CMemoryToken token(65808, 528);
    CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    EXPECT_EQ(fs.FormatVolume(&pub), nullptr);
    EXPECT_EQ(token.m_ulWrites, 0u);
  }
  // These sizes still format, with a count of 0 and 255 in the free byte, but cannot be mounted.
  for (uint32_t ulSize : {288u, 400u, 526u}) {
    SCOPED_TRACE(ulSize);
    CMemoryToken token(ulSize, 528);
    CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
    CFAT8FileSystem fs;
    CFAT8Volume* pVolume = fs.FormatVolume(&pub);
    ASSERT_NE(pVolume, nullptr);
    EXPECT_EQ(token.File(REAL_FILE_PUBLIC)[8], 0);
    EXPECT_EQ(token.File(REAL_FILE_PUBLIC)[9], 255);
    EXPECT_FALSE(pVolume->Mount(false));
  }
}

// Byte 11 reads as stored when it holds only the three PIN-state bits.
TEST(Fat8Format, DecodesThePinStateByte) {
  CMemoryToken token(4368, 528);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  ASSERT_NE(fs.FormatVolume(&pub), nullptr);
  // Pairs of stored and read values. 0x01, 0x02 and 0x10 in any mix read back as stored. Any other
  // bit set, as in 0x33, makes the whole byte read 0.
  const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0x00}, {0x01, 0x01}, {0x02, 0x02}, {0x10, 0x10}, {0x11, 0x11},
                                                {0x12, 0x12}, {0x03, 0x03}, {0x13, 0x13}, {0x20, 0x00}, {0x33, 0x00}, {0xFF, 0x00}};
  for (const auto& [stored, read] : cases) {
    SCOPED_TRACE(static_cast<int>(stored));
    token.File(REAL_FILE_PUBLIC)[11] = stored;
    // A new file system per case, so the volume is opened and mounted afresh over the changed
    // byte.
    CFAT8FileSystem other;
    CFAT8Volume* pVolume = other.OpenVolume(&pub);
    ASSERT_TRUE(pVolume != nullptr && pVolume->Mount(false));
    EXPECT_EQ(pVolume->GetPinFlags(), read);
    ASSERT_TRUE(pVolume->Unmount());
  }
}

}  // namespace
