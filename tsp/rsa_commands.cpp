// RSA key commands of CUSBDeviceKX: on-card generation, import, public-key
// read-back, and the private-key operation for signing and decryption.
//
// Components cross the driver interface most significant byte first and are
// stored on the card least significant byte first.
#include <cstring>

#include "tsp/driver_log.h"
#include "tsp/pkcs1_padding.h"
#include "tsp/secure_messaging.h"
#include "tsp/usb_device_kx.h"

namespace {

// Key types sent as the WRITE KEY P1 and inside the MSE key templates.
enum : uint8_t {
  KEY_TYPE_RSA_PUBLIC = 0x2A,
  KEY_TYPE_RSA_PRIVATE = 0x22,
};

enum : unsigned long {
  // Per-component byte limit, checked before any record is built.
  MAX_COMPONENT = 128,
  // The largest record that still fits one secure-messaging command.
  MAX_SM_RECORD = 246,
  // Size of the scratch blocks used for padding and card results; a larger modulus is refused.
  WORK_BLOCK = 256,
};

// Like the ISO layer's helper, but also copies lc data bytes; with lc 0 it copies nothing.
APDU Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t lc) {
  APDU apdu;
  apdu.CLA = cla;
  apdu.INS = ins;
  apdu.P1 = p1;
  apdu.P2 = p2;
  apdu.Lc = lc;
  if (lc != 0) std::memcpy(apdu.data.Data(), data, lc);
  return apdu;
}

// Copies len bytes reversed.
void CopyReversed(uint8_t* to, const uint8_t* from, unsigned long len) {
  // Converts between interface order and card order; to and from must not overlap.
  for (unsigned long i = 0; i < len; ++i) to[i] = from[len - 1 - i];
}

// Size query shared by the four sign and decrypt commands.
TSP_RESULT ModulusSizeAnswer(unsigned long n, unsigned long* outLen) {
  *outLen = n;
  // *outLen is set even for 0; a zero modulus length means the public key could not be read.
  return n == 0 ? TSPR_DATA_INVALID : TSPR_OK;
}

}  // namespace

// Logs a non-success status and always zeroes *respLen; the reply buffer is not read.
void CUSBDeviceKX::im_ShowRecvData(const char* label, uint16_t sw, uint8_t*,
                                   unsigned long* respLen) {
  if (sw != SW_SUCCESS) TspLog("%s failed. [%02X %02X]\r\n", label, sw >> 8, sw & 0xFF);
  *respLen = 0;
}

// Sends two commands in order. First MSE SET (22 01 B8) names pubKid and the public key type in an
// 83 template. Then GENERATE (46) sends the bit length high byte first, so 1024 gives 04 00.
// Generation is not sent if the first command fails, and the second argument is unused.
TSP_RESULT CUSBDeviceKX::cmd_GenerateKeyPair(uint8_t pubKid, uint8_t, uint16_t bits) {
  const uint8_t mse[] = {0x83, 0x02, pubKid, KEY_TYPE_RSA_PUBLIC};
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  uint16_t sw = SendPlain(Command(0x00, 0x22, 0x01, 0xB8, mse, sizeof mse), resp, &respLen);
  if (sw != SW_SUCCESS) {
    im_ShowRecvData("Set content failed: ", sw, resp, &respLen);
    return TSPR_DEVICE_ERROR;
  }
  const uint8_t size[] = {uint8_t(bits >> 8), uint8_t(bits & 0xFF)};
  respLen = sizeof resp;
  sw = SendPlain(Command(0x00, 0x46, 0x00, 0x00, size, sizeof size), resp, &respLen);
  if (sw != SW_SUCCESS) {
    im_ShowRecvData("Gen Key pair failed:", sw, resp, &respLen);
    return TSPR_DEVICE_ERROR;
  }
  return TSPR_OK;
}

