// The answer check the seeded loops run: what the module answers is seen
// through its observer, in the test process and in a child forked from it,
// and a code outside the function's row, a function without a row and
// CKR_GENERAL_ERROR outside a step that allows it become test failures that
// name the function, the code, the run and the step.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/api/entry_call.h"
#include "p11/api/tests/answer_check.h"
#include "tests/support/child_process.h"

namespace {

void Answer(const char* function, CK_RV rv) { AnswerObserverOfCalls().load()(function, rv); }

TEST(AnswerCheck, ReportsEveryCodeOutsideItsRowFromEveryProcessWithItsRunAndStep) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    qvtest::AnswerCheck check("QV_TEST_SEED=7");
    qvtest::AnswerCheck::At("step 1");
    Answer("C_Sign", CKR_OK);
    Answer("C_Sign", CKR_DATA_INVALID);
    Answer("C_Sign", CKR_DEVICE_REMOVED);             // every function taking a session
    Answer("C_CloseAllSessions", CKR_TOKEN_NOT_PRESENT);  // every function using a token
    Answer("C_Initialize", CKR_DEVICE_ERROR);         // an added code
    Answer("C_Sign", CKR_SIGNATURE_INVALID);
    Answer("C_GetSlotList", CKR_SESSION_HANDLE_INVALID);
    qvtest::AnswerCheck::At("step 2");
    Answer("C_FindObjects", CKR_TOKEN_NOT_RECOGNIZED);
    Answer("C_Login", CKR_GENERAL_ERROR);
    {
      const qvtest::AnswerCheck::GeneralErrorAllowed broken;
      Answer("C_Login", CKR_GENERAL_ERROR);
    }
    Answer("C_NoSuchFunction", CKR_OK);
    qvtest::ChildProcess child([] {
      qvtest::AnswerCheck::At("in the child");
      Answer("C_VerifyFinal", CKR_MECHANISM_INVALID);
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(check.Findings().size(), 6u);
  }
  const std::vector<std::string> expected = {
      "C_Sign answers a code outside its row (PKCS#11 v2.11 section 11.11): CKR_SIGNATURE_INVALID (0xC0); "
      "QV_TEST_SEED=7",
      "C_GetSlotList answers a code outside its row (PKCS#11 v2.11 section 11.5): CKR_SESSION_HANDLE_INVALID (0xB3)",
      "C_FindObjects answers a code outside its row (PKCS#11 v2.11 section 11.7): CKR_TOKEN_NOT_RECOGNIZED (0xE1)",
      "C_Login answers that the library broke: CKR_GENERAL_ERROR (0x5)",
      "C_NoSuchFunction a function without a row answers CKR_OK (0x0)",
      "C_VerifyFinal answers a code outside its row (PKCS#11 v2.11 section 11.12): CKR_MECHANISM_INVALID (0x70)",
  };
  const char* const steps[] = {"step 1", "step 1", "step 2", "step 2", "step 2", "in the child"};
  ASSERT_EQ(failures.size(), static_cast<int>(expected.size()));
  for (int i = 0; i < failures.size(); ++i) {
    const std::string message = failures.GetTestPartResult(i).message();
    EXPECT_NE(message.find(expected[static_cast<size_t>(i)]), std::string::npos) << message;
    EXPECT_NE(message.find(steps[i]), std::string::npos) << message;
  }
  EXPECT_EQ(AnswerObserverOfCalls().load(), nullptr) << "the check ended";
}

}  // namespace
