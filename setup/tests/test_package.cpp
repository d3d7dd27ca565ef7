/*
 * Builds a package directory in a temporary directory for tests. The constructor links in the
 * built qvsetup, writes three configuration files that each hold their own name, and places a
 * logging service script made by the throwaway root. Write adds further files, Run starts the
 * linked qvsetup as a child process, and PackageIni composes install.ini text.
 */
#include "setup/tests/test_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

namespace {

// For "etc/init.d/qvslotd" it makes base/etc and then base/etc/init.d, stopping before the last
// component; mkdir errors such as an existing directory are ignored.
void MakeParents(const std::string& base, const std::string& relative) {
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    mkdir((base + "/" + relative.substr(0, slash)).c_str(), 0755);
}

}  // namespace

TestPackage::TestPackage(ThrowawayRoot& root) {
  symlink(QVSETUP_PATH, Program().c_str());
  for (const char* config : {"debian.cfg", "redhat.cfg", "turbo.cfg"}) Write(config, config);
  MakeParents(Dir(), "etc/init.d/qvslotd");
  root.LoggingScript(dir_.File("etc/init.d/qvslotd"), "exit 0");
}

void TestPackage::Write(const std::string& relative, const std::string& content, mode_t mode) {
  MakeParents(Dir(), relative);
  const std::string path = dir_.File(relative);
  unlink(path.c_str());
  WriteFile(path, content);
  chmod(path.c_str(), mode);
}

ProgramResult TestPackage::Run(const std::vector<std::string>& arguments, const std::string& input,
                               const std::string& directory) const {
  ProgramRequest request;
  request.argv = {Program()};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.input = input;
  request.directory = directory;
  return RunProgram(request);
}

std::string PackageIni(const std::string& guid, const std::string& version, const std::vector<std::string>& files,
                       const std::string& rest) {
  std::string text = "[COMMON]\nPRODUCT_GUID=" + guid + "\nPRODUCT_VERSION=" + version + "\n\n[FILES]\n";
  for (const std::string& file : files) text += file + "\n";
  text += "\n" + rest;
  // The default monitor is added only when rest has no "[MONITOR]" header; with rest "" the text
  // ends with monitor "M", which has one reader "R".
  if (rest.find("[MONITOR]") == std::string::npos) text += "\n[MONITOR]\nM\n\n[M]\nnumber=1\nreader_name1=R\n";
  return text;
}

}  // namespace qvtest
