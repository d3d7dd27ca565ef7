// The root of every PKCS#11 object the module keeps in memory: certificates,
// data objects and keys. Its attributes are those of its class's attribute
// template for the token's file-system version (attribute_templates.h), one
// CObjAttr per row, no others. A token object lives as one file per part on
// a FAT8 volume of the token (token_object_records.h) and is read part by
// part, on first use of an attribute of that part; a session object has no
// files.
//
// Life of an object: its creator sets the name, the token (SetToken) and the
// owning session, then InitObject gives every attribute its template default
// with every part loaded and dirty. A new object is filled from the
// application's template (ModifyObject) and either stays a session object or
// is saved as a token object (SaveObject), after which every part is clean.
// An object read from the token is built by its class's LoadTokenObject,
// and the slot then places it on the volume it was found on (PlaceOnVolume):
// that volume, not its files, says it is a token object and whether it is
// private. A new object takes its place from its attributes as they stand
// when the slot takes it (PlaceAsMade). Once placed, CKA_TOKEN and
// CKA_PRIVATE are the place's and nothing writes them. Changes
// (SetObjectAttrs) mark their parts dirty; the next SaveObject writes
// exactly the dirty parts. A part that is not loaded is never dirty. A file
// that does not decode changes nothing the object holds.
//
// Inside a card change (CCryptToken::BeginCardChange) a part of a stored
// object counts as loaded only when the change itself read it from the
// card, wrote it, or holds unsaved changes of it: whatever the object held
// before, read through the daemon's file cache perhaps, is read again from
// the card before it can decide what the change writes.
//
// The object layer has no locks: every call runs under the slot transaction
// of the object's slot, and under the token lock with the object's volume
// mounted whenever a part may be read or written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/objects/attribute_template.h"
#include "p11/objects/obj_attr.h"
#include "p11/objects/object_sameness.h"
#include "p11/token_records/token_object_records.h"
#include "runtime/wiped_buffer.h"

class CObjectStorage;
class CSearchTemplate;

class CObjectBase {
 public:
  // GetAttrPart of a type the template lacks.
  static constexpr uint8_t NO_PART = 0xFF;
  // One row of a stored file: the attribute, and the bytes it takes
  // (OBJ_ATTR_VARIABLE: a length word and the value; a container name and a
  // 32-bit-valued type take their own sizes whatever it says).
  struct StoredRow {
    uint32_t ulType;
    uint8_t ucStoredLength;
  };

  CObjectBase() = default;
  virtual ~CObjectBase() = default;
  CObjectBase(const CObjectBase&) = delete;
  CObjectBase& operator=(const CObjectBase&) = delete;

  // ------------------------------------------------------------ set-up
  // Attaches the object to the storage of its token (not owned; it outlives
  // the object) and copies the token's file-system version, which chooses
  // the template: before InitObject.
  void SetToken(CObjectStorage* pToken);
  CObjectStorage* GetToken() const { return m_pToken; }
  uint32_t GetFSType() const { return m_ulFSType; }
  // Chooses the class's template for the version and gives every attribute
  // its default (InitAttributes). False, with the map empty, when the class
  // cannot be laid out on that version.
  virtual bool InitObject() = 0;

  // The class's short name, for log lines only.
  void SetObjName(const std::string& name) { m_strName = name; }
  const std::string& GetObjName() const { return m_strName; }
  // The session that created or loaded the object.
  void SetSessionHandle(CK_SESSION_HANDLE hSession) { m_hSession = hSession; }
  CK_SESSION_HANDLE GetSessionHandle() const { return m_hSession; }

  // ------------------------------------------------------ reading
  // The object's attribute of that type, its part read from the token first
  // when it is not loaded (a token object). False for a type the template
  // lacks (no line), or when the part cannot be read ("i_LoadWithCache()
  // failed!"). The attribute is owned by the object and valid until its
  // value is next set.
  bool GetObjAttrByType(CK_ATTRIBUTE_TYPE type, CObjAttr** ppAttr);
  // CKA_CLASS read through GetObjAttrByType.
  bool GetObjClass(CK_OBJECT_CLASS* pClass);
  // Whether the object is a token object, and a private one: what its place
  // says, never reading the token. Before it has a place, CKA_TOKEN and
  // CKA_PRIVATE as held; false when the value is empty or the map lacks the
  // type (logged).
  bool IsTokenObj() const;
  bool IsPrivateObj() const;
  // Whether every attribute of the search template matches (CObjAttr::
  // MatchAttr); the parts the search needs are read. An attribute that
  // cannot be read does not match.
  bool MatchTemplate(const CSearchTemplate& search);

