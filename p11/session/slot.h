#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <p11-kit/pkcs11.h>

#include "p11/client/commander.h"
#include "p11/client/token_owner.h"

class CCryptToken;
class CSlotRegistry;

// The module's view of one daemon slot inside this process. Its id is the
// daemon's slot id, the PKCS#11 slot ID and the target of every command the
// slot sends on its own command channel. It owns the access object of the
// token it holds and the login state every session of the slot shares, and
// is that token's owner (token_owner.h).
class CSlot : public CTokenOwner {
 public:
  // Values of the login state.
  enum : uint32_t { LOGIN_STATE_SO = 10, LOGIN_STATE_NOBODY = 13, LOGIN_STATE_USER = 15 };

  // The command channel is connected together with the slot. The token
  // access objects it makes look slots up in pRegistry, which outlives it.
  CSlot(uint32_t ulSlotID, CSlotRegistry* pRegistry);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  uint32_t GetSlotID() const override { return m_ulSlotID; }
  qvCCommander* GetCommander() override { return &m_Commander; }
  // The token's access object; null while no token is attached.
  CCryptToken* GetTokenPtr() const { return m_pToken.get(); }
  bool IsPresent() const { return m_bTokenPresent; }

  void BeginTransaction() override;
  void EndTransaction() override;

  // Token insertion or removal as this process sees it. An insertion makes a
  // new token object, attaches its storage under the token lock and reads the
  // mechanisms and PIN lengths; a token whose storage cannot be attached
  // stays present (token initialisation can still repair it) and
  // CKR_TOKEN_NOT_RECOGNIZED is returned. A failed token lock is returned as
  // is, with the token present and without storage. A removal drops
  // everything the slot holds for the token.
  CK_RV UpdateTokenState(bool bPresent);

  bool IsSOLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_SO; }
  bool IsUserLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_USER; }
  void SetSOLoggedIn() { m_ulLoginState = LOGIN_STATE_SO; }
  void SetUserLoggedIn() { m_ulLoginState = LOGIN_STATE_USER; }
  CK_RV Logout(bool bLockToken) override;
  // Drops the login state and everything cached for the token.
  void UnloadAll();
  void UnloadAllAtTransactionEnd() override;

  CK_RV NotifyObjectChange(uint32_t ulCode) override;

 private:
  enum class PendingLoss { kNone, kUnload, kRemove };

  uint32_t m_ulSlotID;
  CSlotRegistry* m_pRegistry;
  qvCCommander m_Commander;
  std::unique_ptr<CCryptToken> m_pToken;
  bool m_bTokenPresent = false;
  uint32_t m_ulLoginState = LOGIN_STATE_NOBODY;
  std::atomic<PendingLoss> m_PendingLoss{PendingLoss::kNone};
};
