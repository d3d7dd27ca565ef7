// The way a FAT8 volume reaches the token data file it lives in (its "real
// file"), and the daemon's per-slot cache of whole FAT8 files.
#pragma once

#include <cstdint>

// Driver file indexes of the token's two data files.
constexpr uint8_t REAL_FILE_PUBLIC = 2;
constexpr uint8_t REAL_FILE_PRIVATE = 3;

// What a cache write does where the cache already holds an entry for the
// file: keep that entry, or replace it.
enum class CacheMode : uint8_t { kKeep, kReplace };

class CIOWrapper {
 public:
  static constexpr uint32_t SIZE_UNKNOWN = 0xFFFFFFFF;

  explicit CIOWrapper(uint8_t ucRealFileIndex) : m_ucRealFileIndex(ucRealFileIndex) {}
  virtual ~CIOWrapper() = default;
  CIOWrapper(const CIOWrapper&) = delete;
  CIOWrapper& operator=(const CIOWrapper&) = delete;

  // False while the file has not been opened yet, or for a null pointer.
  bool GetRealFileSize(uint32_t* pSize) const {
    if (pSize == nullptr || m_ulRealFileSize == SIZE_UNKNOWN) return false;
    *pSize = m_ulRealFileSize;
    return true;
  }
  bool GetRealFileIndex(uint8_t* pIndex) const {
    if (pIndex == nullptr) return false;
    *pIndex = m_ucRealFileIndex;
    return true;
  }

  // Opens (selects) the real file on the token and learns its size.
  virtual bool OpenRealFile() = 0;
  virtual bool Close() = 0;
  // A byte range of the real file; true only when all of it moved.
  virtual bool Read(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulGot, uint8_t* pBuffer) = 0;
  virtual bool Write(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulPut, const uint8_t* pData) = 0;
  // The cache keeps one byte string per (real-file index, FAT8 file id),
  // without an offset. A read answers false on a miss; on a hit *pusGot is the
  // length of the answer and at most ulLength bytes are copied. A write is
  // best effort: whether the cache took the bytes decides no answer of the
  // volume (its false says only that this exchange failed).
  virtual bool CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot,
                         uint8_t* pBuffer) = 0;
  virtual bool CacheWrite(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, const uint8_t* pData,
                          CacheMode mode) = 0;

 protected:
  void SetRealFileSize(uint32_t ulSize) { m_ulRealFileSize = ulSize; }

 private:
  uint8_t m_ucRealFileIndex;
  uint32_t m_ulRealFileSize = SIZE_UNKNOWN;
};
