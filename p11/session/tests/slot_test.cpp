// The module's slots over the daemon played by the test: the slot list, a
// token's attach and removal, and what a slot does when its token asks for a
// logout, an unload or a notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";

const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class SlotTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    daemon_->SetPins(kUserPin, "87654321");
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    ASSERT_EQ(CKR_OK, CSlotMgr::GetInstance()->Initialize(CLockingPolicy{}));
    slot_ = CSlotMgr::GetInstance()->GetSlot(kSlot);
    ASSERT_NE(slot_, nullptr);
  }

  void TearDown() override {
    CSlotMgr::GetInstance()->Finalize();
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  // Both data files hold empty volumes.
  void FormatVolumes() {
    CMemoryRealFile pub(daemon_->Token(), REAL_FILE_PUBLIC);
    CMemoryRealFile pri(daemon_->Token(), REAL_FILE_PRIVATE);
    CFAT8FileSystem fs;
    ASSERT_NE(fs.FormatVolume(&pub), nullptr);
    ASSERT_NE(fs.FormatVolume(&pri), nullptr);
  }

  // The token taken afresh, and attached by the token lock of the first call
  // that needs it: CKR_TOKEN_NOT_PRESENT when that call found it gone,
  // CKR_TOKEN_NOT_RECOGNIZED when its storage could not be attached.
  CK_RV Insert() {
    CScopedLockSlotHelper transaction(slot_);
    slot_->UpdateTokenState(false, false);
    EXPECT_EQ(slot_->UpdateTokenState(true, false), CKR_OK);
    CCryptToken* token = slot_->GetTokenPtr();
    if (token->LockToken() == CKR_OK) token->UnlockToken();
    if (slot_->GetCommander()->TokenGoneInTransaction()) return CKR_TOKEN_NOT_PRESENT;
    return token->GetPublicVolume() != nullptr ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
  }

  void LogIn() {
    slot_->SetUserLoggedIn();
    slot_->GetTokenPtr()->CacheUserPin(P(kUserPin), kUserPin.size());
  }

  std::vector<uint32_t> RequestCodes() {
    std::vector<uint32_t> codes;
    for (const auto& request : daemon_->Requests()) codes.push_back(request.ulCode);
    return codes;
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  CSlot* slot_ = nullptr;
};

TEST_F(SlotTest, TheManagerHoldsTheDaemonsSlotsAndIsTheirRegistry) {
  CSlotMgr* manager = CSlotMgr::GetInstance();
  EXPECT_EQ(slot_->GetSlotID(), kSlot);
  EXPECT_EQ(manager->GetSlot(kSlot + 1), nullptr);
  EXPECT_EQ(manager->FindSlot(kSlot), static_cast<CTokenOwner*>(slot_));
  EXPECT_EQ(manager->FindSlot(kSlot + 1), nullptr);
  manager->Finalize();
  EXPECT_EQ(manager->GetSlot(kSlot), nullptr);
  EXPECT_EQ(manager->FindSlot(kSlot), nullptr);
}

TEST_F(SlotTest, AnInsertedTokenIsAttachedAndARemovedOneDropped) {
  daemon_->SetProperty(TSP_PROP_MAX_PIN_LEN, qvtest::U32(16));
  EXPECT_EQ(Insert(), CKR_TOKEN_NOT_RECOGNIZED) << "a token without volumes";
  EXPECT_TRUE(slot_->IsPresent()) << "token initialisation can still repair it";
  ASSERT_NE(slot_->GetTokenPtr(), nullptr);
  EXPECT_EQ(slot_->GetTokenPtr()->GetPublicVolume(), nullptr);

  {
    CScopedLockSlotHelper transaction(slot_);
    EXPECT_EQ(slot_->UpdateTokenState(false, false), CKR_OK);
  }
  EXPECT_FALSE(slot_->IsPresent());
  EXPECT_EQ(slot_->GetTokenPtr(), nullptr);

  FormatVolumes();
  daemon_->ForgetRequests();
  ASSERT_EQ(Insert(), CKR_OK);
  CCryptToken* token = slot_->GetTokenPtr();
  ASSERT_NE(token, nullptr);
  EXPECT_NE(token->GetPublicVolume(), nullptr);
  EXPECT_EQ(token->GetTokenInfo()->ulMaxPinLen, 16u);
  const std::vector<uint32_t> codes = RequestCodes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.front(), CMD_LOCK_TOKEN) << "the storage is attached under the token lock";
  EXPECT_NE(std::find(codes.begin(), codes.end(), CMD_UNLOCK_TOKEN), codes.end());
}

// A token that goes while the first lock attaches it, at whichever of the
// attach's commands, leaves the call knowing it gone, and its removal notice
// takes it out. Any other failure of the storage leaves it present.
TEST_F(SlotTest, ATokenFoundGoneWhileItIsAttachedIsKnownGoneToTheCall) {
  FormatVolumes();
  for (const uint32_t code : {CMD_LOCK_TOKEN, CMD_CHANGE_TO_PKI_APP, CMD_OPEN_FILE, CMD_UNLOCK_TOKEN, CMD_GET_PROPERTY}) {
    SCOPED_TRACE(code);
    daemon_->On(code, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_TOKEN_NOT_PRESENT, {}}; });
    EXPECT_EQ(Insert(), CKR_TOKEN_NOT_PRESENT);
    {
      CScopedLockSlotHelper transaction(slot_);
      slot_->UpdateTokenState(false, true);
    }
    EXPECT_FALSE(slot_->IsPresent());
    EXPECT_EQ(slot_->GetTokenPtr(), nullptr);
    daemon_->On(code, nullptr);
  }
  daemon_->On(CMD_OPEN_FILE, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}}; });
  EXPECT_EQ(Insert(), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_TRUE(slot_->IsPresent());
}

