// The object layer's storage on a real token: the files of the token access
// object's current volume, and the token's key containers, which the token
// access object keeps (CCryptToken::CreateContainer and the others). The
// slot makes one per token access object; the objects of that token are
// attached to it (CObjectBase::SetToken).
#pragma once

#include <cstdint>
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
  uint64_t CardChangeNumber() const override;
  uint32_t FailedCommands() const override;
  bool LastChangeMayHaveLanded() const override;
  CK_RV fs_GenFileID(uint8_t* pucFileId) override;
  CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) override;
  CK_RV fs_OpenFile(uint8_t ucFileId) override;
  CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength) override;
  CK_RV CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) override;
  void CloseFile() override;
  CK_RV fs_DeleteFile(uint8_t ucFileId) override;
  bool FileExists(uint8_t ucFileId) override;
  bool IsObjectPartFile(uint8_t ucFileId) override;
  uint16_t i_GetObjFileSize(uint8_t ucFileId) override;
  bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) override;

  bool FindContainer(const std::string& name, uint8_t* pucFileId) override;
  bool FindContainerName(uint8_t ucFileId, std::string* pName) override;
  CK_RV CreateContainer(const std::string& name) override;
  CK_RV RecordDefaultContainer(const std::string& name) override;
  CK_RV AddContainerRef(const std::string& name) override;
  CK_RV ReleaseContainerRef(const std::string& name) override;
  CK_RV DeleteContainer(const std::string& name) override;

 private:
  CCryptToken* m_pToken;
};
