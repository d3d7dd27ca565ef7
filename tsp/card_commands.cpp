// Card layout, file, label and token-data commands of CUSBDeviceKX.
#include <algorithm>
#include <cstring>

#include "kx31/kx31_token.h"
#include "tsp/card_layout.h"
#include "tsp/driver_log.h"
#include "tsp/secure_messaging.h"
#include "tsp/usb_device_kx.h"

namespace {

// Files are read and written in 224-byte pieces, each one a separate READ BINARY or WRITE BINARY
// command.
enum : unsigned long { FILE_CHUNK = 224 };

// The token's mechanism list: RSA key-pair generation, PKCS#1, raw RSA and
// MD2/MD5/SHA-1 with PKCS#1, 512 to 1024 bits.
const TOKEN_MECH_INFO kMechanisms[] = {
    {0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01}, {0x3, 512, 1024, 0xE7F01},
    {0x4, 512, 1024, 0x2801},  {0x5, 512, 1024, 0x2801},  {0x6, 512, 1024, 0x2801},
};
// GetAlgorithmList copies MECHANISM_LIST_SIZE bytes from this table, so the assertion keeps that
// copy within it.
static_assert(sizeof kMechanisms == MECHANISM_LIST_SIZE, "six 16-byte records");

}  // namespace

TSP_RESULT CUSBDeviceKX::cmd_SelectAppDF() {
  uint16_t sw = SW_EXCHANGE_FAILED;
  if (im_SelectDFByAID(PKIAID, sizeof PKIAID, &sw) == TSPR_OK) return TSPR_OK;
  // sw stays SW_EXCHANGE_FAILED when no answer came, which counts as a device error. Only 6A82
  // means the PKI application is absent.
  return sw == SW_FILE_NOT_FOUND ? TSPR_NOT_IN_PKI_APP : TSPR_DEVICE_ERROR;
}

