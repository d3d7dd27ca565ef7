// The functions that set PINs: token initialisation, the user PIN set by the
// security officer, and a PIN changed by its owner. After the token has done
// its part they keep the books: the PIN caches, the PIN-state flags on the
// token's public volume, and (through the token access object) the
// notification that tells the other processes.
#include "daemon_protocol/ipc_codes.h"
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";
constexpr int kLabelLength = 32;

// A PIN the token took whose state flags could not be written: the PIN
// stays changed (and cached where it is) and the caller learns that the
// flags are stale.
CK_RV PinStateNotWritten(const char* szFunction) {
  MsgLogError(kTag, "%s: the PIN was set, but the token's PIN-state flags were not written.", szFunction);
  return CKR_SAVED_STATE_INVALID;
}

}  // namespace

// Refused while this process has a session on the slot, and on a slot
// without a token (CKR_TOKEN_NOT_PRESENT). The token proves the SO PIN and
// is formatted afresh with the default user PIN; the slot then forgets
// everything it held, nobody is logged in and no PIN stays cached, and the
// other processes are told.
CK_RV I_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.Initialized()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK) return rv;
  if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) {
    MsgLogError(kTag, "arg == NULL, error!");
    return CKR_ARGUMENTS_BAD;
  }
  for (int i = 0; i < kLabelLength; ++i)
    if (pLabel[i] == 0) MsgLogError(kTag, "pLabel[%d] == 0, error!", i);
  if ((rv = frame.BeginTransaction()) != CKR_OK) return rv;
  CSlot* slot = frame.Slot();
  if (slot->CountRWSessions() != 0 || slot->CountROSessions() != 0) return CKR_SESSION_EXISTS;
  if ((rv = frame.TokenPresent()) != CKR_OK) {
    MsgLogError(kTag, "invalid pToken pointer!");
    return rv;
  }
  if ((rv = frame.LockToken()) != CKR_OK) {
    MsgLogError(kTag, "LockToken() failed!");
    return rv;
  }
  return frame.Run([&] {
    CCryptToken* token = frame.Token();
    if (!token->CheckPinLen(CKU_SO, ulPinLen)) return CKR_PIN_LEN_RANGE;
    CK_RV result = token->InitToken(pPin, ulPinLen);
    if (result != CKR_OK) {
      MsgLogError(kTag, "I_C_InitToken() failed!");
      return result;
    }
    result = token->SetTokenLabel(*reinterpret_cast<const CK_UTF8CHAR(*)[kLabelLength]>(pLabel));
    if (result == CKR_OK && !token->SetInitTokenPinState()) result = PinStateNotWritten("C_InitToken");
    slot->UnloadAll();
    slot->NotifyObjectChange(NOTIFY_TOKEN_INITIALIZED);
    return result;
  });
}

// The security officer sets the user PIN (unblocking a locked one); the new
// PIN is cached and marked to be changed.
CK_RV I_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.Initialized()) != CKR_OK || (rv = frame.SlotOfSession(hSession)) != CKR_OK) return rv;
  if (!frame.Slot()->IsSOLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if ((rv = frame.BeginTransaction()) != CKR_OK || (rv = frame.FindSession(hSession)) != CKR_OK) return rv;
  CCryptToken* token = frame.Token();
  if (token == nullptr) {
    MsgLogError(kTag, "invalid pToken pointer!");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
  if (!token->CheckPinLen(CKU_USER, ulPinLen)) {
    MsgLogError(kTag, "C_InitPin: Pin Lenght not in range!");
    return CKR_PIN_LEN_RANGE;
  }
  if ((rv = frame.LockToken()) != CKR_OK) {
    MsgLogError(kTag, "LockCard() failed!");
    return rv;
  }
  return frame.Run([&] {
    CK_RV step = frame.BindPkiApplication(CApiFrame::PkiFailure::kAsReturned);
    if (step != CKR_OK || (step = token->ReVerifySOPin()) != CKR_OK || (step = token->cmd_InitUPin(pPin, ulPinLen)) != CKR_OK)
      return step;
    token->CacheUserPin(pPin, ulPinLen);
    return token->SetUserPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_InitPIN");
  });
}

// The security officer changes the SO PIN; anyone else the user PIN (the
// token checks the old one). Refused in a read-only session. The new PIN is
// cached only for the role logged in.
CK_RV I_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) {
  CApiFrame frame;
  CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  if (!frame.Session()->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  CCryptToken* token = frame.Token();
  if (token == nullptr) {
    MsgLogError(kTag, "invalid pToken pointer!");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  if ((rv = frame.LockToken()) != CKR_OK) {
    MsgLogError(kTag, "LockCard() failed!");
    return rv;
  }
  CSlot* slot = frame.Slot();
  return frame.Run([&] {
    CK_RV step = frame.BindPkiApplication();
    if (step != CKR_OK) return step;
    if (pOldPin == nullptr || pNewPin == nullptr) return CKR_ARGUMENTS_BAD;
    const bool bSO = slot->IsSOLoggedIn();
    const CK_USER_TYPE role = bSO ? CKU_SO : CKU_USER;
    if (!token->CheckPinLen(role, ulOldLen) || !token->CheckPinLen(role, ulNewLen)) return CKR_PIN_LEN_RANGE;
    if (bSO) {
      if ((step = token->cmd_ChangeSOPin(pOldPin, ulOldLen, pNewPin, ulNewLen)) != CKR_OK) return step;
      token->CacheSOPin(pNewPin, ulNewLen);
      return token->ClearSOPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_SetPIN");
    }
    if ((step = token->cmd_ChangeUPin(pOldPin, ulOldLen, pNewPin, ulNewLen)) != CKR_OK) return step;
    if (slot->IsUserLoggedIn()) token->CacheUserPin(pNewPin, ulNewLen);
    return token->ClearUserPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_SetPIN");
  });
}
