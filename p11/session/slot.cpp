/*
 * Keeps one slot's state in this process: whether a token is present and its access object, the
 * session table, the login that all sessions share, and the reactions to other processes' notices.
 * Calls run between BeginTransaction and EndTransaction. A token loss found mid-call is only
 * noted, in m_PendingLoss or by the removal notice, and is carried out when the transaction ends,
 * so the call keeps its sessions and objects until then. The session map has its own mutex so that
 * lookups can run outside the transaction. UnloadAll is the common reset for sessions, objects,
 * load flags, login and the container map.
 */
#include "p11/session/slot.h"

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_info.h"
#include "p11/client/daemon_result.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/object_base.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/handle_source.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

CSlot::CSlot(uint32_t ulSlotID, CSlotRegistry* pRegistry, CHandleSource* pHandles)
    : m_ulSlotID(ulSlotID), m_pRegistry(pRegistry), m_pHandles(pHandles), m_Objects(pHandles) {
  m_Commander.Connect();
}

// UnloadAll still calls the token object (ClearContainerMap), so it runs before the token is
// reset, and the storage built over the token goes before the token itself.
CSlot::~CSlot() {
  m_Mutex.Destroy();
  UnloadAll();
  m_pStorage.reset();
  m_pToken.reset();
}

CK_RV CSlot::CreateMutex(const CLockingPolicy& policy) {
  // Every failure of the mutex, including the application's own CreateMutex code, is reported as
  // CKR_FUNCTION_FAILED.
  return m_Mutex.Create(policy) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CSlot::IsTokenPresent() const {
  if (!m_bTokenPresent) return CKR_TOKEN_NOT_PRESENT;
  return m_pToken != nullptr ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

void CSlot::BeginTransaction() { m_Commander.BeginCmdTransaction(m_ulSlotID); }

void CSlot::EndTransaction() {
  // A user login ended mid-call left its private objects in the table until now; they stay only if
  // a user logged in again later in the same transaction.
  if (m_bDropPrivateObjects) {
    m_bDropPrivateObjects = false;
    if (!IsUserLoggedIn()) {
      RemoveObjectsIf([](CObjectBase& object) { return object.IsPrivateObj(); });
      m_bPrivateReload = true;
    }
  }
  // exchange takes the noted loss and clears it in one step, so a note made after this point waits
  // for the next transaction's end.
  PendingLoss loss = m_PendingLoss.exchange(PendingLoss::kNone);
  // An explicit note takes precedence: these checks only turn kNone into kUnload, never weaken
  // kReplace or kRemove.
  if (loss == PendingLoss::kNone && (m_Commander.TokenGoneInTransaction() || m_bRemovalNoticed) &&
      !m_Commander.DaemonLostInTransaction())
    loss = PendingLoss::kUnload;
  switch (loss) {
    case PendingLoss::kUnload: UnloadAll(); break;
    case PendingLoss::kReplace: TakeTokenAnew(); break;
    // UpdateTokenState unloads, resets the token object and raises the slot event, or changes
    // nothing when the slot already takes the token as absent.
    case PendingLoss::kRemove: UpdateTokenState(false, true); break;
    case PendingLoss::kNone: break;
  }
  // The channel's transaction ends last, so the unloading above still runs under it.
  m_Commander.EndCmdTransaction();
}

CK_RV CSlot::UpdateTokenState(bool bPresent, bool bEvent) {
  // A removal clears the removal notice even when the token was already absent; otherwise every
  // later EndTransaction would see the notice and unload again.
  if (!bPresent) m_bRemovalNoticed = false;
  if (bPresent == m_bTokenPresent) return CKR_OK;
  // Both directions drop the holdings and the old token object; the storage is reset before the
  // token it is built over.
  UnloadAll();
  m_pStorage.reset();
  m_pToken.reset();
  if (bPresent) {
    m_pToken = std::make_unique<CCryptToken>(this, m_pRegistry);
    m_pStorage = std::make_unique<CTokenObjectStorage>(m_pToken.get());
    // Nothing of the card is read here: a slow or busy card keeps no call
    // waiting that does not need it.
    m_pToken->AttachAtNextLock();
  }
  m_bTokenPresent = bPresent;
  if (bEvent) m_bSlotEvent = true;
  return CKR_OK;
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t rc = m_Commander.Exec(m_ulSlotID, CMD_GET_SLOT_INFO, nullptr, 0);
  if (rc != CMDR_OK) return MapDaemonResult(rc);
  // Only a reply of exactly one wire record is accepted, so the copy below never reads past the
  // reply.
  if (m_Commander.Length() != sizeof(SLOT_INFO_WIRE)) return CKR_GENERAL_ERROR;
  SLOT_INFO_WIRE wire;
  std::memcpy(&wire, m_Commander.Data(), sizeof wire);
  std::memcpy(pInfo->slotDescription, wire.slotDescription, sizeof pInfo->slotDescription);
  std::memcpy(pInfo->manufacturerID, wire.manufacturerID, sizeof pInfo->manufacturerID);
  pInfo->flags = wire.flags;
  pInfo->hardwareVersion = CK_VERSION{wire.hardwareVersionMajor, wire.hardwareVersionMinor};
  pInfo->firmwareVersion = CK_VERSION{wire.firmwareVersionMajor, wire.firmwareVersionMinor};
  // What attaching a token this process missed gives does not change the
  // slot's information.
  UpdateTokenState((wire.flags & CKF_TOKEN_PRESENT) != 0, true);
  if (m_bTokenPresent) {
    pInfo->flags |= CKF_TOKEN_PRESENT;
  } else {
    pInfo->flags &= ~CK_FLAGS{CKF_TOKEN_PRESENT};
  }
  return CKR_OK;
}

// ------------------------------------------------------------------ sessions

CK_RV CSlot::CreateSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession) {
  const CK_RV present = IsTokenPresent();
  if (present != CKR_OK) return present;
  const bool bReadWrite = (flags & CKF_RW_SESSION) != 0;
  // For example, with the SO logged in and one read-write session open, a read-only request is
  // refused; a read-write request is never refused by this check.
  if (!bReadWrite && IsSOLoggedIn() && CountRWSessions() != 0) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  const CK_SESSION_HANDLE hSession = m_pHandles->Next();
  // The handle source signals that it is used up by returning CK_INVALID_HANDLE.
  if (hSession == CK_INVALID_HANDLE) {
    MsgLogError(kTag, "CSlot::CreateSession() no session handle is left.");
    return CKR_GENERAL_ERROR;
  }
  auto session = std::make_unique<CP11Session>(m_ulSlotID, hSession, bReadWrite);
  {
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    m_Sessions.emplace(hSession, std::move(session));
  }
  *phSession = hSession;
  return CKR_OK;
}

CK_RV CSlot::CloseSession(CK_SESSION_HANDLE hSession) {
  bool bLast = false;
  {
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    if (m_Sessions.erase(hSession) == 0) return CKR_SESSION_HANDLE_INVALID;
    // bLast is decided under the same lock as the erase, so of two closes that race, only the one
    // that empties the table sees itself as last.
    bLast = m_Sessions.empty();
  }
  // Only the session objects this session made are removed; token objects stay, whichever session
  // loaded them.
  RemoveObjectsIf(
      [hSession](CObjectBase& object) { return !object.IsTokenObj() && object.GetSessionHandle() == hSession; });
  // The result of Logout, for example CKR_TOKEN_NOT_PRESENT, becomes this call's result.
  return bLast ? Logout(true) : CKR_OK;
}

CK_RV CSlot::CloseAllSessions() {
  // The handles are copied out under the lock and closed after it is released, because
  // CloseSession takes the same non-recursive mutex.
  std::vector<CK_SESSION_HANDLE> handles;
  {
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    for (const auto& entry : m_Sessions) handles.push_back(entry.first);
  }
  for (const CK_SESSION_HANDLE hSession : handles) {
    // Only CKR_TOKEN_NOT_PRESENT stops the loop; any other failed close is passed over and the
    // next session is closed.
    if (CloseSession(hSession) == CKR_TOKEN_NOT_PRESENT) {
      UpdateTokenState(false, true);
      return CKR_TOKEN_NOT_PRESENT;
    }
  }
  return CKR_OK;
}

CP11Session* CSlot::FindSession(CK_SESSION_HANDLE hSession) const {
  uint64_t ulDrops;
  return FindSession(hSession, &ulDrops);
}

CP11Session* CSlot::FindSession(CK_SESSION_HANDLE hSession, uint64_t* pulDrops) const {
  std::lock_guard<std::mutex> lock(m_SessionsMutex);
  *pulDrops = m_ulSessionDrops;
  const auto found = m_Sessions.find(hSession);
  return found != m_Sessions.end() ? found->second.get() : nullptr;
}

CK_RV CSlot::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) const {
  const CP11Session* pSession = FindSession(hSession);
  if (pSession == nullptr) {
    MsgLogError(kTag, "XSlot::GetSessionInfo() invalid session handle!");
    return CKR_SESSION_HANDLE_INVALID;
  }
  pInfo->flags = CKF_SERIAL_SESSION;
  if (pSession->IsReadWrite()) {
    pInfo->flags |= CKF_RW_SESSION;
    // The SO state is tested before the user state. A read-only session never reports an SO state:
    // with the SO logged in it shows CKS_RO_PUBLIC_SESSION.
    pInfo->state = IsSOLoggedIn() ? CKS_RW_SO_FUNCTIONS : IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  } else {
    pInfo->state = IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  return CKR_OK;
}

CK_ULONG CSlot::CountRWSessions() const {
  std::lock_guard<std::mutex> lock(m_SessionsMutex);
  CK_ULONG n = 0;
  for (const auto& entry : m_Sessions) n += entry.second->IsReadWrite() ? 1 : 0;
  return n;
}

CK_ULONG CSlot::CountROSessions() const {
  std::lock_guard<std::mutex> lock(m_SessionsMutex);
  CK_ULONG n = 0;
  for (const auto& entry : m_Sessions) n += entry.second->IsReadWrite() ? 0 : 1;
  return n;
}

// --------------------------------------------------------------------- login

void CSlot::ForgetLogin() {
  m_ulLoginState = LOGIN_STATE_NOBODY;
  if (m_pToken != nullptr) {
    m_pToken->ClearUserPin();
    m_pToken->ClearSOPin();
  }
}

CK_RV CSlot::Logout(bool bLockToken) {
  // This must run before ForgetLogin, which resets the state being tested; an SO logout removes no
  // objects.
  if (IsUserLoggedIn()) {
    RemoveObjectsIf([](CObjectBase& object) { return object.IsPrivateObj(); });
    m_bPrivateReload = true;
  }
  ForgetLogin();
  if (m_pToken == nullptr) return CKR_OK;
  // Without bLockToken the caller already holds the lock; rv starts at CKR_OK so that the PKI
  // selection still runs.
  CK_RV rv = bLockToken ? m_pToken->LockToken() : CKR_OK;
  // Only a lock taken by this call is released. If LockToken fails, rv keeps its code, the
  // selection is skipped and nothing is unlocked.
  const bool bLocked = bLockToken && rv == CKR_OK;
  if (rv == CKR_OK) rv = m_pToken->BoundsPKIEnviroment();
  if (bLocked) m_pToken->UnlockToken();
  // The removal is only noted here; EndTransaction carries it out as kRemove.
  if (rv == CKR_TOKEN_NOT_PRESENT) RemoveTokenAtTransactionEnd();
  return rv;
}

void CSlot::EndDoubtfulLogin(bool bSO) {
  // The role's cached PIN is wiped even when that role is not logged in.
  if (m_pToken != nullptr) bSO ? m_pToken->ClearSOPin() : m_pToken->ClearUserPin();
  if (bSO ? !IsSOLoggedIn() : !IsUserLoggedIn()) return;
  MsgLogError(kTag, "The card may not hold the cached %s PIN; this process's login ends.", bSO ? "SO" : "user");
  // An SO login ending removes no objects; a user's sets the flag that EndTransaction reads.
  m_bDropPrivateObjects = !bSO;
  ForgetLogin();
}

void CSlot::TakePinChangeNotices() {
  // exchange clears each notice as it is taken, so each notice is acted on once; the user's notice
  // is taken before the SO's.
  if (m_bUserPinNotice.exchange(false)) EndDoubtfulLogin(false);
  if (m_bSOPinNotice.exchange(false)) EndDoubtfulLogin(true);
}

void CSlot::UnloadAll() {
  // Sessions are swapped out under the table lock and destroyed after it is released. The drop
  // count rises, so FindSession callers can tell this from a single close.
  std::map<CK_SESSION_HANDLE, std::unique_ptr<CP11Session>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    dropped.swap(m_Sessions);
    ++m_ulSessionDrops;
  }
  dropped.clear();
  m_Objects.Clear();
  m_bPublicReload = true;
  m_bPrivateReload = true;
  // Nothing held remains, so no visibility is due; both visibilities are already marked for
  // reload.
  m_bLoadDue[0] = m_bLoadDue[1] = false;
  ForgetLogin();
  m_HeldToken = HeldTokenIdentity{};
  if (m_pToken != nullptr) m_pToken->ClearContainerMap();
}

