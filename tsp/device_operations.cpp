// The public operations of CUSBDeviceKX that the entry points call.
#include <cstring>

#include "tsp/card_layout.h"
#include "tsp/driver_log.h"
#include "tsp/usb_device_kx.h"

namespace {

// Offsets travel in 16 bits (P1 P2): nothing may reach past 64 KiB.
enum : unsigned long { FILE_OFFSET_LIMIT = 0x10000 };

}  // namespace

// True, after logging, while m_inPKIApp is unset. Each guarded operation then returns
// TSPR_NOT_IN_PKI_APP without sending a command.
bool CUSBDeviceKX::NotInside() const {
  if (m_inPKIApp) return false;
  TspLog("Not enter PKI App! Please TSPChangeToPKIApp first!");
  return true;
}

// The flag is set only after the select succeeds. A failed select returns its code and leaves the
// flag as it was.
TSP_RESULT CUSBDeviceKX::ChangeToPKIApp() {
  const TSP_RESULT rv = cmd_SelectAppDF();
  if (rv != TSPR_OK) {
    TspLog("CUSBDeviceKX::ChangeToPKIApp() failed! rv = 0x%x", rv);
    return rv;
  }
  m_inPKIApp = true;
  return TSPR_OK;
}

// ------------------------------------------------------------- data files

TSP_RESULT CUSBDeviceKX::OpenFile(uint8_t fileIndex, _TSP_FILE_INFO* info) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  // Cleared first, so a failed open leaves no file open. ReadBinary and WriteBinary refuse while
  // the index is 0, so a file index of 0 can never be read or written.
  m_openFileIndex = 0;
  const TSP_RESULT rv = cmd_OpenFile(fileIndex, info);
  if (rv != TSPR_OK) {
    TspLog("OpenFile failed! rv = 0x%x", rv);
    return rv;
  }
  m_openFileIndex = fileIndex;
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::ReadBinary(uint32_t offset, const uint32_t* len, uint8_t* buffer) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  if (m_openFileIndex == 0) {
    TspLog("File's id to be read is invalid!");
    return TSPR_DEVICE_ERROR;
  }
  // Summed in 64 bits, so a large length cannot wrap. Offset 0xFFE0 with length 0x20 ends exactly
  // at 0x10000 and passes. Offset 0xFFF0 with length 0x20 reaches 0x10010 and is refused.
  if (uint64_t(offset) + *len > FILE_OFFSET_LIMIT) {
    TspLog("ReadBinary: offset 0x%X and length 0x%X pass the 64 KiB file range", offset, *len);
    return TSPR_INVALID_PARAM;
  }
  const TSP_RESULT rv = cmd_ReadFile(offset, buffer, *len);
  if (rv != TSPR_OK) TspLog("ReadBinary-cmd_ReadFile failed! rv = 0x%x", rv);
  return rv;
}

TSP_RESULT CUSBDeviceKX::WriteBinary(uint32_t offset, const uint32_t* len, const uint8_t* data) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  if (m_openFileIndex == 0) {
    TspLog("File's id to be written is invalid!");
    return TSPR_DEVICE_ERROR;
  }
  // The same 64 KiB bound as ReadBinary, checked before any data goes to the card.
  if (uint64_t(offset) + *len > FILE_OFFSET_LIMIT) {
    TspLog("WriteBinary: offset 0x%X and length 0x%X pass the 64 KiB file range", offset, *len);
    return TSPR_INVALID_PARAM;
  }
  const TSP_RESULT rv = cmd_WriteFile(offset, data, *len);
  if (rv != TSPR_OK) TspLog("WriteBinary-cmd_WriteFile failed! rv = 0x%x", rv);
  return rv;
}

// ------------------------------------------------------------------- PINs

TSP_RESULT CUSBDeviceKX::VerifyPin(uint32_t type, const uint8_t* pin, uint32_t len) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  const TSP_RESULT rv = cmd_VerifyPin(type, pin, len);
  if (rv != TSPR_OK) TspLog("VerifyPin failed! rv = 0x%x", rv);
  return rv;
}

