// The slot that holds a token, as the daemon client (its notification
// receiver) and the token access object reach it. The session layer's CSlot
// implements it and hands itself down to the token access object it makes.
// The layers below the session layer reach a slot only through this and the
// slot registry (slot_registry.h), and include nothing of the layers above
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "daemon_protocol/obj_change_info.h"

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
  // Its in-process part alone (the channel's thread mutex): for work on what
  // this process holds of the slot that sends nothing to the token, so that
  // it never waits for another process's command. EndTransaction ends it.
  virtual void BeginInProcessTransaction() = 0;
  virtual void EndTransaction() = 0;

  // Who is logged in on the slot in this process.
  virtual bool IsSOLoggedIn() const = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // The token this process's holdings on the slot (its sessions, objects and
  // login) were taken on, as the token lock identifies it
  // (CCryptToken::LockToken): the binding (the change stamps' generation) it
  // was locked in since, and its serial number (CK_TOKEN_INFO's
  // serialNumber) once read.
  struct HeldTokenIdentity {
    uint64_t ullGeneration = 0;  // 0: not locked since the slot began to hold
    bool bSerialKnown = false;
    CK_CHAR serialNumber[16] = {};
  };
  // The identity of the token the slot holds anything of; null while it
  // holds nothing, which forgets the identity: the next holdings are taken
  // on whatever token is bound then.
  virtual HeldTokenIdentity* HeldToken() = 0;
  // The token bound anew is not shown to be the one the slot's holdings were
  // taken on: when the transaction ends the slot drops them all as a removal
  // does (never under a running call), takes the token as a new one and
  // raises the slot event.
  virtual void TakeAnotherTokenAtTransactionEnd() = 0;
  // Ends this process's login on the slot: the logged-in role's cached PIN is
  // forgotten and nobody is logged in. With bLockToken the token is then
  // locked, its PKI application selected and the lock released; without it
  // the caller holds the lock. A token found gone is dropped at the end of
  // the transaction.
  virtual CK_RV Logout(bool bLockToken) = 0;
  // The module can no longer take the card to hold the cached PIN of a role
  // (the SO's with bSO): the card refused it when it was presented again, a
  // command that sets that PIN failed without telling whether the card took
  // it, or another process changed it. That role's cached PIN is forgotten
  // and, when that role is logged in here, its login ends at once: nobody is
  // logged in and both cached PINs are wiped; the private objects, which the
  // running call may hold, leave when the transaction ends. Sends nothing.
  virtual void EndDoubtfulLogin(bool bSO) = 0;

  // Drops the login state and everything cached for the token once the
  // running transaction ends: a command found the token gone deep inside a
  // call whose objects must stay alive until it returns.
  virtual void UnloadAllAtTransactionEnd() = 0;

  // Announces a change that concerns only the slot (a PIN event) to the
  // other processes through the daemon.
  virtual CK_RV NotifyObjectChange(uint32_t ulCode) = 0;

  // Whether the token's change stamps bring the objects up to date at the
  // next token lock (CCryptToken::TracksChanges), so that another process's
  // object notice changes nothing here. Under either transaction.
  virtual bool ObjectsFollowChangeStamps() = 0;

  // What the notification receiver (notify_holder.h) applies to the slot,
  // each with the in-process part of the slot transaction held: none reads
  // the card, so no notice waits for another process's command. The object
  // notices without change stamps are the exception: they read the card
  // under the whole transaction.
  //
  // The token's access object, null while the slot holds none.
  virtual CCryptToken* GetToken() = 0;
  // A token came (bPresent) or went, as this process now takes it; bEvent
  // raises the slot event C_WaitForSlotEvent reports. An insertion attaches
  // the token; a removal drops everything the slot holds for it.
  virtual CK_RV UpdateTokenState(bool bPresent, bool bEvent) = 0;
  // A removal notice for the slot has come and waits for the slot
  // transaction (called without it); the removal itself follows as
  // UpdateTokenState(false, ...), which ends the note.
  virtual void NoteRemovalNotice() = 0;
  // Another process changed (or may have changed) the PIN of a role, the
  // SO's with bSO: its notice has just come in, on the IPC client's receive
  // thread, without the slot transaction. The note is taken, once, by the
  // next outermost token lock (TakePinChangeNotices) or by the handler below,
  // whichever comes first. The daemon delivers the notice before the reply
  // to any token lock taken after the changing process unlocked, so no PIN
  // of this process is presented to the card after the change before the
  // note is taken.
  virtual void NotePinChangeNotice(bool bSO) = 0;
  // Takes the PIN-change notes: each role noted ends its login here as
  // EndDoubtfulLogin does. Reads and sends nothing. Called with the slot
  // transaction held.
  virtual void TakePinChangeNotices() = 0;
  // Another process destroyed the token object the record names (its fields
  // checked by the receiver), or initialised the token (bWhole: every token
  // object is gone): the notice has just come in, on the IPC client's
  // receive thread, without the slot transaction. The destroying process has
  // the daemon relay it before it unlocks the token, as for a PIN change, so
  // the note is in before this process's next token lock is answered.
  virtual void NoteDestroyNotice(const OBJ_CHANGE_INFO& info) = 0;
  virtual void NoteInitialisationNotice() = 0;
  // Takes the destroy notes, before the lock's catch-up reads the volumes:
  // every object a note names leaves the table, so that its handle names
  // nothing from here on, whatever object later takes its files or key slot.
  // Reads and sends nothing. Called with the slot transaction and the token
  // lock held.
  virtual void TakeDestroyNotices() = 0;
  // The receiver's handlers of another process's SO PIN change and user PIN
  // change or initialisation: the notes not yet taken are taken.
  virtual CK_RV OnSOPinChanged() = 0;
  virtual CK_RV OnUserPinChanged() = 0;
  // Another process changed the idle timeout kept in the public volume's
  // header: the header is read again under the token lock.
  virtual CK_RV OnIdleTimeoutChanged() = 0;
  // Another process initialised the token: its storage is attached afresh
  // and everything the slot held for the old contents is dropped.
  virtual CK_RV OnTokenInitialized() = 0;
  // Another process created, changed or deleted the token object the record
  // names (its fields checked by the receiver: kind, ids and privacy in
  // range). Results are logged by the receiver and go nowhere else.
  virtual CK_RV OnCreateObject(const OBJ_CHANGE_INFO& info) = 0;
  virtual CK_RV OnModifyObject(const OBJ_CHANGE_INFO& info) = 0;
  virtual CK_RV OnDeleteObject(const OBJ_CHANGE_INFO& info) = 0;

  // The token lock has just been taken (not within another) and another
  // process changed a volume since this process last read it
  // (CCryptToken::TakeStaleVolumes): the slot brings what it holds of the
  // token up to date before the call goes on. The caller holds the slot
  // transaction and the token lock, and no volume is mounted. Failures are
  // the slot's to keep; nothing is returned.
  virtual void SyncObjectsWithToken() = 0;
  // The same lock, after any catch-up: the slot reads the token objects of
  // a visibility it holds a session (public) or a login (private) for but
  // has not read since they were dropped, as the opening or the login
  // would. Failures are the slot's to keep; nothing is returned.
  virtual void LoadObjectsDue() = 0;

  // Gives the container name of one object from its CKA_ID (pId, ulIdLen
  // bytes) in *pName; false when the object gets none. It may throw
  // std::bad_alloc.
  using ContainerNamer = std::function<bool(const uint8_t* pId, size_t ulIdLen, std::string* pName)>;
  // Names the default containers of a token that keeps no container
  // records: every token object this process holds for the slot (private
  // ones only while the user is logged in) that has a CKA_ID and a
  // CKA_CONTAINER_NAME gets the name nameOf gives for its identifier as its
  // CKA_CONTAINER_NAME, in memory only (nothing is written to the token).
  // The caller holds the slot transaction and the token lock with the public
  // volume mounted; the slot mounts the private volume for private objects
  // and leaves the public one mounted again. No session is opened or closed,
  // so no login ends. CKR_OK, or the first failure (an identifier that
  // cannot be read, a name that cannot be set, a volume that cannot be
  // mounted), which ends the walk.
  virtual CK_RV NameDefaultContainers(const ContainerNamer& nameOf) = 0;

 protected:
  ~CTokenOwner() = default;
};
