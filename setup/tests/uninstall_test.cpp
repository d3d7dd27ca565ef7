// Two products sharing files in one throwaway root, removed one after the
// other; what stays when a registry, a package description or a monitor
// configuration is there but does not load.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "setup/tests/installer_test.h"
#include "setup/tests/test_package.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// Turns each "\n" into "\r\n", as the registry is written with CRLF line ends: "a\nb" gives
// "a\r\nb". The expected registry texts below are written with plain newlines and passed through
// this.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// An [EXE_FILES] section naming the init script, appended to a package description's extra
// sections.
const char kServiceScript[] = "[EXE_FILES]\n/etc/init.d/qvslotd\n\n";
// The install root with its trailing slash; a registry name appended to it gives the installed
// path, as in kRoot + "shared/common.cfg".
const char kRoot[] = "/usr/local/qvsrv/";

// Product A 1.0 and product B 3.0. B brings a newer shared file, a newer
// library under a new name with the same key, and the service script at A's
// version; both name the monitor "M".
void WriteProductA(TestPackage& a, const std::string& fifo) {
  // A's links form a chain: /usr/lib/libqvshared.so points at lib/libs.so, which is itself a link
  // to lib/libs.so.1. /usr/lib/qvtest-fifo points at the scratch FIFO.
  a.SetIni(PackageIni(
      "aaaa-1111", "1.0", {"shared/common.cfg=1.0", "lib/libs.so.1=1.0", "a/own.cfg=1.0", "/etc/init.d/qvslotd=1.0"},
      std::string(kServiceScript) + "[SYMBOL_LINK]\nlib/libs.so=lib/libs.so.1\n/usr/lib/libqvshared.so=lib/libs.so\n" +
          "/usr/lib/qvtest-fifo=" + fifo + "\n"));
  a.Write("shared/common.cfg", "A common");
  a.Write("lib/libs.so.1", "A library");
  a.Write("a/own.cfg", "A own");
}

void WriteProductB(TestPackage& b, const std::string& outside) {
  // B points the same lib/libs.so link at lib/libs.so.2, and b/outside leads to a directory
  // outside the install tree.
  b.SetIni(PackageIni(
      "bbbb-2222", "3.0", {"shared/common.cfg=2.0", "lib/libs.so.2=2.0", "b/own.cfg=3.0", "/etc/init.d/qvslotd=1.0"},
      std::string(kServiceScript) + "[SYMBOL_LINK]\nlib/libs.so=lib/libs.so.2\nb/outside=" + outside + "\n"));
  b.Write("shared/common.cfg", "B common");
  b.Write("lib/libs.so.2", "B library");
  b.Write("b/own.cfg", "B own");
}

