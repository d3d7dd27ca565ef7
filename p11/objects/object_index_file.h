// The index file of a token object (its part-0 file): part 0's attribute
// rows, then the file ids of the object's parts, one byte each in part
// order, its own id first (token_records/token_object_records.h). Its bytes
// are split into rows and ids here and nowhere else.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

class CObjectIndexFile {
 public:
  // A view of the file's contents, which outlive it.
  CObjectIndexFile(const uint8_t* pContents, uint32_t ulLength) : m_pContents(pContents), m_ulLength(ulLength) {}

  // The object's class, the 32-bit row every index file begins with; false
  // for a file shorter than that.
  bool ReadClass(CK_OBJECT_CLASS* pClass) const;

  // Splits the file after part 0's rows, ulRowsLength bytes as the object's
  // own class lays them out; false for a file shorter than its rows.
  bool SplitAfterRows(uint32_t ulRowsLength);
  // Splits the file before its class's layout is known, by the FAT8 version
  // of its volume: part 0 holds CKA_CLASS alone on 0x02020354 and CKA_CLASS,
  // CKA_TOKEN and CKA_PRIVATE on later versions. DSA and Diffie-Hellman keys
  // keep all three in part 0 on every version, so on 0x02020354 their id
  // list starts two bytes later, where the file's own id (ucOwnId) is found.
  // False for an unknown version, or unless at least three ids are found
  // (the third is part 2's, which begins with a key's type), the first
  // ucOwnId.
  bool SplitByVersion(uint32_t ulFSType, uint8_t ucOwnId);

  // After a split: part 0's rows and the id list behind them.
  const uint8_t* Rows() const { return m_pContents; }
  uint32_t RowsLength() const { return m_ulLength - m_ulIdCount; }
  const uint8_t* Ids() const { return m_pContents + RowsLength(); }
  uint32_t IdCount() const { return m_ulIdCount; }

 private:
  const uint8_t* m_pContents;
  uint32_t m_ulLength;
  uint32_t m_ulIdCount = 0;
};
