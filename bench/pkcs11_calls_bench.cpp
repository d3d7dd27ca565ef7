// The PKCS#11 calls a user pays for, measured through the exported functions
// of this system's module (over the real qvslotd, the token driver and
// virtual tokens) and, in the same run, of SoftHSMv2 set up in a temporary
// directory, beside the raw floors: a FIFO round trip between two processes
// and `openssl speed rsa1024`. One process, at the virtual tokens' busy times
// of zero and of their defaults; then 1, 2, 4 and 8 processes at once on one
// token and spread over four. Prints tables of microseconds per call and the
// ratios, and the digests per second that 1 and 4 processes on one token make
// together. Runs isolated as the tests do (docs/testing.md).
//
// Options: --window=SECONDS how long each call is repeated in each process
// (default 0.25; a round of the digest throughput lasts four times as long).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/digest_throughput.h"
#include "bench/fifo_ping_pong.h"
#include "bench/module_token_setup.h"
#include "bench/pkcs11_calls.h"
#include "bench/rsa_key_numbers.h"
#include "bench/worker_processes.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"
#include "tests/support/token_stack.h"

namespace {

using qvbench::Call;
using qvbench::CallResult;
using qvtest::TokenStack;

constexpr int kTokens = 4;
constexpr const char* kSoPin = "so-secret-1";
const std::string kUserPin = TokenStack::kDefaultUserPin;
// vtoken's defaults for a new token.
constexpr uint32_t kDefaultPrivateKeyBusyMs = 5, kDefaultGenerationBusyMs = 50;
const int kProcessCounts[] = {1, 2, 4, 8};
// The digest throughput: its process counts and rounds.
const std::vector<int> kThroughputProcesses = {1, 4};
constexpr int kThroughputRounds = 5;

double g_window = 0.25;

void Progress(const std::string& text) { std::cerr << "pkcs11_calls: " << text << std::endl; }

// One call's figure over the processes that ran it: microseconds per call as
// each process saw them and the write system calls per call (their means),
// or why it has none.
struct Figure {
  bool bMeasured = false;
  double micros = 0;
  double writes = 0;
  std::string failure;
};

Figure Summarise(const std::vector<CallResult>& results) {
  Figure figure;
  double sum = 0, writes = 0;
  for (const CallResult& result : results) {
    if (result.rv != CKR_OK) {
      figure.failure = result.rv == CKR_FUNCTION_NOT_SUPPORTED ? "not supported" : "fails: " + qvbench::CodeName(result.rv);
      return figure;
    }
    sum += result.seconds / static_cast<double>(result.count) * 1e6;
    writes += static_cast<double>(result.writes) / static_cast<double>(result.count);
  }
  figure.bMeasured = !results.empty();
  figure.micros = figure.bMeasured ? sum / static_cast<double>(results.size()) : 0;
  figure.writes = figure.bMeasured ? writes / static_cast<double>(results.size()) : 0;
  return figure;
}

using Figures = std::map<Call, Figure>;

// Every call (key-pair generation only when asked) in `processes` processes
// at once, process i on the token labelled labelOf(i).
Figures Measure(const std::string& module, const std::function<std::string(int)>& labelOf, int processes,
                bool bKeyGeneration, const qvbench::RsaKeyNumbers& key) {
  Figures figures;
  qvbench::WorkerGroup group(processes, [&](int i) {
    return std::make_unique<qvbench::CallLoop>(module, labelOf(i), kUserPin, key);
  });
  for (const qvbench::CallInfo& info : qvbench::AllCalls()) {
    if (info.call == Call::kGenerateKeyPair && !bKeyGeneration) continue;
    const bool bSlow = info.call == Call::kGenerateKeyPair;
    figures[info.call] = Summarise(group.Measure(info.call, bSlow ? 0 : g_window, bSlow ? 3 : 5));
  }
  return figures;
}

std::string Micros(double micros) {
  char text[32];
  std::snprintf(text, sizeof text, micros < 100 ? "%.1f" : "%.0f", micros);
  return text;
}

std::string Cell(const Figure& figure) { return figure.bMeasured ? Micros(figure.micros) : figure.failure; }

// The module's requests to the daemon per call: the write system calls of its
// process, of which it makes one per request.
std::string Requests(const Figure& figure) {
  if (!figure.bMeasured) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", figure.writes);
  return text;
}

std::string Ratio(const Figure& ours, const Figure& theirs) {
  if (!ours.bMeasured || !theirs.bMeasured || theirs.micros <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ours.micros / theirs.micros);
  return text;
}

// The raw floors.
struct Floors {
  double fifoMicros = 0;  // one small message each way between two processes
  double rsaSignMicros = 0;  // openssl speed rsa1024, one private-key operation
};

double FifoRoundTrip() {
  qvbench::FifoPingPong floor(qvbench::FifoPingPong::Mode::kRaw);
  if (!floor.Ok()) {
    Progress("no FIFO floor: " + floor.Error());
    return 0;
  }
  constexpr int kRoundTrips = 5000;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!floor.RoundTrip(32, 32)) {
      Progress("the FIFO floor's round trip failed");
      return 0;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kRoundTrips * 1e6;
}

double OpensslRsaSign() {
  FILE* speed = popen("openssl speed -seconds 1 -mr rsa1024 2>/dev/null", "r");
  if (speed == nullptr) return 0;
  char line[256];
  double signsPerSecond = 0;
  while (fgets(line, sizeof line, speed) != nullptr) {
    unsigned k = 0, bits = 0;
    double sign = 0, verify = 0;
    if (std::sscanf(line, "+F2:%u:%u:%lf:%lf", &k, &bits, &sign, &verify) == 4 && bits == 1024) signsPerSecond = sign;
  }
  pclose(speed);
  return signsPerSecond > 0 ? 1e6 / signsPerSecond : 0;
}

std::string FloorOf(Call call, const Floors& floors) {
  switch (call) {
    case Call::kSignOnToken:
    case Call::kSignInSoftware:
      return "RSA " + Micros(floors.rsaSignMicros);
    case Call::kInitializeFinalize:
    case Call::kDigest:
    case Call::kEncrypt:
      return "";
    default:
      return "FIFO " + Micros(floors.fifoMicros);
  }
}

void PrintRow(const std::vector<std::string>& cells) {
  std::cout << "|";
  for (const std::string& cell : cells) std::cout << " " << cell << " |";
  std::cout << "\n";
}

void PrintSingleProcess(const Figures& quick, const Figures& normal, const Figures& peer, const Floors& floors) {
  std::cout << "\nOne process, microseconds per call (busy: the virtual token's busy times for a private-key\n"
               "operation and a key generation; ratio: Tokenvale at the default busy times / SoftHSMv2;\n"
               "requests: Tokenvale's requests to the daemon per call, each answered by one reply)\n\n";
  PrintRow({"call", "Tokenvale, busy 0/0 ms", "Tokenvale, busy 5/50 ms", "SoftHSMv2", "ratio", "raw floor",
            "requests"});
  PrintRow({"---", "---", "---", "---", "---", "---", "---"});
  for (const qvbench::CallInfo& info : qvbench::AllCalls()) {
    const Figure& ours = normal.at(info.call);
    const Figure& theirs = peer.at(info.call);
    PrintRow({info.name, Cell(quick.at(info.call)), Cell(ours), Cell(theirs), Ratio(ours, theirs),
              FloorOf(info.call, floors), Requests(quick.at(info.call))});
  }
}

// figures[layout][processes]
void PrintProcesses(const std::string& title, const std::map<int, Figures>& ours, const std::map<int, Figures>& peer) {
  std::cout << "\n" << title
            << ", microseconds per call in each process: Tokenvale / SoftHSMv2 (ratio)\n\n";
  std::vector<std::string> head = {"call"}, rule = {"---"};
  for (int processes : kProcessCounts) {
    head.push_back(std::to_string(processes) + (processes == 1 ? " process" : " processes"));
    rule.push_back("---");
  }
  PrintRow(head);
  PrintRow(rule);
  for (const qvbench::CallInfo& info : qvbench::AllCalls()) {
    if (info.call == Call::kGenerateKeyPair) continue;
    std::vector<std::string> row = {info.name};
    for (int processes : kProcessCounts) {
      const Figure& a = ours.at(processes).at(info.call);
      const Figure& b = peer.at(processes).at(info.call);
      const std::string ratio = Ratio(a, b);
      row.push_back(Cell(a) + " / " + Cell(b) + (ratio.empty() ? "" : " (" + ratio + ")"));
    }
    PrintRow(row);
  }
}

// The rate, and the processors the processes kept busy.
std::string Rate(const qvbench::Throughput& figure) {
  if (!figure.bMeasured) return figure.failure;
  char text[48];
  std::snprintf(text, sizeof text, "%.0f (%.1f CPUs)", figure.perSecond, figure.cpus);
  return text;
}

std::string RateRatio(const qvbench::Throughput& a, const qvbench::Throughput& b) {
  if (!a.bMeasured || !b.bMeasured || b.perSecond <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a.perSecond / b.perSecond);
  return text;
}

// figures[0] this system's, figures[1] SoftHSMv2's, by process count.
void PrintDigestThroughput(const std::vector<std::map<int, qvbench::Throughput>>& figures) {
  std::cout << "\nC_Digest SHA-1, 1 KiB (C_DigestInit + C_Digest) on one token, digests per second of all\n"
               "processes together (median of "
            << kThroughputRounds
            << " rounds), and the processors they kept busy in that round\n"
               "(fewer than the processes: the machine had none free for some of the time)\n\n";
  PrintRow({"module", "1 process", "4 processes", "4 processes / 1 process"});
  PrintRow({"---", "---", "---", "---"});
  const char* names[] = {"Tokenvale", "SoftHSMv2"};
  for (size_t side = 0; side < 2; ++side) {
    const qvbench::Throughput& one = figures[side].at(1);
    const qvbench::Throughput& four = figures[side].at(4);
    PrintRow({names[side], Rate(one), Rate(four), RateRatio(four, one)});
  }
  PrintRow({"Tokenvale / SoftHSMv2", RateRatio(figures[0].at(1), figures[1].at(1)),
            RateRatio(figures[0].at(4), figures[1].at(4)), ""});
}

std::string OurLabel(int token) { return "qv-bench-" + std::to_string(token); }
std::string PeerLabel(int token) { return "sh-bench-" + std::to_string(token); }

bool ParseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--window=", 9) == 0 && (g_window = std::atof(arg + 9)) > 0) continue;
    std::cerr << "usage: pkcs11_calls_bench [--window=SECONDS]\n";
    return false;
  }
  return true;
}

