// CUSBDeviceKX: one opened KX31 token. Its address is the token handle.
//
// Conventions of every operation: results are TSP_RESULT codes; "not inside"
// (the PKI application never entered on this object) gives 37; a card key id
// (kid) is a key index plus one and valid from 1 to 9; failures log one line
// under "TSP_KX31", never with a secret in it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <usb.h>

#include <chrono>
#include <optional>

#include "library_interfaces/tsp_interface.h"
#include "tsp/apdu.h"
#include "tsp/card_layout.h"
#include "tsp/device_lock.h"

class CUSBDeviceKX {
 public:
  using APDU = ::APDU;

  CUSBDeviceKX();
  virtual ~CUSBDeviceKX();
  CUSBDeviceKX(const CUSBDeviceKX&) = delete;
  CUSBDeviceKX& operator=(const CUSBDeviceKX&) = delete;

  // ---- per-token lock (device_lock.h); results are PMUTEX codes
  int LockCard();
  int UnLockCard();

  // ---- life cycle (token device operations)
  // Finds the device of this id on the bus, opens it and reads its ATR.
  // TSPR_TOKEN_NOT_PRESENT when the device is not on the bus (taken out
  // since the slot monitor saw it) or went during the opening;
  // TSPR_INVALID_HANDLE when it is there and cannot be opened; TSPR_ATR_ERROR
  // for an ATR that cannot be read or is not a KX31's.
  TSP_RESULT OpenDevice(const uint8_t* deviceId, uint32_t deviceIdLen);
  // Lets go of the token lock (removing its set when it is idle) and of the
  // device.
  TSP_RESULT CloseDevice();
  TSP_RESULT ChangeToPKIApp();
  bool IsOpen() const { return m_usb != nullptr; }
  // A transfer found the device gone (pulled out): nothing it is asked for
  // can reach the card any more.
  bool IsGone() const { return m_gone; }
  bool IsInPKIApp() const { return m_inPKIApp; }

  // ---- operations of the entry points
  TSP_RESULT OpenFile(uint8_t fileIndex, _TSP_FILE_INFO* info);
  TSP_RESULT ReadBinary(uint32_t offset, const uint32_t* len, uint8_t* buffer);
  TSP_RESULT WriteBinary(uint32_t offset, const uint32_t* len, const uint8_t* data);
  TSP_RESULT VerifyPin(uint32_t type, const uint8_t* pin, uint32_t len);
  TSP_RESULT InitPin(const uint8_t* soPin, uint32_t soLen, const uint8_t* userPin,
                     uint32_t userLen);
  TSP_RESULT ChangePin(uint32_t type, const uint8_t* oldPin, uint32_t oldLen,
                       const uint8_t* newPin, uint32_t newLen);
  TSP_RESULT GetSerialNumber(uint8_t* buffer, unsigned long* len);
  TSP_RESULT GenRandom(const uint32_t* len, uint8_t* buffer);
  TSP_RESULT GetTokenLabel(uint8_t label[LABEL_SIZE]);
  TSP_RESULT SetTokenLabel(const uint8_t label[LABEL_SIZE]);
  TSP_RESULT WriteRSAKey(uint32_t keyIndex, uint32_t keyType, const void* key);
  TSP_RESULT ReadRSAPubKey(uint32_t keyIndex, _TSP_PUBLIC_KEY* key);
  TSP_RESULT GenRSAKeyPair(_TSP_KEY_PAIR_INDEX index, const _TSP_PUBLIC_KEY* key);
  TSP_RESULT Sign(uint32_t padType, uint32_t keyIndex, const uint8_t* data, uint32_t len,
                  uint8_t* out, uint32_t* outLen);
  TSP_RESULT Decrypt(uint32_t keyIndex, uint32_t padType, const uint8_t* data, uint32_t len,
                     uint8_t* out, uint32_t* outLen);
  TSP_RESULT RSADecrypt(uint32_t keyIndex, const uint8_t* data, uint32_t len, uint8_t* out,
                        uint32_t* outLen);
  TSP_RESULT Encrypt() { return TSPR_NOT_SUPPORTED; }

  // ---- PIN commands and error counters
  TSP_RESULT cmd_VerifyPin(uint32_t type, const uint8_t* pin, unsigned long len);
  TSP_RESULT cmd_VerifySOPin(const uint8_t* pin, unsigned long len);
  TSP_RESULT cmd_VerifyUPin(const uint8_t* pin, unsigned long len);
  TSP_RESULT cmd_InitUPin(const uint8_t* pin, unsigned long len);
  TSP_RESULT cmd_ChangeSOPin(const uint8_t* oldPin, unsigned long oldLen, const uint8_t* newPin,
                             unsigned long newLen);
  TSP_RESULT cmd_ChangeUPin(const uint8_t* oldPin, unsigned long oldLen, const uint8_t* newPin,
                            unsigned long newLen);
  // Re-reads the counters; the object's PIN information.
  const _TSP_PIN_INFO* GetPinInfo();
  TSP_RESULT GetSOUserEC(_TSP_PIN_INFO* info);
  TSP_RESULT cmd_GetSOUserEC(_TSP_PIN_INFO* info);
  TSP_RESULT SetSOUserEC(_TSP_PIN_INFO info);
  TSP_RESULT cmd_SetSOUserEC(_TSP_PIN_INFO info);

