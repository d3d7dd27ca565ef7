// CSlot: the object table. Token objects read from the token's volumes,
// objects made in this process, and what applications read, change and
// destroy through the slot.
#include <cstring>
#include <typeinfo>

#include "daemon_protocol/ipc_codes.h"
#include "p11/objects/attribute_rules.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/object_base.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "p11/token_records/key_slot_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

// Whether a secret of the object may not be shown to an application: the
// object is a key that is sensitive or cannot be extracted, or one whose
// flags do not read. A class without the flag has nothing it keeps.
bool KeepsSecretsHidden(CObjectBase& object) {
  const auto flag = [&object](CK_ATTRIBUTE_TYPE type, bool bAbsent, bool bUnread) {
    if (object.GetAttrPart(type) == CObjectBase::NO_PART) return bAbsent;
    CObjAttr* pAttr = nullptr;
    return object.GetObjAttrByType(type, &pAttr) ? pAttr->GetBoolValue() : bUnread;
  };
  return flag(CKA_SENSITIVE, false, true) || !flag(CKA_EXTRACTABLE, true, false);
}

// The attributes an existing object never changes, whatever its class.
bool NeverChanges(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_CLASS || type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_KEY_TYPE;
}

// Whether the object is an X.509 certificate (a certificate's
// CKA_CERTIFICATE_TYPE is CKC_X_509).
bool IsX509Certificate(CObjectBase& object) {
  CK_OBJECT_CLASS objectClass = 0;
  CObjAttr* pType = nullptr;
  return object.GetObjClass(&objectClass) && objectClass == CKO_CERTIFICATE &&
         object.GetObjAttrByType(CKA_CERTIFICATE_TYPE, &pType) && pType->GetValueLen() != 0 &&
         pType->GetULongValue() == CKC_X_509;
}

}  // namespace

void CSlot::EndOperationsOn(const CObjectBase* pObject) {
  std::lock_guard<std::mutex> lock(m_SessionsMutex);
  for (auto& entry : m_Sessions) entry.second->EndOperationsOn(pObject);
}

void CSlot::RemoveObject(CK_OBJECT_HANDLE hObject) {
  const CObjectBase* pObject = m_Objects.Find(hObject);
  if (pObject == nullptr) return;
  EndOperationsOn(pObject);
  m_Objects.Remove(hObject);
}

void CSlot::RemoveObjectsIf(const std::function<bool(CObjectBase&)>& pick) {
  m_Objects.RemoveIf([this, &pick](CObjectBase& object) {
    if (!pick(object)) return false;
    EndOperationsOn(&object);
    return true;
  });
}

CRSAKeyObj* CSlot::AsKeySlotKey(CObjectBase& object, bool bKeySlots) {
  if (!bKeySlots || typeid(object) != typeid(CRSAKeyObj)) return nullptr;
  return static_cast<CRSAKeyObj*>(&object);
}

bool CSlot::HasKeySlots() const {
  return m_pToken != nullptr && m_pToken->IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG);
}

// ------------------------------------------------------------------ loading

std::unique_ptr<CObjectBase> CSlot::LoadKeySlotObject(uint8_t ucKID, uint8_t ucFileId, bool bPrivate, CK_RV* pRv) {
  auto key = std::make_unique<CRSAKeyObj>(bPrivate);
  key->SetKID(ucKID);
  key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
  key->SetToken(m_pStorage.get());
  if (!key->InitObject()) {
    *pRv = CKR_TEMPLATE_INCONSISTENT;
    return nullptr;
  }
  key->PlaceOnVolume(bPrivate);
  *pRv = key->LoadObjFile(ucFileId);
  if (*pRv != CKR_OK) return nullptr;
  return key;
}

