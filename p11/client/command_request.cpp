#include "p11/client/command_request.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

CCommandRequest::CCommandRequest(size_t size) : m_size(size) {
  if (size > MAX_SIZE) {
    m_bTooLong = true;
    return;
  }
  m_pBytes = new (std::nothrow) uint8_t[size == 0 ? 1 : size]();
}

CCommandRequest::~CCommandRequest() {
  if (m_pBytes == nullptr) return;
  OPENSSL_cleanse(m_pBytes, m_size);
  delete[] m_pBytes;
}

CCommandRequest& CCommandRequest::PutBytes(const void* pData, size_t length) {
  if (m_pBytes == nullptr || length == 0) return *this;
  if (pData == nullptr || length > m_size - m_used) {
    m_bOverrun = true;
    return *this;
  }
  std::memcpy(m_pBytes + m_used, pData, length);
  m_used += length;
  return *this;
}

CK_RV CCommandRequest::Status() const {
  if (m_bTooLong || m_bOverrun) return CKR_ARGUMENTS_BAD;
  if (m_pBytes == nullptr) return CKR_HOST_MEMORY;
  return m_used == m_size ? CKR_OK : CKR_ARGUMENTS_BAD;
}
