/*
 * Runs an installation. InstallProduct checks the installed state and the monitor configuration;
 * InstallPayload then copies the distribution's files, sets executable modes, makes links, writes
 * the monitor configuration and registers the service, stopping at the first step that fails.
 * CopyFiles and CreateSymLinks record what they place in g_iniRegistry, driven by the sections of
 * g_iniInstall and reading from g_szSrcDir. InstallProduct saves the registry afterwards, even
 * after a failed step, so whatever was placed stays recorded.
 */
#include "setup/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "setup/file_operations.h"
#include "setup/ini_store.h"
#include "setup/install_paths.h"
#include "setup/install_state.h"
#include "setup/monitor_config.h"
#include "setup/service_registration.h"
#include "setup/setup_codes.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"
#include "setup/uninstall_sequence.h"

namespace {

// The daemon configuration of the package chosen for a distribution.
const char* DaemonConfigFor(DistributionCode distribution) {
  switch (distribution) {
    case DIST_DEBIAN:
    case DIST_LSB:
      return "/debian.cfg";
    case DIST_TURBOLINUX:
    case DIST_SUSE:
      return "/turbo.cfg";
    case DIST_SLACKWARE:
      return "/slackware/slackware.cfg";
    // Any distribution not listed above gets the Red Hat configuration.
    default:
      return "/redhat.cfg";
  }
}

// Whether a path named under the install root stays there; prints why not.
bool StaysUnderInstallRoot(const std::string& path) {
  if (!LeavesInstallRoot(path)) return true;
  PrintMessage(kMessageLevelError, "Path leaves the install root: %s\n", path.c_str());
  return false;
}

// Copies a payload file (or the uninstall program) to its target; a target
// under the install root must stay there.
bool PlaceFile(const std::string& source, const std::string& target, bool underRoot, mode_t mode) {
  if (underRoot && !StaysUnderInstallRoot(target)) return false;
  return CopyFile(source, target, mode);
}

void AddRegistrySection(const std::string& name) {
  if (g_iniRegistry.FindSection(name) < 0) g_iniRegistry.AddSection(name);
}

// The copy and registration steps; the InstallResult of the first that fails.
int InstallPayload(DistributionCode distribution, bool* serviceRegistered) {
  if (distribution == DIST_SLACKWARE) {
    // On Slackware, the package's install.ini is replaced by the Slackware variant, which
    // CheckIniFile checks before the later steps read it.
    if (!CopyFile(g_szSrcDir + "/slackware/install.ini", g_szSrcDir + "/install.ini")) return INSTALL_COPY_FAILED;
    if (!CheckIniFile()) return INSTALL_PACKAGE_INVALID;
  }
  if (!CopyFile(g_szSrcDir + DaemonConfigFor(distribution), g_szSrcDir + "/daemon.cfg")) return INSTALL_COPY_FAILED;
  if (!CopyFiles()) return INSTALL_COPY_FAILED;
  ClearInvalidLinks();
  ChmodFileExe();
  if (!CreateSymLinks()) return INSTALL_LINK_FAILED;
  if (!CreateMonitorConfig()) return INSTALL_MONITOR_FAILED;
  *serviceRegistered = CreateService();
  return INSTALL_OK;
}

void PrintInstalled(DistributionCode distribution, int products) {
  // More than one registered product gives "restart" instead of "start" in the printed command.
  const char* command = distribution == DIST_SLACKWARE ? "/etc/rc.d/rc.qvslotd" : "/etc/init.d/qvslotd";
  printf(
      "Install successfully!\nNow you can start the qvslotd with command \"%s %s\",or reboot your PC to start "
      "qvslotd automatically\n",
      command, products > 1 ? "restart" : "start");
}

}  // namespace

int InstallProduct() {
  const InstallState state = CheckInstallState();
  if (state != STATE_NOT_INSTALLED) return ExitStatusOf(state);
  // The file is loaded only to find out whether it exists but does not load; its contents are
  // cleared at once, and both kAbsent and kLoaded go on.
  const IniLoad monitor = LoadIniFile(&g_iniMonitor, kMonitorConfigPath);
  g_iniMonitor.RemoveAll();
  if (monitor == IniLoad::kUnreadable) {
    PrintMessage(kMessageLevelError, "monitor configure file load error: %s\n", kMonitorConfigPath);
    return INSTALL_MONITOR_FAILED;
  }

  const DistributionCode distribution = CheckSystem();
  bool serviceRegistered = true;
  int result = InstallPayload(distribution, &serviceRegistered);

  // The save happens even after a failed step, so that files already placed stay recorded. A
  // failed save turns an otherwise complete install into INSTALL_COPY_FAILED and keeps an earlier
  // step's code as it is.
  const int products = g_iniRegistry.ValueCount("PRODUCTS");
  if (products > 0) {
    if (!SaveIniFile(&g_iniRegistry, kRegistryPath)) {
      PrintMessage(kMessageLevelError, "Config file save error: %s\n", kRegistryPath);
      if (result == INSTALL_OK) result = INSTALL_COPY_FAILED;
    }
    g_iniRegistry.RemoveAll();
  }
  if (result == INSTALL_OK) {
    PrintInstalled(distribution, products);
    if (!serviceRegistered) printf("Warning: the qvslotd service could not be registered to start at boot\n");
  }
  return result;
}

