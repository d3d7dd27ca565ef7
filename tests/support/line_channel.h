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

  // In the test: the child's answer to a command, or "no answer" when none
  // came within the work deadline.
  std::string Ask(const std::string& command) { return Send(command) ? Await() : "no answer"; }
  bool Send(const std::string& command);
  // In the test: the child's next line.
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
  std::string childPending_;
};

}  // namespace qvtest
