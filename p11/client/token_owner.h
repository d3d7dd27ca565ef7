// The slot that holds a token, as the module's client layer reaches it. The
// session layer's CSlot implements it and hands itself down to the token
// access object it makes. The client layer reaches a slot only through this
// and the slot registry (slot_registry.h), and includes nothing of the
// layers above it.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "obj_change_info.h"

class CCryptToken;
class qvCCommander;

class CTokenOwner {
 public:
  // The daemon slot id: also the PKCS#11 slot ID and the target of every
  // command sent for the slot.
  virtual uint32_t GetSlotID() const = 0;
  // The slot's own command channel, connected together with the slot; every
  // command for the slot's token and its real files travels on it.
  virtual qvCCommander* GetCommander() = 0;

  // The slot transaction: the channel's thread mutex, then the slot's process
  // mutex shared with every other process (see CScopedLockSlotHelper). Its
  // end first carries out a token loss noted during the transaction.
  virtual void BeginTransaction() = 0;
  virtual void EndTransaction() = 0;

  // Who is logged in on the slot in this process.
  virtual bool IsSOLoggedIn() const = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // Ends this process's login on the slot: the logged-in role's cached PIN is
  // forgotten and nobody is logged in. With bLockToken the token is then
  // locked, its PKI application selected and the lock released; without it
  // the caller holds the lock. A token found gone is dropped at the end of
  // the transaction.
  virtual CK_RV Logout(bool bLockToken) = 0;

  // Drops the login state and everything cached for the token once the
  // running transaction ends: a command found the token gone deep inside a
  // call whose objects must stay alive until it returns.
  virtual void UnloadAllAtTransactionEnd() = 0;

  // Announces a change that concerns only the slot (a PIN event) to the
  // other processes through the daemon.
  virtual CK_RV NotifyObjectChange(uint32_t ulCode) = 0;

  // What the notification receiver (notify_holder.h) applies to the slot,
  // each with the slot transaction held. The token's access object, null
  // while the slot holds none.
  virtual CCryptToken* GetToken() = 0;
  // A token came (bPresent) or went, as this process now takes it; bEvent
  // raises the slot event C_WaitForSlotEvent reports. An insertion attaches
  // the token; a removal drops everything the slot holds for it.
  virtual CK_RV UpdateTokenState(bool bPresent, bool bEvent) = 0;
  // Another process changed the SO PIN: the cached SO PIN is forgotten.
  virtual CK_RV OnSOPinChanged() = 0;
  // Another process changed or initialised the user PIN: this process's
  // login ends and the public volume's header (PIN state) is read again.
  virtual CK_RV OnUserPinChanged() = 0;
  // Another process initialised the token: its storage is attached afresh
  // and everything the slot held for the old contents is dropped.
  virtual CK_RV OnTokenInitialized() = 0;
  // Another process created, changed or deleted the token object the record
  // names: the slot's object table follows (see CSlot).
  virtual CK_RV OnCreateObject(const OBJ_CHANGE_INFO& info) = 0;
  virtual CK_RV OnModifyObject(const OBJ_CHANGE_INFO& info) = 0;
  virtual CK_RV OnDeleteObject(const OBJ_CHANGE_INFO& info) = 0;

 protected:
  ~CTokenOwner() = default;
};
