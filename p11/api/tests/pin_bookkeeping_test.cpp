// The module's login and PIN functions over the daemon played by the test,
// for what the real lower half never does: a PIN-state write that fails after
// the token took the new PIN, a token swapped for another between two calls,
// and a record of exactly what reached the token.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "library_interfaces/tsp_interface.h"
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

// The token took the new PIN and the write of the flags failed: the call
// answers CKR_DEVICE_ERROR, logs a line (without the PIN), and the new PIN
// is the one the module proves logins with.
TEST_F(PinBookkeeping, APinStateWriteThatFailsAfterAPinChangeIsReportedWithTheNewPinInUse) {
  const CK_SESSION_HANDLE hSession = Open(CKF_RW_SESSION);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  const std::string newPin = "2468";
  daemon_->On(CMD_WRITE, [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; });
  EXPECT_EQ(C_SetPIN(hSession, P(kUserPin), kUserPin.size(), P(newPin), newPin.size()), CKR_DEVICE_ERROR);
  daemon_->On(CMD_WRITE, nullptr);
  EXPECT_EQ(ReVerifyCachedUserPin(), CKR_OK);
  const std::string log = Log();
  EXPECT_NE(log.find("C_SetPIN: the PIN was set, but the token's PIN-state flags were not written."), std::string::npos)
      << log;

  ASSERT_EQ(C_Logout(hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_SO, P(kSOPin), kSOPin.size()), CKR_OK);
  const std::string initialPin = "1357";
  daemon_->On(CMD_WRITE, [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; });
  EXPECT_EQ(C_InitPIN(hSession, P(initialPin), initialPin.size()), CKR_DEVICE_ERROR);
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

// A token bound anew (taken out and put back, or the daemon restarted) may be
// another token: the login's PINs go to it only once its serial number, read
// before anything else, is the one the login was proved on. Another token, or
// one whose card fails the read, ends the login and every session of the
// slot, as a removal does, and no PIN reaches it; the same token keeps them,
// its identity holds on (nothing of it is read again), and the objects are
// brought up to date as after any new binding, the user's PIN proved again
// for the private ones.
TEST_F(PinBookkeeping, ATokenBoundAnewGetsNoPinUnlessItIsTheTokenTheLoginWasProvedOn) {
  const Bytes kSerial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
  const Bytes kOtherSerial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x19};
  daemon_->SetProperty(TSP_PROP_MANUFACTURER, Bytes{'K', 'X'});
  daemon_->SetProperty(TSP_PROP_MODEL, Bytes{'3', '1'});
  daemon_->SetProperty(TSP_PROP_COS_VERSION, {2, 1, 3, 4});
  auto propertyReads = [&](uint32_t ulPropId) {
    Bytes id(sizeof ulPropId);
    std::memcpy(id.data(), &ulPropId, sizeof ulPropId);
    size_t reads = 0;
    for (const auto& request : daemon_->RequestsWithCode(CMD_GET_PROPERTY)) reads += request.payload == id ? 1 : 0;
    return reads;
  };
  const std::string label = "private";
  const CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE privateData[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  // The user's call lists the private object made before the token was bound
  // anew; the security officer's sets the user PIN with the cached SO PIN.
  const std::function<CK_RV(CK_SESSION_HANDLE)> userCall = [&](CK_SESSION_HANDLE hSession) {
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(hSession, privateData, 1), CKR_OK);
    const CK_RV rv = C_FindObjects(hSession, found, 2, &count);
    EXPECT_EQ(count, rv == CKR_OK ? 1u : 0u);
    return rv;
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> soCall = [&](CK_SESSION_HANDLE hSession) {
    return C_InitPIN(hSession, P(kUserPin), kUserPin.size());
  };
  enum class Bound { kSameToken, kOtherToken, kSerialUnread };
  const struct Case {
    const char* name;
    CK_USER_TYPE role;
    const std::function<CK_RV(CK_SESSION_HANDLE)>& call;
    uint32_t ulPinCommand;  // the call's command that carries the cached PIN
    Bound bound;
  } cases[] = {
      {"the user, the same token", CKU_USER, userCall, CMD_VERIFY_PIN, Bound::kSameToken},
      {"the user, another token", CKU_USER, userCall, CMD_VERIFY_PIN, Bound::kOtherToken},
      {"the user, a card that fails the read", CKU_USER, userCall, CMD_VERIFY_PIN, Bound::kSerialUnread},
      {"the security officer, the same token", CKU_SO, soCall, CMD_INIT_PIN, Bound::kSameToken},
      {"the security officer, another token", CKU_SO, soCall, CMD_INIT_PIN, Bound::kOtherToken},
      {"the security officer, a card that fails the read", CKU_SO, soCall, CMD_INIT_PIN, Bound::kSerialUnread},
  };
  uint64_t ullGeneration = 0x5EED0100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetProperty(TSP_PROP_SERIAL, kSerial);
    daemon_->SendChangeStamps(++ullGeneration);
    const CK_SESSION_HANDLE hSession = Open(CKF_RW_SESSION);
    const CK_SESSION_HANDLE hBeside = Open(CKF_RW_SESSION);
    const std::string& pin = c.role == CKU_SO ? kSOPin : kUserPin;
    ASSERT_EQ(C_Login(hSession, c.role, P(pin), pin.size()), CKR_OK);
    if (c.role == CKU_USER) {
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      ASSERT_EQ(C_CreateObject(hSession, privateData, 4, &hObject), CKR_OK);
    }

    daemon_->SetProperty(TSP_PROP_SERIAL, c.bound == Bound::kOtherToken ? kOtherSerial : kSerial);
    if (c.bound == Bound::kSerialUnread)
      daemon_->On(CMD_GET_PROPERTY, [](const Bytes&) { return Answer{CMDR_GENERAL_ERROR, {}}; });
    daemon_->SendChangeStamps(++ullGeneration);
    daemon_->ForgetRequests();
    const CK_RV rv = c.call(hSession);
    daemon_->On(CMD_GET_PROPERTY, nullptr);
    const std::vector<uint32_t> codes = Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], CMD_LOCK_TOKEN);
    EXPECT_EQ(codes[1], CMD_GET_PROPERTY);
    EXPECT_EQ(propertyReads(TSP_PROP_SERIAL), 1u);
    EXPECT_EQ(propertyReads(TSP_PROP_MANUFACTURER), 0u);
    CK_SESSION_INFO info{};
    if (c.bound == Bound::kSameToken) {
      EXPECT_EQ(rv, CKR_OK);
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.ulPinCommand), codes.end());
      for (const CK_SESSION_HANDLE h : {hSession, hBeside}) {
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.role == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS);
      }
      ASSERT_EQ(C_CloseAllSessions(kSlot), CKR_OK);
    } else {
      EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
      EXPECT_EQ(codes, (std::vector<uint32_t>{CMD_LOCK_TOKEN, CMD_GET_PROPERTY, CMD_UNLOCK_TOKEN}));
      for (const CK_SESSION_HANDLE h : {hSession, hBeside})
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
      EXPECT_EQ(ReVerifyCachedUserPin(), CKR_USER_NOT_LOGGED_IN) << "no PIN stays cached";
    }
  }
}

}  // namespace
