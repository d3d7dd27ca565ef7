// Where the object layer keeps token objects: the files of the token's
// current FAT8 volume, and the token's key containers. CTokenObjectStorage
// (token_object_storage.h) is the one the module uses, over the token access
// object; tests and the fuzz target keep objects in memory instead.
//
// The caller holds the slot transaction and the token lock and has mounted
// the volume the object lives on (the private volume for a private object);
// every file operation acts on that current volume, which has one open file
// at a time. Results are PKCS#11 codes unless a method says else.
//
// A change that fails either changed nothing, or met a failure of the card
// or of the daemon (IsCommitUnknown): at its committing write the file may
// hold the old content or the new one, each whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

class CCryptToken;
class WipedBuffer;
struct Fat8Rewrite;

// The codes of a change the token or the daemon failed, whose committing
// write may or may not have landed: CKR_DEVICE_REMOVED when the token is
// gone, CKR_DEVICE_ERROR when the card failed a command of the change (its
// answer lost or no verdict of the card's: a card that ran the write may
// not say so) or no reply came. The object layer then leaves the token as
// it is and passes the code on; what the card holds is read again, and
// what a change cut short before its commit left is collected by the next
// load.
inline bool IsCommitUnknown(CK_RV rv) { return rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR; }

class CObjectStorage {
 public:
  // The token access object behind the storage, for what keys ask of the
  // token itself (its mechanisms, key slots and key commands, the volume to
  // mount, the login of its slot); null for storage that has no token, whose
  // keys are kept in part files and computed on the host.
  virtual CCryptToken* GetCryptToken() { return nullptr; }

  // The FAT8 format version of the token's volumes: 0x02020354, 0x02030001,
  // 0x02030002, or another value the object classes refuse.
  virtual uint32_t GetFSType() = 0;
  // The number of the card change open on the token now, 0 while none is
  // (CCryptToken::CardChangeNumber): inside one, only what an object read
  // or wrote within it counts as loaded. Storage without a token has none.
  virtual uint64_t CardChangeNumber() const { return 0; }
  // The token's commands that failed at the card or the daemon so far
  // (CCryptToken::FailedCommands): a read that fails while this grows tells
  // nothing of what the token holds. Storage without a token has none.
  virtual uint32_t FailedCommands() const { return 0; }

  // The lowest file id from 2 to 255 the current volume does not hold;
  // CKR_DEVICE_MEMORY when none is free.
  virtual CK_RV fs_GenFileID(uint8_t* pucFileId) = 0;
  // Creates an empty file with that FAT8 attribute and keeps it open.
  virtual CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) = 0;
  // Closes the open file and opens an existing one.
  virtual CK_RV fs_OpenFile(uint8_t ucFileId) = 0;
  // Gives the open file exactly these usLength bytes as its content, its size
  // included; CKR_DEVICE_MEMORY when the volume has no room for them.
  virtual CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength) = 0;
  // Whether the last change of the current volume that failed with a code
  // IsCommitUnknown takes may have reached the card: false when it failed
  // before its committing write, and the card holds the old state. Storage
  // that cannot tell says it may.
  virtual bool LastChangeMayHaveLanded() const { return true; }
  // Whether the current volume has room for these rewrites of its files
  // (each file once, its whole new content), made with fs_WriteFile one
  // after another in this order: CKR_DEVICE_MEMORY when one would be refused
  // for room, CKR_GENERAL_ERROR when one could not be made at all, else
  // CKR_OK (a write may still fail). Writes nothing.
  virtual CK_RV CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) = 0;
  virtual void CloseFile() = 0;
  virtual CK_RV fs_DeleteFile(uint8_t ucFileId) = 0;
  virtual bool FileExists(uint8_t ucFileId) = 0;
  // Whether the file exists as a part file of an object (not its index
  // file, a container record or a key-slot index).
  virtual bool IsObjectPartFile(uint8_t ucFileId) = 0;
  // The file's size; 0 when it cannot be opened.
  virtual uint16_t i_GetObjFileSize(uint8_t ucFileId) = 0;
  // The whole file into buffer; false when it cannot be opened or read, or
  // is empty.
  virtual bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) = 0;

  // The token's key containers, by name (without the terminating NUL). A
  // container's record is a file of the public volume; the operations that
  // change containers leave the volume that was current before them current
  // again on every path.
  // The record file id of the named container; false when there is none.
  virtual bool FindContainer(const std::string& name, uint8_t* pucFileId) = 0;
  // The name of the container whose record has that file id; false when no
  // record has it (id 0 never names a record), or the records do not read.
  virtual bool FindContainerName(uint8_t ucFileId, std::string* pName) = 0;
  // A new container with reference count 0: CKR_ARGUMENTS_BAD for a name
  // that is empty or longer than 260 bytes, CKR_CONTAINER_EXISTS when the
  // name is taken.
  virtual CK_RV CreateContainer(const std::string& name) = 0;
  // Gives a default container (one known by name alone, record file id 0)
  // its record with reference count 0: CKR_CONTAINER_NOT_FOUND when no
  // container has the name, CKR_CONTAINER_EXISTS when it has a record.
  virtual CK_RV RecordDefaultContainer(const std::string& name) = 0;
  // One more or one less object names the container: CKR_CONTAINER_NOT_FOUND
  // for an unknown name; a count already at 0 cannot be released
  // (CKR_ARGUMENTS_BAD).
  virtual CK_RV AddContainerRef(const std::string& name) = 0;
  virtual CK_RV ReleaseContainerRef(const std::string& name) = 0;
  // Removes the container whatever its count.
  virtual CK_RV DeleteContainer(const std::string& name) = 0;

 protected:
  ~CObjectStorage() = default;
};
