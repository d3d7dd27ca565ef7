// A call's stages (call_stages.h) straight on a token access object, for
// tests that run the work of a call inside a bracket of their own (the slot
// transaction and the token lock already held): the lock, the PKI
// application and the nested lock go to the token, the login is proved
// with the cached user PIN. A lock taken through LockToken is released when
// the stages go.
#pragma once

#include "p11/client/token_owner.h"
#include "p11/objects/call_stages.h"
#include "p11/token/crypt_token.h"

class CTokenCallStages final : public CCallStages {
 public:
  explicit CTokenCallStages(CCryptToken* pToken) : m_pToken(pToken) {}
  ~CTokenCallStages() {
    if (m_bLocked) m_pToken->UnlockToken();
  }
  CTokenCallStages(const CTokenCallStages&) = delete;
  CTokenCallStages& operator=(const CTokenCallStages&) = delete;

  CK_RV LockToken() override {
    if (m_bLocked) return CKR_GENERAL_ERROR;
    const CK_RV rv = m_pToken->LockToken();
    m_bLocked = rv == CKR_OK;
    return rv;
  }
  CK_RV BindPkiApplication(PkiFailure failure) override {
    const CK_RV rv = m_pToken->BoundsPKIEnviroment();
    if (rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT) return rv;
    return failure == PkiFailure::kAsReturned ? rv : CK_RV{CKR_TOKEN_NOT_RECOGNIZED};
  }
  CK_RV CheckLogin(Login rule) override {
    const CTokenOwner* pOwner = m_pToken->GetSlotPtr();
    if (pOwner == nullptr || !pOwner->IsUserLoggedIn())
      return rule == Login::kDemanded ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
    return m_pToken->ReVerifyUPin() == CKR_OK ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
  }
  CK_RV LockTokenAgain() override { return m_pToken->LockToken(); }
  void UnlockTokenAgain() override { m_pToken->UnlockToken(); }

 private:
  CCryptToken* m_pToken;
  bool m_bLocked = false;
};
