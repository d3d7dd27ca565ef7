// The daemon killed and started again (0.2 s later with -r, as a service
// restart does, without -r, or not at all) under running applications:
//  - a call waiting for the card when the daemon dies ends within 2 s with
//    CKR_DEVICE_ERROR, a second thread waiting for the slot is let go with
//    it, and the next daemon serves the session, slow commands included;
//  - a logged-in signer, a reader and a slot-event waiter, each a module
//    process of its own, through kills during a call, between calls, while
//    the next daemon is still starting and while the applications catch up
//    with it (a seeded loop bounded by a count): every call answers CKR_OK,
//    or CKR_DEVICE_ERROR within 2 s of the kill, the signer signs again on
//    its session without logging in, the waiter hears of the slot only
//    with its token in while the token stays in, and then of a pull made
//    while no daemon ran and of a pull and re-insert made after a restart;
//  - a process holding the slot when the daemon dies, stopped while another
//    process signs on that slot through the restart: its call, let go,
//    answers CKR_DEVICE_ERROR and sends the card nothing;
//  - a token the next daemon is still binding when it serves is no token
//    taken out for any process;
//  - a request a killed daemon left unread is never run by the next one;
//  - C_Initialize while the next daemon starts waits for it;
//  - a process that ran before the restart hears, through its notification
//    callback, of a certificate another process creates after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/objects/tests/test_certificates.h"
#include "qvp11/extension_interface.h"
#include "runtime/env_override.h"
#include "runtime/process_mutex.h"
#include "tests/support/card_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/deadline.h"
#include "tests/support/fifo_probe.h"
#include "tests/support/printed_seed.h"
#include "tests/support/shared_board.h"
#include "tests/support/thread_state.h"
#include "vtoken/token_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// StartWithInitialisedToken's token, and the PIN C_InitToken gives it.
const char kToken[] = "first";
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
// The bound every call whose daemon went must end within, counted from the
// kill; in the loop, the bound of every call but the waiter's.
constexpr milliseconds kPromptEnd{2000};
// How long after a kill the next daemon starts.
constexpr milliseconds kRestartDelay{200};
// A card that computes longer than the reply wait's one-second check.
constexpr uint32_t kSlowCardMs = 1500;

CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }

long long Ms(Clock::duration duration) { return std::chrono::duration_cast<milliseconds>(duration).count(); }
// The monotonic clock in milliseconds: the same in every process.
long long NowMs() { return Ms(Clock::now().time_since_epoch()); }

// A read-write session logged in as the user; CK_INVALID_HANDLE when either
// step fails.
CK_SESSION_HANDLE OpenLoggedIn() {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if (C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK ||
      C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()) != CKR_OK)
    return CK_INVALID_HANDLE;
  return hSession;
}

// An RSA-1024 pair on the token; the private half's handle.
CK_RV GeneratePair(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* pPrivate) {
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE publicEntries[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE privateEntries[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(hSession, &mechanism, publicEntries, 2, privateEntries, 2, &hPublic, pPrivate);
}

CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  return C_SignInit(hSession, &mechanism, hKey);
}

CK_RV SignOnce(CK_SESSION_HANDLE hSession) {
  CK_BYTE data[20] = {1, 2, 3};
  CK_BYTE signature[128];
  CK_ULONG length = sizeof signature;
  return C_Sign(hSession, data, sizeof data, signature, &length);
}

CK_RV Sign(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  const CK_RV rv = SignInit(hSession, hKey);
  return rv != CKR_OK ? rv : SignOnce(hSession);
}

// The card of the token holds the next private-key operation busy until the
// faults are cleared.
const char kHoldSignature[] = "busy:hold@2A#1";

// What a call answered and when it returned.
struct Ended {
  CK_RV rv;
  Clock::time_point at;
};

class DaemonRestart : public ModuleTest {
 protected:
  enum class Restart { kStaysAway, kAfter200MsWithForce, kAfter200MsWithoutForce };

  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("restarts")) << stack_.Daemon().Output();
    Initialize();
    session_ = OpenLoggedIn();
    ASSERT_NE(session_, CK_INVALID_HANDLE);
    ASSERT_EQ(GeneratePair(session_, &key_), CKR_OK);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // Kills the daemon while C_Sign waits for the card and another thread
  // waits for the slot, and starts the next daemon as `restart` says; both
  // calls must return within kPromptEnd of the kill. C_Sign's answer.
  void KillDuringSignature(Restart restart, CK_RV* pSignAnswer) {
    qvtest::ArmCardFault(Tokens(), kToken, kHoldSignature);
    auto signing = Async([this] {
      const CK_RV rv = Sign(session_, key_);
      return Ended{rv, Clock::now()};
    });
    const auto deadline = Clock::now() + qvtest::kWaitDeadline;
    while (!qvtest::CardHolds(Tokens(), kToken)) {
      ASSERT_LT(Clock::now(), deadline) << "the card never held the signature";
      ASSERT_EQ(signing.wait_for(milliseconds(5)), std::future_status::timeout) << "C_Sign ended early";
    }
    auto reading = Async([] {
      CK_TOKEN_INFO info;
      const CK_RV rv = C_GetTokenInfo(kSlot, &info);
      return Ended{rv, Clock::now()};
    });
    ASSERT_EQ(reading.wait_for(milliseconds(100)), std::future_status::timeout)
        << "C_GetTokenInfo did not wait for the slot";

    const Clock::time_point killed = Clock::now();
    EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
    qvtest::ClearCardFaults(Tokens(), kToken);
    if (restart != Restart::kStaysAway) {
      std::this_thread::sleep_until(killed + kRestartDelay);
      if (restart == Restart::kAfter200MsWithForce) {
        EXPECT_TRUE(stack_.Start()) << stack_.Daemon().Output();
      } else {
        // The old daemon's server-instance set is still there: the new one
        // refuses to start, and the FIFO stays unread.
        stack_.Daemon().Start({"-f", "-d"});
        EXPECT_EQ(stack_.Daemon().Wait(), 255) << stack_.Daemon().Output();
      }
    }
    ASSERT_TRUE(Returns(signing)) << "C_Sign still waits";
    ASSERT_TRUE(Returns(reading)) << "C_GetTokenInfo still waits";
    const Ended sign = signing.get(), info = reading.get();
    std::printf("C_Sign answered 0x%lX %lld ms after the kill, C_GetTokenInfo 0x%lX after %lld ms\n", sign.rv,
                Ms(sign.at - killed), info.rv, Ms(info.at - killed));
    EXPECT_LT(sign.at - killed, kPromptEnd);
    // The second thread is let go with the first: it fails as promptly, or
    // the new daemon serves it, which takes what binding the token takes,
    // but never the reply time-out the lost request once cost.
    EXPECT_LT(info.at - killed, info.rv == CKR_OK ? qvtest::kWaitDeadline : kPromptEnd);
    EXPECT_TRUE(info.rv == CKR_OK || info.rv == CKR_DEVICE_ERROR) << std::hex << info.rv;
    *pSignAnswer = sign.rv;
  }

  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
};