std::vector<std::string> MonitorUuids() {
  // Collects the 36-character value after each "M=" in file order, so one entry is found per
  // product's monitor.
  static const std::regex uuid("M=([0-9a-f-]{36})");
  std::vector<std::string> found;
  const std::string text = ReadFile("/etc/qvmonitor.cfg");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

TEST_F(InstallerTest, SharedFilesStayUntilTheLastProductGoesAndThenEverythingGoes) {
  TestPackage a(root_);
  TestPackage b(root_);
  // A directory outside the install tree that B links to.
  const std::string outside = root_.Scratch("outside");
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/keep", "keep");
  // A registered link to a FIFO: the link check must not open it.
  const std::string fifo = root_.Scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteProductA(a, fifo);
  WriteProductB(b, outside);

  ASSERT_EQ(a.Run().status, 0);
  // Only the tool calls of B's run are kept, so any second registration of the service would show
  // here.
  root_.ClearToolCalls();
  ProgramResult run = b.Run();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "Start to install ...\nInstall successfully!\nNow you can start the qvslotd with command "
            "\"/etc/init.d/qvslotd restart\",or reboot your PC to start qvslotd automatically\n");
  EXPECT_EQ(root_.ToolCalls(), Lines{"/sbin/ldconfig"}) << "the second product registers no service";
  // B's version 2.0 is above A's 1.0, so the shared file holds B's content.
  EXPECT_EQ(ReadFile(std::string(kRoot) + "shared/common.cfg"), "B common");
  EXPECT_EQ(ReadFile(std::string(kRoot) + "lib/libs.so.1"), "A library") << "a link at the key's path is left";
  EXPECT_EQ(LinkOf(std::string(kRoot) + "lib/libs.so"), std::string(kRoot) + "lib/libs.so.2");
  // Each key keeps the highest version any product gave it. Existing keys are updated in place,
  // and B's new key b/own.cfg is appended. Relative link names are recorded under kRoot and
  // absolute ones as given. lib/libs.so, which both products name, appears once.
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"),
            Crlf("[PRODUCTS]\naaaa-1111=1.0\nbbbb-2222=3.0\n\n"
                 "[FILES_VERSION]\nshared/common.cfg=2.0\nlib/libs.so=2.0\na/own.cfg=1.0\n/etc/init.d/qvslotd=1.0\n"
                 "b/own.cfg=3.0\n\n"
                 "[aaaa-1111]\nshared/common.cfg\nlib/libs.so\na/own.cfg\n/etc/init.d/qvslotd\n\n"
                 "[SYMBOL_LINK]\n/usr/local/qvsrv/lib/libs.so\n/usr/lib/libqvshared.so\n/usr/lib/qvtest-fifo\n"
                 "/usr/local/qvsrv/b/outside\n\n"
                 "[bbbb-2222]\nshared/common.cfg\nlib/libs.so\nb/own.cfg\n/etc/init.d/qvslotd\n\n"));
  const std::vector<std::string> uuids = MonitorUuids();
  // One monitor entry per product.
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0], uuids[1]) << "each product's monitor has a UUID of its own";

  EXPECT_EQ(LinkOf("/usr/lib/qvtest-fifo"), fifo);

  // A product that is not registered: its removal fails, the registry stays.
  const std::string registry = ReadFile("/etc/qvsrv.cfg");
  // cccc-3333 has no section, so its removal fails with status 6. Products remain, so the registry
  // is still saved, and it comes out byte for byte the same.
  run = RunProgram({QVSETUP_PATH, "-u", "guid=cccc-3333"});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.output,
            "Start to uninstall ...\nNow you can restart the qvslotd with command \"/etc/init.d/qvslotd "
            "restart\",or reboot your PC.\nUninstall failed!\n");
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"), registry);

  // A goes: what B lists stays, and the service stays registered.
  root_.ClearToolCalls();
  // A's own uninstall program, placed in its product directory by the installation.
  run = RunProgram({std::string(kRoot) + "aaaa-1111/uninstall"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Start to uninstall ...\nNow you can restart the qvslotd with command \"/etc/init.d/qvslotd "
            "restart\",or reboot your PC.\nUninstall successfully!\n");
  // Only ldconfig runs: the init script is neither stopped nor unregistered while B is still
  // listed.
  EXPECT_EQ(root_.ToolCalls(), Lines{"/sbin/ldconfig"});
  EXPECT_FALSE(Exists(std::string(kRoot) + "a/own.cfg"));
  EXPECT_FALSE(Exists(std::string(kRoot) + "aaaa-1111"));
  EXPECT_EQ(ReadFile(std::string(kRoot) + "shared/common.cfg"), "B common");
  // The init script stays because B lists the same key.
  EXPECT_TRUE(Exists("/etc/init.d/qvslotd"));
  // A's section, its [PRODUCTS] entry and a/own.cfg=1.0 are gone. The links A registered stay
  // listed, as links are only cleared with the last product.
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"),
            Crlf("[PRODUCTS]\nbbbb-2222=3.0\n\n"
                 "[FILES_VERSION]\nshared/common.cfg=2.0\nlib/libs.so=2.0\n/etc/init.d/qvslotd=1.0\nb/own.cfg=3.0\n\n"
                 "[SYMBOL_LINK]\n/usr/local/qvsrv/lib/libs.so\n/usr/lib/libqvshared.so\n/usr/lib/qvtest-fifo\n"
                 "/usr/local/qvsrv/b/outside\n\n"
                 "[bbbb-2222]\nshared/common.cfg\nlib/libs.so\nb/own.cfg\n/etc/init.d/qvslotd\n\n"));
  // B's monitor came second in the file, so its UUID is uuids[1].
  EXPECT_EQ(MonitorUuids(), Lines{uuids[1]});

  // B, the last, goes: the service is stopped and unregistered, and nothing
  // is left, the links that lead nowhere then included; the directory B
  // linked to outside is untouched.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  root_.ClearToolCalls();
  // With the FIFO gone, /usr/lib/qvtest-fifo leads nowhere, so the final clean-up drops it. A link
  // to an existing target would stay and show in ChangedFiles.
  run = RunProgram({std::string(kRoot) + "bbbb-2222/uninstall"});
  EXPECT_EQ(run.status, 0);
  // No restart hint: with no product left, the uninstall does not print it.
  EXPECT_EQ(run.output, "Start to uninstall ...\nUninstall successfully!\n");
  // As the last product goes, ldconfig runs, then the init script is stopped and unregistered with
  // update-rc.d.
  EXPECT_EQ(root_.ToolCalls(),
            (Lines{"/sbin/ldconfig", "/etc/init.d/qvslotd stop", "/usr/sbin/update-rc.d -f qvslotd remove"}));
  // Nothing the installations wrote remains, including the registry, the monitor configuration,
  // the links and the uninstall programs.
  EXPECT_EQ(root_.ChangedFiles(), Lines{});
  // Removing the b/outside link did not follow it into the directory it led to.
  EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
}

