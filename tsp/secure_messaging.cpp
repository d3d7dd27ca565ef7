/*
 * Checks and builds secure-messaging commands. SecureMessagingFits refuses any mode, key length or
 * Lc that the record cannot hold. BuildSecureCommand calls it first, then writes the header and
 * either the plain data (mode 1) or the enciphered Lc-and-data block (mode 2). It then sets L to
 * the body plus 4 and appends a single-DES or two-key triple-DES MAC over header and body, chained
 * from the token's challenge.
 */
#include "tsp/secure_messaging.h"

#include <cstring>

#include "tsp/des_mac.h"

namespace {

// The cryptogram of Lc and the data, padded by method 2 to whole blocks.
int CryptogramLength(uint8_t lc) { return ((lc + 1) / DES_BLOCK + 1) * DES_BLOCK; }

}  // namespace

bool SecureMessagingFits(const APDU& apdu, uint8_t mode, int keyLen) {
  if (keyLen != SM_KEY_DES && keyLen != SM_KEY_3DES) return false;
  switch (mode) {
    case SM_MAC:
      // L = Lc + 4 fits one byte; the MAC covers 5 + Lc bytes.
      return 5 + apdu.Lc <= MAC_DATA_MAX;
    case SM_ENC_MAC: {
      // The 1 + Lc bytes always get at least one padding byte, so a full block grows by one block:
      // Lc = 6 gives 8, while Lc = 7 gives 16.
      const int cryptogram = CryptogramLength(apdu.Lc);
      const int cipherMax = keyLen == SM_KEY_DES ? DES_ENC_MAX : TRIPLE_DES_ENC_MAX;
      // For example, Lc = 246 gives a 248-byte cryptogram and L = 252, which fits; Lc = 247 gives
      // 256 and is refused.
      return cryptogram + 4 <= 0xFF && cryptogram <= cipherMax && 5 + cryptogram <= MAC_DATA_MAX;
    }
    default:
      return false;
  }
}

uint16_t BuildSecureCommand(const APDU& apdu, uint8_t mode, const uint8_t* key, int keyLen,
                            const uint8_t challenge[SM_CHALLENGE], uint8_t* out) {
  if (!SecureMessagingFits(apdu, mode, keyLen)) return 0;
  out[0] = apdu.CLA;
  out[1] = apdu.INS;
  out[2] = apdu.P1;
  out[3] = apdu.P2;
  int body = 0;
  if (mode == SM_MAC) {
    std::memcpy(out + 5, apdu.data.Data(), apdu.Lc);
    body = apdu.Lc;
  } else {
    // Plaintext: Lc, the data, and the padding block(s) 80 00 ..
    WipedBuffer plain(TRIPLE_DES_ENC_MAX);
    int plainLen = 1 + apdu.Lc;
    plain[0] = apdu.Lc;
    std::memcpy(plain.Data() + 1, apdu.data.Data(), apdu.Lc);
    // pad80 extends plainLen to the next multiple of 8. The length was already checked against
    // TRIPLE_DES_ENC_MAX, so the padded text stays inside plain.
    pad80(plain.Data(), &plainLen);
    body = keyLen == SM_KEY_3DES ? TripleDesEnc(out + 5, plain.Data(), plainLen, key)
                                 : DesEnc(out + 5, plain.Data(), plainLen, key);
    // The ciphers return 0 for input beyond their limit, so any length other than the padded one
    // means the block was not enciphered.
    if (body != plainLen) return 0;
  }
  // L is written before the MAC is computed because the MAC covers it along with the rest of the
  // header.
  out[4] = uint8_t(body + 4);
  const int macInput = 5 + body;
  const int ok = keyLen == SM_KEY_3DES ? mac_3des(key, challenge, out, out + macInput, macInput)
                                       : mac_des(key, challenge, out, out + macInput, macInput);
  // The sent length is header 5 + body + MAC 4; Le is never appended.
  return ok == 1 ? uint16_t(macInput + 4) : 0;
}
