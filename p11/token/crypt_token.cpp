// The token access object: construction, commands and their results, the
// token lock, token properties and information, PIN lengths and mechanisms.
#include "p11/token/crypt_token.h"

#include <algorithm>
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "daemon_protocol/token_state_touch.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/command_request.h"
#include "p11/client/commander.h"
#include "p11/client/daemon_result.h"
#include "p11/client/slot_registry.h"
#include "p11/client/token_owner.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/token/io_command.h"
#include "p11/token/token_info.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

uint32_t ReplyU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

CCryptToken::CCryptToken(CTokenOwner* pOwner, CSlotRegistry* pSlots)
    : m_ulSlotID(pOwner->GetSlotID()), m_pOwner(pOwner), m_pSlots(pSlots) {
  std::memset(&m_TokenInfo, 0, sizeof m_TokenInfo);
}

CCryptToken::~CCryptToken() { ReleaseFAT8FS(); }

// ------------------------------------------------------------------ commands

qvCCommander* CCryptToken::Channel(Route route) const {
  CTokenOwner* pSlot = route == Route::kOwningSlot ? m_pOwner : m_pSlots->FindSlot(m_ulSlotID);
  return pSlot != nullptr ? pSlot->GetCommander() : nullptr;
}

CK_RV CCryptToken::Execute(uint32_t ulCode, const CCommandRequest& request, bool bCheck, Reply* pReply,
                           Route route) {
  qvCCommander* pChannel = Channel(route);
  if (pChannel == nullptr) {
    MsgLogError(kTag, "The slot 0x%08lX is gone; command 0x%X not sent.", static_cast<unsigned long>(m_ulSlotID),
                ulCode);
    return CKR_GENERAL_ERROR;
  }
  const CK_RV status = request.Status();
  if (status != CKR_OK) return status;
  CK_RV rv = MapDaemonResult(pChannel->Exec(m_ulSlotID, ulCode, request.Data(), request.Size()));
  NoteSentCommand(ulCode, request);
  if (rv == CKR_DEVICE_ERROR) ++m_ulFailedCommands;
  if (IsTokenGone(rv)) ++m_ulTokenGoneAnswers;
  if (bCheck) rv = CheckCmdResult(rv);
  if (pReply != nullptr) {
    pReply->pData = pChannel->Data();
    pReply->ulLength = pChannel->Length();
  }
  return rv;
}

CK_RV CCryptToken::GetProperty(uint32_t ulPropId, Reply* pReply, Route route) {
  CCommandRequest request(sizeof ulPropId);
  request.Put(ulPropId);
  return Execute(CMD_GET_PROPERTY, request, false, pReply, route);
}

CK_RV CCryptToken::CheckCmdResult(CK_RV rv) {
  if (IsTokenGone(rv)) {
    ClearUserPin();
    ClearSOPin();
    m_pOwner->UnloadAllAtTransactionEnd();
  }
  return rv;
}

void CCryptToken::AnnounceToOthers(uint32_t ulNotification) { m_pOwner->NotifyObjectChange(ulNotification); }

// -------------------------------------------------------------- token lock

CK_RV CCryptToken::LockToken() {
  Reply reply;
  const CK_RV rv = Execute(CMD_LOCK_TOKEN, CCommandRequest(0), false, &reply);
  TakeChangeStamp(rv, reply, true);
  const CK_RV identified = rv == CKR_OK ? IdentifyHeldToken() : CKR_OK;
  if (identified != CKR_OK) {
    // Nothing more goes to this token for what the slot holds: the lock is
    // given back and, unless the check got no reply, the slot drops its
    // holdings when the transaction ends and takes the token as a new one.
    ++m_ulLockDepth;
    UnlockToken();
    if (identified == CKR_DEVICE_ERROR) {
      m_Changes.ForgetBinding();
      return identified;
    }
    ClearUserPin();
    ClearSOPin();
    m_pOwner->TakeAnotherTokenAtTransactionEnd();
    return CKR_DEVICE_REMOVED;
  }
  CheckIdleTimeout(false);
  if (rv != CKR_OK) return rv;
  // Only the outermost lock: an inner one comes in the middle of work that
  // holds objects and volumes as they are. A PIN changed by another process
  // before it unlocked has been noted by now: the note is taken before
  // anything here can present a PIN.
  if (++m_ulLockDepth != 1) return rv;
  m_pOwner->TakePinChangeNotices();
  m_pOwner->TakeDestroyNotices();
  ReadAgainWhatFailed();
  // A card failure the catch-up or a load meets leaves the work for the
  // next lock; the call goes on, and its answer does not turn on it.
  const uint32_t ulFailedBefore = FailedCommands();
  if (m_Stale.bPublic || m_Stale.bPrivate) m_pOwner->SyncObjectsWithToken();
  m_pOwner->LoadObjectsDue();
  m_ulAbsorbedFailures += FailedCommands() - ulFailedBefore;
  return rv;
}