void CUSBDeviceKX::ResetUserTries() {
  // Only the cached m_pinInfo changes here, with no command sent to the card. The user's
  // tries-left count returns to its maximum and the counters are flagged.
  m_pinInfo.ulPinFlags |= TSP_PIN_FLAG_COUNTERS_DIRTY;
  m_pinInfo.ucUserTriesLeft = m_pinInfo.ucUserMaxTries;
  // The PIN is usable again: it is neither low, nor on its final try, nor
  // locked any more.
  m_pinInfo.ulPinFlags &= ~uint32_t(0x10000 | 0x20000 | 0x40000);
}

// The SO PIN is verified before the user PIN is set. The cached counters are reset and SetSOUserEC
// called only when both commands succeed. A null or empty PIN fails before any command.
TSP_RESULT CUSBDeviceKX::InitPin(const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                                 uint32_t userLen) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  if (soPin == nullptr || soLen == 0 || userPin == nullptr || userLen == 0) {
    TspLog("Invalid param!");
    return TSPR_INVALID_PARAM;
  }
  TSP_RESULT rv = cmd_VerifySOPin(soPin, soLen);
  if (rv != TSPR_OK) {
    TspLog("Invalid SO pin.");
    return rv;
  }
  rv = cmd_InitUPin(userPin, userLen);
  if (rv != TSPR_OK) {
    TspLog("cmd_InitUPin() failed!");
    return rv;
  }
  ResetUserTries();
  SetSOUserEC(m_pinInfo);
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::ChangePin(uint32_t type, const uint8_t* oldPin, uint32_t oldLen,
                                   const uint8_t* newPin, uint32_t newLen) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  TSP_RESULT rv = TSPR_INVALID_PARAM;
  // Any type other than the three below sends nothing and returns TSPR_INVALID_PARAM. For
  // TSP_PIN_UNBLOCK_USER, the old PIN is checked as the SO PIN and the new one becomes the user
  // PIN.
  if (type == TSP_PIN_SO) {
    rv = cmd_ChangeSOPin(oldPin, oldLen, newPin, newLen);
  } else if (type == TSP_PIN_USER) {
    rv = cmd_ChangeUPin(oldPin, oldLen, newPin, newLen);
  } else if (type == TSP_PIN_UNBLOCK_USER) {
    rv = cmd_VerifySOPin(oldPin, oldLen);
    if (rv == TSPR_OK) rv = cmd_InitUPin(newPin, newLen);
    if (rv == TSPR_OK) {
      ResetUserTries();
      SetSOUserEC(m_pinInfo);
    }
  }
  // Runs after every branch, including a failed command or an unknown type.
  SetSOUserEC(m_pinInfo);
  return rv;
}

// ------------------------------------------------------------- token data

TSP_RESULT CUSBDeviceKX::GetSerialNumber(uint8_t* buffer, unsigned long* len) {
  // No PKI application check, so the serial number can be read before ChangeToPKIApp.
  const TSP_RESULT rv = cmd_GetSerialNumber(buffer, len);
  if (rv != TSPR_OK) TspLog("cmd_GetSerialNumber failed! rv = 0x%x", rv);
  return rv;
}

TSP_RESULT CUSBDeviceKX::GenRandom(const uint32_t* len, uint8_t* buffer) {
  // len itself is dereferenced without a check and must not be null. This method needs no PKI
  // application either.
  if (*len == 0) {
    TspLog("Invalid Param(pulRandomLen).");
    return TSPR_INVALID_PARAM;
  }
  if (buffer == nullptr) {
    TspLog("Invalid Param(pRandom).");
    return TSPR_INVALID_PARAM;
  }
  const TSP_RESULT rv = cmd_GenRandom(buffer, *len);
  if (rv != TSPR_OK) TspLog("cmd_GenRandom failed! rv = 0x%x", rv);
  return rv;
}