  // ---- card layout, files, label, token data
  // The PKI application selected: TSPR_NOT_IN_PKI_APP when the card says it
  // holds none (6A82), TSPR_DEVICE_ERROR for any other failure, a failed
  // exchange's included.
  TSP_RESULT cmd_SelectAppDF();
  TSP_RESULT cmd_OpenFile(uint8_t fileIndex, _TSP_FILE_INFO* info);
  TSP_RESULT cmd_ReadFile(unsigned long offset, uint8_t* buffer, unsigned long len);
  TSP_RESULT cmd_WriteFile(unsigned long offset, const uint8_t* buffer, unsigned long len);
  TSP_RESULT cmd_GenRandom(uint8_t* buffer, unsigned long len);
  TSP_RESULT cmd_GetTokenLabel(uint8_t label[LABEL_SIZE]);
  TSP_RESULT cmd_SetTokenLabel(const uint8_t label[LABEL_SIZE]);
  TSP_RESULT cmd_GetSerialNumber(uint8_t* buffer, unsigned long* len);
  TSP_RESULT cmd_GetTokenID(_TSP_TOKEN_ID_INFO* id);
  TSP_RESULT GetAlgorithmList(uint8_t* buffer, unsigned long* len);
  TSP_RESULT GetOEMID(uint8_t oemId[4]);
  TSP_RESULT GetCOSVersion(uint8_t version[4]) const;

  // ---- RSA key commands
  TSP_RESULT cmd_GenerateKeyPair(uint8_t pubKid, uint8_t prvKid, uint16_t bits);
  TSP_RESULT cmd_WriteRSAPubKey(uint8_t kid, const uint8_t* n, unsigned long nLen,
                                const uint8_t* e, unsigned long eLen);
  TSP_RESULT cmd_WriteRSAPriKey(uint8_t kid, const uint8_t* n, unsigned long nLen,
                                const uint8_t* d, unsigned long dLen);
  // *sw, when given, gets the card's status (SW_EXCHANGE_FAILED when the
  // exchange failed).
  TSP_RESULT cmd_ReadPubKey(uint8_t kid, uint8_t* n, unsigned long* nLen, uint8_t* e,
                            unsigned long* eLen, uint16_t* sw = nullptr);
  // The modulus length of the key in slot kid; 0 when it cannot be read. A
  // card that failed the read, rather than said the slot holds no key
  // (6A88), is noted for the private-key operation that asked
  // (KeyOperationResult).
  unsigned long im_GetKeyNLen(uint8_t kid);
  // What a private-key operation (Sign, Decrypt) answers: rv, or
  // TSPR_DEVICE_ERROR when it failed after the card failed a read of the
  // key's length, whatever the operation made of the missing length.
  TSP_RESULT KeyOperationResult(TSP_RESULT rv) const;
  TSP_RESULT cmd_SignPadPKCS(uint8_t kid, const uint8_t* in, unsigned long inLen, uint8_t* out,
                             unsigned long* outLen);
  TSP_RESULT cmd_SignPadX509(uint8_t kid, const uint8_t* in, unsigned long inLen, uint8_t* out,
                             unsigned long* outLen);
  TSP_RESULT cmd_DecryptPadPKCS(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                uint8_t* out, unsigned long* outLen);
  TSP_RESULT cmd_DecryptPadX509(uint8_t kid, const uint8_t* in, unsigned long inLen,
                                uint8_t* out, unsigned long* outLen);
  void im_ShowRecvData(const char* label, uint16_t sw, uint8_t* resp, unsigned long* respLen);

  // ---- USB APDU transport
  // Serialises the record in the secure-messaging mode and exchanges it;
  // *respLen: capacity in, data length out. Returns the status word, 0x6988
  // when it could not be built (nothing sent, response untouched).
  uint16_t TransmitAPDU(const APDU& apdu, const uint8_t* key, int keyLen, uint8_t mode, uint8_t* resp,
                        unsigned long* respLen);
  // Pass-through: command bytes as given, response data then SW1 SW2.
  TSP_RESULT TransmitAPDU(const uint8_t* cmd, unsigned long cmdLen, uint8_t* resp,
                          unsigned long* respLen);
  uint16_t im_Transmit(const uint8_t* cmd, int cmdLen, uint8_t* resp, unsigned long* respLen);
  void im_TxAPDU(const uint8_t* cmd, uint16_t cmdLen, uint8_t* resp, uint16_t* respLen);
  TSP_RESULT im_GetATR(_TSP_TOKEN_ID_INFO* atr);

