/*
 * Inspects processes and threads through /proc and polls conditions for tests. Thread states come
 * from the letter after the command name in a task's stat line. Open files are matched by
 * comparing the device and inode of each /proc/PID/fd link with the named file. WaitUntil
 * re-checks a condition every millisecond until it holds or the deadline passes.
 */
#include "tests/support/thread_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>

namespace qvtest {

// The raw syscall returns the kernel thread id, which differs from getpid() in every thread except
// the main one.
pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

// The state letter of a task's stat line (0 when it cannot be read): it
// follows the command name, which is in parentheses.
char TaskState(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  // The command name may itself contain ')' and spaces, so the last ')' is used. In "12 (a) b) S
  // 1", the state 'S' is two characters after it. An unreadable file gives an empty line and
  // returns 0.
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

}  // namespace

std::vector<pid_t> ProcessesHoldingOpen(const std::string& path) {
  std::vector<pid_t> holders;
  struct stat file;
  // stat follows links, so comparing device and inode matches the file under any name it is open
  // by.
  if (stat(path.c_str(), &file) != 0) return holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  while (const dirent* process = readdir(proc)) {
    // Non-numeric entries such as "self" parse as 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
    if (pid <= 0) continue;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    // The fd directory of a process that has exited, or that may not be read, is skipped.
    if (fds == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(fds)) {
      struct stat opened;
      // stat on /proc/PID/fd/N follows the link to the open file itself.
      holds = fd->d_name[0] != '.' && stat((fdDir + "/" + fd->d_name).c_str(), &opened) == 0 &&
              opened.st_dev == file.st_dev && opened.st_ino == file.st_ino;
      if (holds) break;
    }
    closedir(fds);
    if (holds) holders.push_back(pid);
  }
  closedir(proc);
  return holders;
}

// Only threads of the calling process are listed under /proc/self/task. A tid from elsewhere finds
// no file, gives state 0, and returns false.
bool IsThreadSleeping(pid_t tid) { return TaskState("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S'; }

bool IsProcessStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool stopped = true;
  int seen = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ++seen;
    // A thread in any state other than 'T', including an unreadable one, makes the result false.
    stopped = stopped && TaskState(tasks + "/" + entry->d_name + "/stat") == 'T';
  }
  closedir(dir);
  // seen != 0 keeps an empty or vanished task list from counting as stopped.
  return stopped && seen != 0;
}

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "still not so after " << timeout.count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qvtest