TSP_RESULT CUSBDeviceKX::GetTokenLabel(uint8_t label[LABEL_SIZE]) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  // The application is selected again before the label is read, even though NotInside has already
  // passed.
  const TSP_RESULT rv = cmd_SelectAppDF();
  if (rv != TSPR_OK) {
    TspLog("SelectAppDF() failed!");
    return rv;
  }
  return cmd_GetTokenLabel(label);
}

TSP_RESULT CUSBDeviceKX::SetTokenLabel(const uint8_t label[LABEL_SIZE]) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  return cmd_SetTokenLabel(label);
}

// --------------------------------------------------------------- RSA keys

TSP_RESULT CUSBDeviceKX::WriteRSAKey(uint32_t keyIndex, uint32_t keyType, const void* key) {
  // Arguments are checked before the application state here. Indexes 0 to 9 map to key ids 1 to
  // 10, while ReadRSAPubKey, Sign and RSADecrypt accept indexes 0 to 8.
  if (keyIndex > 9) {
    TspLog("Invalid Key Index(%d).", int(keyIndex));
    return TSPR_INVALID_PARAM;
  }
  if (key == nullptr) {
    TspLog("Invalid Key buffer.");
    return TSPR_INVALID_PARAM;
  }
  if (keyType != TSP_KEY_TYPE_RSA_PUBLIC && keyType != TSP_KEY_TYPE_RSA_PRIVATE) {
    TspLog("Invalid Param(ulKeyType).");
    return TSPR_INVALID_PARAM;
  }
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  const uint8_t kid = uint8_t(keyIndex + 1);
  if (!im_ChechKidValid(kid)) {
    TspLog("Invalid Key index(ulKeyIndex=0x%x).", keyIndex);
    return TSPR_INVALID_PARAM;
  }
  TSP_RESULT rv;
  if (keyType == TSP_KEY_TYPE_RSA_PUBLIC) {
    // key is read as a _TSP_PUBLIC_KEY or a _TSP_PRIVATE_KEY according to keyType, so the caller
    // must pass the matching struct.
    const auto* pub = static_cast<const _TSP_PUBLIC_KEY*>(key);
    rv = cmd_WriteRSAPubKey(kid, pub->pN, pub->ulNLen, pub->pE, pub->ulELen);
    if (rv != TSPR_OK) TspLog("cmd_WriteRSAPubKey(public key) failed! rv = 0x%x", rv);
  } else {
    const auto* prv = static_cast<const _TSP_PRIVATE_KEY*>(key);
    // Only the modulus and the private exponent go to the card. Other components of the struct are
    // not used.
    rv = cmd_WriteRSAPriKey(kid, prv->pComponent[TSP_PRV_MODULUS],
                            prv->ulComponentLen[TSP_PRV_MODULUS],
                            prv->pComponent[TSP_PRV_PRIVATE_EXPONENT],
                            prv->ulComponentLen[TSP_PRV_PRIVATE_EXPONENT]);
    if (rv != TSPR_OK) TspLog("cmd_WriteRSAPriKey(private key) failed! rv = 0x%x", rv);
  }
  return rv;
}

