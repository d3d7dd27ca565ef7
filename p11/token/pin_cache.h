// One cached PIN of a token (the user's or the SO's), kept so that the login
// can be proved to the token again. Its memory is held apart: locked in RAM
// where the system allows it and left out of core dumps, and every clear,
// replacement and release wipes it first. The PIN is never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wiped_buffer.h"

class CPinCache {
 public:
  CPinCache() = default;
  CPinCache(const CPinCache&) = delete;
  CPinCache& operator=(const CPinCache&) = delete;

  // Makes room for PINs of up to ulCapacity bytes; a cache that has its room
  // already keeps it. False when the memory cannot be had.
  bool Allocate(uint32_t ulCapacity);
  bool IsAllocated() const { return !m_Bytes.Empty(); }
  uint32_t Capacity() const { return static_cast<uint32_t>(m_Bytes.Size()); }

  // Replaces the cached PIN. False, with the cache as it was, when there is
  // no room or the PIN is longer than the room.
  bool Store(const uint8_t* pPin, uint32_t ulLength);
  // Forgets the PIN; the room stays.
  void Clear();
  // Forgets the PIN and gives the room back.
  void Release();

  bool IsSet() const { return m_ulLength != 0; }
  const uint8_t* Data() const { return m_Bytes.Data(); }
  uint32_t Length() const { return m_ulLength; }

 private:
  WipedBuffer m_Bytes{WipedBuffer::Memory::kLocked};
  uint32_t m_ulLength = 0;
};
