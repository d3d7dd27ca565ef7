// Encryption and decryption, run by the session (CP11Session). Encryption
// and the update and final steps of decryption never lock the token. A
// decryption's Init and its one-part step may use the token's RSA private
// key: they lock the token and select its PKI application, and the one-part
// step presents the cached user PIN again when a user is logged in. A key's
// usage attribute is checked at Init: CKA_ENCRYPT to encrypt, CKA_DECRYPT
// to decrypt.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

namespace {

// Stages 1 to 4, then the work.
template <typename Work>
CK_RV InSession(CK_SESSION_HANDLE hSession, Work work) {
  CApiFrame frame;
  const CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  return frame.Run([&] { return work(frame); });
}

// Stages 1 to 6 (and the login check when one is asked for), then the work;
// the token is unlocked as the frame ends. A stage that fails after the
// session was found ends the session's decryption when bEndsOnFailure.
template <typename Work>
CK_RV OnToken(CK_SESSION_HANDLE hSession, bool bCheckLogin, bool bEndsOnFailure, Work work) {
  CApiFrame frame;
  CK_RV rv = frame.EnterSession(hSession);
  if (rv != CKR_OK) return rv;
  rv = frame.LockToken();
  if (rv != CKR_OK) {
    MsgLogError("P11_OUT", "LockToken() failed!");
  } else {
    rv = frame.Run([&] {
      CK_RV staged = frame.BindPkiApplication();
      if (staged == CKR_OK && bCheckLogin) staged = frame.CheckLogin(CApiFrame::Login::kOptional);
      return staged != CKR_OK ? staged : work(frame);
    });
  }
  if (rv != CKR_OK && bEndsOnFailure && frame.Session()->IsActive(CP11Session::OP_DECRYPT) &&
      rv != CKR_BUFFER_TOO_SMALL)
    frame.Session()->EndOperation(CP11Session::OP_DECRYPT);
  return rv;
}

}  // namespace

CK_RV I_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->EncryptInit(*frame.Slot(), pMechanism, hKey, CKA_ENCRYPT);
  });
}

CK_RV I_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

CK_RV I_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG_PTR pulEncryptedPartLen) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

CK_RV I_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                       CK_ULONG_PTR pulLastEncryptedPartLen) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

CK_RV I_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return OnToken(hSession, false, false, [&](CApiFrame& frame) {
    return frame.Session()->DecryptInit(*frame.Slot(), pMechanism, hKey, CKA_DECRYPT);
  });
}

CK_RV I_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return OnToken(hSession, true, true, [&](CApiFrame& frame) {
    return frame.Session()->Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

CK_RV I_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

CK_RV I_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return InSession(hSession, [&](CApiFrame& frame) {
    return frame.Session()->DecryptFinal(pLastPart, pulLastPartLen);
  });
}
