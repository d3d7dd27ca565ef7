// One FAT8 volume over one token data file: its header, allocation table and
// directory held in memory while mounted, and the file operations on them.
//
// Every change goes to the card at once, in an order that leaves the old or
// the new state of every file at each card write (one write of at most 224
// bytes, which the card applies whole or not at all):
//  - the directory is kept physically contiguous (its k-th cluster is
//    cluster k), so any directory byte range of up to 224 bytes is one card
//    write; a directory found spread (as other software that takes the
//    lowest free cluster leaves it) is made so before its first change, and
//    every chain a change then frees is walked after those moves;
//  - a new entry goes past the end, and the header's entry count commits it;
//  - a removed entry is rotated to the end in overlapping windows, each a
//    permutation of the same entries, and the header's count commits;
//  - a rewrite links free clusters into a new chain, copies the new bytes
//    there, and one card write of the entry's first cluster and size
//    switches to them, unless the change is itself one card write in place;
//  - clusters are freed only after the commit, and clusters freed by this
//    process are taken again only when no other cluster is free; a change
//    cut short leaves at most clusters marked used that no chain reaches,
//    which the collection of the next load frees (FreeUnreachedClusters);
//  - on the private volume, whose files hold key material, every cluster a
//    change or a move frees is overwritten with zeros before the table
//    marks it free, on every path; one whose zeros do not land stays used,
//    reached by no chain, for that collection, which zeroes before it
//    frees. The new bytes of a change or a move that failed before its
//    switching write are zeroed and their clusters freed while the token is
//    there. Where a committing or switching write loses its answer, the
//    volume is read again from the card, past the daemon's cache, and only
//    the clusters no chain reaches there are zeroed and freed: a cluster
//    that may be live is never touched. A cluster the directory takes holds
//    zeros past its entries, and formatting zeroes the data area.
// The header's free count is recomputed from the table when the volume is
// read, and written with the next header write or at the unmount.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

#include "p11/token_records/fat8_records.h"

class CFAT8File;
class CFAT8FileSystem;
class CIOWrapper;

// What the last change of a volume came to.
enum class Fat8Outcome {
  kCommitted,      // on the card (a clean-up after the commit may have leaked clusters)
  kNoRoom,         // refused for want of clusters or directory entries; nothing changed
  kNotCommitted,   // failed before its commit: the card holds the old state
  kCommitUnknown,  // the committing card write failed: the card holds the old or the new state
};

