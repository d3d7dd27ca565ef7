// How qvsetup tells the distribution, registers and unregisters the slot
// daemon's service with its init tools, and checks the libraries it needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "setup/tests/installer_test.h"
#include "setup/tests/test_package.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// Marks the service script as executable in every package this file builds.
const char kProductFiles[] = "[EXE_FILES]\n/etc/init.d/qvslotd\n";

// The start command named in the success text is the distribution's script: /etc/init.d/qvslotd,
// or /etc/rc.d/rc.qvslotd on Slackware.
std::string StartText(const std::string& script) {
  return "Install successfully!\nNow you can start the qvslotd with command \"" + script +
         " start\",or reboot your PC to start qvslotd automatically\n";
}

// A package of one product with the service script and daemon.cfg in its
// payload, and, for Slackware, its Slackware description and scripts.
void WritePackage(ThrowawayRoot& root, TestPackage& package) {
  // daemon.cfg is listed but never written; each case expects the installer to supply the
  // configuration for the detected distribution.
  const Lines files = {"conf/a.cfg=1", "daemon.cfg=1", "/etc/init.d/qvslotd=1"};
  package.Write("conf/a.cfg", "a");
  package.SetIni(PackageIni("aaaa-1111", "1.0", files, kProductFiles));
  // The Slackware install.ini also lists slackware/uninstall.sh, which the Slackware removal later
  // runs from the install base.
  Lines slackwareFiles = files;
  slackwareFiles.push_back("slackware/uninstall.sh=1");
  package.Write("slackware/install.ini", PackageIni("aaaa-1111", "1.0", slackwareFiles,
                                                    std::string(kProductFiles) + "slackware/uninstall.sh\n"));
  package.Write("slackware/slackware.cfg", "slackware.cfg");
  // Both Slackware scripts exit 0, and their calls appear in ToolCalls like the stub tools'.
  root.LoggingScript(package.Dir() + "/slackware/install.sh", "exit 0");
  root.LoggingScript(package.Dir() + "/slackware/uninstall.sh", "exit 0");
}

