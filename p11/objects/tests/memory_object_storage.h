// Token objects kept in memory, for the object layer's tests and the fuzz
// target: the current volume's files by id, the token's containers by name,
// a record of what was read and written, and a way to make one operation
// fail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "p11/objects/object_storage.h"
#include "p11/token_records/fat8_records.h"

class CMemoryObjectStorage : public CObjectStorage {
 public:
  using Bytes = std::vector<uint8_t>;
  struct File {
    uint8_t ucAttribute;
    Bytes bytes;
  };
  struct Container {
    uint8_t ucFileId;
    uint8_t ucRefs;
  };
  // The operations that can be made to fail.
  enum class Op { kGenFileId, kCreateFile, kOpenFile, kWriteFile, kDeleteFile, kCreateContainer, kAddRef };

  explicit CMemoryObjectStorage(uint32_t ulFSType) : m_ulFSType(ulFSType) {}

  uint32_t GetFSType() override { return m_ulFSType; }
  CK_RV fs_GenFileID(uint8_t* pucFileId) override;
  CK_RV fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) override;
  CK_RV fs_OpenFile(uint8_t ucFileId) override;
  CK_RV fs_WriteFile(const uint8_t* pData, uint16_t usLength) override;
  CK_RV CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) override;
  void CloseFile() override { m_ucOpen = 0; }
  CK_RV fs_DeleteFile(uint8_t ucFileId) override;
  bool FileExists(uint8_t ucFileId) override { return files.count(ucFileId) != 0; }
  bool IsObjectPartFile(uint8_t ucFileId) override {
    const auto file = files.find(ucFileId);
    return file != files.end() && file->second.ucAttribute == FAT8_ATTR_OBJECT_PART;
  }
  uint16_t i_GetObjFileSize(uint8_t ucFileId) override;
  bool LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) override;

  bool FindContainer(const std::string& name, uint8_t* pucFileId) override;
  bool FindContainerName(uint8_t ucFileId, std::string* pName) override;
  CK_RV CreateContainer(const std::string& name) override;
  CK_RV RecordDefaultContainer(const std::string& name) override;
  CK_RV AddContainerRef(const std::string& name) override;
  CK_RV ReleaseContainerRef(const std::string& name) override;
  CK_RV DeleteContainer(const std::string& name) override;

  // Call number n of op (counted from 1 from now on) fails with rv.
  void FailAt(Op op, uint32_t n, CK_RV rv);
  // Files the volume has room for, in bytes all told; a size above it fails
  // with CKR_DEVICE_MEMORY, as a full volume does.
  void SetRoom(uint32_t ulBytes) { m_ulRoom = ulBytes; }
  // Clears the records below.
  void ForgetAccesses();

  std::map<uint8_t, File> files;
  std::map<std::string, Container> containers;
  // Ids whose contents were read, written or deleted since ForgetAccesses.
  std::multiset<uint8_t> reads;
  std::multiset<uint8_t> writes;
  std::set<uint8_t> deletes;

 private:
  bool Fails(Op op, CK_RV* pRv);
  uint32_t UsedBytes() const;
  // The lowest container record id from 2 that no container has.
  uint8_t FreeContainerFileId() const;

  uint32_t m_ulFSType;
  uint8_t m_ucOpen = 0;
  uint32_t m_ulRoom = 0xFFFFFFFF;
  std::map<Op, uint32_t> m_Calls;
  std::map<Op, std::pair<uint32_t, CK_RV>> m_Failures;
};