TSP_RESULT CUSBDeviceKX::ReadRSAPubKey(uint32_t keyIndex, _TSP_PUBLIC_KEY* key) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  if (key == nullptr) {
    TspLog("Invalid Key buffer.");
    return TSPR_INVALID_PARAM;
  }
  const uint8_t kid = uint8_t(keyIndex + 1);
  if (keyIndex > 8 || !im_ChechKidValid(kid)) {
    TspLog("Invalid Key index(ulKeyIndex=0x%x).", keyIndex);
    return TSPR_INVALID_PARAM;
  }
  // Two-call pattern. With pN or pE null, the card reports only the lengths, in nLen and eLen.
  // With both buffers given, they must hold at least 64 bytes of modulus and 3 bytes of exponent.
  // The struct's lengths change only on success.
  unsigned long nLen = key->ulNLen, eLen = key->ulELen;
  TSP_RESULT rv;
  if (key->pN == nullptr || key->pE == nullptr) {
    rv = cmd_ReadPubKey(kid, nullptr, &nLen, nullptr, &eLen);
    if (rv != TSPR_OK) TspLog("cmd_ReadPubKey(1st for size) failed! rv = 0x%x", rv);
  } else if (key->ulELen < 3 || key->ulNLen < 64) {
    TspLog("Buffer for modulus or public exponent too small.");
    return TSPR_BUFFER_TOO_SMALL;
  } else {
    rv = cmd_ReadPubKey(kid, key->pN, &nLen, key->pE, &eLen);
    if (rv != TSPR_OK) TspLog("cmd_ReadPubKey(2nd for content) failed! rv = 0x%x", rv);
  }
  if (rv == TSPR_OK) {
    key->ulNLen = uint32_t(nLen);
    key->ulELen = uint32_t(eLen);
  }
  return rv;
}

TSP_RESULT CUSBDeviceKX::GenRSAKeyPair(_TSP_KEY_PAIR_INDEX index, const _TSP_PUBLIC_KEY* key) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  // The accepted lengths are 512, 640, 768, 896 and 1024. For example, 768 passes because 768 %
  // 128 == 0, and 600 fails. The value reaches the card as 16 bits.
  if (key == nullptr || key->ulNLen < 512 || key->ulNLen > 1024 || key->ulNLen % 128 != 0) {
    TspLog("Invalid Param(Key length).");
    return TSPR_INVALID_PARAM;
  }
  const uint8_t prvKid = uint8_t(index.ucPrvKeyIndex + 1);
  if (!im_ChechKidValid(prvKid)) {
    TspLog("Invalid Key index(kprID.ucPrvKeyIndex=0x%x).", index.ucPrvKeyIndex);
    return TSPR_INVALID_PARAM;
  }
  const uint8_t pubKid = uint8_t(index.ucPubKeyIndex + 1);
  if (!im_ChechKidValid(pubKid)) {
    TspLog("Invalid Key index(kprID.ucPubKeyIndex=0x%x).", index.ucPubKeyIndex);
    return TSPR_INVALID_PARAM;
  }
  const TSP_RESULT rv = cmd_GenerateKeyPair(pubKid, prvKid, uint16_t(key->ulNLen));
  if (rv != TSPR_OK) TspLog("cmd_GenerateKeyPair failed! rv = 0x%x", rv);
  return rv;
}

TSP_RESULT CUSBDeviceKX::Sign(uint32_t padType, uint32_t keyIndex, const uint8_t* data,
                              uint32_t len, uint8_t* out, uint32_t* outLen) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  const uint8_t kid = uint8_t(keyIndex + 1);
  if (keyIndex > 8 || !im_ChechKidValid(kid)) {
    TspLog("Invalid Key index(ulKeyIndex=0x%x).", keyIndex);
    return TSPR_INVALID_PARAM;
  }
  if (padType != TSP_PAD_RSA_PKCS && padType != TSP_PAD_RSA_X509) return TSPR_PAD_TYPE_INVALID;
  // The card's length is written back to *outLen whatever the result, so a caller sees it after a
  // failure too.
  unsigned long capacity = *outLen;
  m_keyLengthUnread = false;
  const TSP_RESULT rv = padType == TSP_PAD_RSA_PKCS
                            ? cmd_SignPadPKCS(kid, data, len, out, &capacity)
                            : cmd_SignPadX509(kid, data, len, out, &capacity);
  *outLen = uint32_t(capacity);
  if (rv != TSPR_OK) TspLog("cmd_Sign failed! rv = 0x%x", rv);
  return KeyOperationResult(rv);
}

