// qvsetup installing packages in a throwaway root: what lands where with
// which mode, what the registry and the monitor configuration say, the
// installed-state check and the removal offered for an installed product.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "setup/tests/installer_test.h"
#include "setup/tests/test_package.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// The success text printed after "Start to install ...\n"; the full-install test compares the
// run's whole output with it, so any change to the installer's wording must be made here too.
const char kStartText[] =
    "Install successfully!\nNow you can start the qvslotd with command \"/etc/init.d/qvslotd start\",or reboot "
    "your PC to start qvslotd automatically\n";

// Turns each "\n" into "\r\n", because the registry and the monitor configuration are expected
// with CRLF line ends; "a\nb" becomes "a\r\nb", and a "\r" already present is kept, so "\r\n"
// would become "\r\r\n".
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A package whose payload exercises every kind of entry.
void WriteFullPackage(TestPackage& package) {
  package.SetIni(PackageIni("aaaa-1111", "1.0",
                            {"bin/tool=1.0", "lib/libqv.so.1.0=1.0", "conf/app.cfg=1.0",
                             "/usr/lib/qvtest/libabs.so=1.0", "/etc/init.d/qvslotd=1.0", "daemon.cfg=1.0"},
                            "[EXE_FILES]\nbin/tool\n/etc/init.d/qvslotd\n\n"
                            "[SYMBOL_LINK]\nlib/libqv.so=lib/libqv.so.1.0\n/usr/lib/libqvtest.so=lib/libqv.so.1.0\n\n"
                            "[MONITOR]\nM\n\n[M]\nnumber=2\nreader_name1=R1\nreader_count1=1\ncard_atr1=3B00\n"
                            "atr_mask1=FF00\nreader_type1=USB\nreader_name2=R2\n"));
  package.Write("bin/tool", "tool");
  package.Write("lib/libqv.so.1.0", "library");
  package.Write("conf/app.cfg", "settings");
  package.Write("usr/lib/qvtest/libabs.so", "absolute");
}

