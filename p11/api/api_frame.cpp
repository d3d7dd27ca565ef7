#include "p11/api/api_frame.h"

#include <utility>

#include "p11/api/pkcs11_context.h"
#include "p11/client/commander.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"

namespace {

// Never destroyed: a call from an exit handler reads it.
std::function<void()>& OwnWorkHook() {
  static auto* const hook = new std::function<void()>;
  return *hook;
}

}  // namespace

void CApiFrame::SetOwnWorkHook(std::function<void()> hook) { OwnWorkHook() = std::move(hook); }

CApiFrame::~CApiFrame() {
  if (m_bLocked) m_pToken->UnlockToken();
  if (m_bInTransaction || m_bInProcessOnly) m_pSlot->EndTransaction();
}

CK_RV CApiFrame::Initialized() {
  return g_GetPKCtxPtr()->IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV CApiFrame::SlotById(CK_SLOT_ID slotID) {
  m_pSlot = CSlotMgr::GetInstance()->GetSlot(slotID);
  return m_pSlot != nullptr ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV CApiFrame::SlotOfSession(CK_SESSION_HANDLE hSession) {
  m_bBySession = true;
  m_pSlot = CSlotMgr::GetInstance()->GetSlotOfSession(hSession);
  if (m_pSlot == nullptr || m_pSlot->FindSession(hSession, &m_ulSessionDrops) == nullptr)
    return CKR_SESSION_HANDLE_INVALID;
  return CKR_OK;
}

CK_RV CApiFrame::OutOfOrder() {
  m_bOutOfOrder = true;
  return CKR_GENERAL_ERROR;
}

CK_RV CApiFrame::BeginTransaction() {
  if (m_pSlot == nullptr || m_bInTransaction || m_bInProcessOnly) return OutOfOrder();
  m_pSlot->BeginTransaction();
  m_bInTransaction = true;
  m_pToken = m_pSlot->GetTokenPtr();
  m_ulFailedBefore = m_pToken != nullptr ? m_pToken->FailedCommands() : 0;
  return CKR_OK;
}

CK_RV CApiFrame::BeginInProcessTransaction() {
  if (m_pSlot == nullptr || m_bInTransaction || m_bInProcessOnly) return OutOfOrder();
  m_pSlot->BeginInProcessTransaction();
  m_bInProcessOnly = true;
  return CKR_OK;
}

CK_RV CApiFrame::FindSession(CK_SESSION_HANDLE hSession) {
  if (m_pSlot == nullptr || !(m_bInTransaction || m_bInProcessOnly)) return OutOfOrder();
  uint64_t ulDrops = 0;
  CP11Session* pSession = m_pSlot->FindSession(hSession, &ulDrops);
  // Gone while the call waited: with all the slot's sessions (a removal),
  // or closed on its own.
  if (pSession == nullptr) return ulDrops != m_ulSessionDrops ? CKR_SESSION_HANDLE_INVALID : CKR_SESSION_CLOSED;
  // A session stands only beside its token; the token may be on its way out
  // all the same, its removal waiting for this transaction: the session is
  // closed with it.
  if (m_pSlot->GetTokenPtr() == nullptr || m_pSlot->IsRemovalNoticed()) return CKR_SESSION_HANDLE_INVALID;
  m_pSession = pSession;
  if (OwnWorkHook()) OwnWorkHook()();
  return CKR_OK;
}

CK_RV CApiFrame::EnterSession(CK_SESSION_HANDLE hSession, Transaction transaction) {
  CK_RV rv;
  if ((rv = Initialized()) != CKR_OK || (rv = SlotOfSession(hSession)) != CKR_OK ||
      (rv = transaction == Transaction::kWhole ? BeginTransaction() : BeginInProcessTransaction()) != CKR_OK)
    return rv;
  return FindSession(hSession);
}

CK_RV CApiFrame::TokenPresent() {
  if (!m_bInTransaction) return OutOfOrder();
  return m_pSlot->IsTokenPresent();
}

bool CApiFrame::SecurityOfficerLoggedIn() const { return m_pSlot->IsSOLoggedIn(); }

CK_RV CApiFrame::Ending(CP11Session::Operation ended, CK_RV rv) {
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) m_pSession->EndOperation(ended);
  return rv;
}

CK_RV CApiFrame::Answer(CK_RV rv) {
  if (rv == CKR_OK || !(m_bInTransaction || m_bInProcessOnly) || m_bOutOfOrder) return rv;
  if (m_pSlot->GetCommander()->DaemonLostInTransaction()) return CKR_DEVICE_ERROR;
  if (m_bAnswerAsReturned) return rv;
  if (m_bBySession) {
    if (m_pSession == nullptr) return rv;
    if (rv == CKR_TOKEN_NOT_PRESENT || TokenFoundGone()) return CKR_DEVICE_REMOVED;
    // No function addressed by session answers CKR_TOKEN_NOT_RECOGNIZED: a
    // token whose application or storage it cannot use ends the call.
    const CK_RV answered = CardFailure(rv);
    return answered == CKR_TOKEN_NOT_RECOGNIZED ? CK_RV{CKR_FUNCTION_FAILED} : answered;
  }
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
      return rv;
    default:
      return TokenFoundGone() ? CKR_TOKEN_NOT_PRESENT : CardFailure(rv);
  }
}

