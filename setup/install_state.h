#pragma once

#include <string>

#include "setup/setup_codes.h"

// The package description and the installed state of its product.

// Reloads g_iniInstall from the source directory's "install.ini" and checks
// it: at least two values in [COMMON] and in [FILES], a PRODUCT_GUID that is
// a valid GUID (IsValidGuid, not empty), a PRODUCT_VERSION (may be empty),
// and only confined names (IsConfinedName) as [FILES], [EXE_FILES] and
// [SYMBOL_LINK] names and link targets. False after the text of the first
// rule broken.
bool CheckIniFile();

// The package's PRODUCT_VERSION and the version the registry's [PRODUCTS]
// gives the package's PRODUCT_GUID; each empty when absent.
void GetProductVersion(std::string* installedVersion, std::string* packageVersion);

// Checks "install.ini" and compares its version with the registered one
// (byte by byte). Leaves g_iniRegistry loaded from the registry file, or
// empty when there is none. A registry that is there but does not load gives
// STATE_REGISTRY_UNREADABLE after a text naming it.
InstallState CheckInstallState();
