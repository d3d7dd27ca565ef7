// A command's round trip from this process's qvCCommander through a real
// qvslotd to a slot and back. The file-cache commands end in the daemon, so
// they time the IPC path alone, with payloads of one packet and of many; the
// token commands go on through the driver tsp_kx31 to a virtual token. Before
// each command the same packets go through the two floors of
// fifo_ping_pong.h, and the run ends with a table setting each round trip
// beside its floors.
#include <limits.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/fifo_ping_pong.h"
#include "bench/isolated_run.h"
#include "bench/side_by_side_reporter.h"
#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "tests/support/token_stack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvbench::FifoPingPong;
using qvtest::TokenStack;

constexpr uint32_t kSlot = TokenStack::kSlot0;
constexpr uint32_t kCachedFileId = 0x42;

// A FIFO message of at most PIPE_BUF bytes travels whole: a packet carries
// that much less its header.
constexpr uint32_t kPacketPayload = PIPE_BUF - IPC_HEADER_SIZE;

// The daemon with the driver and the slot-monitor plug-in over one virtual
// token, this process's IPC client, and one channel to the token's slot. The
// token stays locked, in its PKI application, with the public data file open.
class ModuleOverDaemon {
 public:
  ModuleOverDaemon() {
    stack_.CreateToken("bench", "4711-user", "so-secret-1", {1, 2, 3, 4, 5, 6, 7, 8});
    if (!stack_.Start() || !stack_.WaitForToken(kSlot, true)) {
      error_ = "the daemon did not serve the token: " + stack_.Daemon().Output();
      return;
    }
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    if (IpcClient::GetInstance()->Start() != 0) {
      error_ = "the IPC client did not start";
      return;
    }
    clientStarted_ = true;
    channel_.Connect();
    const FILE_OPEN_REQUEST open = {TSP_FILE_INDEX_PUBLIC};
    if (channel_.Exec(kSlot, CMD_LOCK_TOKEN, nullptr, 0) != CMDR_OK ||
        channel_.Exec(kSlot, CMD_CHANGE_TO_PKI_APP, nullptr, 0) != CMDR_OK ||
        channel_.Exec(kSlot, CMD_OPEN_FILE, &open, sizeof open) != CMDR_OK)
      error_ = "the token's public data file did not open";
  }
  ~ModuleOverDaemon() {
    if (!clientStarted_) return;
    channel_.Exec(kSlot, CMD_UNLOCK_TOKEN, nullptr, 0);
    channel_.Disconnect();
    IpcClient::GetInstance()->Stop();
  }
  ModuleOverDaemon(const ModuleOverDaemon&) = delete;
  ModuleOverDaemon& operator=(const ModuleOverDaemon&) = delete;

  const std::string& Error() const { return error_; }
  qvCCommander& Channel() { return channel_; }

 private:
  TokenStack stack_;
  qvCCommander channel_;
  bool clientStarted_ = false;
  std::string error_;
};

// Started by the first benchmark that needs it, stopped before the program's
// isolation ends.
std::unique_ptr<ModuleOverDaemon> g_module;

qvCCommander* Channel(benchmark::State& state) {
  if (!g_module) g_module = std::make_unique<ModuleOverDaemon>();
  if (!g_module->Error().empty()) {
    state.SkipWithError(g_module->Error().c_str());
    return nullptr;
  }
  return &g_module->Channel();
}

template <typename Head>
Bytes Request(const Head& head, size_t tailLength = 0) {
  Bytes request(sizeof head + tailLength, 0x5C);
  std::memcpy(request.data(), &head, sizeof head);
  return request;
}

size_t Packets(size_t payload) { return payload == 0 ? 1 : (payload + kPacketPayload - 1) / kPacketPayload; }

// Runs one command per iteration; the benchmark is skipped when one fails or
// answers other than `replyLength` bytes. `moved` file bytes per command
// count as processed.
void Exchange(benchmark::State& state, qvCCommander& channel, uint32_t code, const Bytes& request,
              uint32_t replyLength, uint32_t moved) {
  for (auto _ : state) {
    const uint32_t rv = channel.Exec(kSlot, code, request.data(), static_cast<uint32_t>(request.size()));
    if (rv != CMDR_OK || channel.Length() != replyLength)
      return state.SkipWithError(("command failed with " + std::to_string(rv)).c_str());
  }
  if (moved != 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * moved);
  state.counters["request_packets"] = static_cast<double>(Packets(request.size()));
  state.counters["reply_packets"] = static_cast<double>(Packets(replyLength));
}

Bytes CacheWriteRequest(uint32_t length) {
  return Request(CACHE_WRITE_REQUEST{TSP_FILE_INDEX_PUBLIC, kCachedFileId, length, CACHE_MODE_REPLACE}, length);
}