CK_RV CSlot::LoadVolumeObjects(CK_SESSION_HANDLE hSession, bool bPrivate, std::vector<CK_OBJECT_HANDLE>* pAdded) {
  CK_OBJECT_HANDLE hFound = CK_INVALID_HANDLE;
  auto add = [&](std::unique_ptr<CObjectBase> object) {
    object->SetSessionHandle(hSession);
    const CK_OBJECT_HANDLE hObject = m_Objects.Add(std::move(object));
    if (hObject == CK_INVALID_HANDLE) {
      MsgLogError(kTag, "map insert failed!");
      return false;
    }
    pAdded->push_back(hObject);
    return true;
  };
  const uint8_t ucPrivate = bPrivate ? 1 : 0;
  const bool bKeySlots = HasKeySlots();
  CKeySlotIndex keySlots;
  if (bKeySlots) {
    uint32_t ulFailedBefore = m_pToken->FailedCommands();
    if (keySlots.Read(m_pStorage.get()) != CKR_OK) {
      MsgLogError(kTag, "m_pToken->fs_ReadFile failed!");
      return m_pToken->ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
    }
    for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
      const uint8_t ucRecord = keySlots.RecordOf(k);
      if (ucRecord == 0 || FindObjectByChangeInfo(OBJ_CHANGE_INFO{1, k, ucRecord, ucPrivate}, &hFound)) continue;
      CK_RV rv = CKR_OK;
      ulFailedBefore = m_pToken->FailedCommands();
      std::unique_ptr<CObjectBase> key = LoadKeySlotObject(k, ucRecord, bPrivate, &rv);
      // A record the card failed to give is no key that does not load.
      if (key == nullptr && m_pToken->FailedCommands() != ulFailedBefore) return CKR_DEVICE_ERROR;
      if (key != nullptr && !IdentifyLoaded(*key)) return CKR_DEVICE_ERROR;
      if (key != nullptr && !add(std::move(key))) return CKR_GENERAL_ERROR;
    }
  }
  LoadedObjects objects;
  VolumeOwners owners;
  const CK_RV rv = ReadIndexedObjects(bPrivate, &objects, &owners);
  if (rv != CKR_OK) return rv;
  const bool bCollect = LooksUnowned(owners) && ReadOwnersFromCard(bPrivate, &objects, &owners);
  for (std::unique_ptr<CObjectBase>& object : objects)
    if (!add(std::move(object))) return CKR_GENERAL_ERROR;
  if (bCollect) CollectUnownedStorage(owners);
  if (bPrivate && bKeySlots) CollectUnnamedPrivateHalves(keySlots, owners.bUnderstood);
  return CKR_OK;
}

CK_RV CSlot::ReadIndexedObjects(bool bPrivate, LoadedObjects* pObjects, VolumeOwners* pOwners) {
  uint8_t ucCount = 0;
  if (!m_pToken->GetIndexFileList(bPrivate, nullptr, &ucCount)) {
    MsgLogError(kTag, "CSlot::PreLoadTokenObjects():GetIndexFileList()");
    return CKR_GENERAL_ERROR;
  }
  std::vector<uint8_t> ids(ucCount);
  if (ucCount != 0 && !m_pToken->GetIndexFileList(bPrivate, ids.data(), &ucCount)) {
    MsgLogError(kTag, "CSlot::PreLoadTokenObjects():GetIndexFileList()2!");
    return CKR_GENERAL_ERROR;
  }
  ids.resize(ucCount);
  const uint8_t ucPrivate = bPrivate ? 1 : 0;
  // One object per index file, also where a directory names a file twice.
  std::bitset<256> seen;
  for (const uint8_t ucId : ids) {
    if (seen[ucId]) continue;
    seen[ucId] = true;
    CK_OBJECT_HANDLE hFound = CK_INVALID_HANDLE;
    if (FindObjectByChangeInfo(OBJ_CHANGE_INFO{0, ucId, 0, ucPrivate}, &hFound)) {
      pOwners->held.push_back(m_Objects.Find(hFound));
      continue;
    }
    // An index file the card failed to give, or whose object it did, is no
    // file that does not load: the load fails whole.
    const uint32_t ulFailedBefore = m_pToken->FailedCommands();
    WipedBuffer index;
    if (ReadIndexFile(ucId, &index) != CKR_OK) {
      if (m_pToken->FailedCommands() != ulFailedBefore) return CKR_DEVICE_ERROR;
      pOwners->bUnderstood = false;
      continue;
    }
    if (index.Size() == 0) {
      pOwners->emptyIndexFiles.push_back(ucId);
      continue;
    }
    std::unique_ptr<CObjectBase> object;
    if (LoadObjectFromIndex(ucId, bPrivate, index, &object) != CKR_OK) {
      if (m_pToken->FailedCommands() != ulFailedBefore) return CKR_DEVICE_ERROR;
      pOwners->bUnderstood = false;
      continue;
    }
    if (!IdentifyLoaded(*object)) return CKR_DEVICE_ERROR;
    for (const uint8_t ucListed : object->ListedFileIds(index.Data(), static_cast<uint32_t>(index.Size())))
      pOwners->listed[ucListed] = true;
    pObjects->push_back(std::move(object));
  }
  return CKR_OK;
}

