// An in-memory token for FAT8 tests: its two data files and the daemon's
// per-slot file cache, shared by every CMemoryRealFile made over it, so two
// file systems over one token stand for two processes.
//
// It writes as the driver and the card do: a module write is cut into card
// writes of at most kCardWriteSize bytes from its start, each one applied
// whole or not at all, and the daemon drops every cache entry of a data file
// when a write to it arrives.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "p11/fat8/io_wrapper.h"

class CMemoryToken {
 public:
  // The bytes of one UPDATE BINARY.
  static constexpr uint32_t kCardWriteSize = 224;

  // When a failing card write fails: before the card applies it (the daemon
  // fails sending it) or after (its bytes land, its status is lost).
  enum class WriteStage { kSend, kStatus };

  CMemoryToken(uint32_t ulPublicSize, uint32_t ulPrivateSize);

  std::vector<uint8_t>& File(uint8_t ucIndex) { return m_Files.at(ucIndex); }
  // What a cache read of ulLength bytes answers, as the daemon does: the
  // entry cut or padded with zeros to ulLength; empty on a miss.
  std::vector<uint8_t> CacheAnswer(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength) const;
  bool HasCacheEntry(uint8_t ucIndex, uint32_t ulFileId) const;
  void SetCacheEntry(uint8_t ucIndex, uint32_t ulFileId, std::vector<uint8_t> bytes);
  // As the daemon does when the token is unbound.
  void ForgetCache() { m_Cache.clear(); }

  // Card writes from now on are counted from 1; card write number k fails at
  // that stage (0: none fails), and the module write it belongs to fails with
  // the card writes before it applied and those after it never sent. With
  // bPull the token is gone from then on: everything fails and the daemon
  // empties its cache, until Reinsert.
  void FailWrite(uint32_t k, bool bPull, WriteStage stage = WriteStage::kSend);
  void Reinsert();
  bool Gone() const { return m_bPulled; }

  // One module write to the selected data file, as the daemon passes it on:
  // the file's cache entries are dropped, then its card writes go out. The
  // range lies inside the file (the caller checks). False when a card write
  // failed or the token is gone.
  bool Write(uint32_t ulOffset, uint32_t ulLength, const uint8_t* pData);

  // Writes to one data file, from any process, whatever came of them: what a
  // daemon's change stamp counts (TOKEN_CHANGE_STAMP).
  uint32_t ChangesTo(uint8_t ucIndex) const;
  void CountChange(uint8_t ucIndex) { ++m_Changes[ucIndex]; }

  // Counters of what reached the token and the cache; m_ulWrites counts the
  // card writes applied.
  uint32_t m_ulReads = 0;
  uint32_t m_ulWrites = 0;
  uint32_t m_ulCacheHits = 0;
  // Accesses outside the selected data file; never expected.
  uint32_t m_ulOutOfRange = 0;
  // The data file the last open selected; reads and writes act on it.
  uint8_t m_ucSelected = 0;

 private:
  // Counts a card write; false when it is the one to fail (the token is
  // then pulled when asked).
  bool CountWrite();
  void DropCache(uint8_t ucIndex);

  std::map<uint8_t, std::vector<uint8_t>> m_Files;
  std::map<uint8_t, uint32_t> m_Changes;
  std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> m_Cache;
  uint32_t m_ulFailAt = 0;
  uint32_t m_ulWritesSeen = 0;
  WriteStage m_FailStage = WriteStage::kSend;
  bool m_bPull = false;
  bool m_bPulled = false;
};

// One process's view of one data file of the token, as the daemon serves it.
class CMemoryRealFile : public CIOWrapper {
 public:
  CMemoryRealFile(CMemoryToken& token, uint8_t ucIndex) : CIOWrapper(ucIndex), m_Token(token) {}

  bool OpenRealFile() override;
  bool Close() override { return true; }
  bool Read(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulGot, uint8_t* pBuffer) override;
  bool Write(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulPut, const uint8_t* pData) override;
  bool CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot,
                 uint8_t* pBuffer) override;
  bool CacheWrite(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, const uint8_t* pData,
                  CacheMode mode) override;

 private:
  CMemoryToken& m_Token;
};
