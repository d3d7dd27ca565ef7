/*
 * Owns a calloc'd byte block that is wiped with explicit_bzero before every free, and moves the
 * block between owners without copying.
 */
#include "slotd/wiped_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

// The target's own bytes are wiped and freed before it takes over the other's block; a self-move
// does nothing.
WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    m_pData = std::exchange(other.m_pData, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

bool WipedBuffer::Allocate(size_t size) {
  Reset();
  if (size == 0) return true;
  m_pData = static_cast<uint8_t*>(std::calloc(size, 1));
  if (m_pData == nullptr) return false;
  m_size = size;
  return true;
}

bool WipedBuffer::Reserve(size_t size) {
  // A request that fits keeps the current block and its contents; for example, Reserve(16) on 32
  // bytes returns true without touching anything.
  if (size <= m_size) return true;
  return Allocate(size);
}

void WipedBuffer::Wipe(size_t size) {
  if (m_pData != nullptr) explicit_bzero(m_pData, size < m_size ? size : m_size);
}

void WipedBuffer::Reset() {
  Wipe();
  std::free(m_pData);
  m_pData = nullptr;
  m_size = 0;
}
