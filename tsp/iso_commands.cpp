// The ISO command layer of CUSBDeviceKX: one command each, its status word
// turned into a TSP_RESULT.
#include <cstring>

#include "tsp/driver_log.h"
#include "tsp/key_maintain.h"
#include "tsp/pin_block.h"
#include "tsp/secure_messaging.h"
#include "tsp/usb_device_kx.h"

namespace {

// Sets only the class, instruction and parameter bytes; callers fill Lc, Le and data.
APDU Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  APDU apdu;
  apdu.CLA = cla;
  apdu.INS = ins;
  apdu.P1 = p1;
  apdu.P2 = p2;
  return apdu;
}

// SELECT by file id (00 A4 00 00), with the two id bytes as data.
APDU SelectEFCommand(const uint8_t fid[2]) {
  APDU apdu = Command(0x00, 0xA4, 0x00, 0x00);
  apdu.Lc = 2;
  apdu.data[0] = fid[0];
  apdu.data[1] = fid[1];
  return apdu;
}

}  // namespace

// Plain transmission without a key; respLen passes the reply buffer's size in.
uint16_t CUSBDeviceKX::SendPlain(const APDU& apdu, uint8_t* resp, unsigned long* respLen) {
  return TransmitAPDU(apdu, nullptr, 0, SM_PLAIN, resp, respLen);
}

