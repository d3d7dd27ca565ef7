#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <p11-kit/pkcs11.h>

#include "p11/client/commander.h"
#include "p11/client/token_owner.h"
#include "p11/session/object_table.h"
#include "p11/session/p11_session.h"
#include "p11/session/pkcs11_mutex.h"

class CCryptToken;
class CHandleSource;
class CObjectBase;
class CSlotRegistry;

// The module's view of one daemon slot inside this process. Its id is the
// daemon's slot id, the PKCS#11 slot ID and the target of every command the
// slot sends on its own command channel. It owns the access object of the
// token it holds, the sessions opened on it and the login state they share,
// the objects it keeps for them, and is that token's owner (token_owner.h).
//
// Every operation runs inside the slot transaction (CScopedLockSlotHelper)
// unless it says otherwise; the slot takes no lock of its own for its token.
// The token-present byte and the slot event are atomic, for the readers
// without the transaction (the slot list, C_WaitForSlotEvent); the session
// table has a small lock of its own, for the session lookups that run before
// the transaction is taken.
class CSlot : public CTokenOwner {
 public:
  // Values of the login state.
  enum : uint32_t { LOGIN_STATE_SO = 10, LOGIN_STATE_NOBODY = 13, LOGIN_STATE_USER = 15 };

  // The command channel is connected together with the slot. The token
  // access objects it makes look slots up in pRegistry; session handles come
  // from pHandles. Both outlive the slot.
  CSlot(uint32_t ulSlotID, CSlotRegistry* pRegistry, CHandleSource* pHandles);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // The slot mutex of the application's locking choice (nothing locks it;
  // the application sees it made and destroyed). CKR_FUNCTION_FAILED when it
  // cannot be made.
  CK_RV CreateMutex(const CLockingPolicy& policy);

  uint32_t GetSlotID() const override { return m_ulSlotID; }
  qvCCommander* GetCommander() override { return &m_Commander; }
  // The token's access object; null while no token is attached.
  CCryptToken* GetTokenPtr() const { return m_pToken.get(); }
  CCryptToken* GetToken() override { return m_pToken.get(); }
  // The token-present byte; readable without the transaction.
  bool IsPresent() const { return m_bTokenPresent; }
  // CKR_OK with a token and its access object; CKR_TOKEN_NOT_RECOGNIZED for
  // a token without one; CKR_TOKEN_NOT_PRESENT without a token.
  CK_RV IsTokenPresent() const;

  void BeginTransaction() override;
  // Ends the transaction after carrying out a token loss noted during it.
  void EndTransaction() override;

  // Token insertion or removal as this process sees it; nothing happens (and
  // no event is raised) when the slot already takes the token that way. An
  // insertion makes a new token object, attaches its storage under the token
  // lock and reads the mechanisms and PIN lengths; a token whose storage
  // cannot be attached stays present (token initialisation can still repair
  // it) and CKR_TOKEN_NOT_RECOGNIZED is returned. A failed token lock is
  // returned as is, with the token present and without storage. A removal
  // drops everything the slot holds for the token. With bEvent the slot event
  // is raised.
  CK_RV UpdateTokenState(bool bPresent, bool bEvent) override;
  // The token is gone (a command said so in the middle of a call): the slot
  // takes it as absent, with a slot event, when the transaction ends.
  void RemoveTokenAtTransactionEnd() { m_PendingLoss = PendingLoss::kRemove; }

  // The slot's information from the daemon, field by field into pInfo, whose
  // token-present flag then follows the slot's own byte after the daemon's
  // word was applied (a token this process missed is attached, with an
  // event). CKR_ARGUMENTS_BAD for a null pInfo; CKR_GENERAL_ERROR when the
  // daemon does not answer with a whole record.
  CK_RV GetSlotInfo(CK_SLOT_INFO* pInfo);

  // The slot event: raised by token insertion and removal, taken (cleared)
  // by C_WaitForSlotEvent. Readable without the transaction.
  bool HasSlotEvent() const { return m_bSlotEvent; }
  // Clears the event; true when it was raised.
  bool TakeSlotEvent() { return m_bSlotEvent.exchange(false); }