TEST_F(DaemonRestart, ACallWhoseDaemonIsKilledEndsPromptlyAndTheNextDaemonServesTheApplication) {
  const struct {
    const char* name;
    Restart restart;
  } cases[] = {
      {"the daemon stays away", Restart::kStaysAway},
      {"a new daemon started with -r 0.2 s later", Restart::kAfter200MsWithForce},
      {"a new daemon started without -r 0.2 s later", Restart::kAfter200MsWithoutForce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_RV answer = CKR_OK;
    KillDuringSignature(c.restart, &answer);
    if (HasFatalFailure()) return;
    EXPECT_EQ(answer, CKR_DEVICE_ERROR);
    if (c.restart != Restart::kAfter200MsWithForce) {
      ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    }
    ASSERT_TRUE(stack_.WaitForToken(kSlot, true));

    // The token stayed: the session and its login carry on with the new
    // daemon.
    EXPECT_EQ(Sign(session_, key_), CKR_OK);

    // A slow key-pair generation on the new daemon runs to its end.
    stack_.SetBusyTimes(kToken, 5, kSlowCardMs);
    const Clock::time_point started = Clock::now();
    CK_OBJECT_HANDLE generated = CK_INVALID_HANDLE;
    EXPECT_EQ(GeneratePair(session_, &generated), CKR_OK);
    std::printf("the key-pair generation took %lld ms\n", Ms(Clock::now() - started));
    stack_.SetBusyTimes(kToken, 5, 50);
  }
}

// A daemon restarted while this application had nothing in flight: slow
// commands to the new daemon are not taken for requests the old one lost.
TEST_F(DaemonRestart, SlowCommandsToADaemonRestartedWhileIdleRunToTheirEnd) {
  EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(kSlot, true));
  stack_.SetBusyTimes(kToken, kSlowCardMs, kSlowCardMs);
  CK_OBJECT_HANDLE generated = CK_INVALID_HANDLE;
  EXPECT_EQ(GeneratePair(session_, &generated), CKR_OK);
  EXPECT_EQ(Sign(session_, generated), CKR_OK);
}

// ------------------------------------------- applications in processes of their own

// One line a module process of the test tells: who, what (a call, or the
// slot's state after an event), the answer, and when the call began and
// returned.
struct Report {
  std::string who;
  std::string what;
  CK_RV rv = CKR_OK;
  long long startMs = 0;
  long long endMs = 0;
};

