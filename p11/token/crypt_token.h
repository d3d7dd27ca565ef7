// The module's access object for the one token present in a slot. Every token
// operation of the module goes through it, as daemon commands on the owning
// slot's command channel: the token lock, the PKI application, the token
// information, PINs and their cache, the mechanism list, the FAT8 storage on
// the token's two data files, key and cryptographic commands, and token
// initialisation.
//
// The object has no lock of its own: callers hold the slot transaction while
// they use it, and the daemon's token lock for token work, in this bracket:
//   slot transaction, LockToken, BoundsPKIEnviroment, work, UnlockToken, end.
// No volume stays mounted and no file stays open across a token lock.
//
// Results are PKCS#11 return codes (0 success) unless a method says else. A
// command that finds its slot gone from the slot registry returns
// CKR_GENERAL_ERROR without sending.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/token/idle_timeout.h"
#include "p11/token/mechanism_table.h"
#include "p11/token/pin_cache.h"
#include "p11/token/token_change_tracker.h"

class CCommandRequest;
class CFAT8File;
class CFAT8FileSystem;
class CFAT8Volume;
class CIOCommand;
class CSlotRegistry;
class WipedBuffer;
class CTokenOwner;
struct Fat8Rewrite;
class qvCCommander;

class CCryptToken {
 public:
  // The longest PIN the module accepts, whatever a token reports.
  static constexpr uint32_t MAX_PIN_LEN_LIMIT = 1024;
  // Key slots of the token's block ciphers.
  static constexpr uint8_t SSF33_KEY_INDEX = 10;
  static constexpr uint8_t SCB2_KEY_INDEX = 11;

  // The token of the slot pOwner, whose commands find their channel through
  // pSlots; both outlive the object. Sends nothing to the token.
  CCryptToken(CTokenOwner* pOwner, CSlotRegistry* pSlots);
  virtual ~CCryptToken();
  CCryptToken(const CCryptToken&) = delete;
  CCryptToken& operator=(const CCryptToken&) = delete;

  CTokenOwner* GetSlotPtr() const { return m_pOwner; }

