// The extension table's key-container functions: listing, creating and
// deleting the token's containers, each in the token frame with the PKI
// application selected. Names are NUL-terminated; a null or empty one, or
// one longer than a container name can be, is refused before the slot is
// looked up.
#include <cstring>
#include <string>

#include "p11/api/api_frame.h"
#include "p11/api/extension_token_call.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

static_assert(AUX_CKR_CONTAINER_EXISTS == CKR_CONTAINER_EXISTS &&
                  AUX_CKR_CONTAINER_NOT_FOUND == CKR_CONTAINER_NOT_FOUND,
              "the table's container results are the token's");

namespace {

const char* const kTag = "P11_OUT";

// A name the caller gives: present, not empty and within the longest
// container name (read no further than one byte past it).
bool IsNameWithinBounds(const char* pszName) {
  if (pszName == nullptr) return false;
  const size_t ulLength = strnlen(pszName, CONTAINER_NAME_MAX + 1);
  return ulLength != 0 && ulLength <= CONTAINER_NAME_MAX;
}

// A token without container records names a default container after each
// token object the slot holds, so the slot is to hold every one this process
// may see: the public objects, and the private ones while the user is logged
// in. A load that fails is logged, and the listing names what is held.
void LoadObjectsForDefaultContainers(CSlot& slot, CCryptToken& token) {
  uint8_t ucRecords = 0;
  if (token.fs_MountStorage(false) != CKR_OK || !token.GetContainerFileList(nullptr, &ucRecords) || ucRecords != 0)
    return;
  CK_RV rv = slot.PreLoadTokenObjects(CK_INVALID_HANDLE, false);
  if (rv == CKR_OK && slot.IsUserLoggedIn()) rv = slot.PreLoadTokenObjects(CK_INVALID_HANDLE, true);
  if (rv != CKR_OK)
    MsgLogError(kTag, "E_ListContainers() the token objects cannot all be read (0x%lX)",
                static_cast<unsigned long>(rv));
}

}  // namespace

CK_RV I_E_ListContainers(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (pulLength == nullptr) return CKR_ARGUMENTS_BAD;
  return TokenCall(slotID, Pki::kSelected, [&](CSlot& slot, CCryptToken& token) {
    LoadObjectsForDefaultContainers(slot, token);
    return token.ListContainers(reinterpret_cast<char*>(pBuffer), pulLength);
  });
}

CK_RV I_E_CreateContainer(CK_SLOT_ID slotID, const char* pszName) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (!IsNameWithinBounds(pszName)) return CKR_ARGUMENTS_BAD;
  return TokenCall(slotID, Pki::kSelected,
                   [&](CSlot&, CCryptToken& token) { return token.CreateContainer(std::string(pszName)); });
}

CK_RV I_E_DeleteContainer(CK_SLOT_ID slotID, const char* pszName) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (!IsNameWithinBounds(pszName)) return CKR_ARGUMENTS_BAD;
  return TokenCall(slotID, Pki::kSelected,
                   [&](CSlot&, CCryptToken& token) { return token.DeleteContainer(std::string(pszName)); });
}
