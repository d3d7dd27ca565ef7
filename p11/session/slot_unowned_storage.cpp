// CSlot: collecting what no token object owns on a volume, the leftovers of
// changes cut short: the part files of an object whose index file's deletion
// landed while its answer was lost, the empty index file and part files of a
// creation cut short, and clusters a change's clean-up never freed. What is
// deleted or freed is decided from the card alone: the daemon's file cache,
// which the load reads through, is open to every client of the daemon.
#include "p11/fat8/fat8_volume.h"
#include "p11/objects/object_base.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

// While it lives, the volume reads whole files from the card and puts the
// card's bytes into the daemon's cache in place of what the cache held.
class ReadingPastCache {
 public:
  explicit ReadingPastCache(CFAT8Volume* pVolume) : m_pVolume(pVolume) { m_pVolume->SetReadPastCache(true); }
  ~ReadingPastCache() { m_pVolume->SetReadPastCache(false); }
  ReadingPastCache(const ReadingPastCache&) = delete;
  ReadingPastCache& operator=(const ReadingPastCache&) = delete;

 private:
  CFAT8Volume* m_pVolume;
};

}  // namespace

std::vector<uint8_t> CSlot::UnlistedPartFiles(const VolumeOwners& owners) const {
  std::vector<uint8_t> unlisted;
  const CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  uint8_t ids[FAT8_MAX_ENTRY_COUNT];
  uint8_t ucCount = 0;
  if (pVolume == nullptr || !pVolume->GetFileList(&ucCount, ids)) return unlisted;
  for (uint8_t i = 0; i < ucCount; ++i) {
    uint8_t ucAttribute = 0;
    if (!pVolume->GetFileAttribute(ids[i], &ucAttribute)) continue;
    // A file of a kind this module does not know may be what lists the part
    // files (an index file whose entry is damaged): none is the module's to
    // delete.
    if (ucAttribute > FAT8_ATTR_CONTAINER) {
      MsgLogError(kTag, "The file 0x%X is of a kind not known here: no part file of the volume is collected.", ids[i]);
      return {};
    }
    if (ucAttribute == FAT8_ATTR_OBJECT_PART && !owners.listed[ids[i]]) unlisted.push_back(ids[i]);
  }
  return unlisted;
}

bool CSlot::ListFilesOfHeldObjects(VolumeOwners& owners) {
  for (CObjectBase* pObject : owners.held) {
    const uint8_t ucIndexFileId = pObject->GetFileIds()[0];
    WipedBuffer index;
    const auto ulLength = [&index] { return static_cast<uint32_t>(index.Size()); };
    if (ReadIndexFile(ucIndexFileId, &index) != CKR_OK || !pObject->IsIndexedBy(index.Data(), ulLength())) {
      MsgLogError(kTag, "The index file 0x%X holds another object than the one held: nothing is collected.",
                  ucIndexFileId);
      return false;
    }
    for (const uint8_t ucListed : pObject->ListedFileIds(index.Data(), ulLength())) owners.listed[ucListed] = true;
  }
  return true;
}

bool CSlot::LooksUnowned(VolumeOwners& owners) {
  const CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  if (pVolume == nullptr) return false;
  if (!owners.bUnderstood) {
    MsgLogError(kTag, "An index file of the volume did not load: nothing of the volume is collected.");
    return false;
  }
  std::vector<uint8_t> unreached;
  // Logged by the volume when a chain does not walk.
  if (!pVolume->FindUnreachedClusters(&unreached)) return false;
  if (!unreached.empty() || !owners.emptyIndexFiles.empty()) return true;
  if (UnlistedPartFiles(owners).empty()) return false;
  return owners.held.empty() || (ListFilesOfHeldObjects(owners) && !UnlistedPartFiles(owners).empty());
}

bool CSlot::ReadOwnersFromCard(bool bPrivate, LoadedObjects* pObjects, VolumeOwners* pOwners) {
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  if (pVolume == nullptr) return false;
  if (!pVolume->ReloadFromCard()) {
    MsgLogError(kTag, "The volume cannot be read again from the card: nothing of it is collected.");
    return false;
  }
  const ReadingPastCache pastCache(pVolume);
  LoadedObjects objects;
  VolumeOwners owners;
  if (ReadIndexedObjects(bPrivate, &objects, &owners) != CKR_OK) return false;
  // The card's objects, not those the cache showed.
  *pObjects = std::move(objects);
  if (!owners.bUnderstood) {
    MsgLogError(kTag, "An index file of the volume did not load from the card: nothing of the volume is collected.");
    return false;
  }
  std::vector<uint8_t> unreached;
  if (!pVolume->FindUnreachedClusters(&unreached)) {
    MsgLogError(kTag, "A chain of the volume does not walk on the card: nothing of the volume is collected.");
    return false;
  }
  if (!owners.held.empty() && !ListFilesOfHeldObjects(owners)) return false;
  *pOwners = std::move(owners);
  return true;
}

void CSlot::CollectUnownedStorage(const VolumeOwners& owners) {
  CFAT8Volume* pVolume = m_pToken->GetCurrentVolume();
  if (pVolume == nullptr) return;
  const CCardChange change(m_pToken.get());
  std::vector<uint8_t> unowned = UnlistedPartFiles(owners);
  unowned.insert(unowned.end(), owners.emptyIndexFiles.begin(), owners.emptyIndexFiles.end());
  for (const uint8_t ucFileId : unowned) {
    if (m_pToken->fs_DeleteFile(ucFileId) != CKR_OK) {
      MsgLogError(kTag, "The file 0x%X that no object owns cannot be deleted; the collection stops.", ucFileId);
      return;
    }
  }
  // Logged by the volume when it fails.
  pVolume->FreeUnreachedClusters();
}