CK_RV CApiFrame::CardFailure(CK_RV rv) const {
  // Only a failure the work did not judge: the card's verdicts (a PIN
  // refused, data refused, no room) and the module's own refusals stand.
  if (rv != CKR_FUNCTION_FAILED && rv != CKR_GENERAL_ERROR && rv != CKR_TOKEN_NOT_RECOGNIZED) return rv;
  const bool bFailed = m_pToken != nullptr && m_pToken == m_pSlot->GetTokenPtr() &&
                       m_pToken->FailedCommands() != m_ulFailedBefore;
  return bFailed ? CK_RV{CKR_DEVICE_ERROR} : rv;
}

bool CApiFrame::TokenFoundGone() {
  qvCCommander* commander = m_pSlot->GetCommander();
  return commander->TokenGoneInTransaction() || m_pSlot->IsRemovalNoticed();
}

CK_RV CApiFrame::LockToken() {
  if (!m_bInTransaction || m_bLocked) return OutOfOrder();
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = m_pToken->LockToken();
  m_bLocked = rv == CKR_OK;
  if (!m_bLocked) MsgLogError("P11_OUT", "LockToken() failed!");
  return rv;
}

CK_RV CApiFrame::ReadMechanismsOnce() {
  if (m_pToken == nullptr || !m_pToken->MechanismsUnread()) return CKR_OK;
  return LockToken();
}

CK_RV CApiFrame::BindPkiApplication(PkiFailure failure) {
  if (!m_bLocked) return OutOfOrder();
  const CK_RV rv = m_pToken->BoundsPKIEnviroment();
  if (rv == CKR_OK) return CKR_OK;
  if (rv == CKR_TOKEN_NOT_PRESENT) {
    m_pSlot->RemoveTokenAtTransactionEnd();
    return CKR_TOKEN_NOT_PRESENT;
  }
  // No reply: nothing is known of the token. A selection the card failed
  // says nothing of the token either.
  if (m_pSlot->GetCommander()->DaemonLostInTransaction() || rv == CKR_DEVICE_ERROR) return CKR_DEVICE_ERROR;
  return failure == PkiFailure::kAsReturned ? rv : CK_RV{CKR_TOKEN_NOT_RECOGNIZED};
}

CK_RV CApiFrame::CheckLogin(Login rule) {
  if (!m_bInTransaction) return OutOfOrder();
  if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (!m_pSlot->IsUserLoggedIn()) return rule == Login::kDemanded ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
  const CK_RV rv = m_pToken->ReVerifyUPin();
  // A PIN the card refused has ended the login: the call goes on as
  // nobody's. Any other failure leaves the login standing, unproved.
  if (rv != CKR_OK && !m_pSlot->IsUserLoggedIn()) return rule == Login::kDemanded ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
  return rv;
}

CK_RV CApiFrame::LockTokenAgain() {
  if (!m_bLocked) return OutOfOrder();
  return m_pToken->LockToken();
}

void CApiFrame::UnlockTokenAgain() { m_pToken->UnlockToken(); }
