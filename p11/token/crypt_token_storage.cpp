// The token access object's FAT8 storage: attaching and releasing it,
// formatting, mounting, the PKI application, and the file operations on the
// current volume.
//
// Invariants: m_pCurVol is the volume mounted through this object, or null;
// m_pFile is open only on that mounted volume, so it is closed before the
// volume is unmounted, replaced or released.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "daemon_protocol/ipc_codes.h"
#include "p11/client/command_request.h"
#include "p11/fat8/fat8_file.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/token/crypt_token.h"
#include "p11/token/io_command.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";

// The numbers of the process's card changes, on every token.
std::atomic<uint64_t> g_ullCardChanges{0};

}  // namespace

// Card changes nest. Only the outermost Begin takes a new number from the process-wide counter,
// turns card reads on for both volumes, marks the containers as unread and resyncs a volume that
// is already mounted. For Begin, Begin, End, End, only the first Begin and the last End act. A
// failed resync is logged, and the change still begins.
void CCryptToken::BeginCardChange() {
  if (m_ulChangeDepth++ != 0) return;
  m_ullChangeNumber = ++g_ullCardChanges;
  for (CFAT8Volume* pVolume : {m_pPubVol, m_pPriVol})
    if (pVolume != nullptr) pVolume->SetCardReads(true);
  // Defaults have no record: they stay (RefreshContainers keeps them).
  m_bContainersRead = false;
  if (m_pCurVol != nullptr && m_pCurVol->IsMounted() && !m_pCurVol->ResyncForChange())
    MsgLogError(kTag, "the mounted volume cannot be read from the card for a change");
}

// An End with no open change does nothing, so an extra End cannot drive the depth below zero. Card
// reads stop only when the depth comes back to zero.
void CCryptToken::EndCardChange() {
  if (m_ulChangeDepth == 0 || --m_ulChangeDepth != 0) return;
  for (CFAT8Volume* pVolume : {m_pPubVol, m_pPriVol})
    if (pVolume != nullptr) pVolume->SetCardReads(false);
}

// An existing real-file object is kept as it is, so the write count is reset only when a new
// object is made. The allocation uses nothrow new, so a lack of memory answers false instead of
// throwing.
bool CCryptToken::MakeRealFile(std::unique_ptr<CIOCommand>& io, uint8_t ucRealFileIndex) {
  if (io != nullptr) return true;
  io.reset(new (std::nothrow) CIOCommand(ucRealFileIndex, m_pSlots));
  if (io == nullptr) return false;
  io->SetSlotID(m_ulSlotID);
  // A new real file counts its writes from 0.
  (ucRealFileIndex == REAL_FILE_PUBLIC ? m_ulPublicWritesAtStamp : m_ulPrivateWritesAtStamp) = 0;
  return true;
}

bool CCryptToken::InitializeFAT8FS() {
  ForgetTokenInfo();
  // Each step needs the ones before it: the real files must exist before the card is switched to
  // the PKI application and before the public volume is opened over its real file. Any false leads
  // to the full release below, so no half-built storage stays attached.
  const bool bOk = [this] {
    if (m_pFS == nullptr) m_pFS.reset(new (std::nothrow) CFAT8FileSystem);
    if (m_pFS == nullptr) return false;
    // A volume kept from before must still have its real file; otherwise the attach fails and
    // everything is released.
    if ((m_pPubVol != nullptr && m_pPubIO == nullptr) || (m_pPriVol != nullptr && m_pPriIO == nullptr)) return false;
    if (!MakeRealFile(m_pPubIO, REAL_FILE_PUBLIC) || !MakeRealFile(m_pPriIO, REAL_FILE_PRIVATE)) return false;
    if (BoundsPKIEnviroment() != CKR_OK) return false;
    if (m_pPubVol == nullptr) m_pPubVol = m_pFS->OpenVolume(m_pPubIO.get());
    if (m_pPubVol == nullptr) return false;
    if (!m_pPubVol->CheckSize()) {
      MsgLogError(kTag, "public volume is invalid!");
      return false;
    }
    // GetFSType mounts the public volume when none is current and caches its version; 0 means the
    // version is unknown.
    if (GetFSType() == 0) {
      MsgLogError(kTag, "unknown file system type!");
      return false;
    }
    return true;
  }();
  if (!bOk) {
    MsgLogError(kTag, "InitializeFAT8FS failed");
    ReleaseFAT8FS();
    return false;
  }
  // Both flags are set only after the public volume has proved readable.
  m_TokenInfo.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  return true;
}

