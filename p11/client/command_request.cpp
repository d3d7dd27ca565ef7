/*
 * Builds a request in a buffer sized up front. Every failure only sets a flag, so a chain of puts
 * needs just one check, through Status.
 */
#include "p11/client/command_request.h"

#include <cstring>

CCommandRequest::CCommandRequest(size_t size) {
  if (size > MAX_SIZE) {
    m_bTooLong = true;
    return;
  }
  m_bNoMemory = !m_Bytes.Allocate(size);
}

CCommandRequest& CCommandRequest::PutBytes(const void* pData, size_t length) {
  if (m_Bytes.Empty() || length == 0) return *this;
  // The length is checked against the room left, so m_used plus length cannot overflow.
  if (pData == nullptr || length > m_Bytes.Size() - m_used) {
    m_bOverrun = true;
    return *this;
  }
  std::memcpy(m_Bytes.Data() + m_used, pData, length);
  m_used += length;
  return *this;
}

CK_RV CCommandRequest::Status() const {
  if (m_bTooLong || m_bOverrun) return CKR_ARGUMENTS_BAD;
  if (m_bNoMemory) return CKR_HOST_MEMORY;
  return m_used == m_Bytes.Size() ? CKR_OK : CKR_ARGUMENTS_BAD;
}