void CCryptToken::ReadAgainWhatFailed() {
  if (m_ReadAgain.bStorage) AttachStorage();
  if (m_ReadAgain.bMechanisms) LoadMechanismTable();
  if (m_ReadAgain.bPinLengths) LoadPinLenRange();
  if (m_ReadAgain.bHeader && m_pFS != nullptr) {
    const uint32_t ulFailedBefore = FailedCommands();
    const bool bRead = BoundsPKIEnviroment() == CKR_OK && ReloadPublicHeader();
    m_ReadAgain.bHeader = !bRead && FailedCommands() != ulFailedBefore;
  } else {
    m_ReadAgain.bHeader = false;
  }
}

CK_RV CCryptToken::UnlockToken() {
  const CK_RV unmounted = UnMountPrivateStorage();
  if (unmounted != CKR_OK) {
    // Held metadata that could not be written back must not outlive the
    // lock: another process may change the volume before the next one.
    CloseFile();
    m_pCurVol->Discard();
    m_pCurVol = nullptr;
  }
  Reply reply;
  const CK_RV rv = Execute(CMD_UNLOCK_TOKEN, CCommandRequest(0), false, &reply);
  TakeChangeStamp(rv, reply, false);
  if (m_ulLockDepth != 0) --m_ulLockDepth;
  StampActivity();
  return unmounted != CKR_OK ? unmounted : rv;
}

// ------------------------------------------------ other processes' changes

CTokenChangeTracker::Writes CCryptToken::WritesSinceLastStamp() {
  CTokenChangeTracker::Writes sent;
  if (m_pPubIO != nullptr) {
    sent.ulPublic = m_pPubIO->WritesSent() - m_ulPublicWritesAtStamp;
    m_ulPublicWritesAtStamp = m_pPubIO->WritesSent();
  }
  if (m_pPriIO != nullptr) {
    sent.ulPrivate = m_pPriIO->WritesSent() - m_ulPrivateWritesAtStamp;
    m_ulPrivateWritesAtStamp = m_pPriIO->WritesSent();
  }
  return sent;
}

void CCryptToken::NoteSentCommand(uint32_t ulCode, const CCommandRequest& request) {
  const TokenStateTouch touch = TokenStateTouchedBy(ulCode, request.Data(), request.Size());
  if (!touch.Any()) return;
  CountTouch(&m_SentState, touch);
  ForgetKeySlotHalves(touch.ulKeySlots);
  if (touch.bLabelOrPinState) ForgetTokenInfo();
}

void CCryptToken::TakeChangeStamp(CK_RV rv, const Reply& reply, bool bLock) {
  const CTokenChangeTracker::Writes sent = WritesSinceLastStamp();
  const TOKEN_STATE_COUNTS sentState = m_SentState;
  m_SentState = TOKEN_STATE_COUNTS{};
  if (rv == CKR_OK && reply.ulLength >= sizeof(TOKEN_CHANGE_STAMP)) {
    // A stamp of the files' length comes from a daemon that counts no
    // token state: nothing of the state is known then.
    TOKEN_STATE_STAMP stamp{};
    const bool bState = reply.ulLength >= sizeof stamp;
    std::memcpy(&stamp, reply.pData, bState ? sizeof stamp : sizeof stamp.files);
    const CTokenChangeTracker::Changes changes =
        m_Changes.TakeStamp(stamp.files, sent, bState ? &stamp.state : nullptr, sentState);
    if (changes.bPublic) MarkVolumeStale(false);
    if (changes.bPrivate) MarkVolumeStale(true);
    TakeStateChanges(changes);
    return;
  }
  m_Changes.TakeNoStamp();
  ForgetTokenInfo();
  ForgetKeySlotHalves(TOKEN_STAMP_ALL_KEY_SLOTS);
  // Nothing tells what another process wrote: both volumes are read again
  // at their next mount, and the objects follow the notifications.
  if (!bLock) return;
  if (m_pPubVol != nullptr) m_pPubVol->SetNeedsLoad();
  if (m_pPriVol != nullptr) m_pPriVol->SetNeedsLoad();
}

