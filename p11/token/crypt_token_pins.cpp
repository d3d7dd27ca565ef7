// The token access object's PINs: the cache and re-verification, the PIN
// commands, the PIN-state byte of the public volume, and the idle timeout.
#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/command_request.h"
#include "p11/client/commander.h"
#include "p11/client/slot_registry.h"
#include "p11/client/token_owner.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/token/crypt_token.h"
#include "p11/token/token_info.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

// Written after token initialisation: user PIN not initialised, user PIN and
// SO PIN to be changed. Such a token reports its user PIN as not initialised
// (and the SO PIN as to be changed) until C_InitPIN sets the user PIN.
constexpr uint8_t kInitTokenPinState =
    FAT8_PIN_USER_NOT_INITIALIZED | FAT8_PIN_USER_TO_BE_CHANGED | FAT8_PIN_SO_TO_BE_CHANGED;

}  // namespace

// ---------------------------------------------------------------- the cache

void CCryptToken::CachePin(CPinCache& cache, const uint8_t* pPin, CK_ULONG ulLength) {
  StampActivity();
  if (ulLength <= m_TokenInfo.ulMaxPinLen) cache.Store(pPin, static_cast<uint32_t>(ulLength));
}

void CCryptToken::CacheUserPin(const uint8_t* pPin, CK_ULONG ulLength) { CachePin(m_UserPin, pPin, ulLength); }

void CCryptToken::CacheSOPin(const uint8_t* pPin, CK_ULONG ulLength) { CachePin(m_SOPin, pPin, ulLength); }

CK_RV CCryptToken::ReVerify(CPinCache& cache, uint32_t ulPinType) {
  if (!cache.IsSet()) return CKR_USER_NOT_LOGGED_IN;
  const CK_RV rv = VerifyPin(ulPinType, cache.Data(), cache.Length());
  if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_LOCKED) return rv;
  // The PIN was changed where no notification reached this process, or is
  // locked: presented again it would only use up the tries. The login it
  // proved ends.
  cache.Clear();
  m_pOwner->EndDoubtfulLogin(ulPinType == TSP_PIN_SO);
  return CKR_USER_NOT_LOGGED_IN;
}

CK_RV CCryptToken::ReVerifyUPin() { return ReVerify(m_UserPin, TSP_PIN_USER); }

CK_RV CCryptToken::ReVerifySOPin() { return ReVerify(m_SOPin, TSP_PIN_SO); }

// ------------------------------------------------------------- PIN commands

CK_RV CCryptToken::VerifyPin(uint32_t ulPinType, const uint8_t* pPin, CK_ULONG ulLength) {
  CCommandRequest request(sizeof(PIN_VERIFY_REQUEST) + ulLength);
  request.Put(PIN_VERIFY_REQUEST{ulPinType, CCommandRequest::WireLength(ulLength)}).PutBytes(pPin, ulLength);
  const CK_RV rv = Execute(CMD_VERIFY_PIN, request, true, nullptr);
  // Every other process's login of that role ends before its next call
  // presents the PIN again.
  if (rv == CKR_PIN_LOCKED) AnnouncePinChange(ulPinType == TSP_PIN_USER ? NOTIFY_USER_PIN_LOCKED : NOTIFY_SO_PIN_LOCKED);
  return rv;
}

CK_RV CCryptToken::cmd_VerifyUPin(const uint8_t* pPin, CK_ULONG ulLength) {
  return VerifyPin(TSP_PIN_USER, pPin, ulLength);
}

CK_RV CCryptToken::cmd_VerifySOPin(const uint8_t* pPin, CK_ULONG ulLength) {
  return VerifyPin(TSP_PIN_SO, pPin, ulLength);
}

CK_RV CCryptToken::cmd_InitUPin(const uint8_t* pPin, CK_ULONG ulLength) {
  CCommandRequest request(sizeof(PIN_INIT_REQUEST) + m_SOPin.Length() + ulLength);
  request.Put(PIN_INIT_REQUEST{PIN_TYPE_INIT_USER, m_SOPin.Length(), CCommandRequest::WireLength(ulLength)})
      .PutBytes(m_SOPin.Data(), m_SOPin.Length())
      .PutBytes(pPin, ulLength);
  const CK_RV rv = Execute(CMD_INIT_PIN, request, true, nullptr);
  if (rv == CKR_OK) m_TokenInfo.flags |= CKF_USER_PIN_INITIALIZED;
  AfterPinSet(rv, false, NOTIFY_USER_PIN_INITIALIZED);
  return rv;
}

CK_RV CCryptToken::ChangePin(uint32_t ulPinType, const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew,
                             CK_ULONG ulNewLen) {
  CCommandRequest request(sizeof(PIN_CHANGE_REQUEST) + ulOldLen + ulNewLen);
  request.Put(PIN_CHANGE_REQUEST{ulPinType, CCommandRequest::WireLength(ulOldLen), CCommandRequest::WireLength(ulNewLen)})
      .PutBytes(pOld, ulOldLen)
      .PutBytes(pNew, ulNewLen);
  const CK_RV rv = Execute(CMD_CHANGE_PIN, request, true, nullptr);
  const bool bSO = ulPinType == TSP_PIN_SO;
  AfterPinSet(rv, bSO, bSO ? NOTIFY_SO_PIN_CHANGED : NOTIFY_USER_PIN_CHANGED);
  return rv;
}

