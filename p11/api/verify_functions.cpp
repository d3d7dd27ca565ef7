// Verification, with and without recovery (CP11Session), on the host with
// public keys: no step locks the token or asks for a login. A step's error
// other than CKR_BUFFER_TOO_SMALL ends the verification; a failed Init
// leaves what ran before it.
#include "p11/api/api_frame.h"
#include "p11/api/key_usage.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

namespace {

template <typename Work>
CK_RV Verifying(CK_SESSION_HANDLE hSession, Work work) {
  CApiFrame frame;
  CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  rv = frame.Run([&] { return work(frame.Session()); });
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) frame.Session()->EndOperation(CP11Session::OP_VERIFY);
  return rv;
}

// An Init: the key must allow the use first.
template <typename Init>
CK_RV StartVerifying(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, Init init) {
  CApiFrame frame;
  const CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  return frame.Run([&] {
    const CK_RV allowed = CheckKeyUsage(*frame.Slot(), frame.Token(), hKey, usage);
    return allowed != CKR_OK ? allowed : init(frame.Session(), *frame.Slot());
  });
}

}  // namespace

CK_RV I_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return StartVerifying(hSession, hKey, CKA_VERIFY, [&](CP11Session* session, CSlot& slot) {
    return session->VerifyInit(slot, pMechanism, hKey);
  });
}

CK_RV I_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen) {
  return Verifying(hSession,
                   [&](CP11Session* session) { return session->Verify(pData, ulDataLen, pSignature, ulSignatureLen); });
}

CK_RV I_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Verifying(hSession, [&](CP11Session* session) { return session->VerifyUpdate(pPart, ulPartLen); });
}

CK_RV I_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Verifying(hSession, [&](CP11Session* session) { return session->VerifyFinal(pSignature, ulSignatureLen); });
}

CK_RV I_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return StartVerifying(hSession, hKey, CKA_VERIFY_RECOVER, [&](CP11Session* session, CSlot& slot) {
    return session->VerifyRecoverInit(slot, pMechanism, hKey);
  });
}

CK_RV I_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Verifying(hSession, [&](CP11Session* session) {
    return session->VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
  });
}
