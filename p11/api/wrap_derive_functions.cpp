// Key wrapping, unwrapping and derivation: the arguments and the frame; the
// work is in key_wrapping.cpp, key_unwrapping.cpp and key_derivation.cpp.
// Each call takes the slot transaction with its session and runs its work
// inside the frame's catch-all; the token lock is taken where the work reads
// or writes the token.
#include "p11/api/api_frame.h"
#include "p11/api/key_derivation.h"
#include "p11/api/key_unwrapping.h"
#include "p11/api/key_wrapping.h"
#include "p11/api/twins.h"

namespace {

// Stages 1 to 4 and a token in the slot; the arguments are checked after
// stage 1.
CK_RV EnterWithArguments(CApiFrame& frame, CK_SESSION_HANDLE hSession, bool bArgumentsGood) {
  CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (!bArgumentsGood) return CKR_ARGUMENTS_BAD;
  if ((rv = frame.EnterSession(hSession)) != CKR_OK) return rv;
  return frame.TokenPresent();
}

}  // namespace

// Under the token lock: a token key's parts are read from its volume.
CK_RV I_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  CApiFrame frame;
  CK_RV rv = EnterWithArguments(frame, hSession, pMechanism != nullptr && pulWrappedKeyLen != nullptr);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  if ((rv = frame.LockToken()) != CKR_OK) return rv;
  return frame.Run([&] {
    return WrapSecretKey(*frame.Slot(), hSession, mechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}

CK_RV I_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CApiFrame frame;
  const bool bArgumentsGood = pMechanism != nullptr && phKey != nullptr &&
                              (pTemplate != nullptr || ulAttributeCount == 0) &&
                              (pWrappedKey != nullptr || ulWrappedKeyLen == 0);
  CK_RV rv = EnterWithArguments(frame, hSession, bArgumentsGood);
  if (rv != CKR_OK) return rv;
  return frame.Run([&] {
    switch (pMechanism->mechanism) {
      case CKM_RSA_PKCS:
      case CKM_RSA_X_509:
        return UnwrapSecretKeyWithRsa(frame, hSession, pMechanism->mechanism, hUnwrappingKey, pWrappedKey,
                                      ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
      case CKM_DES3_CBC:
        return UnwrapRsaKeyWithDes3(frame, hSession, *pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                    pTemplate, ulAttributeCount, phKey);
      default:
        return CK_RV{CKR_MECHANISM_INVALID};
    }
  });
}

CK_RV I_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CApiFrame frame;
  const bool bArgumentsGood =
      pMechanism != nullptr && phKey != nullptr && (pTemplate != nullptr || ulAttributeCount == 0);
  CK_RV rv = EnterWithArguments(frame, hSession, bArgumentsGood);
  if (rv != CKR_OK) return rv;
  if (pMechanism->mechanism != CKM_DH_PKCS_DERIVE) return CKR_MECHANISM_INVALID;
  return frame.Run(
      [&] { return DeriveDhSecretKey(frame, hSession, *pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); });
}
