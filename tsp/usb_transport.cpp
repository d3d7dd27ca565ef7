// The USB APDU transport of CUSBDeviceKX: every exchange is vendor control
// transfers on the default pipe (send, poll the status until not busy,
// receive), with the ISO GET RESPONSE rule for a lone 61xx answer. An
// exchange whose status poll failed leaves the token possibly busy: the next
// one polls first, so that two commands never overlap.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kx31/kx31_token.h"
#include "tsp/driver_log.h"
#include "tsp/driver_settings.h"
#include "tsp/secure_messaging.h"
#include "tsp/usb_device_kx.h"

namespace {

enum : int {
  KX_TIMEOUT_MS = 200000,
  KX_ERR_TRANSIENT = -6,
};

enum : int {
  SEND_ATTEMPTS = 20,
  STATUS_ATTEMPTS = 20,
  RECEIVE_ATTEMPTS = 21,
  ATR_ATTEMPTS = 20,
};

enum : size_t { CHALLENGE_BUFFER = 10 };

// A busy token is polled again after a pause that grows with the time it has
// been busy (a quarter of it): a quick command is seen at once, a key
// generation of seconds is not polled a thousand times a second.
constexpr std::chrono::microseconds kFirstBusyPause{100};
constexpr std::chrono::microseconds kLongestBusyPause{20000};

std::chrono::microseconds BusyPause(std::chrono::microseconds busyFor, std::chrono::microseconds left) {
  return std::min({std::max(busyFor / 4, kFirstBusyPause), kLongestBusyPause, left});
}

}  // namespace

int CUSBDeviceKX::ControlTransfer(int requestType, int request, uint8_t* data, int length,
                                  int attempts, const char* warning) {
  const uint32_t pauseMs = tsp::GetTransportLimits().retryPauseMs;
  for (int attempt = 1;; ++attempt) {
    const int rc = usb_control_msg(m_usb, requestType, request, 0, 0,
                                   reinterpret_cast<char*>(data), length, KX_TIMEOUT_MS);
    if (rc == -ENODEV) m_gone = true;
    if (rc != KX_ERR_TRANSIENT || attempt >= attempts) return rc;
    TspLog(warning, usb_strerror());
    usleep(pauseMs * 1000);
  }
}

void CUSBDeviceKX::im_TxAPDU(const uint8_t* cmd, uint16_t cmdLen, uint8_t* resp,
                             uint16_t* respLen) {
  if (m_usb == nullptr || resp == nullptr) {
    *respLen = 0;
    return;
  }
  const uint16_t capacity = *respLen;
  *respLen = 0;
  const tsp::TransportLimits limits = tsp::GetTransportLimits();
  uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
  const uint8_t* current = cmd;
  uint16_t currentLen = cmdLen;

  const std::chrono::microseconds busyLimit = std::chrono::milliseconds(limits.busyTimeoutMs);
  // A command whose status poll failed may keep the token busy still: the
  // next one waits for it, within the busy bound of that command, rather
  // than overlap it.
  if (m_unfinishedSince && AwaitNotBusy(*m_unfinishedSince, busyLimit)) m_unfinishedSince.reset();

  for (uint32_t link = 0;; ++link) {
    int rc = ControlTransfer(KX31_REQ_TYPE_OUT, KX31_REQ_SEND_APDU, const_cast<uint8_t*>(current),
                             currentLen, SEND_ATTEMPTS, "Warning send apdu %s");
    if (rc != currentLen) {
      TspLog("send APDU : %s; errno : %d LenDone : %d", usb_strerror(), errno, rc);
      return;
    }

    m_unfinishedSince = std::chrono::steady_clock::now();
    if (!AwaitNotBusy(*m_unfinishedSince, busyLimit)) return;
    m_unfinishedSince.reset();

    rc = ControlTransfer(KX31_REQ_TYPE_IN, KX31_REQ_GET_RESPONSE, resp, capacity, RECEIVE_ATTEMPTS,
                         "Warning receive data %s");
    if (rc <= 1) {
      TspLog("receive data : %s; errno : %d LenDone : %d", usb_strerror(), errno, rc);
      return;
    }
    const uint16_t received = uint16_t(std::min<int>(rc, capacity));
    if (received != 2 || resp[0] != 0x61) {
      *respLen = received;
      return;
    }
    // A lone 61xx: fetch the xx bytes with GET RESPONSE as a new exchange.
    if (link >= limits.getResponseChainMax) {
      TspLog("receive data : GET RESPONSE chain longer than %u", limits.getResponseChainMax);
      return;
    }
    getResponse[4] = resp[1];
    current = getResponse;
    currentLen = sizeof getResponse;
  }
}

bool CUSBDeviceKX::AwaitNotBusy(std::chrono::steady_clock::time_point busySince,
                                std::chrono::microseconds busyLimit) {
  for (;;) {
    uint8_t status = 0;
    const int rc = ControlTransfer(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &status, 1, STATUS_ATTEMPTS,
                                   "Warning IsReady %s");
    const auto busyFor =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - busySince);
    if (rc != 1 || (status == KX31_STATUS_BUSY && busyFor >= busyLimit)) {
      TspLog("get card IsReady : %s; errno : %d LenDone : %d", usb_strerror(), errno, rc);
      return false;
    }
    if (status != KX31_STATUS_BUSY) return true;
    usleep(useconds_t(BusyPause(busyFor, busyLimit - busyFor).count()));
  }
}