CK_RV CSlot::PreLoadTokenObjects(CK_SESSION_HANDLE hSession, bool bPrivate) {
  if (AreTokenObjectsLoaded(bPrivate)) return CKR_OK;
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = CKR_OK;
  if (!bPrivate) {
    uint8_t ucRecords = 0;
    if (m_pToken->GetContainerFileList(nullptr, &ucRecords) && ucRecords != 0) m_pToken->ListContainers(nullptr, nullptr);
  } else if ((rv = m_pToken->ReVerifyUPin()) != CKR_OK) {
    MsgLogError(kTag, "CSlot::PreLoadTokenObjects:ReVerifyUPin() failed!");
    return rv;
  }
  if ((rv = m_pToken->fs_MountStorage(bPrivate)) != CKR_OK) {
    MsgLogError(kTag, "CSlot::PreLoadTokenObjects->fs_MountStorage failed");
    m_pToken->UnMountPrivateStorage();
    return CCryptToken::MountFailure(rv);
  }
  std::vector<CK_OBJECT_HANDLE> added;
  rv = LoadVolumeObjects(hSession, bPrivate, &added);
  m_pToken->UnMountPrivateStorage();
  if (rv != CKR_OK) {
    for (const CK_OBJECT_HANDLE hObject : added) RemoveObject(hObject);
    return rv;
  }
  (bPrivate ? m_bPrivateReload : m_bPublicReload) = false;
  m_bLoadDue[bPrivate ? 1 : 0] = false;
  m_pToken->ListContainers(nullptr, nullptr);
  return CKR_OK;
}

// ---------------------------------------------------- new objects and reading

CObjectBase* CSlot::ObjectForApplication(CK_OBJECT_HANDLE hObject) const {
  CObjectBase* pObject = FindObject(hObject);
  if (pObject == nullptr || (pObject->IsPrivateObj() && !IsUserLoggedIn())) return nullptr;
  return pObject;
}

CK_RV CSlot::AddObjToCache(std::unique_ptr<CObjectBase> pObject, CK_OBJECT_HANDLE* phObject) {
  pObject->PlaceAsMade();
  // An object this process made holds what tells it from another.
  if (pObject->IsTokenObj() && !pObject->HasIdentity()) pObject->TakeIdentity();
  const CK_OBJECT_HANDLE hObject = m_Objects.Add(std::move(pObject));
  if (hObject == CK_INVALID_HANDLE) return CKR_GENERAL_ERROR;
  *phObject = hObject;
  return CKR_OK;
}

