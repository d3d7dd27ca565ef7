#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "daemon_protocol/obj_change_info.h"
#include "p11/client/commander.h"
#include "p11/client/token_owner.h"
#include "p11/objects/object_sameness.h"
#include "p11/session/object_table.h"
#include "p11/session/p11_session.h"
#include "p11/session/pkcs11_mutex.h"
#include "qvp11/init_token_pri_param.h"

class CCallStages;
class CCryptToken;
class CHandleSource;
class CKeySlotIndex;
class CObjectBase;
class CRSAKeyObj;
class CSlotRegistry;
class CTokenObjectStorage;
class WipedBuffer;
struct ObjectKind;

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
  // The transaction's in-process part alone (the channel's thread mutex):
  // the other threads of this process wait, other processes do not. For work
  // on this process's sessions that never reaches the token (a digest), and
  // for the notices of other processes; EndTransaction ends it.
  void BeginInProcessTransaction() override { m_Commander.BeginInProcessTransaction(); }
  bool ObjectsFollowChangeStamps() override;
  // Ends the transaction after carrying out a login a doubtful PIN ended
  // (EndDoubtfulLogin) and a token loss noted during it. A token found gone
  // during the transaction, by a daemon reply
  // (qvCCommander::TokenGoneInTransaction) or by its removal notice
  // (IsRemovalNoticed), takes the sessions, objects and login with it
  // (UnloadAll) at the latest here, so that no later call finds them; unless
  // the transaction lost the daemon, which leaves nothing known of the token.
  void EndTransaction() override;

  // Token insertion or removal as this process sees it; nothing happens (and
  // no event is raised) when the slot already takes the token that way. An
  // insertion makes a new token object and reads nothing: its storage,
  // mechanisms and PIN lengths are read at its first token lock, by the
  // first call that needs the token (CCryptToken::AttachAtNextLock). A
  // removal drops everything the slot holds for the token. With bEvent the
  // slot event is raised. Needs only the in-process part of the
  // transaction; CKR_OK.
  CK_RV UpdateTokenState(bool bPresent, bool bEvent) override;
  // Readable without the transaction; a removal ends it.
  void NoteRemovalNotice() override { m_bRemovalNoticed = true; }
  bool IsRemovalNoticed() const { return m_bRemovalNoticed; }
  void NotePinChangeNotice(bool bSO) override { (bSO ? m_bSOPinNotice : m_bUserPinNotice) = true; }
  void TakePinChangeNotices() override;
  // Readable without the transaction: the receive thread notes, the next
  // outermost token lock takes (slot_object_changes.cpp).
  void NoteDestroyNotice(const OBJ_CHANGE_INFO& info) override;
  void NoteInitialisationNotice() override { m_bInitialisationNoticed = true; }
  void TakeDestroyNotices() override;
  // The identity of the token the slot's sessions, objects and login were
  // taken on (slot_held_token.cpp).
  HeldTokenIdentity* HeldToken() override;
  void TakeAnotherTokenAtTransactionEnd() override { m_PendingLoss = PendingLoss::kReplace; }
  // The token is gone (a command said so in the middle of a call): the slot
  // takes it as absent, with a slot event, when the transaction ends.
  void RemoveTokenAtTransactionEnd() { m_PendingLoss = PendingLoss::kRemove; }

  // The slot's information from the daemon, field by field into pInfo, whose
  // token-present flag then follows the slot's own byte after the daemon's
  // word was applied (a token this process missed is taken as present, with
  // an event, and read at its first lock). Sends the token nothing; needs
  // only the in-process part of the transaction. CKR_ARGUMENTS_BAD for a
  // null pInfo; the daemon's failure
  // (MapDaemonResult: CKR_DEVICE_ERROR without a reply); CKR_GENERAL_ERROR
  // for a reply that is not a whole record.
  CK_RV GetSlotInfo(CK_SLOT_INFO* pInfo);

  // The slot event: raised by token insertion and removal, taken (cleared)
  // by C_WaitForSlotEvent. Readable without the transaction.
  bool HasSlotEvent() const { return m_bSlotEvent; }
  // Clears the event; true when it was raised.
  bool TakeSlotEvent() { return m_bSlotEvent.exchange(false); }
  // Raises the event for a token this process cannot show, without reading
  // its card, to be the one it took before (a new daemon joined).
  void RaiseSlotEvent() { m_bSlotEvent = true; }

  // ------------------------------------------------------------- sessions
  // A new session: the token must be present (IsTokenPresent's code
  // otherwise); CKF_RW_SESSION in flags makes it read-write. A read-only one
  // is refused with CKR_SESSION_READ_WRITE_SO_EXISTS while the SO is logged
  // in with a read-write session open. CKR_GENERAL_ERROR when the handles
  // are used up.
  CK_RV CreateSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession);
  // C_OpenSession's work in the slot transaction: a new session
  // (CreateSession), then the token locked, its PKI application selected,
  // a logged-in user's PIN presented again and the public volume mounted
  // (CKR_TOKEN_NOT_RECOGNIZED when it cannot be, CKR_DEVICE_ERROR when the
  // card failed a read of the mount), all through the call's
  // stages, and the token's public objects read once they are needed (a
  // session opens when they cannot be read for bytes the module does not
  // take, not when the card failed a read of them: CKR_DEVICE_ERROR). A
  // session that cannot be used is closed again, unless the token is gone
  // (it takes every session with it as the transaction ends); *phSession
  // takes the handle on success.
  CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession, CCallStages& stages);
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
  // The same, with *pulDrops taken at the same moment: how many times the
  // slot has dropped all its sessions at once (UnloadAll: a removal, a token
  // initialised afresh). A session found at one count and missing at the
  // same count later was closed on its own (CloseSession).
  CP11Session* FindSession(CK_SESSION_HANDLE hSession, uint64_t* pulDrops) const;
  // State and flags of a session (slot id and device error are the caller's).
  CK_RV GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) const;
  // C_GetSessionInfo's work: the idle timeout applied first (its logout takes
  // the token lock), so the state reported is the one the next call meets;
  // then the whole of *pInfo, the slot's ID included.
  CK_RV DescribeSession(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo);
  CK_ULONG CountRWSessions() const;
  CK_ULONG CountROSessions() const;
  bool HasROSession() const { return CountROSessions() != 0; }

  // ---------------------------------------------------------------- login
  bool IsSOLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_SO; }
  bool IsUserLoggedIn() const override { return m_ulLoginState == LOGIN_STATE_USER; }
  void SetSOLoggedIn() { m_ulLoginState = LOGIN_STATE_SO; }
  // C_Login's work with the token locked and its PKI application selected:
  // CKR_PIN_LEN_RANGE for a PIN the token's rules refuse, then the token's
  // verdict on the PIN (the role's cached PIN forgotten on a refusal). A
  // login proved caches the PIN; a user's also reads the private objects:
  // the login stands when
  // some do not load, and is undone (Logout) with CKR_DEVICE_ERROR when the
  // card failed a read of them (PreLoadTokenObjects).
  CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  // C_Logout's work: CKR_USER_NOT_LOGGED_IN for a session nobody is logged
  // in to; otherwise the login ends (Logout with the token lock) and CKR_OK
  // is returned whatever the token answered.
  CK_RV EndLogin(CK_SESSION_HANDLE hSession);

  // ----------------------------------------------------------------- PINs
  // After their work the PIN functions keep the books: the PIN caches, the
  // PIN-state flags on the token's public volume (a PIN the token took whose
  // flags cannot be written answers CKR_DEVICE_ERROR and stays in force,
  // cached where the old one was), and the notification that tells the
  // other processes.
  // C_InitToken's work with the token locked: CKR_PIN_LEN_RANGE for an SO PIN
  // the token's rules refuse; the token proves the SO PIN and is formatted
  // afresh with the default user PIN and the label; everything the slot held
  // is forgotten and the other processes are told. When the zeroing of the
  // private volume's old contents did not complete, the token is made usable
  // all the same and CKR_DEVICE_ERROR answered (CKR_TOKEN_NOT_PRESENT when
  // the token is gone): a repeated C_InitToken zeroes again.
  CK_RV InitToken(const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen, const CK_UTF8CHAR (&label)[32]);
  // C_InitPIN's work with the token locked and its PKI application selected:
  // the cached SO PIN proved again, the user PIN set, cached and marked to be
  // changed.
  CK_RV InitUserPin(const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  // C_SetPIN's work with the token locked and its PKI application selected:
  // CKR_ARGUMENTS_BAD for a null PIN, CKR_PIN_LEN_RANGE for one the rules of
  // the role refuse; the SO logged in changes the SO PIN, anyone else the
  // user PIN (the token checks the old one). The new PIN is cached only for
  // the role logged in.
  CK_RV SetPin(const CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen, const CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen);

  // ------------------------------------------- token settings, containers
  // The token's label and idle timeout written with the token locked (the
  // idle timeout with its PKI application selected), and the other
  // processes told. An idle timeout that cannot be written is
  // CKR_FUNCTION_FAILED.
  CK_RV SetTokenLabel(const CK_UTF8CHAR (&label)[32]);
  CK_RV SetIdleTimeout(uint8_t ucMinutes);
  // The token's containers (CCryptToken::ListContainers), with the token
  // locked and its PKI application selected. A token without container
  // records names a default container after each token object the slot
  // holds, so the slot is to hold every one this process may see first: the
  // public objects, and the private ones while the user is logged in. A load
  // that fails is logged, and the listing names what is held.
  CK_RV ListContainers(char* pBuffer, CK_ULONG* pulLength);
  void SetUserLoggedIn() { m_ulLoginState = LOGIN_STATE_USER; }
  // Nobody is logged in afterwards and both cached PINs are wiped; a user's
  // logout deletes every private object of the object table (the private
  // token objects are read again at the next login). With
  // bLockToken the token is then locked, its PKI application selected and
  // the lock released; without it the caller holds the lock. A token found
  // gone is taken as absent (with an event) when the transaction ends and
  // CKR_TOKEN_NOT_PRESENT returned. A slot without a token object only
  // forgets the login (CKR_OK).
  CK_RV Logout(bool bLockToken) override;
  // The card may not hold the cached PIN of a role: it is wiped, and when
  // that role is logged in its login ends now, as Logout ends it, a user's
  // private objects leaving the table when the transaction ends
  // (EndTransaction).
  void EndDoubtfulLogin(bool bSO) override;
  // Drops every session and every object and forgets the container map; both
  // visibilities of token objects are to be read again; nobody is logged in
  // and both cached PINs are wiped.
  void UnloadAll();
  void UnloadAllAtTransactionEnd() override;

  // -------------------------------------------------------------- objects
  // The objects of this slot (slot_objects.cpp): token objects read from the
  // token or created here, and session objects. Every object leaves the
  // table through the slot, which first ends every operation of every
  // session that holds it (CP11Session::EndOperationsOn). Unless said
  // otherwise the caller holds the transaction and the token lock with the
  // PKI application selected (no volume mounted), and the calls leave no
  // volume mounted.
  //
  // The table itself, for what walks it (searches) and for tests that place
  // objects in it directly.
  CObjectTable& Objects() { return m_Objects; }
  // The storage the objects of the attached token live in; null without a
  // token object.
  CTokenObjectStorage* GetObjectStorage() const { return m_pStorage.get(); }
  // Whether the token objects of that visibility are in the table.
  bool AreTokenObjectsLoaded(bool bPrivate) const { return bPrivate ? !m_bPrivateReload : !m_bPublicReload; }

  // Reads the token objects of one visibility into the table, once until
  // they are dropped again (user logout for the private ones, UnloadAll for
  // both): the RSA keys named in the volume's key-slot index (on a token that
  // keeps RSA keys in key slots), then every object index file. Objects that
  // do not load are skipped; one already in the table (same first file id or
  // key slot, same privacy) is kept and not read twice. The new objects
  // belong to hSession. Then, in the same token lock, what no object owns on
  // the volume is collected (LooksUnowned, ReadOwnersFromCard,
  // CollectUnownedStorage), decided from the card, unless an index file does
  // not load or a chain does not walk, and for the private objects the
  // private halves of key slots no private key names
  // (CollectUnnamedPrivateHalves). Codes: the re-proof's for a private load
  // whose cached user PIN is not proved (CCryptToken::ReVerifyUPin);
  // CKR_DEVICE_ERROR when the card failed a read of the load (a mount, the
  // key-slot index, a record, an index file or a part an object loads with:
  // CCryptToken::FailedCommands), which skips nothing as not loading;
  // CKR_TOKEN_NOT_RECOGNIZED when the volume does not mount otherwise;
  // CKR_GENERAL_ERROR when the key-slot index or the file list cannot be
  // read, or the table takes no more objects. A failed load
  // takes out what it put in, collects nothing and leaves the visibility to
  // load again.
  CK_RV PreLoadTokenObjects(CK_SESSION_HANDLE hSession, bool bPrivate);

  // Puts a newly made object (InitObject and its template applied, attached
  // to the slot's storage) into the table under a new handle. Its place is
  // fixed first from its CKA_TOKEN and CKA_PRIVATE as they stand
  // (CObjectBase::PlaceAsMade); a token object is saved to that volume first and the other processes are told once it
  // is. The object is the slot's from here on; on any
  // failure it is deleted and nothing stays in the table. Codes, each before
  // anything changes: CKR_SESSION_HANDLE_INVALID for a session not of this
  // slot; CKR_USER_NOT_LOGGED_IN for a private object while the user is not
  // logged in; CKR_SESSION_READ_ONLY for a token object from a read-only
  // session; for a private token object the re-proof's code when the cached
  // user PIN is not proved (CCryptToken::ReVerifyUPin). Then
  // the mount's or the save's code (SaveObject); a failed unmount after the
  // save is only logged, and a save whose commit is unknown has the volume
  // read again at the next token lock (ChangeFailed). CKR_GENERAL_ERROR when
  // the table takes no more objects.
  CK_RV AddNewObjToList(CK_SESSION_HANDLE hSession, std::unique_ptr<CObjectBase> pObject,
                        CK_OBJECT_HANDLE* phObject);
  // Puts an object into the table without writing anything; one not placed
  // yet takes its place from its flags as they stand (PlaceAsMade).
  // CKR_GENERAL_ERROR (the object deleted) when the table takes no more.
  CK_RV AddObjToCache(std::unique_ptr<CObjectBase> pObject, CK_OBJECT_HANDLE* phObject);
  // The object of that handle; null for none.
  CObjectBase* FindObject(CK_OBJECT_HANDLE hObject) const { return m_Objects.Find(hObject); }
  // The object of that handle as the application may use it: null for none,
  // and for a private object while no user is logged in. A login that ended
  // in the middle of a call (EndDoubtfulLogin) leaves its private objects in
  // the table until the transaction ends; to the call's own look-ups they
  // are gone already, as after C_Logout.
  CObjectBase* ObjectForApplication(CK_OBJECT_HANDLE hObject) const;

  // C_GetAttributeValue on an object of the table. Every entry is answered:
  // its value's length with a null pValue, else the value (32-bit-valued
  // types as a CK_ULONG); CK_UNAVAILABLE_INFORMATION in ulValueLen for a
  // type the object lacks (CKR_ATTRIBUTE_TYPE_INVALID), a buffer too short
  // (CKR_BUFFER_TOO_SMALL), a part that cannot be read
  // (CKR_FUNCTION_FAILED) and, with bForApplication, a secret of a key that
  // is sensitive or not extractable, or whose flags cannot be read
  // (CKR_ATTRIBUTE_SENSITIVE); the first of these codes is returned. A part
  // read the card failed (CCryptToken::FailedCommands) answers
  // CKR_DEVICE_ERROR at once, the entries after it not answered, and leaves
  // the part to be read at its next use. Before any entry: CKR_ARGUMENTS_BAD for a null
  // template with entries; CKR_OBJECT_HANDLE_INVALID for an unknown object,
  // and with bForApplication for a private one while the user is not logged
  // in; CKR_SESSION_HANDLE_INVALID for a session not of this slot; the PIN's
  // or the mount's code when a part must be read from the token.
  CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                          CK_ULONG ulCount, bool bForApplication);
  // C_SetAttributeValue: the object's change rules (CObjectBase::
  // SetObjectAttrs), then for a token object the save, after which the other processes are told whatever the save gave. Codes
  // before anything changes: CKR_ARGUMENTS_BAD for a null template with
  // entries, an entry with a null value and a length, or an empty
  // CKA_SENSITIVE or CKA_EXTRACTABLE; CKR_OBJECT_HANDLE_INVALID;
  // CKR_SESSION_HANDLE_INVALID; CKR_ATTRIBUTE_READ_ONLY for CKA_CLASS,
  // CKA_TOKEN, CKA_PRIVATE or CKA_KEY_TYPE; CKR_USER_NOT_LOGGED_IN for a
  // private object while the user is not logged in; CKR_SESSION_READ_ONLY
  // for a token object from a read-only session. Then the mount's, the
  // look at the card's (DropStaleObject), the rules' (CKR_DEVICE_ERROR where
  // the card failed a read of a part they need) or the save's code; a
  // failed unmount after the save is only
  // logged. After a failed save the object holds what the token holds (the
  // parts not written are read again), and a save whose commit is unknown
  // has the volume read again at the next token lock (ChangeFailed).
  CK_RV SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG ulCount);
  // C_DestroyObject. A token object's files are deleted and its container
  // reference released (the container goes with its last reference); once
  // the files are gone the object leaves the table and the other processes
  // are told (an X.509 certificate's deletion is announced too), whatever
  // happens after. Codes: CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID,
  // CKR_USER_NOT_LOGGED_IN for a private object while the user is not logged
  // in, CKR_SESSION_READ_ONLY for a token object from a read-only session,
  // the mount's code, the look at the card's (DropStaleObject),
  // CKR_DEVICE_ERROR with nothing deleted when the card failed a read of the
  // parts that name the object's container or certificate type, the
  // deletion's code when it failed (CObjectBase::DeleteObjectFiles; where
  // its commit is unknown the next token lock reads the volume again:
  // ChangeFailed); CKR_OK once it is gone, whatever fails after. A failed
  // deletion ends the object only as far as the card shows: one that
  // changed nothing, or that the card reads back as listed, stays here and
  // is told to nobody; one the card reads back as unlisted leaves the table
  // and is told to the other processes; one the card cannot be read back
  // for (ListingOnCard) is told to them, and stays here until the volume
  // is read again.
  CK_RV DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
  // Tells the other processes that the object the record names is destroyed
  // and waits until the daemon has passed it on (qvCCommander::RelayNotify);
  // one it does not confirm is logged.
  void RelayDestroy(const OBJ_CHANGE_INFO& info);
  // The same for the token's initialisation (whole, or begun and cut short):
  // every token object is gone.
  void RelayInitialisation();
  // Either relay: the notice, with the record when there is one.
  void RelayNotice(uint32_t ulCode, const OBJ_CHANGE_INFO* pInfo);

  // ------------------------------------------------ other processes' news
  // Tells the other processes of a change (slot_object_changes.cpp): with an
  // object, the record naming it (ChangeInfoOf) follows the slot id. Nothing
  // waits for the daemon; a notification that cannot be sent is lost.
  CK_RV NotifyObjectChange(uint32_t ulCode) override;
  CK_RV NotifyObjectChange(uint32_t ulCode, CObjectBase& object);
  // The record of a token object: kind 1 with its key slot and record file
  // for an RSA key of a token that keeps RSA keys in key slots, else kind 0
  // with its index file id; all zero for such an RSA key whose class cannot
  // be read.
  OBJ_CHANGE_INFO ChangeInfoOf(CObjectBase& object);
  // The first token object of the table (handle order) the record names, by
  // key slot or first file id, and privacy; false for none (and for an RSA
  // key whose class cannot be read, which ends the search).
  bool FindObjectByChangeInfo(const OBJ_CHANGE_INFO& info, CK_OBJECT_HANDLE* phObject);
  // The handlers of the object notifications, under the transaction; each
  // takes the token lock itself. A record that is not well formed (kind 0 or
  // 1, privacy 0 or 1, a key slot up to 8 and file ids 2 to 255 as the kind
  // has them) is CKR_ARGUMENTS_BAD; a slot without a token object answers
  // CKR_TOKEN_NOT_PRESENT. A record is a hint, checked against the token:
  // for a visibility whose objects this process does not hold (not loaded
  // yet, or private while the user is not logged in here) it only marks the
  // volume to be read again at its next mount. When the daemon sends change
  // stamps, the record changes nothing and nothing is sent: the next token
  // lock brings the objects up to date. Otherwise the volumes are read afresh and
  // the object the record names is brought up to date with the token
  // (ReconcileIndexFile, ReconcileKeySlot): whatever the kind of record, an
  // object leaves the table only when the token no longer holds it, one the
  // token holds is kept (and read again on next use) or read into the table.
  // CKR_OK, or the failure of the lock or the reads.
  CK_RV OnCreateObject(const OBJ_CHANGE_INFO& info) override;
  CK_RV OnModifyObject(const OBJ_CHANGE_INFO& info) override;
  CK_RV OnDeleteObject(const OBJ_CHANGE_INFO& info) override;
  // Brings the objects of every volume the token marks stale up to date
  // (slot_object_reconciliation.cpp), under the token lock just taken: the
  // PKI application selected, each volume read afresh and reconciled
  // (ReconcileVolume); a volume whose objects this process does not hold is
  // only read again at its next mount. One that cannot be reconciled stays
  // marked for the next lock.
  void SyncObjectsWithToken() override;
  // Reads the token objects of a visibility this process holds a session
  // (public) or the user's login (private) for, and that are due: dropped
  // while held (another process initialised the token, a catch-up read it
  // afresh), or changed by another process while not in the table (a load
  // that failed). It loads as the opening or the login does. A load the
  // card fails stays due and marks the volume stale, so this call's search
  // answers the device error. One that fails on bytes the module cannot use
  // is what a fresh process meets too: it is due again once another process
  // changes the volume, and read at the next opening or login.
  void LoadObjectsDue() override;
  // Each answers CKR_TOKEN_NOT_PRESENT, changing nothing, on a slot without
  // a token object. Neither reads the token: the PIN flags are read afresh
  // with the token information.
  CK_RV OnSOPinChanged() override;
  CK_RV OnUserPinChanged() override;
  // The public volume's header is read again at the next token lock
  // (CCryptToken::ReadHeaderAtNextLock).
  CK_RV OnIdleTimeoutChanged() override;
  // Drops sessions, login and objects and the token's storage; the storage,
  // mechanisms and PIN lengths are read again at the next token lock.
  CK_RV OnTokenInitialized() override;
  // This process's own initialisation of the private area: the storage
  // detached and attached afresh under the token lock, sessions and login
  // dropped, and the token information, mechanisms and PIN lengths read
  // again.
  CK_RV AttachFormattedToken();

  // ------------------------------------------------------- key containers
  CK_RV NameDefaultContainers(const ContainerNamer& nameOf) override;

  // --------------------------------------------------- token's private area
  // Has the daemon format the token's private area (and, for a mode above 1,
  // create its PKI application) from the caller's record, under the slot
  // transaction without the token lock. CKR_ARGUMENTS_BAD, sending nothing,
  // for a null record, a null block with a non-zero length, a token name
  // over 32 bytes or a request over the IPC message limit;
  // CKR_GENERAL_ERROR when the daemon refuses or cannot be asked. The token
  // id is the packed date word of now, four random bytes and zeros. The
  // request, which holds both PINs, is wiped. After a success this process
  // drops its sessions, objects and login, attaches the fresh storage again
  // (so nothing cached of the old one is written over the new format) and
  // tells the other processes (NOTIFY_TOKEN_INITIALIZED); the result is
  // CKR_OK even if the re-attach fails (logged: the slot then holds no
  // storage until the token is initialised or inserted again).
  CK_RV InitTokenPrivate(const INIT_TOKEN_PRI_PARAM* pParam);

 private:
  // What the end of the transaction does with a token loss noted during it:
  // kUnload drops the holdings, kReplace drops them and takes the token as a
  // new one (TakeTokenAnew), kRemove takes it as absent.
  enum class PendingLoss { kNone, kUnload, kReplace, kRemove };

  // Drops the holdings and the token object, and makes a new one for the
  // token bound now, attached at its next lock; raises the slot event.
  void TakeTokenAnew();

  // Ends the login in memory: nobody logged in, both cached PINs wiped.
  void ForgetLogin();
  // Reads the public volume's header, allocation table and directory again;
  // false at the first part that cannot be read.
  bool ReloadPublicVolume();
  // Mounts the volume and reads its header, table and directory again;
  // CKR_TOKEN_NOT_RECOGNIZED when it does not mount, CKR_FUNCTION_FAILED when
  // a part cannot be read (each logged).
  CK_RV MountAfresh(bool bPrivate);
  // Runs work with the token locked and its PKI application selected, then
  // unlocks; CKR_TOKEN_NOT_RECOGNIZED (logged) when either step fails.
  CK_RV WithTokenLockedAndBound(const std::function<CK_RV()>& work);
  // Mounts the volume of an object's privacy; a failure is logged, leaves
  // no volume mounted and is returned.
  CK_RV MountObjectVolume(bool bPrivate);
  // Unmounts the volume after an object was written or deleted; a failure
  // is logged only, the change having reached the card already.
  void UnmountAfterChange();
  // A change of the volume of that privacy failed with rv: where its commit
  // is unknown (IsCommitUnknown) the volume is marked stale, so that the
  // next token lock brings the table up to date with the token, as after
  // another process's change (this process counts its own writes, so
  // nothing else would). Returns rv.
  CK_RV ChangeFailed(bool bPrivate, CK_RV rv);
  // A write found the object gone from the token (TakeObjectFromCard): the
  // volume is unmounted, the object leaves the table and
  // CKR_OBJECT_HANDLE_INVALID is returned; unless the look lost the daemon
  // (qvCCommander::DaemonLostInTransaction) or the card failed one of its
  // commands (FailedCommands above ulFailedBefore, its count as the look
  // began), which leaves the object, marks its volume (of that privacy)
  // stale and answers CKR_DEVICE_ERROR.
  CK_RV DropStaleObject(CK_OBJECT_HANDLE hObject, bool bPrivate, uint32_t ulFailedBefore);
  // Gives one token object the default container nameOf names after its
  // CKA_ID; the volume the object lives on is mounted.
  static CK_RV NameDefaultContainer(CObjectBase& object, const ContainerNamer& nameOf);

  // The object leaves the table: every session first ends what holds it.
  void EndOperationsOn(const CObjectBase* pObject);
  void RemoveObject(CK_OBJECT_HANDLE hObject);
  void RemoveObjectsIf(const std::function<bool(CObjectBase&)>& pick);
  // Whether the token keeps RSA keys in its key slots.
  bool HasKeySlots() const;
  // The object as the RSA key of a key slot, when it is one: exactly of the
  // RSA class, with bKeySlots (HasKeySlots); else null.
  static CRSAKeyObj* AsKeySlotKey(CObjectBase& object, bool bKeySlots);
  // The on-token RSA key of key slot ucKID on the mounted volume of that
  // privacy, read from its record ucFileId; null when it does not load.
  std::unique_ptr<CObjectBase> LoadKeySlotObject(uint8_t ucKID, uint8_t ucFileId, bool bPrivate, CK_RV* pRv);
  // PreLoadTokenObjects with the volume mounted: the objects it puts into
  // the table are listed in *pAdded.
  CK_RV LoadVolumeObjects(CK_SESSION_HANDLE hSession, bool bPrivate, std::vector<CK_OBJECT_HANDLE>* pAdded);
  // The common start of the object notification handlers (under the token
  // lock): the public volume and the container map read afresh, and for a
  // private record the PIN proved again and the private volume read afresh.
  CK_RV ReadVolumesAfresh(bool bPrivate);
  // The object handlers' frame: record check, deferral, lock, and the record
  // checked against the token when the lock did not bring the objects up to
  // date already.
  CK_RV OnObjectChange(const OBJ_CHANGE_INFO& info);

  // Bringing the table up to date with the mounted volume of one visibility
  // (slot_object_reconciliation.cpp). Whatever the table holds of that
  // visibility is compared with what the token holds, and only what differs
  // changes (a read that lost the daemon, or that the card failed, stops it
  // with CKR_DEVICE_ERROR before it changes anything for what it read, and
  // the volume stays to be brought up to date): an object whose index file is gone or holds another object
  // (other part-0 rows or other part files) leaves the table; one the token
  // still holds keeps its handle, with every part but part 0 to be read
  // again on its next use; an index file no object of the table stands for
  // is read into it (one that does not load is skipped, as at the first
  // load). At most one object stays for an index file or a key slot.
  CK_RV ReconcileVolume(bool bPrivate);
  // Whether the table follows the volume of that visibility: its objects
  // were read, or a load failed on bytes it could not use and the table
  // holds what this process made on the volume since.
  bool FollowsVolume(bool bPrivate);
  CK_RV ReconcileIndexFile(uint8_t ucFileId, bool bPrivate);
  // The contents of the object index file ucFileId of the mounted volume;
  // empty when the held directory has no index file of that id, or one of
  // size 0 (a creation cut short). CKR_GENERAL_ERROR when no volume is
  // mounted or the file cannot be opened or read: that is never taken for
  // an empty file.
  CK_RV ReadIndexFile(uint8_t ucFileId, WipedBuffer* pIndex);
  // The RSA key of key slot ucKID on a token that keeps RSA keys in key
  // slots: kept (and read again) while the volume's key-slot index still
  // names its record file, else dropped; a key the index names and the table
  // lacks is read into it. ucRecord is the index's record file, 0 for none.
  CK_RV ReconcileKeySlot(uint8_t ucKID, uint8_t ucRecord, bool bPrivate);
  // Inside a card change, with the volume the object was placed on mounted:
  // the object takes what the card holds for it there, read now from the
  // card, never from the daemon's cache that the table may have been filled
  // from (any local user can write it): a key in a key slot the record its
  // slot's entry names, any other object its index file, as an object of
  // its own kind and class, with its part ids and parts, and its place
  // kept; a record or index file that does not load changes nothing the
  // object holds. False when the card holds no such object there (a handle
  // another process made stale, or an object of another kind, class or
  // identity now: CompareOnCard), or failed to tell: a change then writes
  // over or deletes nothing. Writes and deletions of an
  // object call it first, so they plan from the card's files alone.
  bool TakeObjectFromCard(CObjectBase& object);
  // TakeObjectFromCard's reading: the object as the card holds it, before
  // it takes the card's identity.
  bool ReadObjectFromCard(CObjectBase& object);
  // Whether the card failed a command since FailedCommands() was
  // ulFailedBefore, or a request of the running transaction got no reply or
  // found the token gone: what was read since tells nothing.
  bool CardFailedSince(uint32_t ulFailedBefore) const;
  // A token object read from the card takes its identity before it enters
  // the table (CObjectBase::TakeIdentity). False only where the card failed
  // a read of it or gave no reply: the load then fails as for such a read.
  // One whose attributes do not decode keeps none, and is taken as it is.
  bool IdentifyLoaded(CObjectBase& object);
  // Whether what the card holds in the held object's place (read into
  // onCard, or into the object itself, its parts read again) is that
  // object (CObjectBase::CompareIdentityWith): kUnread only when the card
  // failed a read or gave no reply; an identity whose bytes do not decode
  // tells nothing against the object (kSame). For a change (bForChange,
  // inside a card change) an identity this process read through the
  // daemon's file cache tells nothing either: the cache decides no write.
  ObjectSameness CompareOnCard(CObjectBase& object, CObjectBase& onCard, bool bForChange);
  // Whether the card lists the object as it was read, after a change of its
  // volume (of that privacy) that may have ended it: its index file
  // holding its index, or its key slot's entry naming its record, read
  // from the card afresh. kUnknown when the read fails or gets no reply.
  enum class Listing { kListed, kGone, kUnknown };
  Listing ListingOnCard(CObjectBase& object, bool bPrivate);
  // Mounts one stale volume (for the private one the user's PIN is proved
  // again first), reads the container map again for the public one, and
  // reconciles it.
  CK_RV CatchUpWithVolume(bool bPrivate);
  // LoadObjectsDue for one visibility; false when the card failed it.
  bool LoadDue(bool bPrivate);
  // Builds the object whose index file ucFileId on the mounted volume of
  // that privacy holds these contents, attached to the slot's storage: its
  // class from the file's class word, a key's type from the first word of
  // its part-2 file. It is placed on that volume (CObjectBase::
  // PlaceOnVolume): a token object, private as the volume is, whatever its
  // files say. CKR_GENERAL_ERROR for a file shorter than its class word, an
  // unknown class or key type, an id list too short for the class, a part-2
  // file shorter than its key type, or a class loader that refuses the
  // files (logged); CKR_TOKEN_NOT_PRESENT without a token object.
  CK_RV LoadObjectFromIndex(uint8_t ucFileId, bool bPrivate, const WipedBuffer& index,
                            std::unique_ptr<CObjectBase>* ppObject);
  // The kind LoadObjectFromIndex builds for that index file; the same codes.
  CK_RV KindOfIndex(uint8_t ucFileId, const WipedBuffer& index, const ObjectKind** ppKind);

  // What no token object owns on the mounted volume of one visibility
  // (slot_unowned_storage.cpp), learnt while its objects are loaded. Every
  // creation names its files within one token lock (AddNewObjToList, a key
  // pair's generation under one CInnerTokenLock), and the loading runs
  // within one too, so no file of a creation under way is ever taken.
  //
  // The load reads the directory and the whole files of the public volume
  // through the daemon's cache, which any client of the daemon can write:
  // what it learns there only tells whether something looks unowned. Only
  // then is the volume read again from the card, and the card alone decides
  // what is deleted or freed.
  struct VolumeOwners {
    // Every index file was read and its object built, or is held already.
    bool bUnderstood = true;
    // The file ids the index files read list after their part-0 rows.
    std::bitset<256> listed;
    // Objects the table held already for index files not read now: their
    // files are listed only when something looks unowned.
    std::vector<CObjectBase*> held;
    // Index files that hold nothing: a creation cut short before its index
    // file was written.
    std::vector<uint8_t> emptyIndexFiles;
  };
  using LoadedObjects = std::vector<std::unique_ptr<CObjectBase>>;
  // The index-file part of a load, from the mounted volume's held directory:
  // each index file not read yet (one the table holds an object for goes to
  // owners.held) read and its object built into *pObjects. An index file
  // that cannot be read or does not load makes owners not understood.
  // CKR_GENERAL_ERROR when the files cannot be listed; CKR_DEVICE_ERROR when
  // the card failed a read of an index file or of its object.
  CK_RV ReadIndexedObjects(bool bPrivate, LoadedObjects* pObjects, VolumeOwners* pOwners);
  // Whether what the load learnt shows anything to collect: an empty index
  // file, a part file no index file lists (the held objects' index files
  // read for it) or a cluster no chain reaches. False when an index file was
  // not understood or a chain does not walk: nothing would be collected.
  bool LooksUnowned(VolumeOwners& owners);
  // Once LooksUnowned, what the collection decides from: header, allocation
  // table and directory read again from the card (CFAT8Volume::ReloadFromCard,
  // which replaces the held directory and the cache's), then, with whole
  // files read past the cache, the index files read and their objects built
  // again into *pObjects, in place of those read through the cache, and
  // into *pOwners, with the files of the held objects. False, and nothing is
  // to be collected, when the card cannot be read, an index file cannot be
  // read or does not load, a chain of the volume does not walk, or a held
  // object's index file no longer stands for it (each logged).
  bool ReadOwnersFromCard(bool bPrivate, LoadedObjects* pObjects, VolumeOwners* pOwners);
  // Deletes the empty index files and the part files (FAT8 attribute 1) no
  // index file lists (the volume zeroes their clusters on the private
  // volume), then frees (and there zeroes) the clusters no chain reaches
  // (CFAT8Volume::FreeUnreachedClusters), as ReadOwnersFromCard found them;
  // the first failure ends the collection (logged). Plain files and
  // container records are never touched.
  void CollectUnownedStorage(const VolumeOwners& owners);
  // The part files of the mounted volume that owners do not list.
  std::vector<uint8_t> UnlistedPartFiles(const VolumeOwners& owners) const;
  // Reads the index files of the held objects into owners.listed; false
  // when one cannot be read or no longer stands for its object.
  bool ListFilesOfHeldObjects(VolumeOwners& owners);

  // The private halves of key slots that no private key names
  // (slot_key_slot_collection.cpp, unnamed_private_halves.h), at the load
  // of the private objects on a token that keeps RSA keys in key slots,
  // with the private volume mounted and its key-slot index as the load read
  // it. Only when that volume holds a plain file its index does not name,
  // and everything of it loaded (bUnderstood): both volumes' key-slot
  // indexes are read again from the card and every record they name loaded,
  // in this token lock; then the private half of every slot that the
  // card's private index does not name is overwritten
  // (CRSAKeyObj::OverwritePrivateHalf, a slot without a public half too),
  // the public index's entry aside, and once every one of them landed those
  // plain files are deleted. An index or a record that does not load
  // overwrites nothing; a token gone ends it (each logged). Reads and
  // writes nothing when there is no such file.
  void CollectUnnamedPrivateHalves(const CKeySlotIndex& loaded, bool bUnderstood);
  // The plain files of the mounted volume that its key-slot index does not
  // name, the index itself aside.
  std::vector<uint8_t> UnnamedPlainFiles(const CKeySlotIndex& index) const;
  // Reads the key-slot index of one volume, mounted for it, and loads the
  // record of every slot it names; false when the index or one record does
  // not load.
  bool ReadKeySlotNames(bool bPrivate, CKeySlotIndex* pIndex);

  uint32_t m_ulSlotID;
  CSlotRegistry* m_pRegistry;
  CHandleSource* m_pHandles;
  qvCCommander m_Commander;
  CPkcs11Mutex m_Mutex;
  std::unique_ptr<CCryptToken> m_pToken;
  std::unique_ptr<CTokenObjectStorage> m_pStorage;  // over m_pToken, for its objects
  CObjectTable m_Objects;  // destroyed after the sessions, before the storage and the token
  // The token objects of a visibility must be read (they are not in the table).
  bool m_bPublicReload = true;
  bool m_bPrivateReload = true;
  // The token objects of a visibility (public, private) are to be read at
  // the next token lock that holds a session or login for them
  // (LoadObjectsDue).
  bool m_bLoadDue[2] = {false, false};
  // Whether this process holds a session (public) or the user's login
  // (private) for the objects of that visibility.
  bool HoldsVisibility(bool bPrivate) const;
  // Marks one visibility due when this process holds it; a process that
  // holds none reads it when it opens or logs in.
  void MarkLoadDue(bool bPrivate);
  // Marked, not in the table, and held.
  bool IsLoadDue(bool bPrivate) const;
  void MarkLoadsDue() {
    MarkLoadDue(false);
    MarkLoadDue(true);
  }
  std::atomic<bool> m_bTokenPresent{false};
  std::atomic<bool> m_bSlotEvent{false};
  std::atomic<bool> m_bRemovalNoticed{false};
  // Another process's PIN change noted, not yet taken (NotePinChangeNotice).
  std::atomic<bool> m_bUserPinNotice{false};
  std::atomic<bool> m_bSOPinNotice{false};
  std::atomic<uint32_t> m_ulLoginState{LOGIN_STATE_NOBODY};
  // The token the holdings were taken on; reset while the slot holds nothing.
  HeldTokenIdentity m_HeldToken;
  // Other processes' destroys, noted on the receive thread until the next
  // outermost token lock takes them: the index files of each visibility
  // (public 0, private 1), the key slots of each, and a whole
  // initialisation.
  struct DestroyNotes {
    std::bitset<256> indexFiles[2];
    std::bitset<16> keySlots[2];
  };
  std::mutex m_DestroyNotesMutex;
  DestroyNotes m_DestroyNotes;  // under m_DestroyNotesMutex
  std::atomic<bool> m_bInitialisationNoticed{false};
  mutable std::mutex m_SessionsMutex;  // the table itself, not the sessions
  std::map<CK_SESSION_HANDLE, std::unique_ptr<CP11Session>> m_Sessions;
  uint64_t m_ulSessionDrops = 0;  // under m_SessionsMutex
  std::atomic<PendingLoss> m_PendingLoss{PendingLoss::kNone};
  // A user's login ended in the middle of a call (EndDoubtfulLogin): the
  // private objects go when the transaction ends. Under the transaction.
  bool m_bDropPrivateObjects = false;
};