// Reports from the children to the test over a pipe made before the fork.
class ReportPipe {
 public:
  ReportPipe() {
    if (pipe2(fds_, O_CLOEXEC) == 0) fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~ReportPipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;

  // In a child: one report, written whole (a line shorter than PIPE_BUF).
  void Write(const char* who, const std::string& what, CK_RV rv, long long startMs, long long endMs) const {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s %s %lu %lld %lld\n", who, what.c_str(),
                                     static_cast<unsigned long>(rv), startMs, endMs);
    (void)!write(fds_[1], line, static_cast<size_t>(length));
  }
  // In a child: the call, timed and told.
  template <typename Call>
  CK_RV Timed(const char* who, const char* what, Call call) const {
    const long long start = NowMs();
    const CK_RV rv = call();
    Write(who, what, rv, start, NowMs());
    return rv;
  }

  // In the test: every report so far.
  const std::vector<Report>& Read() {
    char chunk[4096];
    ssize_t got;
    while ((got = read(fds_[0], chunk, sizeof chunk)) > 0) partial_.append(chunk, static_cast<size_t>(got));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
      std::istringstream fields(partial_.substr(0, end));
      Report report;
      unsigned long rv = 0;
      fields >> report.who >> report.what >> rv >> report.startMs >> report.endMs;
      report.rv = rv;
      reports_.push_back(report);
    }
    return reports_;
  }
  // Waits until some report is one `pick` takes; false after the deadline.
  ::testing::AssertionResult Await(const std::function<bool(const Report&)>& pick) {
    return qvtest::WaitUntil([&] {
      const std::vector<Report>& reports = Read();
      return std::any_of(reports.begin(), reports.end(), pick);
    });
  }
  // A report of who and what begun since sinceMs that answered CKR_OK (or
  // anything, without bOk).
  ::testing::AssertionResult Await(const std::string& who, const std::string& what, long long sinceMs = 0,
                                   bool bOk = true) {
    ::testing::AssertionResult result = Await([&](const Report& report) {
      return report.who == who && report.what == what && (!bOk || report.rv == CKR_OK) && report.startMs >= sinceMs;
    });
    if (!result) {
      // What who told last.
      for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
        if (it->who != who) continue;
        char rv[24];
        std::snprintf(rv, sizeof rv, "0x%lX", static_cast<unsigned long>(it->rv));
        result << "; last " << it->what << " answered " << rv;
        break;
      }
    }
    return result;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string partial_;
  std::vector<Report> reports_;
};

