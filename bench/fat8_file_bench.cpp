// FAT8 files of a few kilobytes written and read the way the module does it
// under one token lock: the volume's header, allocation table and directory
// read again (another process may have changed them), the file, the write
// back. The volume lives on the FAT8 tests' in-memory token; the counters
// say how many real-file reads and writes (each a command through the daemon
// to the token) one operation costs, and how many reads the daemon's file
// cache answered instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/isolated_run.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/token_records/fat8_records.h"

namespace {

// The size of a factory-fresh token's public data file.
constexpr uint32_t kRealFileSize = 16384;
constexpr uint8_t kFileId = 40;
// Objects already on the token: their entries and chains are what a mount
// reads and a change searches.
constexpr uint8_t kOtherFiles = 12;
constexpr size_t kOtherFileSize = 300;

// A formatted public volume holding a few objects, over an in-memory token.
class TokenVolume {
 public:
  TokenVolume() {
    volume_ = fs_.FormatVolume(&realFile_);
    ok_ = volume_ != nullptr && volume_->Mount(false);
    for (uint8_t id = 1; ok_ && id <= kOtherFiles; ++id)
      ok_ = SaveFile(volume_, id, FAT8_ATTR_OBJECT_INDEX, Pattern(id, kOtherFileSize));
    ok_ = ok_ && volume_->Unmount();
  }

  bool Ok() const { return ok_; }
  CMemoryToken& Token() { return token_; }

  // The module's bracket around one operation on the volume.
  template <typename Work>
  bool UnderTokenLock(Work work) {
    volume_->SetNeedsLoad();
    if (!volume_->Mount(false)) return false;
    const bool done = work(volume_);
    return volume_->Unmount() && done;
  }

 private:
  CMemoryToken token_{kRealFileSize, kRealFileSize};
  CMemoryRealFile realFile_{token_, REAL_FILE_PUBLIC};
  CFAT8FileSystem fs_;
  CFAT8Volume* volume_ = nullptr;
  bool ok_ = false;
};

void FileSizes(benchmark::internal::Benchmark* benchmark) {
  for (int size : {512, 2048, 4096, 8192}) benchmark->Arg(size);
}

// Runs `operation` once per iteration and reports per operation what reached
// the token and the cache.
template <typename Operation>
void Measure(benchmark::State& state, TokenVolume& volume, Operation operation) {
  if (!volume.Ok()) return state.SkipWithError("the volume was not set up");
  const CMemoryToken& token = volume.Token();
  const uint32_t reads = token.m_ulReads, writes = token.m_ulWrites, hits = token.m_ulCacheHits;
  for (auto _ : state) {
    if (!operation()) return state.SkipWithError("the operation failed");
  }
  auto perOperation = [](uint32_t count) { return benchmark::Counter(count, benchmark::Counter::kAvgIterations); };
  state.counters["token_reads"] = perOperation(token.m_ulReads - reads);
  state.counters["token_writes"] = perOperation(token.m_ulWrites - writes);
  state.counters["cache_hits"] = perOperation(token.m_ulCacheHits - hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Writes the file under one token lock: over an existing file of the same
// size with other bytes, or as a new file (an object created), deleted again
// under a second lock so that every round starts from the same volume.
void BM_Fat8WriteFile(benchmark::State& state, bool newFile) {
  TokenVolume volume;
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> versions[2] = {Pattern(1, size), Pattern(2, size)};
  if (!newFile)
    volume.UnderTokenLock([&](CFAT8Volume* v) { return SaveFile(v, kFileId, FAT8_ATTR_OBJECT_PART, versions[1]); });
  uint64_t round = 0;
  Measure(state, volume, [&] {
    const bool written = volume.UnderTokenLock([&](CFAT8Volume* v) {
      return SaveFile(v, kFileId, FAT8_ATTR_OBJECT_PART, versions[round++ % 2]);
    });
    return written && (!newFile || volume.UnderTokenLock([](CFAT8Volume* v) { return v->DeleteFile(kFileId); }));
  });
}
BENCHMARK_CAPTURE(BM_Fat8WriteFile, rewrite, false)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_Fat8WriteFile, create_and_delete, true)->Apply(FileSizes);

// Reads the file back. With the daemon's cache filled it answers, as every
// process after the first one finds it; emptied, as after the token was
// inserted or the daemon restarted, everything comes from the token.
void BM_Fat8ReadFile(benchmark::State& state, bool emptyCache) {
  TokenVolume volume;
  const std::vector<uint8_t> content = Pattern(3, static_cast<size_t>(state.range(0)));
  volume.UnderTokenLock([&](CFAT8Volume* v) { return SaveFile(v, kFileId, FAT8_ATTR_OBJECT_PART, content); });
  std::vector<uint8_t> read;
  Measure(state, volume, [&] {
    if (emptyCache) volume.Token().ForgetCache();
    return volume.UnderTokenLock([&](CFAT8Volume* v) { return LoadFile(v, kFileId, &read); }) &&
           read == content;
  });
}
BENCHMARK_CAPTURE(BM_Fat8ReadFile, cached, false)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_Fat8ReadFile, from_token, true)->Apply(FileSizes);

}  // namespace

int main(int argc, char** argv) { return qvbench::RunIsolated(argc, argv); }