// A command deep inside a call learns that the token is gone: what the running
// call may still use stays until its slot transaction ends.
TEST_F(SlotTest, TokenLossIsAppliedWhenTheTransactionEnds) {
  FormatVolumes();
  ASSERT_EQ(Insert(), CKR_OK);
  CCryptToken* token = slot_->GetTokenPtr();
  daemon_->On(CMD_SIGN, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_TOKEN_NOT_PRESENT, {}}; });
  {
    CScopedLockSlotHelper transaction(slot_);
    LogIn();
    uint8_t out[128];
    CK_ULONG len = sizeof out;
    EXPECT_EQ(token->cmd_RSASignPKCS(0, out, 20, out, &len), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(slot_->IsUserLoggedIn()) << "the running call's state stays";
  }
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  EXPECT_EQ(slot_->GetTokenPtr(), token) << "the token object waits for the removal notice";
}

TEST_F(SlotTest, ALogoutForgetsThePinAndWithTheLockSelectsThePkiApplication) {
  FormatVolumes();
  ASSERT_EQ(Insert(), CKR_OK);
  LogIn();
  slot_->GetTokenPtr()->CacheSOPin(P("87654321"), 8);
  daemon_->ForgetRequests();
  {
    CScopedLockSlotHelper transaction(slot_);
    EXPECT_EQ(slot_->Logout(true), CKR_OK);
  }
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  EXPECT_EQ(RequestCodes(), (std::vector<uint32_t>{CMD_LOCK_TOKEN, CMD_CHANGE_TO_PKI_APP, CMD_UNLOCK_TOKEN}));
  EXPECT_EQ(slot_->GetTokenPtr()->ReVerifyUPin(), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(slot_->GetTokenPtr()->ReVerifySOPin(), CKR_USER_NOT_LOGGED_IN) << "nobody logged in: no PIN kept";

  // A token found gone by the logout is dropped when the transaction ends.
  LogIn();
  daemon_->On(CMD_CHANGE_TO_PKI_APP,
              [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_TOKEN_NOT_PRESENT, {}}; });
  {
    CScopedLockSlotHelper transaction(slot_);
    EXPECT_EQ(slot_->Logout(true), CKR_TOKEN_NOT_PRESENT);
    EXPECT_NE(slot_->GetTokenPtr(), nullptr);
  }
  EXPECT_FALSE(slot_->IsPresent());
  EXPECT_EQ(slot_->GetTokenPtr(), nullptr);
}

// Other processes' news for a slot that holds no token changes nothing.
TEST_F(SlotTest, ASlotWithoutATokenTakesLogoutsAndNewsCalmly) {
  CScopedLockSlotHelper transaction(slot_);
  slot_->UpdateTokenState(false, false);
  slot_->SetUserLoggedIn();
  EXPECT_EQ(slot_->Logout(true), CKR_OK);
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  EXPECT_EQ(slot_->OnSOPinChanged(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slot_->OnUserPinChanged(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slot_->OnTokenInitialized(), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE hSession;
  EXPECT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION, &hSession), CKR_TOKEN_NOT_PRESENT);
}

// Session states as the login makes them, and the read-only session the SO
// may not open beside a read-write one.
TEST_F(SlotTest, SessionStatesFollowTheLogin) {
  FormatVolumes();
  ASSERT_EQ(Insert(), CKR_OK);
  CScopedLockSlotHelper transaction(slot_);
  CK_SESSION_HANDLE hRO = 0, hRW = 0;
  ASSERT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION, &hRO), CKR_OK);
  ASSERT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &hRW), CKR_OK);
  CK_SESSION_INFO info;
  const auto state = [&](CK_SESSION_HANDLE h) {
    EXPECT_EQ(slot_->GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  };
  EXPECT_EQ(state(hRO), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(state(hRW), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  slot_->SetUserLoggedIn();
  EXPECT_EQ(state(hRO), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(hRW), CKS_RW_USER_FUNCTIONS);
  slot_->SetSOLoggedIn();
  EXPECT_EQ(state(hRW), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE hRefused = 0;
  EXPECT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION, &hRefused), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(slot_->CountROSessions() + slot_->CountRWSessions(), 2u);
  EXPECT_EQ(slot_->CloseSession(hRO), CKR_OK);
  EXPECT_TRUE(slot_->IsSOLoggedIn()) << "another session stays open";
  EXPECT_EQ(slot_->CloseSession(hRW), CKR_OK);
  EXPECT_FALSE(slot_->IsSOLoggedIn()) << "the last session ends the login";
  EXPECT_EQ(slot_->GetSessionInfo(hRW, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SlotTest, APinEventReachesTheOtherProcessesWithTheSlotId) {
  EXPECT_EQ(slot_->NotifyObjectChange(NOTIFY_USER_PIN_LOCKED), CKR_OK);
  ASSERT_TRUE(daemon_->AwaitRequests(NOTIFY_USER_PIN_LOCKED, 1));
  const auto notices = daemon_->RequestsWithCode(NOTIFY_USER_PIN_LOCKED);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ulTarget, IPC_SLOT_MANAGER_ID);
  EXPECT_EQ(notices[0].payload, qvtest::U32(kSlot));
}

}  // namespace