// Memory the test shares with its children, mapped before the fork.
struct Board {
  std::atomic<bool> stop{false};
  std::atomic<bool> signerInCall{false};
  std::atomic<bool> readerInCall{false};
  // Set by the test: the applications start no call until it is cleared.
  std::atomic<bool> pauseBetweenCalls{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "atomics in shared memory");


// The applications, each run as a child process's body.

// Marks the application in a call unless the test asks for a pause; marking
// first and looking after means a test that set the pause and then saw the
// application out of its call knows it stays out.
bool EnterCall(Board& board, std::atomic<bool>& inCall) {
  inCall = true;
  if (!board.pauseBetweenCalls) return true;
  inCall = false;
  std::this_thread::sleep_for(milliseconds(1));
  return false;
}

// Logs in once, makes a key pair and signs with it until told to stop, a
// pause of up to 20 ms between signatures.
int RunSigner(const ReportPipe& reports, Board& board, uint32_t seed) {
  if (C_Initialize(nullptr) != CKR_OK) return 1;
  const CK_SESSION_HANDLE hSession = OpenLoggedIn();
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
  if (hSession == CK_INVALID_HANDLE) return 2;
  if (GeneratePair(hSession, &hKey) != CKR_OK) return 3;
  reports.Write("signer", "ready", CKR_OK, NowMs(), NowMs());
  std::mt19937 random(seed);
  while (!board.stop) {
    if (!EnterCall(board, board.signerInCall)) continue;
    if (reports.Timed("signer", "C_SignInit", [&] { return SignInit(hSession, hKey); }) == CKR_OK)
      reports.Timed("signer", "C_Sign", [&] { return SignOnce(hSession); });
    board.signerInCall = false;
    std::this_thread::sleep_for(milliseconds(random() % 20));
  }
  return C_Finalize(nullptr) == CKR_OK ? 0 : 4;
}

// Without logging in, finds the public objects and reads their labels, and
// the token's information, until told to stop.
int RunReader(const ReportPipe& reports, Board& board, uint32_t seed) {
  if (C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if (C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) != CKR_OK) return 2;
  reports.Write("reader", "ready", CKR_OK, NowMs(), NowMs());
  std::mt19937 random(seed);
  while (!board.stop) {
    if (!EnterCall(board, board.readerInCall)) continue;
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    if (reports.Timed("reader", "C_FindObjectsInit", [&] { return C_FindObjectsInit(hSession, nullptr, 0); }) ==
            CKR_OK &&
        reports.Timed("reader", "C_FindObjects", [&] { return C_FindObjects(hSession, found, 8, &count); }) ==
            CKR_OK) {
      reports.Timed("reader", "C_FindObjectsFinal", [&] { return C_FindObjectsFinal(hSession); });
      for (CK_ULONG i = 0; i < count && i < 2; ++i) {
        reports.Timed("reader", "C_GetAttributeValue", [&] {
          CK_BYTE label[64];
          CK_ATTRIBUTE entry = {CKA_LABEL, label, sizeof label};
          return C_GetAttributeValue(hSession, found[i], &entry, 1);
        });
      }
    }
    reports.Timed("reader", "C_GetTokenInfo", [&] {
      CK_TOKEN_INFO info;
      return C_GetTokenInfo(kSlot, &info);
    });
    board.readerInCall = false;
    std::this_thread::sleep_for(milliseconds(random() % 20));
  }
  return C_Finalize(nullptr) == CKR_OK ? 0 : 4;
}

// The process's report pipe for its notification callback.
const ReportPipe* g_callbackReports = nullptr;

CK_RV ReportNotification(CK_SLOT_ID, uint32_t* pulEvent) {
  g_callbackReports->Write("waiter", "notified-" + std::to_string(*pulEvent), CKR_OK, NowMs(), NowMs());
  return CKR_OK;
}

// Waits for slot events for ever (the test kills it), telling after each
// whether the slot then holds a token; the notification callback tells what
// it hears.
int RunWaiter(const ReportPipe& reports) {
  AUX_FUNCTION_LIST* pAux = nullptr;
  g_callbackReports = &reports;
  if (C_Initialize(nullptr) != CKR_OK || E_GetAuxFunctionList(&pAux) != CKR_OK ||
      pAux->E_SetNotifyCallback(&ReportNotification) != CKR_OK)
    return 1;
  reports.Write("waiter", "ready", CKR_OK, NowMs(), NowMs());
  for (;;) {
    CK_SLOT_ID slot = 0;
    if (C_WaitForSlotEvent(0, &slot, nullptr) != CKR_OK) return 2;
    CK_SLOT_ID present[4];
    CK_ULONG count = 4;
    if (C_GetSlotList(CK_TRUE, present, &count) != CKR_OK) return 3;
    const bool bPresent = std::find(present, present + count, kSlot) != present + count;
    reports.Write("waiter", bPresent ? "present" : "absent", CKR_OK, NowMs(), NowMs());
  }
}

// The module runs only in the children: the test process forks them before
// any thread of the module could run in it.
class ApplicationsAcrossRestarts : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("restarts")) << stack_.Daemon().Output();
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // SIGKILL for the daemon; when it died.
  Clock::time_point Kill() {
    const Clock::time_point killed = Clock::now();
    kills_.push_back(Ms(killed.time_since_epoch()));
    EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
    return killed;
  }
  // The next daemon, with -r, kRestartDelay after the kill, awaited; when
  // it answered (in NowMs's milliseconds).
  long long RestartAfter(Clock::time_point killed) {
    std::this_thread::sleep_until(killed + kRestartDelay);
    EXPECT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    return NowMs();
  }
  // A pull of the token and its re-insert, each heard by the waiter.
  void PullAndReinsert(ReportPipe& reports) {
    const long long pulled = NowMs();
    Tokens().remove(kToken);
    ASSERT_TRUE(reports.Await("waiter", "absent", pulled)) << "the waiter never heard of the pull";
    const long long inserted = NowMs();
    Tokens().insert(kToken);
    ASSERT_TRUE(reports.Await("waiter", "present", inserted)) << "the waiter never heard of the re-insert";
  }

  // When the last kill before atMs came (NowMs's milliseconds); 0 for none.
  long long LastKillBefore(long long atMs) const {
    long long last = 0;
    for (const long long killedMs : kills_)
      if (killedMs <= atMs) last = killedMs;
    return last;
  }
  std::vector<long long> kills_;  // when each Kill came, in NowMs's milliseconds
  // How many lines the token's transcript holds.
  size_t TranscriptLines() {
    std::ifstream transcript(Tokens().transcript_path(kToken));
    size_t count = 0;
    for (std::string line; std::getline(transcript, line);) ++count;
    return count;
  }
  // The semaphore set of the slot's mutex now; -1 for none.
  static int SlotSet() {
    return semget(our_test_namespace::CProcessMutex::KeyOf(IpcSlotMutexName(kSlot).c_str()), 0, 0);
  }
};

