// Every answer of the module's C_ functions, in the test process and in the
// children it forks while the check lives, held against the codes PKCS#11
// v2.11 gives the function (tests/support/pkcs11_code_table.h). A code
// outside its function's row is a finding; so is CKR_GENERAL_ERROR, which the
// standard lets any function answer but which says the library broke, unless
// the step broke it on purpose (GeneralErrorAllowed). Each finding names the
// function, the code, how to repeat the run (its seed) and the step.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvtest {

class AnswerCheck {
 public:
  // run: how the run is repeated, "QV_STRESS_SEED=123". One check at a
  // time in a process.
  explicit AnswerCheck(const std::string& run);
  // Stops checking; the findings not reported yet become test failures.
  ~AnswerCheck();
  AnswerCheck(const AnswerCheck&) = delete;
  AnswerCheck& operator=(const AnswerCheck&) = delete;

  // The step this process is at, named in what it finds from now on.
  static void At(const std::string& step);

  // While one lives, CKR_GENERAL_ERROR passes in this process: the step
  // breaks the library on purpose.
  class GeneralErrorAllowed {
   public:
    GeneralErrorAllowed();
    ~GeneralErrorAllowed();
    GeneralErrorAllowed(const GeneralErrorAllowed&) = delete;
    GeneralErrorAllowed& operator=(const GeneralErrorAllowed&) = delete;
  };

  // The findings of every process so far, a line each.
  std::vector<std::string> Findings() const;
  // The findings not reported yet become test failures of the current test.
  void Report();

 private:
  TempDir dir_;
  size_t reported_ = 0;
};

}  // namespace qvtest
