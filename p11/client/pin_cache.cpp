/*
 * Keeps one PIN in an anonymous private mapping of whole pages, locked in memory where allowed and
 * left out of core dumps. Store refuses until Allocate has mapped it; Clear wipes the whole
 * mapping, and Release (also run by the destructor) wipes, then unmaps.
 */
#include "p11/client/pin_cache.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

CPinCache::~CPinCache() { Release(); }

bool CPinCache::Allocate(uint32_t ulCapacity) {
  // A second call keeps the first mapping and capacity.
  if (m_pBytes != nullptr) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Always at least one page: with 4096-byte pages, capacity 64 gives (64+4096)/4096*4096 = 4096,
  // and capacity 4096 gives 8192.
  const size_t size = (static_cast<size_t>(ulCapacity) + page) / page * page;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  // Both are best effort: a process without the right to lock memory, or a
  // kernel without the advice, still gets a working cache.
  (void)mlock(p, size);
  (void)madvise(p, size, MADV_DONTDUMP);
  m_pBytes = static_cast<uint8_t*>(p);
  m_mappedSize = size;
  m_ulCapacity = ulCapacity;
  return true;
}

bool CPinCache::Store(const uint8_t* pPin, uint32_t ulLength) {
  if (m_pBytes == nullptr || ulLength > m_ulCapacity || (ulLength != 0 && pPin == nullptr)) return false;
  // Wiping everything first means a shorter PIN leaves no tail of the longer one before it.
  Clear();
  if (ulLength != 0) std::memcpy(m_pBytes, pPin, ulLength);
  m_ulLength = ulLength;
  return true;
}

void CPinCache::Clear() {
  if (m_pBytes != nullptr) OPENSSL_cleanse(m_pBytes, m_mappedSize);
  m_ulLength = 0;
}

void CPinCache::Release() {
  if (m_pBytes == nullptr) return;
  Clear();
  munlock(m_pBytes, m_mappedSize);
  munmap(m_pBytes, m_mappedSize);
  m_pBytes = nullptr;
  m_mappedSize = 0;
  m_ulCapacity = 0;
}
