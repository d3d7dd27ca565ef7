// Signing, with and without recovery (CP11Session). Every step but
// C_SignUpdate runs with the token locked and its PKI application selected,
// and demands a logged-in user whose cached PIN the token accepts again on
// that call; C_SignUpdate only hashes in the session. A step's error other
// than CKR_BUFFER_TOO_SMALL ends the signing, also when it comes from the
// frame; a failed Init leaves what ran before it.
#include "p11/api/api_frame.h"
#include "p11/api/key_usage.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

namespace {

// Whether a failure of the call ends the signing that runs.
enum class OnFailure { kKeep, kEnd };

template <typename Work>
CK_RV AsUserOnToken(CK_SESSION_HANDLE hSession, OnFailure onFailure, Work work) {
  CApiFrame frame;
  CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  rv = frame.Run([&] {
    CK_RV stage;
    if ((stage = frame.LockToken()) != CKR_OK || (stage = frame.BindPkiApplication()) != CKR_OK ||
        (stage = frame.CheckLogin(CApiFrame::Login::kDemanded)) != CKR_OK)
      return stage;
    return work(frame);
  });
  if (onFailure == OnFailure::kEnd && rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
    frame.Session()->EndOperation(CP11Session::OP_SIGN);
  return rv;
}

// An Init: the key must allow the use first.
template <typename Init>
CK_RV StartSigning(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage, Init init) {
  return AsUserOnToken(hSession, OnFailure::kKeep, [&](CApiFrame& frame) {
    const CK_RV rv = CheckKeyUsage(*frame.Slot(), frame.Token(), hKey, usage);
    return rv != CKR_OK ? rv : init(frame.Session(), *frame.Slot());
  });
}

}  // namespace

CK_RV I_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return StartSigning(hSession, hKey, CKA_SIGN, [&](CP11Session* session, CSlot& slot) {
    return session->SignInit(slot, pMechanism, hKey);
  });
}

CK_RV I_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) {
  return AsUserOnToken(hSession, OnFailure::kEnd, [&](CApiFrame& frame) {
    return frame.Session()->Sign(pData, ulDataLen, pSignature, pulSignatureLen);
  });
}

CK_RV I_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CApiFrame frame;
  const CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  return frame.Run([&] { return frame.Session()->SignUpdate(pPart, ulPartLen); });
}

CK_RV I_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return AsUserOnToken(hSession, OnFailure::kEnd, [&](CApiFrame& frame) {
    return frame.Session()->SignFinal(pSignature, pulSignatureLen);
  });
}

CK_RV I_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return StartSigning(hSession, hKey, CKA_SIGN_RECOVER, [&](CP11Session* session, CSlot& slot) {
    return session->SignRecoverInit(slot, pMechanism, hKey);
  });
}

CK_RV I_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) {
  return AsUserOnToken(hSession, OnFailure::kEnd, [&](CApiFrame& frame) {
    return frame.Session()->SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
  });
}