bool CopyFiles() {
  const std::string guid = g_iniInstall.GetValue("COMMON", "PRODUCT_GUID");
  const std::string version = g_iniInstall.GetValue("COMMON", "PRODUCT_VERSION");
  AddRegistrySection("PRODUCTS");
  AddRegistrySection("FILES_VERSION");
  AddRegistrySection(guid);

  // The uninstall program goes into the product's directory, kInstallRoot followed by the GUID,
  // with execute-only mode 0111.
  if (!PlaceFile(g_szSrcDir + "/qvsetup", std::string(kInstallRoot) + guid + "/uninstall", true, 0111)) {
    PrintMessage(kMessageLevelError, "Create Uninstall file error\n");
    return false;
  }
  const int files = g_iniInstall.FindSection("FILES");
  for (int i = 0; i < g_iniInstall.ValueCount(files); ++i) {
    const std::string name = g_iniInstall.ValueName(files, i);
    const std::string newVersion = g_iniInstall.GetValue(files, i);
    const std::string key = FileKeyOf(name);
    const std::string registered = g_iniRegistry.GetValue("FILES_VERSION", key);
    // Versions are compared as text with strcmp: an unregistered key (empty) is below any
    // non-empty version, and an equal version is not copied again.
    if (g_bOverwrite || std::strcmp(newVersion.c_str(), registered.c_str()) > 0) {
      const bool absolute = name[0] == '/';
      const std::string target = InstallPathOf(name);
      // The file of the key's path goes first, unless the copy replaces it
      // anyway: renamed over it, it stays whole should the copy fail.
      const std::string keyPath = InstallPathOf(key);
      if (!registered.empty() && keyPath != target && !DeleteFile(keyPath)) return false;
      // An absolute name is read from the source directory with the name appended, so
      // "/usr/lib/x.so" comes from g_szSrcDir + "/usr/lib/x.so".
      const std::string source = g_szSrcDir + (absolute ? "" : "/") + name;
      if (!PlaceFile(source, target, !absolute, 0644)) return false;
      // FILES_VERSION changes only for files that were actually copied.
      g_iniRegistry.SetValue("FILES_VERSION", key, newVersion, true);
    }
    // Every listed file is registered for the product, copied or not, so a product whose file was
    // already at a newer version still owns its key.
    g_iniRegistry.SetValue(guid, key, "", true);
  }
  // The product enters PRODUCTS only after all of its files are placed; a failure above leaves it
  // out of PRODUCTS, although its file keys are already set.
  g_iniRegistry.SetValue("PRODUCTS", guid, version, true);
  return true;
}

void ChmodFileExe() {
  const int section = g_iniInstall.FindSection("EXE_FILES");
  for (int i = 0; i < g_iniInstall.ValueCount(section); ++i) {
    const std::string path = InstallPathOf(g_iniInstall.ValueName(section, i));
    // Opened without following a link (nor waiting on a FIFO), so only the
    // file itself changes its mode.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A file that is missing, or that is a link, is skipped, and the result of fchmod is not
    // checked.
    if (fd < 0) continue;
    fchmod(fd, 0755);
    close(fd);
  }
}

bool CreateSymLinks() {
  AddRegistrySection("SYMBOL_LINK");
  const int section = g_iniInstall.FindSection("SYMBOL_LINK");
  for (int i = 0; i < g_iniInstall.ValueCount(section); ++i) {
    const std::string name = g_iniInstall.ValueName(section, i);
    const std::string link = InstallPathOf(name);
    const std::string target = InstallPathOf(g_iniInstall.GetValue(section, i));
    // Only a link named relative to the install root is checked for leaving it; an absolute name
    // is used as given.
    if ((name[0] != '/' && !StaysUnderInstallRoot(link)) || !CreateSymLink(link, target)) {
      PrintMessage(kMessageLevelError, "Create link error\n");
      return false;
    }
    // Links are registered by their full path in a single SYMBOL_LINK section that all products
    // share.
    g_iniRegistry.SetValue("SYMBOL_LINK", link, "", true);
  }
  return true;
}