TEST_F(ApplicationsAcrossRestarts, ASignerAReaderAndAWaiterCarryOnThroughKillsAndRestarts) {
  enum Moment { kDuringCall, kBetweenCalls, kWhileStarting, kWhileCatchingUp };
  static const char* const kMomentNames[] = {"during a call", "between calls", "while the next daemon starts",
                                             "while the applications catch up with the next daemon"};
  constexpr int kRoundsPerMoment = 3;
  const uint32_t seed = qvtest::PrintedSeed("QV_RESTART_SEED");
  CheckAnswers("QV_RESTART_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  qvtest::SharedBoard<Board> board;
  ReportPipe reports;
  qvtest::ChildProcess waiter([&] { return RunWaiter(reports); });
  qvtest::ChildProcess signer([&] { return RunSigner(reports, board.Get(), seed); });
  qvtest::ChildProcess reader([&] { return RunReader(reports, board.Get(), seed + 1); });
  for (const char* who : {"waiter", "signer", "reader"}) ASSERT_TRUE(reports.Await(who, "ready")) << who;
  // The card signs for a while: a kill often finds a signature in flight.
  stack_.SetBusyTimes(kToken, 40, 50);

  std::vector<Moment> moments;
  for (int i = 0; i < kRoundsPerMoment; ++i)
    for (Moment moment : {kDuringCall, kBetweenCalls, kWhileStarting, kWhileCatchingUp}) moments.push_back(moment);
  std::shuffle(moments.begin(), moments.end(), random);
  for (size_t round = 0; round < moments.size(); ++round) {
    const Moment moment = moments[round];
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + kMomentNames[moment]);
    Clock::time_point killed;
    switch (moment) {
      case kDuringCall:
        qvtest::ArmCardFault(Tokens(), kToken, kHoldSignature);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::CardHolds(Tokens(), kToken); })) << "no signature reached the card";
        killed = Kill();
        qvtest::ClearCardFaults(Tokens(), kToken);
        break;
      case kBetweenCalls:
        board.Get().pauseBetweenCalls = true;
        ASSERT_TRUE(qvtest::WaitUntil([&] { return !board.Get().signerInCall && !board.Get().readerInCall; }));
        killed = Kill();
        board.Get().pauseBetweenCalls = false;
        break;
      case kWhileStarting:
        killed = Kill();
        std::this_thread::sleep_until(killed + kRestartDelay);
        stack_.Daemon().Start();
        std::this_thread::sleep_for(milliseconds(random() % 150));
        killed = Kill();
        break;
      case kWhileCatchingUp: {
        // The first calls on a new daemon read the token's volumes and key
        // records again: the card holds one of the first reads of the
        // card, when it comes.
        killed = Kill();
        const std::string read = "busy:hold@B0#" + std::to_string(1 + random() % 16);
        qvtest::ArmCardFault(Tokens(), kToken, read);
        RestartAfter(killed);
        qvtest::WaitUntil([&] { return qvtest::CardHolds(Tokens(), kToken); }, milliseconds(3000));
        killed = Kill();
        qvtest::ClearCardFaults(Tokens(), kToken);
        break;
      }
    }
    const long long restarted = RestartAfter(killed);
    ASSERT_TRUE(reports.Await("signer", "C_Sign", restarted)) << "the signer never signed again on its session";
    ASSERT_TRUE(reports.Await("reader", "C_GetTokenInfo", restarted)) << "the reader never read again";
  }
  board.Get().stop = true;
  EXPECT_EQ(signer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);

  size_t calls = 0, failed = 0;
  long long longest = 0;
  for (const Report& report : reports.Read()) {
    if (report.what == "ready") continue;
    if (report.who == "waiter") {
      // Each new daemon raises the slot event (only the card could show the
      // token is the same one), with the token there.
      EXPECT_EQ(report.what, "present") << "the token stayed in";
      continue;
    }
    ++calls;
    failed += report.rv != CKR_OK;
    longest = std::max(longest, report.endMs - report.startMs);
    EXPECT_TRUE(report.rv == CKR_OK || report.rv == CKR_DEVICE_ERROR)
        << report.who << " " << report.what << " answered 0x" << std::hex << report.rv;
    // A call whose daemon went, or that met none, ends within 2 s of the
    // kill, or of its own start when that came later; one the next daemon
    // served may first have waited for the slot behind another process.
    if (report.rv == CKR_DEVICE_ERROR) {
      EXPECT_LT(report.endMs - std::max(report.startMs, LastKillBefore(report.endMs)), kPromptEnd.count())
          << report.who << " " << report.what;
    } else {
      EXPECT_LT(report.endMs - report.startMs, qvtest::kWaitDeadline.count()) << report.who << " " << report.what;
    }
  }
  std::printf("%zu calls over %zu restarts, %zu answered CKR_DEVICE_ERROR, the longest took %lld ms\n", calls,
              moments.size(), failed, longest);

  // A pull while no daemon runs: the waiter hears of it once the next
  // daemon runs, and of the token's return.
  {
    const Clock::time_point killed = Kill();
    const long long pulled = NowMs();
    Tokens().remove(kToken);
    RestartAfter(killed);
    ASSERT_TRUE(reports.Await("waiter", "absent", pulled)) << "the waiter never heard of the pull";
    const long long inserted = NowMs();
    Tokens().insert(kToken);
    ASSERT_TRUE(reports.Await("waiter", "present", inserted)) << "the waiter never heard of the re-insert";
  }
  // A pull and a re-insert after a restart.
  RestartAfter(Kill());
  PullAndReinsert(reports);
}

