#include "daemon_protocol/ipc_codes.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";

// A PIN the token took whose state flags could not be written: the write
// failed, so the call answers a device error, but the new PIN is in force
// (and cached where the old one was) and the flags say what they said.
CK_RV PinStateNotWritten(const char* szFunction) {
  MsgLogError(kTag, "%s: the PIN was set, but the token's PIN-state flags were not written.", szFunction);
  return CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV CSlot::InitToken(const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen, const CK_UTF8CHAR (&label)[32]) {
  CCryptToken* token = GetTokenPtr();
  if (!token->CheckPinLen(CKU_SO, ulPinLen)) return CKR_PIN_LEN_RANGE;
  bool bContentsEnded = false;
  CK_RV result = token->InitToken(pPin, ulPinLen, &bContentsEnded);
  if (result != CKR_OK) {
    MsgLogError(kTag, "I_C_InitToken() failed!");
    // A format that may have begun on the card took the old objects with
    // it, here and in every other process, whatever it left; one that did
    // not ends nothing anywhere.
    if (bContentsEnded) {
      UnloadAll();
      RelayInitialisation();
    }
    return result;
  }
  result = token->SetTokenLabel(label);
  UnloadAll();
  RelayInitialisation();
  return result;
}

CK_RV CSlot::InitUserPin(const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  CCryptToken* token = GetTokenPtr();
  CK_RV rv;
  if ((rv = token->ReVerifySOPin()) != CKR_OK || (rv = token->cmd_InitUPin(pPin, ulPinLen)) != CKR_OK) return rv;
  token->CacheUserPin(pPin, ulPinLen);
  return token->SetUserPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_InitPIN");
}

CK_RV CSlot::SetPin(const CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen, const CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen) {
  if (pOldPin == nullptr || pNewPin == nullptr) return CKR_ARGUMENTS_BAD;
  CCryptToken* token = GetTokenPtr();
  const bool bSO = IsSOLoggedIn();
  const CK_USER_TYPE role = bSO ? CKU_SO : CKU_USER;
  if (!token->CheckPinLen(role, ulOldLen) || !token->CheckPinLen(role, ulNewLen)) return CKR_PIN_LEN_RANGE;
  CK_RV rv;
  if (bSO) {
    if ((rv = token->cmd_ChangeSOPin(pOldPin, ulOldLen, pNewPin, ulNewLen)) != CKR_OK) return rv;
    token->CacheSOPin(pNewPin, ulNewLen);
    return token->ClearSOPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_SetPIN");
  }
  if ((rv = token->cmd_ChangeUPin(pOldPin, ulOldLen, pNewPin, ulNewLen)) != CKR_OK) return rv;
  if (IsUserLoggedIn()) token->CacheUserPin(pNewPin, ulNewLen);
  return token->ClearUserPinToBeChanged() ? CKR_OK : PinStateNotWritten("C_SetPIN");
}