bool CCryptToken::AttachStorage() {
  // The failure counts are taken before the attach, so that a failure caused by the card can be
  // told apart from storage that is simply not recognised.
  const uint32_t ulFailedBefore = FailedCommands(), ulGoneBefore = m_ulTokenGoneAnswers;
  const bool bAttached = InitializeFAT8FS();
  // The retry mark is set only when the attach failed and, during it, the card failed a command or
  // answered that the token is gone. fs_MountStorage then answers a device error instead of an
  // unrecognised token.
  m_ReadAgain.bStorage =
      !bAttached && (FailedCommands() != ulFailedBefore || m_ulTokenGoneAnswers != ulGoneBefore);
  if (m_ReadAgain.bStorage) MsgLogError(kTag, "The card failed the storage's attach; it is tried again at the next lock.");
  return bAttached;
}

void CCryptToken::ReleaseFAT8FS() {
  ForgetTokenInfo();
  CloseFile();
  // The real files' failed exchanges are folded into m_ulFailedCommands before those objects are
  // destroyed, so FailedCommands keeps its value across the release.
  m_ulFailedCommands += FailedFileExchanges();
  // The volume pointers are cleared before the file system that produced the volumes is reset.
  m_pCurVol = nullptr;
  m_pPubVol = nullptr;
  m_pPriVol = nullptr;
  // The file system keeps pointers to the real files: it goes first.
  m_pFS.reset();
  m_pPubIO.reset();
  m_pPriIO.reset();
  m_ulFSType = 0;
  ClearContainerMap();
}

bool CCryptToken::fs_format(bool bPrivate, bool* pbZeroed, bool* pbLeftAsItWas) {
  // The flag stays true until FormatVolume returns a volume. From then on it is false, even if the
  // size or version check fails.
  if (pbLeftAsItWas != nullptr) *pbLeftAsItWas = true;
  const char* const szCreateFailed = bPrivate ? "Failed to Create Volume" : "Failed to create volume!";
  if (m_pFS == nullptr) m_pFS.reset(new (std::nothrow) CFAT8FileSystem);
  // The volume that is current is written back first; formatting replaces
  // the volume object of that data file, so nothing may point at it.
  if (m_pFS == nullptr || UnMountPrivateStorage() != CKR_OK) {
    MsgLogError(kTag, "%s", szCreateFailed);
    return false;
  }
  // These are references, so the assignments below replace the member for the chosen side.
  CFAT8Volume*& pVolume = bPrivate ? m_pPriVol : m_pPubVol;
  std::unique_ptr<CIOCommand>& io = bPrivate ? m_pPriIO : m_pPubIO;
  pVolume = nullptr;
  m_ulFSType = 0;
  // Formatting the public volume drops the container map, because the container files live on the
  // public volume.
  if (!bPrivate) ClearContainerMap();
  // The data file keeps its real-file object: opening it again reads its size
  // afresh, and the file system may still hold the old volume over it.
  if (!MakeRealFile(io, bPrivate ? REAL_FILE_PRIVATE : REAL_FILE_PUBLIC)) {
    MsgLogError(kTag, "%s", szCreateFailed);
    return false;
  }
  pVolume = m_pFS->FormatVolume(io.get(), pbZeroed, pbLeftAsItWas);
  if (pVolume == nullptr) {
    MsgLogError(kTag, "%s", szCreateFailed);
    return false;
  }
  if (pbLeftAsItWas != nullptr) *pbLeftAsItWas = false;
  if (!pVolume->CheckSize()) {
    MsgLogError(kTag, bPrivate ? "Volume is invalid!" : "public volume is invalid!");
    return false;
  }
  // The version is cached from the new volume, so GetFSType returns it without mounting again.
  m_ulFSType = pVolume->GetVersion();
  if (m_ulFSType == 0) {
    MsgLogError(kTag, "Unknown file system type!");
    return false;
  }
  m_TokenInfo.flags |= CKF_TOKEN_INITIALIZED;
  return true;
}