TEST(InstallerOverwrite, CopiesWhateverVersionAnotherProductRegistered) {
  struct Case {
    const char* title;
    bool overwrite;
    const char* registered;  // the other product's version of the file; nullptr: not registered
    const char* packaged;
    bool copied;
    const char* registeredAfter;  // nullptr: not in [FILES_VERSION]
  };
  // Each case installs into a fresh root. registered is what another product already recorded for
  // conf/x.cfg, packaged is what this package ships, and copied is judged by the file's content.
  const std::vector<Case> cases = {
      {"a higher registered version is kept", false, "2.0", "1.0", false, "2.0"},
      {"an equal registered version is kept", false, "1.0", "1.0", false, "1.0"},
      {"a lower registered version is replaced", false, "0.9", "1.0", true, "1.0"},
      {"-i replaces a higher registered version", true, "2.0", "1.0", true, "1.0"},
      {"an empty version is not above nothing", false, nullptr, "", false, nullptr},
      {"-i copies a file of empty version", true, nullptr, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ThrowawayRoot root;
    ASSERT_EQ(root.Failure(), "");
    // Seeds the other product's registry and its copy of the file; the content "other" tells
    // whether the package's "mine" replaced it.
    if (c.registered != nullptr) {
      WriteFile("/etc/qvsrv.cfg", std::string("[PRODUCTS]\nother-1=1.0\n[FILES_VERSION]\nconf/x.cfg=") + c.registered +
                                      "\n[other-1]\nconf/x.cfg\n");
      mkdir("/usr/local/qvsrv", 0755);
      mkdir("/usr/local/qvsrv/conf", 0755);
      WriteFile("/usr/local/qvsrv/conf/x.cfg", "other");
    }
    TestPackage package(root);
    package.Write("conf/x.cfg", "mine");
    package.Write("conf/y.cfg", "y");
    package.SetIni(PackageIni("aaaa-1111", "1.0", {std::string("conf/x.cfg=") + c.packaged, "conf/y.cfg=1.0"}));
    // With -i, the installer copies the file whatever version another product registered.
    const ProgramResult run = package.Run(c.overwrite ? Lines{"-i"} : Lines{});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile("/usr/local/qvsrv/conf/x.cfg") == "mine", c.copied);
    const std::string registry = ReadFile("/etc/qvsrv.cfg");
    if (c.registeredAfter == nullptr) {
      EXPECT_EQ(registry.find("conf/x.cfg="), std::string::npos) << registry;
    } else {
      // An empty version is recorded as the bare key with no "=", so the last case looks for
      // "conf/x.cfg" alone.
      const std::string entry = *c.registeredAfter ? std::string("conf/x.cfg=") + c.registeredAfter : "conf/x.cfg";
      // The entry must come right after the section header: conf/x.cfg is the first key both in
      // the seeded registry and in this package.
      EXPECT_NE(registry.find("[FILES_VERSION]\r\n" + entry + "\r\n"), std::string::npos) << registry;
    }
    // Whether it was copied or not, the file is listed in this product's section.
    EXPECT_NE(registry.find("[aaaa-1111]\r\nconf/x.cfg\r\n"), std::string::npos) << "registered for the product";
  }
}

