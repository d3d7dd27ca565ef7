// The token access object's key containers: their records on the public
// volume, the map that mirrors them, and the default containers of a token
// that keeps no records.
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "p11/client/token_owner.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/hex_string.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

// Log tags: kTag marks this module's own failures, and kTagOut marks only the failure of the
// slot's default-container naming in ListContainers.
const char* const kTag = "P11_IN";
const char* const kTagOut = "P11_OUT";

// A listing reads at most this many records.
constexpr uint8_t kMaxContainerRecords = 200;

// A valid name is 1 to CONTAINER_NAME_MAX bytes with no NUL inside it, so the record that
// WriteContainerRecord makes from it (name plus one NUL) always passes ParseRecord's checks when
// read back.
bool IsValidName(const std::string& name) {
  return !name.empty() && name.size() <= CONTAINER_NAME_MAX && name.find('\0') == std::string::npos;
}

// The name and count of a record: N (big-endian, the name's length with its
// NUL) from 2 to 261 and inside the file, the name's only NUL at its end.
// A file that ends before the count holds an uncounted container. False for
// a record that holds no valid name.
bool ParseRecord(const WipedBuffer& record, std::string* pName, uint8_t* pucRefs) {
  // The record must at least reach where the name starts, since bytes 0 and 1 hold N.
  if (record.Size() < CONTAINER_RECORD_NAME_OFFSET) return false;
  // Example: bytes 0x00 0x05 give n = 5, a four-character name plus its NUL.
  const size_t n = static_cast<size_t>(record[0]) << 8 | record[1];
  // An n of 0 or 1 leaves no character. The last test keeps the name and its NUL inside the
  // buffer.
  if (n < 2 || n > CONTAINER_NAME_MAX + 1 || CONTAINER_RECORD_NAME_OFFSET + n > record.Size()) return false;
  const char* pText = reinterpret_cast<const char*>(record.Data() + CONTAINER_RECORD_NAME_OFFSET);
  // strnlen equals n - 1 only when the first NUL is the last of the n bytes. For example, n = 5
  // holding "ab\0d\0" gives 2 and is refused.
  if (strnlen(pText, n) != n - 1) return false;
  pName->assign(pText, n - 1);
  // The count byte follows the NUL. A record exactly CONTAINER_RECORD_NAME_OFFSET + n bytes long
  // has none, and its container is marked uncounted rather than holding zero references.
  const size_t countAt = CONTAINER_RECORD_NAME_OFFSET + n;
  *pucRefs = record.Size() > countAt ? record[countAt] : CONTAINER_REFS_NOT_COUNTED;
  return true;
}

// The default container name of an object: the SHA-1 of its identifier as
// 40 upper-case hexadecimal digits. False for an identifier over 260 bytes.
bool DefaultContainerName(const uint8_t* pId, size_t ulIdLen, std::string* pName) {
  // This is the same bound IsValidName puts on a name.
  if (ulIdLen > CONTAINER_NAME_MAX) return false;
  // EVP_Digest gets a valid pointer even for an identifier of length zero.
  static const uint8_t kEmpty = 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int ulDigestLen = 0;
  if (EVP_Digest(ulIdLen != 0 ? pId : &kEmpty, ulIdLen, digest, &ulDigestLen, EVP_sha1(), nullptr) != 1) {
    MsgLogError(kTag, "the SHA-1 of an object's CKA_ID cannot be computed");
    return false;
  }
  // The buffer holds two hex digits for each byte of the largest digest, plus a terminator. size
  // goes in as the room, and the size it comes back with is taken as the digit count.
  char text[2 * EVP_MAX_MD_SIZE + 1];
  int32_t size = sizeof text;
  if (!BinToHexString(digest, static_cast<int32_t>(ulDigestLen), text, &size)) return false;
  pName->assign(text, static_cast<size_t>(size));
  return true;
}

}  // namespace

// This is a record as read from the volume before it enters m_Containers. container carries the
// record's file id and its reference count.
struct CCryptToken::ContainerRecord {
  std::string name;
  Container container;
};

