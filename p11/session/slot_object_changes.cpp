// CSlot: telling the other processes of object changes, and applying theirs
// to the object table.
#include "daemon_protocol/ipc_codes.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/object_base.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";
// Index-file ids and key file ids below this value fail IsWellFormed.
constexpr uint8_t kFirstFileId = 2;

// Accepts two shapes: ulOnTokenKey 0 names an index file (id at least kFirstFileId, key file id
// 0); ulOnTokenKey 1 names a key slot (slot below KEY_SLOT_COUNT, key file id at least
// kFirstFileId). ucPrivate must be 0 or 1 because it indexes two-element note arrays. For example,
// {1, 3, 0, 0} fails because its key file id is 0.
bool IsWellFormed(const OBJ_CHANGE_INFO& info) {
  if (info.ucPrivate > 1) return false;
  switch (info.ulOnTokenKey) {
    case 0: return info.ucIdOrKeySlot >= kFirstFileId && info.ucKeyFileId == 0;
    case 1: return info.ucIdOrKeySlot < KEY_SLOT_COUNT && info.ucKeyFileId >= kFirstFileId;
    default: return false;
  }
}

}  // namespace

CK_RV CSlot::NotifyObjectChange(uint32_t ulCode) {
  // Carries no payload, and the result is CKR_OK whatever PostNotify does.
  m_Commander.PostNotify(ulCode, m_ulSlotID, nullptr, 0);
  return CKR_OK;
}

CK_RV CSlot::NotifyObjectChange(uint32_t ulCode, CObjectBase& object) {
  const OBJ_CHANGE_INFO info = ChangeInfoOf(object);
  m_Commander.PostNotify(ulCode, m_ulSlotID, &info, sizeof info);
  return CKR_OK;
}

// A key-slot RSA key is named by its slot (KID) and record file. Any other object is named by its
// first file id, or 0 when it has none, which IsWellFormed later rejects.
OBJ_CHANGE_INFO CSlot::ChangeInfoOf(CObjectBase& object) {
  const uint8_t ucPrivate = object.IsPrivateObj() ? 1 : 0;
  if (CRSAKeyObj* pKey = AsKeySlotKey(object, HasKeySlots())) {
    CK_OBJECT_CLASS objectClass = 0;
    // A key of another class, or one whose class does not read, yields the all-default info.
    // Receivers drop it because its id is below kFirstFileId.
    if (!pKey->GetObjClass(&objectClass) || (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY))
      return OBJ_CHANGE_INFO{};
    return OBJ_CHANGE_INFO{1, pKey->GetKID(), pKey->GetObjFileID(), ucPrivate};
  }
  const uint8_t ucIndexFile = object.GetFileIdCount() != 0 ? object.GetFileIds()[0] : 0;
  return OBJ_CHANGE_INFO{0, ucIndexFile, 0, ucPrivate};
}

// Walks the table in handle order and returns the first token object of the same privacy that
// matches. In the key-slot form it matches by KID. Otherwise it matches a non-key-slot object by
// its first file id.
bool CSlot::FindObjectByChangeInfo(const OBJ_CHANGE_INFO& info, CK_OBJECT_HANDLE* phObject) {
  const bool bKeySlots = HasKeySlots();
  const bool bKeySlotKey = info.ulOnTokenKey == 1 && bKeySlots;
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  for (CObjectBase* pObject = m_Objects.Next(CK_INVALID_HANDLE, &hObject); pObject != nullptr;
       pObject = m_Objects.Next(hObject, &hObject)) {
    if (!pObject->IsTokenObj() || (pObject->IsPrivateObj() ? 1 : 0) != info.ucPrivate) continue;
    if (bKeySlotKey) {
      CRSAKeyObj* pKey = AsKeySlotKey(*pObject, bKeySlots);
      if (pKey == nullptr) continue;
      CK_OBJECT_CLASS objectClass = 0;
      // A class that does not read ends the whole search as not found, rather than skipping this
      // object.
      if (!pKey->GetObjClass(&objectClass)) return false;
      if ((objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) || pKey->GetKID() != info.ucIdOrKeySlot)
        continue;
    } else if (AsKeySlotKey(*pObject, bKeySlots) != nullptr || pObject->GetFileIdCount() == 0 ||
               pObject->GetFileIds()[0] != info.ucIdOrKeySlot) {
      continue;
    }
    *phObject = hObject;
    return true;
  }
  return false;
}

// ------------------------------------------------------- destroys elsewhere

void CSlot::NoteDestroyNotice(const OBJ_CHANGE_INFO& info) {
  // Checks the shape before the values index the bitsets: a slot at or beyond KEY_SLOT_COUNT, or a
  // privacy above 1, would fall outside them.
  if (!IsWellFormed(info)) return;
  std::lock_guard<std::mutex> lock(m_DestroyNotesMutex);
  if (info.ulOnTokenKey == OBJ_CHANGE_KEY_SLOT) {
    m_DestroyNotes.keySlots[info.ucPrivate][info.ucIdOrKeySlot] = true;
  } else {
    m_DestroyNotes.indexFiles[info.ucPrivate][info.ucIdOrKeySlot] = true;
  }
}