void CCryptToken::TakeStateChanges(const CTokenChangeTracker::Changes& changes) {
  if (!changes.bStateCompared) {
    ForgetKeySlotHalves(TOKEN_STAMP_ALL_KEY_SLOTS);
  } else {
    ForgetKeySlotHalves(changes.ulKeySlots);
    // A key changed in its slot with no file write (a raw command, a cut
    // generation) may be under an object this process holds: the catch-up
    // reads the keys of both volumes again and ends the handle of one whose
    // material changed.
    if (changes.ulKeySlots != 0) {
      MarkVolumeStale(false);
      MarkVolumeStale(true);
    }
  }
  // A PIN set by another command than this process's own, noticed or not:
  // the login it proved ends before the cached PIN is presented again.
  if (changes.bUserPin) m_pOwner->NotePinChangeNotice(false);
  if (changes.bSOPin) m_pOwner->NotePinChangeNotice(true);
  // Another's command since the last stamp: what was read before it may
  // not hold. This process's own commands before the information was read
  // are in it; those after it dropped it as they were sent.
  if (!changes.bStateCompared || changes.bPublic || changes.bPrivate || changes.bLabelOrPinState) ForgetTokenInfo();
}

CCryptToken::InfoWrites CCryptToken::WritesSentNow() const {
  InfoWrites writes;
  writes.ulPublic = m_pPubIO != nullptr ? m_pPubIO->WritesSent() : 0;
  writes.ulPrivate = m_pPriIO != nullptr ? m_pPriIO->WritesSent() : 0;
  return writes;
}

bool CCryptToken::IsTokenInfoCurrent() const {
  const InfoWrites writes = WritesSentNow();
  return m_bInfoHeld && m_Changes.StateKnown() && writes.ulPublic == m_InfoWrites.ulPublic &&
         writes.ulPrivate == m_InfoWrites.ulPrivate && m_bInfoLoggedIn == m_pOwner->IsUserLoggedIn() &&
         m_pFS != nullptr && !m_ReadAgain.bStorage && !m_ReadAgain.bHeader;
}

void CCryptToken::ForgetKeySlotHalves(uint32_t ulSlots) {
  for (uint32_t k = 0; k < TOKEN_STAMP_KEY_SLOTS; ++k)
    if ((ulSlots >> k) & 1u) m_KeySlotHalves[k] = KeySlotHalf{};
}

CK_RV CCryptToken::IdentifyHeldToken() {
  CTokenOwner::HeldTokenIdentity* pHeld = m_pOwner->HeldToken();
  const uint64_t ullGeneration = m_Changes.KnownGeneration();
  if (pHeld == nullptr || ullGeneration == 0) return CKR_OK;
  if (pHeld->ullGeneration == 0) pHeld->ullGeneration = ullGeneration;
  if (pHeld->ullGeneration == ullGeneration) {
    // The holdings were taken in this binding, on this token. Its serial
    // number is read once, for the next binding to be held against; a read
    // that fails is tried again at the next lock of this binding.
    if (!pHeld->bSerialKnown) pHeld->bSerialKnown = BindingSerialNumber(pHeld->serialNumber);
    return CKR_OK;
  }
  Reply reply;
  CK_CHAR serialNumber[16];
  const CK_RV rv = GetProperty(TSP_PROP_SERIAL, &reply);
  // No reply: nothing is known of the token. A card that failed the read
  // does not show it is the same one, nor does a serial number never read.
  if (rv != CKR_OK && m_pOwner->GetCommander()->DaemonLostInTransaction()) return CKR_DEVICE_ERROR;
  if (rv != CKR_OK || !SetSerialNumber(serialNumber, reply.pData, reply.ulLength) || !pHeld->bSerialKnown ||
      std::memcmp(serialNumber, pHeld->serialNumber, sizeof serialNumber) != 0) {
    MsgLogError(kTag,
                "The token bound anew in slot 0x%08lX is not shown to be the one this process holds sessions, "
                "objects or a login of; they end.",
                static_cast<unsigned long>(m_ulSlotID));
    return CKR_DEVICE_REMOVED;
  }
  pHeld->ullGeneration = ullGeneration;
  // The same token: its identity, when read, holds for this binding too.
  if (m_ullIdentityGeneration != 0 &&
      std::memcmp(serialNumber, m_TokenInfo.serialNumber, sizeof serialNumber) == 0)
    m_ullIdentityGeneration = ullGeneration;
  return CKR_OK;
}

