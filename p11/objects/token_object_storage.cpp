// CTokenObjectStorage: the file operations, passed to the token access
// object, and the key containers.
#include "p11/objects/token_object_storage.h"

#include <cstring>
#include <new>

#include "fat8_records.h"
#include "p11/client/crypt_token.h"
#include "p11/client/fat8_volume.h"
#include "pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"
#include "token_object_records.h"

namespace {

const char* const kTag = "P11_IN";

bool IsValidName(const std::string& name) {
  return !name.empty() && name.size() <= CONTAINER_NAME_MAX && name.find('\0') == std::string::npos;
}

// The name and count of a record; false for one that holds no valid name.
bool ParseRecord(const WipedBuffer& record, std::string* pName, uint8_t* pucRefs) {
  if (record.Size() < CONTAINER_RECORD_NAME_OFFSET + 1) return false;
  const uint32_t ulN = static_cast<uint32_t>(record[0]) << 8 | record[1];
  if (ulN < 2 || ulN > CONTAINER_NAME_MAX + 1 || CONTAINER_RECORD_NAME_OFFSET + ulN > record.Size()) return false;
  const char* pText = reinterpret_cast<const char*>(record.Data() + CONTAINER_RECORD_NAME_OFFSET);
  if (strnlen(pText, ulN) != ulN - 1) return false;
  pName->assign(pText, ulN - 1);
  const size_t countAt = CONTAINER_RECORD_NAME_OFFSET + ulN;
  *pucRefs = record.Size() > countAt ? record[countAt] : CONTAINER_REFS_NOT_COUNTED;
  return true;
}

}  // namespace

uint32_t CTokenObjectStorage::GetFSType() { return m_pToken->GetFSType(); }
CK_RV CTokenObjectStorage::fs_GenFileID(uint8_t* pucFileId) { return m_pToken->fs_GenFileID(pucFileId); }
CK_RV CTokenObjectStorage::fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) {
  return m_pToken->fs_CreateFile(ucFileId, ucAttribute);
}
CK_RV CTokenObjectStorage::fs_OpenFile(uint8_t ucFileId) { return m_pToken->fs_OpenFile(ucFileId); }
CK_RV CTokenObjectStorage::fs_SetFileSize(uint16_t usSize) { return m_pToken->fs_SetFileSize(usSize); }
CK_RV CTokenObjectStorage::fs_WriteFile(const uint8_t* pData, uint16_t usLength) {
  return m_pToken->fs_WriteFile(pData, usLength);
}
void CTokenObjectStorage::CloseFile() { m_pToken->CloseFile(); }
CK_RV CTokenObjectStorage::fs_DeleteFile(uint8_t ucFileId) { return m_pToken->fs_DeleteFile(ucFileId); }
bool CTokenObjectStorage::FileExists(uint8_t ucFileId) {
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  return pVolume != nullptr && pVolume->FileExists(ucFileId);
}
uint16_t CTokenObjectStorage::i_GetObjFileSize(uint8_t ucFileId) { return m_pToken->i_GetObjFileSize(ucFileId); }
bool CTokenObjectStorage::LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) {
  return m_pToken->LoadFile2Buf(buffer, ucFileId);
}

// ------------------------------------------------------------ containers

template <typename Work>
CK_RV CTokenObjectStorage::OnPublicVolume(Work work) {
  CFAT8Volume* pBefore = m_pToken->GetCurrentVolume();
  const bool bWasPublic = pBefore != nullptr && pBefore == m_pToken->GetPublicVolume();
  CK_RV rv = m_pToken->fs_MountStorage(false);
  try {
    if (rv == CKR_OK) rv = ReadContainers();
    if (rv == CKR_OK) rv = work();
  } catch (const std::bad_alloc&) {
    MsgLogError(kTag, "the key containers cannot be held!");
    ClearContainers();
    rv = CKR_HOST_MEMORY;
  }
  m_pToken->CloseFile();
  if (bWasPublic) return rv;
  const CK_RV restored = pBefore == nullptr ? m_pToken->UnMountPrivateStorage() : m_pToken->fs_MountStorage(true);
  return rv != CKR_OK ? rv : restored;
}

CK_RV CTokenObjectStorage::ReadContainers() {
  m_Containers.clear();
  m_bContainersRead = false;
  uint8_t ids[255];
  uint8_t ucCount = sizeof ids;
  if (!m_pToken->GetContainerFileList(ids, &ucCount)) return CKR_GENERAL_ERROR;
  for (uint8_t i = 0; i < ucCount; ++i) {
    WipedBuffer record;
    std::string name;
    uint8_t ucRefs = 0;
    if (!m_pToken->LoadFile2Buf(record, ids[i])) return CKR_GENERAL_ERROR;
    if (!ParseRecord(record, &name, &ucRefs)) {
      MsgLogError(kTag, "the container record 0x%X holds no valid name", ids[i]);
      continue;
    }
    m_Containers.emplace(name, Container{ids[i], ucRefs});
  }
  m_bContainersRead = true;
  return CKR_OK;
}

