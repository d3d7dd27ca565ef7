// The object layer's storage on a real token: the files of the token access
// object's current volume, and the token's key containers, whose records it
// keeps on the public volume (token_object_records.h) and mirrors in a map
// by name. The slot makes one per token access object; the objects of that
// token are attached to it (CObjectBase::SetToken).
//
// The map is read from the token on first use and again at the start of
// every change, inside the caller's token lock, so a container that another
// process made or counted is seen before this process changes it. Every
// container operation mounts the public volume for its work and leaves the
// volume that was current before current again (none stays mounted when
// none was).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "p11/objects/object_storage.h"

class CCryptToken;

class CTokenObjectStorage : public CObjectStorage {
 public:
  // The token access object is not owned and outlives the storage.
  explicit CTokenObjectStorage(CCryptToken* pToken) : m_pToken(pToken) {}
  CTokenObjectStorage(const CTokenObjectStorage&) = delete;
  CTokenObjectStorage& operator=(const CTokenObjectStorage&) = delete;

  CCryptToken* GetCryptToken() override { return m_pToken; }
  uint32_t GetFSType() override;
  CK_RV fs_GenFileID(uint8_t* pucFileId) override;
  CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) override;
  CK_RV fs_OpenFile(uint8_t ucFileId) override;
  CK_RV fs_SetFileSize(uint16_t usSize) override;
  CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength) override;
  void CloseFile() override;
  CK_RV fs_DeleteFile(uint8_t ucFileId) override;
  bool FileExists(uint8_t ucFileId) override;
  uint16_t i_GetObjFileSize(uint8_t ucFileId) override;
  bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) override;

  // Reads the container records again. A record that does not hold a name
  // of 1 to 260 bytes with its NUL is skipped with a log line; of two
  // records with one name the first in directory order counts.
  CK_RV ReloadContainers();
  // Forgets the map (the token went away, or was initialised again); the
  // next use reads it again.
  void ClearContainers();
  // The names in order with their record file id and reference count.
  struct Container {
    uint8_t ucFileId;
    uint8_t ucRefs;
  };
  const std::map<std::string, Container>& Containers() const { return m_Containers; }

  bool FindContainer(const std::string& name, uint8_t* pucFileId) override;
  bool FindContainerName(uint8_t ucFileId, std::string* pName) override;
  CK_RV CreateContainer(const std::string& name) override;
  CK_RV AddContainerRef(const std::string& name) override;
  CK_RV ReleaseContainerRef(const std::string& name) override;
  CK_RV DeleteContainer(const std::string& name) override;

 private:
  // Runs work with the public volume mounted and the map freshly read, then
  // makes the volume that was current before current again. An allocation
  // that fails inside is CKR_HOST_MEMORY.
  template <typename Work>
  CK_RV OnPublicVolume(Work work);
  // Reads the map from the mounted public volume.
  CK_RV ReadContainers();
  bool EnsureContainers();
  // Writes a container's record into the open file.
  CK_RV WriteRecord(const std::string& name, uint8_t ucRefs);
  CK_RV ChangeRefs(const std::string& name, int delta);

  CCryptToken* m_pToken;
  std::map<std::string, Container> m_Containers;
  bool m_bContainersRead = false;
};
