// Twins of the function families still to be built. Each answers
// CKR_FUNCTION_NOT_SUPPORTED once the library is initialised (before that,
// CKR_CRYPTOKI_NOT_INITIALIZED, as every twin). When a family is built, its
// file defines these twins and their lines here go.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"

namespace {

// Reads CApiFrame::Initialized() first, so any code other than CKR_OK from it is returned in place
// of CKR_FUNCTION_NOT_SUPPORTED. This helper has internal linkage, so it does not clash at link
// time with the helper of the same name in the extension twins' file.
CK_RV NotBuiltYet() {
  const CK_RV rv = CApiFrame::Initialized();
  return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

// The parameters are unnamed and never read, so no pointer is dereferenced and no output is
// written. An output such as the object handle stays exactly as the caller left it.
CK_RV I_C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotBuiltYet(); }
CK_RV I_C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotBuiltYet(); }
CK_RV I_C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotBuiltYet(); }
// No operation state is kept. After an EncryptInit that answered CKR_FUNCTION_NOT_SUPPORTED,
// C_Encrypt does not answer CKR_OPERATION_NOT_INITIALIZED; it gets the same
// CKR_FUNCTION_NOT_SUPPORTED (or the not-initialised code).
CK_RV I_C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotBuiltYet(); }
CK_RV I_C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
// Verify and VerifyFinal take the signature length by value, since nothing is returned to the
// caller through it.
CK_RV I_C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return NotBuiltYet(); }
CK_RV I_C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotBuiltYet(); }
CK_RV I_C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotBuiltYet(); }
CK_RV I_C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotBuiltYet(); }
CK_RV I_C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
// The wrapped-key length pointer and the unwrapped or derived key handle pointers are left
// untouched, so a caller that sizes a buffer from them reads whatever it stored there itself.
CK_RV I_C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotBuiltYet(); }
CK_RV I_C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotBuiltYet(); }