TSP_RESULT CUSBDeviceKX::Decrypt(uint32_t keyIndex, uint32_t padType, const uint8_t* data,
                                 uint32_t len, uint8_t* out, uint32_t* outLen) {
  m_keyLengthUnread = false;
  if (padType == TSP_PAD_RSA_PKCS) return KeyOperationResult(RSADecrypt(keyIndex, data, len, out, outLen));
  // Only PKCS and X.509 padding are handled. The PKCS path goes through RSADecrypt, which does its
  // own application and key checks.
  if (padType != TSP_PAD_RSA_X509) return TSPR_NOT_SUPPORTED;
  // The raw path works outside the PKI application, but on a valid key only.
  if (keyIndex > 8) {
    TspLog("Invalid Key index(ulKeyIndex=0x%x).", keyIndex);
    return TSPR_INVALID_PARAM;
  }
  unsigned long capacity = *outLen;
  const TSP_RESULT rv = cmd_DecryptPadX509(uint8_t(keyIndex + 1), data, len, out, &capacity);
  *outLen = uint32_t(capacity);
  return KeyOperationResult(rv);
}

TSP_RESULT CUSBDeviceKX::RSADecrypt(uint32_t keyIndex, const uint8_t* data, uint32_t len,
                                    uint8_t* out, uint32_t* outLen) {
  if (NotInside()) return TSPR_NOT_IN_PKI_APP;
  const uint8_t kid = uint8_t(keyIndex + 1);
  if (keyIndex > 8 || !im_ChechKidValid(kid)) {
    TspLog("Invalid Key index(ulKeyIndex=0x%x).", keyIndex);
    return TSPR_INVALID_PARAM;
  }
  // n is the block length the card gives for this key. Zero means it could not be had, and the
  // input must be a whole number of such blocks.
  const unsigned long n = im_GetKeyNLen(kid);
  if (n == 0) {
    TspLog("get key nlen = %d", 0);
    return TSPR_DEVICE_ERROR;
  }
  if (len % n != 0) {
    TspLog("Invalid Param(ulEncDataLen).");
    return TSPR_INVALID_PARAM;
  }
  const unsigned long blocks = len / n;
  // Worked bound: n = 128 and len = 256 give 2 blocks and room for 2 * 125 = 250 bytes. The same
  // value answers a size query with out null and the too-small case.
  const unsigned long bound = blocks * (n - 3);
  if (out == nullptr) {
    *outLen = uint32_t(bound);
    return TSPR_OK;
  }
  if (*outLen < bound) {
    *outLen = uint32_t(bound);
    TspLog("Buffer is too small for plaintxt.");
    return TSPR_BUFFER_TOO_SMALL;
  }
  // A single block is decrypted straight into out with the caller's capacity, and *outLen changes
  // only on success.
  if (blocks == 1) {
    unsigned long capacity = *outLen;
    const TSP_RESULT rv = cmd_DecryptPadPKCS(kid, data, n, out, &capacity);
    if (rv != TSPR_OK) TspLog("cmd_DecPK failed!");
    else *outLen = uint32_t(capacity);
    return rv;
  }
  // Several blocks go one at a time through a scratch buffer of n bytes, wiped before each block
  // so no plaintext of the last one remains. Each plaintext is appended at total. The loop stops
  // at the first failure, with *outLen set to the bytes written so far.
  WipedBuffer block;
  if (!block.Allocate(n)) return TSPR_NO_MEMORY;
  unsigned long total = 0;
  TSP_RESULT rv = TSPR_OK;
  for (unsigned long offset = 0; offset < len && rv == TSPR_OK; offset += n) {
    block.Wipe();
    unsigned long blockLen = n;
    rv = cmd_DecryptPadPKCS(kid, data + offset, len - offset, block.Data(), &blockLen);
    if (rv == TSPR_OK) {
      std::memcpy(out + total, block.Data(), blockLen);
      total += blockLen;
    }
  }
  *outLen = uint32_t(total);
  return rv;
}
