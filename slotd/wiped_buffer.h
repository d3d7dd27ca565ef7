#pragma once

#include <cstddef>
#include <cstdint>

// Heap bytes that are wiped before they are freed or reused. Requests and
// replies of a slot may carry PINs, key parts or decrypted data.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer() { Reset(); }
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  // Replaces the contents with `size` zero bytes; false (and empty) when the
  // memory cannot be had.
  bool Allocate(size_t size);
  // Grows to at least `size` bytes, keeping nothing; false when it cannot.
  bool Reserve(size_t size);
  // Wipes the first `size` bytes held (all of them by default), keeping the memory.
  void Wipe(size_t size = SIZE_MAX);
  // Wipes and frees.
  void Reset();

  uint8_t* Data() { return m_pData; }
  const uint8_t* Data() const { return m_pData; }
  size_t Size() const { return m_size; }

 private:
  uint8_t* m_pData = nullptr;
  size_t m_size = 0;
};
