// CTokenObjectStorage: every operation passed to the token access object.
#include "p11/objects/token_object_storage.h"

#include "p11/fat8/fat8_volume.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"

// Each call forwards straight to the token access object, so results and codes are the token's
// own. Only FileExists and IsObjectPartFile look at the volume themselves.
uint32_t CTokenObjectStorage::GetFSType() { return m_pToken->GetFSType(); }

uint64_t CTokenObjectStorage::CardChangeNumber() const { return m_pToken->CardChangeNumber(); }

uint32_t CTokenObjectStorage::FailedCommands() const { return m_pToken->FailedCommands(); }

bool CTokenObjectStorage::LastChangeMayHaveLanded() const { return m_pToken->LastChangeMayHaveLanded(); }

CK_RV CTokenObjectStorage::fs_GenFileID(uint8_t* pucFileId) { return m_pToken->fs_GenFileID(pucFileId); }
CK_RV CTokenObjectStorage::fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) {
  return m_pToken->fs_CreateFile(ucFileId, ucAttribute);
}
CK_RV CTokenObjectStorage::fs_OpenFile(uint8_t ucFileId) { return m_pToken->fs_OpenFile(ucFileId); }
CK_RV CTokenObjectStorage::fs_WriteFile(const uint8_t* pData, uint16_t usLength) {
  return m_pToken->fs_WriteFile(pData, usLength);
}
// This forwards to the token's fs_CheckRoomForRewrites and passes the rewrite list unchanged.
CK_RV CTokenObjectStorage::CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) {
  return m_pToken->fs_CheckRoomForRewrites(rewrites);
}
void CTokenObjectStorage::CloseFile() { m_pToken->CloseFile(); }
CK_RV CTokenObjectStorage::fs_DeleteFile(uint8_t ucFileId) { return m_pToken->fs_DeleteFile(ucFileId); }
// This queries the token's current volume directly. When there is no current volume the answer is
// false, so a caller cannot tell a missing volume from a missing file.
bool CTokenObjectStorage::FileExists(uint8_t ucFileId) {
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  return pVolume != nullptr && pVolume->FileExists(ucFileId);
}
// The attribute is compared only when GetFileAttribute succeeded. A missing volume, an unreadable
// attribute and any attribute other than FAT8_ATTR_OBJECT_PART all give false.
bool CTokenObjectStorage::IsObjectPartFile(uint8_t ucFileId) {
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  uint8_t ucAttribute = 0;
  return pVolume != nullptr && pVolume->GetFileAttribute(ucFileId, &ucAttribute) &&
         ucAttribute == FAT8_ATTR_OBJECT_PART;
}
uint16_t CTokenObjectStorage::i_GetObjFileSize(uint8_t ucFileId) { return m_pToken->i_GetObjFileSize(ucFileId); }
bool CTokenObjectStorage::LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) {
  return m_pToken->LoadFile2Buf(buffer, ucFileId);
}

// The container calls keep no state of their own here. Names and ids pass through unchanged to the
// token access object.
bool CTokenObjectStorage::FindContainer(const std::string& name, uint8_t* pucFileId) {
  return m_pToken->FindContainer(name, pucFileId);
}
bool CTokenObjectStorage::FindContainerName(uint8_t ucFileId, std::string* pName) {
  return m_pToken->FindContainerName(ucFileId, pName);
}
CK_RV CTokenObjectStorage::CreateContainer(const std::string& name) { return m_pToken->CreateContainer(name); }
CK_RV CTokenObjectStorage::RecordDefaultContainer(const std::string& name) {
  return m_pToken->RecordDefaultContainer(name);
}
CK_RV CTokenObjectStorage::AddContainerRef(const std::string& name) { return m_pToken->AddContainerRef(name); }
CK_RV CTokenObjectStorage::ReleaseContainerRef(const std::string& name) {
  return m_pToken->ReleaseContainerRef(name);
}
CK_RV CTokenObjectStorage::DeleteContainer(const std::string& name) { return m_pToken->DeleteContainer(name); }
