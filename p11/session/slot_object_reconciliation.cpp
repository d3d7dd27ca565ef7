// CSlot: bringing the object table up to date with what the token holds,
// when another process may have changed it. The token is the truth; the
// table follows it, changing only what differs.
#include <memory>
#include <set>
#include <typeinfo>

#include "p11/fat8/fat8_volume.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/object_base.h"
#include "p11/objects/object_kinds.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

bool HasPrivacy(CObjectBase& object, bool bPrivate) {
  return object.IsTokenObj() && object.IsPrivateObj() == bPrivate;
}

}  // namespace

bool CSlot::FollowsVolume(bool bPrivate) {
  if (AreTokenObjectsLoaded(bPrivate)) return true;
  for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; CObjectBase* pObject = m_Objects.Next(h, &h);)
    if (HasPrivacy(*pObject, bPrivate)) return true;
  return false;
}

void CSlot::SyncObjectsWithToken() {
  const CCryptToken::StaleVolumes stale = m_pToken->TakeStaleVolumes();
  if (stale.bPublic && !AreTokenObjectsLoaded(false)) MarkLoadDue(false);
  if (stale.bPrivate && !AreTokenObjectsLoaded(true)) MarkLoadDue(true);
  const bool bPublic = stale.bPublic && FollowsVolume(false);
  const bool bPrivate = stale.bPrivate && FollowsVolume(true) && IsUserLoggedIn();
  if (!bPublic && !bPrivate) return;
  if (m_pToken->BoundsPKIEnviroment() != CKR_OK) {
    if (bPublic) m_pToken->MarkVolumeStale(false);
    if (bPrivate) m_pToken->MarkVolumeStale(true);
    return;
  }
  if (bPublic && CatchUpWithVolume(false) != CKR_OK) m_pToken->MarkVolumeStale(false);
  // A token read afresh took the private objects with it.
  if (bPrivate && FollowsVolume(true) && CatchUpWithVolume(true) != CKR_OK)
    m_pToken->MarkVolumeStale(true);
  m_pToken->UnMountPrivateStorage();
}

CK_RV CSlot::CatchUpWithVolume(bool bPrivate) {
  const CK_RV proved = bPrivate ? m_pToken->ReVerifyUPin() : CKR_OK;
  if (proved != CKR_OK) {
    MsgLogError(kTag, "The private objects cannot be brought up to date: the user's PIN is not proved.");
    return proved;
  }
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  // Objects name their containers by the records' file ids, and the records
  // live on the public volume.
  if (!bPrivate) m_pToken->ListContainers(nullptr, nullptr);
  const CK_RV rv =
      m_pToken->fs_MountStorage(bPrivate) != CKR_OK ? CK_RV{CKR_TOKEN_NOT_RECOGNIZED} : ReconcileVolume(bPrivate);
  // The reconciliation read every object the volume holds, as a load does;
  // as after a load, the default containers are those of the objects now
  // held, not of those the volume no longer holds.
  if (rv == CKR_OK) {
    (bPrivate ? m_bPrivateReload : m_bPublicReload) = false;
    m_bLoadDue[bPrivate ? 1 : 0] = false;
    if (!bPrivate) m_pToken->ListContainers(nullptr, nullptr);
  }
  if (rv == CKR_OK || m_pToken->FailedCommands() != ulFailedBefore || m_Commander.DaemonLostInTransaction() ||
      m_Commander.TokenGoneInTransaction())
    return rv;
  // Every command was answered and none failed: the token holds bytes this
  // process cannot compare with what it read before (formatted anew, an
  // index gone). Its storage is attached afresh and its objects are read
  // as a fresh process reads them, by the same lock (LoadObjectsDue).
  MsgLogError(kTag, "A volume no longer holds what its objects were read from; the token is read afresh.");
  RemoveObjectsIf([](CObjectBase& object) { return object.IsTokenObj(); });
  m_bPublicReload = true;
  m_bPrivateReload = true;
  MarkLoadsDue();
  m_pToken->ReleaseFAT8FS();
  m_pToken->AttachStorage();
  return CKR_OK;
}

bool CSlot::HoldsVisibility(bool bPrivate) const {
  return bPrivate ? IsUserLoggedIn() : CountROSessions() + CountRWSessions() != 0;
}

