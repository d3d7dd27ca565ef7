// The one type for bytes that hold a secret (a PIN, key material,
// secure-messaging plaintext, a request or reply that may carry them) in every
// deliverable: whatever memory it lets go of, on release, on a move to a
// larger block and on destruction, is wiped with explicit_bzero first. It is
// never copied implicitly; Assign copies on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

class WipedBuffer {
 public:
  // Where the bytes live.
  enum class Memory {
    kHeap,    // the process's heap
    kLocked,  // pages of their own, locked in RAM where the system allows it and left out of core dumps
  };

  WipedBuffer() = default;
  explicit WipedBuffer(Memory memory) : m_Memory(memory) {}
  // size zero bytes on the heap; throws std::bad_alloc when they cannot be had.
  explicit WipedBuffer(size_t size);
  // A copy of the size bytes at pData on the heap; throws std::bad_alloc.
  WipedBuffer(const void* pData, size_t size);
  ~WipedBuffer() { Reset(); }
  // The bytes and their memory move; the source is left empty.
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  // Replaces the contents with `size` zero bytes; false (and empty) when the
  // memory cannot be had.
  bool Allocate(size_t size);
  // Grows to at least `size` bytes, keeping nothing; false when it cannot.
  bool Reserve(size_t size);
  // Replaces the contents with a copy of the size bytes at pData (null only
  // with size 0); false (and empty) when the memory cannot be had.
  bool Assign(const void* pData, size_t size);
  // Keeps the first min(old, new) bytes; bytes gained are zero, bytes given
  // up are wiped. False, with the contents as they were, when the memory
  // cannot be had.
  bool Resize(size_t size);
  // Adds a copy of the size bytes at pData (null only with size 0) at the
  // end; false, with the contents as they were, when the memory cannot be had.
  bool Append(const void* pData, size_t size);
  // Wipes the first `size` bytes held (all of them by default), keeping the
  // memory.
  void Wipe(size_t size = SIZE_MAX);
  // Wipes and frees.
  void Reset();

  uint8_t* Data() { return m_pData; }
  const uint8_t* Data() const { return m_pData; }
  size_t Size() const { return m_size; }
  bool Empty() const { return m_size == 0; }
  uint8_t& operator[](size_t index) { return m_pData[index]; }
  const uint8_t& operator[](size_t index) const { return m_pData[index]; }
  uint8_t* begin() { return m_pData; }
  uint8_t* end() { return m_pData + m_size; }
  const uint8_t* begin() const { return m_pData; }
  const uint8_t* end() const { return m_pData + m_size; }
  // The same bytes.
  bool operator==(const WipedBuffer& other) const;
  bool operator!=(const WipedBuffer& other) const { return !(*this == other); }

 private:
  // A zeroed block of at least `size` bytes, or null; its capacity.
  uint8_t* Obtain(size_t size, size_t* pCapacity) const;
  // Wipes and gives back a block of that capacity.
  void Release(uint8_t* pBlock, size_t capacity) const;

  Memory m_Memory = Memory::kHeap;
  uint8_t* m_pData = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;  // the block's bytes; the ones past m_size are zero
};
