// The extension table over the daemon played by the test, for what the real
// lower half never answers: a driver that takes extra commands or formats
// the private area, and an idle timeout the token will not store. Also what
// the table refuses before it sends anything.
#include <gtest/gtest.h>


#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/client/command_request.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/data_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "qvp11/extension_interface.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = ScriptedTokenDaemon::Answer;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";
const std::string kSOPin = "87654321";

CK_UTF8CHAR_PTR P(const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); }

class ScriptedExtension : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, kSOPin);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_EQ(E_GetAuxFunctionList(&aux_), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    daemon_->ForgetRequests();
  }
  void TearDown() override {
    C_Finalize(nullptr);
    daemon_.reset();
  }

  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const auto& request : daemon_->Requests()) codes.push_back(request.ulCode);
    return codes;
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  AUX_FUNCTION_LIST* aux_ = nullptr;
};

// The code and data reach the driver behind the PKI application's selection;
// the reply follows the two-call length rule, and a failure is the daemon's
// code as it came.
TEST_F(ScriptedExtension, AnExtraCommandTheDriverTakesAnswersWithItsReply) {
  Bytes seen;
  uint32_t ulAnswer = CMDR_OK;
  daemon_->On(CMD_EXTRA_COMMAND, [&](const Bytes& payload) {
    seen = payload;
    return Answer{ulAnswer, ulAnswer == CMDR_OK ? Bytes{0xA1, 0xB2, 0xC3} : Bytes{}};
  });
  CK_BYTE data[] = {1, 2, 3, 4};
  CK_ULONG length = 0;
  ASSERT_EQ(aux_->E_ExtraCommand(kSlot, 0x5A5A0001, data, sizeof data, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(seen, qvtest::Request(EXTRA_CMD_REQUEST{0x5A5A0001, 4}, Bytes{1, 2, 3, 4}));
  const std::vector<uint32_t> codes = Codes();
  const auto select = std::find(codes.begin(), codes.end(), CMD_CHANGE_TO_PKI_APP);
  EXPECT_LT(select - codes.begin(), std::find(codes.begin(), codes.end(), CMD_EXTRA_COMMAND) - codes.begin())
      << "the PKI application is selected first";

  Bytes reply(3);
  ASSERT_EQ(aux_->E_ExtraCommand(kSlot, 0x5A5A0001, data, sizeof data, reply.data(), &length), CKR_OK);
  EXPECT_EQ(reply, (Bytes{0xA1, 0xB2, 0xC3}));
  length = 2;
  EXPECT_EQ(aux_->E_ExtraCommand(kSlot, 0x5A5A0001, data, sizeof data, reply.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 3u);

  ulAnswer = CMDR_TOKEN_NOT_RECOGNIZED;
  EXPECT_EQ(aux_->E_ExtraCommand(kSlot, 7, nullptr, 0, reply.data(), &length), CK_RV{CMDR_TOKEN_NOT_RECOGNIZED})
      << "not mapped to a PKCS#11 code";
}

// No success reported and no notification sent for a timeout the token did
// not store (its write failed at the card: a device error); a later write
// that works is announced.
TEST_F(ScriptedExtension, AnIdleTimeoutTheTokenDoesNotStoreIsAFailureAndStaysUnannounced) {
  const auto failWrite = [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; };
  daemon_->On(CMD_WRITE, failWrite);
  daemon_->On(CMD_WRITE_CACHE, failWrite);
  EXPECT_EQ(aux_->E_SetIdleTimeout(kSlot, 9), CKR_DEVICE_ERROR);
  daemon_->On(CMD_WRITE, nullptr);
  daemon_->On(CMD_WRITE_CACHE, nullptr);
  ASSERT_EQ(aux_->E_SetIdleTimeout(kSlot, 9), CKR_OK);
  ASSERT_TRUE(daemon_->AwaitRequests(NOTIFY_IDLE_TIMEOUT_CHANGED, 1));
  EXPECT_EQ(daemon_->RequestsWithCode(NOTIFY_IDLE_TIMEOUT_CHANGED).size(), 1u);
  CK_BYTE minutes = 0;
  ASSERT_EQ(aux_->E_GetIdleTimeout(kSlot, &minutes), CKR_OK);
  EXPECT_EQ(minutes, 9);
}

// Missing buffers and names, and blocks or names no request or record can
// carry, are refused before the slot is even locked; a missing private-area
// record before the slot is looked up.
TEST_F(ScriptedExtension, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  CK_BYTE buffer[16] = {};
  CK_ULONG length = sizeof buffer;
  const CK_ULONG kTooLong = CCommandRequest::MAX_SIZE - sizeof(EXTRA_CMD_REQUEST) + 1;
  const std::string tooLongName(261, 'n');
  INIT_TOKEN_PRI_PARAM longTokenName{};
  longTokenName.pTokenName = buffer;
  longTokenName.ulTokenNameLen = 33;
  INIT_TOKEN_PRI_PARAM hugeBlocks{};
  hugeBlocks.pSOPin = hugeBlocks.pUserPin = hugeBlocks.pLabel = buffer;
  hugeBlocks.ulSOPinLen = hugeBlocks.ulUserPinLen = hugeBlocks.ulLabelLen = 0xFFFFFFFF;
  const std::vector<std::pair<const char*, CK_RV>> calls = {
      {"direct, no command", aux_->E_DirectCommand(kSlot, nullptr, 5, buffer, &length)},
      {"direct, too long", aux_->E_DirectCommand(kSlot, buffer, kTooLong, buffer, &length)},
      {"direct, wrapping length", aux_->E_DirectCommand(kSlot, buffer, ~CK_ULONG{0} - 3, buffer, &length)},
      {"extra, no data", aux_->E_ExtraCommand(kSlot, 1, nullptr, 1, buffer, &length)},
      {"extra, too long", aux_->E_ExtraCommand(kSlot, 1, buffer, kTooLong, buffer, &length)},
      {"extra, code past 32 bits", aux_->E_ExtraCommand(kSlot, CK_ULONG{1} << 32, buffer, 1, buffer, &length)},
      {"label", aux_->E_SetTokenLabel(kSlot, 0, 0, 0, nullptr)},
      {"PIN information", aux_->E_GetPinInfo(kSlot, nullptr)},
      {"token identity", aux_->E_GetTokenIdInfo(kSlot, buffer, nullptr, buffer, &length)},
      {"idle timeout", aux_->E_GetIdleTimeout(kSlot, nullptr)},
      {"listing, no length", aux_->E_ListContainers(kSlot, buffer, nullptr)},
      {"new container, no name", aux_->E_CreateContainer(kSlot, nullptr)},
      {"new container, empty name", aux_->E_CreateContainer(kSlot, "")},
      {"new container, name too long", aux_->E_CreateContainer(kSlot, tooLongName.c_str())},
      {"deleted container, no name", aux_->E_DeleteContainer(kSlot, nullptr)},
      {"deleted container, name too long", aux_->E_DeleteContainer(kSlot, tooLongName.c_str())},
      {"private area, no record", aux_->E_InitTokenPrivate(kSlot, nullptr)},
      {"private area, no record, unknown slot", aux_->E_InitTokenPrivate(0x1234, nullptr)},
      {"private area, token name too long", aux_->E_InitTokenPrivate(kSlot, &longTokenName)},
      {"private area, blocks past the message limit", aux_->E_InitTokenPrivate(kSlot, &hugeBlocks)},
  };
  for (const auto& [name, rv] : calls) EXPECT_EQ(rv, CKR_ARGUMENTS_BAD) << name;
  EXPECT_TRUE(daemon_->Requests().empty());
  INIT_TOKEN_PRI_PARAM param{};
  EXPECT_EQ(aux_->E_InitTokenPrivate(0x1234, &param), CKR_SLOT_ID_INVALID);
}

// A driver that formats the private area: the request reaches it for the
// slot, and afterwards this process holds nothing of the old contents (its
// sessions, objects and login are gone, the fresh storage attached) and the
// other processes are told the token was initialised.
TEST_F(ScriptedExtension, AFormattedPrivateAreaDropsWhatTheProcessHeldAndIsAnnounced) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot);
  {
    CScopedLockSlotHelper transaction(slot);
    auto object = std::make_unique<CDataObject>();
    object->SetToken(slot->GetObjectStorage());
    ASSERT_TRUE(object->InitObject());
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    ASSERT_EQ(slot->AddObjToCache(std::move(object), &hObject), CKR_OK);
  }
  Bytes seen;
  daemon_->On(CMD_INIT_TOKEN_PRI, [&seen](const Bytes& payload) {
    seen = payload;
    return Answer{CMDR_OK, {}};
  });
  daemon_->ForgetRequests();
  INIT_TOKEN_PRI_PARAM param{};
  param.ucMode = 2;
  param.pSOPin = reinterpret_cast<const uint8_t*>(kSOPin.data());
  param.ulSOPinLen = static_cast<uint32_t>(kSOPin.size());
  param.pUserPin = reinterpret_cast<const uint8_t*>(kUserPin.data());
  param.ulUserPinLen = static_cast<uint32_t>(kUserPin.size());
  ASSERT_EQ(aux_->E_InitTokenPrivate(kSlot, &param), CKR_OK);

  const auto requests = daemon_->RequestsWithCode(CMD_INIT_TOKEN_PRI);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ulTarget, ScriptedTokenDaemon::kSlotId);
  EXPECT_EQ(seen.size(), sizeof(INIT_TOKEN_PRI_REQUEST) + kSOPin.size() + kUserPin.size());
  const std::vector<uint32_t> codes = Codes();
  EXPECT_LT(std::find(codes.begin(), codes.end(), CMD_INIT_TOKEN_PRI) - codes.begin(),
            std::find(codes.begin(), codes.end(), CMD_LOCK_TOKEN) - codes.begin())
      << "the format is not sent under this process's token lock";
  ASSERT_TRUE(daemon_->AwaitRequests(NOTIFY_TOKEN_INITIALIZED, 1)) << "the other processes are told";

  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_SESSION_HANDLE_INVALID);
  CScopedLockSlotHelper transaction(slot);
  EXPECT_EQ(slot->Objects().Size(), 0u);
  EXPECT_FALSE(slot->IsUserLoggedIn());
  ASSERT_NE(slot->GetTokenPtr(), nullptr);
  EXPECT_NE(slot->GetTokenPtr()->GetPublicVolume(), nullptr) << "the fresh storage is attached";
}

}  // namespace
