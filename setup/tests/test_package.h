#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "setup/tests/program_run.h"
#include "setup/tests/throwaway_root.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// A package directory made by a test: the built qvsetup (linked in), the
// three daemon configurations (each holding its own name), a service script
// "etc/init.d/qvslotd" that logs its calls to the root's tool log, and what
// the test writes.
class TestPackage {
 public:
  explicit TestPackage(ThrowawayRoot& root);

  const std::string& Dir() const { return dir_.Path(); }
  std::string Program() const { return dir_.File("qvsetup"); }
  // Writes a file of the package, creating its directories.
  void Write(const std::string& relative, const std::string& content, mode_t mode = 0644);
  void SetIni(const std::string& text) { Write("install.ini", text); }

  // Runs the package's qvsetup with these arguments, from the root directory.
  ProgramResult Run(const std::vector<std::string>& arguments = {}, const std::string& input = "",
                    const std::string& directory = "/") const;

 private:
  TempDir dir_;
};

// An "install.ini": [COMMON] with the GUID and version, [FILES] with the
// given "path=version" lines, then `rest`; unless rest has a [MONITOR]
// section, a monitor "M" with one reader follows.
std::string PackageIni(const std::string& guid, const std::string& version, const std::vector<std::string>& files,
                       const std::string& rest = "");

}  // namespace qvtest