CK_RV CCryptToken::fs_MountStorage(bool bPrivate) {
  // Without a file system, a device error means the last attach failed because of the card and is
  // to be tried again; otherwise the token is not recognised.
  if (m_pFS == nullptr) return m_ReadAgain.bStorage ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_RECOGNIZED;
  // A volume whose changes cannot be written back stays current, so that
  // the unlock drops them; mounting another one over it would keep them.
  const CK_RV unmounted = UnMountPrivateStorage();
  if (unmounted != CKR_OK) return unmounted;
  // ReadFailure compares the failure count with this baseline to choose what a failed open or
  // mount answers.
  const uint32_t ulFailedBefore = FailedCommands();
  CFAT8Volume*& pVolume = bPrivate ? m_pPriVol : m_pPubVol;
  if (pVolume == nullptr) {
    pVolume = m_pFS->OpenVolume(bPrivate ? m_pPriIO.get() : m_pPubIO.get());
    if (pVolume == nullptr) {
      MsgLogError(kTag, bPrivate ? "m_pFS->OpenVolume(PRIVATE) failed!" : "OpenVolume(PUBLIC) failed! Got NULL pointer");
      return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
    }
  }
  m_pCurVol = pVolume;
  // Card reads are on exactly while a card change is open, matching what BeginCardChange and
  // EndCardChange set on the volumes.
  m_pCurVol->SetCardReads(InCardChange());
  if (!m_pCurVol->Mount(false)) {
    MsgLogError(kTag, "m_pCurVol->Mount() failed!");
    return ReadFailure(ulFailedBefore, CKR_TOKEN_NOT_RECOGNIZED);
  }
  // A volume mounted during a change must also be brought in line with the card, as
  // BeginCardChange does for a volume that is already mounted.
  if (InCardChange() && !m_pCurVol->ResyncForChange()) {
    MsgLogError(kTag, "the volume cannot be read from the card for a change");
    return ReadFailure(ulFailedBefore, CKR_TOKEN_NOT_RECOGNIZED);
  }
  return CKR_OK;
}

CK_RV CCryptToken::UnMountPrivateStorage(int) {
  // The open file is closed first, because a file may be open only on a mounted volume.
  CloseFile();
  // With nothing mounted the call succeeds; the int parameter is ignored.
  if (m_pFS == nullptr || m_pCurVol == nullptr) return CKR_OK;
  // On failure m_pCurVol stays set, so the volume remains current and the unlock can drop its
  // changes.
  if (!m_pCurVol->Unmount()) {
    MsgLogError(kTag, "UnMountPrivateStorage() failed!");
    return CKR_GENERAL_ERROR;
  }
  m_pCurVol = nullptr;
  return CKR_OK;
}

CK_RV CCryptToken::BoundsPKIEnviroment() {
  // The card leaves its current application only after the mounted volume has been written back.
  if (UnMountPrivateStorage() != CKR_OK) {
    MsgLogError(kTag, "failed to Unmount storage!");
    return CKR_GENERAL_ERROR;
  }
  return Execute(CMD_CHANGE_TO_PKI_APP, CCommandRequest(0), false, nullptr);
}

// ---------------------------------------------------------- file operations

uint32_t CCryptToken::FailedFileExchanges() const {
  // A real file that is not yet made or already released counts zero here; ReleaseFAT8FS moves its
  // count into m_ulFailedCommands first.
  return (m_pPubIO != nullptr ? m_pPubIO->FailedExchanges() : 0) +
         (m_pPriIO != nullptr ? m_pPriIO->FailedExchanges() : 0);
}

uint32_t CCryptToken::FailedCommands() const {
  // Failures absorbed elsewhere are subtracted, so callers compare this value before and after a
  // step: a rise means the card failed during that step.
  return m_ulFailedCommands + FailedFileExchanges() - m_ulAbsorbedFailures;
}

// What a failed change of the current volume answers: no room, the token
// gone, a device error when the card failed the committing write (the card
// may hold the old or the new state) or a command before it (the card holds
// the old state), else the change's own failure.
CK_RV CCryptToken::ChangeFailure(uint32_t ulFailedBefore) const {
  if (m_pCurVol == nullptr) return CKR_GENERAL_ERROR;
  // The real file used is the one under the current volume, either private or public.
  const CIOCommand* pIO = m_pCurVol == m_pPriVol ? m_pPriIO.get() : m_pPubIO.get();
  const bool bTokenLost = pIO != nullptr && pIO->LastWriteLostTheToken();
  switch (m_pCurVol->LastOutcome()) {
    case Fat8Outcome::kNoRoom: return CKR_DEVICE_MEMORY;
    case Fat8Outcome::kCommitUnknown: return bTokenLost ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    case Fat8Outcome::kNotCommitted:
      if (bTokenLost) return CKR_DEVICE_REMOVED;
      return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
    // A committed outcome does not explain the failure, so it falls through to a general error.
    case Fat8Outcome::kCommitted: break;
  }
  return CKR_GENERAL_ERROR;
}

