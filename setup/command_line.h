#pragma once

#include <string>

#include "setup/setup_codes.h"

// The installer's user check and command line.

// True when the effective user is root.
bool CheckCurrUser();

// Sets g_szSrcDir to the directory part of the program path: the text
// before its last '/', or "." when that is empty or there is no '/'.
void GetSourceDir(const char* programPath);

enum ParameterResult {
  PARAMETERS_USABLE,
  // Too many arguments, an unreadable working directory, a GUID that is not
  // a valid one (IsValidGuid), a source directory over 255 characters, or a
  // "guid=" that names another product than the package's "install.ini".
  PARAMETERS_UNUSABLE,
  // The package's "install.ini" is there but does not load (the reason was
  // printed): neither the mode nor the GUID can be taken from it.
  PARAMETERS_PACKAGE_UNREADABLE,
};

// Reads the command line (argv[0] is the program path; at most three more
// arguments): "-i" installs with g_bOverwrite and ends the scan, "-u"
// uninstalls, "-c" checks and ends the scan, "guid=" and "libcrypto=" give
// their texts. Without arguments, a program named "...uninstall..."
// uninstalls the product its directory names (a name with '-'), otherwise
// the package is installed when its "install.ini" loads and a product is
// uninstalled when there is none. Where "install.ini" loads, its
// PRODUCT_GUID is the GUID; an uninstall without one takes the last
// component of the working directory. Sets g_szSrcDir (and so the path of
// "install.ini"), g_bOverwrite and g_strLibcryptoPath; the caller sets mode
// to INSTALL_MODE_INSTALL and guid to the empty text beforehand.
ParameterResult AnalyseParameter(int argc, char** argv, std::string* guid, InstallMode* mode);