void CSlot::MarkLoadDue(bool bPrivate) {
  if (HoldsVisibility(bPrivate)) m_bLoadDue[bPrivate ? 1 : 0] = true;
}

bool CSlot::IsLoadDue(bool bPrivate) const {
  return m_bLoadDue[bPrivate ? 1 : 0] && !AreTokenObjectsLoaded(bPrivate) && HoldsVisibility(bPrivate);
}

void CSlot::LoadObjectsDue() {
  if (m_pToken == nullptr) return;
  const bool bPublic = IsLoadDue(false);
  const bool bPrivate = IsLoadDue(true);
  if (!bPublic && !bPrivate) return;
  if (m_pToken->StorageUnread() || m_pToken->BoundsPKIEnviroment() != CKR_OK) {
    if (bPublic) m_pToken->MarkVolumeStale(false);
    if (bPrivate) m_pToken->MarkVolumeStale(true);
    return;
  }
  if (bPublic && !LoadDue(false)) return;
  if (bPrivate) LoadDue(true);
}

bool CSlot::LoadDue(bool bPrivate) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  const CK_RV rv = PreLoadTokenObjects(CK_INVALID_HANDLE, bPrivate);
  if (rv == CKR_OK) return true;
  if (rv == CKR_DEVICE_ERROR || m_pToken->FailedCommands() != ulFailedBefore ||
      m_Commander.DaemonLostInTransaction() || m_Commander.TokenGoneInTransaction()) {
    m_pToken->MarkVolumeStale(bPrivate);
    return false;
  }
  MsgLogError(kTag, "The %s objects do not load from what the volume holds.", bPrivate ? "private" : "public");
  m_bLoadDue[bPrivate ? 1 : 0] = false;
  return true;
}

CK_RV CSlot::ReconcileVolume(bool bPrivate) {
  uint8_t ids[255];
  uint8_t ucCount = 0;
  if (!m_pToken->GetIndexFileList(bPrivate, ids, &ucCount)) {
    MsgLogError(kTag, "The index files of a volume cannot be listed.");
    return CKR_GENERAL_ERROR;
  }
  std::set<uint8_t> named(ids, ids + ucCount);
  const bool bKeySlots = HasKeySlots();
  for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; CObjectBase* pObject = m_Objects.Next(h, &h);) {
    if (HasPrivacy(*pObject, bPrivate) && AsKeySlotKey(*pObject, bKeySlots) == nullptr &&
        pObject->GetFileIdCount() != 0)
      named.insert(pObject->GetFileIds()[0]);
  }
  for (const uint8_t ucFileId : named) {
    const CK_RV rv = ReconcileIndexFile(ucFileId, bPrivate);
    if (rv != CKR_OK) return rv;
  }
  if (!bKeySlots) return CKR_OK;
  CKeySlotIndex index;
  if (index.Read(m_pStorage.get()) != CKR_OK) {
    MsgLogError(kTag, "The key-slot index of a volume cannot be read.");
    return CKR_GENERAL_ERROR;
  }
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    const CK_RV rv = ReconcileKeySlot(k, index.RecordOf(k), bPrivate);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSlot::ReadIndexFile(uint8_t ucFileId, WipedBuffer* pIndex) {
  pIndex->Reset();
  const CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  if (pVolume == nullptr) return CKR_GENERAL_ERROR;
  FAT8_DIR_ENTRY entry{};
  // Only the directory entry tells an empty file: a file that does not open
  // is not one.
  if (!pVolume->GetDirEntry(ucFileId, &entry) || entry.ucAttribute != FAT8_ATTR_OBJECT_INDEX || entry.usSize == 0)
    return CKR_OK;
  if (m_pToken->LoadFile2Buf(*pIndex, ucFileId)) return CKR_OK;
  MsgLogError(kTag, "The index file 0x%X cannot be read.", ucFileId);
  return CKR_GENERAL_ERROR;
}