CK_RV CCryptToken::fs_CreateFile(uint8_t ucFileId, uint8_t ucAttribute) {
  CloseFile();
  const uint32_t ulFailedBefore = FailedCommands();
  // With no current volume, m_pFile stays null after CloseFile, and ChangeFailure answers a
  // general error.
  if (m_pCurVol != nullptr) m_pFile = m_pCurVol->CreateFile(FAT8_CREATE_NEW, ucFileId, ucAttribute);
  if (m_pFile == nullptr) {
    MsgLogError(kTag, "m_pCurVol->CreateFile() failed!");
    return ChangeFailure(ulFailedBefore);
  }
  return CKR_OK;
}

CK_RV CCryptToken::fs_OpenFile(uint8_t ucFileId) {
  // Unlike create, a failed open always answers a general error and does not look at the card's
  // failures.
  CloseFile();
  if (m_pCurVol != nullptr) m_pFile = m_pCurVol->CreateFile(FAT8_OPEN_EXISTING, ucFileId, 0);
  if (m_pFile == nullptr) {
    MsgLogError(kTag, "m_pCurVol->CreateFile() failed!");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

void CCryptToken::CloseFile() {
  if (m_pFile == nullptr) return;
  if (!m_pFile->Close()) MsgLogError(kTag, "CloseFile() failed!");
  m_pFile = nullptr;
}

CK_RV CCryptToken::fs_ReadFile(uint8_t* pBuffer, uint16_t usLength) {
  uint16_t usGot = 0;
  // Each read starts at offset 0, so a file is always read from its beginning; a read of fewer
  // bytes than asked also fails below.
  if (m_pFile == nullptr || m_pFile->Seek(0, 0) == CFAT8File::SEEK_FAILED ||
      !m_pFile->Read(pBuffer, usLength, &usGot)) {
    MsgLogError(kTag, "Read() failed!");
    return CKR_GENERAL_ERROR;
  }
  if (usGot != usLength) {
    MsgLogError(kTag, "Read() invalid length!");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CCryptToken::fs_WriteFile(const uint8_t* pData, uint16_t usLength) {
  if (m_pFile == nullptr) return CKR_GENERAL_ERROR;
  const uint32_t ulFailedBefore = FailedCommands();
  // Rewrite replaces the file's whole content with the given bytes.
  if (m_pFile->Rewrite(pData, usLength)) return CKR_OK;
  MsgLogError(kTag, "m_pFile->Rewrite(%d) failed!", usLength);
  return ChangeFailure(ulFailedBefore);
}

bool CCryptToken::LastChangeMayHaveLanded() const {
  // Only a not-committed outcome proves the card kept its old state. With no current volume, the
  // change is taken as possibly landed.
  return m_pCurVol == nullptr || m_pCurVol->LastOutcome() != Fat8Outcome::kNotCommitted;
}

CK_RV CCryptToken::fs_CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites) {
  if (m_pCurVol == nullptr) return CKR_GENERAL_ERROR;
  const uint32_t ulFailedBefore = FailedCommands();
  // Committed here means the rewrites fit. The other two outcomes mean the check did not complete,
  // and ReadFailure picks the answer.
  switch (m_pCurVol->CheckRoomForRewrites(rewrites)) {
    case Fat8Outcome::kCommitted: return CKR_OK;
    case Fat8Outcome::kNoRoom: return CKR_DEVICE_MEMORY;
    case Fat8Outcome::kNotCommitted:
    case Fat8Outcome::kCommitUnknown: break;
  }
  return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
}

uint16_t CCryptToken::fs_GetFileSize() const { return m_pFile != nullptr ? m_pFile->GetSize() : 0; }

CK_RV CCryptToken::fs_DeleteFile(uint8_t ucFileId) {
  // The open file is closed only when it is the one being deleted; any other open file stays open.
  if (m_pFile != nullptr && m_pFile->GetFileId() == ucFileId) CloseFile();
  const uint32_t ulFailedBefore = FailedCommands();
  if (m_pCurVol == nullptr || !m_pCurVol->DeleteFile(ucFileId)) {
    MsgLogError(kTag, "m_pCurVol->DeleteFile(0x%X) failed", ucFileId);
    return ChangeFailure(ulFailedBefore);
  }
  return CKR_OK;
}

CK_RV CCryptToken::fs_GenFileID(uint8_t* pucFileId) {
  if (m_pCurVol == nullptr || pucFileId == nullptr) return CKR_GENERAL_ERROR;
  // Ids are tried from 2 upward, and the lowest free one is returned. When every id from 2 to 255
  // is taken, the volume answers as full.
  for (unsigned id = 2; id <= 255; ++id) {
    if (!m_pCurVol->IsFileIdTaken(static_cast<uint8_t>(id))) {
      *pucFileId = static_cast<uint8_t>(id);
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

bool CCryptToken::LoadFile2Buf(WipedBuffer& buffer, uint8_t ucFileId) {
  if (fs_OpenFile(ucFileId) != CKR_OK) {
    MsgLogError(kTag, "LoadFile2Buf::fs_OpenFile() failed!");
    return false;
  }
  const uint16_t usSize = fs_GetFileSize();
  // An empty file is treated as a failure, the same as one that cannot be opened.
  if (usSize == 0) {
    CloseFile();
    MsgLogError(kTag, "LoadFile2Buf::fs_GetFileSize() failed!");
    return false;
  }
  const bool bRead = buffer.Allocate(usSize) && fs_ReadFile(buffer.Data(), usSize) == CKR_OK;
  // The file is closed whether or not the read worked, so no file stays open after the call.
  CloseFile();
  if (!bRead) MsgLogError(kTag, "LoadFile2Buf::fs_ReadFile() failed!");
  return bRead;
}

uint16_t CCryptToken::i_GetObjFileSize(uint8_t ucFileId) {
  if (fs_OpenFile(ucFileId) != CKR_OK) {
    MsgLogError(kTag, "i_GetObjFileSize() failed!");
    return 0;
  }
  // A return of 0 stands for both a failed open and an empty file.
  const uint16_t usSize = fs_GetFileSize();
  CloseFile();
  return usSize;
}

namespace {

// The ids of the volume's files with that attribute, in directory order.
bool FilesWithAttribute(CFAT8Volume* pVolume, uint8_t ucAttribute, uint8_t (&ids)[255], uint8_t* pucFound) {
  // The array holds up to 255 ids.
  uint8_t all[255];
  uint8_t ucFiles = 0;
  if (!pVolume->GetFileList(&ucFiles, all)) {
    MsgLogError(kTag, "CCryptToken::GetIndexFileList():GetFileList()2 failed");
    return false;
  }
  *pucFound = 0;
  for (uint8_t i = 0; i < ucFiles; ++i) {
    uint8_t ucFileAttribute = 0;
    if (!pVolume->GetFileAttribute(all[i], &ucFileAttribute)) {
      MsgLogError(kTag, "CCryptToken::GetIndexFileList():GetAttr() failed");
      return false;
    }
    // Matching ids are packed from index 0, in the order GetFileList gave them.
    if (ucFileAttribute == ucAttribute) ids[(*pucFound)++] = all[i];
  }
  return true;
}

}  // namespace

bool CCryptToken::GetIndexFileList(bool bPrivate, uint8_t* pIds, uint8_t* pucCount) {
  CFAT8Volume* pVolume = bPrivate ? m_pPriVol : m_pPubVol;
  uint8_t ucFiles = 0;
  // This first list call asks only for the count.
  if (pucCount == nullptr || pVolume == nullptr || !pVolume->GetFileList(&ucFiles, nullptr)) {
    MsgLogError(kTag, "CCryptToken::GetIndexFileList():GetFileList() failed");
    return false;
  }
  // With no id buffer, the count returned covers every file on the volume, not only the index
  // files.
  if (pIds == nullptr) {
    *pucCount = ucFiles;
    return true;
  }
  uint8_t found[255];
  // ucFiles is reused to hold the number of index files found.
  if (!FilesWithAttribute(pVolume, FAT8_ATTR_OBJECT_INDEX, found, &ucFiles)) return false;
  std::memcpy(pIds, found, ucFiles);
  *pucCount = ucFiles;
  return true;
}

bool CCryptToken::GetContainerFileList(uint8_t* pIds, uint8_t* pucCount) {
  uint8_t records[255];
  uint8_t ucFound = 0;
  if (pucCount == nullptr || m_pPubVol == nullptr) {
    MsgLogError(kTag, "CCryptToken::GetIndexFileList():GetFileList() failed");
    return false;
  }
  if (!FilesWithAttribute(m_pPubVol, FAT8_ATTR_CONTAINER, records, &ucFound)) return false;
  if (pIds != nullptr) {
    // The caller's count gives its buffer's capacity. A buffer that is too small fails and leaves
    // the count as it was.
    if (*pucCount < ucFound) return false;
    std::memcpy(pIds, records, ucFound);
  }
  *pucCount = ucFound;
  return true;
}

uint32_t CCryptToken::GetFSType() {
  // A nonzero version is cached; 0 means it is not yet known.
  if (m_ulFSType != 0) return m_ulFSType;
  // When no volume is current, the public one is mounted, and it stays mounted after the call.
  if (m_pCurVol == nullptr && fs_MountStorage(false) != CKR_OK) return 0;
  m_ulFSType = m_pCurVol->GetVersion();
  return m_ulFSType;
}