void CCryptToken::MarkVolumeStale(bool bPrivate) {
  CFAT8Volume* pVolume = bPrivate ? m_pPriVol : m_pPubVol;
  if (pVolume != nullptr) pVolume->SetNeedsLoad();
  if (bPrivate) {
    m_Stale.bPrivate = true;
  } else {
    m_Stale.bPublic = true;
    // The container records live on the public volume.
    ClearContainerMap();
  }
}

CCryptToken::StaleVolumes CCryptToken::TakeStaleVolumes() {
  const StaleVolumes stale = m_Stale;
  m_Stale = StaleVolumes{};
  return stale;
}

// --------------------------------------------------------- token properties

CK_RV CCryptToken::SetTokenLabel(const CK_UTF8CHAR (&label)[32]) {
  ForgetTokenInfo();
  CCommandRequest request(sizeof(SET_PROPERTY_REQUEST) + sizeof label);
  request.Put(SET_PROPERTY_REQUEST{TSP_PROP_LABEL, sizeof label}).PutBytes(label, sizeof label);
  const CK_RV rv = Execute(CMD_SET_PROPERTY, request, true, nullptr);
  std::memcpy(m_TokenInfo.label, label, sizeof label);
  return rv;
}

CK_RV CCryptToken::GetPinInfo(uint8_t (&info)[8]) {
  Reply reply;
  const CK_RV rv = GetProperty(TSP_PROP_PIN_INFO, &reply);
  if (rv != CKR_OK) return rv;
  if (reply.ulLength != sizeof(_TSP_PIN_INFO)) return CKR_FUNCTION_FAILED;
  std::memcpy(info, reply.pData, sizeof info);
  return CKR_OK;
}

