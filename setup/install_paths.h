#pragma once

#include <string>

// The installer's rules for names: product GUIDs, the paths a package names
// and where they are installed, and the registry's file keys.

// A GUID that may name a product: one plain file-name component (no '/',
// neither "." nor "..") that the registry and the monitor configuration can
// hold as a name (printable ASCII, none of ';', '#', '[', '='). The empty
// text passes when allowEmpty is set (an uninstall without a GUID is
// reported by UninstallProduct).
bool IsValidGuid(const std::string& guid, bool allowEmpty);

// A path of "install.ini" ([FILES], [EXE_FILES], [SYMBOL_LINK] names and
// link targets) that stays where it is put: not empty, and without ".." or
// empty components, whether relative (under the install root, and read from
// the source directory) or absolute.
bool IsConfinedName(const std::string& name);

// Where a name is installed: a name beginning with '/' is its own path, any
// other is taken under the install root.
std::string InstallPathOf(const std::string& name);

// The registry's key of a payload path: the path up to and including the
// first ".so" in it, or the whole path without one (so "tsp/libx.so.1.0"
// and "tsp/libx.so" share a key).
std::string FileKeyOf(const std::string& path);

// Whether a path named under the install root is reached through a link
// that leads out of it: the path's nearest existing directory, with every
// link resolved, lies outside the resolved install root. A root that does
// not exist yet leads nowhere (everything below it is still to be made).
bool LeavesInstallRoot(const std::string& path);

// The directory part of a path: the text before its last '/' ("/" for a
// name right under the root, empty without a '/').
std::string DirectoryOf(const std::string& path);
