// One FAT8 volume over one token data file: its header, allocation table and
// directory held in memory while mounted, and the file operations on them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fat8_records.h"

class CFAT8File;
class CFAT8FileSystem;
class CIOWrapper;

// Modes of CFAT8Volume::CreateFile.
enum : uint8_t {
  FAT8_CREATE_NEW = 1,         // fails when the file exists
  FAT8_CREATE_ALWAYS = 2,      // an existing file is deleted first
  FAT8_OPEN_EXISTING = 3,      // fails when the file does not exist
  FAT8_OPEN_ALWAYS = 4,        // created when absent
  FAT8_TRUNCATE_EXISTING = 5,  // an existing file is cut to size 0
};

class CFAT8Volume {
 public:
  // The real file is not owned; it must outlive the volume.
  CFAT8Volume(CFAT8FileSystem* pFileSystem, CIOWrapper* pRealFile);
  virtual ~CFAT8Volume();
  CFAT8Volume(const CFAT8Volume&) = delete;
  CFAT8Volume& operator=(const CFAT8Volume&) = delete;

  // Closes and reopens the real file, which selects it on the token.
  bool Load();
  // Makes this volume current (writing back the one that was), reopens the
  // real file and, on the first mount, when forced or when marked by
  // SetNeedsLoad, reads and checks header, allocation table and directory.
  bool Mount(bool bForce);
  // Writes back what changed and releases the real file. On a failed write
  // the volume stays mounted and dirty, so a later unmount tries again.
  bool Unmount();
  // Forgets changes that could not be written back: not mounted, not dirty,
  // marked for reading, no longer current. Nothing is written.
  void Discard();
  // Writes a new empty volume over the whole real file.
  bool Format(uint32_t ulVersion);
  // The real file's size is known and big enough for a volume.
  bool CheckSize() const;
  // Makes the next mount read header, allocation table and directory.
  void SetNeedsLoad() { m_bNeedsLoad = true; }

  bool IsMounted() const { return m_bMounted; }
  bool IsDirty() const { return m_bDirty; }

  // The held format version when it is one the module reads, else 0.
  uint32_t GetVersion() const;
  // Bytes in all clusters and in free clusters; false while not mounted.
  bool GetTotalSpace(uint16_t* pusBytes) const;
  bool GetFreeSpace(uint16_t* pusBytes) const;
  // The number of files and, when pIds is given, their ids in directory
  // order (the caller gives room for the number).
  bool GetFileList(uint8_t* pucCount, uint8_t* pIds) const;
  bool GetFileAttribute(uint8_t ucFileId, uint8_t* pucAttribute) const;
  bool FileExists(uint8_t ucFileId) const;
  bool GetDirEntry(uint8_t ucFileId, FAT8_DIR_ENTRY* pEntry) const;

  // A new file object, owned by the caller until CFAT8File::Close; null on
  // failure. ucAttribute applies to a file that is created.
  CFAT8File* CreateFile(uint8_t ucMode, uint8_t ucFileId, uint8_t ucAttribute);
  bool DeleteFile(uint8_t ucFileId);
  bool CloseFile(CFAT8File* pFile);
  bool SetFileSize(CFAT8File* pFile, uint16_t usSize);
  // A byte range of a file; never beyond its size. Whole-file transfers go
  // through the daemon's cache.
  bool ReadFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, uint8_t* pBuffer,
                uint16_t* pusGot);
  bool WriteFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, const uint8_t* pData,
                 uint16_t* pusPut);

  // Re-read one part from the token; the held part stays when that fails.
  bool ReloadHeader();
  bool ReloadFAT();
  bool ReloadFDT();

  // Header byte 11 (PIN state) and byte 12 (idle timeout in minutes). The
  // PIN state reads as stored when it holds nothing but FAT8_PIN_* bits (in
  // any combination: token initialisation writes all three), else as 0. The
  // setters write that one byte to the token at once and keep the old value
  // when the write fails.
  uint8_t GetPinFlags() const;
  bool SetPinFlags(uint8_t ucFlags);
  uint8_t GetIdleTimeout() const { return m_Meta.header.ucIdleTimeout; }
  bool SetIdleTimeout(uint8_t ucMinutes);

 private:
  struct Metadata {
    FAT8_HEADER header{};
    std::array<uint8_t, FAT8_FAT_SIZE> fat{};
    std::vector<FAT8_DIR_ENTRY> directory;
  };
  using Chain = std::vector<uint8_t>;

  bool ReadExact(uint32_t ulOffset, uint32_t ulLength, uint8_t* pBuffer);
  bool WriteExact(uint32_t ulOffset, uint32_t ulLength, const uint8_t* pData);
  bool ReadHeaderFromToken(FAT8_HEADER* pHeader);
  bool ReadHeaderAndFatFromToken(FAT8_HEADER* pHeader, std::array<uint8_t, FAT8_FAT_SIZE>* pFat);
  bool IsUsableHeader(const FAT8_HEADER& header) const;
  bool ReadMetadata();
  bool DirectoryChainOk() const;
  bool ReadDirectory(uint8_t ucEntryCount, std::vector<FAT8_DIR_ENTRY>* pDirectory);
  bool WriteDirectory();
  bool WriteHeaderByte(size_t offset, uint8_t ucValue);
  bool WriteBack();
  bool SettlePendingFrees();

  template <typename Change>
  bool Transact(Change change);

  FAT8_DIR_ENTRY DirectoryEntry() const;
  int FindEntry(uint8_t ucFileId) const;
  uint32_t ClustersFor(uint32_t ulBytes) const;
  bool IsLink(uint8_t ucValue) const;
  bool WalkChain(const FAT8_DIR_ENTRY& entry, uint32_t ulLimit, Chain* pChain) const;
  uint8_t FindFreeCluster(bool bFirstOfFile) const;
  bool TakeClusters(uint32_t ulCount, uint8_t* pucFirst, uint8_t ucAfter);
  void ReleaseClusters(const Chain& chain, size_t from);
  bool ResizeEntry(size_t index, uint16_t usSize);
  bool DeleteEntry(size_t index);
  bool AppendDirEntry(const FAT8_DIR_ENTRY& entry);
  bool RemoveDirEntry(size_t index);
  bool RefreshCacheEntry(const FAT8_DIR_ENTRY& entry);

  CFAT8FileSystem* m_pFileSystem;
  CIOWrapper* m_pRealFile;
  uint8_t m_ucRealFileIndex = 0;
  Metadata m_Meta;
  bool m_bMounted = false;
  bool m_bNeedsLoad = true;
  bool m_bDirty = false;
  // The allocation table and entry count as last read from or written to the
  // token; the write-back orders its writes against them.
  std::array<uint8_t, FAT8_FAT_SIZE> m_TokenFat{};
  uint8_t m_ucTokenEntryCount = 0;
  // The directory as last read or written, when known: the write-back writes
  // only what differs from it.
  std::vector<FAT8_DIR_ENTRY> m_TokenDirectory;
  bool m_bTokenDirectoryKnown = false;
  // Write-backs started; tells a failed change whether one ran meanwhile.
  uint32_t m_ulWriteBacks = 0;
};
