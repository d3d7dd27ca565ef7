/*
 * Decides the installer's mode and product GUID from argv, the program's location, the package's
 * install.ini and the working directory, then checks the GUID. GetSourceDir runs first because the
 * path of install.ini depends on g_szSrcDir. With arguments, the flags choose the mode, and a
 * loaded install.ini supplies the GUID in place of a "guid=" one. Without arguments, the program's
 * name or the presence of install.ini chooses the mode. An uninstall that still has no GUID takes
 * the name of the working directory.
 */
#include "setup/command_line.h"

#include <unistd.h>

#include <cstring>

#include "setup/ini_store.h"
#include "setup/install_paths.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"

namespace {

// Counts the arguments after argv[0]; a fourth one gives PARAMETERS_UNUSABLE before any of them is
// read.
constexpr int kMaxArguments = 3;
// The source directory and the working directory are held to what the
// installer's paths were sized for.
constexpr size_t kMaxDirectoryLength = 255;

// The text after the last '/' (all of it without one).
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loads the package's "install.ini" into g_iniInstall. Its PRODUCT_GUID
// (empty when absent) goes to packageGuid when it loads; false, after the
// reason, when it is there but does not load.
bool ReadPackageGuid(bool* loaded, std::string* packageGuid) {
  const std::string path = InstallIniPath();
  switch (LoadIniFile(&g_iniInstall, path)) {
    case IniLoad::kLoaded:
      *loaded = true;
      *packageGuid = g_iniInstall.GetValue("COMMON", "PRODUCT_GUID");
      return true;
    case IniLoad::kAbsent:
      *loaded = false;
      return true;
    case IniLoad::kUnreadable:
      break;
  }
  PrintMessage(kMessageLevelError, "IniFile load error: %s\n", path.c_str());
  return false;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

bool CheckCurrUser() { return geteuid() == 0; }

void GetSourceDir(const char* programPath) {
  const std::string path = programPath != nullptr ? programPath : "";
  const size_t slash = path.rfind('/');
  // "./pkg/qvsetup" gives "./pkg", and "qvsetup" gives "."; "/qvsetup" also gives ".", because its
  // slash is at 0.
  g_szSrcDir = (slash == std::string::npos || slash == 0) ? std::string(".") : path.substr(0, slash);
}

ParameterResult AnalyseParameter(int argc, char** argv, std::string* guid, InstallMode* mode) {
  GetSourceDir(argc > 0 ? argv[0] : nullptr);
  if (g_szSrcDir.size() > kMaxDirectoryLength) return PARAMETERS_UNUSABLE;
  if (argc - 1 > kMaxArguments) {
    PrintMessage(kMessageLevelError, "Parameter to more\n");
    return PARAMETERS_UNUSABLE;
  }
  guid->clear();
  bool iniLoaded = false;
  std::string packageGuid;

  if (argc <= 1) {
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const size_t slash = program.rfind('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    // For "/opt/x/abc-1/uninstall", the name contains "uninstall" and the directory's last
    // component "abc-1" has a '-', so it becomes the GUID. Without a '-', the GUID stays empty and
    // the working directory is used below.
    if (name.find("uninstall") != std::string::npos) {
      *mode = INSTALL_MODE_UNINSTALL;
      const std::string directory = LastComponent(slash == std::string::npos ? "" : program.substr(0, slash));
      if (directory.find('-') != std::string::npos) *guid = directory;
    } else {
      if (!ReadPackageGuid(&iniLoaded, &packageGuid)) return PARAMETERS_PACKAGE_UNREADABLE;
      *mode = iniLoaded ? INSTALL_MODE_INSTALL : INSTALL_MODE_UNINSTALL;
      if (iniLoaded) *guid = packageGuid;
    }
  } else {
    std::string argumentGuid;
    for (int i = 1; i < argc; ++i) {
      const char* argument = argv[i];
      // "-i" ends the scan, so a later "guid=" or "libcrypto=" is not read.
      if (std::strcmp(argument, "-i") == 0) {
        *mode = INSTALL_MODE_INSTALL;
        g_bOverwrite = true;
        break;
      }
      // "-u" does not end the scan, so a later "-i" or "-c" overrides it; arguments that are not
      // recognised are skipped without an error.
      if (std::strcmp(argument, "-u") == 0) {
        *mode = INSTALL_MODE_UNINSTALL;
      } else if (std::strcmp(argument, "-c") == 0) {
        *mode = INSTALL_MODE_CHECK;
        break;
      } else if (StartsWith(argument, "guid=") && argument[5] != '\0') {
        argumentGuid = argument + 5;
      } else if (StartsWith(argument, "libcrypto=") && argument[10] != '\0') {
        g_strLibcryptoPath = argument + 10;
      }
    }
    if (!ReadPackageGuid(&iniLoaded, &packageGuid)) return PARAMETERS_PACKAGE_UNREADABLE;
    // A "guid=" beside a package may only name the package's own product.
    if (iniLoaded && !argumentGuid.empty() && argumentGuid != packageGuid) {
      PrintMessage(kMessageLevelError, "The guid is not the product of install.ini\n");
      return PARAMETERS_UNUSABLE;
    }
    *guid = iniLoaded ? packageGuid : argumentGuid;
  }

  // The working directory is read into 256 bytes, and a longer path makes getcwd fail.
  // "/opt/abc-1/" gives "abc-1" once its trailing slash is dropped.
  if (*mode == INSTALL_MODE_UNINSTALL && guid->empty()) {
    char cwd[kMaxDirectoryLength + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return PARAMETERS_UNUSABLE;
    std::string directory = cwd;
    if (!directory.empty() && directory.back() == '/') directory.pop_back();
    *guid = LastComponent(directory);
  }
  // An empty GUID still counts as usable here, for example a "-c" run with no "guid=" and no
  // install.ini.
  return IsValidGuid(*guid, true) ? PARAMETERS_USABLE : PARAMETERS_UNUSABLE;
}
