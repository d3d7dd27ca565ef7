// The library functions: C_Initialize, C_Finalize and C_GetInfo (the
// function list is handed out in entry_points.cpp, beside the entry points).
#include <cstring>

#include "p11/api/api_frame.h"
#include "p11/api/pkcs11_context.h"
#include "p11/api/twins.h"

namespace {

// A blank-padded text field without terminator.
template <size_t N>
void SetText(unsigned char (&field)[N], const char* text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

}  // namespace

CK_RV I_C_Initialize(CK_VOID_PTR pInitArgs) { return g_GetPKCtxPtr()->Initialize(pInitArgs); }

CK_RV I_C_Finalize(CK_VOID_PTR pReserved) { return g_GetPKCtxPtr()->Finalize(pReserved); }

CK_RV I_C_GetInfo(CK_INFO_PTR pInfo) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  pInfo->cryptokiVersion = CK_VERSION{2, 11};
  SetText(pInfo->manufacturerID, "Kestrix Technologies Co., Ltd.");
  pInfo->flags = 0;
  SetText(pInfo->libraryDescription, "Tokenvale PKCS#11 Library");
  pInfo->libraryVersion = CK_VERSION{1, 21};
  return CKR_OK;
}