uint16_t CUSBDeviceKX::im_Transmit(const uint8_t* cmd, int cmdLen, uint8_t* resp,
                                   unsigned long* respLen) {
  // The response may be a decrypted block or key material.
  WipedBuffer buffer(APDU_RESPONSE_BUFFER);
  uint16_t received = uint16_t(buffer.Size());
  im_TxAPDU(cmd, uint16_t(cmdLen), buffer.Data(), &received);
  if (resp != nullptr) std::memset(resp, 0, *respLen);
  uint16_t sw = SW_EXCHANGE_FAILED;
  unsigned long dataLen = 0;
  if (received >= 2) {
    dataLen = received - 2u;
    sw = uint16_t(buffer[received - 2] << 8 | buffer[received - 1]);
    if (resp != nullptr && dataLen <= *respLen) std::memcpy(resp, buffer.Data(), dataLen);
  }
  *respLen = dataLen;
  return sw;
}

uint16_t CUSBDeviceKX::TransmitAPDU(const APDU& apdu, const uint8_t* key, int keyLen, uint8_t mode,
                                    uint8_t* resp, unsigned long* respLen) {
  WipedBuffer command(APDU_COMMAND_BUFFER);
  const uint16_t len = im_BuildAPDU(apdu, command.Data(), key, keyLen, mode);
  uint16_t sw = SW_SM_BUILD_FAILED;
  if (len != 0) sw = im_Transmit(command.Data(), len, resp, respLen);
  return sw;
}

TSP_RESULT CUSBDeviceKX::TransmitAPDU(const uint8_t* cmd, unsigned long cmdLen, uint8_t* resp,
                                      unsigned long* respLen) {
  // The transfer length is 16 bits; a longer command would go out truncated.
  if (cmdLen > 0xFFFF) return TSPR_INVALID_PARAM;
  if (*respLen < 2) {
    *respLen = 256;
    return TSPR_BUFFER_TOO_SMALL;
  }
  const unsigned long dataCapacity = *respLen - 2;
  unsigned long dataLen = dataCapacity;
  const uint16_t sw = im_Transmit(cmd, int(cmdLen), resp, &dataLen);
  *respLen = dataLen + 2;
  if (dataLen > dataCapacity) return TSPR_BUFFER_TOO_SMALL;
  resp[dataLen] = uint8_t(sw >> 8);
  resp[dataLen + 1] = uint8_t(sw & 0xFF);
  return TSPR_OK;
}

TSP_RESULT CUSBDeviceKX::im_GetATR(_TSP_TOKEN_ID_INFO* atr) {
  if (m_usb == nullptr) return TSPR_DEVICE_ERROR;
  if (atr == nullptr) return TSPR_BUFFER_TOO_SMALL;
  uint8_t buffer[256] = {};
  const int rc = ControlTransfer(KX31_REQ_TYPE_IN, KX31_REQ_GET_ATR, buffer, 255, ATR_ATTEMPTS,
                                 "Warning get atr %s");
  if (rc < 0) {
    TspLog("get atr : %s; errno : %d LenDone : %d", usb_strerror(), errno, rc);
    return TSPR_DEVICE_ERROR;
  }
  // The ATR request resets the card: no command is left running.
  m_unfinishedSince.reset();
  if (rc > int(sizeof atr->ID1)) return TSPR_BUFFER_TOO_SMALL;
  atr->ucIDLen1 = atr->ucIDLen2 = uint8_t(rc);
  std::memcpy(atr->ID1, buffer, size_t(rc));
  std::memcpy(atr->ID2, buffer, size_t(rc));
  return TSPR_OK;
}

uint16_t CUSBDeviceKX::im_BuildAPDU(const APDU& apdu, uint8_t* out, const uint8_t* key, int keyLen,
                                    uint8_t mode) {
  std::memset(out, 0, 256);
  out[0] = apdu.CLA;
  out[1] = apdu.INS;
  out[2] = apdu.P1;
  out[3] = apdu.P2;
  if (mode == SM_PLAIN) return SerializePlainApdu(apdu, out);
  // Modes 3 and 4 (ISO data objects) have no user and are not built.
  if (key == nullptr || !SecureMessagingFits(apdu, mode, keyLen)) return 0;

  APDU getChallenge;
  getChallenge.INS = 0x84;
  getChallenge.Le = SM_CHALLENGE;
  uint8_t command[APDU_COMMAND_BUFFER] = {};
  const uint16_t commandLen = SerializePlainApdu(getChallenge, command);
  uint8_t challenge[CHALLENGE_BUFFER] = {};
  unsigned long challengeLen = sizeof challenge;
  if (im_Transmit(command, commandLen, challenge, &challengeLen) != SW_SUCCESS) return 0;
  return BuildSecureCommand(apdu, mode, key, keyLen, challenge, out);
}