  // ---- secure messaging
  uint16_t im_BuildAPDU(const APDU& apdu, uint8_t* out, const uint8_t* key, int keyLen, uint8_t mode);

  // ---- ISO command layer
  TSP_RESULT im_SelectFileByFID(const uint8_t fid[2]);
  TSP_RESULT im_GetEFSize(const uint8_t fid[2], uint16_t* size);
  // *sw, when given, gets the card's status (SW_EXCHANGE_FAILED when the
  // exchange failed).
  TSP_RESULT im_SelectDFByAID(const uint8_t* aid, uint8_t aidLen, uint16_t* sw = nullptr);
  TSP_RESULT im_ReadBinary(uint8_t offsetHigh, uint8_t offsetLow, uint8_t count, uint8_t* out);
  TSP_RESULT im_WriteBinary(uint8_t offsetHigh, uint8_t offsetLow, const uint8_t* data,
                            uint8_t count);
  TSP_RESULT im_VerifyPin(uint8_t kid, const uint8_t block[16]);
  TSP_RESULT im_VerifyChangePin(uint8_t kid, const uint8_t oldBlock[16],
                                const uint8_t newBlock[16]);
  TSP_RESULT im_WriteKeyUpdate(uint8_t kid, uint8_t keyType, const uint8_t* data, uint8_t len);
  TSP_RESULT im_GetSerialNumber(uint8_t* out, unsigned long* outLen);
  TSP_RESULT im_PrvKeyEnc(uint8_t kid, const uint8_t* in, unsigned long inLen, uint8_t* out,
                          unsigned long* outLen);
  static uint16_t im_FileIndexToID(uint8_t fileIndex);
  static bool im_ChechKidValid(uint8_t kid) { return kid >= 1 && kid <= 9; }
  static void im_InvertBuffer(uint8_t* buf, unsigned long len);

  // ---- state the tests and the entry points look at
  const _TSP_PIN_INFO& PinInfo() const { return m_pinInfo; }
  _TSP_PIN_INFO& MutablePinInfo() { return m_pinInfo; }
  uint16_t SelectedEF() const { return uint16_t(m_selectedEF[0] << 8 | m_selectedEF[1]); }

 private:
  // Where the PIN counters in m_pinInfo came from.
  enum class CounterSource {
    Card,        // read from EF A005
    NoFile,      // the card has no EF A005: substitute counters
    Unreadable,  // EF A005 exists but could not be read: substitute counters
  };

  // "Not inside": logs and answers true when the PKI application was never
  // entered on this object.
  bool NotInside() const;
  // SELECT of an EF by id; on success it becomes the remembered EF. *sw gets
  // the status word when given.
  TSP_RESULT SelectEF(const uint8_t fid[2], uint16_t* sw);
  // The user tries reset to the maximum, the user PIN flags cleared, marked
  // for writing to the card.
  void ResetUserTries();
  // One control transfer, repeated on -6 up to attempts times with the pause
  // of the settings; returns the last result.
  int ControlTransfer(int requestType, int request, uint8_t* data, int length, int attempts,
                      const char* warning);
  // Polls the status until the token is no longer busy with the command sent
  // at busySince: true then; false when a status read fails or the command
  // has kept the token busy for busyLimit.
  bool AwaitNotBusy(std::chrono::steady_clock::time_point busySince, std::chrono::microseconds busyLimit);
  // One plain command: serialise, exchange into a 256-byte response.
  uint16_t SendPlain(const APDU& apdu, uint8_t* resp, unsigned long* respLen);
  void ReleaseUsb();

  _TSP_PIN_INFO m_pinInfo;
  CounterSource m_counterSource = CounterSource::NoFile;
  uint16_t m_openFileIndex = 0;
  uint8_t m_selectedEF[2] = {0, 0};
  usb_dev_handle* m_usb = nullptr;  // null while closed
  bool m_gone = false;
  bool m_inPKIApp = false;
  // The card failed a read of a key's length since the private-key
  // operation began (im_GetKeyNLen).
  bool m_keyLengthUnread = false;
  // When the last command was sent while its status poll has not ended (a
  // status read failed, or the busy bound passed): the token may still work
  // on it, and would refuse a command sent meanwhile.
  std::optional<std::chrono::steady_clock::time_point> m_unfinishedSince;
  DeviceLock m_tokenLock;
  uint8_t m_atrForm[64] = {};
  uint8_t m_atrFormLen = 0;
};
