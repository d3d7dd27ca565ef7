// The installer's command line and package description, in process: which
// mode and product a command line gives, and what "install.ini" must hold.
#include "setup/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "setup/install_paths.h"
#include "setup/install_state.h"
#include "setup/monitor_config.h"
#include "setup/setup_globals.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::TempDir;
using qvtest::WriteFile;

// Two [COMMON] values and two [FILES] entries, the smallest counts CheckIniFile accepts.
const char kPackageIni[] = "[COMMON]\nPRODUCT_GUID=ini-guid\nPRODUCT_VERSION=1.0\n[FILES]\na=1\nb=1\n";
// CIniFile stops at a line that begins with a TAB: the file does not load.
const char kBrokenIni[] = "[COMMON]\nPRODUCT_GUID=ini-guid\n\tPRODUCT_VERSION=1.0\n";

// Fixture for the command-line tests: a temporary tree with fixed directories, plus the working
// directory to restore.
class InstallerCommandLine : public ::testing::Test {
 protected:
  // The three directories serve as program and working directories: abc-123 holds a '-' and so can
  // stand for a product GUID, while plain holds none.
  InstallerCommandLine() {
    for (const char* dir : {"pkg", "abc-123", "plain"}) mkdir(tree_.File(dir).c_str(), 0755);
    char cwd[4096];
    // The working directory is saved because cases chdir into the tree.
    if (getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
  }
  ~InstallerCommandLine() override {
    // Going back before tree_ is destroyed keeps later tests out of the removed tree, and the
    // reset keeps one test's globals from reaching the next.
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
    ResetSetupGlobals();
  }

  TempDir tree_;
  std::string cwd_;
};

TEST_F(InstallerCommandLine, ChoosesModeProductAndOverwriteFromArgumentsAndPackage) {
  struct Case {
    const char* title;
    const char* program;  // under the tree, or bare
    std::vector<std::string> arguments;
    const char* ini;        // "install.ini" beside the program; nullptr for none
    const char* directory;  // working directory under the tree, or "/"
    // The expected parser result; the fields after it are compared only when it is
    // PARAMETERS_USABLE.
    ParameterResult result;
    InstallMode mode;
    const char* guid;
    bool overwrite;
  };
  // Cases run in order on one tree with one install.ini per directory; each removes and, if
  // needed, rewrites the file it uses, so none depends on what an earlier one left.
  const std::vector<Case> cases = {
      {"no argument beside a package installs it",
       "pkg/qvsetup",
       {},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_INSTALL,
       "ini-guid",
       false},
      {"no argument without a package uninstalls the working directory's product",
       "pkg/qvsetup",
       {},
       nullptr,
       "abc-123",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "abc-123",
       false},
      {"a package description that does not load stops the run",
       "pkg/qvsetup",
       {},
       kBrokenIni,
       "abc-123",
       PARAMETERS_PACKAGE_UNREADABLE,
       INSTALL_MODE_INSTALL,
       "",
       false},
      {"the uninstall program removes the product of its directory",
       "abc-123/uninstall",
       {},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "abc-123",
       false},
      {"an uninstall program in a directory without '-' takes the working directory",
       "plain/uninstall",
       {},
       nullptr,
       "abc-123",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "abc-123",
       false},
      {"a bare program name has the source directory '.'",
       "qvsetup",
       {},
       kPackageIni,
       "pkg",
       PARAMETERS_USABLE,
       INSTALL_MODE_INSTALL,
       "ini-guid",
       false},
      {"-i ends the scan and overwrites",
       "pkg/qvsetup",
       {"-i", "-u"},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_INSTALL,
       "ini-guid",
       true},
      {"-u then -i installs and overwrites",
       "pkg/qvsetup",
       {"-u", "-i"},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_INSTALL,
       "ini-guid",
       true},
      {"-u then -c checks",
       "pkg/qvsetup",
       {"-u", "-c"},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_CHECK,
       "ini-guid",
       false},
      {"four arguments are too many",
       "pkg/qvsetup",
       {"-u", "-u", "-u", "-u"},
       nullptr,
       "abc-123",
       PARAMETERS_UNUSABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"three arguments are accepted, guid= without a package",
       "pkg/qvsetup",
       {"-u", "guid=x-1", "libcrypto=/opt/libcrypto.so.3"},
       nullptr,
       "abc-123",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "x-1",
       false},
      {"guid= may name the package's own product",
       "pkg/qvsetup",
       {"-u", "guid=ini-guid"},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "ini-guid",
       false},
      {"guid= naming another product than the package's is refused",
       "pkg/qvsetup",
       {"-u", "guid=x-1"},
       kPackageIni,
       "plain",
       PARAMETERS_UNUSABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"guid= beside a package description that does not load stops the run",
       "pkg/qvsetup",
       {"-u", "guid=x-1"},
       kBrokenIni,
       "plain",
       PARAMETERS_PACKAGE_UNREADABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"empty guid= and libcrypto= are ignored",
       "pkg/qvsetup",
       {"guid=", "libcrypto="},
       kPackageIni,
       "plain",
       PARAMETERS_USABLE,
       INSTALL_MODE_INSTALL,
       "ini-guid",
       false},
      {"-u from the root directory leaves the GUID empty",
       "pkg/qvsetup",
       {"-u"},
       nullptr,
       "/",
       PARAMETERS_USABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"a GUID holding '/' is refused",
       "pkg/qvsetup",
       {"-u", "guid=a/b"},
       nullptr,
       "plain",
       PARAMETERS_UNUSABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"the GUID '..' is refused",
       "pkg/qvsetup",
       {"-u", "guid=.."},
       nullptr,
       "plain",
       PARAMETERS_UNUSABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
      {"a GUID the registry cannot hold as a name is refused",
       "pkg/qvsetup",
       {"-u", "guid=a=b"},
       nullptr,
       "plain",
       PARAMETERS_UNUSABLE,
       INSTALL_MODE_UNINSTALL,
       "",
       false},
  };
  // SCOPED_TRACE adds the case title to every failure reported below it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A program with '/' is placed under the tree; a bare name stays bare, so the parser has no
    // directory part to take.
    const std::string program =
        std::string(c.program).find('/') == std::string::npos ? std::string(c.program) : tree_.File(c.program);
    // For a bare program the package is the working directory, so install.ini goes there;
    // otherwise it goes beside the program.
    const std::string beside =
        program.find('/') == std::string::npos ? tree_.File(c.directory) : program.substr(0, program.rfind('/'));
    // Removed first so a case that wants no description never finds one left by an earlier case.
    unlink((beside + "/install.ini").c_str());
    if (c.ini != nullptr) WriteFile(beside + "/install.ini", c.ini);
    // "/" is taken literally: the root directory has no name that could serve as a GUID, which
    // gives the empty GUID the case expects.
    ASSERT_EQ(chdir(c.directory[0] == '/' ? c.directory : tree_.File(c.directory).c_str()), 0);

    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into texts, so texts is not changed afterwards; the trailing nullptr
    // ends it the way a real argv is ended.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // Reset right before parsing: AnalyseParameter sets g_bOverwrite, g_szSrcDir and
    // g_strLibcryptoPath, and an earlier -i would otherwise show as overwrite.
    ResetSetupGlobals();
    std::string guid;
    InstallMode mode = INSTALL_MODE_INSTALL;
    // argc counts the program name, so the four-argument case passes 5.
    const ParameterResult result = AnalyseParameter(static_cast<int>(texts.size()), argv.data(), &guid, &mode);

    EXPECT_EQ(result, c.result);
    if (result != PARAMETERS_USABLE) continue;
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(guid, c.guid);
    EXPECT_EQ(g_bOverwrite, c.overwrite);
  }
}

TEST_F(InstallerCommandLine, TakesTheLibcryptoPathAndTheSourceDirectory) {
  std::vector<std::string> texts = {tree_.File("pkg/qvsetup"), "libcrypto=/opt/libcrypto.so.3", "-c"};
  std::vector<char*> argv = {texts[0].data(), texts[1].data(), texts[2].data(), nullptr};
  std::string guid;
  InstallMode mode = INSTALL_MODE_INSTALL;
  ASSERT_EQ(AnalyseParameter(3, argv.data(), &guid, &mode), PARAMETERS_USABLE);
  // The libcrypto= path is kept as written.
  EXPECT_EQ(g_strLibcryptoPath, "/opt/libcrypto.so.3");
  // The source directory is the program path up to its last '/'.
  EXPECT_EQ(g_szSrcDir, tree_.File("pkg"));
  // A program right under the root directory gives '.', not "/" or an empty string.
  GetSourceDir("/qvsetup");
  EXPECT_EQ(g_szSrcDir, ".");
}

TEST_F(InstallerCommandLine, RefusesIncompletePackageDescriptionsWithTheirReason) {
  // This description passes every check; several cases below append a single bad entry, which
  // lands in [FILES] or in a section added after it.
  const std::string base = "[COMMON]\nPRODUCT_GUID=g-1\nPRODUCT_VERSION=1.0\n[FILES]\na=1\nb=1\n";
  struct Case {
    const char* title;
    std::string ini;  // empty: no file
    std::string text;
  };
  // Expected texts are whole PrintMessage outputs; the load-error text names the file by its full
  // path in the tree.
  const std::vector<Case> cases = {
      {"no install.ini", "", "Not find IniFile\n"},
      {"one that does not load", kBrokenIni, "IniFile load error: " + tree_.File("pkg/install.ini") + "\n"},
      {"one [COMMON] value", "[COMMON]\nPRODUCT_GUID=g-1\n[FILES]\na=1\nb=1\n", "IniFile keys number error\n"},
      {"one [FILES] entry", "[COMMON]\nPRODUCT_GUID=g-1\nPRODUCT_VERSION=1\n[FILES]\na=1\n",
       "IniFile files number error\n"},
      {"no PRODUCT_GUID", "[COMMON]\nNAME=x\nPRODUCT_VERSION=1\n[FILES]\na=1\nb=1\n",
       "IniFile find guid value error\n"},
      {"a PRODUCT_GUID holding '/'", "[COMMON]\nPRODUCT_GUID=a/b\nPRODUCT_VERSION=1\n[FILES]\na=1\nb=1\n",
       "IniFile find guid value error\n"},
      {"an empty PRODUCT_GUID", "[COMMON]\nPRODUCT_GUID=\nPRODUCT_VERSION=1\n[FILES]\na=1\nb=1\n",
       "IniFile find guid value error\n"},
      {"no PRODUCT_VERSION", "[COMMON]\nPRODUCT_GUID=g-1\nNAME=x\n[FILES]\na=1\nb=1\n",
       "IniFile find version value error\n"},
      {"a file climbing out of the install root", base + "../../etc/cron.d/x=1\n",
       "IniFile file name error: ../../etc/cron.d/x\n"},
      {"an absolute file climbing out of the package", base + "/etc/../../../root/.profile=1\n",
       "IniFile file name error: /etc/../../../root/.profile\n"},
      {"an empty path component", base + "conf//x=1\n", "IniFile file name error: conf//x\n"},
      {"an executable climbing out", base + "[EXE_FILES]\n../bin/x\n", "IniFile file name error: ../bin/x\n"},
      {"a link climbing out", base + "[SYMBOL_LINK]\n../x=a\n", "IniFile file name error: ../x\n"},
      {"a link target climbing out", base + "[SYMBOL_LINK]\nx=../../etc/shadow\n",
       "IniFile file name error: ../../etc/shadow\n"},
  };
  // Sets the source directory once so every case reads pkg/install.ini.
  GetSourceDir(tree_.File("pkg/qvsetup").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Deleted each round so the case with an empty ini finds no file at all.
    unlink(tree_.File("pkg/install.ini").c_str());
    if (!c.ini.empty()) WriteFile(tree_.File("pkg/install.ini"), c.ini);
    ::testing::internal::CaptureStdout();
    const bool valid = CheckIniFile();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    EXPECT_FALSE(valid);
  }

  // An empty version passes, and absolute names stay allowed.
  WriteFile(tree_.File("pkg/install.ini"),
            "[COMMON]\nPRODUCT_GUID=g-1\nPRODUCT_VERSION=\n[FILES]\na=1\n"
            "/etc/init.d/qvslotd=1\n[SYMBOL_LINK]\n/usr/lib/x.so=lib/x.so\n");
  // Both [FILES] entries meet the count, and an absolute link name with a relative target passes
  // the name check.
  EXPECT_TRUE(CheckIniFile());
}

// The key ends right after the first ".so", wherever it stands: "a.solution" becomes "a.so", and a
// path without ".so" is its own key.
TEST(InstallerNames, FileKeysEndAtTheFirstSharedObjectSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tsp/libx.so.1.0", "tsp/libx.so"},     {"tsp/libx.so", "tsp/libx.so"},
      {"conf/a.solution", "conf/a.so"},       {"/usr/lib/liby.so", "/usr/lib/liby.so"},
      {"conf/msglog.cfg", "conf/msglog.cfg"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(FileKeyOf(path), key) << path;
}

TEST(InstallerNames, MonitorUuidsAreFreshTimeBasedUuidsInLowerCase) {
  // The 1 that opens the third group is the time-based UUID version; hex letters must be lower
  // case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string first = NewTimeUuid();
  const std::string second = NewTimeUuid();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // Two calls in a row must give different UUIDs.
  EXPECT_NE(first, second);
}

}  // namespace
