// Logging in and out. The login state belongs to the slot: a login in one
// session is the login of every session of that slot in this process. The
// PIN a login proved is cached, for proving the login to the token again.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"

namespace {

// Whether a login of that user type may start from a session in that state.
CK_RV CheckLoginState(CK_USER_TYPE userType, CK_STATE state) {
  const bool bUser = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
  switch (userType) {
    case CKU_SO:
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
      if (bUser) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (state == CKS_RO_PUBLIC_SESSION) return CKR_SESSION_READ_ONLY_EXISTS;
      return CKR_OK;
    case CKU_USER:
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (bUser) return CKR_USER_ALREADY_LOGGED_IN;
      return CKR_OK;
    default: return CKR_USER_TYPE_INVALID;
  }
}

}  // namespace

CK_RV I_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  CApiFrame frame;
  const auto checks = [&] {
    CK_SESSION_INFO info{};
    CK_RV rv;
    if ((rv = frame.Slot()->GetSessionInfo(hSession, &info)) != CKR_OK ||
        (rv = CheckLoginState(userType, info.state)) != CKR_OK)
      return rv;
    if (pPin == nullptr) return CK_RV{CKR_ARGUMENTS_BAD};
    // Known before the token sees the PIN, so that a refused SO login leaves
    // the token as it was.
    if (userType == CKU_SO && frame.Slot()->HasROSession()) return CK_RV{CKR_SESSION_READ_ONLY_EXISTS};
    return CK_RV{CKR_OK};
  };
  return frame.InSessionOnToken(hSession, checks,
                                [&] { return frame.Slot()->Login(hSession, userType, pPin, ulPinLen); });
}

// The logout's own result is not the caller's concern: nobody is logged in
// afterwards whatever the token answered.
CK_RV I_C_Logout(CK_SESSION_HANDLE hSession) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Slot()->EndLogin(hSession); });
}
