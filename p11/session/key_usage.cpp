/*
 * Looks up the key, finds the stored part that holds the usage attribute, and mounts the token's
 * storage when that part is not loaded, before reading the boolean. A failed read is reported
 * through the token's failed-command count.
 */
#include "p11/session/key_usage.h"

#include "p11/objects/object_base.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"

CK_RV CheckKeyUsage(CSlot& slot, CCryptToken* pToken, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage) {
  CObjectBase* pKey = slot.ObjectForApplication(hKey);
  if (pKey == nullptr) return CKR_KEY_HANDLE_INVALID;
  const uint8_t ucPart = pKey->GetAttrPart(usage);
  if (ucPart == CObjectBase::NO_PART) return CKR_KEY_TYPE_INCONSISTENT;
  if (!pKey->IsPartLoaded(ucPart)) {
    if (pToken == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = pToken->fs_MountStorage(pKey->IsPrivateObj());
    if (rv != CKR_OK) return rv;
  }
  // Taken after any mount, so ReadFailure only counts failures of the attribute read itself.
  const uint32_t ulFailedBefore = pToken != nullptr ? pToken->FailedCommands() : 0;
  CObjAttr* pAttr = nullptr;
  if (!pKey->GetObjAttrByType(usage, &pAttr))
    return pToken != nullptr ? pToken->ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR) : CKR_GENERAL_ERROR;
  return pAttr->GetBoolValue() ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}
