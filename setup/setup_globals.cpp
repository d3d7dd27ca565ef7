/*
 * Defines the installer's process-wide stores and settings; InstallIniPath uses the working
 * directory while no source directory is set, and ResetSetupGlobals empties everything again.
 */
#include "setup/setup_globals.h"

CIniFile g_iniInstall;
CIniFile g_iniRegistry(kRegistryPath);
CIniFile g_iniMonitor(kMonitorConfigPath);
std::string g_szSrcDir;
std::string g_strLibcryptoPath;
bool g_bOverwrite = false;

std::string InstallIniPath() { return (g_szSrcDir.empty() ? std::string(".") : g_szSrcDir) + "/install.ini"; }

void ResetSetupGlobals() {
  g_iniInstall.RemoveAll();
  g_iniRegistry.RemoveAll();
  g_iniMonitor.RemoveAll();
  g_szSrcDir.clear();
  g_strLibcryptoPath.clear();
  g_bOverwrite = false;
}
