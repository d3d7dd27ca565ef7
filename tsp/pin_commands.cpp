// PIN commands and the error-counter file of CUSBDeviceKX.
//
// The four counters (SO max, SO left, user max, user left) are mirrored in
// EF A005. The object remembers whether its counters came from that file:
// counters that did not (the substitute 5, 5, 5, 5 after a failed read) are
// never written back, and a pending write-back (bit 0 of the flags) is never
// overwritten by a re-read.
#include <cstring>

#include "tsp/card_layout.h"
#include "tsp/driver_log.h"
#include "tsp/pin_block.h"
#include "tsp/usb_device_kx.h"

namespace {

enum : uint8_t {
  SUBSTITUTE_COUNTER = 5,
  KEY_TYPE_PIN = 0x0B,
  USER_PIN_RECORD = 18,
};

// A PIN block, wiped when it goes.
struct PinBlock {
  WipedBuffer bytes{size_t{PIN_BLOCK_LEN}};
  bool ok;
  PinBlock(const uint8_t* pin, unsigned long len) : ok(MakePinBlock(pin, len, bytes.Data())) {}
};

}  // namespace

TSP_RESULT CUSBDeviceKX::cmd_VerifyPin(uint32_t type, const uint8_t* pin, unsigned long len) {
  TSP_RESULT rv = TSPR_INVALID_PARAM;
  if (type == TSP_PIN_SO) rv = cmd_VerifySOPin(pin, len);
  if (type == TSP_PIN_USER) rv = cmd_VerifyUPin(pin, len);
  SetSOUserEC(m_pinInfo);
  return rv;
}

TSP_RESULT CUSBDeviceKX::cmd_VerifySOPin(const uint8_t* pin, unsigned long len) {
  PinBlock block(pin, len);
  return block.ok ? im_VerifyPin(PIN_KID_SO, block.bytes.Data()) : TSPR_DEVICE_ERROR;
}

TSP_RESULT CUSBDeviceKX::cmd_VerifyUPin(const uint8_t* pin, unsigned long len) {
  PinBlock block(pin, len);
  return block.ok ? im_VerifyPin(PIN_KID_USER, block.bytes.Data()) : TSPR_DEVICE_ERROR;
}

TSP_RESULT CUSBDeviceKX::cmd_ChangeSOPin(const uint8_t* oldPin, unsigned long oldLen,
                                         const uint8_t* newPin, unsigned long newLen) {
  PinBlock oldBlock(oldPin, oldLen), newBlock(newPin, newLen);
  if (!oldBlock.ok || !newBlock.ok) return TSPR_DEVICE_ERROR;
  return im_VerifyChangePin(PIN_KID_SO, oldBlock.bytes.Data(), newBlock.bytes.Data());
}

TSP_RESULT CUSBDeviceKX::cmd_ChangeUPin(const uint8_t* oldPin, unsigned long oldLen,
                                        const uint8_t* newPin, unsigned long newLen) {
  PinBlock oldBlock(oldPin, oldLen), newBlock(newPin, newLen);
  if (!oldBlock.ok || !newBlock.ok) return TSPR_DEVICE_ERROR;
  return im_VerifyChangePin(PIN_KID_USER, oldBlock.bytes.Data(), newBlock.bytes.Data());
}

TSP_RESULT CUSBDeviceKX::cmd_InitUPin(const uint8_t* pin, unsigned long len) {
  PinBlock block(pin, len);
  if (!block.ok) return TSPR_DEVICE_ERROR;
  GetPinInfo();
  // The record carries the user maximum, so it must be the card's: a file
  // that exists but could not be read gives no maximum to trust.
  if (m_counterSource == CounterSource::Unreadable) {
    TspLog("cmd_InitUPin: the PIN counters could not be read");
    return TSPR_DEVICE_ERROR;
  }
  const uint8_t maxTries = m_pinInfo.ucUserMaxTries;
  if (maxTries == 0 || maxTries > 15) {
    TspLog("cmd_InitUPin: user PIN maximum tries %u out of range", maxTries);
    return TSPR_DEVICE_ERROR;
  }
  WipedBuffer record(USER_PIN_RECORD);
  record[0] = uint8_t(maxTries << 4 | maxTries);
  record[1] = 0x00;
  std::memcpy(record.Data() + 2, block.bytes.Data(), PIN_BLOCK_LEN);
  return im_WriteKeyUpdate(PIN_KID_USER, KEY_TYPE_PIN, record.Data(), uint8_t(record.Size()));
}

