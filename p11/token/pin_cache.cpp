/*
 * Holds one PIN in a locked buffer: Store wipes the old bytes before copying the new, Clear wipes
 * and keeps the room, and Release gives it back.
 */
#include "p11/token/pin_cache.h"

#include <cstring>

bool CPinCache::Allocate(uint32_t ulCapacity) {
  if (IsAllocated()) return true;
  return m_Bytes.Allocate(ulCapacity);
}

bool CPinCache::Store(const uint8_t* pPin, uint32_t ulLength) {
  if (!IsAllocated() || ulLength > Capacity() || (ulLength != 0 && pPin == nullptr)) return false;
  Clear();
  if (ulLength != 0) std::memcpy(m_Bytes.Data(), pPin, ulLength);
  m_ulLength = ulLength;
  return true;
}

void CPinCache::Clear() {
  m_Bytes.Wipe();
  m_ulLength = 0;
}

void CPinCache::Release() {
  m_Bytes.Reset();
  m_ulLength = 0;
}