// The record is 00 00 45 eLen, the exponent reversed, 4E 82 00 nLen, then the modulus reversed.
// The 8 header bytes count toward the 246 limit, so a 3-byte exponent and a 128-byte modulus give
// 139 bytes.
TSP_RESULT CUSBDeviceKX::cmd_WriteRSAPubKey(uint8_t kid, const uint8_t* n, unsigned long nLen,
                                            const uint8_t* e, unsigned long eLen) {
  if (nLen > MAX_COMPONENT || eLen > MAX_COMPONENT || 8 + eLen + nLen > MAX_SM_RECORD)
    return TSPR_DATA_LEN_RANGE;
  uint8_t record[MAX_SM_RECORD] = {0x00, 0x00, 0x45, uint8_t(eLen)};
  CopyReversed(record + 4, e, eLen);
  uint8_t* tail = record + 4 + eLen;
  tail[0] = 0x4E;
  tail[1] = 0x82;
  tail[2] = 0x00;
  tail[3] = uint8_t(nLen);
  CopyReversed(tail + 4, n, nLen);
  return im_WriteKeyUpdate(kid, KEY_TYPE_RSA_PUBLIC, record, uint8_t(8 + eLen + nLen));
}

// Only the modulus length is checked; its bytes are not used. The record is the 11-byte head
// followed by d reversed, so a 128-byte d gives 139 bytes.
TSP_RESULT CUSBDeviceKX::cmd_WriteRSAPriKey(uint8_t kid, const uint8_t*, unsigned long nLen,
                                            const uint8_t* d, unsigned long dLen) {
  if (nLen > MAX_COMPONENT || dLen > MAX_COMPONENT) return TSPR_DATA_LEN_RANGE;
  // The embedded public exponent is always 65537, whatever the key's own.
  const uint8_t head[] = {0x00, 0x00, 0x45, 0x03, 0x01, 0x00, 0x01, 0x44, 0x82, 0x00, uint8_t(dLen)};
  WipedBuffer record(sizeof head + MAX_COMPONENT);
  std::memcpy(record.Data(), head, sizeof head);
  CopyReversed(record.Data() + sizeof head, d, dLen);
  return im_WriteKeyUpdate(kid, KEY_TYPE_RSA_PRIVATE, record.Data(), uint8_t(sizeof head + dLen));
}

// In the reply, resp[1] is the exponent length and the exponent starts at resp[2]. The modulus
// length sits at resp[5 + eLen] and the modulus follows it; with a 3-byte exponent these are
// resp[8] and resp[9]. A null e or n still reports its length, which is how im_GetKeyNLen asks for
// the size.
TSP_RESULT CUSBDeviceKX::cmd_ReadPubKey(uint8_t kid, uint8_t* n, unsigned long* nLen, uint8_t* e,
                                        unsigned long* eLen, uint16_t* pSw) {
  uint8_t resp[256] = {};
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(Command(0x80, 0xE6, 0x2A, kid, nullptr, 0), resp, &respLen);
  if (pSw != nullptr) *pSw = sw;
  if (sw != SW_SUCCESS) {
    TspLog("Err: Read public key failed!(0x%04X)", sw);
    return TSPR_DEVICE_ERROR;
  }
  // The stated lengths must fit the reply received.
  const unsigned long exponentLen = respLen >= 2 ? resp[1] : 0;
  // respLen of at least 6 keeps resp[1] in range. 6 + exponentLen keeps the modulus length byte in
  // range before it is read.
  if (respLen < 6 || 6 + exponentLen > respLen ||
      6 + exponentLen + resp[5 + exponentLen] > respLen) {
    TspLog("Err: Read public key failed!(0x%04X)", sw);
    return TSPR_DEVICE_ERROR;
  }
  if (e != nullptr && *eLen < exponentLen) {
    TspLog("Err: pELen too small!,bufsize: %lu; receive data len: %lu", *eLen, exponentLen);
    return TSPR_DEVICE_ERROR;
  }
  *eLen = exponentLen;
  if (e != nullptr) CopyReversed(e, resp + 2, exponentLen);
  const unsigned long modulusLen = resp[5 + exponentLen];
  if (n != nullptr && *nLen < modulusLen) {
    TspLog("Err: pNLen too small!i,bufsize: %lu; receive data len: %lu", *nLen, modulusLen);
    return TSPR_DEVICE_ERROR;
  }
  *nLen = modulusLen;
  if (n != nullptr) CopyReversed(n, resp + 6 + exponentLen, modulusLen);
  return TSPR_OK;
}

