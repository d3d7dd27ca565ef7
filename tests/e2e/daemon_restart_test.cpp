// The daemon killed while a call of this application waits for the token's
// answer, and a new daemon started in its place 0.2 s later (as a service
// restart does), or not: the call ends within 2 s of the kill with the answer
// it gives when the daemon stays away, a second thread waiting for the same
// slot is not held by the lost request, and the daemon that runs afterwards serves the
// application, slow commands included.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/deadline.h"
#include "vtoken/fault.h"
#include "vtoken/token_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// StartWithInitialisedToken's token.
const char kToken[] = "first";
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
// The bound a lost request must end within, counted from the kill.
constexpr milliseconds kPromptEnd{2000};
// A card that computes longer than the reply wait's one-second check.
constexpr uint32_t kSlowCardMs = 1500;

CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }

long long Ms(Clock::duration duration) { return std::chrono::duration_cast<milliseconds>(duration).count(); }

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

  static CK_SESSION_HANDLE OpenLoggedIn() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK ||
        C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()) != CKR_OK)
      return CK_INVALID_HANDLE;
    return hSession;
  }

  // An RSA-1024 pair on the token; the private half's handle.
  static CK_RV GeneratePair(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* pPrivate) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicEntries[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateEntries[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE;
    return C_GenerateKeyPair(hSession, &mechanism, publicEntries, 2, privateEntries, 2, &hPublic, pPrivate);
  }

  static CK_RV Sign(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(hSession, &mechanism, hKey);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[20] = {1, 2, 3};
    CK_BYTE signature[128];
    CK_ULONG length = sizeof signature;
    return C_Sign(hSession, data, sizeof data, signature, &length);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The card holds the next private-key operation busy until the faults are
  // cleared.
  void ArmHold() {
    Tokens().update(kToken, [](vtoken::CardImage& image) {
      image.faults.push_back(vtoken::parse_fault("busy:hold@2A#1"));
    });
  }
  bool CardHolds() {
    const std::vector<vtoken::Fault> faults = Tokens().read(kToken).faults;
    return faults.size() == 1 && faults[0].holds();
  }
  void ClearFaults() {
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
  }

  // Kills the daemon while C_Sign waits for the card and another thread
  // waits for the slot, and starts the next daemon as `restart` says; both
  // calls must return within kPromptEnd of the kill. C_Sign's answer.
  void KillDuringSignature(Restart restart, CK_RV* pSignAnswer) {
    ArmHold();
    auto signing = Async([this] {
      const CK_RV rv = Sign(session_, key_);
      return Ended{rv, Clock::now()};
    });
    const auto deadline = Clock::now() + qvtest::kWaitDeadline;
    while (!CardHolds()) {
      ASSERT_LT(Clock::now(), deadline) << "the card never held the signature";
      ASSERT_EQ(signing.wait_for(milliseconds(5)), std::future_status::timeout) << "C_Sign ended early";
    }
    auto reading = Async([] {
      CK_TOKEN_INFO info;
      const CK_RV rv = C_GetTokenInfo(kSlot0, &info);
      return Ended{rv, Clock::now()};
    });
    ASSERT_EQ(reading.wait_for(milliseconds(100)), std::future_status::timeout)
        << "C_GetTokenInfo did not wait for the slot";

    const Clock::time_point killed = Clock::now();
    EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
    ClearFaults();
    if (restart != Restart::kStaysAway) {
      std::this_thread::sleep_until(killed + milliseconds(200));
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
    // but never the reply time-out (20 s) the lost request once cost.
    EXPECT_LT(info.at - killed, info.rv == CKR_OK ? qvtest::kWaitDeadline : kPromptEnd);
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
      // First: the answers every other case must give.
      {"the daemon stays away", Restart::kStaysAway},
      {"a new daemon started with -r 0.2 s later", Restart::kAfter200MsWithForce},
      {"a new daemon started without -r 0.2 s later", Restart::kAfter200MsWithoutForce},
  };
  CK_RV awayAnswer = CKR_OK;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_RV answer = CKR_OK;
    KillDuringSignature(c.restart, &answer);
    if (HasFatalFailure()) return;
    if (c.restart == Restart::kStaysAway) {
      EXPECT_NE(answer, CKR_OK);
      awayAnswer = answer;
    }
    EXPECT_EQ(answer, awayAnswer);
    if (c.restart != Restart::kAfter200MsWithForce) {
      ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    }
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));

    // The token stayed: the session carries on with the new daemon.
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
  ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
  stack_.SetBusyTimes(kToken, kSlowCardMs, kSlowCardMs);
  CK_OBJECT_HANDLE generated = CK_INVALID_HANDLE;
  EXPECT_EQ(GeneratePair(session_, &generated), CKR_OK);
  EXPECT_EQ(Sign(session_, generated), CKR_OK);
}

}  // namespace