// daemon.cfg and /etc/init.d/qvslotd are listed in install.ini but WriteFullPackage does not write
// them; the expectations read the script back from the package directory and expect daemon.cfg to
// hold "debian.cfg".
TEST_F(InstallerTest, InstallsFilesLinksRegistryAndMonitorsWithFixedModesAndRegistersTheService) {
  TestPackage package(root_);
  WriteFullPackage(package);
  // What is at a target, a link or a file, is replaced and never written
  // through; a directory that exists keeps its mode.
  WriteFile("/etc/qvtest-victim", "victim");
  // The 0700 mode must still be there after the run, so the installer has to reuse an existing
  // directory without changing its mode.
  mkdir("/usr/lib/qvtest", 0700);
  // A link to the victim stands where libabs.so goes; after the run the path must be a 0644 file
  // with the payload, and the victim must still read "victim", so the link was replaced and not
  // followed.
  ASSERT_EQ(symlink("/etc/qvtest-victim", "/usr/lib/qvtest/libabs.so"), 0);
  // A regular file sits where a [SYMBOL_LINK] entry puts a link; after the run it must be a link.
  WriteFile("/usr/lib/libqvtest.so", "a file where a link goes");
  ProgramRequest request;
  request.argv = {package.Program()};
  // With umask 077, any mode left to the creation defaults would lose its group and other bits, so
  // the 0644 and 0755 expected below show that the installer sets modes explicitly.
  request.umask = 077;  // the modes must not depend on it
  // This variable exists only in the caller's environment; the tool-environment check below
  // requires that it does not reach the child programs.
  request.environment = {{"QVTEST_CALLER_ONLY", "1"}};
  const ProgramResult run = RunProgram(request);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, std::string("Start to install ...\n") + kStartText);

  // Relative payload paths are installed under this base; absolute ones such as
  // /usr/lib/qvtest/libabs.so keep their own path.
  const std::string root = "/usr/local/qvsrv/";
  // An empty content means only the mode is checked, as for the registry and monitor files, whose
  // text is matched separately.
  struct Expected {
    std::string path;
    int mode;
    std::string content;  // for files
  };
  // The product's uninstall program is a byte copy of qvsetup itself, made execute-only (0111).
  const std::vector<Expected> files = {
      {root + "bin/tool", 0755, "tool"},
      {root + "lib/libqv.so.1.0", 0644, "library"},
      {root + "conf/app.cfg", 0644, "settings"},
      {"/usr/lib/qvtest/libabs.so", 0644, "absolute"},
      {"/etc/init.d/qvslotd", 0755, ReadFile(package.Dir() + "/etc/init.d/qvslotd")},
      {root + "aaaa-1111/uninstall", 0111, ReadFile(QVSETUP_PATH)},
      {"/etc/qvsrv.cfg", 0644, ""},
      {"/etc/qvmonitor.cfg", 0644, ""},
  };
  for (const Expected& file : files) {
    EXPECT_EQ(ModeOf(file.path), file.mode) << file.path;
    if (!file.content.empty()) {
      EXPECT_EQ(ReadFile(file.path), file.content) << file.path;
    }
  }
  // New directories come out 0755 even under umask 077.
  for (const std::string& dir : {root, root + "bin", root + "aaaa-1111"}) EXPECT_EQ(ModeOf(dir), 0755) << dir;
  EXPECT_EQ(ModeOf("/usr/lib/qvtest"), 0700);
  EXPECT_EQ(ReadFile("/etc/qvtest-victim"), "victim");
  EXPECT_EQ(ReadFile(root + "daemon.cfg"), "debian.cfg") << "the configuration chosen for Debian";
  // Both link names and targets in [SYMBOL_LINK] are relative, yet both links must resolve to the
  // absolute path under the install base.
  EXPECT_EQ(LinkOf(root + "lib/libqv.so"), root + "lib/libqv.so.1.0");
  EXPECT_EQ(LinkOf("/usr/lib/libqvtest.so"), root + "lib/libqv.so.1.0");

  // The versioned library is recorded in [FILES_VERSION] and in the product's section under its
  // link's name lib/libqv.so, and [SYMBOL_LINK] lists the absolute link paths.
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"),
            Crlf("[PRODUCTS]\naaaa-1111=1.0\n\n"
                 "[FILES_VERSION]\nbin/tool=1.0\nlib/libqv.so=1.0\nconf/app.cfg=1.0\n/usr/lib/qvtest/libabs.so=1.0\n"
                 "/etc/init.d/qvslotd=1.0\ndaemon.cfg=1.0\n\n"
                 "[aaaa-1111]\nbin/tool\nlib/libqv.so\nconf/app.cfg\n/usr/lib/qvtest/libabs.so\n"
                 "/etc/init.d/qvslotd\ndaemon.cfg\n\n"
                 "[SYMBOL_LINK]\n/usr/local/qvsrv/lib/libqv.so\n/usr/lib/libqvtest.so\n\n"));
  // A number of 2 copies exactly ten reader keys; the ones install.ini lacks
  // are written bare.
  const std::regex monitor(
      Crlf("\\[PRODUCTS\\]\naaaa-1111\n\n\\[aaaa-1111\\]\nM=([0-9a-f-]{36})\n\n"
           "\\[\\1\\]\nnumber=2\nreader_name1=R1\nreader_count1=1\ncard_atr1=3B00\n"
           "atr_mask1=FF00\nreader_type1=USB\nreader_name2=R2\nreader_count2\ncard_atr2\n"
           "atr_mask2\nreader_type2\n\n"));
  // The monitor's section gets a generated 36-character id (hex digits and dashes). Group 1
  // captures it in the [aaaa-1111] entry, and \1 requires the same id as the section header, which
  // ties the two together without knowing the id.
  EXPECT_TRUE(std::regex_match(ReadFile("/etc/qvmonitor.cfg"), monitor)) << ReadFile("/etc/qvmonitor.cfg");

  // Child programs run by absolute path with a minimal environment; the
  // system's path overrides reach them, nothing else of the caller's does.
  EXPECT_EQ(root_.ToolCalls(), (Lines{"/sbin/ldconfig", "/usr/sbin/update-rc.d qvslotd defaults 80"}));
  // Each entry is searched for together with its trailing "\n", so a PATH that had more
  // directories appended would not match.
  const std::string environment = root_.ToolEnvironment();
  EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("QV_IPC_DIR=" + isolation_.Dir() + "\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("QVTEST_CALLER_ONLY"), std::string::npos) << environment;

  // Status 3 is the "same version installed" answer from the table in the next test.
  const ProgramResult check = package.Run({"-c"});
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(check.output, "Have installed this software\n");
}

