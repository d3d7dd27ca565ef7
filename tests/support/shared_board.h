// An object a test shares with the children it forks: mapped shared and
// anonymous, made before the fork, so that every process reads and writes the
// same one. Keep it to lock-free atomics.
#pragma once

#include <sys/mman.h>

#include <new>

namespace qvtest {

template <typename T>
class SharedBoard {
 public:
  SharedBoard() : memory_(mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (memory_ != MAP_FAILED) new (memory_) T;
  }
  ~SharedBoard() {
    if (memory_ != MAP_FAILED) {
      Get().~T();
      munmap(memory_, sizeof(T));
    }
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;
  T& Get() { return *static_cast<T*>(memory_); }

 private:
  void* memory_;
};

}  // namespace qvtest
