// Key wrapping, unwrapping and derivation: the arguments and the frame; the
// work is the session layer's (key_wrapping.h, key_unwrapping.h,
// key_derivation.h).
// Each call takes the slot transaction with its session and runs its work
// inside the frame's catch-all; the token lock is taken where the work reads
// or writes the token.
#include "p11/api/api_frame.h"
#include "p11/session/key_derivation.h"
#include "p11/session/key_unwrapping.h"
#include "p11/session/key_wrapping.h"
#include "p11/api/twins.h"

// Under the token lock: a token key's parts are read from its volume.
CK_RV I_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  CApiFrame frame;
  const auto arguments = [&] {
    return pMechanism != nullptr && pulWrappedKeyLen != nullptr ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD};
  };
  const auto mechanism = [&] {
    const bool bRsa = pMechanism->mechanism == CKM_RSA_PKCS || pMechanism->mechanism == CKM_RSA_X_509;
    return bRsa ? CK_RV{CKR_OK} : CK_RV{CKR_MECHANISM_INVALID};
  };
  return frame.InSessionWithTokenLocked(hSession, arguments, mechanism, [&] {
    return WrapSecretKey(*frame.Slot(), hSession, pMechanism->mechanism, hWrappingKey, hKey, pWrappedKey,
                         pulWrappedKeyLen);
  });
}

CK_RV I_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CApiFrame frame;
  const auto arguments = [&] {
    const bool bGood = pMechanism != nullptr && phKey != nullptr && (pTemplate != nullptr || ulAttributeCount == 0) &&
                       (pWrappedKey != nullptr || ulWrappedKeyLen == 0);
    return bGood ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD};
  };
  return frame.InSessionWithToken(hSession, arguments, CApiFrame::NoChecks, [&] {
    return UnwrapKey(*frame.Slot(), *frame.Session(), frame, *pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                     pTemplate, ulAttributeCount, phKey);
  });
}

CK_RV I_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  CApiFrame frame;
  const auto arguments = [&] {
    const bool bGood = pMechanism != nullptr && phKey != nullptr && (pTemplate != nullptr || ulAttributeCount == 0);
    return bGood ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD};
  };
  const auto mechanism = [&] {
    return pMechanism->mechanism == CKM_DH_PKCS_DERIVE ? CK_RV{CKR_OK} : CK_RV{CKR_MECHANISM_INVALID};
  };
  return frame.InSessionWithToken(hSession, arguments, mechanism, [&] {
    return DeriveDhSecretKey(*frame.Slot(), *frame.Session(), frame, *pMechanism, hBaseKey, pTemplate, ulAttributeCount,
                             phKey);
  });
}
