#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// How a test starts a program (the installer, a service script) and what it
// gets back.
struct ProgramRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string directory = "/";    // working directory
  std::string input;              // standard input (then end of file)
  mode_t umask = 022;
  uid_t user = 0;  // a user other than root runs with that uid and gid
  // Variables set (or, with an empty value, removed) for the program only;
  // every other variable comes from the test process.
  std::vector<std::pair<std::string, std::string>> environment;
};

struct ProgramResult {
  int status = -1;     // exit status, 128 + signal, or -1 when not started
  std::string output;  // standard output and error, interleaved
};

// Runs the program to its end, at most kWaitDeadline (then it is killed and
// the test fails). Made on the thread that runs the test.
ProgramResult RunProgram(const ProgramRequest& request);
// The program with these arguments, from the directory, with the test's
// environment.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& directory = "/");

}  // namespace qvtest
