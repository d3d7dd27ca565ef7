/*
 * Tells the distribution family apart by probing release files, and registers or unregisters the
 * qvslotd init script with that family's tool through RunChildProgram. Both directions act only
 * while g_iniRegistry lists at most one product; with two or more listed, nothing is run and true
 * is returned. CheckDependenciesLibrary probes libraries with dlopen and may link a libcrypto
 * named on the command line.
 */
#include "setup/service_registration.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "setup/child_program.h"
#include "setup/file_operations.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"

namespace {

struct ReleaseFile {
  const char* path;
  DistributionCode code;
};

// The first existing file wins, so a system holding both /etc/redhat-release and /etc/lsb-release
// is DIST_REDHAT. Both SuSE spellings are listed because file names are case-sensitive.
const ReleaseFile kReleaseFiles[] = {
    {"/etc/redhat-release", DIST_REDHAT},
    {"/etc/neoshine-release", DIST_REDFLAG},
    {"/etc/redflag-release", DIST_REDFLAG},
    {"/etc/cocreate-release", DIST_COCREATE},
    {"/etc/turbolinux-release", DIST_TURBOLINUX},
    {"/etc/mandrake-release", DIST_MANDRAKE},
    {"/etc/fedora-release", DIST_FEDORA},
    {"/etc/SuSe-release", DIST_SUSE},
    {"/etc/SuSE-release", DIST_SUSE},
    {"/etc/debian_version", DIST_DEBIAN},
    {"/etc/lsb-release", DIST_LSB},
    {"/etc/slackware-version", DIST_SLACKWARE},
};

const char kChkconfig[] = "/sbin/chkconfig";
const char kUpdateRcd[] = "/usr/sbin/update-rc.d";
const char kInitScript[] = "/etc/init.d/qvslotd";
const char kSlackwareScript[] = "/etc/rc.d/rc.qvslotd";
const char kSlackwareUninstall[] = "/usr/local/qvsrv/slackware/uninstall.sh";
const char kLibcryptoLink[] = "/usr/lib/libcrypto.so.3";

// One command of the registration; a failure is reported by the caller.
bool Run(const std::string& path, const std::vector<std::string>& arguments = {}) {
  // Any nonzero child status counts as failure.
  return RunChildProgram(path, arguments) == 0;
}

bool ListsAtMostOneProduct() { return g_iniRegistry.ValueCount("PRODUCTS") <= 1; }

// Loads a library by name with immediate binding; true when it loads.
bool CanLoad(const char* name) {
  // RTLD_NOW makes unresolved symbols fail the load here; the handle is closed at once since only
  // loadability matters.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

}  // namespace

DistributionCode CheckSystem() {
  struct stat st;
  for (const ReleaseFile& file : kReleaseFiles) {
    if (stat(file.path, &st) == 0) return file.code;
  }
  return DIST_UNKNOWN;
}

bool CreateService() {
  if (!ListsAtMostOneProduct()) return true;
  switch (CheckSystem()) {
    case DIST_DEBIAN:
    case DIST_LSB:
      return Run(kUpdateRcd, {"qvslotd", "defaults", "80"});
    case DIST_SLACKWARE:
      return Run(g_szSrcDir + "/slackware/install.sh");
    case DIST_UNKNOWN:
      PrintMessage(kMessageLevelError,
                   "This package has some errors is possible,\nbecause it isn't support this platform.\n");
      // After the warning an unknown system is still registered with chkconfig.
      return Run(kChkconfig, {"--add", "qvslotd"});
    default:
      return Run(kChkconfig, {"--add", "qvslotd"});
  }
}

bool DeleteService() {
  if (!ListsAtMostOneProduct()) return true;
  switch (CheckSystem()) {
    case DIST_DEBIAN:
    case DIST_LSB: {
      // Stop runs first and its result is kept, so unregistering is tried even when stopping
      // fails; true needs both steps to succeed.
      const bool stopped = Run(kInitScript, {"stop"});
      return Run(kUpdateRcd, {"-f", "qvslotd", "remove"}) && stopped;
    }
    case DIST_SLACKWARE: {
      const bool stopped = Run(kSlackwareScript, {"stop"});
      return Run(kSlackwareUninstall) && stopped;
    }
    default: {
      const bool stopped = Run(kInitScript, {"stop"});
      return Run(kChkconfig, {"--del", "qvslotd"}) && stopped;
    }
  }
}

bool CheckDependenciesLibrary() {
  if (!CanLoad("libstdc++.so.6")) {
    PrintMessage(kMessageLevelError, "Can not find libstdc++.so.6");
    return false;
  }
  // A libcrypto that already loads needs no link, and the libcrypto= path is then ignored.
  if (CanLoad("libcrypto.so.3")) return true;
  if (g_strLibcryptoPath.empty()) {
    PrintMessage(kMessageLevelError, "Can not find the dynamic library \"%s\"\n", kLibcryptoLink);
    return false;
  }
  // The link is created at kLibcryptoLink, pointing at the given path.
  if (!CreateSymLink(kLibcryptoLink, g_strLibcryptoPath)) {
    PrintMessage(kMessageLevelError, "Can not create the symbolic \"%s -> %s\"\n", kLibcryptoLink,
                 g_strLibcryptoPath.c_str());
    return false;
  }
  return true;
}