// This system's tokens: four virtual tokens in the readers KX 0 to KX 3,
// initialised through the module (which gives each the configured default
// user PIN), the objects made on them as on SoftHSMv2's.
bool SetUpOurTokens(TokenStack& stack, const qvbench::RsaKeyNumbers& key) {
  for (int i = 0; i < kTokens; ++i)
    stack.CreateToken("bench" + std::to_string(i), "4711-user", kSoPin,
                      {0x42, 0x45, 0x4E, 0x43, 0x48, 0, 0, static_cast<uint8_t>(i)});
  if (!stack.Start()) {
    Progress("the daemon did not start: " + stack.Daemon().Output());
    return false;
  }
  for (int i = 0; i < kTokens; ++i) {
    const uint32_t slot = TokenStack::kSlot0 + static_cast<uint32_t>(i);
    if (!stack.WaitForToken(slot, true)) {
      Progress("the daemon did not report token " + std::to_string(i));
      return false;
    }
    std::string failure = qvbench::RunInProcess(
        [&] { return qvbench::InitialiseToken(QVP11_MODULE_PATH, slot, OurLabel(i), kSoPin, ""); });
    if (failure.empty())
      failure = qvbench::RunInProcess([&] {
        return qvbench::CreateObjects(QVP11_MODULE_PATH, OurLabel(i), kUserPin, key, qvbench::kDataObjects);
      });
    if (!failure.empty()) {
      Progress("virtual token " + std::to_string(i) + ": " + failure);
      return false;
    }
  }
  return true;
}