const _TSP_PIN_INFO* CUSBDeviceKX::GetPinInfo() {
  if (GetSOUserEC(&m_pinInfo) != TSPR_OK) TspLog("Get PIN infomation from toke file error");
  return &m_pinInfo;
}

TSP_RESULT CUSBDeviceKX::GetSOUserEC(_TSP_PIN_INFO* info) {
  if (!m_inPKIApp) cmd_SelectAppDF();
  return cmd_GetSOUserEC(info);
}

TSP_RESULT CUSBDeviceKX::cmd_GetSOUserEC(_TSP_PIN_INFO* info) {
  if (info == nullptr) return TSPR_INVALID_PARAM;
  uint8_t remembered[2] = {0, 0};
  const bool reselect = m_inPKIApp && SelectedEF() != 0;
  if (reselect) std::memcpy(remembered, m_selectedEF, 2);

  // A change not yet written to the card is newer than the file.
  const bool keep = (info->ulPinFlags & TSP_PIN_FLAG_COUNTERS_DIRTY) != 0 &&
                    m_counterSource == CounterSource::Card;
  uint16_t sw = 0;
  TSP_RESULT rv = SelectEF(EF_PIN_COUNTERS, &sw);
  if (rv != TSPR_OK) {
    TspLog("Open SO User EC file failed!");
  } else {
    uint8_t counters[PIN_COUNTERS_SIZE] = {};
    rv = cmd_ReadFile(0, counters, sizeof counters);
    if (rv == TSPR_OK && !keep) {
      std::memcpy(info, counters, PIN_COUNTERS_SIZE);
      if (m_counterSource != CounterSource::Card)
        info->ulPinFlags &= ~uint32_t(TSP_PIN_FLAG_COUNTERS_DIRTY);
      m_counterSource = CounterSource::Card;
    }
  }
  if (rv != TSPR_OK && !keep) {
    std::memset(info, SUBSTITUTE_COUNTER, PIN_COUNTERS_SIZE);
    m_counterSource = sw == SW_FILE_NOT_FOUND ? CounterSource::NoFile : CounterSource::Unreadable;
  }
  if (reselect) im_SelectFileByFID(remembered);
  return rv;
}

TSP_RESULT CUSBDeviceKX::SetSOUserEC(_TSP_PIN_INFO info) {
  if (!m_inPKIApp) {
    TspLog("Not enter PKI App! Please TSPChangeToPKIApp first!");
    return TSPR_NOT_IN_PKI_APP;
  }
  return cmd_SetSOUserEC(info);
}

TSP_RESULT CUSBDeviceKX::cmd_SetSOUserEC(_TSP_PIN_INFO info) {
  if (!m_inPKIApp) {
    TspLog("Not enter PKI App! Please TSPChangeToPKIApp first!");
    return TSPR_NOT_IN_PKI_APP;
  }
  if ((info.ulPinFlags & TSP_PIN_FLAG_COUNTERS_DIRTY) == 0) return TSPR_OK;
  // Substitute counters would overwrite the card's real ones.
  if (m_counterSource != CounterSource::Card) return TSPR_OK;
  uint8_t remembered[2] = {0, 0};
  const bool reselect = SelectedEF() != 0;
  if (reselect) std::memcpy(remembered, m_selectedEF, 2);

  TSP_RESULT rv = im_SelectFileByFID(EF_PIN_COUNTERS);
  if (rv != TSPR_OK) {
    TspLog("Open Token SO User EC file failed!");
  } else {
    rv = cmd_WriteFile(0, reinterpret_cast<const uint8_t*>(&info), PIN_COUNTERS_SIZE);
  }
  if (reselect) im_SelectFileByFID(remembered);
  if (rv == TSPR_OK) m_pinInfo.ulPinFlags &= ~uint32_t(TSP_PIN_FLAG_COUNTERS_DIRTY);
  return rv;
}
