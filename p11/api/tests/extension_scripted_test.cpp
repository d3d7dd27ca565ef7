// The extension table over the daemon played by the test, for what the real
// lower half never answers: a driver that takes extra commands, and an idle
// timeout the token will not store. Also what the table refuses before it
// sends anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "extension_interface.h"
#include "ipc_codes.h"
#include "p11/client/command_request.h"
#include "p11/client/fat8_file_system.h"
#include "p11/client/tests/memory_token.h"
#include "p11/client/tests/scripted_token_daemon.h"
#include "slot_requests.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = ScriptedTokenDaemon::Answer;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;

class ScriptedExtension : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    mkdir(root_.File("conf").c_str(), 0700);
    qvtest::WriteFile(root_.File("conf/msglog.cfg"), "LOG_TO_FILE\nP11_OUT=error\nP11_IN=error\n");
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    daemon_->On(CMD_REGISTER_CLIENT, [](const Bytes&) { return Answer{CMDR_OK, {}}; });
    CMemoryRealFile pub(daemon_->Token(), REAL_FILE_PUBLIC);
    CMemoryRealFile pri(daemon_->Token(), REAL_FILE_PRIVATE);
    CFAT8FileSystem fs;
    ASSERT_NE(fs.FormatVolume(&pub), nullptr);
    ASSERT_NE(fs.FormatVolume(&pri), nullptr);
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
// not store; a later write that works is announced.
TEST_F(ScriptedExtension, AnIdleTimeoutTheTokenDoesNotStoreIsAFailureAndStaysUnannounced) {
  const auto failWrite = [](const Bytes&) { return Answer{CMDR_FUNCTION_FAILED, {}}; };
  daemon_->On(CMD_WRITE, failWrite);
  daemon_->On(CMD_WRITE_CACHE, failWrite);
  EXPECT_EQ(aux_->E_SetIdleTimeout(kSlot, 9), CKR_FUNCTION_FAILED);
  daemon_->On(CMD_WRITE, nullptr);
  daemon_->On(CMD_WRITE_CACHE, nullptr);
  ASSERT_EQ(aux_->E_SetIdleTimeout(kSlot, 9), CKR_OK);
  ASSERT_TRUE(daemon_->AwaitRequests(NOTIFY_IDLE_TIMEOUT_CHANGED, 1));
  EXPECT_EQ(daemon_->RequestsWithCode(NOTIFY_IDLE_TIMEOUT_CHANGED).size(), 1u);
  CK_BYTE minutes = 0;
  ASSERT_EQ(aux_->E_GetIdleTimeout(kSlot, &minutes), CKR_OK);
  EXPECT_EQ(minutes, 9);
}

// Missing buffers and blocks no request can carry are refused before the
// slot is even locked.
TEST_F(ScriptedExtension, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  CK_BYTE buffer[16] = {};
  CK_ULONG length = sizeof buffer;
  const CK_ULONG kTooLong = CCommandRequest::MAX_SIZE - sizeof(EXTRA_CMD_REQUEST) + 1;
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
  };
  for (const auto& [name, rv] : calls) EXPECT_EQ(rv, CKR_ARGUMENTS_BAD) << name;
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
