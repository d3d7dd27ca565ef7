// The driver's own cryptography, run for every protected command: single and
// two-key triple DES, the 4-byte MACs of secure messaging, whole secure
// commands (a PIN record and an RSA key component), and the PIN block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/isolated_run.h"
#include "tsp/apdu.h"
#include "tsp/des_mac.h"
#include "tsp/pin_block.h"
#include "tsp/secure_messaging.h"

namespace {

const uint8_t kKey[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
const uint8_t kChallenge[SM_CHALLENGE] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> Data(size_t length) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 29 + 7);
  return data;
}

void BytesPerSecond(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DesBlock(benchmark::State& state) {
  uint8_t block[DES_BLOCK] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (auto _ : state) {
    if (!endes(block, kKey, block)) return state.SkipWithError("DES failed");
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_DesBlock);

// Enciphers data as secure messaging does before the MAC (up to 256 bytes).
void BM_TripleDesEncipher(benchmark::State& state) {
  const std::vector<uint8_t> in = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[TRIPLE_DES_ENC_MAX];
  for (auto _ : state) {
    if (TripleDesEnc(out, in.data(), static_cast<int>(in.size()), kKey) == 0)
      return state.SkipWithError("triple DES failed");
    benchmark::DoNotOptimize(out);
  }
  BytesPerSecond(state);
}
BENCHMARK(BM_TripleDesEncipher)->Arg(8)->Arg(64)->Arg(256);

using Mac = int (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int);

// A MAC over up to 255 bytes, chained from the token's challenge.
void BM_Mac(benchmark::State& state, Mac mac) {
  const std::vector<uint8_t> data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[4];
  for (auto _ : state) {
    if (mac(kKey, kChallenge, data.data(), out, static_cast<int>(data.size())) != 1)
      return state.SkipWithError("MAC failed");
    benchmark::DoNotOptimize(out);
  }
  BytesPerSecond(state);
}
BENCHMARK_CAPTURE(BM_Mac, des, mac_des)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK_CAPTURE(BM_Mac, retail_3des, mac_3des)->Arg(16)->Arg(64)->Arg(255);

// A whole secure command of Lc data bytes under the two-key triple-DES key:
// Lc 18 is a PIN record, Lc 139 an RSA key component.
void BM_SecureCommand(benchmark::State& state, uint8_t mode) {
  APDU apdu;
  apdu.CLA = 0x84;
  apdu.INS = 0xF4;
  apdu.P1 = 0x0B;
  apdu.Lc = static_cast<uint8_t>(state.range(0));
  for (int i = 0; i < apdu.Lc; ++i) apdu.data[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t out[APDU_COMMAND_BUFFER];
  for (auto _ : state) {
    if (BuildSecureCommand(apdu, mode, kKey, SM_KEY_3DES, kChallenge, out) == 0)
      return state.SkipWithError("the command was not built");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_SecureCommand, mac, uint8_t{SM_MAC})->Arg(18)->Arg(139);
BENCHMARK_CAPTURE(BM_SecureCommand, enc_mac, uint8_t{SM_ENC_MAC})->Arg(18)->Arg(139);

void BM_PinBlock(benchmark::State& state) {
  const uint8_t pin[] = {'4', '7', '1', '1', '-', 'u', 's', 'e', 'r'};
  uint8_t block[PIN_BLOCK_LEN];
  for (auto _ : state) {
    if (!MakePinBlock(pin, sizeof pin, block)) return state.SkipWithError("MD5 failed");
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_PinBlock);

}  // namespace

int main(int argc, char** argv) { return qvbench::RunIsolated(argc, argv); }
