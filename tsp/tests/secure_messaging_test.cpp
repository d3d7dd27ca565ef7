/*
 * Builds secure-messaging commands with BuildSecureCommand and checks them as the token would,
 * through separate DES, triple-DES and MAC routines from the oracle. ExpectTokenAccepts verifies
 * the four-byte MAC over header and cryptogram, deciphers the cryptogram and expects Lc followed
 * by the data, padded with 80 00. The other tests cover the challenge entering only the MAC,
 * MAC-only mode and a single-DES key. They also cover the sizes and modes that SecureMessagingFits
 * and the builder both refuse.
 */
#include "tsp/secure_messaging.h"

#include <gtest/gtest.h>

#include "tsp/tests/des_oracle.h"

namespace {

const Bytes kKey = Hex("404142434445464748494A4B4C4D4E4F");
const Bytes kChallenge = Hex("0102030405060708");

// Data bytes run C0, C1 and on, so each position is distinct and a misplaced byte changes the
// cryptogram.
APDU WriteKeyRecord(uint8_t lc) {
  APDU apdu;
  apdu.CLA = 0x84; apdu.INS = 0xF4; apdu.P1 = 0x0B; apdu.P2 = 0x00;
  apdu.Lc = lc;
  apdu.Le = 0x10;  // never sent in secure messaging
  for (int i = 0; i < lc; ++i) apdu.data[i] = uint8_t(0xC0 + i);
  return apdu;
}

// A refused build returns length 0, which becomes an empty vector.
Bytes Build(const APDU& apdu, uint8_t mode, const Bytes& key, const Bytes& challenge) {
  uint8_t out[APDU_COMMAND_BUFFER] = {};
  const uint16_t len = BuildSecureCommand(apdu, mode, key.data(), int(key.size()),
                                          challenge.data(), out);
  return Bytes(out, out + len);
}

// What the token does: check the MAC over everything before it, decipher the
// cryptogram, and find Lc and the data at its start.
void ExpectTokenAccepts(const Bytes& cmd, const APDU& apdu) {
  ASSERT_GE(cmd.size(), 9u);
  // Byte 4 is the new length: the cryptogram plus the four MAC bytes, everything after the header.
  EXPECT_EQ(cmd[4], cmd.size() - 5);
  const Bytes macInput(cmd.begin(), cmd.end() - 4);
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()), oracle::RetailMac(kKey, kChallenge, macInput));
  const Bytes plain = oracle::Des3(kKey, Bytes(cmd.begin() + 5, cmd.end() - 4), false);
  Bytes expected = {apdu.Lc};
  expected.insert(expected.end(), apdu.data.Data(), apdu.data.Data() + apdu.Lc);
  EXPECT_EQ(plain, oracle::Pad80(expected));
}

TEST(SecureMessaging, PinRecordAndKeyComponentExamples) {
  // The user-PIN record: Lc 18, 19 bytes padded to 24, L = 0x1C, 33 bytes.
  const Bytes pin = Build(WriteKeyRecord(18), SM_ENC_MAC, kKey, kChallenge);
  ASSERT_EQ(pin.size(), 33u);
  // The header is copied from the APDU and Le is not appended, so the command ends at the MAC.
  EXPECT_EQ(ToHex(Bytes(pin.begin(), pin.begin() + 5)), "84 F4 0B 00 1C");
  ExpectTokenAccepts(pin, WriteKeyRecord(18));

  // An RSA component record: Lc 139, 140 padded to 144, L = 0x94, 153 bytes.
  const Bytes rsa = Build(WriteKeyRecord(139), SM_ENC_MAC, kKey, kChallenge);
  ASSERT_EQ(rsa.size(), 153u);
  EXPECT_EQ(rsa[4], 0x94);
  ExpectTokenAccepts(rsa, WriteKeyRecord(139));
}

TEST(SecureMessaging, WholeBlockPlaintextGetsAnEncipheredPaddingBlock) {
  // Lc + 1 = 16: the padding block 80 00 .. is enciphered with the rest.
  const Bytes cmd = Build(WriteKeyRecord(15), SM_ENC_MAC, kKey, kChallenge);
  // 24 = 16 bytes of Lc and data, plus a whole 8-byte padding block.
  ASSERT_EQ(cmd.size(), 5u + 24u + 4u);
  ExpectTokenAccepts(cmd, WriteKeyRecord(15));
}