CK_RV CSlot::AddNewObjToList(CK_SESSION_HANDLE hSession, std::unique_ptr<CObjectBase> pObject,
                             CK_OBJECT_HANDLE* phObject) {
  const CP11Session* pSession = FindSession(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Where the object lives is settled before anything of it is written.
  pObject->PlaceAsMade();
  const bool bPrivate = pObject->IsPrivateObj();
  if (bPrivate && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (!pObject->IsTokenObj()) return AddObjToCache(std::move(pObject), phObject);
  if (!pSession->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv;
  if (bPrivate && (rv = m_pToken->ReVerifyUPin()) != CKR_OK) return rv;
  {
    const CCardChange change(m_pToken.get());
    rv = m_pToken->fs_MountStorage(bPrivate);
    if (rv == CKR_OK) rv = pObject->SaveObject(true);
    UnmountAfterChange();
  }
  if (rv != CKR_OK) return ChangeFailed(bPrivate, rv);
  CObjectBase& object = *pObject;
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  if ((rv = AddObjToCache(std::move(pObject), &hObject)) != CKR_OK) return rv;
  NotifyObjectChange(NOTIFY_OBJECT_CREATED, object);
  *phObject = hObject;
  return CKR_OK;
}

CK_RV CSlot::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                               CK_ULONG ulCount, bool bForApplication) {
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  CObjectBase* pObject = bForApplication ? ObjectForApplication(hObject) : FindObject(hObject);
  if (pObject == nullptr) {
    MsgLogError(kTag, "FindObjItByHandle() failed!");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (FindSession(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const bool bPrivate = pObject->IsPrivateObj();
  const bool bMount = pObject->HasUnloadedPart();
  const uint32_t ulFailedBefore = m_pToken != nullptr ? m_pToken->FailedCommands() : 0;
  if (bMount) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CK_RV proved = bPrivate && IsUserLoggedIn() ? m_pToken->ReVerifyUPin() : CKR_OK;
    if (proved != CKR_OK) {
      MsgLogError("P11_OUT", "I_C_GetAttributeValue.pSlot->GetTokenPtr()->ReVerifyUPin() failed.");
      // A PIN the card refused ended the login: the object is gone with it.
      return IsUserLoggedIn() ? proved : CKR_OBJECT_HANDLE_INVALID;
    }
    const CK_RV mounted = MountObjectVolume(bPrivate);
    if (mounted != CKR_OK) return mounted;
  }
  // A part the card failed to give tells nothing of the object: the call
  // answers the device error, before any secret whose flags it left unread
  // could be judged.
  const auto cardFailed = [&] { return bMount && m_pToken->FailedCommands() != ulFailedBefore; };
  CK_OBJECT_CLASS objectClass = 0;
  const bool bHidesSecrets = bForApplication && pObject->GetObjClass(&objectClass) && KeepsSecretsHidden(*pObject);
  CK_RV rv = cardFailed() ? CKR_DEVICE_ERROR : CKR_OK;
  auto unavailable = [&rv](CK_ATTRIBUTE& entry, CK_RV reason) {
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    if (rv == CKR_OK) rv = reason;
  };
  for (CK_ULONG i = 0; i < ulCount && rv != CKR_DEVICE_ERROR; ++i) {
    CK_ATTRIBUTE& entry = pTemplate[i];
    CObjAttr* pAttr = nullptr;
    if (!pObject->GetObjAttrByType(entry.type, &pAttr)) {
      const bool bLacksType = entry.type > 0xFFFFFFFF || pObject->GetAttrPart(entry.type) == CObjectBase::NO_PART;
      if (cardFailed()) rv = CKR_DEVICE_ERROR;
      unavailable(entry, bLacksType ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_FUNCTION_FAILED);
    } else if (bHidesSecrets && IsSecretAttribute(objectClass, entry.type)) {
      unavailable(entry, CKR_ATTRIBUTE_SENSITIVE);
    } else if (entry.pValue == nullptr) {
      entry.ulValueLen = pAttr->GetApiLength();
    } else if (entry.ulValueLen < pAttr->GetApiLength()) {
      unavailable(entry, CKR_BUFFER_TOO_SMALL);
    } else {
      pAttr->CopyToApi(entry.pValue);
      entry.ulValueLen = pAttr->GetApiLength();
    }
  }
  if (bMount) m_pToken->UnMountPrivateStorage();
  return rv;
}

CK_RV CSlot::DropStaleObject(CK_OBJECT_HANDLE hObject, bool bPrivate, uint32_t ulFailedBefore) {
  m_pToken->UnMountPrivateStorage();
  // A look the card failed, or that got no reply, tells nothing of the
  // object, which may hold part of what it began to take: the volume's
  // objects are brought up to date at the next token lock.
  if (m_Commander.DaemonLostInTransaction() || m_pToken->FailedCommands() != ulFailedBefore) {
    m_pToken->MarkVolumeStale(bPrivate);
    return CKR_DEVICE_ERROR;
  }
  MsgLogError(kTag, "The object 0x%lX is no longer on the token; nothing is written.", static_cast<unsigned long>(hObject));
  RemoveObject(hObject);
  return CKR_OBJECT_HANDLE_INVALID;
}

void CSlot::UnmountAfterChange() {
  // Every change reached the card before its call returned: what the unmount
  // still writes (the cache, the free count) is clean-up.
  if (m_pToken->UnMountPrivateStorage() != CKR_OK) MsgLogError(kTag, "the volume's unmount after a change failed");
}

CK_RV CSlot::ChangeFailed(bool bPrivate, CK_RV rv) {
  if (IsCommitUnknown(rv)) m_pToken->MarkVolumeStale(bPrivate);
  return rv;
}

CK_RV CSlot::MountObjectVolume(bool bPrivate) {
  const CK_RV rv = m_pToken->fs_MountStorage(bPrivate);
  if (rv != CKR_OK) {
    MsgLogError(kTag, "fs_MountStorage() failed!");
    m_pToken->UnMountPrivateStorage();
  }
  return rv;
}

CK_RV CSlot::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                               CK_ULONG ulCount) {
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    if (entry.pValue == nullptr && entry.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    const bool bFlag = entry.type == CKA_SENSITIVE || entry.type == CKA_EXTRACTABLE;
    if (bFlag && (entry.pValue == nullptr || entry.ulValueLen == 0)) return CKR_ARGUMENTS_BAD;
  }
  CObjectBase* pObject = ObjectForApplication(hObject);
  if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CP11Session* pSession = FindSession(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (NeverChanges(pTemplate[i].type)) return CKR_ATTRIBUTE_READ_ONLY;
  const bool bPrivate = pObject->IsPrivateObj();
  if (!pObject->IsTokenObj()) return pObject->SetObjectAttrs(pTemplate, ulCount);
  if (!pSession->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CCardChange change(m_pToken.get());
  CK_RV rv = MountObjectVolume(bPrivate);
  if (rv != CKR_OK) return rv;
  uint32_t ulFailedBefore = m_pToken->FailedCommands();
  if (!TakeObjectFromCard(*pObject)) return DropStaleObject(hObject, bPrivate, ulFailedBefore);
  // The change reads the parts it lies in from the card.
  ulFailedBefore = m_pToken->FailedCommands();
  rv = pObject->SetObjectAttrs(pTemplate, ulCount);
  if (rv != CKR_OK) {
    m_pToken->UnMountPrivateStorage();
    return rv == CKR_GENERAL_ERROR ? m_pToken->ReadFailure(ulFailedBefore, rv) : rv;
  }
  rv = pObject->SaveObject(false);
  UnmountAfterChange();
  NotifyObjectChange(NOTIFY_OBJECT_MODIFIED, *pObject);
  return ChangeFailed(bPrivate, rv);
}

CK_RV CSlot::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  const CP11Session* pSession = FindSession(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CObjectBase* pObject = ObjectForApplication(hObject);
  if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const bool bPrivate = pObject->IsPrivateObj();
  if (!pObject->IsTokenObj()) {
    RemoveObject(hObject);
    return CKR_OK;
  }
  if (!pSession->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CCardChange change(m_pToken.get());
  CK_RV rv = MountObjectVolume(bPrivate);
  if (rv != CKR_OK) return rv;
  uint32_t ulFailedBefore = m_pToken->FailedCommands();
  if (!TakeObjectFromCard(*pObject)) return DropStaleObject(hObject, bPrivate, ulFailedBefore);
  // What names the object is taken while its parts are still there; a part
  // the card failed to give deletes nothing.
  ulFailedBefore = m_pToken->FailedCommands();
  CObjAttr* pContainer = nullptr;
  std::string container;
  if (pObject->GetObjAttrByType(CKA_CONTAINER_NAME, &pContainer) && pContainer->GetValuePtr() != nullptr)
    container.assign(reinterpret_cast<const char*>(pContainer->GetValuePtr()),
                     strnlen(reinterpret_cast<const char*>(pContainer->GetValuePtr()), pContainer->GetValueLen()));
  const OBJ_CHANGE_INFO info = ChangeInfoOf(*pObject);
  const bool bX509 = IsX509Certificate(*pObject);
  if (m_pToken->FailedCommands() != ulFailedBefore) {
    m_pToken->UnMountPrivateStorage();
    return CKR_DEVICE_ERROR;
  }
  bool bLeftWhole = false;
  rv = pObject->DeleteObjectFiles(&bLeftWhole);
  if (rv != CKR_OK) {
    // The object ends, here and in every other process, exactly where the
    // card no longer lists it; where the card cannot tell, the other
    // processes take it as gone, and this one reads its volume again.
    const Listing listing = bLeftWhole ? Listing::kListed : ListingOnCard(*pObject, bPrivate);
    UnmountAfterChange();
    if (listing == Listing::kGone) RemoveObject(hObject);
    if (listing != Listing::kListed) RelayDestroy(info);
    return ChangeFailed(bPrivate, rv);
  }
  UnmountAfterChange();
  // The object is gone: its container counts it no more.
  uint8_t ucRecord = 0;
  if (!container.empty() && m_pToken->FindContainer(container, &ucRecord) &&
      m_pToken->ReleaseContainerRef(container) == CKR_OK) {
    const auto found = m_pToken->Containers().find(container);
    if (found != m_pToken->Containers().end() && found->second.ucRefs == 0) m_pToken->DeleteContainer(container);
  }
  RemoveObject(hObject);
  RelayDestroy(info);
  if (bX509) NotifyObjectChange(NOTIFY_CERT_DELETED);
  return CKR_OK;
}

void CSlot::RelayInitialisation() { RelayNotice(NOTIFY_TOKEN_INITIALIZED, nullptr); }

void CSlot::RelayDestroy(const OBJ_CHANGE_INFO& info) { RelayNotice(NOTIFY_OBJECT_DELETED, &info); }

void CSlot::RelayNotice(uint32_t ulCode, const OBJ_CHANGE_INFO* pInfo) {
  // Before the token is unlocked: every other process notes the notice
  // before its next token lock is answered, and no handle of its follows
  // another object into the files or key slot of one destroyed.
  if (!m_Commander.RelayNotify(ulCode, m_ulSlotID, pInfo, pInfo != nullptr ? sizeof *pInfo : 0))
    MsgLogError(kTag, "The daemon did not confirm that notice 0x%X went out to the other processes.", ulCode);
}
