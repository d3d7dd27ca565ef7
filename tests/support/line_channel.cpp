/*
 * Carries newline-ended text between the test and a forked child over two pipes, one per
 * direction. Each reader keeps bytes past the first newline in its own pending buffer for the next
 * read. Ask pairs each command with one answer, and after a time-out it remembers the command in
 * late_ so the stale answer is drained before anything new is sent. The child side reads with no
 * deadline.
 */
#include "tests/support/line_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/deadline.h"

namespace qvtest {

using std::chrono::milliseconds;

LineChannel::LineChannel() {
  // On failure the read ends are set to -1, so every ReadLine on them returns false at once.
  if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(toTest_, O_CLOEXEC) != 0) toChild_[0] = toTest_[0] = -1;
}

LineChannel::~LineChannel() {
  for (int fd : {toChild_[0], toChild_[1], toTest_[0], toTest_[1]})
    if (fd >= 0) close(fd);
}

namespace {

std::string Seconds(milliseconds wait) { return std::to_string(wait.count() / 1000) + " s"; }

}  // namespace

std::string LineChannel::Ask(const std::string& command) {
  std::string line;
  if (!late_.empty()) {
    // The late answer lands in line and is discarded, since the next ReadLine overwrites it.
    if (!ReadLine(toTest_[0], testPending_, kWorkDeadline, &line))
      return "no answer to '" + command + "': not sent, the answer to the earlier '" + late_ +
             "' has not come within " + Seconds(kWorkDeadline) + " either";
    late_.clear();
  }
  if (!Send(command)) return "no answer to '" + command + "': it could not be sent";
  if (ReadLine(toTest_[0], testPending_, kWorkDeadline, &line)) return line;
  late_ = command;
  return "no answer to '" + command + "' within " + Seconds(kWorkDeadline);
}

bool LineChannel::Send(const std::string& command) { return WriteLine(toChild_[1], command); }

std::string LineChannel::Await() {
  std::string answer;
  return ReadLine(toTest_[0], testPending_, kWorkDeadline, &answer) ? answer
                                                                    : "no answer within " + Seconds(kWorkDeadline);
}

std::string LineChannel::Next() {
  std::string command;
  // A negative deadline makes ReadLine poll with no time-out.
  return ReadLine(toChild_[0], childPending_, milliseconds(-1), &command) ? command : "";
}

void LineChannel::Answer(const std::string& line) { WriteLine(toTest_[1], line); }

bool LineChannel::WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as failure and is not resumed.
  return fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool LineChannel::ReadLine(int fd, std::string& pending, milliseconds deadline, std::string* pLine) {
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  // The fd is read only while pending holds no newline, so a line buffered by an earlier read is
  // returned without waiting.
  for (size_t end; (end = pending.find('\n')) == std::string::npos;) {
    int timeout = -1;
    if (deadline.count() >= 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    pollfd entry = {fd, POLLIN, 0};
    if (fd < 0 || poll(&entry, 1, timeout) <= 0) return false;
    char chunk[256];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // Zero (end of file) or an error ends the read.
    if (got <= 0) return false;
    pending.append(chunk, static_cast<size_t>(got));
  }
  const size_t end = pending.find('\n');
  *pLine = pending.substr(0, end);
  // Example: pending "ok\nnext" yields "ok" and keeps "next" for the next call.
  pending.erase(0, end + 1);
  return true;
}

}  // namespace qvtest
