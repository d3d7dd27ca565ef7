// A token pulled out and plugged in again under a running daemon (the driver
// and the slot-monitor plug-in on vtoken's virtual bus): what a re-plug
// costs in time, and what the daemon keeps of it. After kWarmUp re-plugs,
// which fill the allocator's caches and the virtual bus's records of devices
// gone, each iteration pulls the token, waits until the daemon has seen it
// go, plugs it in again under a new device number and waits until the
// daemon lists it. The counters say how much the daemon's resident memory
// (kB), its semaphore sets, threads and descriptors grew over the
// iterations; the same time without a pull is BM_DaemonWithoutReplugs. The
// program runs in an IPC namespace of its own (as root), where every set is
// the daemon's.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/isolated_run.h"
#include "daemon_protocol/ipc_codes.h"
#include "library_interfaces/tsp_interface.h"
#include "tests/support/byte_builders.h"
#include "tests/support/own_ipc_namespace.h"
#include "tests/support/process_holdings.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/token_stack.h"

namespace {

using qvtest::RawIpcClient;
using qvtest::TokenStack;

constexpr int kWarmUp = 10;
constexpr int kReplugs = 40;

struct Holdings {
  long residentKb;
  int sets;
  int threads;
  int descriptors;
};

Holdings HoldingsOf(pid_t daemon) {
  return {qvtest::ResidentKbOf(daemon), qvtest::SemaphoreSetsInNamespace(), qvtest::ThreadsOf(daemon),
          qvtest::DescriptorsOf(daemon)};
}

void ReportGrowth(benchmark::State& state, const Holdings& before, const Holdings& after) {
  state.counters["rss_kB_growth"] = static_cast<double>(after.residentKb - before.residentKb);
  state.counters["sets_growth"] = after.sets - before.sets;
  state.counters["threads_growth"] = after.threads - before.threads;
  state.counters["descriptors_growth"] = after.descriptors - before.descriptors;
}

// The daemon over one virtual token, warmed up by kWarmUp re-plugs; started
// by each benchmark afresh.
class ReplugStack {
 public:
  ReplugStack() {
    stack_.CreateToken("replugged", "4711-user", "so-secret-1", {1, 2, 3, 4, 5, 6, 7, 8});
    if (!stack_.Start() || !stack_.WaitForToken(TokenStack::kSlot0, true)) {
      error_ = "the daemon did not serve the token: " + stack_.Daemon().Output();
      return;
    }
    for (int replug = 0; replug < kWarmUp && error_.empty(); ++replug) Replug();
  }
  ReplugStack(const ReplugStack&) = delete;
  ReplugStack& operator=(const ReplugStack&) = delete;

  // Pulls the token, plugs it in again and waits until the daemon has bound
  // it (a request for the token waits for its binding).
  bool Replug() {
    RawIpcClient::Message serial;
    if (!stack_.Reinsert("replugged") ||
        !client_.Call(TokenStack::kSlot0, CMD_GET_PROPERTY, qvtest::U32(TSP_PROP_SERIAL), &serial) ||
        serial.head.ulCode != CMDR_OK)
      error_ = "a re-plugged token was not served";
    return error_.empty();
  }
  const std::string& Error() const { return error_; }
  pid_t Daemon() { return stack_.Daemon().Pid(); }

 private:
  TokenStack stack_;
  RawIpcClient client_{0x7E300000u | (static_cast<uint32_t>(getpid()) & 0xFFFFF)};
  std::string error_;
};

void BM_Replug(benchmark::State& state) {
  ReplugStack stack;
  if (!stack.Error().empty()) return state.SkipWithError(stack.Error().c_str());
  const Holdings before = HoldingsOf(stack.Daemon());
  for (auto _ : state) {
    if (!stack.Replug()) return state.SkipWithError(stack.Error().c_str());
  }
  ReportGrowth(state, before, HoldingsOf(stack.Daemon()));
}
BENCHMARK(BM_Replug)->Iterations(kReplugs)->Unit(benchmark::kMillisecond);

// About as long as BM_Replug's iterations take (one re-plug's time each),
// with the token left in.
void BM_DaemonWithoutReplugs(benchmark::State& state) {
  ReplugStack stack;
  if (!stack.Error().empty()) return state.SkipWithError(stack.Error().c_str());
  const auto started = std::chrono::steady_clock::now();
  if (!stack.Replug()) return state.SkipWithError(stack.Error().c_str());
  const auto oneReplug = std::chrono::steady_clock::now() - started;
  const Holdings before = HoldingsOf(stack.Daemon());
  for (auto _ : state) std::this_thread::sleep_for(oneReplug);
  ReportGrowth(state, before, HoldingsOf(stack.Daemon()));
}
BENCHMARK(BM_DaemonWithoutReplugs)->Iterations(kReplugs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qvtest::EnterOwnIpcNamespace()) {
    std::fprintf(stderr, "replug_bench runs as root, in an IPC namespace of its own\n");
    return 1;
  }
  return qvbench::RunIsolated(argc, argv);
}