void CSlot::TakeDestroyNotices() {
  DestroyNotes notes;
  {
    std::lock_guard<std::mutex> lock(m_DestroyNotesMutex);
    // Copies and clears the notes under the lock, so notices arriving during the removals below go
    // into the next round.
    notes = m_DestroyNotes;
    m_DestroyNotes = DestroyNotes{};
  }
  // The exchange clears the flag, so one initialisation notice is acted on only once.
  const bool bInitialised = m_bInitialisationNoticed.exchange(false);
  if (!bInitialised && notes.indexFiles[0].none() && notes.indexFiles[1].none() && notes.keySlots[0].none() &&
      notes.keySlots[1].none())
    return;
  if (bInitialised) {
    // Every token object went with the old contents; this process has read
    // nothing of the new ones since the notice came.
    RemoveObjectsIf([](CObjectBase& object) { return object.IsTokenObj(); });
    // Both volumes are read whole again at the next load, and the container map built from the old
    // contents is dropped.
    m_bPublicReload = true;
    m_bPrivateReload = true;
    MarkLoadsDue();
    if (m_pToken != nullptr) m_pToken->ClearContainerMap();
    return;
  }
  const bool bKeySlots = HasKeySlots();
  RemoveObjectsIf([&](CObjectBase& object) {
    if (!object.IsTokenObj()) return false;
    const int privacy = object.IsPrivateObj() ? 1 : 0;
    if (CRSAKeyObj* pKey = AsKeySlotKey(object, bKeySlots))
      return pKey->GetKID() < notes.keySlots[privacy].size() && notes.keySlots[privacy][pKey->GetKID()];
    return object.GetFileIdCount() != 0 && notes.indexFiles[privacy][object.GetFileIds()[0]];
  });
}

// ------------------------------------------------------------- the handlers

CK_RV CSlot::ReadVolumesAfresh(bool bPrivate) {
  // The public volume is mounted and its container records listed first; the private volume then
  // needs the user PIN re-proved.
  CK_RV rv = MountAfresh(false);
  if (rv != CKR_OK) return rv;
  m_pToken->ListContainers(nullptr, nullptr);
  if (!bPrivate) return m_pToken->fs_MountStorage(false);
  if ((rv = m_pToken->ReVerifyUPin()) != CKR_OK) {
    MsgLogError(kTag, "Authentication failed!");
    return rv;
  }
  return MountAfresh(true);
}

CK_RV CSlot::OnObjectChange(const OBJ_CHANGE_INFO& info) {
  if (!IsWellFormed(info)) return CKR_ARGUMENTS_BAD;
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // With change stamps the next token lock brings every object up to date,
  // whether the record came early, late or never: the record adds nothing.
  if (m_pToken->TracksChanges()) return CKR_OK;
  const bool bPrivate = info.ucPrivate == 1;
  // Nothing to reconcile: the volume is only marked to load whole when next needed.
  if (!AreTokenObjectsLoaded(bPrivate) || (bPrivate && !IsUserLoggedIn())) {
    // What this process does not hold yet it reads whole when it needs it.
    CFAT8Volume* pVolume = bPrivate ? m_pToken->GetPrivateVolume() : m_pToken->GetPublicVolume();
    if (pVolume != nullptr) pVolume->SetNeedsLoad();
    return CKR_OK;
  }
  // The reconciliation runs under the token lock, so the volume cannot change while it is read.
  return WithTokenLockedAndBound([&] {
    // The lock may have found change stamps after all.
    if (m_pToken->TracksChanges()) return CK_RV{CKR_OK};
    CK_RV rv = ReadVolumesAfresh(bPrivate);
    if (rv != CKR_OK) return rv;
    // The key-slot form reconciles the slot through the key-slot index; without key slots, the
    // change is handled as an index file.
    if (info.ulOnTokenKey == OBJ_CHANGE_KEY_SLOT && HasKeySlots()) {
      CKeySlotIndex index;
      if ((rv = index.Read(m_pStorage.get())) != CKR_OK) return rv;
      return ReconcileKeySlot(info.ucIdOrKeySlot, index.RecordOf(info.ucIdOrKeySlot), bPrivate);
    }
    return ReconcileIndexFile(info.ucIdOrKeySlot, bPrivate);
  });
}

bool CSlot::ObjectsFollowChangeStamps() { return m_pToken != nullptr && m_pToken->TracksChanges(); }

// Create, modify and delete take the same path, because reconciliation compares the table with
// what the token now holds, whatever the change was.
CK_RV CSlot::OnCreateObject(const OBJ_CHANGE_INFO& info) { return OnObjectChange(info); }

CK_RV CSlot::OnModifyObject(const OBJ_CHANGE_INFO& info) { return OnObjectChange(info); }

CK_RV CSlot::OnDeleteObject(const OBJ_CHANGE_INFO& info) { return OnObjectChange(info); }
