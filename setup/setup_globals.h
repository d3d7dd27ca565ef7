#pragma once

#include <string>

#include "runtime/ini_file.h"

// The installer's fixed places and its process-wide state. The installer is
// single-threaded; every sequence works on these objects.

// Install root: a relative payload path, link or executable name is taken
// under it, and each product has its directory there, named by its GUID.
inline constexpr const char kInstallRoot[] = "/usr/local/qvsrv/";
// The product registry shared by every product installed with qvsetup.
inline constexpr const char kRegistryPath[] = "/etc/qvsrv.cfg";
// The monitor configuration: each product's monitors and reader descriptions.
inline constexpr const char kMonitorConfigPath[] = "/etc/qvmonitor.cfg";

// The package description, "install.ini" in the source directory.
extern CIniFile g_iniInstall;
// The product registry, loaded from kRegistryPath by CheckInstallState or
// UninstallProduct.
extern CIniFile g_iniRegistry;
// The monitor configuration, loaded from kMonitorConfigPath when needed.
extern CIniFile g_iniMonitor;
// The source (package) directory: the directory part of the program path.
extern std::string g_szSrcDir;
// The library given with "libcrypto=", empty without one.
extern std::string g_strLibcryptoPath;
// Set by "-i": every payload file is copied whatever version is registered.
extern bool g_bOverwrite;

// Path of "install.ini" in the source directory (in "." while none is set).
std::string InstallIniPath();
// Back to the state before main: every object empty (for tests).
void ResetSetupGlobals();
