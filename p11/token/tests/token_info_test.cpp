// The parts of the token information built from property replies and from
// the PIN-state byte of the public volume.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/token/token_info.h"

namespace {

// Exactly n bytes, with no stop at a NUL.
std::string Text(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A label of 8 characters fills its 32 bytes with 24 spaces; a model of 20 is cut to its 16 bytes.
TEST(TokenInfo, TextFieldsArePaddedOrCut) {
  CK_TOKEN_INFO info;
  const std::string shortLabel = "My token";
  SetPaddedField(info.label, sizeof info.label, reinterpret_cast<const uint8_t*>(shortLabel.data()),
                 static_cast<uint32_t>(shortLabel.size()));
  EXPECT_EQ(Text(info.label, 32), "My token" + std::string(24, ' '));
  const std::string longModel(20, 'M');
  SetPaddedField(info.model, sizeof info.model, reinterpret_cast<const uint8_t*>(longModel.data()), 20);
  EXPECT_EQ(Text(info.model, 16), std::string(16, 'M'));
}

// A length of 7 or 9 is refused and leaves the field as it was. Eight bytes become 16 uppercase
// hex characters, with 0x07 written as "07".
TEST(TokenInfo, SerialNumberNeedsExactlyEightBytes) {
  const uint8_t serial[9] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29};
  CK_TOKEN_INFO info;
  std::memset(info.serialNumber, '?', sizeof info.serialNumber);
  EXPECT_FALSE(SetSerialNumber(info.serialNumber, serial, 7));
  EXPECT_FALSE(SetSerialNumber(info.serialNumber, serial, 9));
  EXPECT_EQ(Text(info.serialNumber, 16), std::string(16, '?'));
  ASSERT_TRUE(SetSerialNumber(info.serialNumber, serial, 8));
  EXPECT_EQ(Text(info.serialNumber, 16), "A1B2C3D4E5F60718");
}

// The four bytes are hardware major and minor, then firmware major and minor. A null buffer or a
// length of 3 resets all four to 1.0, overwriting the 2.7 and 3.1 set just before.
TEST(TokenInfo, VersionsDefaultToOneZero) {
  CK_TOKEN_INFO info{};
  const uint8_t version[4] = {2, 7, 3, 1};
  SetVersions(&info, version, 4);
  EXPECT_EQ(info.hardwareVersion.major, 2);
  EXPECT_EQ(info.hardwareVersion.minor, 7);
  EXPECT_EQ(info.firmwareVersion.major, 3);
  EXPECT_EQ(info.firmwareVersion.minor, 1);
  for (const uint32_t length : {0u, 3u}) {
    SetVersions(&info, length == 0 ? nullptr : version, length);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
  }
}

// The byte as stored in the public volume's header, read back through the
// volume, gives the three PIN flags.
TEST(TokenInfo, PinFlagsFollowTheVolumeHeader) {
  CMemoryToken token(4368, 4368);
  CMemoryRealFile pub(token, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  ASSERT_NE(fs.FormatVolume(&pub), nullptr);
  CFAT8Volume* volume = fs.OpenVolume(&pub);
  ASSERT_TRUE(volume != nullptr && volume->Mount(false));

  constexpr CK_FLAGS U = CKF_USER_PIN_INITIALIZED, C = CKF_USER_PIN_TO_BE_CHANGED, S = CKF_SO_PIN_TO_BE_CHANGED;
  struct Case {
    uint8_t ucStored;
    CK_FLAGS expected;
  };
  // In the expected values, a low nibble of 1 or 3 drops the user-initialized flag. A low nibble
  // of 2 adds to-be-changed, and a high nibble of 1 adds the SO flag. 0x20 and 0xFF give only
  // initialized.
  const Case cases[] = {{0x00, U},     {0x01, 0},  {0x02, U | C}, {0x10, U | S}, {0x11, S},
                        {0x12, U | C | S}, {0x03, 0},  {0x13, S},     {0x20, U}, {0xFF, U}};
  for (const Case& c : cases) {
    // The byte is written straight into the public file at offset 11, and ReloadHeader rereads it.
    token.File(REAL_FILE_PUBLIC)[11] = c.ucStored;
    ASSERT_TRUE(volume->ReloadHeader());
    const CK_FLAGS others = CKF_RNG | CKF_TOKEN_INITIALIZED;
    // All three PIN flags are set going in, so each row also shows them cleared. Flags outside the
    // PIN state pass through.
    EXPECT_EQ(ApplyPinState(others | U | C | S, volume->GetPinFlags()), others | c.expected)
        << "stored 0x" << std::hex << int(c.ucStored);
  }
}

// A null buffer asks only for the length. A short buffer gets BUFFER_TOO_SMALL with the needed
// length and is left untouched.
TEST(TokenInfo, TokenIdPartsFollowTheirOwnLengthWord) {
  const uint8_t part[5] = {1, 2, 3, 4, 5};
  uint8_t buffer[8] = {};
  CK_ULONG length = 0;
  EXPECT_EQ(ServeTokenIdPart(part, 5, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 5u);
  length = 4;
  EXPECT_EQ(ServeTokenIdPart(part, 5, buffer, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buffer[0], 0) << "nothing copied into a short buffer";
  length = sizeof buffer;
  EXPECT_EQ(ServeTokenIdPart(part, 5, buffer, &length), CKR_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(buffer, part, 5), 0);
}

}  // namespace