CK_RV CCryptToken::GetTokenIdInfo(uint8_t* pPart1, CK_ULONG* pulLen1, uint8_t* pPart2, CK_ULONG* pulLen2) {
  if (pulLen1 == nullptr || pulLen2 == nullptr) return CKR_ARGUMENTS_BAD;
  Reply reply;
  const CK_RV rv = GetProperty(TSP_PROP_TOKEN_ID, &reply);
  if (rv != CKR_OK) return rv;
  _TSP_TOKEN_ID_INFO id;
  if (reply.ulLength < sizeof id) return CKR_FUNCTION_FAILED;
  std::memcpy(&id, reply.pData, sizeof id);
  if (id.ucIDLen1 > sizeof id.ID1 || id.ucIDLen2 > sizeof id.ID2) {
    MsgLogError(kTag, "Token id parts of %u and %u bytes do not fit their 64-byte fields.", id.ucIDLen1,
                id.ucIDLen2);
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv1 = ServeTokenIdPart(id.ID1, id.ucIDLen1, pPart1, pulLen1);
  const CK_RV rv2 = ServeTokenIdPart(id.ID2, id.ucIDLen2, pPart2, pulLen2);
  return rv1 != CKR_OK ? rv1 : rv2;
}

bool CCryptToken::LoadPinLenRange() {
  // The room is made once and is as big as the longest PIN ever accepted, so
  // a later, larger maximum still fits it.
  if (!m_UserPin.Allocate(MAX_PIN_LEN_LIMIT) || !m_SOPin.Allocate(MAX_PIN_LEN_LIMIT))
    MsgLogError(kTag, "LoadPinLenRange: no memory for the PIN cache.");
  // A reply's bytes last until the next request.
  const uint32_t ulFailedBefore = FailedCommands(), ulGoneBefore = m_ulTokenGoneAnswers;
  Reply reply;
  CK_ULONG ulMax = 8;
  if (GetProperty(TSP_PROP_MAX_PIN_LEN, &reply, Route::kOwningSlot) == CKR_OK && reply.ulLength >= 4)
    ulMax = std::min(ReplyU32(reply.pData), MAX_PIN_LEN_LIMIT);
  CK_ULONG ulMin = 4;
  if (GetProperty(TSP_PROP_MIN_PIN_LEN, &reply, Route::kOwningSlot) == CKR_OK && reply.ulLength >= 4)
    ulMin = ReplyU32(reply.pData);
  m_ReadAgain.bPinLengths = FailedCommands() != ulFailedBefore || m_ulTokenGoneAnswers != ulGoneBefore;
  if (m_ReadAgain.bPinLengths) {
    MsgLogError(kTag, "The token's PIN lengths were not read; they are asked again at the next lock.");
    return false;
  }
  m_TokenInfo.ulMaxPinLen = ulMax;
  m_TokenInfo.ulMinPinLen = ulMin;
  return true;
}

CK_ULONG CCryptToken::MinPinLen() const { return m_TokenInfo.ulMinPinLen != 0 ? m_TokenInfo.ulMinPinLen : 4; }

CK_ULONG CCryptToken::MaxPinLen() const { return m_TokenInfo.ulMaxPinLen != 0 ? m_TokenInfo.ulMaxPinLen : 8; }

bool CCryptToken::CheckPinLen(CK_USER_TYPE, CK_ULONG ulLength) const {
  return MinPinLen() <= ulLength && ulLength <= MaxPinLen();
}

// --------------------------------------------------------------- mechanisms

bool CCryptToken::LoadMechanismTable() {
  CCommandRequest request(sizeof(uint32_t));
  request.Put(uint32_t{TSP_PROP_ALGORITHMS});
  Reply reply;
  const uint32_t ulFailedBefore = FailedCommands(), ulGoneBefore = m_ulTokenGoneAnswers;
  const CK_RV rv = Execute(CMD_GET_PROPERTY, request, true, &reply, Route::kOwningSlot);
  m_ReadAgain.bMechanisms = FailedCommands() != ulFailedBefore || m_ulTokenGoneAnswers != ulGoneBefore;
  if (m_ReadAgain.bMechanisms) {
    MsgLogError(kTag, "The token's mechanisms were not read; they are asked again.");
    return false;
  }
  if (rv == CKR_OK && !m_Mechanisms.Load(reply.pData, reply.ulLength))
    MsgLogError(kTag, "The token's mechanism list of %u bytes is not whole records.", reply.ulLength);
  return true;
}

bool CCryptToken::IsTokenMechanism(CK_MECHANISM_TYPE type, CK_FLAGS mask) const {
  return m_Mechanisms.IsTokenMechanism(type, mask);
}

bool CCryptToken::IsMechanismSupported(CK_MECHANISM_TYPE type, CK_FLAGS mask) const {
  return m_Mechanisms.IsMechanismSupported(type, mask);
}

CK_RV CCryptToken::GetMechanismList(CK_MECHANISM_TYPE_PTR pTypes, CK_ULONG_PTR pulCount) {
  if (m_ReadAgain.bMechanisms && !LoadMechanismTable()) return CKR_DEVICE_ERROR;
  return m_Mechanisms.GetMechanismList(pTypes, pulCount);
}

CK_RV CCryptToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (m_ReadAgain.bMechanisms && !LoadMechanismTable()) return CKR_DEVICE_ERROR;
  return m_Mechanisms.GetMechanismInfo(type, pInfo);
}

// ------------------------------------------------------- token information

CK_RV CCryptToken::ReadTokenIdentity() {
  struct TextField {
    uint32_t ulPropId;
    CK_UTF8CHAR* pField;
    size_t width;
  };
  const TextField texts[] = {
      {TSP_PROP_MANUFACTURER, m_TokenInfo.manufacturerID, sizeof m_TokenInfo.manufacturerID},
      {TSP_PROP_MODEL, m_TokenInfo.model, sizeof m_TokenInfo.model},
  };
  Reply reply;
  for (const TextField& text : texts) {
    const CK_RV rv = GetProperty(text.ulPropId, &reply);
    if (rv != CKR_OK) return rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR ? rv : CKR_FUNCTION_FAILED;
    SetPaddedField(text.pField, text.width, reply.pData, reply.ulLength);
  }
  const CK_RV serialRv = GetProperty(TSP_PROP_SERIAL, &reply);
  if (serialRv == CKR_DEVICE_ERROR) return serialRv;
  if (serialRv != CKR_OK || !SetSerialNumber(m_TokenInfo.serialNumber, reply.pData, reply.ulLength))
    return CKR_FUNCTION_FAILED;
  // A token without a version to tell is described without one; one whose
  // card failed the read is read again.
  const CK_RV versionRv = GetProperty(TSP_PROP_COS_VERSION, &reply);
  if (versionRv == CKR_DEVICE_ERROR) return versionRv;
  const bool bVersion = versionRv == CKR_OK;
  SetVersions(&m_TokenInfo, bVersion ? reply.pData : nullptr, bVersion ? reply.ulLength : 0);
  return CKR_OK;
}

