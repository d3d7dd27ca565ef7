/*
 * Checks every PKCS#11 answer the module gives while an AnswerCheck lives. The constructor
 * installs Observe as the answer observer, and Observe lets through each code listed in the
 * function's row of the code table. For anything else it appends one line to a findings file,
 * tagged with the run, pid and current step. Parent and forked children all append to that same
 * file. The destructor removes the observer and turns each finding into a gtest failure.
 * GeneralErrorAllowed scopes let CKR_GENERAL_ERROR pass while any of them lives.
 */
#include "p11/api/tests/answer_check.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "p11/api/entry_call.h"
#include "p11/api/return_code_names.h"
#include "tests/support/pkcs11_code_table.h"

namespace qvtest {

namespace {

// What the observer needs; a forked child has a copy of its own.
struct CheckState {
  // Guards findings, run and step, which Observe reads from any thread.
  std::mutex mutex;
  std::string findings;  // the file every process appends its findings to
  // The run name given to the constructor, written into every finding.
  std::string run;
  std::string step;
};

// The mutex is held across a fork, so that a child forked while another
// thread writes a finding has it free.
CheckState& State() {
  static CheckState state;
  // Registered once, by the static's first initialisation. The prepare handler locks the mutex,
  // and both the parent and child handlers unlock it afterwards.
  static const int kForkSafe = pthread_atfork([] { state.mutex.lock(); }, [] { state.mutex.unlock(); },
                                              [] { state.mutex.unlock(); });
  (void)kForkSafe;
  return state;
}

// Shared by all threads. While it is above zero, CKR_GENERAL_ERROR from a function whose row lists
// it is not reported.
std::atomic<int>& GeneralErrorsAllowed() {
  static std::atomic<int> allowed{0};
  return allowed;
}

// Formats a code as name plus hex. For example, CKR_ARGUMENTS_BAD gives "CKR_ARGUMENTS_BAD (0x7)",
// and CKR_OK, for which CkrName gives null, gives "CKR_OK (0x0)".
std::string CodeText(CK_RV rv) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
  const char* name = CkrName(rv);
  return std::string(name != nullptr ? name : "CKR_OK") + " (" + hex + ")";
}

// Checks run in order: a missing row, then a code outside the row, then a general error not
// allowed. The first one that matches names the finding.
void Observe(const char* function, CK_RV rv) {
  // The extension table's entries answer the module's own codes.
  if (std::strncmp(function, "C_", 2) != 0) return;
  std::string why;
  if (!HasCodeRow(function)) {
    why = "a function without a row answers ";
  } else if (!IsCodeOfFunction(function, rv)) {
    why = "answers a code outside its row (PKCS#11 v2.11 section " + SectionOfFunction(function) + "): ";
  } else if (rv == CKR_GENERAL_ERROR && GeneralErrorsAllowed().load() == 0) {
    why = "answers that the library broke: ";
  } else {
    return;
  }
  CheckState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string line = std::string(function) + " " + why + CodeText(rv) + "; " + state.run + ", pid " +
                           std::to_string(getpid()) + (state.step.empty() ? "" : ", " + state.step) + "\n";
  // Opened afresh for each finding, with O_APPEND, so that processes holding separate copies of
  // the state still write whole lines to one file. If the open fails, the finding is dropped.
  const int fd = open(state.findings.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

AnswerCheck::AnswerCheck(const std::string& run) {
  CheckState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Set under the lock before the observer is installed, so Observe never sees an empty path
    // from this run.
    state.findings = dir_.File("findings");
    state.run = run;
    state.step.clear();
  }
  SetAnswerObserver(Observe);
}

AnswerCheck::~AnswerCheck() {
  // The observer is removed first. Report then reads the file once no new answer is being
  // observed.
  SetAnswerObserver(nullptr);
  Report();
}

void AnswerCheck::At(const std::string& step) {
  CheckState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.step = step;
}

AnswerCheck::GeneralErrorAllowed::GeneralErrorAllowed() { ++GeneralErrorsAllowed(); }
AnswerCheck::GeneralErrorAllowed::~GeneralErrorAllowed() { --GeneralErrorsAllowed(); }

std::vector<std::string> AnswerCheck::Findings() const {
  std::vector<std::string> findings;
  // Rereads the whole file, splitting it at each newline.
  std::istringstream lines(ReadFile(dir_.File("findings")));
  for (std::string line; std::getline(lines, line);) findings.push_back(line);
  return findings;
}

void AnswerCheck::Report() {
  const std::vector<std::string> findings = Findings();
  // reported_ counts findings already failed, so a second Report adds only the new lines.
  for (; reported_ < findings.size(); ++reported_) ADD_FAILURE() << findings[reported_];
}

}  // namespace qvtest
