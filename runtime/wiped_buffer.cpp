/*
 * Implements the secret-byte buffer on two private routines. Obtain hands out zeroed blocks,
 * either from calloc or as whole anonymous pages that are locked and left out of dumps, and
 * Release wipes a block's full capacity before giving it back the same way. m_Memory picks the
 * branch in both, and moves carry it along with the block.
 */
#include "runtime/wiped_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

WipedBuffer::WipedBuffer(size_t size) : m_Memory(Memory::kHeap) {
  if (!Allocate(size)) throw std::bad_alloc();
}

WipedBuffer::WipedBuffer(const void* pData, size_t size) : m_Memory(Memory::kHeap) {
  if (!Assign(pData, size)) throw std::bad_alloc();
}

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : m_Memory(other.m_Memory),
      m_pData(std::exchange(other.m_pData, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    m_Memory = other.m_Memory;
    m_pData = std::exchange(other.m_pData, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
  }
  return *this;
}

uint8_t* WipedBuffer::Obtain(size_t size, size_t* pCapacity) const {
  if (m_Memory == Memory::kHeap) {
    *pCapacity = size;
    return static_cast<uint8_t*>(std::calloc(size, 1));
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) return nullptr;
  // Rounds up to whole pages: with 4096-byte pages, 10000 bytes become 12288. The check above
  // keeps size + page - 1 from overflowing.
  const size_t capacity = (size + page - 1) / page * page;
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Both are best effort: a process without the right to lock memory, or a
  // kernel without the advice, still gets working bytes.
  (void)mlock(p, capacity);
  (void)madvise(p, capacity, MADV_DONTDUMP);
  *pCapacity = capacity;
  return static_cast<uint8_t*>(p);
}

void WipedBuffer::Release(uint8_t* pBlock, size_t capacity) const {
  if (pBlock == nullptr) return;
  // The whole capacity is wiped, not just the m_size bytes in use.
  explicit_bzero(pBlock, capacity);
  if (m_Memory == Memory::kHeap) {
    std::free(pBlock);
    return;
  }
  munlock(pBlock, capacity);
  munmap(pBlock, capacity);
}

bool WipedBuffer::Allocate(size_t size) {
  // Resetting first wipes the old contents even when Obtain then fails, which leaves the buffer
  // empty.
  Reset();
  if (size == 0) return true;
  size_t capacity = 0;
  uint8_t* pBlock = Obtain(size, &capacity);
  if (pBlock == nullptr) return false;
  m_pData = pBlock;
  m_size = size;
  m_capacity = capacity;
  return true;
}

bool WipedBuffer::Reserve(size_t size) {
  // The request is compared with m_size, not the capacity, and a larger one goes through Allocate,
  // which loses the contents.
  if (size <= m_size) return true;
  return Allocate(size);
}

bool WipedBuffer::Assign(const void* pData, size_t size) {
  if (!Allocate(size)) return false;
  if (size != 0) std::memcpy(m_pData, pData, size);
  return true;
}

bool WipedBuffer::Resize(size_t size) {
  if (size <= m_capacity) {
    // Wiping the tail on a shrink keeps every byte past m_size zero, so a later grow within the
    // capacity yields zeros.
    if (size < m_size) explicit_bzero(m_pData + size, m_size - size);
    m_size = size;
    return true;
  }
  size_t capacity = 0;
  uint8_t* pBlock = Obtain(size, &capacity);
  if (pBlock == nullptr) return false;
  if (m_size != 0) std::memcpy(pBlock, m_pData, m_size);
  // The old block is released only after its bytes are copied, and a failed Obtain above returns
  // before it is touched.
  Release(m_pData, m_capacity);
  m_pData = pBlock;
  m_size = size;
  m_capacity = capacity;
  return true;
}

bool WipedBuffer::Append(const void* pData, size_t size) {
  const size_t at = m_size;
  if (size > SIZE_MAX - at) return false;
  // A buffer that is appended to grows by half at least, as a vector does.
  if (at + size > m_capacity) {
    // With capacity 6 and 6 bytes held, appending 1 asks for 9. If that block cannot be had,
    // exactly 7 is tried.
    const size_t grown = m_capacity + m_capacity / 2;
    const size_t wanted = at + size > grown ? at + size : grown;
    if (!Resize(wanted) && !Resize(at + size)) return false;
  }
  m_size = at + size;
  if (size != 0) std::memcpy(m_pData + at, pData, size);
  return true;
}

void WipedBuffer::Wipe(size_t size) {
  if (m_pData != nullptr) explicit_bzero(m_pData, size < m_size ? size : m_size);
}

void WipedBuffer::Reset() {
  Release(m_pData, m_capacity);
  m_pData = nullptr;
  m_size = 0;
  m_capacity = 0;
}

bool WipedBuffer::operator==(const WipedBuffer& other) const {
  return m_size == other.m_size && (m_size == 0 || std::memcmp(m_pData, other.m_pData, m_size) == 0);
}