// Exit codes of -c: 4 not installed (also when the registry fails to load), 3 same version, 2 an
// older version is installed, 1 a newer one is installed, 12 no package version. Versions compare
// as strings, so "1.9" beats "1.10" because '9' > '1'.
TEST_F(InstallerTest, ReportsTheInstalledStateFromTheRegistry) {
  TestPackage package(root_);
  package.Write("a", "a");
  package.Write("b", "b");
  struct Case {
    const char* title;
    const char* registry;  // nullptr: no registry file
    const char* packageVersion;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no registry", nullptr, "1.0", 4, "Have not install this software\n"},
      {"a registry listing no product, even without a package version", "[PRODUCTS]\n\n[FILES_VERSION]\nx=1\n", "", 4,
       "Have not install this software\n"},
      {"another product only", "[PRODUCTS]\nother-1=5.0\n", "1.0", 4, "Have not install this software\n"},
      {"the same version", "[PRODUCTS]\ng-1=1.0\n", "1.0", 3, "Have installed this software\n"},
      {"a lower version", "[PRODUCTS]\ng-1=1.0\n", "1.1", 2, "Have installed the lower-version\n"},
      {"versions compare as strings: 1.9 is above 1.10", "[PRODUCTS]\ng-1=1.9\n", "1.10", 1,
       "Have installed the higher-version\n"},
      {"products registered but no package version", "[PRODUCTS]\ng-1=1.0\n", "", 12, "Get install version error\n"},
      {"a registry that does not load", "[PRODUCTS]\ng-1=1.0\n\x01broken\n", "1.0", 4,
       "Config file load error: /etc/qvsrv.cfg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The previous case's registry is removed first; the "no registry" case depends on this.
    // unlink simply fails when there is no file.
    unlink("/etc/qvsrv.cfg");
    if (c.registry != nullptr) WriteFile("/etc/qvsrv.cfg", c.registry);
    package.SetIni(PackageIni("g-1", c.packageVersion, {"a=1", "b=1"}));
    const ProgramResult check = package.Run({"-c"});
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.output, c.text);
  }
}

