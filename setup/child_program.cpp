/*
 * Starts a program by its path with posix_spawn and waits for it to end. ChildEnvironment builds
 * the environment from a fixed PATH plus the listed overrides that the installer has.
 * RunChildProgram turns the argument and environment texts into null-terminated pointer arrays for
 * the spawn.
 */
#include "setup/child_program.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace {

const char* const kPassedOverrides[] = {"QVSLOTD_PIDFILE", "QV_IPC_DIR", "QV_IPC_NAMESPACE", "QV_LOG_FILE"};

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : kPassedOverrides) {
    // secure_getenv gives null in secure-execution mode, so the overrides are passed only outside
    // it.
    const char* value = secure_getenv(name);
    if (value != nullptr) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

}  // namespace

int RunChildProgram(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<std::string> argumentTexts = {path};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts = ChildEnvironment();
  std::vector<char*> argv;
  // The pointers point into argumentTexts, which lives until the wait ends; argv[0] is the path
  // itself.
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // Flushed so that the installer's buffered output comes before the child's.
  fflush(stdout);
  pid_t child = -1;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A wait cut short by a signal is retried; any other error gives -1.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
