/*
 * Holds token files by id and containers by name in public maps, so tests can inspect and seed
 * them directly. Each failable operation first calls Fails, which counts that operation's calls
 * and can return an armed error on one chosen call. fs_CreateFile and a successful fs_OpenFile set
 * the open file id that fs_WriteFile writes to. CloseFile, a failed open and deleting that same id
 * clear it. Writes and rewrites are refused with CKR_DEVICE_MEMORY once the summed file sizes
 * would pass the room set by SetRoom. Reads, writes and deletes are logged until ForgetAccesses.
 */
#include "p11/objects/tests/memory_object_storage.h"

#include <algorithm>

#include "p11/fat8/fat8_volume.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"

// The counter rises before the lookup, so an armed failure fires on one call only. For example,
// after FailAt(kWriteFile, 2, rv) the first write has count 1 and goes through, the second has
// count 2 and returns rv, and the third has count 3 and goes through again. Calls are counted even
// when no failure is armed for op.
bool CMemoryObjectStorage::Fails(Op op, CK_RV* pRv) {
  const uint32_t ulCall = ++m_Calls[op];
  auto found = m_Failures.find(op);
  if (found == m_Failures.end() || found->second.first != ulCall) return false;
  *pRv = found->second.second;
  return true;
}

// Zeroing the count makes n relative to the calls after this one. Arming op again replaces its
// earlier failure, because only one is kept per op.
void CMemoryObjectStorage::FailAt(Op op, uint32_t n, CK_RV rv) {
  m_Calls[op] = 0;
  m_Failures[op] = {n, rv};
}

void CMemoryObjectStorage::ForgetAccesses() {
  reads.clear();
  writes.clear();
  deletes.clear();
}

uint32_t CMemoryObjectStorage::UsedBytes() const {
  uint32_t ulUsed = 0;
  for (const auto& [id, file] : files) ulUsed += static_cast<uint32_t>(file.bytes.size());
  return ulUsed;
}

// Ids are handed out from 2 upward, so 0 and 1 are never produced. The loop variable is unsigned
// rather than uint8_t so that reaching 255 ends the loop instead of wrapping. Once ids 2 to 255
// are all in use, the result is CKR_DEVICE_MEMORY.
CK_RV CMemoryObjectStorage::fs_GenFileID(uint8_t* pucFileId) {
  CK_RV rv = CKR_OK;
  if (Fails(Op::kGenFileId, &rv)) return rv;
  for (unsigned id = 2; id <= 255; ++id) {
    if (files.count(static_cast<uint8_t>(id)) == 0) {
      *pucFileId = static_cast<uint8_t>(id);
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

CK_RV CMemoryObjectStorage::fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) {
  CK_RV rv = CKR_OK;
  if (Fails(Op::kCreateFile, &rv)) return rv;
  // Id 0 is refused because m_ucOpen uses 0 to mean that no file is open.
  if (ucFileId == 0 || files.count(ucFileId) != 0) return CKR_GENERAL_ERROR;
  files[ucFileId] = File{ucAttribute, {}};
  // Creating a file also opens it, so a following fs_WriteFile needs no fs_OpenFile.
  m_ucOpen = ucFileId;
  return CKR_OK;
}

CK_RV CMemoryObjectStorage::fs_OpenFile(uint8_t ucFileId) {
  // The open id is cleared before the failure check, so an injected failure and an unknown id both
  // leave no file open.
  m_ucOpen = 0;
  CK_RV rv = CKR_OK;
  if (Fails(Op::kOpenFile, &rv)) return rv;
  if (files.count(ucFileId) == 0) return CKR_GENERAL_ERROR;
  m_ucOpen = ucFileId;
  return CKR_OK;
}

CK_RV CMemoryObjectStorage::fs_WriteFile(const uint8_t* pData, uint16_t usLength) {
  CK_RV rv = CKR_OK;
  if (Fails(Op::kWriteFile, &rv)) return rv;
  if (m_ucOpen == 0) return CKR_GENERAL_ERROR;
  Bytes& bytes = files[m_ucOpen].bytes;
  // The file's new length replaces its current length in the total. With room 100 and 90 bytes
  // used, 30 of them in this file: 90 - 30 + 40 = 100 passes, while 41 bytes would be refused.
  // UsedBytes already includes bytes.size(), so the subtraction cannot go below zero. A refusal
  // leaves the old contents in place.
  if (UsedBytes() - bytes.size() + usLength > m_ulRoom) return CKR_DEVICE_MEMORY;
  // The whole contents are replaced, never appended.
  bytes.assign(pData, pData + usLength);
  writes.insert(m_ucOpen);
  return CKR_OK;
}

// Simulates the rewrites in their order with a running total and fails at the first one that goes
// over the room, even if a later rewrite would shrink the total again. It writes nothing and has
// no injectable failure. An id with no file gives CKR_GENERAL_ERROR.
CK_RV CMemoryObjectStorage::CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) {
  uint32_t ulUsed = UsedBytes();
  for (const Fat8Rewrite& rewrite : rewrites) {
    const auto found = files.find(rewrite.ucFileId);
    if (found == files.end()) return CKR_GENERAL_ERROR;
    ulUsed = ulUsed - static_cast<uint32_t>(found->second.bytes.size()) + rewrite.usLength;
    if (ulUsed > m_ulRoom) return CKR_DEVICE_MEMORY;
  }
  return CKR_OK;
}

CK_RV CMemoryObjectStorage::fs_DeleteFile(uint8_t ucFileId) {
  // This is done before the failure check, as in fs_OpenFile, so the deleted id never stays open.
  if (m_ucOpen == ucFileId) m_ucOpen = 0;
  CK_RV rv = CKR_OK;
  if (Fails(Op::kDeleteFile, &rv)) return rv;
  if (files.erase(ucFileId) == 0) return CKR_GENERAL_ERROR;
  deletes.insert(ucFileId);
  return CKR_OK;
}

uint16_t CMemoryObjectStorage::i_GetObjFileSize(uint8_t ucFileId) {
  auto found = files.find(ucFileId);
  // A missing file and an empty file both report 0.
  return found != files.end() ? static_cast<uint16_t>(found->second.bytes.size()) : 0;
}

bool CMemoryObjectStorage::LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) {
  auto found = files.find(ucFileId);
  // An empty file counts as not loadable and is not recorded in reads.
  if (found == files.end() || found->second.bytes.empty()) return false;
  reads.insert(ucFileId);
  return buffer.Assign(found->second.bytes.data(), found->second.bytes.size());
}

