// CSlot: overwriting the private halves of key slots that no private key
// names, at the load of the private objects, where the private volume says
// one may hold a key (unnamed_private_halves.h).
#include <bitset>

#include "p11/fat8/fat8_volume.h"
#include "p11/objects/key_slot_index.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

std::vector<uint8_t> CSlot::UnnamedPlainFiles(const CKeySlotIndex& index) const {
  std::vector<uint8_t> unnamed;
  const CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  uint8_t ids[FAT8_MAX_ENTRY_COUNT];
  uint8_t ucCount = 0;
  if (pVolume == nullptr || !pVolume->GetFileList(&ucCount, ids)) return unnamed;
  std::bitset<256> named;
  named[KEY_SLOT_INDEX_FILE_ID] = true;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) named[index.Entry(k)] = true;
  for (uint8_t i = 0; i < ucCount; ++i) {
    uint8_t ucAttribute = 0;
    if (ids[i] != 0 && !named[ids[i]] && pVolume->GetFileAttribute(ids[i], &ucAttribute) &&
        ucAttribute == FAT8_ATTR_PLAIN)
      unnamed.push_back(ids[i]);
  }
  return unnamed;
}

bool CSlot::ReadKeySlotNames(bool bPrivate, CKeySlotIndex* pIndex) {
  if (m_pToken->fs_MountStorage(bPrivate) != CKR_OK || pIndex->Read(m_pStorage.get()) != CKR_OK) return false;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    if (pIndex->IsFree(k)) continue;
    const uint8_t ucRecord = pIndex->RecordOf(k);
    CK_RV rv = CKR_OK;
    if (ucRecord == 0 || LoadKeySlotObject(k, ucRecord, bPrivate, &rv) == nullptr) {
      MsgLogError(kTag, "The record of key slot %u on the %s volume does not load.", k,
                  bPrivate ? "private" : "public");
      return false;
    }
  }
  return true;
}

void CSlot::CollectUnnamedPrivateHalves(const CKeySlotIndex& loaded, bool bUnderstood) {
  if (UnnamedPlainFiles(loaded).empty()) return;
  if (!bUnderstood) {
    MsgLogError(kTag, "An object of the private volume did not load: no key slot is overwritten.");
    return;
  }
  // The public index and records decide which slots stay: from the card.
  const CCardChange change(m_pToken.get());
  CVolumeBookmark bookmark(m_pToken.get());
  CKeySlotIndex publicIndex, privateIndex;
  // The private volume last: its files are the ones to go.
  if (!ReadKeySlotNames(false, &publicIndex) || !ReadKeySlotNames(true, &privateIndex)) {
    MsgLogError(kTag, "A key-slot index or record does not load: no key slot is overwritten.");
    bookmark.Restore();
    return;
  }
  // The card's private index alone names the slots that stay: what the
  // table holds may have been read through the daemon's cache.
  bool bAllOverwritten = true;
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) {
    if (!privateIndex.IsFree(k)) continue;
    bool bMayHaveLanded = false;
    const CK_RV rv = CRSAKeyObj::OverwritePrivateHalf(m_pToken.get(), k, true, &bMayHaveLanded);
    if (rv == CKR_OK) continue;
    MsgLogError(kTag, "Key slot %u may keep a private key no object names (0x%lX).", k, static_cast<unsigned long>(rv));
    bAllOverwritten = false;
    if (CCryptToken::IsTokenGone(rv) || m_Commander.DaemonLostInTransaction()) break;
  }
  if (bAllOverwritten) {
    for (const uint8_t ucFileId : UnnamedPlainFiles(privateIndex)) {
      if (m_pToken->fs_DeleteFile(ucFileId) != CKR_OK) {
        MsgLogError(kTag, "The file 0x%X that no key-slot index names cannot be deleted.", ucFileId);
        break;
      }
    }
  }
  bookmark.Restore();
}
