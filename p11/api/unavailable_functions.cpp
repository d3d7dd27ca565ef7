// The functions the module never offers: saving and restoring operation
// state, copying an object, an object's size and digesting a key
// (CKR_FUNCTION_NOT_SUPPORTED at once, whether initialised or not), and the
// legacy parallel-function calls, which answer CKR_FUNCTION_NOT_PARALLEL once
// the library is initialised, as PKCS#11 asks of a module without parallel
// functions. (The four dual-function updates are answered in
// entry_points.cpp; they have no twin.)
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"

CK_RV I_C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV I_C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV I_C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV I_C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV I_C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV I_C_GetFunctionStatus(CK_SESSION_HANDLE) {
  const CK_RV rv = CApiFrame::Initialized();
  return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV I_C_CancelFunction(CK_SESSION_HANDLE) {
  const CK_RV rv = CApiFrame::Initialized();
  return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_PARALLEL;
}
