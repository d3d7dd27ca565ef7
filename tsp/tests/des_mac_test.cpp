/*
 * Checks the driver's DES primitives against published answers and against the OpenSSL-based
 * oracle. It covers single-block endes/undes, pad80 padding, and DesEnc/TripleDesEnc in ECB with
 * their length limits. It also covers the single-DES CBC MAC and the two-key retail MAC, including
 * their 255-byte limit.
 */
#include "tsp/des_mac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tsp/tests/des_oracle.h"

namespace {

const Bytes kKey16 = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = Hex("1122334455667788");

// Each vector is run both ways: encipherment must give the cipher, and decipherment of the cipher
// must give the plaintext back.
TEST(Des, KnownAnswerVectors) {
  struct Case { const char* key; const char* plain; const char* cipher; };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
  };
  for (const Case& c : cases) {
    const Bytes key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
    uint8_t out[8];
    ASSERT_TRUE(endes(plain.data(), key.data(), out));
    EXPECT_EQ(Bytes(out, out + 8), cipher) << c.key;
    ASSERT_TRUE(undes(cipher.data(), key.data(), out));
    EXPECT_EQ(Bytes(out, out + 8), plain) << c.key;
  }
}

TEST(Pad80, AppendsMethodTwoPadding) {
  struct Case { int len; int padded; };
  // A length that is already a whole block (8) still gets a full block of padding, 80 followed by
  // seven 00.
  for (Case c : {Case{0, 8}, Case{5, 8}, Case{7, 8}, Case{8, 16}}) {
    uint8_t buf[24];
    std::memset(buf, 0xAA, sizeof buf);
    int len = c.len;
    pad80(buf, &len);
    ASSERT_EQ(len, c.padded) << c.len;
    EXPECT_EQ(buf[c.len], 0x80);
    for (int i = c.len + 1; i < c.padded; ++i) EXPECT_EQ(buf[i], 0x00) << c.len << "/" << i;
    // The byte right after the padding must keep its 0xAA fill, so pad80 writes nothing past the
    // new length.
    EXPECT_EQ(buf[c.padded], 0xAA);
  }
}

TEST(Ecb, PadsOnlyPartialBlocksAndMatchesTheStandardCipher) {
  const Bytes key8(kKey16.begin(), kKey16.begin() + 8);
  const Bytes nine = Hex("000102030405060708");
  uint8_t out[32];

  // Eight bytes of a nine-byte buffer form a whole block, so nothing is padded and exactly 8 bytes
  // come out.
  EXPECT_EQ(DesEnc(out, nine.data(), 8, key8.data()), 8);
  EXPECT_EQ(Bytes(out, out + 8), oracle::Des(key8, Bytes(nine.begin(), nine.begin() + 8)));

  // Nine bytes are padded by method 2 to 16 before encipherment.
  ASSERT_EQ(TripleDesEnc(out, nine.data(), 9, kKey16.data()), 16);
  EXPECT_EQ(Bytes(out, out + 16), oracle::Des3(kKey16, oracle::Pad80(nine)));

  // K1 = K2 is single DES.
  const Bytes sameHalves = oracle::KeyOf(key8, key8);
  uint8_t single[16];
  ASSERT_EQ(DesEnc(single, nine.data(), 9, key8.data()), 16);
  ASSERT_EQ(TripleDesEnc(out, nine.data(), 9, sameHalves.data()), 16);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(single, single + 16));

  // Input and output may be the same buffer.
  uint8_t inPlace[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(TripleDesEnc(inPlace, inPlace, 9, kKey16.data()), 16);
  EXPECT_EQ(Bytes(inPlace, inPlace + 16), oracle::Des3(kKey16, oracle::Pad80(nine)));
}

TEST(Ecb, RefusesInputBeyondItsLimit) {
  uint8_t in[264] = {}, out[264];
  // The single-DES limit is 128 padded bytes. 127 pads to 128 and is accepted, while 129 pads to
  // 136 and gets 0; triple DES stops at 256.
  EXPECT_EQ(DesEnc(out, in, 128, kKey16.data()), 128);
  EXPECT_EQ(DesEnc(out, in, 129, kKey16.data()), 0);  // pads to 136
  EXPECT_EQ(DesEnc(out, in, 127, kKey16.data()), 128);
  EXPECT_EQ(TripleDesEnc(out, in, 256, kKey16.data()), 256);
  EXPECT_EQ(TripleDesEnc(out, in, 257, kKey16.data()), 0);
}

TEST(Mac, MatchesTheIsoAlgorithmsForOneAndSeveralBlocks) {
  const Bytes key8(kKey16.begin(), kKey16.begin() + 8);
  // The lengths cover empty input (one padding block), partial and exact blocks, several blocks,
  // and the 255-byte maximum.
  for (size_t len : {size_t(0), size_t(3), size_t(7), size_t(8), size_t(33), size_t(255)}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7 + 1);
    uint8_t mac[4];
    ASSERT_EQ(mac_3des(kKey16.data(), kIv.data(), data.data(), mac, int(len)), 1) << len;
    EXPECT_EQ(Bytes(mac, mac + 4), oracle::RetailMac(kKey16, kIv, data)) << len;
    ASSERT_EQ(mac_des(key8.data(), kIv.data(), data.data(), mac, int(len)), 1) << len;
    EXPECT_EQ(Bytes(mac, mac + 4), oracle::CbcMac(key8, kIv, data)) << len;
  }
}

TEST(Mac, OneBlockIsTheFinalStepAlone) {
  // 3 bytes pad to one block b: the retail MAC is E_K1(D_K2(E_K1(iv ^ b))).
  const Bytes data = Hex("A1B2C3");
  Bytes block = oracle::Pad80(data);
  // With a single block, CBC's only step is the IV XORed into that block before the first K1
  // encipherment.
  for (int i = 0; i < 8; ++i) block[i] ^= kIv[i];
  const Bytes k1(kKey16.begin(), kKey16.begin() + 8), k2(kKey16.begin() + 8, kKey16.end());
  const Bytes expected = oracle::Des(k1, oracle::Des(k2, oracle::Des(k1, block), false));
  uint8_t mac[4];
  ASSERT_EQ(mac_3des(kKey16.data(), kIv.data(), data.data(), mac, 3), 1);
  EXPECT_EQ(Bytes(mac, mac + 4), Bytes(expected.begin(), expected.begin() + 4));
}

TEST(Mac, RefusesDataBeyond255Bytes) {
  uint8_t data[256] = {}, mac[4];
  // Both MACs return 0 to refuse 256 bytes, even though the buffers are large enough.
  EXPECT_EQ(mac_3des(kKey16.data(), kIv.data(), data, mac, 256), 0);
  EXPECT_EQ(mac_des(kKey16.data(), kIv.data(), data, mac, 256), 0);
}

}  // namespace