// One process holds the slot (its signature held by the card) when the
// daemon dies, and stays stopped while the next one starts with -r, which
// removes the slot's old mutex, and while another process signs on that slot
// twice, once asked for before the restart and once after. Nothing keeps the
// second process off the slot's new mutex while the first call has not
// ended: what keeps them apart is that the first call sends nothing more to
// any daemon. Let go, it answers CKR_DEVICE_ERROR within 2 s and the card
// sees no command of it; the second process signs on its session, holding
// the slot's new mutex.
TEST_F(ApplicationsAcrossRestarts, ACallWhoseDaemonDiedSendsNothingToTheNextOneWhileAnotherProcessHoldsTheSlot) {
  ReportPipe reports;
  qvtest::ProcessLatch goFirst, goSecondBefore, goSecondAfter, endFirst, endSecond;
  // Signs once for each latch of goes, when it is released; finalizes once
  // end is.
  const auto signerProcess = [&](const char* who, std::vector<qvtest::ProcessLatch*> goes,
                                 qvtest::ProcessLatch* end) {
    return [&reports, who, goes, end] {
      if (C_Initialize(nullptr) != CKR_OK) return 1;
      const CK_SESSION_HANDLE hSession = OpenLoggedIn();
      CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
      if (hSession == CK_INVALID_HANDLE || GeneratePair(hSession, &hKey) != CKR_OK) return 2;
      reports.Write(who, "ready", CKR_OK, NowMs(), NowMs());
      for (size_t call = 0; call < goes.size(); ++call) {
        if (!goes[call]->Await()) return 3;
        const std::string what = "C_Sign#" + std::to_string(call + 1);
        reports.Timed(who, what.c_str(), [&] { return Sign(hSession, hKey); });
      }
      if (!end->Await()) return 5;
      return C_Finalize(nullptr) == CKR_OK ? 0 : 4;
    };
  };
  qvtest::ChildProcess first(signerProcess("first", {&goFirst}, &endFirst));
  qvtest::ChildProcess second(signerProcess("second", {&goSecondBefore, &goSecondAfter}, &endSecond));
  ASSERT_TRUE(reports.Await("first", "ready"));
  ASSERT_TRUE(reports.Await("second", "ready"));
  stack_.SetBusyTimes(kToken, kSlowCardMs, 50);
  Tokens().update(kToken, [](vtoken::CardImage& image) { image.settings.transcript = true; });

  qvtest::ArmCardFault(Tokens(), kToken, kHoldSignature);
  goFirst.Release();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::CardHolds(Tokens(), kToken); })) << "the first signature never reached the card";
  const int oldSet = SlotSet();
  goSecondBefore.Release();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return semctl(oldSet, 0, GETZCNT) >= 1; }))
      << "the second process never waited for the slot";
  ASSERT_EQ(kill(first.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(first.Pid()); }));

  // Who holds the slot's mutex, looked at every millisecond from the kill on.
  struct Sample {
    long long atMs;
    int set;
    pid_t holder;
  };
  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const int set = SlotSet();
      if (set >= 0 && semctl(set, 0, GETVAL) == 1) samples.push_back({NowMs(), set, semctl(set, 0, GETPID)});
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  const Clock::time_point killed = Kill();
  qvtest::ClearCardFaults(Tokens(), kToken);
  const long long restarted = RestartAfter(killed);
  const bool beforeEnded = reports.Await("second", "C_Sign#1", 0, false);
  goSecondAfter.Release();
  const bool afterEnded = reports.Await("second", "C_Sign#2", restarted);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(beforeEnded) << "the call asked for before the restart never returned";
  ASSERT_TRUE(afterEnded) << "the call asked for after the restart never signed";

  // The first process goes on with nobody else at the card.
  const size_t linesBefore = TranscriptLines();
  const long long continued = NowMs();
  ASSERT_EQ(kill(first.Pid(), SIGCONT), 0);
  ASSERT_TRUE(reports.Await("first", "C_Sign#1", 0, false)) << "the first call never returned";
  const size_t linesAfter = TranscriptLines();
  endFirst.Release();
  endSecond.Release();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);

  Report firstCall, secondBefore, secondAfter;
  for (const Report& report : reports.Read()) {
    if (report.who == "first" && report.what == "C_Sign#1") firstCall = report;
    if (report.who == "second" && report.what == "C_Sign#1") secondBefore = report;
    if (report.who == "second" && report.what == "C_Sign#2") secondAfter = report;
  }
  const long long killedMs = Ms(killed.time_since_epoch());
  std::printf("from the kill on: the second process's calls ran %lld..%lld ms (0x%lX) and %lld..%lld ms (0x%lX); "
              "the first call, let go at %lld ms, ended at %lld ms (0x%lX)\n",
              secondBefore.startMs - killedMs, secondBefore.endMs - killedMs, secondBefore.rv,
              secondAfter.startMs - killedMs, secondAfter.endMs - killedMs, secondAfter.rv, continued - killedMs,
              firstCall.endMs - killedMs, firstCall.rv);
  EXPECT_EQ(firstCall.rv, CKR_DEVICE_ERROR);
  EXPECT_LT(firstCall.endMs - continued, kPromptEnd.count());
  EXPECT_EQ(linesAfter, linesBefore) << "the first call sent the card a command after its daemon died";
  EXPECT_TRUE(secondBefore.rv == CKR_OK || secondBefore.rv == CKR_DEVICE_ERROR) << std::hex << secondBefore.rv;
  EXPECT_EQ(secondAfter.rv, CKR_OK);

  // The second process held the slot's new mutex throughout the signature
  // asked for after the restart.
  const pid_t secondPid = second.Pid();
  const bool heldForTheSecondCall = std::any_of(samples.begin(), samples.end(), [&](const Sample& sample) {
    return sample.holder == secondPid && sample.set != oldSet && sample.atMs >= secondAfter.startMs &&
           sample.atMs <= secondAfter.endMs;
  });
  EXPECT_TRUE(heldForTheSecondCall) << "the signature after the restart never showed the slot held";
}

