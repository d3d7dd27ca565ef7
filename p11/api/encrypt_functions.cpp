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

CK_RV I_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.InSession(hSession,
                         [&] { return frame.Session()->EncryptInit(*frame.Slot(), pMechanism, hKey, CKA_ENCRYPT); });
}

CK_RV I_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen) {
  CApiFrame frame;
  return frame.InSession(
      hSession, [&] { return frame.Session()->Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

CK_RV I_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG_PTR pulEncryptedPartLen) {
  CApiFrame frame;
  return frame.InSession(
      hSession, [&] { return frame.Session()->EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

CK_RV I_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                       CK_ULONG_PTR pulLastEncryptedPartLen) {
  CApiFrame frame;
  return frame.InSession(hSession,
                         [&] { return frame.Session()->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen); });
}

CK_RV I_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  CApiFrame frame;
  return frame.InSessionOnToken(hSession, CApiFrame::NoChecks, [&] {
    return frame.Session()->DecryptInit(*frame.Slot(), pMechanism, hKey, CKA_DECRYPT);
  });
}

CK_RV I_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  CApiFrame frame;
  return frame.InSessionOnTokenProvingLogin(hSession, CP11Session::OP_DECRYPT, [&] {
    return frame.Session()->Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

CK_RV I_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  CApiFrame frame;
  return frame.InSession(
      hSession, [&] { return frame.Session()->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

CK_RV I_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->DecryptFinal(pLastPart, pulLastPartLen); });
}