TEST(SecureMessaging, ChallengeChangesOnlyTheMac) {
  const Bytes a = Build(WriteKeyRecord(18), SM_ENC_MAC, kKey, kChallenge);
  const Bytes b = Build(WriteKeyRecord(18), SM_ENC_MAC, kKey, kChallenge);
  const Bytes c = Build(WriteKeyRecord(18), SM_ENC_MAC, kKey, Hex("0102030405060709"));
  // Identical inputs give identical commands, so the cryptogram has no random part.
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), c.size());
  EXPECT_EQ(Bytes(a.begin(), a.end() - 4), Bytes(c.begin(), c.end() - 4));
  EXPECT_NE(Bytes(a.end() - 4, a.end()), Bytes(c.end() - 4, c.end()));
}

TEST(SecureMessaging, MacModeKeepsTheDataPlain) {
  const APDU apdu = WriteKeyRecord(10);
  const Bytes cmd = Build(apdu, SM_MAC, kKey, kChallenge);
  ASSERT_EQ(cmd.size(), 5u + 10u + 4u);
  // 14 = 10 plain data bytes + 4 MAC bytes; no Lc byte or padding is added in this mode.
  EXPECT_EQ(cmd[4], 14);
  EXPECT_EQ(Bytes(cmd.begin() + 5, cmd.begin() + 15), Bytes(apdu.data.Data(), apdu.data.Data() + 10));
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()),
            oracle::RetailMac(kKey, kChallenge, Bytes(cmd.begin(), cmd.end() - 4)));
}

TEST(SecureMessaging, SingleDesKeyUsesDesAndTheCbcMac) {
  const Bytes key8(kKey.begin(), kKey.begin() + 8);
  const APDU apdu = WriteKeyRecord(18);
  const Bytes cmd = Build(apdu, SM_ENC_MAC, key8, kChallenge);
  // Still 33 bytes: single DES also works in 8-byte blocks, so 19 bytes pad to 24.
  ASSERT_EQ(cmd.size(), 33u);
  Bytes plain = {18};
  plain.insert(plain.end(), apdu.data.Data(), apdu.data.Data() + 18);
  EXPECT_EQ(Bytes(cmd.begin() + 5, cmd.end() - 4), oracle::Des(key8, oracle::Pad80(plain)));
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()),
            oracle::CbcMac(key8, kChallenge, Bytes(cmd.begin(), cmd.end() - 4)));
}

TEST(SecureMessaging, RefusesWhatItCannotBuild) {
  struct Case { uint8_t mode; uint8_t lc; size_t keyLen; bool fits; };
  // With a 16-byte key, Lc 246 gives 247 bytes, padded to 248, plus 4 MAC bytes = 252. Lc 247
  // gives 248, a whole-block multiple that gains a full padding block: 256 + 4 = 260. MAC mode
  // stops between 250 and 251. A 12-byte key, the plain and ISO modes, and mode 7 are refused.
  const Case cases[] = {
      {SM_ENC_MAC, 246, 16, true},  {SM_ENC_MAC, 247, 16, false},
      {SM_ENC_MAC, 126, 8, true},   {SM_ENC_MAC, 127, 8, false},
      {SM_MAC, 250, 16, true},      {SM_MAC, 251, 16, false},
      {SM_ENC_MAC, 18, 12, false},  {SM_PLAIN, 18, 16, false},
      {SM_ISO_MAC, 18, 16, false},  {SM_ISO_ENC_MAC, 18, 16, false},
      {7, 18, 16, false},
  };
  for (const Case& c : cases) {
    // The key is cut to at most the 16 bytes of kKey, then zero-filled back to keyLen, so the
    // 12-byte case passes 12 bytes.
    const Bytes key(kKey.begin(), kKey.begin() + std::min(c.keyLen, kKey.size()));
    Bytes padded = key;
    padded.resize(c.keyLen);
    const APDU apdu = WriteKeyRecord(c.lc);
    EXPECT_EQ(SecureMessagingFits(apdu, c.mode, int(c.keyLen)), c.fits)
        << int(c.mode) << "/" << int(c.lc) << "/" << c.keyLen;
    // The builder must refuse exactly the cases SecureMessagingFits refuses.
    EXPECT_EQ(Build(apdu, c.mode, padded, kChallenge).empty(), !c.fits);
  }
}

}  // namespace