// Only a successful select is stored in m_selectedEF, which the PIN counter code uses to reselect
// the previous file afterwards. The raw status word goes to sw when it is given, so callers can
// tell file-not-found apart from other failures.
TSP_RESULT CUSBDeviceKX::SelectEF(const uint8_t fid[2], uint16_t* sw) {
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t status = SendPlain(SelectEFCommand(fid), resp, &respLen);
  if (sw != nullptr) *sw = status;
  if (status != SW_SUCCESS) return TSPR_DEVICE_ERROR;
  m_selectedEF[0] = fid[0];
  m_selectedEF[1] = fid[1];
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::im_SelectFileByFID(const uint8_t fid[2]) { return SelectEF(fid, nullptr); }

// The size is the reply's last two bytes, high byte first: a reply ending 01 00 gives 256. A reply
// under two bytes still returns TSPR_OK, with size 0. m_selectedEF is not updated here.
TSP_RESULT CUSBDeviceKX::im_GetEFSize(const uint8_t fid[2], uint16_t* size) {
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(SelectEFCommand(fid), resp, &respLen);
  if (sw != SW_SUCCESS) {
    TspLog("Select File returned 0x%04X", sw);
    return TSPR_DEVICE_ERROR;
  }
  if (size != nullptr) {
    if (respLen >= 2) {
      *size = uint16_t(resp[respLen - 2] << 8 | resp[respLen - 1]);
    } else {
      *size = 0;
      TspLog("Can not get file size, COS Version is invalid!");
    }
  }
  return TSPR_OK;
}

// Select by application name (P1 04); m_selectedEF is not updated.
TSP_RESULT CUSBDeviceKX::im_SelectDFByAID(const uint8_t* aid, uint8_t aidLen, uint16_t* sw) {
  APDU apdu = Command(0x00, 0xA4, 0x04, 0x00);
  apdu.Lc = aidLen;
  std::memcpy(apdu.data.Data(), aid, aidLen);
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t status = SendPlain(apdu, resp, &respLen);
  if (sw != nullptr) *sw = status;
  if (status != SW_SUCCESS) {
    TspLog("im_SelectDFByAID() failed!  resp = 0x%04X", status);
    return TSPR_DEVICE_ERROR;
  }
  return TSPR_OK;
}

// READ BINARY asks for count bytes at the offset in P1 and P2. out must hold count bytes, because
// that many are always copied.
TSP_RESULT CUSBDeviceKX::im_ReadBinary(uint8_t offsetHigh, uint8_t offsetLow, uint8_t count,
                                       uint8_t* out) {
  APDU apdu = Command(0x00, 0xB0, offsetHigh, offsetLow);
  apdu.Le = count;
  // The private data file holds key material.
  WipedBuffer resp(256);
  unsigned long respLen = resp.Size();
  const uint16_t sw = SendPlain(apdu, resp.Data(), &respLen);
  if (sw != SW_SUCCESS) {
    TspLog("im_ReadBinary() failed!  resp = 0x%04X", sw);
    return TSPR_DEVICE_ERROR;
  }
  // A short answer leaves zeros after what the token returned.
  std::memcpy(out, resp.Data(), count);
  return TSPR_OK;
}

// UPDATE BINARY (D6) of count bytes at the offset in P1 and P2.
TSP_RESULT CUSBDeviceKX::im_WriteBinary(uint8_t offsetHigh, uint8_t offsetLow,
                                        const uint8_t* data, uint8_t count) {
  APDU apdu = Command(0x00, 0xD6, offsetHigh, offsetLow);
  apdu.Lc = count;
  std::memcpy(apdu.data.Data(), data, count);
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(apdu, resp, &respLen);
  if (sw != SW_SUCCESS) {
    TspLog("im_WriteBinary() failed!  resp = 0x%04X", sw);
    return TSPR_DEVICE_ERROR;
  }
  return TSPR_OK;
}

// Every status word, failures included, goes to ApplyPinStatus, which updates m_pinInfo and
// chooses the result.
TSP_RESULT CUSBDeviceKX::im_VerifyPin(uint8_t kid, const uint8_t block[16]) {
  APDU apdu = Command(0x00, 0x20, 0x00, kid);
  apdu.Lc = PIN_BLOCK_LEN;
  std::memcpy(apdu.data.Data(), block, PIN_BLOCK_LEN);
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(apdu, resp, &respLen);
  return ApplyPinStatus(m_pinInfo, kid, false, sw);
}

// CHANGE REFERENCE DATA: the old block then the new one, 32 data bytes in all.
TSP_RESULT CUSBDeviceKX::im_VerifyChangePin(uint8_t kid, const uint8_t oldBlock[16],
                                            const uint8_t newBlock[16]) {
  APDU apdu = Command(0x00, 0x24, 0x00, kid);
  apdu.Lc = 2 * PIN_BLOCK_LEN;
  std::memcpy(apdu.data.Data(), oldBlock, PIN_BLOCK_LEN);
  std::memcpy(apdu.data.Data() + PIN_BLOCK_LEN, newBlock, PIN_BLOCK_LEN);
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(apdu, resp, &respLen);
  return ApplyPinStatus(m_pinInfo, kid, true, sw);
}

// Sent under secure messaging with encryption and MAC, keyed by the maintenance key read from disk
// on each call. Without a usable key file nothing is sent.
TSP_RESULT CUSBDeviceKX::im_WriteKeyUpdate(uint8_t kid, uint8_t keyType, const uint8_t* data,
                                           uint8_t len) {
  KeyMaintain key;
  if (!key.Load()) {
    TspLog("WRITE KEY refused: the key-maintenance key is missing or unusable");
    return TSPR_DEVICE_ERROR;
  }
  APDU apdu = Command(0x84, 0xF4, keyType, kid);
  apdu.Lc = len;
  std::memcpy(apdu.data.Data(), data, len);
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = TransmitAPDU(apdu, key.Bytes(), KeyMaintain::kLength, SM_ENC_MAC, resp,
                                   &respLen);
  // A missing key on the card has its own result; every other failure is a device error.
  if (sw == SW_KEY_NOT_FOUND) return TSPR_KEY_NOT_FOUND;
  return sw == SW_SUCCESS ? TSPR_OK : TSPR_DEVICE_ERROR;
}

// Asks for 8 bytes and copies exactly 8, whatever respLen reports.
TSP_RESULT CUSBDeviceKX::im_GetSerialNumber(uint8_t* out, unsigned long* outLen) {
  APDU apdu = Command(0x80, 0xEA, 0x00, 0x00);
  apdu.Le = 8;
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(apdu, resp, &respLen);
  if (sw != SW_SUCCESS) {
    TspLog("GetTokenHID failed!(0x%04X)", sw);
    return TSPR_DEVICE_ERROR;
  }
  std::memcpy(out, resp, 8);
  *outLen = 8;
  return TSPR_OK;
}

// Maps the two file indexes to their file ids; any other index logs and yields 0.
uint16_t CUSBDeviceKX::im_FileIndexToID(uint8_t fileIndex) {
  switch (fileIndex) {
    case TSP_FILE_INDEX_PUBLIC:
      return 0xA001;
    case TSP_FILE_INDEX_PRIVATE:
      return 0xA002;
    default:
      TspLog("TSP_FileIndexToID():: No such index. Invalid Parameter!");
      return 0;
  }
}

// Reverses in place, swapping ends toward the middle. Length 5 swaps two pairs and leaves byte 2
// in place; length 0 or 1 does nothing.
void CUSBDeviceKX::im_InvertBuffer(uint8_t* buf, unsigned long len) {
  for (unsigned long i = 0; i < len / 2; ++i) std::swap(buf[i], buf[len - 1 - i]);
}
