// The session's object search.
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/object_base.h"
#include "p11/session/object_table.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

// Mounts the volume of that visibility for reading an object's parts, unless
// this search step mounted it already and it is still the token's current,
// mounted volume (*ppMounted: the volume the step mounted last). A search
// only reads, so mounting that volume again under the same token lock would
// read nothing new and cost a daemon round trip per object.
CK_RV MountForReading(CCryptToken* pToken, bool bPrivate, CFAT8Volume** ppMounted) {
  if (pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CFAT8Volume* pWanted = bPrivate ? pToken->GetPrivateVolume() : pToken->GetPublicVolume();
  CFAT8Volume* pCurrent = pToken->GetCurrentVolume();
  if (*ppMounted != nullptr && *ppMounted == pWanted && pCurrent == pWanted && pCurrent->IsMounted()) return CKR_OK;
  *ppMounted = nullptr;
  const CK_RV rv = pToken->fs_MountStorage(bPrivate);
  if (rv == CKR_OK) *ppMounted = pToken->GetCurrentVolume();
  return rv;
}

}  // namespace

CK_RV CP11Session::FindObjectsInit(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  EndOperation(OP_FIND);
  if (!Admits(OP_FIND)) return CKR_OPERATION_ACTIVE;
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = m_FindTemplate.Init(pTemplate, ulCount);
  if (rv != CKR_OK) {
    EndOperation(OP_FIND);
    return rv;
  }
  m_hFindAfter = CK_INVALID_HANDLE;
  SetActive(OP_FIND);
  return CKR_OK;
}

CK_RV CP11Session::FindObjects(CSlot& slot, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG* pulObjectCount) {
  if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
  *pulObjectCount = 0;
  if (!IsActive(OP_FIND)) return CKR_OPERATION_NOT_INITIALIZED;
  if (phObject == nullptr && ulMaxObjectCount != 0) return CKR_ARGUMENTS_BAD;
  const bool bUserLoggedIn = slot.IsUserLoggedIn();
  const CCryptToken* pLocked = slot.GetTokenPtr();
  if (pLocked != nullptr && (pLocked->IsVolumeStale(false) || (bUserLoggedIn && pLocked->IsVolumeStale(true)))) {
    MsgLogError(kTag, "The objects could not be brought up to date with another process's change.");
    return CKR_DEVICE_ERROR;
  }
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  CFAT8Volume* pMounted = nullptr;
  while (*pulObjectCount < ulMaxObjectCount) {
    CObjectBase* pObject = slot.Objects().Next(m_hFindAfter, &hObject);
    if (pObject == nullptr) break;
    const bool bPrivate = pObject->IsPrivateObj();
    if (!bPrivate || bUserLoggedIn) {
      CCryptToken* pToken = slot.GetTokenPtr();
      const bool bReads = pObject->HasUnloadedPart();
      if (bReads) {
        const CK_RV rv = MountForReading(pToken, bPrivate, &pMounted);
        if (rv != CKR_OK) {
          MsgLogError(kTag, "Failed to Locate Storage!");
          return rv;
        }
      }
      const uint32_t ulFailedBefore = bReads ? pToken->FailedCommands() : 0;
      if (pObject->MatchTemplate(m_FindTemplate)) {
        phObject[(*pulObjectCount)++] = hObject;
      } else if (bReads && pToken->FailedCommands() != ulFailedBefore) {
        // A part the card failed to give matches nothing and misses nothing.
        MsgLogError(kTag, "The card failed a read of an object the search met.");
        return CKR_DEVICE_ERROR;
      }
    }
    m_hFindAfter = hObject;
  }
  return CKR_OK;
}

CK_RV CP11Session::FindObjectsFinal() {
  EndOperation(OP_FIND);
  return CKR_OK;
}