// Mounts the public volume, runs work, closes any open file, then puts back what was mounted
// before. A private volume is remounted and a public one is left as it is. If nothing was mounted,
// the volume is unmounted unless bStayMounted keeps it. A bad_alloc in work clears the map and its
// read flag, so a half-built map is never taken as complete.
template <typename Work>
CK_RV CCryptToken::OnPublicVolume(bool bStayMounted, Work work) {
  CFAT8Volume* const pBefore = m_pCurVol;
  // Only the public volume counts as already in place; any other mounted volume is remounted
  // private afterwards.
  const bool bPublicBefore = pBefore != nullptr && pBefore == m_pPubVol;
  CK_RV rv = fs_MountStorage(false);
  try {
    // work runs only after a successful mount. A failed mount still goes through CloseFile and the
    // restore.
    if (rv == CKR_OK) rv = work();
  } catch (const std::bad_alloc&) {
    MsgLogError(kTag, "the key containers cannot be held!");
    ClearContainerMap();
    rv = CKR_HOST_MEMORY;
  }
  CloseFile();
  if (bPublicBefore) return rv;
  CK_RV restored = CKR_OK;
  if (pBefore != nullptr) {
    restored = fs_MountStorage(true);
  } else if (!bStayMounted) {
    restored = UnMountPrivateStorage();
  }
  // The work's failure wins over the restore's. For example, work giving CKR_DEVICE_ERROR with a
  // failed remount still returns CKR_DEVICE_ERROR.
  return rv != CKR_OK ? rv : restored;
}

template <typename Work>
CK_RV CCryptToken::ChangeContainer(const std::string& name, Work work) {
  // Names are checked before the card is touched at all.
  if (!IsValidName(name)) return CKR_ARGUMENTS_BAD;
  // The records, their directory entries and the map come from the card.
  const CCardChange change(this);
  return OnPublicVolume(false, [&] {
    // Every change first reads the records afresh, so work sees what the card holds now.
    const CK_RV rv = RefreshContainers();
    return rv != CKR_OK ? rv : work();
  });
}

// Appends each record that holds a valid name, in listing order. Invalid or empty records are
// logged and skipped. Repeated names are not removed here.
CK_RV CCryptToken::ReadContainerRecords(std::vector<ContainerRecord>* pRecords) {
  uint8_t ids[kMaxContainerRecords];
  // Goes in as the room of ids and comes back as the count listed.
  uint8_t ucCount = kMaxContainerRecords;
  if (!GetContainerFileList(ids, &ucCount)) {
    MsgLogError(kTag, "the container records cannot be listed");
    return CKR_GENERAL_ERROR;
  }
  for (uint8_t i = 0; i < ucCount; ++i) {
    // An empty record (a process ended between creating and writing it)
    // holds no name either; only a failed read fails the listing, and a
    // size the card failed to give is no empty record.
    WipedBuffer bytes;
    // A size query that raised the failed-command counter is a device error, not an empty record.
    const uint32_t ulFailedBefore = FailedCommands();
    const bool bEmpty = i_GetObjFileSize(ids[i]) == 0;
    if (FailedCommands() != ulFailedBefore) return CKR_DEVICE_ERROR;
    if (!bEmpty && !LoadFile2Buf(bytes, ids[i])) return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
    // ucRefs starts at 0 and is overwritten by ParseRecord.
    ContainerRecord record{{}, {ids[i], 0}};
    if (bEmpty || !ParseRecord(bytes, &record.name, &record.container.ucRefs)) {
      MsgLogError(kTag, "the container record 0x%X holds no valid name", ids[i]);
      continue;
    }
    pRecords->push_back(std::move(record));
  }
  return CKR_OK;
}

// Rebuilds the map from the records. Entries with file id 0 (default containers without a record)
// are kept, since no read can bring them back. emplace lets a record win over a default entry of
// the same name, and among records the first of a repeated name wins.
CK_RV CCryptToken::RefreshContainers() {
  std::vector<ContainerRecord> records;
  const CK_RV rv = ReadContainerRecords(&records);
  if (rv != CKR_OK) return rv;
  std::map<std::string, Container> containers;
  for (ContainerRecord& record : records) containers.emplace(std::move(record.name), record.container);
  for (const auto& [name, container] : m_Containers)
    if (container.ucFileId == 0) containers.emplace(name, container);
  // The swap happens only after a complete read, so a failed listing leaves the old map and flag
  // untouched.
  m_Containers.swap(containers);
  m_bContainersRead = true;
  return CKR_OK;
}

// The card is read only once. After that the map answers lookups until ClearContainerMap.
bool CCryptToken::EnsureContainers() {
  return m_bContainersRead || OnPublicVolume(false, [this] { return RefreshContainers(); }) == CKR_OK;
}

void CCryptToken::ClearContainerMap() {
  m_Containers.clear();
  m_bContainersRead = false;
}