// One rewrite of a change planned in several: the file and the whole of its
// new content.
struct Fat8Rewrite {
  uint8_t ucFileId;
  const uint8_t* pData;
  uint16_t usLength;
};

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
  // Makes this volume current (unmounting the one that was), reopens the
  // real file and, on the first mount, when forced or when marked by
  // SetNeedsLoad, reads and checks header, allocation table and directory.
  bool Mount(bool bForce);
  // Writes the header's free count when it changed, puts the files written
  // since the mount into the daemon's cache (after the last card write, so
  // the cache never runs ahead of the card) and releases the real file.
  bool Unmount();
  // Releases the real file without writing anything: not mounted, marked
  // for reading, no longer current.
  void Discard();
  // Writes a new empty volume over the whole real file; on the private
  // volume every byte of the data area past the directory's cluster then
  // becomes zero, in one module write. False when the empty volume is not
  // written. *pbZeroed, when given, tells whether that zeroing completed
  // (always true on the public volume); where it did not, the volume is a
  // sound empty one all the same, and the bytes past the failing card write
  // keep what they held. *pbLeftAsItWas, when given, tells of a format
  // that failed whether the card still holds every byte it began to write
  // as before: the bytes are read first (a read that fails fails the format
  // before it writes) and, after a failed write, read back; a read back
  // that fails counts as a change.
  bool Format(uint32_t ulVersion, bool* pbZeroed = nullptr, bool* pbLeftAsItWas = nullptr);
  // The real file's size is known and big enough for a volume.
  bool CheckSize() const;
  // Makes the next mount read header, allocation table and directory.
  void SetNeedsLoad() { m_bNeedsLoad = true; }

  bool IsMounted() const { return m_bMounted; }

  // The held format version when it is one the module reads, else 0.
  uint32_t GetVersion() const;
  // Bytes in all clusters and in free clusters; false while not mounted.
  bool GetTotalSpace(uint16_t* pusBytes) const;
  bool GetFreeSpace(uint16_t* pusBytes) const;
  // The number of files and, when pIds is given, their ids in directory
  // order (the caller gives room for the number). Entry 0 of the directory
  // is the directory's own record, whatever id it stores: it is never a
  // file, here nor in any lookup, rewrite or deletion by id.
  bool GetFileList(uint8_t* pucCount, uint8_t* pIds) const;
  bool GetFileAttribute(uint8_t ucFileId, uint8_t* pucAttribute) const;
  bool FileExists(uint8_t ucFileId) const;
  // Whether a new file must not take this id: 0, a file's, or the id the
  // directory's own entry stores (which CreateFile refuses to a new entry).
  bool IsFileIdTaken(uint8_t ucFileId) const;
  bool GetDirEntry(uint8_t ucFileId, FAT8_DIR_ENTRY* pEntry) const;

  // A new file object, owned by the caller until CFAT8File::Close; null on
  // failure. ucAttribute applies to a file that is created. The changes of
  // this call, DeleteFile and RewriteFile tell LastOutcome.
  CFAT8File* CreateFile(uint8_t ucMode, uint8_t ucFileId, uint8_t ucAttribute);
  bool DeleteFile(uint8_t ucFileId);
  bool CloseFile(CFAT8File* pFile);
  // Gives the file exactly these bytes, its size included: true when
  // committed.
  bool RewriteFile(CFAT8File* pFile, const uint8_t* pData, uint16_t usLength);
  Fat8Outcome LastOutcome() const { return m_LastOutcome; }
  // Whether these rewrites, made by RewriteFile one after another in this
  // order, would each find room: kNoRoom when one would be refused for want
  // of clusters (counting what the earlier ones free, those that stay in
  // place and a spread directory's moves), kNotCommitted when one could not
  // be made at all (its file missing, its chain broken) or the volume is not
  // mounted, else kCommitted (a card write may still fail). Each file comes
  // once. Writes nothing; reads the bytes of a file longer than one card
  // write that keeps its size, which decide whether it stays in place.
  Fat8Outcome CheckRoomForRewrites(const std::vector<Fat8Rewrite>& rewrites);
  // Frees the clusters the table marks used that no chain reaches (the
  // directory's chain and every file's, each to its end mark), leftovers of
  // changes cut short after their commit; on the private volume they are
  // overwritten with zeros first, and nothing is freed unless every zero
  // landed (fat8_volume_collect.cpp). Frees nothing when the directory's
  // chain or a chain of a file with a size does not walk (kNotCommitted).
  // The caller holds the token lock, so no change of another module is
  // under way. kCommitted also when nothing is to be freed, which costs no
  // card access; the outcome is LastOutcome's.
  Fat8Outcome FreeUnreachedClusters();
  // The clusters, in ascending order, that the held table marks used and no
  // chain of the held directory reaches, without any card access; false when
  // the directory's chain or a chain of a file with a size does not walk.
  bool FindUnreachedClusters(std::vector<uint8_t>* pUnreached) const;
  // A byte range of a file; never beyond its size. Whole-file transfers go
  // through the daemon's cache, except under SetCardReads; *pbFromCache, when given, tells whether the
  // bytes came from there.
  bool ReadFile(const FAT8_DIR_ENTRY& entry, uint16_t usOffset, uint16_t usLength, uint8_t* pBuffer,
                uint16_t* pusGot, bool* pbFromCache = nullptr);

  // Reads header, allocation table and directory again from the card, past
  // the daemon's cache (whose directory entry it replaces), in place of the
  // held state; the held state stays when any of it fails or does not check
  // out. What deletes or frees decides from this, never from what the cache
  // says: any client of the daemon can write the cache.
  bool ReloadFromCard();
  // While set, reads of whole files take the card's bytes and replace the
  // cache's entry with them, as ReloadFromCard does for the directory.
  void SetReadPastCache(bool bPastCache) { m_bReadPastCache = bPastCache; }
  // While set (a change of the token is under way), every read takes the
  // card's bytes and leaves the daemon's cache alone: nothing the cache
  // holds reaches the change, and the change costs no cache requests.
  void SetCardReads(bool bCardReads) { m_bCardReads = bCardReads; }
  // Makes the held state the card's: header, table and directory read again
  // when marked for it, and a directory the daemon's cache gave read from
  // the card (once: from then on the held state is what the card holds).
  // Every change does this first; a change that reads the directory before
  // it (to choose what to change) calls it itself.
  bool ResyncForChange();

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
  using Fat = std::array<uint8_t, FAT8_FAT_SIZE>;
  struct Metadata {
    FAT8_HEADER header{};
    Fat fat{};
    std::vector<FAT8_DIR_ENTRY> directory;
  };
  using Chain = std::vector<uint8_t>;
  // File bytes [ulFrom, ulTo) in one run of consecutively numbered clusters,
  // and the real-file offset of ulFrom: one token transfer.
  struct Run {
    uint32_t ulFrom, ulTo, ulAt;
  };
  // Where the one pointer to a cluster is kept: the table link of the
  // cluster before it, or the first-cluster byte of a directory entry.
  struct Pointer {
    bool bEntry;
    uint8_t ucLink;   // the cluster before, when not bEntry
    size_t entry;     // the entry's index, when bEntry
  };

  bool ReadExact(uint32_t ulOffset, uint32_t ulLength, uint8_t* pBuffer);
  bool WriteExact(uint32_t ulOffset, uint32_t ulLength, const uint8_t* pData);
  bool ReadHeaderFromToken(FAT8_HEADER* pHeader);
  bool ReadHeaderAndFatFromToken(FAT8_HEADER* pHeader, Fat* pFat);
  bool IsUsableHeader(const FAT8_HEADER& header) const;
  bool ReadMetadata();
  bool DirectoryChainOk() const;
  bool ReadDirectory(uint8_t ucEntryCount, std::vector<FAT8_DIR_ENTRY>* pDirectory, bool* pbFromCache);
  bool WriteHeaderByte(size_t offset, uint8_t ucValue);
  uint8_t CountFree() const;

  // Card writes of held state. Each updates the held state when it lands.
  bool WriteFat(const Fat& fat);
  bool WriteHeader(uint8_t ucEntryCount);
  bool WriteDirectoryBytes(uint32_t ulFrom, const uint8_t* pData, uint32_t ulLength);

  // The steps of the changes.
  Fat8Outcome Fail(Fat8Outcome outcome);
  Fat8Outcome FailWithFresh(const Chain& fresh);
  Fat8Outcome FailAnswerLost(Fat8Outcome outcome, const Chain& candidates);
  bool Resync();
  Chain DirectoryChain() const;
  bool DirectoryIsContiguous() const;
  bool FindPointer(uint8_t ucCluster, Pointer* pPointer) const;
  std::bitset<FAT8_FAT_SIZE> ClustersAChainReaches() const;
  bool PickFreeClusters(uint32_t ulCount, Chain* pChosen) const;
  bool PickClusterAside(uint8_t ucCluster, uint8_t ucLimit, const Pointer& pointer, uint8_t* pucTo) const;
  Fat8Outcome MoveCluster(uint8_t ucFrom, uint8_t ucTo, const Pointer& pointer, uint32_t ulLive,
                          bool* pbZeroed = nullptr);
  Fat8Outcome MoveAside(uint8_t ucCluster, uint8_t ucLimit, bool* pbZeroed = nullptr);
  Fat8Outcome MakeDirectoryContiguous();
  Fat8Outcome GrowDirectory();
  void FreeClusters(Fat* pFat, const Chain& chain);
  Chain ZeroBeforeFreeing(const Chain& chain);
  Chain NotReachedUnder(const Fat& fat, const Chain& chain) const;
  bool FreeZeroed(Fat fat, const Chain& freed, bool* pbZeroed = nullptr);
  bool WriteZeros(uint32_t ulOffset, uint32_t ulLength);
  Fat8Outcome Append(const FAT8_DIR_ENTRY& entry);
  Fat8Outcome Remove(size_t index);
  Fat8Outcome CutForRoom(size_t index, const Chain& chain);
  Fat8Outcome Rewrite(size_t index, const uint8_t* pData, uint16_t usLength);
  Fat8Outcome RewriteInPlace(size_t index, const Chain& chain, const uint8_t* pData, uint16_t usLength, bool* pbDone);
  bool FitsInPlace(size_t index, const Chain& chain, uint16_t usLength) const;
  bool ChangedRange(const Chain& chain, const uint8_t* pData, uint16_t usLength, uint32_t* pulFrom, uint32_t* pulTo);
  Fat8Outcome Finish(Fat8Outcome outcome);

  // The rewrites of CheckRoomForRewrites played on the held state alone
  // (fat8_volume_room.cpp): each step changes the held table and directory
  // as its card writes would.
  Fat8Outcome PlayRewrite(size_t index, const Fat8Rewrite& rewrite, const Chain& onCard);
  Fat8Outcome PlayDirectoryContiguous();
  void PlayMove(uint8_t ucFrom, uint8_t ucTo, const Pointer& pointer);

  FAT8_DIR_ENTRY DirectoryEntry() const;
  // The index of the file entry with that id, never 0; -1 for none.
  int FindEntry(uint8_t ucFileId) const;
  // Whether the directory's own entry stores this id.
  bool IsDirectoryId(uint8_t ucFileId) const;
  uint32_t ClustersFor(uint32_t ulBytes) const;
  bool IsLink(uint8_t ucValue) const;
  bool WalkChain(const FAT8_DIR_ENTRY& entry, uint32_t ulLimit, Chain* pChain) const;
  // The same over the table fat; pChain holds the clusters walked up to
  // the failure when it fails.
  bool WalkChainUnder(const Fat& fat, const FAT8_DIR_ENTRY& entry, uint32_t ulLimit, Chain* pChain) const;
  // A change walks the chain it frees after its last move: a move may take
  // clusters of the file.
  bool WalkFileChain(size_t index, Chain* pChain) const;
  // The runs of the file bytes [ulFrom, ulEnd) over chain, in file order.
  std::vector<Run> RunsOf(const Chain& chain, uint32_t ulFrom, uint32_t ulEnd) const;

  CFAT8FileSystem* m_pFileSystem;
  CIOWrapper* m_pRealFile;
  uint8_t m_ucRealFileIndex = 0;
  // The card's state as this process last read or wrote it, but for the
  // header's free count, which is counted from the table.
  Metadata m_Meta;
  // The free count the card's header holds.
  uint8_t m_ucCardFreeCount = 0;
  bool m_bMounted = false;
  bool m_bNeedsLoad = true;
  bool m_bReadPastCache = false;
  bool m_bCardReads = false;
  // The held directory came from the daemon's cache, which any client of
  // the daemon can write: a change reads it from the card first.
  bool m_bDirectoryFromCache = false;
  Fat8Outcome m_LastOutcome = Fat8Outcome::kCommitted;
  // Clusters this process freed: an older module may still hold them in a
  // chain it read before, so they are taken again last.
  std::bitset<FAT8_FAT_SIZE> m_FreedHere;
  // Files written since the mount, and whether the directory changed: they
  // go into the daemon's cache at the unmount.
  std::map<uint8_t, std::vector<uint8_t>> m_PendingCache;
  bool m_bDirectoryChanged = false;
};