// The next daemon binds the token slowly: it serves before its binding
// reaches the card, and the card holds the first read of the binding (the
// PIN counters). A process that starts meanwhile finds the token listed,
// the processes that ran before keep their sessions and hear of the slot
// only with its token in, and once the card answers the signer signs again
// on its session.
TEST_F(ApplicationsAcrossRestarts, ATokenStillBeingBoundByTheNextDaemonIsNoTokenTakenOut) {
  ReportPipe reports;
  qvtest::ProcessLatch goSign;
  qvtest::ChildProcess waiter([&] { return RunWaiter(reports); });
  qvtest::ChildProcess signer([&] {
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    const CK_SESSION_HANDLE hSession = OpenLoggedIn();
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    if (hSession == CK_INVALID_HANDLE || GeneratePair(hSession, &hKey) != CKR_OK) return 2;
    reports.Write("signer", "ready", CKR_OK, NowMs(), NowMs());
    if (!goSign.Await()) return 3;
    reports.Timed("signer", "C_Sign", [&] { return Sign(hSession, hKey); });
    return C_Finalize(nullptr) == CKR_OK ? 0 : 4;
  });
  ASSERT_TRUE(reports.Await("waiter", "ready"));
  ASSERT_TRUE(reports.Await("signer", "ready"));

  const Clock::time_point killed = Kill();
  qvtest::ArmCardFault(Tokens(), kToken, "busy:hold@B0#1");
  RestartAfter(killed);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::CardHolds(Tokens(), kToken); })) << "the binding never reached the card";
  qvtest::ChildProcess newcomer([] {
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return 1;
    const bool bListed = std::find(slots, slots + count, kSlot) != slots + count;
    C_Finalize(nullptr);
    return bListed ? 0 : 2;
  });
  EXPECT_EQ(newcomer.Wait(), 0) << "a process that started during the binding found no token";
  goSign.Release();
  // The signer's call waits for the binding; the waiter joins meanwhile.
  std::this_thread::sleep_for(milliseconds(500));
  qvtest::ClearCardFaults(Tokens(), kToken);
  EXPECT_TRUE(reports.Await("signer", "C_Sign", 0, false));
  for (const Report& report : reports.Read()) {
    if (report.who == "signer" && report.what == "C_Sign") {
      EXPECT_EQ(report.rv, CKR_OK) << std::hex << report.rv;
    }
    // The new daemon raises the slot event, with the token there.
    if (report.who == "waiter" && report.what != "ready") {
      EXPECT_EQ(report.what, "present");
    }
  }
  EXPECT_EQ(signer.Wait(), 0);
}