// When both /etc/redhat-release and /etc/lsb-release exist, Red Hat's tools win; with Debian's
// file and LSB, Debian wins. With no release file the installer uses the Red Hat configuration and
// tools and warns first.
TEST(InstallerServiceRegistration, FollowsTheFirstReleaseFileFoundInItsOrder) {
  struct Case {
    const char* title;
    Lines releaseFiles;
    const char* daemonConfig;
    Lines registration;    // beside ldconfig, at installation
    Lines unregistration;  // beside ldconfig, at removal
    std::string installText;
  };
  const std::string chkconfigText = StartText("/etc/init.d/qvslotd");
  const Lines chkconfigAdd = {"/sbin/chkconfig --add qvslotd"};
  const Lines chkconfigDel = {"/etc/init.d/qvslotd stop", "/sbin/chkconfig --del qvslotd"};
  const Lines updateRcdAdd = {"/usr/sbin/update-rc.d qvslotd defaults 80"};
  const Lines updateRcdDel = {"/etc/init.d/qvslotd stop", "/usr/sbin/update-rc.d -f qvslotd remove"};
  const std::vector<Case> cases = {
      {"Red Hat before LSB",
       {"/etc/redhat-release", "/etc/lsb-release"},
       "redhat.cfg",
       chkconfigAdd,
       chkconfigDel,
       chkconfigText},
      {"Debian before LSB",
       {"/etc/debian_version", "/etc/lsb-release"},
       "debian.cfg",
       updateRcdAdd,
       updateRcdDel,
       chkconfigText},
      {"LSB", {"/etc/lsb-release"}, "debian.cfg", updateRcdAdd, updateRcdDel, chkconfigText},
      {"TurboLinux", {"/etc/turbolinux-release"}, "turbo.cfg", chkconfigAdd, chkconfigDel, chkconfigText},
      {"SuSE", {"/etc/SuSE-release"}, "turbo.cfg", chkconfigAdd, chkconfigDel, chkconfigText},
      {"Red Flag", {"/etc/redflag-release"}, "redhat.cfg", chkconfigAdd, chkconfigDel, chkconfigText},
      {"no release file",
       {},
       "redhat.cfg",
       chkconfigAdd,
       chkconfigDel,
       "This package has some errors is possible,\nbecause it isn't support this platform.\n" + chkconfigText},
      {"Slackware",
       {"/etc/slackware-version"},
       "slackware.cfg",
       {"<package>/slackware/install.sh"},
       {"/etc/rc.d/rc.qvslotd stop", "/usr/local/qvsrv/slackware/uninstall.sh"},
       StartText("/etc/rc.d/rc.qvslotd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh root per case, so release files and tool calls from one case cannot reach the next.
    ThrowawayRoot root;
    ASSERT_EQ(root.Failure(), "");
    root.SetReleaseFiles(c.releaseFiles);
    // Makes the directory for the Slackware service script; mkdir just fails if it already exists.
    mkdir("/etc/rc.d", 0755);
    root.LoggingScript("/etc/rc.d/rc.qvslotd", "exit 0");
    TestPackage package(root);
    WritePackage(root, package);

    ProgramResult run = package.Run();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "Start to install ...\n" + c.installText);
    EXPECT_EQ(ReadFile("/usr/local/qvsrv/daemon.cfg"), c.daemonConfig);
    Lines calls = {"/sbin/ldconfig"};
    for (const std::string& call : c.registration)
      calls.push_back(call.rfind("<package>", 0) == 0 ? package.Dir() + call.substr(9) : call);
    EXPECT_EQ(root.ToolCalls(), calls);

    root.ClearToolCalls();
    // Removal goes through the product's own uninstall program inside its guid directory.
    run = RunProgram({"/usr/local/qvsrv/aaaa-1111/uninstall"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Start to uninstall ...\nUninstall successfully!\n");
    // Removal also calls ldconfig first, then stops the service and unregisters it.
    calls = {"/sbin/ldconfig"};
    calls.insert(calls.end(), c.unregistration.begin(), c.unregistration.end());
    EXPECT_EQ(root.ToolCalls(), calls);
  }
}

TEST_F(InstallerTest, WarnsWhenTheServiceCannotBeRegisteredOrStopped) {
  // update-rc.d exits 1: installation still reports success with status 0, and the warning follows
  // the success text.
  root_.StubTool("/usr/sbin/update-rc.d", 1);
  TestPackage package(root_);
  WritePackage(root_, package);
  ProgramResult run = package.Run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Start to install ...\n" + StartText("/etc/init.d/qvslotd") +
                            "Warning: the qvslotd service could not be registered to start at boot\n");

  // A service script that exits 1 makes the stop fail; removal still ends with status 0, prints
  // the warning and deletes the install base.
  root_.LoggingScript("/etc/init.d/qvslotd", "exit 1");
  run = RunProgram({"/usr/local/qvsrv/aaaa-1111/uninstall"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Start to uninstall ...\nWarning: the qvslotd service could not be stopped or unregistered\n"
            "Uninstall successfully!\n");
  EXPECT_FALSE(Exists("/usr/local/qvsrv"));
}

TEST_F(InstallerTest, StopsBeforeCopyingWhenLibcryptoIsMissingUnlessAPathIsGiven) {
  const std::string libcrypto = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
  ASSERT_TRUE(Exists(libcrypto));
  ASSERT_EQ(unlink(libcrypto.c_str()), 0);
  TestPackage package(root_);
  WritePackage(root_, package);

  ProgramResult run = package.Run();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, "Start to install ...\nCan not find the dynamic library \"/usr/lib/libcrypto.so.3\"\n");
  // ChangedFiles holds only the test's own unlink, so the refused run wrote nothing.
  EXPECT_EQ(root_.ChangedFiles(), Lines{libcrypto}) << "nothing but the test's removal";

  // The given path is linked whether or not it names a loadable library.
  run = package.Run({"libcrypto=/opt/qvtest/libcrypto.so.3"});
  // With libcrypto= given, the installer links /usr/lib/libcrypto.so.3 to that path and installs
  // normally.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(LinkOf("/usr/lib/libcrypto.so.3"), "/opt/qvtest/libcrypto.so.3");
  EXPECT_TRUE(Exists("/usr/local/qvsrv/conf/a.cfg"));
}

}  // namespace
}  // namespace qvtest