TSP_RESULT CUSBDeviceKX::cmd_OpenFile(uint8_t fileIndex, _TSP_FILE_INFO* info) {
  if (info == nullptr) {
    TspLog("Invalid file buffer!");
    return TSPR_INVALID_PARAM;
  }
  // An id of 0 marks an index that has no file.
  const uint16_t id = im_FileIndexToID(fileIndex);
  if (id == 0) {
    TspLog("Invalid Parameter!");
    return TSPR_INVALID_PARAM;
  }
  // The file id is sent big-endian: 0x5001 becomes {0x50, 0x01}.
  const uint8_t fid[2] = {uint8_t(id >> 8), uint8_t(id & 0xFF)};
  uint16_t size = 0;
  // The size is queried before the file is selected, so the file stays selected for the reads and
  // writes that follow. On failure, ulFileSize is zeroed.
  TSP_RESULT rv = im_GetEFSize(fid, &size);
  if (rv != TSPR_OK) {
    info->ulFileSize = 0;
    TspLog("Get File size failed!");
    return rv;
  }
  info->ulFileSize = size;
  rv = im_SelectFileByFID(fid);
  if (rv != TSPR_OK) TspLog("cmd_SelectFileByFID failed! rv = 0x%x", rv);
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_ReadFile(unsigned long offset, uint8_t* buffer, unsigned long len) {
  const unsigned long chunks = len / FILE_CHUNK;
  for (unsigned long k = 0; k < chunks; ++k) {
    const unsigned long o = offset + FILE_CHUNK * k;
    // The offset is split into P1 (high byte) and P2 (low byte). For offset 0 and len 500, pieces
    // go out at 0 and 224, and the 52-byte tail at 448 (P1 0x01, P2 0xC0).
    const uint8_t p1 = uint8_t((o >> 8) & 0xFF), p2 = uint8_t(o & 0xFF);
    const TSP_RESULT rv = im_ReadBinary(p1, p2, FILE_CHUNK, buffer + FILE_CHUNK * k);
    if (rv != TSPR_OK) {
      TspLog("im_ReadBinary(0x%X,0x%X,0x%X) ", p1, p2, unsigned(FILE_CHUNK));
      return rv;
    }
  }
  const unsigned long rest = len % FILE_CHUNK;
  // When len is a multiple of 224, including 0, no tail command is sent.
  if (rest == 0) {
    TspLog("i_ReadBinary: Len = 0.ulDataLen=0x%lX", len);
    return TSPR_OK;
  }
  const unsigned long o = offset + FILE_CHUNK * chunks;
  const uint8_t p1 = uint8_t((o >> 8) & 0xFF), p2 = uint8_t(o & 0xFF);
  const TSP_RESULT rv = im_ReadBinary(p1, p2, uint8_t(rest), buffer + FILE_CHUNK * chunks);
  if (rv != TSPR_OK)
    TspLog("im_ReadBinary(0x%X,0x%X,0x%X,0x%X) ", p1, p2, unsigned(rest),
           unsigned(reinterpret_cast<uintptr_t>(buffer)));
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_WriteFile(unsigned long offset, const uint8_t* buffer,
                                       unsigned long len) {
  const unsigned long chunks = len / FILE_CHUNK;
  for (unsigned long k = 0; k < chunks; ++k) {
    const unsigned long o = offset + FILE_CHUNK * k;
    const uint8_t p1 = uint8_t((o >> 8) & 0xFF), p2 = uint8_t(o & 0xFF);
    // Each piece is written in turn, so a failure leaves the earlier pieces already written.
    const TSP_RESULT rv = im_WriteBinary(p1, p2, buffer + FILE_CHUNK * k, FILE_CHUNK);
    if (rv != TSPR_OK) {
      TspLog("cmdWriteFile(0x%X,0x%X,0x%X,0x%X) failed!", p1, p2, unsigned(FILE_CHUNK), rv);
      return rv;
    }
  }
  const unsigned long rest = len % FILE_CHUNK;
  if (rest == 0) {
    TspLog("i_WriteBinary: Len=0. ulDataLen=0x%lX", len);
    return TSPR_OK;
  }
  const unsigned long o = offset + FILE_CHUNK * chunks;
  const uint8_t p1 = uint8_t((o >> 8) & 0xFF), p2 = uint8_t(o & 0xFF);
  const TSP_RESULT rv = im_WriteBinary(p1, p2, buffer + FILE_CHUNK * chunks, uint8_t(rest));
  if (rv != TSPR_OK) TspLog("i_WriteBinary(0x%X,0x%X,0x%X)", p1, p2, unsigned(rest));
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_GenRandom(uint8_t* buffer, unsigned long len) {
  APDU getChallenge;
  getChallenge.INS = 0x84;
  getChallenge.Le = SM_CHALLENGE;
  // Each GET CHALLENGE supplies up to SM_CHALLENGE bytes, and only what is still owed is taken
  // from the last one. A len of 0 sends nothing.
  for (unsigned long delivered = 0; delivered < len;) {
    // A fresh wiped buffer each round clears the response bytes once they have been copied.
    WipedBuffer resp(256);
    unsigned long respLen = resp.Size();
    if (SendPlain(getChallenge, resp.Data(), &respLen) != SW_SUCCESS) return TSPR_DEVICE_ERROR;
    const unsigned long step = std::min<unsigned long>(len - delivered, SM_CHALLENGE);
    // A short answer would hand out zero bytes as random ones.
    if (respLen < step) {
      TspLog("GET CHALLENGE returned %lu bytes", respLen);
      return TSPR_DEVICE_ERROR;
    }
    std::memcpy(buffer + delivered, resp.Data(), step);
    delivered += step;
  }
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::cmd_GetTokenLabel(uint8_t label[LABEL_SIZE]) {
  // Unlike cmd_SetTokenLabel, this does not select the application DF first.
  TSP_RESULT rv = im_SelectFileByFID(EF_LABEL);
  if (rv != TSPR_OK) {
    TspLog("Open Token label file failed!");
    return rv;
  }
  std::memset(label, 0, LABEL_SIZE);
  rv = cmd_ReadFile(0, label, LABEL_SIZE);
  // The stored label ends at its first zero byte. That byte and everything after it become spaces,
  // so the caller always gets a space-padded label, even after a failed read.
  const void* zero = std::memchr(label, 0, LABEL_SIZE);
  if (zero != nullptr) {
    uint8_t* from = static_cast<uint8_t*>(const_cast<void*>(zero));
    std::memset(from, ' ', size_t(label + LABEL_SIZE - from));
  }
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_SetTokenLabel(const uint8_t label[LABEL_SIZE]) {
  TSP_RESULT rv = cmd_SelectAppDF();
  if (rv != TSPR_OK) {
    TspLog("SelectAppDF() failed!");
    return rv;
  }
  rv = im_SelectFileByFID(EF_LABEL);
  if (rv != TSPR_OK) {
    TspLog("Open Token label file failed!");
    return rv;
  }
  uint8_t stored[LABEL_SIZE] = {};
  // The copy stops at the caller's first zero byte. The rest stays zero, so the file is
  // zero-padded, which cmd_GetTokenLabel turns back into spaces.
  for (size_t i = 0; i < LABEL_SIZE && label[i] != 0; ++i) stored[i] = label[i];
  return cmd_WriteFile(0, stored, LABEL_SIZE);
}

TSP_RESULT CUSBDeviceKX::cmd_GetSerialNumber(uint8_t* buffer, unsigned long* len) {
  return im_GetSerialNumber(buffer, len);
}

TSP_RESULT CUSBDeviceKX::cmd_GetTokenID(_TSP_TOKEN_ID_INFO* id) {
  // Both identity fields get the same bytes derived from the ATR.
  id->ucIDLen1 = id->ucIDLen2 = m_atrFormLen;
  std::memcpy(id->ID1, m_atrForm, m_atrFormLen);
  std::memcpy(id->ID2, m_atrForm, m_atrFormLen);
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::GetAlgorithmList(uint8_t* buffer, unsigned long* len) {
  // A null buffer or a zero *len is a size query that only sets *len. Any nonzero *len gets the
  // full list written.
  if (buffer != nullptr && *len != 0) {
    std::memset(buffer, 0, MECHANISM_LIST_SIZE);
    std::memcpy(buffer, kMechanisms, MECHANISM_LIST_SIZE);
  }
  *len = MECHANISM_LIST_SIZE;
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::GetOEMID(uint8_t oemId[4]) {
  APDU apdu;
  apdu.CLA = 0x80;
  apdu.INS = 0xFC;
  apdu.P1 = 0x02;
  apdu.Le = 4;
  uint8_t resp[256];
  unsigned long respLen = sizeof resp;
  const uint16_t sw = SendPlain(apdu, resp, &respLen);
  // A card without this command answers 6D00. That is taken as success with an all-zero OEM id.
  if (sw == SW_INS_NOT_SUPPORTED) {
    std::memset(oemId, 0, 4);
    TspLog("The COS Version is old!");
    return TSPR_OK;
  }
  // Success with any length other than 4 is treated as a device error.
  if (sw == SW_SUCCESS && respLen == 4) {
    std::memcpy(oemId, resp, 4);
    return TSPR_OK;
  }
  TspLog("Can not get OEM ID of this Token!");
  return TSPR_DEVICE_ERROR;
}

TSP_RESULT CUSBDeviceKX::GetCOSVersion(uint8_t version[4]) const {
  // The high nibble of the ATR's version byte fills elements 0 and 2, and the low nibble fills 1
  // and 3: 0x23 gives {2, 3, 2, 3}. A zero byte means no version is reported.
  const uint8_t v = m_atrForm[1 + KX31_ATR_VERSION_INDEX];
  if (v == 0) return TSPR_NOT_SUPPORTED;
  version[0] = version[2] = uint8_t(v >> 4);
  version[1] = version[3] = uint8_t(v & 0x0F);
  return TSPR_OK;
}