// Returns the modulus length in bytes, or 0 on any failure. A failure other than key-not-found
// sets m_keyLengthUnread, which nothing in this file clears.
unsigned long CUSBDeviceKX::im_GetKeyNLen(uint8_t kid) {
  unsigned long nLen = 0, eLen = 0;
  uint16_t sw = SW_EXCHANGE_FAILED;
  const TSP_RESULT rv = cmd_ReadPubKey(kid, nullptr, &nLen, nullptr, &eLen, &sw);
  if (rv != TSPR_OK) {
    TspLog("im_GetKeyNLen->cmd_ReadPubKey(1st for size) failed! rv = 0x%x", rv);
    if (sw != SW_KEY_NOT_FOUND) m_keyLengthUnread = true;
    return 0;
  }
  return nLen;
}

// Once m_keyLengthUnread is set, any failed result is reported as a device error instead of its
// own code.
TSP_RESULT CUSBDeviceKX::KeyOperationResult(TSP_RESULT rv) const {
  return rv != TSPR_OK && m_keyLengthUnread ? TSPR_DEVICE_ERROR : rv;
}

// The input must be exactly one modulus long. The card is first set up with MSE SET (22 41 B8),
// carrying an 80 template and an 83 template that names kid and the private key type. The block
// then goes through PSO (2A 86 80). *outLen becomes n on success or on a too-small buffer, and is
// untouched otherwise.
TSP_RESULT CUSBDeviceKX::im_PrvKeyEnc(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                      uint8_t* out, unsigned long* outLen) {
  const unsigned long n = im_GetKeyNLen(kid);
  if (inLen != n || n == 0) {
    TspLog("Data length is not equal to modulus length");
    return TSPR_INVALID_PARAM;
  }
  const uint8_t mse[] = {0x80, 0x01, 0x80, 0x83, 0x02, kid, KEY_TYPE_RSA_PRIVATE};
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  uint16_t sw = SendPlain(Command(0x00, 0x22, 0x41, 0xB8, mse, sizeof mse), resp, &respLen);
  if (sw != SW_SUCCESS) {
    TspLog("set env for private enc with 0x%04X", sw);
    return TSPR_DEVICE_ERROR;
  }
  // The result may be a decrypted secret.
  WipedBuffer result(256);
  respLen = result.Size();
  sw = SendPlain(Command(0x00, 0x2A, 0x86, 0x80, in, uint8_t(inLen)), result.Data(), &respLen);
  TSP_RESULT rv = TSPR_OK;
  if (sw != SW_SUCCESS) {
    TspLog("private enc with 0x%04X", sw);
    // 6A80: the card's verdict on the block (a value not below the modulus).
    rv = sw == SW_WRONG_DATA ? TSPR_DATA_INVALID : TSPR_DEVICE_ERROR;
  } else if (respLen != n) {
    // Anything but one modulus-sized block is not a result.
    TspLog("private enc returned %lu bytes for a %lu-byte modulus", respLen, n);
    rv = TSPR_DEVICE_ERROR;
  } else if (out == nullptr || *outLen < n) {
    rv = TSPR_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(out, result.Data(), n);
  }
  if (rv == TSPR_OK || rv == TSPR_BUFFER_TOO_SMALL) *outLen = n;
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_SignPadPKCS(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                         uint8_t* out, unsigned long* outLen) {
  unsigned long n = im_GetKeyNLen(kid);
  // A null out is a size query, answered with the modulus length.
  if (out == nullptr) return ModulusSizeAnswer(n, outLen);
  if (*outLen < n) {
    *outLen = n;
    return TSPR_BUFFER_TOO_SMALL;
  }
  n = im_GetKeyNLen(kid);
  if (n == 0) return TSPR_DATA_LEN_RANGE;
  WipedBuffer block(WORK_BLOCK);
  // A modulus over 256 bytes, or data longer than n - 11, fails padding.
  if (n > block.Size() || !Pkcs1PadType1(block.Data(), n, in, inLen)) {
    TspLog("RSA_padding_add_PKCS1_type_1 failed!");
    return TSPR_PAD_FAILED;
  }
  return im_PrvKeyEnc(kid, block.Data(), n, out, outLen);
}

TSP_RESULT CUSBDeviceKX::cmd_SignPadX509(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                         uint8_t* out, unsigned long* outLen) {
  unsigned long n = im_GetKeyNLen(kid);
  if (out == nullptr) return ModulusSizeAnswer(n, outLen);
  if (inLen > n) return TSPR_DATA_INVALID;
  if (*outLen < n) {
    *outLen = n;
    return TSPR_BUFFER_TOO_SMALL;
  }
  n = im_GetKeyNLen(kid);
  if (n == 0 || n > WORK_BLOCK || inLen > n) return TSPR_DATA_LEN_RANGE;
  WipedBuffer block(WORK_BLOCK);
  // The input is right-aligned in the n-byte block over the buffer's zeros: 20 bytes into a
  // 128-byte modulus start at offset 108.
  std::memcpy(block.Data() + n - inLen, in, inLen);
  return im_PrvKeyEnc(kid, block.Data(), n, out, outLen);
}

TSP_RESULT CUSBDeviceKX::cmd_DecryptPadPKCS(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                            uint8_t* out, unsigned long* outLen) {
  unsigned long n = im_GetKeyNLen(kid);
  if (out == nullptr) return ModulusSizeAnswer(n, outLen);
  n = im_GetKeyNLen(kid);
  // inLen must be a multiple of n, but only the first n bytes are decrypted. inLen 0 passes here
  // and is refused by im_PrvKeyEnc.
  if (n == 0 || n > WORK_BLOCK || inLen % n != 0) return TSPR_DATA_LEN_RANGE;
  WipedBuffer block(WORK_BLOCK);
  unsigned long blockLen = block.Size();
  TSP_RESULT rv = im_PrvKeyEnc(kid, in, inLen == 0 ? 0 : n, block.Data(), &blockLen);
  if (rv != TSPR_OK) {
    TspLog("im_PrvKeyDec failed!");
  } else {
    size_t offset = 0, messageLen = 0;
    // The message is copied from just after the zero separator; a malformed block gives
    // TSPR_DATA_INVALID.
    if (!Pkcs1UnpadType2(block.Data(), n, &offset, &messageLen)) {
      rv = TSPR_DATA_INVALID;
    } else if (*outLen < messageLen) {
      *outLen = messageLen;
      rv = TSPR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(out, block.Data() + offset, messageLen);
      *outLen = messageLen;
    }
  }
  return rv;
}

// Raw decryption with no padding removed; the input must be exactly n bytes.
TSP_RESULT CUSBDeviceKX::cmd_DecryptPadX509(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                            uint8_t* out, unsigned long* outLen) {
  const unsigned long n = im_GetKeyNLen(kid);
  if (out == nullptr) return ModulusSizeAnswer(n, outLen);
  if (n == 0 || inLen != n) return TSPR_DATA_INVALID;
  if (*outLen < n) {
    *outLen = n;
    return TSPR_BUFFER_TOO_SMALL;
  }
  // The whole modulus-sized block, leading zeros included.
  return im_PrvKeyEnc(kid, in, n, out, outLen);
}
