// CSlot: the default containers of the token objects it holds, for a token
// that keeps no container records.
#include "p11/objects/obj_attr.h"
#include "p11/objects/object_base.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";

}  // namespace

// Looks up the object's CKA_ID and gives its bytes to nameOf. A missing CKA_ID or
// CKA_CONTAINER_NAME attribute is CKR_GENERAL_ERROR.
CK_RV CSlot::NameDefaultContainer(CObjectBase& object, const ContainerNamer& nameOf) {
  CObjAttr* pId = nullptr;
  if (!object.GetObjAttrByType(CKA_ID, &pId)) return CKR_GENERAL_ERROR;
  std::string name;
  // When nameOf returns false, the object keeps its container name and the call still succeeds.
  if (!nameOf(pId->GetValuePtr(), pId->GetValueLen(), &name)) return CKR_OK;
  // Its part is loaded first, so that a later load does not replace the name.
  CObjAttr* pContainer = nullptr;
  if (!object.GetObjAttrByType(CKA_CONTAINER_NAME, &pContainer)) return CKR_GENERAL_ERROR;
  // The stored length counts the terminating zero, so the name "AB" is set as 3 bytes.
  return pContainer->SetAttrVal(name.c_str(), name.size() + 1);
}

// Walks the slot's objects in the order m_Objects.Next gives them and names only token objects
// that carry both a CKA_ID and a container-name part. It stops at the first failure.
CK_RV CSlot::NameDefaultContainers(const ContainerNamer& nameOf) {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const bool bUserLoggedIn = IsUserLoggedIn();
  bool bPrivateMounted = false;
  CK_RV rv = CKR_OK;
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  for (CObjectBase* pObject = m_Objects.Next(CK_INVALID_HANDLE, &hObject); pObject != nullptr && rv == CKR_OK;
       pObject = m_Objects.Next(hObject, &hObject)) {
    if (!pObject->IsTokenObj() || pObject->GetAttrPart(CKA_ID) == CObjectBase::NO_PART ||
        pObject->GetAttrPart(CKA_CONTAINER_NAME) == CObjectBase::NO_PART)
      continue;
    const bool bPrivate = pObject->IsPrivateObj();
    // Private objects are skipped, not failed, while no user is logged in.
    if (bPrivate && !bUserLoggedIn) continue;
    // Storage is remounted only when the kind of object changes: public, private, private, public
    // costs two mounts.
    if (bPrivate != bPrivateMounted) {
      rv = m_pToken->fs_MountStorage(bPrivate);
      if (rv != CKR_OK) break;
      bPrivateMounted = bPrivate;
    }
    rv = NameDefaultContainer(*pObject, nameOf);
  }
  if (rv != CKR_OK) MsgLogError(kTag, "CSlot::NameDefaultContainers() stopped at object 0x%lX", hObject);
  // Storage is always returned to the public side. A failure there is reported only when nothing
  // failed earlier.
  if (bPrivateMounted) {
    const CK_RV back = m_pToken->fs_MountStorage(false);
    if (rv == CKR_OK) rv = back;
  }
  return rv;
}
