// The PIN status words of VERIFY and CHANGE REFERENCE DATA, and PIN blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "tsp/pin_block.h"

namespace {

// Flag bits of ulPinFlags as these cases expect them: the user PIN's low, final and locked bits,
// then the SO PIN's. The 4 is an unrelated bit that each case carries through unchanged, so a
// mapping that clobbers other bits fails.
enum : uint32_t {
  U_LOW = 0x10000, U_FINAL = 0x20000, U_LOCKED = 0x40000,
  S_LOW = 0x100000, S_FINAL = 0x200000, S_LOCKED = 0x400000,
  DIRTY = TSP_PIN_FLAG_COUNTERS_DIRTY,
};

// Both maxima are 10, so a 9000 answer must bring the tries left to 10. The field order is SO
// maximum, SO tries left, user maximum, user tries left.
_TSP_PIN_INFO Counters(uint8_t soLeft, uint8_t userLeft, uint32_t flags) {
  return _TSP_PIN_INFO{10, soLeft, 10, userLeft, flags};
}

TEST(PinStatus, MapsEveryStatusWordForVerifyAndChangeOfBothPins) {
  struct Case {
    uint8_t kid;
    bool change;
    uint16_t sw;
    uint32_t flagsBefore;
    uint8_t leftAfter;
    uint32_t flagsAfter;
    TSP_RESULT result;
  };
  // The table's rule is this. 63Cx leaves x tries. Two or more tries set only LOW. One try sets
  // LOW and FINAL on verify but FINAL alone on change. 63C0 and 6983 set LOCKED, and 9000 clears
  // all three. Every counter change adds DIRTY, and any other word changes nothing.
  const Case cases[] = {
      // user PIN, verify
      {PIN_KID_USER, false, 0x63C2, 4 | U_FINAL | U_LOCKED, 2, 4 | DIRTY | U_LOW, TSPR_PIN_INCORRECT},
      {PIN_KID_USER, false, 0x63C1, 4 | U_LOW, 1, 4 | DIRTY | U_LOW | U_FINAL, TSPR_PIN_INCORRECT},
      {PIN_KID_USER, false, 0x63C0, 4 | U_LOW | U_FINAL, 0, 4 | DIRTY | U_LOCKED, TSPR_PIN_LOCKED},
      {PIN_KID_USER, false, 0x6983, 4 | U_LOW, 0, 4 | DIRTY | U_LOCKED, TSPR_PIN_LOCKED},
      {PIN_KID_USER, false, 0x9000, 4 | U_LOW | U_FINAL | U_LOCKED, 10, 4 | DIRTY, TSPR_OK},
      // no verdict on the PIN: a card error, the counters as they were
      {PIN_KID_USER, false, 0x6A82, 4 | U_LOW, 7, 4 | U_LOW, TSPR_DEVICE_ERROR},
      {PIN_KID_USER, false, 0x0000, 4, 7, 4, TSPR_DEVICE_ERROR},
      {PIN_KID_USER, false, 0x6F00, 4 | U_FINAL, 7, 4 | U_FINAL, TSPR_DEVICE_ERROR},
      {PIN_KID_USER, false, 0x6581, 4, 7, 4, TSPR_DEVICE_ERROR},
      // user PIN, change: one try left reports the final try alone
      {PIN_KID_USER, true, 0x63C1, 4 | U_LOW | U_LOCKED, 1, 4 | DIRTY | U_FINAL, TSPR_PIN_INCORRECT},
      {PIN_KID_USER, true, 0x63C3, 4, 3, 4 | DIRTY | U_LOW, TSPR_PIN_INCORRECT},
      {PIN_KID_USER, true, 0x6983, 4, 0, 4 | DIRTY | U_LOCKED, TSPR_PIN_LOCKED},
      {PIN_KID_USER, true, 0x0000, 4 | U_LOW, 7, 4 | U_LOW, TSPR_DEVICE_ERROR},
      {PIN_KID_USER, true, 0x6581, 4, 7, 4, TSPR_DEVICE_ERROR},
      // SO PIN, verify and change: the SO flags, user flags untouched
      {PIN_KID_SO, false, 0x63C1, 4 | U_LOW, 1, 4 | U_LOW | DIRTY | S_LOW | S_FINAL, TSPR_PIN_INCORRECT},
      {PIN_KID_SO, true, 0x63C1, 4 | S_LOW, 1, 4 | DIRTY | S_FINAL, TSPR_PIN_INCORRECT},
      {PIN_KID_SO, false, 0x63C0, 4, 0, 4 | DIRTY | S_LOCKED, TSPR_PIN_LOCKED},
      {PIN_KID_SO, true, 0x9000, 4 | S_LOCKED | S_LOW, 10, 4 | DIRTY, TSPR_OK},
      {PIN_KID_SO, false, 0x6F00, 4 | S_LOW, 7, 4 | S_LOW, TSPR_DEVICE_ERROR},
      {PIN_KID_SO, true, 0x0000, 4, 7, 4, TSPR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    // Both counters start at 7, so a write to the wrong PIN's counter shows in the check of the
    // other one below.
    _TSP_PIN_INFO info = Counters(7, 7, c.flagsBefore);
    const TSP_RESULT rv = ApplyPinStatus(info, c.kid, c.change, c.sw);
    const std::string what = std::string(c.kid == PIN_KID_USER ? "user " : "SO ") +
                             (c.change ? "change " : "verify ") + std::to_string(c.sw);
    EXPECT_EQ(rv, c.result) << what;
    EXPECT_EQ(c.kid == PIN_KID_USER ? info.ucUserTriesLeft : info.ucSOTriesLeft, c.leftAfter)
        << what;
    EXPECT_EQ(c.kid == PIN_KID_USER ? info.ucSOTriesLeft : info.ucUserTriesLeft, 7) << what;
    EXPECT_EQ(info.ulPinFlags, c.flagsAfter) << what;
  }
}

// The counters are already at the maximum. 9000 still clears U_LOW, but DIRTY stays off since a
// write-back would change nothing.
TEST(PinStatus, SuccessAtTheMaximumChangesNothingToWriteBack) {
  _TSP_PIN_INFO info = Counters(10, 10, 4 | U_LOW);
  EXPECT_EQ(ApplyPinStatus(info, PIN_KID_USER, false, 0x9000), TSPR_OK);
  EXPECT_EQ(info.ulPinFlags, 4u);
}

TEST(PinBlock, IsTheMd5OfThePinWithFFTurnedIntoFE) {
  // Find a PIN whose digest holds a 0xFF byte, so the replacement is seen.
  for (int i = 0; i < 100000; ++i) {
    const std::string pin = std::to_string(i);
    uint8_t md5[16];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(pin.data(), pin.size(), md5, &len, EVP_md5(), nullptr), 1);
    // A digest without 0xFF can't tell the replacement from a plain copy, so it is skipped.
    if (std::memchr(md5, 0xFF, sizeof md5) == nullptr) continue;
    uint8_t block[PIN_BLOCK_LEN];
    ASSERT_TRUE(MakePinBlock(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), block));
    // Only the first 16 bytes, the digest's length, are checked.
    for (int b = 0; b < 16; ++b) EXPECT_EQ(block[b], md5[b] == 0xFF ? 0xFE : md5[b]) << pin;
    return;
  }
  // Reached only if none of the 100000 PINs tried gives a digest with 0xFF.
  FAIL() << "no PIN with 0xFF in its digest";
}

TEST(PinBlock, EmptyPinIsTheDigestOfNoBytes) {
  uint8_t block[PIN_BLOCK_LEN];
  ASSERT_TRUE(MakePinBlock(nullptr, 0, block));
  // This digest holds no 0xFF byte, so the block must equal it unchanged.
  const uint8_t md5Empty[16] = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04,
                                0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E};
  EXPECT_EQ(std::memcmp(block, md5Empty, 16), 0);
}

}  // namespace