bool CMemoryObjectStorage::FindContainer(const std::string& name, uint8_t* pucFileId) {
  auto found = containers.find(name);
  if (found == containers.end()) return false;
  *pucFileId = found->second.ucFileId;
  return true;
}

bool CMemoryObjectStorage::FindContainerName(uint8_t ucFileId, std::string* pName) {
  // Id 0 marks a container that has no record yet, so it never names a container.
  if (ucFileId == 0) return false;
  for (const auto& [name, container] : containers) {
    if (container.ucFileId == ucFileId) {
      *pName = name;
      return true;
    }
  }
  return false;
}

CK_RV CMemoryObjectStorage::CreateContainer(const std::string& name) {
  CK_RV rv = CKR_OK;
  // This shares the kCreateContainer counter with RecordDefaultContainer, so an armed failure can
  // fire in either of them.
  if (Fails(Op::kCreateContainer, &rv)) return rv;
  // Names of 1 to 260 bytes are accepted.
  if (name.empty() || name.size() > 260) return CKR_ARGUMENTS_BAD;
  if (containers.count(name) != 0) return CKR_CONTAINER_EXISTS;
  containers[name] = Container{FreeContainerFileId(), 0};
  return CKR_OK;
}

CK_RV CMemoryObjectStorage::RecordDefaultContainer(const std::string& name) {
  CK_RV rv = CKR_OK;
  if (Fails(Op::kCreateContainer, &rv)) return rv;
  auto found = containers.find(name);
  if (found == containers.end()) return CKR_CONTAINER_NOT_FOUND;
  // Only a container still at record id 0 gets an id here. Its reference count is also reset to 0.
  if (found->second.ucFileId != 0) return CKR_CONTAINER_EXISTS;
  found->second = Container{FreeContainerFileId(), 0};
  return CKR_OK;
}

// Only container record ids count as taken; file ids in files are not checked. Containers still at
// id 0 block nothing, since the search starts at 2.
uint8_t CMemoryObjectStorage::FreeContainerFileId() const {
  std::set<uint8_t> taken;
  for (const auto& [other, container] : containers) taken.insert(container.ucFileId);
  uint8_t ucFileId = 2;
  while (taken.count(ucFileId) != 0) ++ucFileId;
  return ucFileId;
}

CK_RV CMemoryObjectStorage::AddContainerRef(const std::string& name) {
  CK_RV rv = CKR_OK;
  if (Fails(Op::kAddRef, &rv)) return rv;
  auto found = containers.find(name);
  if (found == containers.end()) return CKR_CONTAINER_NOT_FOUND;
  ++found->second.ucRefs;
  return CKR_OK;
}

// This cannot be made to fail, and it refuses to go below zero references.
CK_RV CMemoryObjectStorage::ReleaseContainerRef(const std::string& name) {
  auto found = containers.find(name);
  if (found == containers.end()) return CKR_CONTAINER_NOT_FOUND;
  if (found->second.ucRefs == 0) return CKR_ARGUMENTS_BAD;
  --found->second.ucRefs;
  return CKR_OK;
}

CK_RV CMemoryObjectStorage::DeleteContainer(const std::string& name) {
  // The container is removed whatever its reference count.
  return containers.erase(name) != 0 ? CKR_OK : CKR_CONTAINER_NOT_FOUND;
}
