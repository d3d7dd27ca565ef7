#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"

CK_RV CSlot::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  CCryptToken* token = GetTokenPtr();
  if (!token->CheckPinLen(userType, ulPinLen)) return CKR_PIN_LEN_RANGE;
  CK_RV rv;
  if (userType == CKU_SO) {
    if ((rv = token->cmd_VerifySOPin(pPin, ulPinLen)) != CKR_OK) {
      token->ClearSOPin();
      return rv;
    }
    SetSOLoggedIn();
    token->CacheSOPin(pPin, ulPinLen);
    return CKR_OK;
  }
  if ((rv = token->cmd_VerifyUPin(pPin, ulPinLen)) != CKR_OK) {
    token->ClearUserPin();
    return rv;
  }
  SetUserLoggedIn();
  token->CacheUserPin(pPin, ulPinLen);
  // A login whose private objects the card failed to give would list none
  // of them: it is not made, and the next C_Login tries again. Objects that
  // do not load for what they hold leave the login standing.
  if (PreLoadTokenObjects(hSession, true) == CKR_DEVICE_ERROR) {
    Logout(false);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CSlot::EndLogin(CK_SESSION_HANDLE hSession) {
  CK_SESSION_INFO info{};
  const CK_RV rv = GetSessionInfo(hSession, &info);
  if (rv != CKR_OK) return rv;
  if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION) return CKR_USER_NOT_LOGGED_IN;
  Logout(true);
  return CKR_OK;
}
