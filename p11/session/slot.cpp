#include "p11/session/slot.h"

#include "p11/client/crypt_token.h"

CSlot::CSlot(uint32_t ulSlotID, CSlotRegistry* pRegistry) : m_ulSlotID(ulSlotID), m_pRegistry(pRegistry) {
  m_Commander.Connect();
}

CSlot::~CSlot() {
  UnloadAll();
  m_pToken.reset();
}

void CSlot::BeginTransaction() { m_Commander.BeginCmdTransaction(m_ulSlotID); }

void CSlot::EndTransaction() {
  switch (m_PendingLoss.exchange(PendingLoss::kNone)) {
    case PendingLoss::kUnload: UnloadAll(); break;
    case PendingLoss::kRemove: UpdateTokenState(false); break;
    case PendingLoss::kNone: break;
  }
  m_Commander.EndCmdTransaction();
}

CK_RV CSlot::UpdateTokenState(bool bPresent) {
  if (bPresent == m_bTokenPresent) return CKR_OK;
  if (!bPresent) {
    UnloadAll();
    m_pToken.reset();
    m_bTokenPresent = false;
    return CKR_OK;
  }
  m_pToken = std::make_unique<CCryptToken>(this, m_pRegistry);
  m_bTokenPresent = true;
  const CK_RV rv = m_pToken->LockToken();
  if (rv != CKR_OK) return rv;
  const bool bAttached = m_pToken->InitializeFAT8FS();
  m_pToken->UnlockToken();
  m_pToken->LoadMechanismTable();
  m_pToken->LoadPinLenRange();
  return bAttached ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CSlot::Logout(bool bLockToken) {
  if (m_pToken != nullptr) {
    if (IsSOLoggedIn()) m_pToken->ClearSOPin();
    if (IsUserLoggedIn()) m_pToken->ClearUserPin();
  }
  m_ulLoginState = LOGIN_STATE_NOBODY;
  if (m_pToken == nullptr) return CKR_OK;
  CK_RV rv = bLockToken ? m_pToken->LockToken() : CKR_OK;
  const bool bLocked = bLockToken && rv == CKR_OK;
  if (rv == CKR_OK) rv = m_pToken->BoundsPKIEnviroment();
  if (bLocked) m_pToken->UnlockToken();
  if (rv == CKR_TOKEN_NOT_PRESENT) m_PendingLoss = PendingLoss::kRemove;
  return rv;
}

void CSlot::UnloadAll() { m_ulLoginState = LOGIN_STATE_NOBODY; }

void CSlot::UnloadAllAtTransactionEnd() {
  PendingLoss expected = PendingLoss::kNone;
  m_PendingLoss.compare_exchange_strong(expected, PendingLoss::kUnload);
}

CK_RV CSlot::NotifyObjectChange(uint32_t ulCode) {
  m_Commander.PostNotify(ulCode, m_ulSlotID, nullptr, 0);
  return CKR_OK;
}
