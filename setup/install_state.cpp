/*
 * Validates the package description held in g_iniInstall and compares its product version with the
 * version the shared registry in g_iniRegistry records for that product's GUID. CheckInstallState
 * runs CheckIniFile before it loads the registry, so when GetProductVersion is called from there
 * it reads both stores freshly loaded. FindUnconfinedName walks one section by index and leaves
 * the offending text in its out-parameter for the error message.
 */
#include "setup/install_state.h"

#include <cstring>

#include "setup/ini_store.h"
#include "setup/install_paths.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"

namespace {

// Whether a path section of "install.ini" holds a name that is not confined
// (among its value names, and its values too when targetsToo); the first
// such name goes to *name.
bool FindUnconfinedName(const char* section, bool targetsToo, std::string* name) {
  const int index = g_iniInstall.FindSection(section);
  for (int i = 0; i < g_iniInstall.ValueCount(index); ++i) {
    *name = g_iniInstall.ValueName(index, i);
    // A value name is tested before its value, so when both the name and the target of a
    // [SYMBOL_LINK] entry climb out, the name is the one reported.
    if (!IsConfinedName(*name)) return true;
    *name = g_iniInstall.GetValue(index, i);
    if (targetsToo && !IsConfinedName(*name)) return true;
  }
  return false;
}

}  // namespace

bool CheckIniFile() {
  const std::string path = InstallIniPath();
  switch (LoadIniFile(&g_iniInstall, path)) {
    case IniLoad::kLoaded:
      break;
    case IniLoad::kAbsent:
      PrintMessage(kMessageLevelError, "Not find IniFile\n");
      return false;
    case IniLoad::kUnreadable:
      PrintMessage(kMessageLevelError, "IniFile load error: %s\n", path.c_str());
      return false;
  }
  // Counts are checked before any lookup, so a [COMMON] holding only PRODUCT_GUID fails here with
  // the key count text, not with a missing-version text.
  if (g_iniInstall.ValueCount("COMMON") < 2) {
    PrintMessage(kMessageLevelError, "IniFile keys number error\n");
    return false;
  }
  if (g_iniInstall.ValueCount("FILES") < 2) {
    PrintMessage(kMessageLevelError, "IniFile files number error\n");
    return false;
  }
  const int common = g_iniInstall.FindSection("COMMON");
  const int guid = g_iniInstall.FindValue(common, "PRODUCT_GUID");
  if (guid < 0 || !IsValidGuid(g_iniInstall.GetValue(common, guid), false)) {
    PrintMessage(kMessageLevelError, "IniFile find guid value error\n");
    return false;
  }
  // Only presence is required here; an empty PRODUCT_VERSION passes and becomes
  // STATE_NO_PACKAGE_VERSION in CheckInstallState once the registry lists any product.
  if (g_iniInstall.FindValue(common, "PRODUCT_VERSION") < 0) {
    PrintMessage(kMessageLevelError, "IniFile find version value error\n");
    return false;
  }
  std::string name;
  if (FindUnconfinedName("FILES", false, &name) || FindUnconfinedName("EXE_FILES", false, &name) ||
      FindUnconfinedName("SYMBOL_LINK", true, &name)) {
    PrintMessage(kMessageLevelError, "IniFile file name error: %s\n", name.c_str());
    return false;
  }
  return true;
}

void GetProductVersion(std::string* installedVersion, std::string* packageVersion) {
  *packageVersion = g_iniInstall.GetValue("COMMON", "PRODUCT_VERSION");
  *installedVersion = g_iniRegistry.GetValue("PRODUCTS", g_iniInstall.GetValue("COMMON", "PRODUCT_GUID"));
}

InstallState CheckInstallState() {
  if (!CheckIniFile()) return STATE_PACKAGE_INVALID;
  // Only a registry that exists but fails to load stops here; an absent one falls through empty
  // and ends as STATE_NOT_INSTALLED below.
  if (LoadIniFile(&g_iniRegistry, kRegistryPath) == IniLoad::kUnreadable) {
    PrintMessage(kMessageLevelError, "Config file load error: %s\n", kRegistryPath);
    return STATE_REGISTRY_UNREADABLE;
  }
  if (g_iniRegistry.ValueCount("PRODUCTS") == 0) return STATE_NOT_INSTALLED;
  std::string installedVersion;
  std::string packageVersion;
  GetProductVersion(&installedVersion, &packageVersion);
  if (packageVersion.empty()) {
    PrintMessage(kMessageLevelError, "Get install version error\n");
    return STATE_NO_PACKAGE_VERSION;
  }
  if (installedVersion.empty()) return STATE_NOT_INSTALLED;
  // The comparison is byte-wise, not numeric: package "1.10" against installed "1.9" first differs
  // at '1' < '9', so order is negative and the result is STATE_HIGHER_INSTALLED.
  const int order = std::strcmp(packageVersion.c_str(), installedVersion.c_str());
  if (order > 0) return STATE_LOWER_INSTALLED;
  return order == 0 ? STATE_SAME_INSTALLED : STATE_HIGHER_INSTALLED;
}