// A request a killed daemon never read is never run by the next one, even
// while a process keeps the daemon's FIFO open: a label change whose token
// lock the daemon answered and whose label write it never read (the daemon
// stopped in between) answers CKR_DEVICE_ERROR within 2 s of the kill; the
// daemon started 10 s later answers nothing to it, and the token keeps its
// label.
TEST_F(ApplicationsAcrossRestarts, ARequestLeftUnreadByAKilledDaemonIsNeverRun) {
  qvtest::ProcessLatch go;
  ReportPipe reports;
  qvtest::ChildProcess caller([&] {
    AUX_FUNCTION_LIST* pAux = nullptr;
    if (C_Initialize(nullptr) != CKR_OK || E_GetAuxFunctionList(&pAux) != CKR_OK) return 1;
    reports.Write("caller", "ready", CKR_OK, NowMs(), NowMs());
    if (!go.Await()) return 2;
    CK_UTF8CHAR label[32];
    std::memcpy(label, PaddedLabel("never written").data(), sizeof label);
    reports.Timed("caller", "E_SetTokenLabel", [&] { return pAux->E_SetTokenLabel(kSlot, 0, 0, 0, label); });
    // The FIFO of the killed daemon stays open here until the test ends.
    for (;;) pause();
  });
  ASSERT_TRUE(reports.Await("caller", "ready"));

  // The daemon takes the driver's token lock for the call only once the test
  // lets it have it.
  const vtoken::UsbIdentity usb = Tokens().read(kToken).usb;
  char lockName[16];
  std::snprintf(lockName, sizeof lockName, "%03u:%03u", usb.address, usb.bus);
  our_test_namespace::CProcessMutex tokenLock;
  ASSERT_EQ(tokenLock.Open(lockName), our_test_namespace::PMUTEX_OK);
  ASSERT_EQ(tokenLock.Lock(), our_test_namespace::PMUTEX_OK);
  const int lockSet = semget(our_test_namespace::CProcessMutex::KeyOf(lockName), 0, 0);
  go.Release();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return semctl(lockSet, 0, GETZCNT) >= 1; }))
      << "the daemon never waited for the token lock";
  // Bytes waiting unread in a FIFO, looked at through a reading descriptor of
  // the test's own, closed again at once.
  const std::string directory = our_test_namespace::IpcDirectory() + "/";
  // The lock is answered while the caller is stopped, and the daemon stops
  // before the caller sends its label.
  ASSERT_EQ(kill(caller.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(caller.Pid()); }));
  tokenLock.Unlock();
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return qvtest::UnreadBytes(directory + IpcClientFifoName(static_cast<uint32_t>(caller.Pid()))) > 0;
  })) << "the token lock was never answered";
  ASSERT_EQ(kill(stack_.Daemon().Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(stack_.Daemon().Pid()); }));
  ASSERT_EQ(kill(caller.Pid(), SIGCONT), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::UnreadBytes(directory + IpcServerFifoName(IPC_SERVER_NAME)) > 0; }))
      << "the caller never sent its label";
  // Another process holds the FIFO open to the end, so that what it holds
  // stays in it.
  const int holder = open((directory + IpcServerFifoName(IPC_SERVER_NAME)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const Clock::time_point killed = Kill();
  ASSERT_TRUE(reports.Await("caller", "E_SetTokenLabel", 0, false)) << "the call never answered";
  const Report answer = reports.Read().back();
  EXPECT_EQ(answer.rv, CKR_DEVICE_ERROR);
  EXPECT_LT(answer.endMs - Ms(killed.time_since_epoch()), kPromptEnd.count());
  // Stopped from here on, the caller leaves in its FIFO whatever answer a
  // later daemon gives the request.
  const std::string callerFifo = directory + IpcClientFifoName(static_cast<uint32_t>(caller.Pid()));
  ASSERT_EQ(kill(caller.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(caller.Pid()); }));

  std::this_thread::sleep_until(killed + std::chrono::seconds(10));
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(kSlot, true));
  qvtest::ChildProcess reader([] {
    CK_TOKEN_INFO info;
    if (C_Initialize(nullptr) != CKR_OK || C_GetTokenInfo(kSlot, &info) != CKR_OK) return 1;
    C_Finalize(nullptr);
    return std::memcmp(info.label, PaddedLabel("restarts").data(), sizeof info.label) == 0 ? 0 : 2;
  });
  // The reader's requests went to the slot after whatever the new daemon
  // found in its FIFO.
  EXPECT_EQ(reader.Wait(), 0) << "the label changed";
  EXPECT_EQ(qvtest::UnreadBytes(callerFifo), 0) << "a later daemon answered the request";
  close(holder);
}

// C_Initialize while the next daemon starts (the killed one's semaphore and
// unread FIFO still there) waits for it and finds the token.
TEST_F(ApplicationsAcrossRestarts, C_InitializeWhileTheNextDaemonStartsWaitsForIt) {
  Kill();
  stack_.Daemon().Start();
  qvtest::ChildProcess application([] {
    CK_TOKEN_INFO info;
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    const CK_RV rv = C_GetTokenInfo(kSlot, &info);
    C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 2;
  });
  EXPECT_EQ(application.Wait(), 0);
}

// A process that ran before the restart hears of a certificate another
// process creates after it, through its notification callback.
TEST_F(ApplicationsAcrossRestarts, ACertificateCreatedAfterTheRestartReachesTheCallbackOfAnEarlierProcess) {
  ReportPipe reports;
  qvtest::ChildProcess listener([&] { return RunWaiter(reports); });
  ASSERT_TRUE(reports.Await("waiter", "ready"));
  RestartAfter(Kill());
  // Heard of both: the listener has registered with the new daemon.
  PullAndReinsert(reports);
  if (HasFatalFailure()) return;

  const std::vector<uint8_t> der = RsaTestCertificate().der;
  const long long created = NowMs();
  qvtest::ChildProcess creator([&der] {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_Initialize(nullptr) != CKR_OK ||
        C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK)
      return 1;
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "after the restart";
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                              {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_LABEL, label, sizeof label - 1},
                              {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    const CK_RV rv = C_CreateObject(hSession, entries, 5, &hObject);
    C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 2;
  });
  ASSERT_EQ(creator.Wait(), 0);
  EXPECT_TRUE(reports.Await("waiter", "notified-" + std::to_string(AUX_EVENT_CERT_CREATED), created))
      << "the earlier process never heard of the certificate";
}

}  // namespace