CK_RV CCryptToken::ReadIdentityOfBinding() {
  const uint64_t ullGeneration = m_Changes.KnownGeneration();
  if (ullGeneration != 0 && ullGeneration == m_ullIdentityGeneration) return CKR_OK;
  m_ullIdentityGeneration = 0;
  const CK_RV rv = ReadTokenIdentity();
  if (rv == CKR_OK) m_ullIdentityGeneration = ullGeneration;
  return rv;
}

bool CCryptToken::BindingSerialNumber(CK_CHAR (&serialNumber)[16]) {
  if (!TracksChanges() || ReadIdentityOfBinding() != CKR_OK) return false;
  std::memcpy(serialNumber, m_TokenInfo.serialNumber, sizeof serialNumber);
  return true;
}

CK_RV CCryptToken::RefreshTokenInfo() {
  // Held from now on, while the stamps show no command of another since the
  // last one (whose counts this process's own commands since are in) and
  // this process sends none that may change what it reports.
  ForgetTokenInfo();
  const CK_RV rv = ReadTokenInfoFromCard();
  if (rv == CKR_OK && m_Changes.StateKnown()) {
    m_InfoWrites = WritesSentNow();
    m_bInfoLoggedIn = m_pOwner->IsUserLoggedIn();
    m_bInfoHeld = true;
  }
  return rv;
}

CK_RV CCryptToken::ReadTokenInfoFromCard() {
  Reply reply;
  const CK_RV labelRv = GetProperty(TSP_PROP_LABEL, &reply);
  if (labelRv != CKR_OK)
    return labelRv == CKR_GENERAL_ERROR || labelRv == CKR_DEVICE_ERROR ? labelRv : CKR_FUNCTION_FAILED;
  SetPaddedField(m_TokenInfo.label, sizeof m_TokenInfo.label, reply.pData, reply.ulLength);
  const CK_RV identityRv = ReadIdentityOfBinding();
  if (identityRv != CKR_OK) return identityRv;
  const CK_RV pinInfoRv = GetProperty(TSP_PROP_PIN_INFO, &reply);
  if (pinInfoRv == CKR_DEVICE_ERROR) return pinInfoRv;
  if (pinInfoRv != CKR_OK || reply.ulLength != sizeof(_TSP_PIN_INFO)) return CKR_FUNCTION_FAILED;
  m_TokenInfo.flags = CKF_RNG | CKF_LOGIN_REQUIRED | ReplyU32(reply.pData + offsetof(_TSP_PIN_INFO, ulPinFlags));
  m_TokenInfo.ulMaxSessionCount = 0;
  m_TokenInfo.ulMaxRwSessionCount = 0;
  m_TokenInfo.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  m_TokenInfo.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  m_TokenInfo.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  m_TokenInfo.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  m_TokenInfo.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  m_TokenInfo.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  // Only C_InitToken can make a token without storage usable. Storage the
  // card failed to give is no token without storage: the attach is made
  // again at the next lock.
  if (m_pFS == nullptr) return m_ReadAgain.bStorage ? CKR_DEVICE_ERROR : CKR_OK;
  m_TokenInfo.flags |= CKF_TOKEN_INITIALIZED;

  CK_RV mounted = fs_MountStorage(false);
  if (mounted != CKR_OK) return MountFailure(mounted);
  RefreshPinFlags();
  uint16_t usTotal = 0, usFree = 0;
  if (!m_pCurVol->GetTotalSpace(&usTotal) || !m_pCurVol->GetFreeSpace(&usFree)) return CKR_FUNCTION_FAILED;
  m_TokenInfo.ulTotalPublicMemory = usTotal;
  m_TokenInfo.ulFreePublicMemory = usFree;
  if (m_pOwner->IsUserLoggedIn()) {
    if ((mounted = fs_MountStorage(true)) != CKR_OK) return MountFailure(mounted);
    if (!m_pCurVol->GetTotalSpace(&usTotal) || !m_pCurVol->GetFreeSpace(&usFree)) return CKR_FUNCTION_FAILED;
    m_TokenInfo.ulTotalPrivateMemory = usTotal;
    m_TokenInfo.ulFreePrivateMemory = usFree;
    if ((mounted = fs_MountStorage(false)) != CKR_OK) return MountFailure(mounted);
  }
  return CKR_OK;
}
