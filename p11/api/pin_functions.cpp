// The functions that set PINs: token initialisation, the user PIN set by the
// security officer, and a PIN changed by its owner. The token does its part
// and the slot keeps the books (CSlot::InitToken, InitUserPin, SetPin).
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";
constexpr int kLabelLength = 32;

}  // namespace

// Refused while this process has a session on the slot, and on a slot
// without a token (CKR_TOKEN_NOT_PRESENT). The token proves the SO PIN and
// is formatted afresh with the default user PIN; the slot then forgets
// everything it held, nobody is logged in and no PIN stays cached, and the
// other processes are told.
CK_RV I_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  CApiFrame frame;
  const auto arguments = [&] {
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) {
      MsgLogError(kTag, "arg == NULL, error!");
      return CK_RV{CKR_ARGUMENTS_BAD};
    }
    for (int i = 0; i < kLabelLength; ++i)
      if (pLabel[i] == 0) MsgLogError(kTag, "pLabel[%d] == 0, error!", i);
    return CK_RV{CKR_OK};
  };
  const auto noSessions = [&] {
    CSlot* slot = frame.Slot();
    return slot->CountRWSessions() != 0 || slot->CountROSessions() != 0 ? CK_RV{CKR_SESSION_EXISTS} : CK_RV{CKR_OK};
  };
  return frame.InTokenToInitialise(slotID, arguments, noSessions, [&] {
    return frame.Slot()->InitToken(pPin, ulPinLen, *reinterpret_cast<const CK_UTF8CHAR(*)[kLabelLength]>(pLabel));
  });
}

// The security officer sets the user PIN (unblocking a locked one); the new
// PIN is cached and marked to be changed.
CK_RV I_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  CApiFrame frame;
  const auto checks = [&] {
    if (frame.Token() == nullptr) {
      MsgLogError(kTag, "invalid pToken pointer!");
      return CK_RV{CKR_TOKEN_NOT_RECOGNIZED};
    }
    if (pPin == nullptr) return CK_RV{CKR_ARGUMENTS_BAD};
    if (!frame.Token()->CheckPinLen(CKU_USER, ulPinLen)) {
      MsgLogError(kTag, "C_InitPin: Pin Lenght not in range!");
      return CK_RV{CKR_PIN_LEN_RANGE};
    }
    return CK_RV{CKR_OK};
  };
  return frame.AsSecurityOfficerOnToken(hSession, checks, [&] { return frame.Slot()->InitUserPin(pPin, ulPinLen); });
}

// The security officer changes the SO PIN; anyone else the user PIN (the
// token checks the old one). Refused in a read-only session. The new PIN is
// cached only for the role logged in.
CK_RV I_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) {
  CApiFrame frame;
  const auto checks = [&] {
    if (!frame.Session()->IsReadWrite()) return CK_RV{CKR_SESSION_READ_ONLY};
    if (frame.Token() == nullptr) {
      MsgLogError(kTag, "invalid pToken pointer!");
      return CK_RV{CKR_TOKEN_NOT_RECOGNIZED};
    }
    return CK_RV{CKR_OK};
  };
  return frame.InSessionOnToken(hSession, checks,
                                [&] { return frame.Slot()->SetPin(pOldPin, ulOldLen, pNewPin, ulNewLen); });
}