CK_RV CSlot::ReconcileIndexFile(uint8_t ucFileId, bool bPrivate) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  WipedBuffer index;
  const CK_RV read = ReadIndexFile(ucFileId, &index);
  if (read != CKR_OK) return m_pToken->ReadFailure(ulFailedBefore, read);
  // A read that got no reply may look like a file that is not there.
  if (m_Commander.DaemonLostInTransaction()) return CKR_DEVICE_ERROR;
  const bool bOnToken = index.Size() != 0;
  const bool bKeySlots = HasKeySlots();
  bool bKept = false;
  RemoveObjectsIf([&](CObjectBase& object) {
    if (!HasPrivacy(object, bPrivate) || AsKeySlotKey(object, bKeySlots) != nullptr ||
        object.GetFileIdCount() == 0 || object.GetFileIds()[0] != ucFileId)
      return false;
    if (bKept || !bOnToken || !object.IsIndexedBy(index.Data(), static_cast<uint32_t>(index.Size()))) return true;
    object.InvalidatePartsAfterIndex();
    // Another object made in the same files, notice or not, is no change of
    // this one: its handle ends. One whose identity the card failed to give
    // stays until the volume is read again (the failure is answered below).
    if (CompareOnCard(object, object, false) == ObjectSameness::kOther) return true;
    bKept = true;
    return false;
  });
  if (m_pToken->FailedCommands() != ulFailedBefore || m_Commander.DaemonLostInTransaction()) return CKR_DEVICE_ERROR;
  if (bKept || !bOnToken) return CKR_OK;
  std::unique_ptr<CObjectBase> object;
  // An index file that does not load is skipped, as the first load does;
  // one whose object the card failed to give is read at the next lock.
  if (LoadObjectFromIndex(ucFileId, bPrivate, index, &object) != CKR_OK || !IdentifyLoaded(*object))
    return m_pToken->ReadFailure(ulFailedBefore, CKR_OK);
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  return AddObjToCache(std::move(object), &hObject);
}

CK_RV CSlot::ReconcileKeySlot(uint8_t ucKID, uint8_t ucRecord, bool bPrivate) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  bool bKept = false;
  RemoveObjectsIf([&](CObjectBase& object) {
    CRSAKeyObj* pKey = AsKeySlotKey(object, true);
    if (pKey == nullptr || !HasPrivacy(object, bPrivate) || pKey->GetKID() != ucKID) return false;
    if (bKept || ucRecord == 0 || pKey->GetObjFileID() != ucRecord) return true;
    // The same record may name another key generated in the slot, notice
    // or not: the key's material is read again from the slot before the
    // record is taken. A record or material the card failed to give, or
    // that got no reply, says nothing of the key.
    const uint32_t ulFailedBeforeKey = m_pToken->FailedCommands();
    pKey->InvalidateAttr(CKA_MODULUS);
    const ObjectSameness sameness = CompareOnCard(object, object, false);
    if (sameness != ObjectSameness::kSame) return sameness == ObjectSameness::kOther;
    if (pKey->LoadObjFile(ucRecord) != CKR_OK && m_pToken->FailedCommands() == ulFailedBeforeKey) return true;
    bKept = true;
    return false;
  });
  if (m_Commander.DaemonLostInTransaction() || m_pToken->FailedCommands() != ulFailedBefore) return CKR_DEVICE_ERROR;
  if (bKept || ucRecord == 0) return CKR_OK;
  CK_RV rv = CKR_OK;
  std::unique_ptr<CObjectBase> key = LoadKeySlotObject(ucKID, ucRecord, bPrivate, &rv);
  if (key == nullptr || !IdentifyLoaded(*key)) return m_pToken->ReadFailure(ulFailedBefore, CKR_OK);
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  return AddObjToCache(std::move(key), &hObject);
}

bool CSlot::TakeObjectFromCard(CObjectBase& object) {
  if (!ReadObjectFromCard(object)) return false;
  // What tells the object apart is the card's from now on.
  if (!object.IdentityReadFromCard()) object.TakeIdentity();
  return true;
}

