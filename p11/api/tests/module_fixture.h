// The module in the test process against the real lower half: qvslotd with
// the token driver and the KX31 slot-monitor plug-in over virtual tokens,
// and other module processes played by forked children that use a token
// access object of their own.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "p11/api/tests/answer_check.h"
#include "p11/client/tests/test_slot.h"
#include "p11/token/crypt_token.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/token_stack.h"

class ModuleTest : public qvtest::IsolatedTest {
 protected:
  static constexpr CK_SLOT_ID kSlot0 = qvtest::TokenStack::kSlot0;  // reader "KX 0"
  static constexpr CK_SLOT_ID kSlot1 = kSlot0 + 1;                  // reader "KX 1"
  const std::string kUserPin = "4711-user";
  const std::string kSOPin = "so-secret-1";

  // C_Finalize when the test left the module initialised; what the answer
  // check found is reported.
  void TearDown() override;

  // From now on every answer of a C_ function, in this process and the
  // children it forks, is held against its function's codes
  // (answer_check.h); run says how the run is repeated (by default, the
  // test's name).
  void CheckAnswers(const std::string& run = "");

  // A factory-fresh token in the first reader (no storage yet), then the
  // daemon; false when the daemon does not see it.
  bool StartWithToken(const std::string& name = "first");
  // A token as C_InitToken leaves it, with this label.
  bool StartWithInitialisedToken(const std::string& label);
  // C_Initialize with no arguments, asserted.
  void Initialize();

  // Runs work in another process with a token access object attached to
  // the first reader's token, as another module process has one; the
  // work's result is the exit status (0 for success).
  int InOtherProcess(const std::function<int(CTestSlot&, CCryptToken&)>& work);
  // Another module process that takes the first reader's slot transaction,
  // releases held once it holds it, and lets go when release is released;
  // its exit status is 0 when it was released in time.
  static std::unique_ptr<qvtest::ChildProcess> HoldTransactionInOtherProcess(qvtest::ProcessLatch& held,
                                                                            qvtest::ProcessLatch& release);
  // The token work another process does for C_InitToken, with this label.
  static int InitialiseToken(CTestSlot& slot, CCryptToken& token, const std::string& soPin,
                             const std::string& label);

  // A call that may block, on a thread of its own.
  template <typename Call>
  static auto Async(Call call) {
    return std::async(std::launch::async, call);
  }
  // Whether an asynchronous call came back within the wait deadline.
  template <typename Result>
  static bool Returns(std::future<Result>& call) {
    return call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // The slot event of one slot, awaited.
  static CK_RV WaitForEvent(CK_SLOT_ID* pSlot);

  qvtest::TokenStack stack_;
  bool bInitialized_ = false;
  std::unique_ptr<qvtest::AnswerCheck> answers_;
};

// A label as the token stores it: blank padded to 32 bytes.
std::string PaddedLabel(const std::string& label);
