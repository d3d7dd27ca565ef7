#pragma once

#include <atomic>
#include <cstdint>

// Hands out the handles of one initialisation of the module: counters, never
// addresses. A handle fits 32 bits, is never 0 and never given twice by one
// source; once the 32-bit range is used up the source gives 0 (no handle).
class CHandleSource {
 public:
  uint32_t Next() {
    uint32_t current = m_ulNext.load();
    do {
      if (current == 0) return 0;
    } while (!m_ulNext.compare_exchange_weak(current, current + 1));
    return current;
  }

 private:
  std::atomic<uint32_t> m_ulNext{1};
};
