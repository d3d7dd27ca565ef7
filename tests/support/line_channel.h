// Lines between the test and one forked child, over two pipes made before
// the fork: the test sends a command and reads the child's answer, the
// child reads the next command and answers it. A module process the test
// drives this way runs the module in the child alone, so the test process
// stays free of the module's threads and forks more children as it likes.
#pragma once

#include <chrono>
#include <string>

namespace qvtest {

class LineChannel {
 public:
  LineChannel();
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // In the test: the child's answer to a command, or, when none came within
  // the work deadline, "no answer to 'COMMAND' within N s". The answers stay
  // in step with the commands: the late answer of a command that went
  // unanswered is awaited (within the deadline again) and set aside before
  // the next command goes, never taken for that command's answer; while it
  // does not come, the next command is not sent and its answer says so.
  std::string Ask(const std::string& command);
  bool Send(const std::string& command);
  // In the test: the child's next line, or "no answer within N s".
  std::string Await();
  // In the child: the next command ("" once the test is gone), and its answer.
  std::string Next();
  void Answer(const std::string& line);

 private:
  static bool WriteLine(int fd, const std::string& line);
  static bool ReadLine(int fd, std::string& pending, std::chrono::milliseconds deadline, std::string* pLine);

  int toChild_[2] = {-1, -1};
  int toTest_[2] = {-1, -1};
  std::string testPending_;
  std::string late_;  // the command whose answer is late, "" when none
  std::string childPending_;
};

}  // namespace qvtest
