// Signing, with and without recovery (CP11Session). Every step but
// C_SignUpdate runs with the token locked and its PKI application selected,
// and demands a logged-in user whose cached PIN the token accepts again on
// that call; C_SignUpdate only hashes in the session. A step's error other
// than CKR_BUFFER_TOO_SMALL ends the signing, also when it comes from the
// frame; a failed Init leaves what ran before it.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

CK_RV I_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.AsUserOnToken(hSession, [&] { return frame.Session()->SignInit(*frame.Slot(), pMechanism, hKey); });
}

CK_RV I_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) {
  CApiFrame frame;
  return frame.AsUserOnToken(hSession, CP11Session::OP_SIGN,
                             [&] { return frame.Session()->Sign(pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV I_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->SignUpdate(pPart, ulPartLen); });
}

CK_RV I_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  CApiFrame frame;
  return frame.AsUserOnToken(hSession, CP11Session::OP_SIGN,
                             [&] { return frame.Session()->SignFinal(pSignature, pulSignatureLen); });
}

CK_RV I_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.AsUserOnToken(hSession,
                             [&] { return frame.Session()->SignRecoverInit(*frame.Slot(), pMechanism, hKey); });
}

CK_RV I_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) {
  CApiFrame frame;
  return frame.AsUserOnToken(hSession, CP11Session::OP_SIGN, [&] {
    return frame.Session()->SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
  });
}
