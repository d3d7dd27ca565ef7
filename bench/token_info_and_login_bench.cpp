// What C_GetTokenInfo and C_Login cost in requests to the daemon and in card
// commands, through the built module over the real qvslotd, the token driver
// and a virtual token whose transcript counts the commands the card gets.
// Every module process is a child the benchmark drives line by line (the
// benchmark itself never loads the module, so it forks as it likes):
//  - C_GetTokenInfo of a running process, logged out and logged in, with
//    nothing changed, and right after another process's change of each kind
//    (a wrong and a right PIN, a PIN changed, an object written or
//    destroyed, C_InitToken, the token pulled and put back, the daemon
//    restarted);
//  - a fresh process's first C_Login and a later one, with one, four and
//    nine RSA key pairs on the token.
// Each run reports, per measured call, `requests` (the write system calls of
// the measuring process, one per request) and `card_commands`.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/isolated_run.h"
#include "bench/module_token_setup.h"
#include "bench/pkcs11_module.h"
#include "bench/write_calls.h"
#include "tests/support/child_process.h"
#include "tests/support/line_channel.h"
#include "tests/support/token_stack.h"
#include "vtoken/token_directory.h"

namespace {

using qvtest::TokenStack;

constexpr CK_SLOT_ID kSlot = TokenStack::kSlot0;
constexpr const char* kToken = "bench";
constexpr const char* kLabel = "bench";
const std::string kSOPin = "so-secret-1";
const std::string kUserPin = TokenStack::kDefaultUserPin;
const std::string kOtherUserPin = "43218765";
const std::string kWrongPin = "00000000";

CK_UTF8CHAR* Chars(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

// One module process in a child: a read-write session on the token, driven
// by commands, each answered "CODE [REQUESTS MICROSECONDS]":
//   login [PIN] | logout | wrongpin     C_Login as the user (a wrong PIN) | C_Logout
//   setpin OLD NEW                      C_SetPIN
//   tokeninfo                           C_GetTokenInfo, with its requests and time
//   timedlogin                          C_Login, with its requests and time
//   create | destroy                    a public data object made | the last one destroyed
//   generate                            an RSA-1024 pair on the token
//   inittoken                           C_InitToken, the user PIN set again
class ModuleProcess {
 public:
  ModuleProcess()
      : process_([this] { return Serve(); }) {
    started_ = channel_.Await();
  }
  ~ModuleProcess() {
    channel_.Send("");
    process_.Wait();
  }
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  const std::string& Started() const { return started_; }
  std::string operator()(const std::string& command) { return channel_.Ask(command); }

 private:
  int Serve() {
    qvbench::Pkcs11Module module(QVP11_MODULE_PATH);
    if (!module.Ok()) {
      channel_.Answer("the module did not load: " + module.Error());
      return 1;
    }
    module_ = &module;
    CK_RV rv = module->C_Initialize(nullptr);
    if (rv == CKR_OK) rv = module->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
    channel_.Answer(rv == CKR_OK ? "ready" : "C_Initialize or C_OpenSession: " + std::to_string(rv));
    for (std::string line = channel_.Next(); !line.empty(); line = channel_.Next()) channel_.Answer(Do(line));
    module->C_Finalize(nullptr);
    return 0;
  }

  std::string Timed(const std::function<CK_RV()>& call) {
    const uint64_t writesBefore = WriteCalls();
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t writes = WriteCalls() - writesBefore;
    return std::to_string(rv) + " " + std::to_string(writes) + " " +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

  std::string Do(const std::string& line) {
    std::istringstream words(line);
    std::string verb, first, second;
    words >> verb >> first >> second;
    CK_FUNCTION_LIST* m = module_->operator->();
    const auto login = [&](const std::string& pin) { return m->C_Login(session_, CKU_USER, Chars(pin), pin.size()); };
    if (verb == "login") return std::to_string(login(first.empty() ? kUserPin : first));
    if (verb == "wrongpin") return std::to_string(login(kWrongPin));
    if (verb == "logout") return std::to_string(m->C_Logout(session_));
    if (verb == "setpin")
      return std::to_string(m->C_SetPIN(session_, Chars(first), first.size(), Chars(second), second.size()));
    if (verb == "tokeninfo") {
      CK_TOKEN_INFO info;
      return Timed([&] { return m->C_GetTokenInfo(kSlot, &info); });
    }
    if (verb == "timedlogin") return Timed([&] { return login(kUserPin); });
    if (verb == "create") {
      static const CK_OBJECT_CLASS kData = CKO_DATA;
      static const CK_BBOOL kTrue = CK_TRUE;
      const std::string value(64, 'v');
      CK_ATTRIBUTE entries[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData},
                                {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
      return std::to_string(m->C_CreateObject(session_, entries, 3, &last_));
    }
    if (verb == "destroy") return std::to_string(m->C_DestroyObject(session_, last_));
    if (verb == "generate") {
      static const CK_ULONG kBits = 1024;
      static const CK_BBOOL kTrue = CK_TRUE;
      CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE publicHalf[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                   {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&kBits), sizeof kBits}};
      CK_ATTRIBUTE privateHalf[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
      CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
      return std::to_string(
          m->C_GenerateKeyPair(session_, &mechanism, publicHalf, 2, privateHalf, 1, &hPublic, &hPrivate));
    }
    if (verb == "inittoken") {
      m->C_CloseAllSessions(kSlot);
      CK_UTF8CHAR label[32];
      std::memset(label, ' ', sizeof label);
      std::memcpy(label, kLabel, std::strlen(kLabel));
      CK_RV rv = m->C_InitToken(kSlot, Chars(kSOPin), kSOPin.size(), label);
      if (rv == CKR_OK) rv = m->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
      if (rv == CKR_OK) rv = m->C_Login(session_, CKU_SO, Chars(kSOPin), kSOPin.size());
      if (rv == CKR_OK) rv = m->C_InitPIN(session_, Chars(kUserPin), kUserPin.size());
      if (rv == CKR_OK) rv = m->C_Logout(session_);
      return std::to_string(rv);
    }
    return "unknown command " + line;
  }

  qvtest::LineChannel channel_;
  qvtest::ChildProcess process_;
  std::string started_;
  const qvbench::Pkcs11Module* module_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE last_ = CK_INVALID_HANDLE;
};

// The daemon and the token, made once for the run.
struct Stack {
  TokenStack tokens{1};
  std::string error;
  int pairs = 0;  // key pairs on the token

  vtoken::TokenDirectory Directory() { return vtoken::TokenDirectory(tokens.TokenDir()); }
  size_t CardCommands() {
    std::ifstream transcript(Directory().transcript_path(kToken));
    size_t count = 0;
    for (std::string line; std::getline(transcript, line);) count += line.rfind("> ", 0) == 0 ? 1 : 0;
    return count;
  }
};
Stack* g_stack = nullptr;

void Begin() {
  g_stack = new Stack;
  Stack& s = *g_stack;
  s.tokens.CreateToken(kToken, kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 8});
  s.tokens.SetBusyTimes(kToken, 0, 0);
  if (!s.tokens.Start() || !s.tokens.WaitForToken(kSlot, true)) {
    s.error = "the daemon did not serve the token: " + s.tokens.Daemon().Output();
    return;
  }
  std::string initialised;
  qvtest::LineChannel channel;
  qvtest::ChildProcess initialising([&channel] {
    channel.Answer(qvbench::InitialiseToken(QVP11_MODULE_PATH, kSlot, kLabel, kSOPin, kUserPin));
    return 0;
  });
  initialised = channel.Await();
  initialising.Wait();
  if (!initialised.empty()) s.error = "the token was not initialised: " + initialised;
  s.Directory().update(kToken, [](vtoken::CardImage& image) { image.settings.transcript = true; });
}

void End() {
  delete g_stack;
  g_stack = nullptr;
}

// The answer of a timed command: its code, requests and microseconds.
struct Timed {
  CK_RV rv = CKR_GENERAL_ERROR;
  uint64_t requests = 0;
  double micros = 0;
};
Timed Parse(const std::string& answer) {
  Timed timed;
  std::istringstream words(answer);
  unsigned long rv = 0;
  if (words >> rv >> timed.requests >> timed.micros) timed.rv = rv;
  return timed;
}

bool Usable(benchmark::State& state) {
  if (g_stack != nullptr && g_stack->error.empty()) return true;
  state.SkipWithError(g_stack == nullptr ? "no stack" : g_stack->error.c_str());
  return false;
}

// A change of another process (or of the test), made before each measured
// call; an empty answer when it went as it should.
struct Change {
  const char* name;
  std::function<std::string(ModuleProcess& other)> make;
};

std::string Expect(ModuleProcess& process, const std::string& command, CK_RV expected) {
  const std::string answer = process(command);
  return answer == std::to_string(expected) ? std::string() : command + ": " + answer;
}

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"nothing", [](ModuleProcess&) { return std::string(); }},
      {"a wrong user PIN", [](ModuleProcess& o) { return Expect(o, "wrongpin", CKR_PIN_INCORRECT); }},
      {"a right user PIN",
       [](ModuleProcess& o) {
         const std::string failed = Expect(o, "login", CKR_OK);
         return failed.empty() ? Expect(o, "logout", CKR_OK) : failed;
       }},
      {"the user PIN changed",
       [](ModuleProcess& o) {
         // There and back, one change measured each time.
         static bool bThere = false;
         bThere = !bThere;
         const std::string from = bThere ? kUserPin : kOtherUserPin, to = bThere ? kOtherUserPin : kUserPin;
         return Expect(o, "setpin " + from + " " + to, CKR_OK);
       }},
      {"an object written", [](ModuleProcess& o) { return Expect(o, "create", CKR_OK); }},
      {"an object destroyed",
       [](ModuleProcess& o) {
         const std::string failed = Expect(o, "create", CKR_OK);
         return failed.empty() ? Expect(o, "destroy", CKR_OK) : failed;
       }},
      {"the token initialised", [](ModuleProcess& o) { return Expect(o, "inittoken", CKR_OK); }},
      {"the token pulled and put back",
       [](ModuleProcess&) {
         return g_stack->tokens.Reinsert(kToken) && g_stack->tokens.WaitForToken(kSlot, true)
                    ? std::string()
                    : std::string("the token did not come back");
       }},
      {"the daemon restarted",
       [](ModuleProcess&) {
         g_stack->tokens.Daemon().Stop(SIGKILL);
         return g_stack->tokens.Start() && g_stack->tokens.WaitForToken(kSlot, true)
                    ? std::string()
                    : std::string("the daemon did not come back");
       }},
  };
  return changes;
}