  // ------------------------------------------------------------ results
  // The codes a command answers when the token has gone: CKR_DEVICE_REMOVED,
  // CKR_TOKEN_NOT_PRESENT and CKR_TOKEN_NOT_RECOGNIZED.
  static bool IsTokenGone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED;
  }
  // For a code of the token gone (IsTokenGone): forgets both cached PINs at
  // once and has the slot drop its sessions and objects when its transaction
  // ends (never under a running call). Returns rv unchanged.
  CK_RV CheckCmdResult(CK_RV rv);
  // The commands sent to the token so far that failed at the card or the
  // daemon: the failed exchanges of both real files (FailedFileExchanges)
  // and the other commands answered CKR_DEVICE_ERROR (the card failed them,
  // or no reply came), but for those the lock's catch-up with other
  // processes' changes met: it absorbs them (the volume is read again at
  // the next lock), and no answer turns on them. A read or a change that
  // fails while this grows met such a failure; one that fails without it
  // met bytes the module does not take, or a limit of its own.
  uint32_t FailedCommands() const;
  // What a read or a change begun with FailedCommands() at ulFailedBefore,
  // that failed, answers: CKR_DEVICE_ERROR when a command failed at the card
  // or the daemon since, else otherwise (a file format the module does not
  // take, a change refused on the host). A token found gone is the caller's
  // frame's to answer.
  CK_RV ReadFailure(uint32_t ulFailedBefore, CK_RV otherwise) const {
    return FailedCommands() != ulFailedBefore ? CK_RV{CKR_DEVICE_ERROR} : otherwise;
  }

  // ------------------------------------------------- lock and information
  // Takes the daemon's token lock, learns from its reply what other
  // processes changed since (TakeChangeStamp) and applies the idle timeout;
  // when the lock is not taken within another, the owning slot brings its
  // objects up to date where a volume is stale (SyncObjectsWithToken) and
  // reads those it is due to read (LoadObjectsDue). The
  // lock command's result. A reply of another binding than the one the
  // slot's holdings (sessions, objects, login) were taken in is checked
  // first, before anything else goes to the token (IdentifyHeldToken):
  // unless the token's serial number is theirs, the lock is released, both
  // cached PINs are forgotten, the slot drops its holdings and takes the
  // token as a new one when the transaction ends
  // (CTokenOwner::TakeAnotherTokenAtTransactionEnd), and CKR_DEVICE_REMOVED
  // is returned. When the serial number's read loses the daemon, the lock is
  // released, the holdings stand and CKR_DEVICE_ERROR is returned; the next
  // lock checks again. A card that fails the read does not show the token
  // is the same: the holdings end. Before anything else goes to the token
  // under the outermost lock, the slot takes the notes of other processes'
  // PIN changes (CTokenOwner::TakePinChangeNotices), so that no PIN the card
  // may no longer hold is presented, and of their destroys
  // (CTokenOwner::TakeDestroyNotices), so that no handle follows another
  // object into the files of a destroyed one.
  CK_RV LockToken();
  // Unmounts the current volume, releases the token lock, learns from the
  // reply whether the token now holds exactly what this process wrote, and
  // stamps the activity time. When the unmount (the write-back) fails, the
  // volume's held state is dropped, the lock is still released and the
  // failure returned.
  CK_RV UnlockToken();

  // ------------------------------------------- other processes' changes
  // The volumes whose data file another process (or a command whose effect
  // this process cannot account for) changed since this process last read
  // them: each is read again at its next mount, and the slot's objects of
  // that visibility are to be brought up to date. Without change stamps
  // from the daemon, every lock marks both volumes for reading, as nothing
  // tells what changed, and leaves the objects to the notifications.
  struct StaleVolumes {
    bool bPublic = false;
    bool bPrivate = false;
  };
  // The volumes whose objects are to be brought up to date; the marks are
  // cleared.
  StaleVolumes TakeStaleVolumes();
  // Marks one volume again (bringing its objects up to date failed).
  void MarkVolumeStale(bool bPrivate);
  // Whether a volume is marked: after the token lock, its objects could not
  // be brought up to date.
  bool IsVolumeStale(bool bPrivate) const { return bPrivate ? m_Stale.bPrivate : m_Stale.bPublic; }
  // Whether the daemon's last lock or unlock reply carried a change stamp:
  // whatever another process changed before it is then known.
  bool TracksChanges() const { return m_Changes.KnownGeneration() != 0; }
  // Whether the token information held is what the card gives now, so that
  // nothing need be read for it: it was read in this binding, after a stamp
  // that carried the token state's counts, and since then no command that
  // may change the label, a PIN's state (VERIFY, a PIN set, an
  // initialisation, a direct or extra command) or either data file (the PIN
  // flags kept in the public volume's header, the memory figures) went to
  // the token, from this process or, as the stamps show, another; the login
  // that decides the private memory figures is the one it was read under,
  // and the storage has not been attached or released since. Any doubt (a
  // stamp without the counts: an older daemon, a restart, a new binding, a
  // failed exchange) reads the card. Reading per change, not per call, is
  // this module's own choice: the answer is what a fresh process reads at
  // the same moment.
  bool IsTokenInfoCurrent() const;
  // Rebuilds the token information from the token's properties and volumes;
  // ends with the public volume mounted. The manufacturer, model, serial
  // number and card-OS version are read once per token binding when the
  // daemon sends change stamps (they cannot change while the token stays in),
  // otherwise every time. A token without storage (never
  // initialised, or formatted by something else) is described from its
  // properties, with CKF_TOKEN_INITIALIZED clear and its memory unknown. A
  // property or volume read the card failed (or that got no reply) answers
  // CKR_DEVICE_ERROR, and the identity is read again next time.
  CK_RV RefreshTokenInfo();
  const CK_TOKEN_INFO* GetTokenInfo() const { return &m_TokenInfo; }
  // The serial number of the token bound now, as the token information gives
  // it, from the identity read once per binding (read here when it is not
  // yet). False without change stamps, which alone tell one binding from the
  // next, and when the identity cannot be read.
  bool BindingSerialNumber(CK_CHAR (&serialNumber)[16]);
  // The information, refreshed unless it is current (RefreshTokenInfo's
  // code), copied to *pInfo. The caller has selected the PKI application
  // where it is not current.
  CK_RV ReadTokenInfo(CK_TOKEN_INFO* pInfo) {
    const CK_RV rv = IsTokenInfoCurrent() ? CK_RV{CKR_OK} : RefreshTokenInfo();
    if (rv == CKR_OK) *pInfo = m_TokenInfo;
    return rv;
  }

  // ------------------------------------------------------- properties
  // Sets the label on the token; the cached label changes whatever the result.
  CK_RV SetTokenLabel(const CK_UTF8CHAR (&label)[32]);
  // The token's 8-byte PIN information (tries and PIN-state flags).
  CK_RV GetPinInfo(uint8_t (&info)[8]);
  // The two parts of the token identity; each part follows its own buffer
  // and length word (a null buffer learns the length, a short one gets
  // CKR_BUFFER_TOO_SMALL with the length while the other part is served).
  CK_RV GetTokenIdInfo(uint8_t* pPart1, CK_ULONG* pulLen1, uint8_t* pPart2, CK_ULONG* pulLen2);
  // Reads the PIN length range (8 and 4 when the token does not say) and
  // makes room in the PIN cache. A request that failed (or met the token
  // gone) keeps the range as it was and is made again at the next token
  // lock (false).
  bool LoadPinLenRange();
  bool CheckPinLen(CK_USER_TYPE userType, CK_ULONG ulLength) const;
  // The PIN lengths the token takes (4 and 8 until it has said).
  CK_ULONG MinPinLen() const;
  CK_ULONG MaxPinLen() const;

  // ------------------------------------------------------- mechanisms
  // Reads the token's list and merges it with the software mechanisms; on
  // any failure both lists stay as they were. A request that failed (or met
  // the token gone) is made again at the next token lock, or by the next
  // call that lists the mechanisms (false).
  bool LoadMechanismTable();
  bool IsTokenMechanism(CK_MECHANISM_TYPE type, CK_FLAGS mask) const;
  bool IsMechanismSupported(CK_MECHANISM_TYPE type, CK_FLAGS mask) const;
  // The mechanisms, their table read first when a failure left it unread:
  // the request's failure code then.
  CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR pTypes, CK_ULONG_PTR pulCount);
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);

  // ------------------------------------------------------ card changes
  // Whatever writes, deletes, frees or takes a key slot plans only from what
  // it read from the card under the caller's token lock: the daemon's file
  // cache, which answers any local user's writes, only shows. Between Begin
  // and the matching End (CCardChange, card_change.h; they nest) both
  // volumes read every file from the card and leave the cache alone, a
  // directory the cache gave is read again from the card, and the container
  // map is read again from the records at its next lookup (default
  // containers kept). Every module call that creates, writes or deletes a
  // file, writes or generates a key, or changes a container runs in one.
  void BeginCardChange();
  void EndCardChange();
  bool InCardChange() const { return m_ulChangeDepth != 0; }
  // The number of the change open now, 0 while none is. Each outermost
  // change of the process, on any token, has a number of its own: what an
  // object read or wrote in another change counts as not read within this
  // one (CObjectBase::IsPartLoaded).
  uint64_t CardChangeNumber() const { return m_ulChangeDepth != 0 ? m_ullChangeNumber : 0; }

  // ---------------------------------------------------------- storage
  // Attaches the storage: file system, both data files, PKI application,
  // public volume checked, format version read. False (logged, everything
  // released) on any failure.
  bool InitializeFAT8FS();
  // InitializeFAT8FS as the token is attached: a failure the card or the
  // daemon caused (a command failed, or answered that the token is gone)
  // has the storage attached again at the next token lock, and until then a mount answers CKR_DEVICE_ERROR; one
  // of bytes that are no storage of this module's leaves it unattached
  // (CKR_TOKEN_NOT_RECOGNIZED) until the token is initialised.
  bool AttachStorage();
  // The token's attach did not get as far as its storage (its lock failed):
  // the storage, the mechanism table and the PIN lengths are read at the
  // next token lock.
  void AttachAtNextLock() { m_ReadAgain = {true, true, true, false}; }
  // Whether the mechanism table waits for the next token lock.
  bool MechanismsUnread() const { return m_ReadAgain.bMechanisms; }
  // Whether the storage waits for the next token lock: the card failed it.
  bool StorageUnread() const { return m_ReadAgain.bStorage; }
  // Drops the storage without writing anything back, and the container map.
  void ReleaseFAT8FS();
  // Formats one volume afresh (the new volume is not mounted); formatting the
  // public one empties the container map. False on failure. *pbZeroed, when
  // given, tells whether the private volume's data area was all zeroed
  // (CFAT8Volume::Format); *pbLeftAsItWas, when given, whether a format that
  // failed left the card's volume as it was (CFAT8FileSystem::FormatVolume).
  bool fs_format(bool bPrivate, bool* pbZeroed = nullptr, bool* pbLeftAsItWas = nullptr);
  // Makes one volume current and mounts it (reading its header, table and
  // directory when marked for it). CKR_TOKEN_NOT_RECOGNIZED when the data
  // file holds no volume the module reads, CKR_DEVICE_ERROR when a read of
  // the mount failed at the card or the daemon (ReadFailure).
  CK_RV fs_MountStorage(bool bPrivate);
  // What a call that needs a volume answers when fs_MountStorage failed
  // with rv: a device error as it is, any other failure as storage the
  // module does not read (CKR_TOKEN_NOT_RECOGNIZED).
  static CK_RV MountFailure(CK_RV rv) { return rv == CKR_DEVICE_ERROR ? rv : CK_RV{CKR_TOKEN_NOT_RECOGNIZED}; }
  // Closes the open file and unmounts (writing back) whichever volume is
  // current. The argument is ignored.
  CK_RV UnMountPrivateStorage(int ignored = 0);
  // Unmounts, then selects the token's PKI application.
  CK_RV BoundsPKIEnviroment();

  // File operations on the mounted current volume; one file is open at a time.
  CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute);
  CK_RV fs_OpenFile(uint8_t ucFileId);
  void CloseFile();
  // The whole open file from offset 0: exactly usLength bytes.
  CK_RV fs_ReadFile(uint8_t* pBuffer, uint16_t usLength);
  // Gives the open file exactly these bytes, its size included;
  // CKR_DEVICE_MEMORY, with nothing changed, when the volume has no room for
  // a second copy. The changes of files (create, write, delete) answer
  // CKR_DEVICE_REMOVED when the token went away, and CKR_DEVICE_ERROR when
  // the card failed one of their commands with the token still there: the
  // write that commits the change (the card then holds the old or the new
  // state), or one before it (the card holds the old state).
  CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength);
  // Whether the last failed change of the current volume may have reached
  // the card (its committing write failed): false when it failed before
  // that write, the card holding the old state.
  bool LastChangeMayHaveLanded() const;
  // Whether the current volume has room for these rewrites of its files,
  // made one after another (CFAT8Volume::CheckRoomForRewrites), before the
  // first is made: CKR_DEVICE_MEMORY when one would be refused for room,
  // CKR_GENERAL_ERROR when one could not be made at all (CKR_DEVICE_ERROR
  // when a read it made failed at the card). Writes nothing.
  CK_RV fs_CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites);
  uint16_t fs_GetFileSize() const;
  CK_RV fs_DeleteFile(uint8_t ucFileId);
  // The lowest file id from 2 to 255 the current volume does not hold;
  // CKR_DEVICE_MEMORY when it holds them all.
  CK_RV fs_GenFileID(uint8_t* pucFileId);
  // The whole file into buffer, which takes the file's size.
  bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId);
  // 0 when the file cannot be opened.
  uint16_t i_GetObjFileSize(uint8_t ucFileId);
  // Without ids: the number of files of the volume (the room to give); with
  // ids: the object index files (attribute 2) in directory order.
  bool GetIndexFileList(bool bPrivate, uint8_t* pIds, uint8_t* pucCount);
  // The container records (attribute 3) of the public volume; with ids,
  // *pucCount is the room on entry.
  bool GetContainerFileList(uint8_t* pIds, uint8_t* pucCount);
  // The storage's format version, read once per attach or format; 0 unknown.
  uint32_t GetFSType();
  CFAT8Volume* GetCurrentVolume() const { return m_pCurVol; }
  CFAT8Volume* GetPublicVolume() const { return m_pPubVol; }
  CFAT8Volume* GetPrivateVolume() const { return m_pPriVol; }

  // --------------------------------------------------- key containers
  // The token's key containers. Their records are files of the public volume
  // (token_object_records.h), mirrored here in a map by name. An entry with
  // file id 0 is a default container, which has no record and lives only in
  // this map (ListContainers names one per object of a token without
  // records). A reference count of CONTAINER_REFS_NOT_COUNTED is no longer
  // counted: adding or releasing a reference changes nothing. Default
  // containers have it.
  //
  // Each operation runs inside the caller's token lock, mounts the public
  // volume for its work and makes the volume that was current before current
  // again; when none was, none stays mounted, except after a listing, which
  // leaves the public volume mounted. The operations that change a container
  // are card changes (BeginCardChange) that read the records and their
  // directory entries again from the card first, so a container another
  // process made, counted or deleted meanwhile is seen before this one
  // changes it, and nothing the daemon's cache shows decides the change. Names
  // are 1 to 260 bytes without a NUL; any other is CKR_ARGUMENTS_BAD. An
  // allocation that fails is CKR_HOST_MEMORY (the map is then emptied).
  struct Container {
    uint8_t ucFileId;
    uint8_t ucRefs;
  };
  // A new record with reference count 0: CKR_CONTAINER_EXISTS when the name
  // is taken, CKR_GENERAL_ERROR when no file id is free, otherwise the
  // failing step's code (a record that could not be written is deleted).
  CK_RV CreateContainer(const std::string& name);
  // Gives the default container of that name its record, with reference
  // count 0 (from then on it counts references): CKR_CONTAINER_NOT_FOUND
  // when no container has the name, CKR_CONTAINER_EXISTS when it has a
  // record already; otherwise as CreateContainer.
  CK_RV RecordDefaultContainer(const std::string& name);
  // One reference more or less, written into the record from the count the
  // token holds: CKR_CONTAINER_NOT_FOUND for an unknown name,
  // CKR_ARGUMENTS_BAD to release a count of 0. A default container's count
  // becomes uncounted. A change that fails leaves the map's count as it was.
  CK_RV AddContainerRef(const std::string& name);
  CK_RV ReleaseContainerRef(const std::string& name);
  // Removes the container whatever its count (a default one from the map
  // alone): CKR_CONTAINER_NOT_FOUND for an unknown name; a record that cannot
  // be deleted keeps its entry and the failure is returned.
  CK_RV DeleteContainer(const std::string& name);
  // Rebuilds the map from the token. At most 200 records are read (more:
  // CKR_GENERAL_ERROR), in directory order; a record that holds no valid
  // name is skipped with a log line, and of two records of one name the
  // first counts. A token without any record gives the slot's token objects
  // default containers (CTokenOwner::NameDefaultContainers), each named by
  // the SHA-1 of its CKA_ID of at most 260 bytes as 40 upper-case
  // hexadecimal digits, listed in name order.
  // The names go out each followed by its NUL, then one more NUL. Without
  // pulLength nothing goes out. With a null pBuffer *pulLength learns the
  // length. Otherwise pBuffer has *pulLength bytes: they are zeroed, take
  // the names that fit, and when the whole list does not fit
  // CKR_BUFFER_TOO_SMALL is returned with the length needed.
  CK_RV ListContainers(char* pBuffer, CK_ULONG* pulLength);
  // Empties the map; the next lookup reads the records again.
  void ClearContainerMap();
  // Lookups for the object layer, reading the records first when the map was
  // emptied since: the record file id of a named container (0 for a default
  // one); the name of the container whose record has that file id (false for
  // id 0 and for none).
  bool FindContainer(const std::string& name, uint8_t* pucFileId);
  bool FindContainerName(uint8_t ucFileId, std::string* pName);
  const std::map<std::string, Container>& Containers() const { return m_Containers; }

  // ------------------------------------------------- PINs and their cache
  // Stamp the activity time, then keep the PIN when it fits the maximum PIN
  // length (a longer one leaves the cache as it was).
  void CacheUserPin(const uint8_t* pPin, CK_ULONG ulLength);
  void CacheSOPin(const uint8_t* pPin, CK_ULONG ulLength);
  void ClearUserPin() { m_UserPin.Clear(); }
  void ClearSOPin() { m_SOPin.Clear(); }
  // Present the cached PIN to the token again: CKR_OK when it takes it;
  // CKR_USER_NOT_LOGGED_IN when none is cached, and when the token refuses
  // it (incorrect or locked): the PIN is forgotten at once and the owning
  // slot ends the login of that role (CTokenOwner::EndDoubtfulLogin). Any
  // other failure (a card error, no reply, the token gone) is returned as
  // it is and leaves the PIN cached and the login standing, for the next
  // call to prove again.
  CK_RV ReVerifyUPin();
  CK_RV ReVerifySOPin();
  // A locked PIN, a changed PIN and an initialised user PIN are announced
  // to the other processes before this process unlocks, so that the notice
  // reaches every other process before its next proof (AnnouncePinChange):
  // each ends its login of that role. A command that sets a PIN and fails as a
  // device error (its status lost, or the command itself: the two cannot be
  // told apart) leaves unknown which PIN the card holds: that role's cached
  // PIN is forgotten and its login ends here (CTokenOwner::EndDoubtfulLogin),
  // and the change is announced as if it had been made, so that no process
  // presents a PIN on its own that the card may not hold. Otherwise the PIN
  // commands leave the cache as it is.
  CK_RV cmd_VerifyUPin(const uint8_t* pPin, CK_ULONG ulLength);
  CK_RV cmd_VerifySOPin(const uint8_t* pPin, CK_ULONG ulLength);
  // Sets the user PIN with the cached SO PIN.
  CK_RV cmd_InitUPin(const uint8_t* pPin, CK_ULONG ulLength);
  CK_RV cmd_ChangeSOPin(const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew, CK_ULONG ulNewLen);
  CK_RV cmd_ChangeUPin(const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew, CK_ULONG ulNewLen);

  // The PIN flags of the token information from the public volume's
  // PIN-state byte as loaded.
  void RefreshPinFlags();
  // Writers of the PIN-state byte: mount the public volume, write, unmount,
  // refresh the PIN flags; false when the volume or the write fails.
  bool SetInitTokenPinState();
  bool SetUserPinToBeChanged();
  bool ClearUserPinToBeChanged();
  bool ClearSOPinToBeChanged();

  // ------------------------------------------------------- idle timeout
  // Minutes in the public volume's header (0: none), shared by every process.
  bool SetIdleTimeout(uint8_t ucMinutes);
  uint8_t GetIdleTimeout() const;
  // Re-reads the public volume's header from the token.
  bool ReloadPublicHeader();
  // Another process changed the header: it is read again (the PKI
  // application selected first) at the next outermost token lock, and again
  // at the one after while the card fails the read.
  void ReadHeaderAtNextLock() { m_ReadAgain.bHeader = true; }
  void StampActivity() { m_ulLastActivity = m_Clock(); }
  uint32_t GetLastActivity() const { return m_ulLastActivity; }
  // Logs the slot out when its login has been idle longer than the timeout;
  // otherwise, unless bCheckOnly, stamps the activity time. The caller holds
  // the slot transaction. LockToken makes the ordinary check under the token
  // lock it has just taken; a check-only call (C_GetSessionInfo) holds no
  // token lock, and its logout takes one.
  void CheckIdleTimeout(bool bCheckOnly);
  // Whether the owning slot's login has been idle longer than the timeout,
  // by the token's clock, as CheckIdleTimeout judges it; logs nobody out and
  // stamps nothing. The caller holds the slot transaction.
  bool IsIdleTimeoutExpired() const;
  void SetClock(IdleClock clock) { m_Clock = std::move(clock); }

  // --------------------------------------------------- key commands
  // Key indexes 0 to 8 are the token's RSA key slots.
  CK_RV cmd_GenKeyPair(uint8_t ucKeyIndex, uint16_t usModulusBits);
  // Modulus and public exponent of a key slot. *pulModulusLen and
  // *pulExponentLen are the room on entry; the exponent is cut to 4 bytes.
  // Read from the card every time.
  CK_RV cmd_ReadPubKey(uint8_t ucKeyIndex, uint8_t* pModulus, CK_ULONG* pulModulusLen, uint8_t* pExponent,
                       CK_ULONG* pulExponentLen);
  // The same, what identifies the key in an RSA key slot (0 to 8): read from
  // the card once, then served from this object while the daemon's stamps
  // show no command of another process that may have changed that slot (a
  // generation or key write into it, an initialisation, a direct or extra
  // command; failed ones too) and no doubt (a stamp without the token
  // state's counts, a new binding). This process's own key command into the
  // slot has it read again. Shared by both halves of a pair and kept across
  // logins. Within a card change it is always read from the card.
  CK_RV ReadKeySlotPublicHalf(uint8_t ucKeyIndex, uint8_t* pModulus, CK_ULONG* pulModulusLen, uint8_t* pExponent,
                              CK_ULONG* pulExponentLen);
  CK_RV cmd_WriteRSAPubKey(uint8_t ucKeyIndex, const uint8_t* pModulus, CK_ULONG ulModulusLen,
                           const uint8_t* pExponent, CK_ULONG ulExponentLen);
  // Absent components are null with length 0.
  CK_RV cmd_WriteRSAPriKey(uint8_t ucKeyIndex, const uint8_t* pModulus, CK_ULONG ulModulusLen,
                           const uint8_t* pPrivateExponent, CK_ULONG ulPrivateExponentLen, const uint8_t* pPrime1,
                           CK_ULONG ulPrime1Len, const uint8_t* pPrime2, CK_ULONG ulPrime2Len,
                           const uint8_t* pExponent1, CK_ULONG ulExponent1Len, const uint8_t* pExponent2,
                           CK_ULONG ulExponent2Len, const uint8_t* pCoefficient, CK_ULONG ulCoefficientLen);
  CK_RV cmd_WriteSSF33Key(uint8_t ucKeyIndex, const uint8_t* pKey, CK_ULONG ulLength);
  CK_RV cmd_WriteSCB2Key(uint8_t ucKeyIndex, const uint8_t* pKey, CK_ULONG ulLength);

  // Private-key operations of an RSA key slot. With pOut null only the
  // length is learnt; otherwise *pulOutLen is the room on entry and the
  // output's length on return (CKR_BUFFER_TOO_SMALL when it does not fit).
  CK_RV cmd_RSADecryptPKCS(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                           CK_ULONG* pulOutLen);
  CK_RV cmd_RSADecryptRaw(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                          CK_ULONG* pulOutLen);
  CK_RV cmd_RSASignPKCS(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                        CK_ULONG* pulOutLen);
  CK_RV cmd_RSASignRaw(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                       CK_ULONG* pulOutLen);

  // Whole 16-byte blocks through the token's block ciphers; the output is as
  // long as the input (pOut may be null).
  CK_RV cmd_SSF33Encrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV cmd_SSF33Decrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV cmd_SCB2Encrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV cmd_SCB2Decrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);

  CK_RV cmd_GenRandom(uint8_t* pOut, CK_ULONG ulLength);

  // Pass-through for management tools. They return the daemon's reply code
  // itself (a CMDR_ code, 10 for a failed exchange). With an output and a
  // non-zero *pulOutLen the reply is copied when it fits, else 0x150; in
  // every successful case *pulOutLen becomes the reply's length.
  uint32_t cmd_DirectCommand(const uint8_t* pCommand, CK_ULONG ulLength, uint8_t* pOut, CK_ULONG* pulOutLen);
  uint32_t cmd_ExtraCommand(uint32_t ulCode, const uint8_t* pData, CK_ULONG ulLength, uint8_t* pOut,
                            CK_ULONG* pulOutLen);

  // --------------------------------------------------- initialisation
  // Re-initialises the storage after proving the SO PIN, in this order:
  // the public volume formatted, its PIN state set to that of a token just
  // initialised (no user PIN, both PINs to be changed), its key-slot index
  // file where the token keeps RSA keys itself; the user PIN set to a
  // one-time PIN made of kernel random bytes and proved; the private volume
  // formatted and its old contents zeroed, its key-slot index file; only
  // then the user PIN changed from the one-time PIN to the default user PIN
  // (a setting), and the SO PIN proved again. The caller holds the token
  // lock. Both PINs end up cached; the one-time PIN never is, and is wiped.
  // Steps cut short leave the old owner's PIN or the one-time PIN in force
  // beside the old private contents, never the default: a private volume
  // whose zeroing failed keeps the one-time PIN (CKR_DEVICE_ERROR, or
  // CKR_TOKEN_NOT_PRESENT when the token went), and a repeated
  // initialisation zeroes again. A format that fails answers
  // CKR_DEVICE_ERROR where the card failed one of its commands, else
  // CKR_GENERAL_ERROR. *pbContentsEnded, when given, tells whether the
  // token's old contents may be gone: once the public volume's format may
  // have changed the card (every step after it does); an initialisation
  // that failed before leaves the token, and this object's information of
  // it, as they were.
  CK_RV InitToken(const uint8_t* pSOPin, CK_ULONG ulSOPinLen, bool* pbContentsEnded = nullptr);

 private:
  struct Reply {
    const uint8_t* pData = nullptr;
    uint32_t ulLength = 0;
  };
  // Where a command finds its channel: the registry's slot of this id (most
  // commands), or the owning slot directly (mechanism and PIN-length loads).
  enum class Route { kLookUp, kOwningSlot };

  qvCCommander* Channel(Route route) const;
  // The common command pattern: send on the slot's channel, map the reply
  // code, optionally through CheckCmdResult. A request that could not be
  // built is not sent (CKR_HOST_MEMORY, or CKR_ARGUMENTS_BAD when too long).
  CK_RV Execute(uint32_t ulCode, const CCommandRequest& request, bool bCheck, Reply* pReply, Route route = Route::kLookUp);
  CK_RV GetProperty(uint32_t ulPropId, Reply* pReply, Route route = Route::kLookUp);
  CK_RV VerifyPin(uint32_t ulPinType, const uint8_t* pPin, CK_ULONG ulLength);
  CK_RV ChangePin(uint32_t ulPinType, const uint8_t* pOld, CK_ULONG ulOldLen, const uint8_t* pNew,
                  CK_ULONG ulNewLen);
  CK_RV ReVerify(CPinCache& cache, uint32_t ulPinType);
  void CachePin(CPinCache& cache, const uint8_t* pPin, CK_ULONG ulLength);
  CK_RV KeyOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                     CK_ULONG ulInLen, Reply* pReply);
  CK_RV RsaOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                     CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen);
  CK_RV BlockOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                       uint8_t* pOut, CK_ULONG ulLength);
  CK_RV WriteKey(uint8_t ucKeyIndex, uint32_t ulKeyType, const uint8_t* pKey, CK_ULONG ulLength);
  uint32_t PassThrough(uint32_t ulCommand, uint32_t ulCode, const uint8_t* pData, CK_ULONG ulLength,
                       uint8_t* pOut, CK_ULONG* pulOutLen);
  bool WritePinState(uint8_t (*next)(uint8_t current));
  // Learns from a lock or unlock reply what changed beyond this process's
  // own writes and marks those volumes stale; what changed of the token's
  // state (TakeStateChanges).
  void TakeChangeStamp(CK_RV rv, const Reply& reply, bool bLock);
  // Counts a command this process sent against the token state it may
  // change, as the daemon counts it (TokenStateTouchedBy); the key-slot
  // halves it may change, and the token information when it may change the
  // label or a PIN's state, are read again.
  void NoteSentCommand(uint32_t ulCode, const CCommandRequest& request);
  // What a stamp tells of the token's state beyond this process's own
  // commands: the key-slot halves of slots changed (all of them on any
  // doubt) are dropped, and a key changed with no file write has both
  // volumes' objects brought up to date; another's PIN set is taken as a
  // PIN-change notice (CTokenOwner::NotePinChangeNotice); the token
  // information is dropped on any doubt and on another's change of a data
  // file, the label or a PIN's state.
  void TakeStateChanges(const CTokenChangeTracker::Changes& changes);
  // The writes each data file's real file has sent so far.
  struct InfoWrites {
    uint32_t ulPublic = 0;
    uint32_t ulPrivate = 0;
  };
  InfoWrites WritesSentNow() const;
  void ForgetTokenInfo() { m_bInfoHeld = false; }
  // Drops the held public halves of the key slots whose bits are set.
  void ForgetKeySlotHalves(uint32_t ulSlots);
  // RefreshTokenInfo's reads.
  CK_RV ReadTokenInfoFromCard();
  // After a lock reply with a change stamp, while the slot holds anything
  // (CTokenOwner::HeldToken): CKR_OK when the holdings were taken in this
  // binding (their token's serial number read once, when it is not yet), or
  // when the token's serial number, read now, is theirs; CKR_DEVICE_ERROR
  // when the read lost the daemon (qvCCommander::DaemonLostInTransaction);
  // CKR_DEVICE_REMOVED otherwise, a card that failed the read included.
  CK_RV IdentifyHeldToken();
  CTokenChangeTracker::Writes WritesSinceLastStamp();
  // The properties that identify the token (manufacturer, model, serial
  // number, card-OS version) into the token information.
  CK_RV ReadTokenIdentity();
  // ReadTokenIdentity once per binding with change stamps, else every time.
  CK_RV ReadIdentityOfBinding();
  void AnnounceToOthers(uint32_t ulNotification);
  // Announces a PIN change or initialisation and waits until the daemon has
  // passed the notice on to every other process (see the definition).
  void AnnouncePinChange(uint32_t ulNotification);
  // What a PIN-setting command's result leaves of the role's login (see
  // cmd_InitUPin): a device error ends it, and either a change or a device
  // error is announced.
  void AfterPinSet(CK_RV rv, bool bSO, uint32_t ulNotification);
  bool MakeRealFile(std::unique_ptr<CIOCommand>& io, uint8_t ucRealFileIndex);
  // InitToken's steps; *pbEnded is set once the public volume's format may
  // have changed the card.
  CK_RV InitTokenSteps(const uint8_t* pSOPin, CK_ULONG ulSOPinLen, bool* pbEnded);
  // What a change of the current volume that failed answers (see
  // fs_WriteFile); ulFailedBefore is FailedCommands() as the change began.
  CK_RV ChangeFailure(uint32_t ulFailedBefore) const;
  // The exchanges of both real files that failed so far
  // (CIOCommand::FailedExchanges).
  uint32_t FailedFileExchanges() const;
  CK_RV WriteKidIndexFile(bool bPrivate);
  bool FetchDefaultUserPin(WipedBuffer& pin);
  struct ContainerRecord;
  // Runs work with the public volume mounted, then makes the volume that was
  // current before current again (bStayMounted: leaves the public volume
  // mounted when none was).
  template <typename Work>
  CK_RV OnPublicVolume(bool bStayMounted, Work work);
  // A change of the named container: CKR_ARGUMENTS_BAD for a name the
  // records cannot hold, else work runs on the public volume with the map
  // read afresh from the records (OnPublicVolume).
  template <typename Work>
  CK_RV ChangeContainer(const std::string& name, Work work);
  // The valid container records of the mounted public volume in directory
  // order; a record that does not read fails the listing (CKR_DEVICE_ERROR
  // where the card failed the read).
  CK_RV ReadContainerRecords(std::vector<ContainerRecord>* pRecords);
  // The map from the records, keeping the default containers no record
  // names.
  CK_RV RefreshContainers();
  bool EnsureContainers();
  CK_RV WriteContainerRecord(const std::string& name, uint8_t ucRefs);
  // A new record file of that name with reference count 0, into the map;
  // the public volume is mounted.
  CK_RV NewContainerRecord(const std::string& name);
  CK_RV ChangeContainerRefs(const std::string& name, bool bAdd);

  // Declared in the order they must be destroyed in reverse: the real files
  // outlive the file system, which keeps pointers to them.
  std::unique_ptr<CIOCommand> m_pPubIO;
  std::unique_ptr<CIOCommand> m_pPriIO;
  std::unique_ptr<CFAT8FileSystem> m_pFS;
  CFAT8Volume* m_pCurVol = nullptr;  // volumes belong to the file system
  CFAT8Volume* m_pPubVol = nullptr;
  CFAT8Volume* m_pPriVol = nullptr;
  CFAT8File* m_pFile = nullptr;  // ours until closed through its volume
  uint32_t m_ulSlotID;
  CK_TOKEN_INFO m_TokenInfo;
  CPinCache m_UserPin;
  CPinCache m_SOPin;
  CMechanismTable m_Mechanisms;
  CTokenOwner* m_pOwner;
  CSlotRegistry* m_pSlots;
  uint32_t m_ulFSType = 0;
  uint32_t m_ulLastActivity = 0;
  std::map<std::string, Container> m_Containers;
  bool m_bContainersRead = false;
  IdleClock m_Clock = WallClockSeconds;
  CTokenChangeTracker m_Changes;
  // The writes each data file's real file had sent at the last stamp.
  uint32_t m_ulPublicWritesAtStamp = 0;
  uint32_t m_ulPrivateWritesAtStamp = 0;
  StaleVolumes m_Stale;
  // Card changes begun and not ended yet, and the number of the outermost.
  uint32_t m_ulChangeDepth = 0;
  uint64_t m_ullChangeNumber = 0;
  // Token locks taken and not released yet.
  uint32_t m_ulLockDepth = 0;
  // The commands other than file exchanges answered CKR_DEVICE_ERROR, and
  // the failed file exchanges of real files released since (FailedCommands
  // never goes back).
  uint32_t m_ulFailedCommands = 0;
  // Of those, the ones the lock's catch-up and loads met
  // (SyncObjectsWithToken, LoadObjectsDue).
  uint32_t m_ulAbsorbedFailures = 0;
  // The commands answered that the token is gone (IsTokenGone): what the
  // attach read then is read again at the next lock, as after a failure.
  uint32_t m_ulTokenGoneAnswers = 0;
  // What the attach read and a failure cut short, read at the next lock
  // (ReadAgainWhatFailed).
  struct ReadAgain {
    bool bStorage;
    bool bMechanisms;
    bool bPinLengths;
    bool bHeader;
  };
  ReadAgain m_ReadAgain = {false, false, false, false};
  void ReadAgainWhatFailed();
  // The binding generation the token's identity was read for; 0 for none.
  uint64_t m_ullIdentityGeneration = 0;
  // The token-state commands this process sent since the last stamp.
  TOKEN_STATE_COUNTS m_SentState{};
  // The token information held (IsTokenInfoCurrent): the writes sent and
  // whether a user was logged in when it was read.
  bool m_bInfoHeld = false;
  bool m_bInfoLoggedIn = false;
  InfoWrites m_InfoWrites;
  // The public halves of the RSA key slots (ReadKeySlotPublicHalf).
  struct KeySlotHalf {
    bool bHeld = false;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
  };
  std::array<KeySlotHalf, TOKEN_STAMP_KEY_SLOTS> m_KeySlotHalves;
};
