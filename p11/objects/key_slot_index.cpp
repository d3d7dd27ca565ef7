/*
 * Reads and writes the key-slot index of the current volume through CObjectStorage, holding its
 * bytes so entries can be read and changed in memory and written back whole. CVolumeBookmark notes
 * at construction whether a volume is current and whether it is the private one, so Restore can
 * return there after the caller mounts another.
 */
#include "p11/objects/key_slot_index.h"

#include <cstring>

#include "p11/objects/object_storage.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

CK_RV CKeySlotIndex::Read(CObjectStorage* pStorage) {
  WipedBuffer bytes;
  if (pStorage == nullptr || !pStorage->LoadFile2Buf(bytes, KEY_SLOT_INDEX_FILE_ID)) {
    MsgLogError(kTag, "fs_ReadFile() failed!");
    return CKR_GENERAL_ERROR;
  }
  // A longer file is accepted and only its first KEY_SLOT_INDEX_SIZE bytes are kept; on any
  // failure the held bytes are as before.
  if (bytes.Size() < KEY_SLOT_INDEX_SIZE) {
    MsgLogError(kTag, "the key-slot index holds %zu bytes", bytes.Size());
    return CKR_GENERAL_ERROR;
  }
  std::memcpy(m_Bytes, bytes.Data(), sizeof m_Bytes);
  return CKR_OK;
}

CK_RV CKeySlotIndex::Write(CObjectStorage* pStorage) const {
  CK_RV rv = pStorage->fs_OpenFile(KEY_SLOT_INDEX_FILE_ID);
  if (rv != CKR_OK) {
    MsgLogError(kTag, "fs_OpenFile() failed!");
    return rv;
  }
  rv = pStorage->fs_WriteFile(m_Bytes, KEY_SLOT_INDEX_SIZE);
  if (rv != CKR_OK) MsgLogError(kTag, "fs_WriteFile() failed!");
  // The file is closed whether or not the write succeeded, and the write's code is returned.
  pStorage->CloseFile();
  return rv;
}

uint8_t CKeySlotIndex::RecordOf(uint8_t ucSlot) const {
  const uint8_t ucEntry = Entry(ucSlot);
  if (ucEntry == KEY_SLOT_INDEX_FILE_ID) {
    MsgLogError(kTag, "the key-slot index names file 0x%X for key slot %u; skipped", ucEntry, ucSlot);
    return 0;
  }
  return ucEntry;
}

CVolumeBookmark::CVolumeBookmark(CCryptToken* pToken)
    : m_pToken(pToken),
      m_bMounted(pToken->GetCurrentVolume() != nullptr),
      m_bPrivate(m_bMounted && pToken->GetCurrentVolume() == pToken->GetPrivateVolume()) {}

CK_RV CVolumeBookmark::Restore() {
  if (!m_bMounted) return m_pToken->UnMountPrivateStorage();
  const bool bCurrentPrivate = m_pToken->GetCurrentVolume() != nullptr &&
                               m_pToken->GetCurrentVolume() == m_pToken->GetPrivateVolume();
  // Already on a volume of the noted kind, nothing is remounted.
  if (m_pToken->GetCurrentVolume() != nullptr && bCurrentPrivate == m_bPrivate) return CKR_OK;
  return m_pToken->fs_MountStorage(m_bPrivate);
}