// C_GetTokenInfo of a running process (logged in with range(1)) after the
// change numbered range(0).
void BM_GetTokenInfo(benchmark::State& state) {
  if (!Usable(state)) return;
  const Change& change = Changes()[static_cast<size_t>(state.range(0))];
  const bool bUser = state.range(1) != 0;
  state.SetLabel(std::string(bUser ? "logged in, " : "logged out, ") + "after " + change.name);
  ModuleProcess running, other;
  if (running.Started() != "ready" || other.Started() != "ready") {
    state.SkipWithError(("a module process: " + running.Started() + " / " + other.Started()).c_str());
    return;
  }
  if (bUser && running("login") != std::to_string(CKR_OK)) {
    state.SkipWithError("the running process did not log in");
    return;
  }
  Parse(running("tokeninfo"));
  uint64_t requests = 0, commands = 0;
  for (auto _ : state) {
    const std::string failed = change.make(other);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    // A process whose daemon or token went notices it on its own thread.
    if (std::string(change.name).find("the ") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = g_stack->CardCommands();
    const Timed timed = Parse(running("tokeninfo"));
    commands += g_stack->CardCommands() - before;
    if (timed.rv != CKR_OK && timed.rv != CKR_DEVICE_REMOVED) {
      state.SkipWithError(("C_GetTokenInfo answered " + std::to_string(timed.rv)).c_str());
      return;
    }
    requests += timed.requests;
    state.SetIterationTime(timed.micros / 1e6);
    // A login the change ended is taken again, outside the figures.
    if (bUser && change.name != Changes()[0].name) running("login " + kUserPin);
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["card_commands"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kAvgIterations);
}

void TokenInfoArguments(benchmark::internal::Benchmark* b) {
  for (int64_t change = 0; change < static_cast<int64_t>(Changes().size()); ++change)
    for (int64_t user = 0; user < 2; ++user) b->Args({change, user});
}
BENCHMARK(BM_GetTokenInfo)->Apply(TokenInfoArguments)->UseManualTime()->Iterations(6)->Unit(benchmark::kMicrosecond);

// A fresh process's first C_Login (its first session open already) and a
// later one, with range(0) key pairs on the token.
void BM_Login(benchmark::State& state) {
  if (!Usable(state)) return;
  const int pairs = static_cast<int>(state.range(0));
  {
    ModuleProcess maker;
    if (maker.Started() != "ready" || maker("login") != std::to_string(CKR_OK)) {
      state.SkipWithError("the process making the pairs did not start");
      return;
    }
    for (; g_stack->pairs < pairs; ++g_stack->pairs)
      if (maker("generate") != std::to_string(CKR_OK)) {
        state.SkipWithError("a pair was not made");
        return;
      }
  }
  if (g_stack->pairs != pairs) {
    state.SkipWithError("the token holds more pairs: run the pair counts in rising order");
    return;
  }
  uint64_t requests[2] = {0, 0}, commands[2] = {0, 0};
  for (auto _ : state) {
    ModuleProcess fresh;
    if (fresh.Started() != "ready") {
      state.SkipWithError(fresh.Started().c_str());
      return;
    }
    double micros = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if (turn == 1) fresh("logout");
      const size_t before = g_stack->CardCommands();
      const Timed timed = Parse(fresh("timedlogin"));
      commands[turn] += g_stack->CardCommands() - before;
      requests[turn] += timed.requests;
      micros += timed.micros;
      if (timed.rv != CKR_OK) {
        state.SkipWithError(("C_Login answered " + std::to_string(timed.rv)).c_str());
        return;
      }
    }
    state.SetIterationTime(micros / 2e6);
  }
  const auto average = [](uint64_t total) {
    return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
  };
  state.counters["first_requests"] = average(requests[0]);
  state.counters["first_card_commands"] = average(commands[0]);
  state.counters["later_requests"] = average(requests[1]);
  state.counters["later_card_commands"] = average(commands[1]);
}
BENCHMARK(BM_Login)->Arg(1)->Arg(4)->Arg(9)->UseManualTime()->Iterations(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qvbench::RunHooks hooks;
  hooks.begin = Begin;
  hooks.end = End;
  return qvbench::RunIsolated(argc, argv, hooks);
}
