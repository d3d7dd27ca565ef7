// The locks every module command takes: a process mutex (one System V
// semaphore) and the slot transaction around it (the channel's thread mutex,
// then the slot's process mutex, opened and closed each time), alone and
// while another process keeps taking the same slot.
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "bench/isolated_run.h"
#include "daemon_protocol/ipc_names.h"
#include "p11/client/commander.h"
#include "runtime/process_mutex.h"
#include "tests/support/child_process.h"

namespace {

using our_test_namespace::CProcessMutex;
using our_test_namespace::PMUTEX_OK;

constexpr uint32_t kSlot = 0x4B585156;

// A set of the program's namespace, made as the daemon makes a slot's set
// and held once, so that it counts as set up (a set never operated on makes
// an opener wait for its creator); removed at the end of the object's life.
class ScopedSet {
 public:
  explicit ScopedSet(std::string name) : name_(std::move(name)) {
    ok_ = set_.Create(name_.c_str()) == PMUTEX_OK && set_.Lock() == PMUTEX_OK && set_.Unlock() == PMUTEX_OK;
  }
  ~ScopedSet() {
    set_.Close();
    CProcessMutex::ReMove(name_.c_str());
  }
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;

  bool Ok() const { return ok_; }
  CProcessMutex& Mutex() { return set_; }

 private:
  std::string name_;
  CProcessMutex set_;
  bool ok_ = false;
};

void BM_ProcessMutexLockUnlock(benchmark::State& state) {
  ScopedSet set("bench-lock");
  if (!set.Ok()) return state.SkipWithError("no semaphore set");
  CProcessMutex& mutex = set.Mutex();
  for (auto _ : state) {
    if (mutex.Lock() != PMUTEX_OK || mutex.Unlock() != PMUTEX_OK) return state.SkipWithError("lock failed");
  }
}
BENCHMARK(BM_ProcessMutexLockUnlock);

void Transactions(benchmark::State& state) {
  qvCCommander channel;
  for (auto _ : state) {
    channel.BeginCmdTransaction(kSlot);
    channel.EndCmdTransaction();
  }
}

void BM_SlotTransaction(benchmark::State& state) {
  ScopedSet slot(IpcSlotMutexName(kSlot));
  if (!slot.Ok()) return state.SkipWithError("no slot set");
  Transactions(state);
}
BENCHMARK(BM_SlotTransaction);

// Another process runs transactions on the same slot back to back: each one
// here waits for the slot to be handed over. other_turns counts the other
// process's transactions per one here: near 1 when the slot goes to and fro,
// near 0 when this process starves the other, large when it is starved.
void BM_SlotTransactionContended(benchmark::State& state) {
  ScopedSet slot(IpcSlotMutexName(kSlot));
  if (!slot.Ok()) return state.SkipWithError("no slot set");
  void* shared = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return state.SkipWithError("no shared memory");
  auto* otherTurns = new (shared) std::atomic<int64_t>(0);
  {
    qvtest::ProcessLatch running;
    qvtest::ChildProcess other([&running, otherTurns] {
      qvCCommander channel;
      channel.BeginCmdTransaction(kSlot);
      channel.EndCmdTransaction();
      running.Release();
      for (;;) {
        channel.BeginCmdTransaction(kSlot);
        channel.EndCmdTransaction();
        ++*otherTurns;
      }
      return 0;
    });
    if (!running.Await()) {
      munmap(shared, sizeof(std::atomic<int64_t>));
      return state.SkipWithError("the other process did not start");
    }
    const int64_t before = *otherTurns;
    Transactions(state);
    state.counters["other_turns"] = static_cast<double>(*otherTurns - before) / static_cast<double>(state.iterations());
  }
  munmap(shared, sizeof(std::atomic<int64_t>));
}
BENCHMARK(BM_SlotTransactionContended);

}  // namespace

int main(int argc, char** argv) { return qvbench::RunIsolated(argc, argv); }