  // ------------------------------------------------------ writing
  // Applies a creation or generation template right after InitObject, entry
  // by entry in array order, after checking every entry first (nothing is
  // applied when one is refused):
  //   - a type the template lacks: CKR_ATTRIBUTE_TYPE_INVALID ("Can not
  //     find the attribute for %s!");
  //   - a value of the wrong shape (CheckAttributeValue), or a
  //     CKA_CONTAINER_NAME that does not begin with QV_CONTAINER_NAME_PREFIX:
  //     CKR_ATTRIBUTE_VALUE_INVALID. The prefix is stripped from a copy; the
  //     caller's template is never changed.
  // An empty value empties the attribute. After a non-empty CKA_MODULUS, and
  // after a non-empty CKA_VALUE of a certificate, an empty CKA_CONTAINER_NAME
  // becomes the container name of that key (container_name.h): of the
  // modulus, or of the certificate's key (CertificateKeyBytes). A name given
  // before that entry stays, one given after it wins. A certificate value
  // that is not DER X.509 leaves the name empty; one whose key OpenSSL cannot
  // read gives CKR_ATTRIBUTE_VALUE_INVALID. CKR_HOST_MEMORY when a value
  // cannot be held.
  virtual CK_RV ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // The module's own write of one attribute: a type the template lacks, and
  // CKA_TOKEN or CKA_PRIVATE of a placed object, are accepted and not stored
  // (true); otherwise its part is read first and marked dirty. False when
  // the part cannot be read or the value is refused or cannot be held.
  virtual bool ModifyAttribute(const CK_ATTRIBUTE& attribute);
  // ModifyAttribute with a one-byte value.
  virtual bool SetBoolAttribute(CK_ATTRIBUTE_TYPE type, uint8_t ucValue);
  // C_SetAttributeValue on the object in memory; SaveObject writes it. The
  // whole template is checked before anything changes, so a refused one
  // leaves the object as it was:
  //   - CKA_CLASS cannot be read: CKR_GENERAL_ERROR;
  //   - a type the template lacks (or above 32 bits): CKR_ATTRIBUTE_TYPE_INVALID;
  //   - a value of the wrong shape: CKR_ATTRIBUTE_VALUE_INVALID;
  //   - a certificate or key whose CKA_MODIFIABLE is false, an attribute the
  //     class never lets change (attribute_rules.h), CKA_SENSITIVE of a
  //     private or secret key toward false from true, CKA_EXTRACTABLE toward
  //     true from false: CKR_ATTRIBUTE_READ_ONLY;
  //   - a part that cannot be read: CKR_GENERAL_ERROR;
  //   - a value that cannot be held: CKR_HOST_MEMORY.
  CK_RV SetObjectAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // The module's own change of an existing object (an unwrapped key's value):
  // as SetObjectAttrs without the read-only rules; types the template lacks,
  // and a placed object's CKA_TOKEN and CKA_PRIVATE, are skipped.
  CK_RV SetObjectAttrsInternal(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // Before the object has a place: it is a token object (CKA_TOKEN true,
  // its part loaded and clean) and private or not (CKA_PRIVATE, its part
  // loaded and dirty). Nothing for a type the template lacks, or once the
  // object is placed.
  void SetObjTokenAttr();
  void SetObjPrivateAttr(bool bPrivate);
  // The object lives on the private volume or the public one, where the
  // slot found it: CKA_TOKEN is true and CKA_PRIVATE that of the volume,
  // whatever a part file read now or later says (a difference is logged).
  // Neither part is marked dirty: the flags a file holds are rewritten only
  // with a change of other rows of their part.
  void PlaceOnVolume(bool bPrivate);
  // A new object's place, fixed from its CKA_TOKEN and CKA_PRIVATE as they
  // now stand: a token object on the volume they name, or a session object.
  // Nothing for an object that has a place.
  void PlaceAsMade();
  bool IsPlaced() const { return m_Place.has_value(); }
  // A held object of the same class takes what `loaded`, a fresh object
  // just rebuilt from the same index file (LoadTokenObject), read: its
  // attributes, parts and files. Its place, name and session stay; `loaded`
  // is left empty.
  void TakeLoadedObject(CObjectBase& loaded);

  // The rows of the template InitObject chose (none before).
  ObjectTemplate GetTemplate() const { return {m_pTemplate, m_ulTemplateCount}; }

  // ---------------------------------------------------------- parts
  // The part of the first row of that type; NO_PART when there is none.
  uint8_t GetAttrPart(CK_ATTRIBUTE_TYPE type) const;
  // Part p's file id is GetFileIds()[p]; the first is the index file's.
  const uint8_t* GetFileIds() const { return m_fID; }
  uint32_t GetFileIdCount() const { return m_fIDCount; }
  // An object without files counts every part as loaded; inside a card
  // change, see above.
  bool IsPartLoaded(uint8_t ucPart) const;
  bool IsPartDirty(uint8_t ucPart) const { return ucPart < OBJ_MAX_PART_FILES && m_bDirty[ucPart]; }
  // Some part of the object's files is not loaded.
  bool HasUnloadedPart() const;
  // The object's index file was just read and stands for it (IsIndexedBy),
  // but another process may have changed its part files: part 0 (which
  // never changes: class, token and privacy flags, the part files) counts
  // as read with it, and every other part is read again on its next use.
  void InvalidatePartsAfterIndex();
  // Whether an index file of these contents stands for this token object:
  // the part-0 rows the object last read from or wrote to its index file,
  // then the object's part files in part order. An object destroyed and
  // another made in its files is told apart by them; one of the same class
  // made in the very same files is not.
  bool IsIndexedBy(const uint8_t* pContents, uint32_t ulLength) const;
  // The file ids an index file of this object's class lists after part 0's
  // rows: all of them, those past the object's part count too. Empty for a
  // file shorter than those rows.
  std::vector<uint8_t> ListedFileIds(const uint8_t* pContents, uint32_t ulLength);
  // The token changed the part holding the type: read again on next use.
  void InvalidateAttr(CK_ATTRIBUTE_TYPE type);

  // ---------------------------------------------------------- identity
  // What tells the object from another that takes its place on the token
  // (made in its files or its key slot once it was destroyed): the
  // attributes no change may touch that say what it is and holds, kept as
  // they were when the object was first read or made: its class, a key's or
  // certificate's type, a certificate's value and a key's material (an RSA
  // key's modulus, any other key's value). A data object's is its class
  // alone, so one made in another's files is taken for it.
  // Reads those attributes (their parts where not loaded) and keeps them as
  // the object's identity. False when a part cannot be read: the object then
  // keeps none.
  bool TakeIdentity();
  bool HasIdentity() const { return m_bIdentityKept; }
  // Whether the identity kept was read from the card: on the private
  // volume, or inside a card change. One read through the daemon's file
  // cache, which any local user can write, decides no change of the card.
  bool IdentityReadFromCard() const { return m_bIdentityKept && m_bIdentityFromCard; }
  // Whether the object, as its attributes read now, is the one whose
  // identity it keeps: kUnread when a part cannot be read. An object that
  // keeps no identity counts as the same.
  ObjectSameness CompareIdentity() { return CompareIdentityWith(*this); }
  // The same for another object read from this one's files or key slot.
  ObjectSameness CompareIdentityWith(CObjectBase& other);

  // --------------------------------------------------------- storage
  // Writes the object's dirty parts to the current volume, part 0 (the
  // index file) last. bNew: the object has just been created; its files are
  // made empty (when one cannot be made, those made before are deleted and
  // its code is the save's: CKR_DEVICE_MEMORY when the volume has no free
  // id, directory entry or cluster for it), and an object whose template
  // has CKA_CONTAINER_NAME is linked to its container before any part is
  // written: the container is created when
  // the token has none of that name and given its record when it is a
  // default one (an empty name: CKR_GENERAL_ERROR). An interrupted save of a
  // new object leaves it whole or an empty index file, which no listing
  // takes for an object. A part longer than a file can be:
  // CKR_DEVICE_MEMORY; CKR_HOST_MEMORY when its bytes cannot be had; a
  // failed write's own code otherwise (CKR_DEVICE_MEMORY when the volume has
  // no room for it). When the save of a new object fails, its files are
  // deleted and then the container link undone (the reference released, or
  // a container made by this save deleted); when the write of its index
  // file may have landed (IsCommitUnknown) nothing is undone. Either way the
  // object keeps its values and a later save starts afresh. An existing
  // object's parts are all encoded, and the volume asked whether it has
  // room for every rewrite, before the first is written: a change refused
  // for size or room writes nothing. Each part file is rewritten whole on
  // its own, so a save cut short between two of them leaves one new and the
  // other old. When the save of an existing object fails, the parts written
  // stay written, and every other dirty part is read again from the token
  // at its next use: the object holds what the token holds, and nothing of
  // the failed change reaches the token with a later save.
  virtual CK_RV SaveObject(bool bNew);
  // Deletes the object's files from the current volume, the index file
  // first; the ids stay recorded. The index file's deletion decides: its
  // code when it fails (the other files are then left alone), CKR_OK once it
  // is gone; other files that cannot be deleted are only logged. On a
  // failure *pbLeftWhole, when given, says whether the card still holds the
  // object as it was: the deletion failed before it changed anything, or at
  // its first change, which did not commit (LastChangeMayHaveLanded). Where
  // it is false the card may hold the object or not: only reading it back
  // tells.
  virtual CK_RV DeleteObjectFiles(bool* pbLeftWhole = nullptr);
  // Reads one part from its file unless it is loaded.
  virtual bool i_LoadWithCache(uint8_t ucPart);

 protected:
  // Takes the template (not owned) and gives every attribute its default:
  // every part loaded and dirty. False, with the map empty, for a null or
  // empty template, a type named twice or a default that cannot be held.
  bool InitAttributes(const ObjectTemplate* pTemplate);

  // How a class's LoadTokenObject reads the object's files beyond the index
  // file. Part 1 is always read at once; the others wait for their first use.
  struct LoadSteps {
    bool bReadPartTwo;    // keys: the part-2 file must be there and is read first
    bool bDecodePartTwo;  // secret keys: its values are taken (the part still counts as not loaded)
  };
  static constexpr LoadSteps kCertOrDataSteps = {false, false};
  static constexpr LoadSteps kSecretKeySteps = {true, true};
  static constexpr LoadSteps kAsymKeySteps = {true, false};
  // Rebuilds the object from its index file, as the slot read it: InitObject,
  // the part files' ids, part 0 from the contents, then the parts the steps
  // name. The id list after part 0 must hold at least the class's part count
  // and at most OBJ_MAX_PART_FILES ids; only the first part-count ids are
  // used; they lie in 2..255, differ from each other, and the first is
  // ucIndexFileId. CKR_GENERAL_ERROR (logged) on any failure; the caller
  // then deletes the object. Parts listed in ulEagerParts (bit p for part p)
  // are read after part 1.
  CK_RV LoadFromIndexFile(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength,
                          const LoadSteps& steps, uint32_t ulEagerParts = 0);

  // The part file format (object_base_files.cpp).
  // The encoded length of one part (0: a template type missing from the map).
  uint32_t i_CalcObjectSize(uint8_t ucPart);
  // Encodes part p into a zero-filled buffer of i_CalcObjectSize(p) bytes.
  bool i_SaveObjToBuf(uint8_t* pBuffer, uint8_t ucPart);
  // Decodes part p from a file's bytes: the part's rows in template order
  // until the bytes are used up (later rows keep their values); bytes after
  // the last row are not read. The part is clean afterwards. False when a
  // field does not lie wholly within the bytes or cannot be taken; the
  // object, the part's flags among it, is then as it was (DecodeRows).
  bool i_LoadObjFromBuf(const uint8_t* pBuffer, uint32_t ulLength, uint8_t ucPart);

  // Decodes the rows in order from a file's bytes until they are used up,
  // into copies of the attributes' values; the object takes every copy at
  // once, and then keeps its place's flags, only when each row read lies
  // wholly within the bytes and decodes. False, with nothing the object
  // holds changed, otherwise.
  bool DecodeRows(const StoredRow* pRows, size_t count, const uint8_t* pBuffer, uint32_t ulLength);

  // A part marked loaded counts as read within the card change open now.
  void SetPartLoaded(uint8_t ucPart, bool bLoaded);
  void SetPartDirty(uint8_t ucPart, bool bDirty);

  // The attribute of that type as held, without reading any part; null for
  // a type the template lacks.
  CObjAttr* FindAttr(uint32_t ulType);
  const CObjAttr* FindAttr(uint32_t ulType) const;
  // For a class that keeps a token object in a file of its own instead of
  // part files (an RSA key in a token key slot): the object counts as stored
  // with that many parts (its template's part count), or as not stored (0).
  // The part-file ids are not used then.
  void SetStoredPartCount(uint32_t ulCount) { m_fIDCount = ulCount; }
  // Links the object to the named container for a first save: creates the
  // container when the token has none of that name, or gives a default
  // container its record (*pbCreated), then adds a reference
  // (*pbReferenced). The failing step's code.
  CK_RV LinkContainer(const std::string& name, bool* pbCreated, bool* pbReferenced);
  // Writes a whole file of the current volume: open, size, write, close.
  CK_RV i_SaveBuf2File(const uint8_t* pBuffer, uint32_t ulSize, uint8_t ucFileId);
  // After a failed save of a stored object: every part still dirty is
  // marked clean and not loaded, to be read again from the token at its next
  // use.
  void DropUnsavedParts();
  // The name of the container whose record has that id, into the attribute;
  // an id no record has (0 among them) leaves it as it is, logged. False when
  // it cannot be held, and when the records do not read because the card
  // failed a command (CObjectStorage::FailedCommands).
  bool DecodeContainerName(uint8_t ucFileId, CObjAttr* pAttr);

 private:
  uint32_t PartCount() const;
  // The identity attributes as they read now, one after another (type,
  // length, value); false when a part cannot be read.
  bool ReadIdentity(WipedBuffer* pBytes);
  // Sets one attribute as ModifyObject does and derives the container name
  // after the entries that carry a key.
  CK_RV ApplyCreationEntry(const CK_ATTRIBUTE& entry);
  CK_RV DeriveContainerNameFrom(const uint8_t* pKeyBytes, size_t length);
  // Checks a changing template (with or without the read-only rules) and
  // stages its values; applies them only when every entry passed.
  struct Staged {
    uint8_t ucPart;
    CObjAttr value;
  };
  CK_RV ChangeAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bApplicationRules);
  // Checks each entry, reads the part it lies in and stages its value.
  CK_RV StageChanges(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bApplicationRules,
                     CK_OBJECT_CLASS objectClass, std::vector<Staged>* pStaged);
  CK_RV CheckChange(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE& entry);
  // One empty file per part, each with the lowest free id; on a failure the
  // files made so far are deleted again and the id count is 0. The failure's
  // own code: CKR_DEVICE_MEMORY when no id, directory entry or cluster is
  // free for the next file.
  CK_RV i_CreateObjFiles();
  CK_RV i_DeleteObjFiles(bool* pbLeftWhole = nullptr);
  // One part's file contents: its rows, then for part 0 the object's file
  // ids. CKR_DEVICE_MEMORY when they are longer than a file can be.
  CK_RV EncodePart(uint8_t ucPart, WipedBuffer* pBytes);
  // Writes a part's contents to its file; the part is clean once written.
  CK_RV WritePart(uint8_t ucPart, const WipedBuffer& bytes);
  CK_RV SavePart(uint8_t ucPart);
  // SaveObject of an object whose files exist.
  CK_RV SaveChangedParts();
  bool TakeFileIds(uint8_t ucIndexFileId, const uint8_t* pIds, uint32_t ulCount);
  // The number of the card change open on the object's storage; 0 for none.
  uint64_t CardChangeNumber() const;
  // Gives CKA_TOKEN and CKA_PRIVATE the values of the object's place, when
  // it has one; bStoredBefore: the values were just decoded from a file,
  // and a difference is logged.
  void KeepPlaceFlags(bool bStoredBefore);
  // CKA_TOKEN or CKA_PRIVATE of an object that has a place: its place's,
  // never written.
  bool IsPlaceFlag(CK_ATTRIBUTE_TYPE type) const {
    return m_Place.has_value() && (type == CKA_TOKEN || type == CKA_PRIVATE);
  }