// pucFileId may receive 0, which is a default container that has no record.
bool CCryptToken::FindContainer(const std::string& name, uint8_t* pucFileId) {
  if (!EnsureContainers()) return false;
  const auto found = m_Containers.find(name);
  if (found == m_Containers.end()) return false;
  *pucFileId = found->second.ucFileId;
  return true;
}

bool CCryptToken::FindContainerName(uint8_t ucFileId, std::string* pName) {
  // File id 0 marks a default container without a record, so it never names one. The first match
  // in name order is returned.
  if (ucFileId == 0 || !EnsureContainers()) return false;
  for (const auto& [name, container] : m_Containers) {
    if (container.ucFileId != ucFileId) continue;
    // A failed copy of the name is reported as not found.
    try {
      *pName = name;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  return false;
}

// Writes to the file currently open. Example "key1": n = 5, bytes 0x00 0x05, the name, a zero byte
// from the initialiser, then ucRefs at offset + 5. The total written is offset + 6.
CK_RV CCryptToken::WriteContainerRecord(const std::string& name, uint8_t ucRefs) {
  const size_t n = name.size() + 1;
  uint8_t record[CONTAINER_RECORD_MAX_SIZE] = {};
  record[0] = static_cast<uint8_t>(n >> 8);
  record[1] = static_cast<uint8_t>(n);
  std::memcpy(record + CONTAINER_RECORD_NAME_OFFSET, name.data(), name.size());
  record[CONTAINER_RECORD_NAME_OFFSET + n] = ucRefs;
  const auto usSize = static_cast<uint16_t>(CONTAINER_RECORD_NAME_OFFSET + n + 1);
  return fs_WriteFile(record, usSize);
}

// The file is created with the container attribute and a count of 0. A failed write deletes the
// file again, so no nameless record is left. The map changes only on success, and operator[]
// replaces a default entry of the same name.
CK_RV CCryptToken::NewContainerRecord(const std::string& name) {
  uint8_t ucFileId = 0;
  CK_RV rv = fs_GenFileID(&ucFileId);
  if (rv == CKR_OK) rv = fs_CreateFile(ucFileId, FAT8_ATTR_CONTAINER);
  if (rv != CKR_OK) return rv;
  rv = WriteContainerRecord(name, 0);
  // The file is closed before either the delete or the return.
  CloseFile();
  if (rv != CKR_OK) {
    fs_DeleteFile(ucFileId);
    return rv;
  }
  m_Containers[name] = Container{ucFileId, 0};
  return CKR_OK;
}

CK_RV CCryptToken::CreateContainer(const std::string& name) {
  return ChangeContainer(name, [&] {
    // A default container without a record also counts as existing.
    if (m_Containers.count(name) != 0) return CKR_CONTAINER_EXISTS;
    return NewContainerRecord(name);
  });
}

// Gives an existing default container (file id 0) its own record with count 0. An unknown name
// gives not found, and a name that already has a record gives exists.
CK_RV CCryptToken::RecordDefaultContainer(const std::string& name) {
  return ChangeContainer(name, [&] {
    const auto found = m_Containers.find(name);
    if (found == m_Containers.end()) return CKR_CONTAINER_NOT_FOUND;
    if (found->second.ucFileId != 0) return CKR_CONTAINER_EXISTS;
    return NewContainerRecord(name);
  });
}

// Releasing at count 0 is refused. A default container becomes uncounted without any write, and an
// uncounted recorded container is left alone. Otherwise the new count is written to the record
// first and reaches the map only after the write succeeds.
CK_RV CCryptToken::ChangeContainerRefs(const std::string& name, bool bAdd) {
  return ChangeContainer(name, [&] {
    const auto found = m_Containers.find(name);
    if (found == m_Containers.end()) return CKR_CONTAINER_NOT_FOUND;
    Container& container = found->second;
    if (!bAdd && container.ucRefs == 0) return CKR_ARGUMENTS_BAD;
    if (container.ucFileId == 0) {
      container.ucRefs = CONTAINER_REFS_NOT_COUNTED;
      return CKR_OK;
    }
    if (container.ucRefs == CONTAINER_REFS_NOT_COUNTED) return CKR_OK;
    // Example: a count of 3 with bAdd writes 4.
    const auto ucRefs = static_cast<uint8_t>(bAdd ? container.ucRefs + 1 : container.ucRefs - 1);
    CK_RV rv = fs_OpenFile(container.ucFileId);
    if (rv == CKR_OK) rv = WriteContainerRecord(name, ucRefs);
    CloseFile();
    if (rv == CKR_OK) container.ucRefs = ucRefs;
    return rv;
  });
}

CK_RV CCryptToken::AddContainerRef(const std::string& name) { return ChangeContainerRefs(name, true); }

CK_RV CCryptToken::ReleaseContainerRef(const std::string& name) { return ChangeContainerRefs(name, false); }

// A record's file is deleted before the map entry goes, so a failed delete keeps both. A default
// entry is simply erased and returns only when ListContainers names defaults again.
CK_RV CCryptToken::DeleteContainer(const std::string& name) {
  return ChangeContainer(name, [&] {
    const auto found = m_Containers.find(name);
    if (found == m_Containers.end()) return CKR_CONTAINER_NOT_FOUND;
    if (found->second.ucFileId != 0) {
      const CK_RV rv = fs_DeleteFile(found->second.ucFileId);
      if (rv != CKR_OK) return rv;
    }
    m_Containers.erase(found);
    return CKR_OK;
  });
}

// Rebuilds the map from scratch and writes the names as a NUL-separated list ending in an extra
// NUL. *pulLength is set to the size needed: for example, "a" and "bc" need 2 + 3 + 1 = 6. With
// pBuffer null, this is only a size query.
CK_RV CCryptToken::ListContainers(char* pBuffer, CK_ULONG* pulLength) {
  // With no buffer the room is 0, so nothing is copied and only the total is counted.
  const CK_ULONG ulRoom = pBuffer != nullptr && pulLength != nullptr ? *pulLength : 0;
  CK_ULONG ulTotal = 0;
  const CK_RV rv = OnPublicVolume(true, [&] {
    // Default entries are dropped too. They are named again only when the card holds no records.
    ClearContainerMap();
    // The zeroed buffer gives each copied name its NUL and the list its end.
    if (ulRoom != 0) std::memset(pBuffer, 0, ulRoom);
    std::vector<ContainerRecord> records;
    CK_RV listed = ReadContainerRecords(&records);
    if (listed != CKR_OK) return listed;
    // From here on lookups use this map: loading an object's parts for the
    // default containers looks its container up.
    m_bContainersRead = true;
    if (!records.empty()) {
      for (ContainerRecord& record : records) {
        const CK_ULONG n = record.name.size() + 1;
        // For a repeated name the first one is kept, and later ones are logged and neither listed
        // nor counted.
        if (!m_Containers.emplace(record.name, record.container).second) {
          MsgLogError(kTag, "the container record 0x%X repeats a name", record.container.ucFileId);
          continue;
        }
        // A name is copied only if it still leaves a byte for the final NUL. ulTotal grows for
        // every name, so once one does not fit, none after it is copied.
        if (ulRoom != 0 && ulTotal + n + 1 <= ulRoom) std::memcpy(pBuffer + ulTotal, record.name.c_str(), n);
        ulTotal += n;
      }
      return CKR_OK;
    }
    // With no records, each token object's identifier is turned into a SHA-1 name and entered as a
    // default container with no file and no count. emplace keeps one entry for identifiers that
    // give the same name.
    listed = GetSlotPtr()->NameDefaultContainers([this](const uint8_t* pId, size_t ulIdLen, std::string* pName) {
      if (!DefaultContainerName(pId, ulIdLen, pName)) return false;
      m_Containers.emplace(*pName, Container{0, CONTAINER_REFS_NOT_COUNTED});
      return true;
    });
    if (listed != CKR_OK) {
      MsgLogError(kTagOut, "the token objects cannot be given default containers (0x%lX)",
                  static_cast<unsigned long>(listed));
      return listed;
    }
    // Defaults are listed in the map's sorted order, one per name, while records follow the card's
    // listing order.
    for (const auto& entry : m_Containers) {
      const CK_ULONG ulLength = entry.first.size();
      // The 2 covers the name's NUL and the list's final NUL.
      if (ulRoom != 0 && ulTotal + ulLength + 2 <= ulRoom) std::memcpy(pBuffer + ulTotal, entry.first.data(), ulLength);
      ulTotal += ulLength + 1;
    }
    return CKR_OK;
  });
  // Without a length pointer only the work's result is returned.
  if (pulLength == nullptr) return rv;
  const CK_ULONG ulNeeded = ulTotal + 1;
  // Example: *pulLength of 5 with 6 needed gives CKR_BUFFER_TOO_SMALL and sets *pulLength to 6.
  // The buffer keeps whatever names fitted.
  const bool bShort = pBuffer != nullptr && *pulLength < ulNeeded;
  *pulLength = ulNeeded;
  return bShort ? CKR_BUFFER_TOO_SMALL : rv;
}
