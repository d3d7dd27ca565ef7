/*
 * Fills parts of CK_TOKEN_INFO from raw property replies and from the PIN-state byte, and answers
 * the size-query-then-copy exchange for token identity parts. The functions share no state, and
 * each writes only the field or buffer it is given.
 */
#include "p11/token/token_info.h"

#include <algorithm>
#include <cstring>

#include "p11/token_records/fat8_records.h"
#include "runtime/hex_string.h"

// The field is blanked first, so it never gets a terminator. A short or missing reply leaves
// trailing spaces: width 32 with a 5-byte reply gives the 5 reply bytes followed by 27 spaces.
void SetPaddedField(CK_UTF8CHAR* pField, size_t width, const uint8_t* pReply, uint32_t ulLength) {
  std::memset(pField, ' ', width);
  if (pReply != nullptr) std::memcpy(pField, pReply, std::min<size_t>(width, ulLength));
}

bool SetSerialNumber(CK_CHAR (&serialNumber)[16], const uint8_t* pReply, uint32_t ulLength) {
  constexpr uint32_t kSerialBytes = 8;
  if (pReply == nullptr || ulLength != kSerialBytes) return false;
  // text holds exactly 16 characters, so BinToHexString sees a size equal to the digit count and
  // writes no NUL. The field is overwritten only after the conversion succeeded.
  char text[2 * kSerialBytes];
  int32_t size = sizeof text;
  if (!BinToHexString(pReply, kSerialBytes, text, &size)) return false;
  std::memcpy(serialNumber, text, sizeof serialNumber);
  return true;
}

void SetVersions(CK_TOKEN_INFO* pInfo, const uint8_t* pReply, uint32_t ulLength) {
  if (pReply == nullptr || ulLength < 4) {
    pInfo->hardwareVersion = CK_VERSION{1, 0};
    pInfo->firmwareVersion = CK_VERSION{1, 0};
    return;
  }
  pInfo->hardwareVersion = CK_VERSION{pReply[0], pReply[1]};
  pInfo->firmwareVersion = CK_VERSION{pReply[2], pReply[3]};
}

CK_FLAGS ApplyPinState(CK_FLAGS flags, uint8_t ucPinState) {
  // All three bits are cleared first, so none is carried over from the flags passed in.
  flags &= ~(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED);
  if ((ucPinState & FAT8_PIN_USER_NOT_INITIALIZED) == 0) {
    flags |= CKF_USER_PIN_INITIALIZED;
    // The user to-be-changed bit counts only for an initialised user PIN. State 0x03 sets neither
    // user flag, while the SO bit is read on its own.
    if ((ucPinState & FAT8_PIN_USER_TO_BE_CHANGED) != 0) flags |= CKF_USER_PIN_TO_BE_CHANGED;
  }
  if ((ucPinState & FAT8_PIN_SO_TO_BE_CHANGED) != 0) flags |= CKF_SO_PIN_TO_BE_CHANGED;
  return flags;
}

CK_RV ServeTokenIdPart(const uint8_t* pPart, uint8_t ucLength, uint8_t* pBuffer, CK_ULONG* pulLength) {
  if (pulLength == nullptr) return CKR_ARGUMENTS_BAD;
  // A null buffer is the size query of the two-call pattern. The length word is overwritten with
  // the part's length in every outcome except a null length pointer.
  if (pBuffer == nullptr) {
    *pulLength = ucLength;
    return CKR_OK;
  }
  if (*pulLength < ucLength) {
    *pulLength = ucLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pBuffer, pPart, ucLength);
  *pulLength = ucLength;
  return CKR_OK;
}
