/*
 * Keeps an empty file on the private volume as a mark for as long as a new private half may sit in
 * a key slot that no index names. Mark makes the file, Named deletes it, and Abandon deletes it
 * only after the slot is found named or overwritten. Each method bookmarks the current volume,
 * mounts the private volume, works through the storage and restores the bookmark. Named and
 * Abandon do nothing until Mark has succeeded.
 */
#include "p11/objects/unnamed_private_halves.h"

#include "p11/objects/key_slot_index.h"
#include "p11/objects/object_storage.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

CPendingPrivateHalf::CPendingPrivateHalf(CObjectStorage* pStorage, uint8_t ucKID)
    : m_pStorage(pStorage), m_pToken(pStorage->GetCryptToken()), m_ucKID(ucKID) {}

CK_RV CPendingPrivateHalf::Mark() {
  CVolumeBookmark bookmark(m_pToken);
  uint8_t ucFileId = 0;
  CK_RV rv = m_pToken->fs_MountStorage(true);
  if (rv == CKR_OK) rv = m_pStorage->fs_GenFileID(&ucFileId);
  if (rv == CKR_OK) {
    rv = m_pStorage->fs_CreateFile(ucFileId, FAT8_ATTR_PLAIN);
    // The file is closed whether or not creation succeeded, and nothing is written into it.
    m_pStorage->CloseFile();
  }
  if (rv == CKR_OK)
    m_ucMark = ucFileId;
  else
    MsgLogError(kTag, "the mark of key slot %u cannot be made (0x%lX)", m_ucKID, static_cast<unsigned long>(rv));
  // A restore failure is returned only when the mark itself succeeded, so the first failure is the
  // one reported.
  const CK_RV restored = bookmark.Restore();
  return rv != CKR_OK ? rv : restored;
}

void CPendingPrivateHalf::Named() {
  if (m_ucMark == 0) return;
  CVolumeBookmark bookmark(m_pToken);
  if (m_pToken->fs_MountStorage(true) == CKR_OK) DeleteMark();
  bookmark.Restore();
}

CK_RV CPendingPrivateHalf::Abandon(CK_RV rv) {
  // When the token is gone nothing is tried, and the mark stays for the next login.
  if (m_ucMark == 0 || CCryptToken::IsTokenGone(rv)) return rv;
  CVolumeBookmark bookmark(m_pToken);
  CKeySlotIndex index;
  bool bMayHaveLanded = false;
  if (m_pToken->fs_MountStorage(true) == CKR_OK && index.Read(m_pStorage) == CKR_OK) {
    const bool bNamed = !index.IsFree(m_ucKID);
    // The file is deleted only when the index names the slot or the overwrite returns CKR_OK.
    // bMayHaveLanded is filled in but not consulted here.
    if (bNamed || CRSAKeyObj::OverwritePrivateHalf(m_pToken, m_ucKID, true, &bMayHaveLanded) == CKR_OK)
      DeleteMark();
    else
      MsgLogError(kTag, "key slot %u may keep a private key no object names until the next login", m_ucKID);
  }
  bookmark.Restore();
  return rv;
}

void CPendingPrivateHalf::DeleteMark() {
  if (m_pStorage->fs_DeleteFile(m_ucMark) != CKR_OK) {
    MsgLogError(kTag, "the mark 0x%X of key slot %u stays for the next login", m_ucMark, m_ucKID);
    return;
  }
  // Clearing the id makes any later Named or Abandon call return at once.
  m_ucMark = 0;
}
