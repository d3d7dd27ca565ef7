// The bytes of one daemon request, built in a buffer of exactly its length
// and wiped when it goes: requests carry PINs and key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <p11-kit/pkcs11.h>

#include "runtime/wiped_buffer.h"

class CCommandRequest {
 public:
  // Longest request the module builds.
  static constexpr size_t MAX_SIZE = 1 << 20;

  // A caller's length for a 32-bit wire field. One that does not fit makes
  // the request too long in any case.
  static uint32_t WireLength(CK_ULONG ulLength) {
    return ulLength > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ulLength);
  }

  // Zero-filled room for size bytes.
  explicit CCommandRequest(size_t size);
  CCommandRequest(const CCommandRequest&) = delete;
  CCommandRequest& operator=(const CCommandRequest&) = delete;

  // Appends a packed wire record.
  template <typename T>
  CCommandRequest& Put(const T& record) {
    static_assert(std::is_trivially_copyable<T>::value, "wire records only");
    return PutBytes(&record, sizeof record);
  }
  // Appends bytes; null only with length 0.
  CCommandRequest& PutBytes(const void* pData, size_t length);

  // CKR_OK once every byte has been put; CKR_HOST_MEMORY when the room could
  // not be had; CKR_ARGUMENTS_BAD when the request is too long or was not
  // filled exactly.
  CK_RV Status() const;
  const uint8_t* Data() const { return m_Bytes.Data(); }
  uint32_t Size() const { return static_cast<uint32_t>(m_Bytes.Size()); }

 private:
  WipedBuffer m_Bytes;
  size_t m_used = 0;
  bool m_bTooLong = false;
  bool m_bNoMemory = false;
  bool m_bOverrun = false;
};
