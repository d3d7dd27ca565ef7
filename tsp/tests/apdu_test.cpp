/*
 * Tests SerializePlainApdu on the four combinations of absent or present data and Le, and on the
 * longest command it can produce.
 */
#include "tsp/apdu.h"

#include <gtest/gtest.h>

#include "tsp/tests/test_bytes.h"

namespace {

TEST(PlainApdu, SerialisesTheFourCases) {
  struct Case { uint8_t lc; uint8_t le; const char* expected; };
  // Without data or Le, the fifth byte is still sent as 00, so every command has at least 5 bytes.
  const Case cases[] = {
      {0, 0, "00 A4 01 02 00"},                   // no data, no Le
      {0, 8, "00 A4 01 02 08"},                   // Le only
      {2, 0, "00 A4 01 02 02 A0 01"},             // data only
      {2, 4, "00 A4 01 02 02 A0 01 04"},          // data and Le
  };
  for (const Case& c : cases) {
    APDU apdu;
    apdu.CLA = 0x00; apdu.INS = 0xA4; apdu.P1 = 0x01; apdu.P2 = 0x02;
    apdu.Lc = c.lc; apdu.Le = c.le;
    apdu.data[0] = 0xA0; apdu.data[1] = 0x01;
    uint8_t out[APDU_COMMAND_BUFFER] = {};
    const uint16_t len = SerializePlainApdu(apdu, out);
    EXPECT_EQ(ToHex(Bytes(out, out + len)), c.expected);
  }
}

TEST(PlainApdu, LongestCommandIs261Bytes) {
  APDU apdu;
  apdu.Lc = 255;
  apdu.Le = 1;
  apdu.data[254] = 0x5A;
  uint8_t out[APDU_COMMAND_BUFFER] = {};
  ASSERT_EQ(SerializePlainApdu(apdu, out), APDU_MAX_PLAIN);
  // data[254] lands after the 5 header bytes at 259, and Le at 260, giving 261 bytes in all.
  EXPECT_EQ(out[259], 0x5A);
  EXPECT_EQ(out[260], 0x01);
}

}  // namespace