  // ------------------------------------------------------------- sessions
  // A new session: the token must be present (IsTokenPresent's code
  // otherwise); CKF_RW_SESSION in flags makes it read-write. A read-only one
  // is refused with CKR_SESSION_READ_WRITE_SO_EXISTS while the SO is logged
  // in with a read-write session open. CKR_GENERAL_ERROR when the handles
  // are used up.
  CK_RV CreateSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession);
  // Closes one session (CKR_SESSION_HANDLE_INVALID when it is not this
  // slot's) and deletes the session objects it made; closing the last one
  // ends the login (Logout with the token lock) and returns that result.
  CK_RV CloseSession(CK_SESSION_HANDLE hSession);
  // Closes every session; a token found gone on the way ends the loop:
  // the slot takes the token as absent and CKR_TOKEN_NOT_PRESENT is returned.
  CK_RV CloseAllSessions();
  // The session of that handle, null when it is not this slot's. Safe
  // without the transaction; the session itself is used under it.
  CP11Session* FindSession(CK_SESSION_HANDLE hSession) const;
  // State and flags of a session (slot id and device error are the caller's).
  CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) const;
  CK_ULONG CountRWSessions() const;
  CK_ULONG CountROSessions() const;
  bool HasROSession() const { return CountROSessions() != 0; }

  // ---------------------------------------------------------------- login
  bool IsSOLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_SO; }
  bool IsUserLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_USER; }
  void SetSOLoggedIn() { m_ulLoginState = LOGIN_STATE_SO; }
  void SetUserLoggedIn() { m_ulLoginState = LOGIN_STATE_USER; }
  // Nobody is logged in afterwards and both cached PINs are wiped; a user's
  // logout deletes every private object of the object table. With
  // bLockToken the token is then locked, its PKI application selected and
  // the lock released; without it the caller holds the lock. A token found
  // gone is taken as absent (with an event) when the transaction ends and
  // CKR_TOKEN_NOT_PRESENT returned. A slot without a token object only
  // forgets the login (CKR_OK).
  CK_RV Logout(bool bLockToken) override;
  // Drops every session and every object; nobody is logged in and both
  // cached PINs are wiped.
  void UnloadAll();
  void UnloadAllAtTransactionEnd() override;

  // -------------------------------------------------------------- objects
  // The token and session objects of this slot (under the transaction).
  CObjectTable& Objects() { return m_Objects; }
  // Ends, in every session of the slot, the operations that hold the
  // object; called before the object leaves the table.
  void EndOperationsOn(const CObjectBase* pObject);

  // ------------------------------------------------ other processes' news
  CK_RV NotifyObjectChange(uint32_t ulCode) override;
  // Each answers CKR_TOKEN_NOT_PRESENT, changing nothing, on a slot without
  // a token object.
  CK_RV OnSOPinChanged() override;
  // Ends this process's login, then reads the public volume's header again
  // under the token lock.
  CK_RV OnUserPinChanged() override;
  // Detaches the storage and attaches it afresh under the token lock, drops
  // sessions and login, and reads the token information, mechanisms and PIN
  // lengths again.
  CK_RV OnTokenInitialized() override;

 private:
  enum class PendingLoss { kNone, kUnload, kRemove };

  // Ends the login in memory: nobody logged in, both cached PINs wiped.
  void ForgetLogin();
  // Reads the public volume's header, allocation table and directory again;
  // false at the first part that cannot be read.
  bool ReloadPublicVolume();

  uint32_t m_ulSlotID;
  CSlotRegistry* m_pRegistry;
  CHandleSource* m_pHandles;
  qvCCommander m_Commander;
  CPkcs11Mutex m_Mutex;
  std::unique_ptr<CCryptToken> m_pToken;
  CObjectTable m_Objects;  // destroyed after the sessions, before the token
  std::atomic<bool> m_bTokenPresent{false};
  std::atomic<bool> m_bSlotEvent{false};
  std::atomic<uint32_t> m_ulLoginState{LOGIN_STATE_NOBODY};
  mutable std::mutex m_SessionsMutex;  // the table itself, not the sessions
  std::map<CK_SESSION_HANDLE, std::unique_ptr<CP11Session>> m_Sessions;
  std::atomic<PendingLoss> m_PendingLoss{PendingLoss::kNone};
};