  CObjectStorage* m_pToken = nullptr;
  std::string m_strName;
  const OBJ_ATTR_TEMPLATE* m_pTemplate = nullptr;
  uint32_t m_ulTemplateCount = 0;
  std::map<uint32_t, CObjAttr> m_Attrs;
  CK_SESSION_HANDLE m_hSession = 0;
  bool m_bLoaded[OBJ_MAX_PART_FILES] = {};
  bool m_bDirty[OBJ_MAX_PART_FILES] = {};
  // The card change each part was last loaded in (0: outside any).
  uint64_t m_ullLoadedIn[OBJ_MAX_PART_FILES] = {};
  // Where the object lives (PlaceOnVolume, PlaceAsMade): on the token or
  // in the process, private or not; none before it is placed.
  struct Place {
    bool bToken;
    bool bPrivate;
  };
  std::optional<Place> m_Place;
  // The part-0 rows of the index file as last read or written.
  std::vector<uint8_t> m_IndexRows;
  // TakeIdentity's bytes; a key's value among them.
  WipedBuffer m_Identity;
  bool m_bIdentityKept = false;
  bool m_bIdentityFromCard = false;
  uint8_t m_fID[OBJ_MAX_PART_FILES] = {};
  uint32_t m_fIDCount = 0;
  // Each part file as the object was found or made with it: the part file
  // its index names was there, a part file. One its index names that was
  // not (a damaged directory) is not the object's, whatever file takes that
  // id later: a deletion leaves it.
  bool m_bPartFileFound[OBJ_MAX_PART_FILES] = {};
  uint32_t m_ulFSType = 0;
};