CK_RV CTokenObjectStorage::ReloadContainers() {
  return OnPublicVolume([] { return CKR_OK; });
}

void CTokenObjectStorage::ClearContainers() {
  m_Containers.clear();
  m_bContainersRead = false;
}

bool CTokenObjectStorage::EnsureContainers() { return m_bContainersRead || ReloadContainers() == CKR_OK; }

bool CTokenObjectStorage::FindContainer(const std::string& name, uint8_t* pucFileId) {
  if (!EnsureContainers()) return false;
  auto found = m_Containers.find(name);
  if (found == m_Containers.end()) return false;
  *pucFileId = found->second.ucFileId;
  return true;
}

bool CTokenObjectStorage::FindContainerName(uint8_t ucFileId, std::string* pName) {
  if (ucFileId == 0 || !EnsureContainers()) return false;
  for (const auto& [name, container] : m_Containers) {
    if (container.ucFileId != ucFileId) continue;
    try {
      *pName = name;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  return false;
}

CK_RV CTokenObjectStorage::WriteRecord(const std::string& name, uint8_t ucRefs) {
  const uint32_t ulN = static_cast<uint32_t>(name.size()) + 1;
  uint8_t record[CONTAINER_RECORD_MAX_SIZE] = {};
  record[0] = static_cast<uint8_t>(ulN >> 8);
  record[1] = static_cast<uint8_t>(ulN);
  std::memcpy(record + CONTAINER_RECORD_NAME_OFFSET, name.data(), name.size());
  record[CONTAINER_RECORD_NAME_OFFSET + ulN] = ucRefs;
  const uint16_t usSize = static_cast<uint16_t>(CONTAINER_RECORD_NAME_OFFSET + ulN + 1);
  CK_RV rv = m_pToken->fs_SetFileSize(usSize);
  if (rv == CKR_OK) rv = m_pToken->fs_WriteFile(record, usSize);
  return rv;
}

CK_RV CTokenObjectStorage::CreateContainer(const std::string& name) {
  if (!IsValidName(name)) return CKR_ARGUMENTS_BAD;
  return OnPublicVolume([&] {
    if (m_Containers.count(name) != 0) return CKR_CONTAINER_EXISTS;
    uint8_t ucFileId = 0;
    CK_RV rv = m_pToken->fs_GenFileID(&ucFileId);
    if (rv != CKR_OK) return rv;
    rv = m_pToken->fs_CreateFile(ucFileId, FAT8_ATTR_CONTAINER);
    if (rv != CKR_OK) return rv;
    rv = WriteRecord(name, 0);
    m_pToken->CloseFile();
    if (rv != CKR_OK) {
      m_pToken->fs_DeleteFile(ucFileId);
      return rv;
    }
    m_Containers.emplace(name, Container{ucFileId, 0});
    return CKR_OK;
  });
}

CK_RV CTokenObjectStorage::ChangeRefs(const std::string& name, int delta) {
  if (!IsValidName(name)) return CKR_ARGUMENTS_BAD;
  return OnPublicVolume([&] {
    auto found = m_Containers.find(name);
    if (found == m_Containers.end()) return CKR_CONTAINER_NOT_FOUND;
    Container& container = found->second;
    if (container.ucRefs == CONTAINER_REFS_NOT_COUNTED) return CKR_OK;
    if (delta < 0 && container.ucRefs == 0) return CKR_ARGUMENTS_BAD;
    const uint8_t ucRefs = static_cast<uint8_t>(container.ucRefs + delta);
    CK_RV rv = m_pToken->fs_OpenFile(container.ucFileId);
    if (rv == CKR_OK) rv = WriteRecord(name, ucRefs);
    m_pToken->CloseFile();
    if (rv == CKR_OK) container.ucRefs = ucRefs;
    return rv;
  });
}

CK_RV CTokenObjectStorage::AddContainerRef(const std::string& name) { return ChangeRefs(name, +1); }

CK_RV CTokenObjectStorage::ReleaseContainerRef(const std::string& name) { return ChangeRefs(name, -1); }

CK_RV CTokenObjectStorage::DeleteContainer(const std::string& name) {
  if (!IsValidName(name)) return CKR_ARGUMENTS_BAD;
  return OnPublicVolume([&] {
    auto found = m_Containers.find(name);
    if (found == m_Containers.end()) return CKR_CONTAINER_NOT_FOUND;
    const CK_RV rv = m_pToken->fs_DeleteFile(found->second.ucFileId);
    if (rv == CKR_OK) m_Containers.erase(found);
    return rv;
  });
}
