/*
 * Gives the module tests a running daemon over a virtual token, and lets them act as other module
 * processes by forking children. StartWithToken creates the token and starts the stack.
 * StartWithInitialisedToken then initialises that token from a forked child through
 * InitialiseToken, before the test process calls C_Initialize. Initialize records that the module
 * is up so that TearDown finalizes it, and CheckAnswers installs the checker whose findings
 * TearDown reports.
 */
#include "p11/api/tests/module_fixture.h"

#include <cstring>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/token/tests/token_bracket.h"
#include "tests/support/child_process.h"

// Shorter labels are blank filled and longer ones are cut, so the result is always exactly 32
// bytes; "abc" gives abc followed by 29 blanks.
std::string PaddedLabel(const std::string& label) {
  std::string padded = label;
  padded.resize(32, ' ');
  return padded;
}

// C_Finalize runs before the report, so its own answer is already held when the check reports.
void ModuleTest::TearDown() {
  if (bInitialized_) C_Finalize(nullptr);
  if (answers_ != nullptr) answers_->Report();
}

// An empty run takes the name Suite.Test of the test now running.
void ModuleTest::CheckAnswers(const std::string& run) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  answers_ = std::make_unique<qvtest::AnswerCheck>(
      !run.empty() ? run : std::string(test->test_suite_name()) + "." + test->name());
}

bool ModuleTest::StartWithToken(const std::string& name) {
  stack_.CreateToken(name, kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 8});
  return stack_.Start() && stack_.WaitForToken(kSlot0, true);
}

bool ModuleTest::StartWithInitialisedToken(const std::string& label) {
  if (!StartWithToken()) return false;
  const std::string soPin = kSOPin;
  return InOtherProcess([&](CTestSlot& slot, CCryptToken& token) {
           return InitialiseToken(slot, token, soPin, label);
         }) == 0;
}

void ModuleTest::Initialize() {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  bInitialized_ = true;
}

// Exit status 100 means the child could not reach the daemon, and 101 that the token could not be
// attached; a token that is not yet recognised still counts, as a factory-fresh one is.
int ModuleTest::InOtherProcess(const std::function<int(CTestSlot&, CCryptToken&)>& work) {
  qvtest::ChildProcess child([&work] {
    IpcClient* client = IpcClient::GetInstance();
    if (client->SetServerName(IPC_SERVER_NAME) != 0 || client->Start() != 0) return 100;
    CTestSlot slot(kSlot0);
    CCryptToken token(&slot, &slot);
    const CK_RV attached = AttachToken(&slot, &token);
    if (attached != CKR_OK && attached != CKR_TOKEN_NOT_RECOGNIZED) return 101;
    const int result = work(slot, token);
    client->Stop();
    return result;
  });
  return child.Wait();
}

std::unique_ptr<qvtest::ChildProcess> ModuleTest::HoldTransactionInOtherProcess(qvtest::ProcessLatch& held,
                                                                                qvtest::ProcessLatch& release) {
  return std::make_unique<qvtest::ChildProcess>([&held, &release] {
    qvCCommander channel;
    // The child holds the transaction between Begin and End, so held is released only while the
    // transaction is taken; a failed wait on release gives exit status 1.
    channel.BeginCmdTransaction(kSlot0);
    held.Release();
    const bool bReleased = release.Await();
    channel.EndCmdTransaction();
    return bReleased ? 0 : 1;
  });
}

// Returns 0 on success, 1 when the token cannot be locked, and 2 when initialisation or the label
// fails; the token is unlocked either way, inside the slot transaction.
int ModuleTest::InitialiseToken(CTestSlot& slot, CCryptToken& token, const std::string& soPin,
                                const std::string& label) {
  CK_UTF8CHAR padded[32];
  std::memcpy(padded, PaddedLabel(label).data(), sizeof padded);
  const auto* pin = reinterpret_cast<const uint8_t*>(soPin.data());
  CScopedLockSlotHelper transaction(&slot);
  if (token.LockToken() != CKR_OK) return 1;
  CK_RV rv = token.InitToken(pin, soPin.size());
  if (rv == CKR_OK) rv = token.SetTokenLabel(padded);
  token.UnlockToken();
  return rv == CKR_OK ? 0 : 2;
}

CK_RV ModuleTest::WaitForEvent(CK_SLOT_ID* pSlot) { return C_WaitForSlotEvent(0, pSlot, nullptr); }