void CSlot::UnloadAllAtTransactionEnd() {
  PendingLoss expected = PendingLoss::kNone;
  // The compare-exchange sets kUnload only when nothing is pending, so an earlier kReplace or
  // kRemove is not downgraded.
  m_PendingLoss.compare_exchange_strong(expected, PendingLoss::kUnload);
}

// ------------------------------------------------------ other processes' news

// Either handler takes every note pending: each stands for a notice the
// receive thread saw, and the lock may have taken them already.
CK_RV CSlot::OnSOPinChanged() {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  TakePinChangeNotices();
  return CKR_OK;
}

bool CSlot::ReloadPublicVolume() {
  // m_pToken is dereferenced without a test, so callers must hold a token object.
  CFAT8Volume* pVolume = m_pToken->GetPublicVolume();
  // The header, the table and the directory are read in that order, and && stops at the first part
  // that fails.
  return pVolume != nullptr && pVolume->ReloadHeader() && pVolume->ReloadFAT() && pVolume->ReloadFDT();
}

CK_RV CSlot::OnUserPinChanged() { return OnSOPinChanged(); }

CK_RV CSlot::OnIdleTimeoutChanged() {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  m_pToken->ReadHeaderAtNextLock();
  return CKR_OK;
}

CK_RV CSlot::WithTokenLockedAndBound(const std::function<CK_RV()>& work) {
  if (m_pToken->LockToken() != CKR_OK) {
    MsgLogError(kTag, "Failed to lock token");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  CK_RV rv = m_pToken->BoundsPKIEnviroment();
  if (rv != CKR_OK) {
    MsgLogError(kTag, "Failed to switch to PKI Application");
    // CKR_DEVICE_ERROR from the selection passes through; any other selection failure becomes
    // CKR_TOKEN_NOT_RECOGNIZED.
    if (rv != CKR_DEVICE_ERROR) rv = CKR_TOKEN_NOT_RECOGNIZED;
  } else {
    rv = work();
  }
  // Once the lock is taken, it is released on every path, including a failed selection.
  m_pToken->UnlockToken();
  return rv;
}

CK_RV CSlot::MountAfresh(bool bPrivate) {
  if (m_pToken->fs_MountStorage(bPrivate) != CKR_OK) {
    MsgLogError(kTag, "CSlot::OnCreateObject->fs_MountStorage failed");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  if (pVolume == nullptr || !pVolume->ReloadHeader() || !pVolume->ReloadFAT() || !pVolume->ReloadFDT()) {
    MsgLogError(kTag, "Failed to update FDT or FAT or Header");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CSlot::OnTokenInitialized() {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Nothing is read now: the holdings and the file-system state go, and AttachAtNextLock defers
  // the reading to the next token lock.
  UnloadAll();
  m_pToken->ReleaseFAT8FS();
  m_pToken->AttachAtNextLock();
  return CKR_OK;
}

CK_RV CSlot::AttachFormattedToken() {
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (m_pToken->LockToken() != CKR_OK) return CKR_FUNCTION_FAILED;
  // The old file system is released before the selection, so even a failed selection leaves no old
  // storage attached.
  m_pToken->ReleaseFAT8FS();
  CK_RV rv = m_pToken->BoundsPKIEnviroment();
  if (rv != CKR_OK) {
    MsgLogError(kTag, "Failed to switch to PKI Application");
    // Unlike in WithTokenLockedAndBound, every selection failure, CKR_DEVICE_ERROR included,
    // becomes CKR_TOKEN_NOT_RECOGNIZED here.
    rv = CKR_TOKEN_NOT_RECOGNIZED;
  } else if (!m_pToken->InitializeFAT8FS()) {
    MsgLogError(kTag, "Failed to Initialize File System");
    rv = CKR_FUNCTION_FAILED;
  } else {
    // A public volume that does not mount or reload does not fail the call; rv stays CKR_OK.
    if (m_pToken->fs_MountStorage(false) == CKR_OK) ReloadPublicVolume();
    UnloadAll();
    m_pToken->RefreshTokenInfo();
    m_pToken->LoadMechanismTable();
    m_pToken->LoadPinLenRange();
  }
  m_pToken->UnlockToken();
  return rv;
}