// A file's bytes into the daemon's file cache: the request grows with them.
void CacheWrite(benchmark::State& state, uint32_t length) {
  qvCCommander* channel = Channel(state);
  if (channel == nullptr) return;
  Exchange(state, *channel, CMD_WRITE_CACHE, CacheWriteRequest(length), 0, length);
}

// A file's bytes out of the daemon's file cache: the reply grows with them.
void CacheRead(benchmark::State& state, uint32_t length) {
  qvCCommander* channel = Channel(state);
  if (channel == nullptr) return;
  const Bytes fill = CacheWriteRequest(length);
  if (channel->Exec(kSlot, CMD_WRITE_CACHE, fill.data(), static_cast<uint32_t>(fill.size())) != CMDR_OK)
    return state.SkipWithError("the cache was not filled");
  const Bytes request = Request(CACHE_READ_REQUEST{TSP_FILE_INDEX_PUBLIC, kCachedFileId, length});
  Exchange(state, *channel, CMD_READ_CACHE, request, length, length);
}

// The smallest command the token answers: one APDU through the driver.
void TokenRandom(benchmark::State& state) {
  qvCCommander* channel = Channel(state);
  if (channel == nullptr) return;
  Exchange(state, *channel, CMD_GEN_RANDOM, Request(GEN_RANDOM_REQUEST{8}), 8, 0);
}

// Bytes of the token's public data file, as a volume's reads fetch them.
void TokenFileRead(benchmark::State& state, uint32_t length) {
  qvCCommander* channel = Channel(state);
  if (channel == nullptr) return;
  Exchange(state, *channel, CMD_READ, Request(FILE_READ_REQUEST{0, length}), length, length);
}

// The floors, made before the first benchmark while this process runs no
// other thread (the echo processes are forks).
std::unique_ptr<FifoPingPong> g_raw, g_handOff;

void Floor(benchmark::State& state, FifoPingPong* floor, uint32_t requestPayload, uint32_t replyPayload) {
  if (!floor->Ok()) return state.SkipWithError(floor->Error().c_str());
  for (auto _ : state) {
    if (!floor->RoundTrip(requestPayload, replyPayload)) return state.SkipWithError("the ping-pong failed");
  }
}

// Registers a command under `name` and, just before it, both floors for the
// payloads its request and reply carry; returns its line of the table.
template <typename... Args>
qvbench::SideBySideReporter::Row Register(const std::string& name, uint32_t requestPayload, uint32_t replyPayload,
                                          void (*command)(benchmark::State&, Args...), Args... args) {
  const std::string sizes = "/" + std::to_string(requestPayload) + "/" + std::to_string(replyPayload);
  const qvbench::SideBySideReporter::Row row = {name, "BM_RawFifoFloor" + sizes, "BM_HandOffFloor" + sizes};
  for (const auto& [floorName, floor] : {std::pair{row.rawFloor, &g_raw}, std::pair{row.handOffFloor, &g_handOff}}) {
    benchmark::RegisterBenchmark(floorName.c_str(),
                                 [floor = floor, requestPayload, replyPayload](benchmark::State& state) {
                                   Floor(state, floor->get(), requestPayload, replyPayload);
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(name.c_str(), command, args...)->Unit(benchmark::kMicrosecond)->UseRealTime();
  return row;
}

std::vector<qvbench::SideBySideReporter::Row> RegisterAll() {
  std::vector<qvbench::SideBySideReporter::Row> rows;
  const uint32_t cacheLengths[] = {16, 1024, 4096, 16384, 65536};
  for (uint32_t length : cacheLengths)
    rows.push_back(Register("BM_CacheWrite/" + std::to_string(length), sizeof(CACHE_WRITE_REQUEST) + length, 0,
                            CacheWrite, length));
  for (uint32_t length : cacheLengths)
    rows.push_back(Register("BM_CacheRead/" + std::to_string(length), sizeof(CACHE_READ_REQUEST), length, CacheRead,
                            length));
  rows.push_back(Register("BM_TokenRandom", sizeof(GEN_RANDOM_REQUEST), 8, TokenRandom));
  for (uint32_t length : {16u, 256u, 4096u})
    rows.push_back(Register("BM_TokenFileRead/" + std::to_string(length), sizeof(FILE_READ_REQUEST), length,
                            TokenFileRead, length));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  qvbench::SideBySideReporter reporter(RegisterAll());
  qvbench::RunHooks hooks;
  hooks.begin = [] {
    g_raw = std::make_unique<FifoPingPong>(FifoPingPong::Mode::kRaw);
    g_handOff = std::make_unique<FifoPingPong>(FifoPingPong::Mode::kHandOff);
  };
  hooks.end = [] {
    g_module.reset();
    g_raw.reset();
    g_handOff.reset();
  };
  hooks.display = &reporter;
  return qvbench::RunIsolated(argc, argv, hooks);
}
