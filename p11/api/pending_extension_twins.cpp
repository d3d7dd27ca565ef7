// Twins of the extension table's private-area and container functions, still
// to be built. Each answers CKR_FUNCTION_NOT_SUPPORTED once the library is
// initialised (before that, CKR_CRYPTOKI_NOT_INITIALIZED, as every twin that
// needs it). When they are built, their file defines these twins and this
// one goes.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"

namespace {

CK_RV NotBuiltYet() {
  const CK_RV rv = CApiFrame::Initialized();
  return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_RV I_E_InitTokenPrivate(CK_SLOT_ID, INIT_TOKEN_PRI_PARAM*) { return NotBuiltYet(); }
CK_RV I_E_ListContainers(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG_PTR) { return NotBuiltYet(); }
CK_RV I_E_CreateContainer(CK_SLOT_ID, const char*) { return NotBuiltYet(); }
CK_RV I_E_DeleteContainer(CK_SLOT_ID, const char*) { return NotBuiltYet(); }