TEST_F(InstallerTest, OffersToRemoveAnInstalledVersionAndInstallsOnlyOnTheNextRun) {
  const std::string executableScript = "[EXE_FILES]\n/etc/init.d/qvslotd\n";
  TestPackage package(root_);
  package.Write("conf/a.cfg", "first");
  package.Write("conf/b.cfg", "b");
  package.SetIni(PackageIni("aaaa-1111", "1.0", {"conf/a.cfg=1.0", "conf/b.cfg=1.0", "/etc/init.d/qvslotd=1.0"},
                            executableScript));
  // The first run installs version 1.0; its registry and a.cfg serve as the "unchanged" reference
  // below.
  ASSERT_EQ(package.Run().status, 0);
  const std::string registry = ReadFile("/etc/qvsrv.cfg");
  const std::string prompt = "Do you want to remove the installed one?(Y/(other key))\n";

  package.SetIni(PackageIni("aaaa-1111", "2.0", {"conf/a.cfg=2.0", "conf/b.cfg=1.0", "/etc/init.d/qvslotd=1.0"},
                            executableScript));
  package.Write("conf/a.cfg", "second");
  // Answering "n" declines the removal: status 2 (older version installed) and nothing is
  // installed.
  ProgramResult run = package.Run({}, "n\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "Have installed the lower-version\n" + prompt);
  // -i with empty input still asks; end of input counts as no, so the registry and a.cfg stay as
  // version 1.0 left them.
  run = package.Run({"-i"});  // end of input: no
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"), registry);
  EXPECT_EQ(ReadFile("/usr/local/qvsrv/conf/a.cfg"), "first");

  // Yes: the product's own uninstall program removes it.
  root_.ClearToolCalls();
  // After "y" the status is still 2: this run only removes, and installation happens on the next
  // run.
  run = package.Run({}, "y\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output,
            "Have installed the lower-version\n" + prompt + "Start to uninstall ...\nUninstall successfully!\n");
  EXPECT_EQ(root_.ToolCalls(), (Lines{"/sbin/ldconfig", "/sbin/ldconfig", "/etc/init.d/qvslotd stop",
                                      "/usr/sbin/update-rc.d -f qvslotd remove"}));
  // Removal deletes the whole install base and the registry, not only the listed files.
  EXPECT_FALSE(Exists("/usr/local/qvsrv"));
  EXPECT_FALSE(Exists("/etc/qvsrv.cfg"));

  // With nothing registered, a plain run installs 2.0 with status 0.
  run = package.Run();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile("/usr/local/qvsrv/conf/a.cfg"), "second");

  // Without the uninstall program the installer removes the product itself.
  unlink("/usr/local/qvsrv/aaaa-1111/uninstall");
  package.SetIni(PackageIni("aaaa-1111", "1.0", {"conf/a.cfg=1.0", "conf/b.cfg=1.0", "/etc/init.d/qvslotd=1.0"},
                            executableScript));
  // "Y" with no newline is accepted. The package (1.0) is now older than the installed 2.0, hence
  // "higher-version". With the uninstall program deleted, the installer removes the files itself
  // and ends with status 0 without installing.
  run = package.Run({}, "Y");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Have installed the higher-version\n" + prompt + "Remove files ...\nCompletely Removed!\n");
  EXPECT_EQ(root_.ChangedFiles(), Lines{});
}

// The usage text follows each rejected command line.
TEST_F(InstallerTest, RefusesOtherUsersAndUnusableCommandLines) {
  const std::string usage =
      " -i overwrite have installed file\n -u uninstall this software\n 'guid=' input this software "
      "guid(uninstall used)\nYou input parameter error\n";
  TestPackage package(root_);
  package.Write("a", "a");
  package.Write("b", "b");
  package.SetIni(PackageIni("aaaa-1111", "1.0", {"a=1", "b=1"}));

  // (A copy every user can reach.)
  const std::string program = root_.Scratch("qvsetup");
  // The copy goes into a scratch place the unprivileged user can run, because QVSETUP_PATH might
  // not be reachable for that user.
  ASSERT_EQ(RunProgram({"/usr/bin/cp", QVSETUP_PATH, program}).status, 0);
  ProgramRequest request;
  request.argv = {program, "-c"};
  // Uid 65534 runs with gid 65534. The root check must come first: status 255, and no tool such as
  // ldconfig is called.
  request.user = 65534;
  ProgramResult run = RunProgram(request);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, "You should login as root user\n");
  EXPECT_EQ(root_.ToolCalls(), Lines{}) << "not even ldconfig runs";

  // Four -u arguments are more than the parser takes.
  run = package.Run({"-u", "-u", "-u", "-u"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, "Parameter to more\n" + usage);
  // A guid that is not install.ini's product is rejected. ChangedFiles stays empty, so neither
  // rejected command line touched the root.
  run = package.Run({"-u", "guid=bbbb-2222"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, "The guid is not the product of install.ini\n" + usage);
  EXPECT_EQ(root_.ChangedFiles(), Lines{});
}

// The payload file "a" is listed before "missing"; the run must stop with status 5 and write no
// registry.
TEST_F(InstallerTest, AMissingPayloadFileFailsTheInstallation) {
  TestPackage package(root_);
  package.Write("a", "a");
  package.SetIni(PackageIni("aaaa-1111", "1.0", {"a=1", "missing=1"}));
  const ProgramResult run = package.Run();
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.output, "Start to install ...\nOpen read file error\nInstall failure!\n");
  EXPECT_FALSE(Exists("/etc/qvsrv.cfg")) << "a registry listing no product is not written";
}

}  // namespace
}  // namespace qvtest