bool CSlot::ReadObjectFromCard(CObjectBase& object) {
  if (CRSAKeyObj* pKey = AsKeySlotKey(object, HasKeySlots())) {
    CKeySlotIndex index;
    const uint8_t ucRecord = pKey->GetObjFileID();
    if (index.Read(m_pStorage.get()) != CKR_OK || index.RecordOf(pKey->GetKID()) != ucRecord) return false;
    // The key's material first: the record may be another key's.
    pKey->InvalidateAttr(CKA_MODULUS);
    return CompareOnCard(object, object, true) == ObjectSameness::kSame && pKey->ReadRecordAgain();
  }
  if (object.GetFileIdCount() == 0) return false;
  const uint8_t ucFileId = object.GetFileIds()[0];
  WipedBuffer index;
  if (ReadIndexFile(ucFileId, &index) != CKR_OK || index.Size() == 0) return false;
  // The held part 0 and part ids are the card's: the other parts are read
  // again, from the card, where the change needs them, and the object must
  // read as itself.
  if (object.IsIndexedBy(index.Data(), static_cast<uint32_t>(index.Size()))) {
    object.InvalidatePartsAfterIndex();
    return CompareOnCard(object, object, true) == ObjectSameness::kSame;
  }
  const ObjectKind* pKind = nullptr;
  if (KindOfIndex(ucFileId, index, &pKind) != CKR_OK) return false;
  // The file is loaded into a new object of the held one's kind, which the
  // held one takes whole once it loads and reads as itself: one that does
  // not changes nothing.
  const std::unique_ptr<CObjectBase> loaded = pKind->make();
  if (typeid(*loaded) != typeid(object)) {
    MsgLogError(kTag, "The index file 0x%X holds an object of another kind than the one held.", ucFileId);
    return false;
  }
  loaded->SetToken(object.GetToken());
  if (pKind->load(*loaded, ucFileId, index.Data(), static_cast<uint32_t>(index.Size())) != CKR_OK) return false;
  // A key of the other half, say, is another object.
  if (loaded->GetTemplate().pRows != object.GetTemplate().pRows) {
    MsgLogError(kTag, "The index file 0x%X holds an object of another class than the one held.", ucFileId);
    return false;
  }
  if (CompareOnCard(object, *loaded, true) != ObjectSameness::kSame) return false;
  object.TakeLoadedObject(*loaded);
  return true;
}

ObjectSameness CSlot::CompareOnCard(CObjectBase& object, CObjectBase& onCard, bool bForChange) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  const ObjectSameness sameness = object.CompareIdentityWith(onCard);
  if (sameness == ObjectSameness::kOther && bForChange && !object.IdentityReadFromCard()) {
    MsgLogError(kTag, "What this process read through the daemon's cache of an object is not what the card holds.");
    return ObjectSameness::kSame;
  }
  if (sameness == ObjectSameness::kOther)
    MsgLogError(kTag, "The card holds another object in the place of the one held.");
  if (sameness != ObjectSameness::kUnread) return sameness;
  // Where the card failed, nothing is taken from it; bytes that do not
  // decode tell nothing against the object, as for a fresh process.
  return CardFailedSince(ulFailedBefore) ? ObjectSameness::kUnread : ObjectSameness::kSame;
}

bool CSlot::CardFailedSince(uint32_t ulFailedBefore) const {
  return m_pToken->FailedCommands() != ulFailedBefore || m_Commander.DaemonLostInTransaction() ||
         m_Commander.TokenGoneInTransaction();
}

bool CSlot::IdentifyLoaded(CObjectBase& object) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  if (object.TakeIdentity()) return true;
  MsgLogError(kTag, "What tells a token object from another does not read.");
  return !CardFailedSince(ulFailedBefore);
}

CSlot::Listing CSlot::ListingOnCard(CObjectBase& object, bool bPrivate) {
  const uint32_t ulFailedBefore = m_pToken->FailedCommands();
  bool bListed = false;
  if (MountAfresh(bPrivate) == CKR_OK) {
    if (CRSAKeyObj* pKey = AsKeySlotKey(object, HasKeySlots())) {
      CKeySlotIndex index;
      if (index.Read(m_pStorage.get()) == CKR_OK) bListed = index.RecordOf(pKey->GetKID()) == pKey->GetObjFileID();
    } else if (object.GetFileIdCount() != 0) {
      WipedBuffer contents;
      if (ReadIndexFile(object.GetFileIds()[0], &contents) == CKR_OK)
        bListed = contents.Size() != 0 && object.IsIndexedBy(contents.Data(), static_cast<uint32_t>(contents.Size()));
    }
  }
  if (CardFailedSince(ulFailedBefore)) return Listing::kUnknown;
  return bListed ? Listing::kListed : Listing::kGone;
}