void CCryptToken::AfterPinSet(CK_RV rv, bool bSO, uint32_t ulNotification) {
  if (rv == CKR_DEVICE_ERROR) {
    // The card may have run the command and lost only its answer: the PIN
    // it holds is the old one or the new one, and only a try can tell.
    MsgLogError(kTag, "Setting the %s PIN failed without telling whether the card took the new one.",
                bSO ? "SO" : "user");
    (bSO ? m_SOPin : m_UserPin).Clear();
    m_pOwner->EndDoubtfulLogin(bSO);
  }
  if (rv == CKR_OK || rv == CKR_DEVICE_ERROR) AnnouncePinChange(ulNotification);
}

void CCryptToken::AnnouncePinChange(uint32_t ulNotification) {
  AnnounceToOthers(ulNotification);
  // Once relayed, the notice is ahead of the reply to any token lock another
  // process takes after this one unlocks, and that process takes note of it
  // before it proves a PIN again. Without the relay confirmed, another
  // process may present the old PIN once, and its login ends when the card
  // refuses it.
  qvCCommander* pChannel = Channel(Route::kLookUp);
  if (pChannel == nullptr || !pChannel->AwaitRelay())
    MsgLogError(kTag, "The daemon did not confirm that the PIN notice went out to the other processes.");
}

CK_RV CCryptToken::cmd_ChangeSOPin(const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew, CK_ULONG ulNewLen) {
  return ChangePin(TSP_PIN_SO, pOld, ulOldLen, pNew, ulNewLen);
}

CK_RV CCryptToken::cmd_ChangeUPin(const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew, CK_ULONG ulNewLen) {
  return ChangePin(TSP_PIN_USER, pOld, ulOldLen, pNew, ulNewLen);
}

// ---------------------------------------------------------------- PIN state

void CCryptToken::RefreshPinFlags() {
  if (m_pPubVol != nullptr) m_TokenInfo.flags = ApplyPinState(m_TokenInfo.flags, m_pPubVol->GetPinFlags());
}

bool CCryptToken::WritePinState(uint8_t (*next)(uint8_t current)) {
  if (fs_MountStorage(false) != CKR_OK) return false;
  const bool bWritten = m_pPubVol->SetPinFlags(next(m_pPubVol->GetPinFlags()));
  const bool bUnmounted = UnMountPrivateStorage() == CKR_OK;
  if (!bWritten || !bUnmounted) return false;
  RefreshPinFlags();
  return true;
}

bool CCryptToken::SetInitTokenPinState() {
  return WritePinState([](uint8_t) { return kInitTokenPinState; });
}

bool CCryptToken::SetUserPinToBeChanged() {
  return WritePinState([](uint8_t v) { return static_cast<uint8_t>((v & 0xF0) | FAT8_PIN_USER_TO_BE_CHANGED); });
}

bool CCryptToken::ClearUserPinToBeChanged() {
  return WritePinState([](uint8_t v) { return static_cast<uint8_t>(v & 0xF0); });
}

bool CCryptToken::ClearSOPinToBeChanged() {
  return WritePinState([](uint8_t v) { return static_cast<uint8_t>(v & 0x0F); });
}

// ------------------------------------------------------------- idle timeout

bool CCryptToken::SetIdleTimeout(uint8_t ucMinutes) {
  if (fs_MountStorage(false) != CKR_OK) return false;
  const bool bWritten = m_pPubVol->SetIdleTimeout(ucMinutes);
  const bool bUnmounted = UnMountPrivateStorage() == CKR_OK;
  StampActivity();
  return bWritten && bUnmounted;
}

uint8_t CCryptToken::GetIdleTimeout() const { return m_pPubVol != nullptr ? m_pPubVol->GetIdleTimeout() : 0; }

bool CCryptToken::ReloadPublicHeader() {
  if (fs_MountStorage(false) != CKR_OK) return false;
  const bool bReloaded = m_pPubVol->ReloadHeader();
  UnMountPrivateStorage();
  return bReloaded;
}

void CCryptToken::CheckIdleTimeout(bool bCheckOnly) {
  CTokenOwner* pSlot = m_pSlots->FindSlot(m_ulSlotID);
  if (pSlot == nullptr) return;
  const uint32_t ulNow = m_Clock();
  const IdleVerdict verdict =
      JudgeIdleTime(pSlot->IsSOLoggedIn() || pSlot->IsUserLoggedIn(), GetIdleTimeout(), ulNow, m_ulLastActivity);
  if (verdict == IdleVerdict::kActive && !bCheckOnly) m_ulLastActivity = ulNow;
  if (verdict == IdleVerdict::kExpired) pSlot->Logout(bCheckOnly);
}

bool CCryptToken::IsIdleTimeoutExpired() const {
  const bool bLoggedIn = m_pOwner->IsSOLoggedIn() || m_pOwner->IsUserLoggedIn();
  return JudgeIdleTime(bLoggedIn, GetIdleTimeout(), m_Clock(), m_ulLastActivity) == IdleVerdict::kExpired;
}
