// CSlot: the token its sessions, objects and login were taken on. A token
// lock whose reply shows another binding (a pull and put back, a restarted
// daemon that may give the slot another reader's token) has the token show
// it is that one (CCryptToken::IdentifyHeldToken) before anything the slot
// holds goes on with it; another token ends them all, as a removal does.
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"

CTokenOwner::HeldTokenIdentity* CSlot::HeldToken() {
  bool bSessions;
  {
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    bSessions = !m_Sessions.empty();
  }
  if (bSessions || m_Objects.Size() != 0 || m_ulLoginState != LOGIN_STATE_NOBODY) return &m_HeldToken;
  m_HeldToken = HeldTokenIdentity{};
  return nullptr;
}

void CSlot::TakeTokenAnew() {
  UnloadAll();
  m_pStorage.reset();
  m_pToken = std::make_unique<CCryptToken>(this, m_pRegistry);
  m_pStorage = std::make_unique<CTokenObjectStorage>(m_pToken.get());
  m_pToken->AttachAtNextLock();
  m_bSlotEvent = true;
}