TEST_F(InstallerTest, AFileThatDoesNotLoadStopsTheRunAndNothingIsDeletedOrWritten) {
  TestPackage a(root_);
  WriteProductA(a, "/nowhere");
  ASSERT_EQ(a.Run().status, 0);
  TestPackage b(root_);
  WriteProductB(b, "/nowhere");
  // Snapshots taken after A's installation; every failing run below must leave them as they are.
  const std::string registry = ReadFile("/etc/qvsrv.cfg");
  const std::string monitor = ReadFile("/etc/qvmonitor.cfg");
  const Lines installed = root_.ChangedFiles();
  const std::string productDirectory = std::string(kRoot) + "aaaa-1111";

  // A registry with a line the INI reader stops at.
  WriteFile("/etc/qvsrv.cfg", registry + "\tbroken\r\n");
  // Both the uninstall and B's installation stop at the registry load with status 4. The
  // installation reports it before printing its start line.
  ProgramResult run = RunProgram({QVSETUP_PATH, "-u", "guid=aaaa-1111"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, "Start to uninstall ...\nConfig file load error: /etc/qvsrv.cfg\nUninstall failed!\n");
  run = b.Run();
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, "Config file load error: /etc/qvsrv.cfg\n");
  EXPECT_EQ(root_.ChangedFiles(), installed);
  // The broken registry is not rewritten.
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"), registry + "\tbroken\r\n");
  WriteFile("/etc/qvsrv.cfg", registry);

  // A package description that does not load, started without arguments in
  // A's directory: neither an installation nor an uninstallation of A.
  b.SetIni("[COMMON]\n\x7f\n");
  // The run starts with no arguments from A's product directory. The description fails to load
  // first, giving status 11, and nothing changes.
  run = RunProgram({b.Program()}, productDirectory);
  EXPECT_EQ(run.status, 11);
  EXPECT_EQ(run.output, "IniFile load error: " + b.Dir() + "/install.ini\n");
  EXPECT_EQ(root_.ChangedFiles(), installed);

  // A monitor configuration that does not load stops the installation
  // before anything is copied or registered.
  WriteProductB(b, "/nowhere");
  // A control byte added to the monitor configuration makes it fail to load. The result is status
  // 14, after the start line but before any copy.
  WriteFile("/etc/qvmonitor.cfg", monitor + "\x01\r\n");
  run = b.Run();
  EXPECT_EQ(run.status, 14);
  EXPECT_EQ(run.output,
            "Start to install ...\nmonitor configure file load error: /etc/qvmonitor.cfg\nInstall failure!\n");
  EXPECT_EQ(root_.ChangedFiles(), installed);
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"), registry);

  // An empty one is replaced by one holding only the new product.
  WriteFile("/etc/qvmonitor.cfg", "");
  // An empty file loads, unlike the malformed one. A's monitor entry is not restored from the
  // registry, so only one UUID is found.
  ASSERT_EQ(b.Run().status, 0);
  EXPECT_EQ(ReadFile("/etc/qvmonitor.cfg").find("aaaa-1111"), std::string::npos);
  EXPECT_EQ(MonitorUuids().size(), 1u);

  // Only a registry that is really absent lets the install tree go.
  unlink("/etc/qvsrv.cfg");
  // Unlike the unreadable registry above, an absent one makes the uninstall remove all of kRoot.
  // The status is still 4, and no load error is printed.
  run = RunProgram({QVSETUP_PATH, "-u", "guid=aaaa-1111"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, "Start to uninstall ...\nUninstall failed!\n");
  EXPECT_FALSE(Exists(kRoot));
}

TEST_F(InstallerTest, AFileThatCannotBeRemovedStaysRegisteredUntilItIsGone) {
  TestPackage a(root_);
  a.Write("conf/x.cfg", "x");
  a.Write("conf/y.cfg", "y");
  a.SetIni(
      PackageIni("aaaa-1111", "1.0", {"conf/x.cfg=1.0", "conf/y.cfg=1.0", "/etc/init.d/qvslotd=1.0"}, kServiceScript));
  ASSERT_EQ(a.Run().status, 0);
  // x.cfg is the product's first key, so the removal stops before any entry is dropped, and the
  // saved registry matches this snapshot.
  const std::string registry = ReadFile("/etc/qvsrv.cfg");
  // A mount point cannot be unlinked.
  const std::string busy = std::string(kRoot) + "conf/x.cfg";
  WriteFile(root_.Scratch("cover"), "cover");
  ASSERT_EQ(mount(root_.Scratch("cover").c_str(), busy.c_str(), nullptr, MS_BIND, nullptr), 0);

  // The removal stops at x.cfg with status 6 and "remove file error". The product is still listed,
  // so the restart hint still prints.
  ProgramResult run = RunProgram({std::string(kRoot) + "aaaa-1111/uninstall"});
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.output,
            "Start to uninstall ...\nremove file error\nNow you can restart the qvslotd with command "
            "\"/etc/init.d/qvslotd restart\",or reboot your PC.\nUninstall failed!\n");
  EXPECT_EQ(ReadFile("/etc/qvsrv.cfg"), registry) << "the file that stayed is still recorded";

  // Once the file is unmounted, the same uninstall program removes everything, itself included.
  ASSERT_EQ(umount(busy.c_str()), 0);
  run = RunProgram({std::string(kRoot) + "aaaa-1111/uninstall"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(root_.ChangedFiles(), Lines{});
}

TEST(InstallerInterruptedCopy, LeavesTheInstalledFileWhole) {
  // Upper layers of 16 MB: two uninstall programs fit, a 64 MB file does not.
  ThrowawayRoot root(RootOptions{16 << 20, false});
  ASSERT_EQ(root.Failure(), "");
  TestPackage a(root);
  a.Write("conf/data.bin", "old");
  a.Write("conf/b.cfg", "b");
  a.SetIni(PackageIni("aaaa-1111", "1.0", {"conf/data.bin=1.0", "conf/b.cfg=1.0"}));
  ASSERT_EQ(a.Run().status, 0);

  const Lines installed = root.ChangedFiles();
  TestPackage b(root);
  b.Write("conf/b.cfg", "b");
  b.Write("conf/data.bin", "");
  // truncate extends the empty file to 64 << 20 = 67108864 bytes in the package directory. Copying
  // it into the tree then exceeds the 16 << 20 = 16777216-byte upper layer.
  ASSERT_EQ(truncate((b.Dir() + "/conf/data.bin").c_str(), 64 << 20), 0);
  // B's data.bin at 2.0 is above A's 1.0, so the installer tries to replace it. b.cfg, at an equal
  // version, is kept.
  b.SetIni(PackageIni("bbbb-2222", "1.0", {"conf/data.bin=2.0", "conf/b.cfg=1.0"}));
  const ProgramResult run = b.Run();
  // The copy fails with status 5, and the old file is left whole.
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.output, "Start to install ...\nInstall failure!\n");
  EXPECT_EQ(ReadFile("/usr/local/qvsrv/conf/data.bin"), "old");
  Lines expected = installed;
  // B's uninstall program was placed before the failed copy. The list is sorted to match the order
  // ChangedFiles gives.
  expected.push_back("/usr/local/qvsrv/bbbb-2222/uninstall");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(root.ChangedFiles(), expected) << "no partial copy is left beside it";
  // The registry keeps data.bin at A's version.
  EXPECT_NE(ReadFile("/etc/qvsrv.cfg").find("conf/data.bin=1.0"), std::string::npos);
}

TEST_F(InstallerTest, NamesCannotLeadOutOfTheInstallRoot) {
  TestPackage a(root_);
  a.Write("x", "x");
  a.Write("y", "y");
  // A link of the tree that leads out of it (absolute targets are allowed).
  a.SetIni(PackageIni("aaaa-1111", "1.0", {"x=1", "y=1"}, "[SYMBOL_LINK]\ndata=/etc\n"));
  ASSERT_EQ(a.Run().status, 0);
  const Lines installed = root_.ChangedFiles();

  struct Case {
    const char* title;
    std::string ini;
    int status;
    std::string reason;
  };
  // The cases differ in where the run stops. A name with ".." is refused while the description is
  // read (11, before the start line). A file under the data link is refused at copy time (5). A
  // link under it is refused when links are made (7).
  const std::vector<Case> cases = {
      {"a file climbing out", PackageIni("bbbb-2222", "1.0", {"../../../etc/evil.cfg=1", "y=1"}), 11,
       "IniFile file name error: ../../../etc/evil.cfg\n"},
      {"a file through a link of the tree", PackageIni("bbbb-2222", "1.0", {"data/evil.cfg=1", "y=1"}), 5,
       "Start to install ...\nPath leaves the install root: /usr/local/qvsrv/data/evil.cfg\nInstall failure!\n"},
      {"a link through a link of the tree",
       PackageIni("bbbb-2222", "1.0", {"y=1", "x=1"}, "[SYMBOL_LINK]\ndata/evil.cfg=x\n"), 7,
       "Start to install ...\nPath leaves the install root: /usr/local/qvsrv/data/evil.cfg\nCreate link error\n"
       "Install failure!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // B's package holds a file for each name, so only the path checks can keep one out of /etc.
    TestPackage b(root_);
    b.Write("data/evil.cfg", "evil");
    b.Write("x", "x");
    b.Write("y", "y");
    b.Write("etc/evil.cfg", "evil");
    b.SetIni(c.ini);
    const ProgramResult run = b.Run();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.reason);
    // /etc/evil.cfg never appears, whichever check stopped the run.
    EXPECT_FALSE(Exists("/etc/evil.cfg"));
  }
}

}  // namespace
}  // namespace qvtest
