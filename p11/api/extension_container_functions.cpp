// The extension table's key-container functions: listing, creating and
// deleting the token's containers, each in the token frame with the PKI
// application selected. Names are NUL-terminated; a null or empty one, or
// one longer than a container name can be, is refused before the slot is
// looked up.
#include <cstring>
#include <string>

#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"

static_assert(AUX_CKR_CONTAINER_EXISTS == CKR_CONTAINER_EXISTS &&
                  AUX_CKR_CONTAINER_NOT_FOUND == CKR_CONTAINER_NOT_FOUND,
              "the table's container results are the token's");

namespace {

// A name the caller gives: present, not empty and within the longest
// container name (read no further than one byte past it).
bool IsNameWithinBounds(const char* pszName) {
  if (pszName == nullptr) return false;
  const size_t ulLength = strnlen(pszName, CONTAINER_NAME_MAX + 1);
  return ulLength != 0 && ulLength <= CONTAINER_NAME_MAX;
}

}  // namespace

CK_RV I_E_ListContainers(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return pulLength == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; },
      CApiFrame::Pki::kSelected,
      [&] { return frame.Slot()->ListContainers(reinterpret_cast<char*>(pBuffer), pulLength); });
}

CK_RV I_E_CreateContainer(CK_SLOT_ID slotID, const char* pszName) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return IsNameWithinBounds(pszName) ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD}; },
      CApiFrame::Pki::kSelected, [&] { return frame.Token()->CreateContainer(std::string(pszName)); });
}

CK_RV I_E_DeleteContainer(CK_SLOT_ID slotID, const char* pszName) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return IsNameWithinBounds(pszName) ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD}; },
      CApiFrame::Pki::kSelected, [&] { return frame.Token()->DeleteContainer(std::string(pszName)); });
}
