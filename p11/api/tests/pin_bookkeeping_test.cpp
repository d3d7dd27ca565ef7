// The module's login and PIN functions over the daemon played by the test,
// for what the real lower half never does: a PIN-state write that fails after
// the token took the new PIN, and a record of exactly what reached the token.
#include <gtest/gtest.h>


#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = ScriptedTokenDaemon::Answer;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";
const std::string kSOPin = "87654321";

CK_UTF8CHAR_PTR P(const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); }

class PinBookkeeping : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, kSOPin);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    daemon_.reset();
  }

  CK_SESSION_HANDLE Open(CK_FLAGS flags) {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | flags, nullptr, nullptr, &hSession), CKR_OK);
    return hSession;
  }
  // Whether the module proves a login to the token with the user PIN it
  // holds cached.
  static CK_RV ReVerifyCachedUserPin() {
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot);
    CScopedLockSlotHelper transaction(slot);
    return slot->GetTokenPtr()->ReVerifyUPin();
  }
  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const auto& request : daemon_->Requests()) codes.push_back(request.ulCode);
    return codes;
  }
  std::string Log() { return qvtest::ReadFile(isolation_.LogFile()); }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
};

// The token took the new PIN, so the caller is told that only the flags are
// stale: CKR_SAVED_STATE_INVALID, a log line (without the PIN), and the new
// PIN is the one the module proves logins with.
TEST_F(PinBookkeeping, APinStateWriteThatFailsAfterAPinChangeIsReportedWithTheNewPinInUse) {
  const CK_SESSION_HANDLE hSession = Open(CKF_RW_SESSION);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  const std::string newPin = "2468";
  daemon_->On(CMD_WRITE, [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; });
  EXPECT_EQ(C_SetPIN(hSession, P(kUserPin), kUserPin.size(), P(newPin), newPin.size()), CKR_SAVED_STATE_INVALID);
  daemon_->On(CMD_WRITE, nullptr);
  EXPECT_EQ(ReVerifyCachedUserPin(), CKR_OK);
  const std::string log = Log();
  EXPECT_NE(log.find("C_SetPIN: the PIN was set, but the token's PIN-state flags were not written."), std::string::npos)
      << log;

  ASSERT_EQ(C_Logout(hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_SO, P(kSOPin), kSOPin.size()), CKR_OK);
  const std::string initialPin = "1357";
  daemon_->On(CMD_WRITE, [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; });
  EXPECT_EQ(C_InitPIN(hSession, P(initialPin), initialPin.size()), CKR_SAVED_STATE_INVALID);
  daemon_->On(CMD_WRITE, nullptr);
  EXPECT_EQ(ReVerifyCachedUserPin(), CKR_OK);
  EXPECT_NE(Log().find("C_InitPIN: the PIN was set"), std::string::npos);
  for (const std::string& pin : {kUserPin, newPin, initialPin, kSOPin})
    EXPECT_EQ(Log().find(pin), std::string::npos) << "no PIN is logged";
}

// A security officer cannot log in beside a read-only session: the module
// knows it before the PIN reaches the token, which is not even locked.
TEST_F(PinBookkeeping, ASecurityOfficerLoginBesideAReadOnlySessionNeverReachesTheToken) {
  const CK_SESSION_HANDLE hReadOnly = Open(0);
  const CK_SESSION_HANDLE hReadWrite = Open(CKF_RW_SESSION);
  daemon_->ForgetRequests();
  EXPECT_EQ(C_Login(hReadWrite, CKU_SO, P(kSOPin), kSOPin.size()), CKR_SESSION_READ_ONLY_EXISTS);
  EXPECT_EQ(C_Login(hReadOnly, CKU_SO, P(kSOPin), kSOPin.size()), CKR_SESSION_READ_ONLY_EXISTS);
  EXPECT_EQ(Codes(), std::vector<uint32_t>{});
  ASSERT_EQ(C_CloseSession(hReadOnly), CKR_OK);
  EXPECT_EQ(C_Login(hReadWrite, CKU_SO, P(kSOPin), kSOPin.size()), CKR_OK);
  const std::vector<uint32_t> codes = Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), CMD_VERIFY_PIN), codes.end());
}

}  // namespace
