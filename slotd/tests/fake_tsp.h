#pragma once

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "library_interfaces/tsp_interface.h"
#include "tests/support/deadline.h"

// A recording token driver for the daemon's tests, built as a loadable
// library with the same exports and table as a real driver. It keeps no
// token: every entry records its call, answers the result the test injected
// (success by default) and fills outputs with known bytes. A test in the
// same process reaches the recorder through FakeTspRecorder().
namespace fake_tsp {

// The provider id and token type the fake declares; the test plug-ins report
// the same id and an ATR of this form.
inline constexpr uint8_t kProviderId[16] = {'F', 'A', 'K', 'E', '-', 'T', 'S', 'P',
                                            '-', 'P', 'R', 'O', 'V', 'I', 'D', 'E'};
inline constexpr uint32_t kAtrLen = 6;
inline constexpr uint8_t kAtr[kAtrLen] = {0x00, 0x3B, 0x11, 0x22, 0x33, 0x44};
// Bytes 4 and 5 are free.
inline constexpr uint8_t kAtrMask[kAtrLen] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
// The token handle TSPInitialize returns: wider than 32 bits.
inline constexpr TSP_HANDLE kHandle = static_cast<TSP_HANDLE>(0x5A5A00001234ull);

struct Call {
  Call(std::string entry_name = "", TSP_HANDLE token = 0, std::vector<uint64_t> plain = {},
       std::vector<std::vector<uint8_t>> bytes = {}, bool size_query = false)
      : entry(std::move(entry_name)), handle(token), numbers(std::move(plain)),
        blobs(std::move(bytes)), null_output(size_query) {}

  std::string entry;                    // "TSPVerifyPin", ...
  TSP_HANDLE handle = 0;                // 0 for entries without one
  std::vector<uint64_t> numbers;        // the plain arguments, in order
  std::vector<std::vector<uint8_t>> blobs;  // byte arguments, in order
  bool null_output = false;             // a two-call size query
};

struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  std::string env_root;
  // Injected results by entry name; the entry answers them after recording.
  std::map<std::string, TSP_RESULT> results;
  // What the entries that decide their output size return.
  std::vector<uint8_t> output = {0xC0, 0xFF, 0xEE};
  // TSPGenRandom delivers this many bytes fewer than asked.
  uint32_t random_shortfall = 0;
  // A call of this entry waits in the driver until Release().
  std::string blocking_entry;
  bool blocked = false;
  std::condition_variable cond;

  // False when no call has blocked by the deadline.
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, qvtest::kWaitDeadline, [this] { return blocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    blocking_entry.clear();
    cond.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    results.clear();
    output = {0xC0, 0xFF, 0xEE};
    random_shortfall = 0;
    blocking_entry.clear();
    blocked = false;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

}  // namespace fake_tsp

extern "C" fake_tsp::Recorder* FakeTspRecorder();

namespace fake_tsp {

// Loads the fake driver into this process (the handle keeps it loaded for
// the test) and returns its recorder, emptied; null when it cannot load.
inline Recorder* OpenRecorder(const char* path, void** library) {
  *library = dlopen(path, RTLD_NOW);
  if (*library == nullptr) return nullptr;
  auto recorder = reinterpret_cast<Recorder* (*)()>(dlsym(*library, "FakeTspRecorder"));
  if (recorder == nullptr) return nullptr;
  recorder()->Reset();
  return recorder();
}

}  // namespace fake_tsp