// SoftHSMv2's tokens, in a directory of their own.
bool SetUpPeerTokens(const qvtest::TempDir& dir, const qvbench::RsaKeyNumbers& key) {
  const std::string tokens = dir.Path() + "/tokens";
  if (mkdir(tokens.c_str(), 0700) != 0) return false;
  qvtest::WriteFile(dir.Path() + "/softhsm2.conf",
                    "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (dir.Path() + "/softhsm2.conf").c_str(), 1);
  for (int i = 0; i < kTokens; ++i) {
    std::string failure = qvbench::RunInProcess([&] {
      return qvbench::InitialiseToken(SOFTHSM_MODULE_PATH, CK_UNAVAILABLE_INFORMATION, PeerLabel(i), kSoPin,
                                      kUserPin);
    });
    if (failure.empty())
      failure = qvbench::RunInProcess([&] {
        return qvbench::CreateObjects(SOFTHSM_MODULE_PATH, PeerLabel(i), kUserPin, key, qvbench::kDataObjects);
      });
    if (!failure.empty()) {
      Progress("SoftHSMv2 token " + std::to_string(i) + ": " + failure);
      return false;
    }
  }
  return true;
}

void SetBusyTimes(TokenStack& stack, uint32_t privateKeyMs, uint32_t generationMs) {
  for (int i = 0; i < kTokens; ++i) stack.SetBusyTimes("bench" + std::to_string(i), privateKeyMs, generationMs);
}

int Run(const qvbench::RsaKeyNumbers& key) {
  Floors floors;
  Progress("measuring the floors");
  floors.fifoMicros = FifoRoundTrip();
  floors.rsaSignMicros = OpensslRsaSign();
  // A worker that dies leaves its command pipe without a reader.
  signal(SIGPIPE, SIG_IGN);

  Progress("setting up four virtual tokens and four SoftHSMv2 tokens");
  TokenStack stack(kTokens);
  qvtest::TempDir peerDir;
  if (!SetUpOurTokens(stack, key) || !SetUpPeerTokens(peerDir, key)) return 1;

  auto onToken0 = [](auto label) { return [label](int) { return label(0); }; };
  auto spread = [](auto label) { return [label](int i) { return label(i % kTokens); }; };

  Progress("one process, busy times zero");
  SetBusyTimes(stack, 0, 0);
  const Figures quick = Measure(QVP11_MODULE_PATH, onToken0(OurLabel), 1, true, key);
  Progress("one process, default busy times");
  SetBusyTimes(stack, kDefaultPrivateKeyBusyMs, kDefaultGenerationBusyMs);
  const Figures normal = Measure(QVP11_MODULE_PATH, onToken0(OurLabel), 1, true, key);
  Progress("one process, SoftHSMv2");
  const Figures peer = Measure(SOFTHSM_MODULE_PATH, onToken0(PeerLabel), 1, true, key);

  std::map<int, Figures> ourOne, peerOne, ourFour, peerFour;
  ourOne[1] = ourFour[1] = normal;
  peerOne[1] = peerFour[1] = peer;
  for (int processes : kProcessCounts) {
    if (processes == 1) continue;
    const std::string n = std::to_string(processes);
    Progress(n + " processes on one token");
    ourOne[processes] = Measure(QVP11_MODULE_PATH, onToken0(OurLabel), processes, false, key);
    peerOne[processes] = Measure(SOFTHSM_MODULE_PATH, onToken0(PeerLabel), processes, false, key);
    Progress(n + " processes on four tokens");
    ourFour[processes] = Measure(QVP11_MODULE_PATH, spread(OurLabel), processes, false, key);
    peerFour[processes] = Measure(SOFTHSM_MODULE_PATH, spread(PeerLabel), processes, false, key);
  }

  Progress("digest throughput, 1 and 4 processes on one token");
  const std::vector<std::map<int, qvbench::Throughput>> throughput = qvbench::MeasureDigestThroughput(
      {{QVP11_MODULE_PATH, OurLabel(0)}, {SOFTHSM_MODULE_PATH, PeerLabel(0)}}, kThroughputProcesses, kUserPin, key,
      4 * g_window, kThroughputRounds);

  std::cout << "Floors: FIFO round trip between two processes " << Micros(floors.fifoMicros)
            << " us; openssl speed rsa1024, one signature " << Micros(floors.rsaSignMicros) << " us\n";
  PrintSingleProcess(quick, normal, peer, floors);
  PrintProcesses("One token", ourOne, peerOne);
  PrintProcesses("Four tokens (process i on token i mod 4)", ourFour, peerFour);
  PrintDigestThroughput(throughput);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseArguments(argc, argv)) return 2;
  qvtest::IpcIsolation isolation;
  const qvbench::RsaKeyNumbers key = qvbench::RsaKeyNumbers::Generate1024();
  if (key.n.empty()) {
    Progress("OpenSSL made no RSA key");
    return 1;
  }
  return Run(key);
}
