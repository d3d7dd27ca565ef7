// Verification, with and without recovery (CP11Session), on the host with
// public keys: no step locks the token or asks for a login. A step's error
// other than CKR_BUFFER_TOO_SMALL ends the verification; a failed Init
// leaves what ran before it.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

CK_RV I_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->VerifyInit(*frame.Slot(), pMechanism, hKey); });
}

CK_RV I_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen) {
  CApiFrame frame;
  return frame.InSession(hSession, CP11Session::OP_VERIFY,
                         [&] { return frame.Session()->Verify(pData, ulDataLen, pSignature, ulSignatureLen); });
}

CK_RV I_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CApiFrame frame;
  return frame.InSession(hSession, CP11Session::OP_VERIFY,
                         [&] { return frame.Session()->VerifyUpdate(pPart, ulPartLen); });
}

CK_RV I_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  CApiFrame frame;
  return frame.InSession(hSession, CP11Session::OP_VERIFY,
                         [&] { return frame.Session()->VerifyFinal(pSignature, ulSignatureLen); });
}

CK_RV I_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->VerifyRecoverInit(*frame.Slot(), pMechanism, hKey); });
}

CK_RV I_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  CApiFrame frame;
  return frame.InSession(hSession, CP11Session::OP_VERIFY,
                         [&] { return frame.Session()->VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen); });
}
