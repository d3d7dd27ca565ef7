/*
 * Runs a test's program as a child process, with standard input from a temporary file and standard
 * output and error captured together in another, and waits for it under a deadline. EnvironmentFor
 * merges the test process's environment with the request's overrides. RunProgram builds the argv
 * and envp arrays before fork, so the child only switches user, redirects and calls execve, and
 * the parent polls for exit and kills the child if it overruns.
 */
#include "setup/tests/program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/deadline.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qvtest {

namespace {

// Keeps each inherited variable the request does not name, then appends the request's non-empty
// values; an empty value therefore removes the variable. Inherited PATH=/bin with {PATH, ""} gives
// no PATH at all.
std::vector<std::string> EnvironmentFor(const ProgramRequest& request) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names are compared exactly; an inherited entry without '=' uses its whole text as the name.
    for (const auto& variable : request.environment) replaced = replaced || variable.first == name;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [name, value] : request.environment) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  return environment;
}

}  // namespace

ProgramResult RunProgram(const ProgramRequest& request) {
  ProgramResult result;
  TempDir files;
  const std::string input = files.File("input");
  const std::string output = files.File("output");
  WriteFile(input, request.input);
  // Everything the child needs is made before the fork.
  std::vector<std::string> arguments = request.argv;
  std::vector<std::string> environment = EnvironmentFor(request);
  std::vector<char*> argv;
  // These pointers point into the strings of arguments and environment, which must stay alive and
  // unresized until execve.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at exec; the dup2 copies onto 0, 1 and 2 do not carry the
  // flag, so the program keeps only those.
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || argv[0] == nullptr) {
    ADD_FAILURE() << "cannot prepare the run of a program";
    return result;
  }

  const pid_t child = fork();
  if (child == 0) {
    umask(request.umask);
    if (chdir(request.directory.c_str()) != 0) _exit(126);
    // Supplementary groups and the gid must change before the uid, since they can no longer be
    // changed once root is dropped. 126 marks a failed setup and 127 a failed exec.
    if (request.user != 0 && (setgroups(0, nullptr) != 0 || setresgid(request.user, request.user, request.user) != 0 ||
                              setresuid(request.user, request.user, request.user) != 0))
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies, so only the child holds the files.
  close(in);
  close(out);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  int status = 0;
  // Polls every 2 ms without blocking; past the deadline the child is killed and then reaped, so
  // no zombie is left.
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << request.argv[0] << " still running after " << kWaitDeadline.count() << " ms: killed";
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A signalled child reports 128 plus the signal number, so a kill at the deadline gives 137
  // (SIGKILL is 9).
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = ReadFile(output);
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& directory) {
  ProgramRequest request;
  request.argv = argv;
  request.directory = directory;
  return RunProgram(request);
}

}  // namespace qvtest
