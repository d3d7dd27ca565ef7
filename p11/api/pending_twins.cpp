// Twins of the function families still to be built. Each answers
// CKR_FUNCTION_NOT_SUPPORTED once the library is initialised (before that,
// CKR_CRYPTOKI_NOT_INITIALIZED, as every twin). When a family is built, its
// file defines these twins and their lines here go.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"

namespace {

CK_RV NotBuiltYet() {
  const CK_RV rv = CApiFrame::Initialized();
  return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_RV I_C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotBuiltYet(); }
CK_RV I_C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) { return NotBuiltYet(); }
