#pragma once

#include <string>

// The uninstall sequence and the clean-up of the install tree.

// Removes the product named by the GUID: stops and unregisters the service
// when no other product is listed, removes the product's files that no other
// product lists, its directory, its registry and monitor entries; with the
// last product also the whole install tree, the registry, the monitor
// configuration and the registered links that lead nowhere. Returns an
// UninstallResult. Without a registry file the install tree is removed (4);
// a registry that is there but does not load is reported and nothing is
// touched (4).
int UninstallProduct(const std::string& guid);

// Removes each file of the product's registry section that no other listed
// product has, then the product directory, the product's section and its
// [PRODUCTS] entry. A file's entries go only once the file is gone: false at
// the first file that cannot be removed, which stays registered.
bool DeleteFiles(const std::string& guid);

// Below the directory, removes every regular file whose key has no
// registered version, leaving links, product directories (those named like a
// registry section) and registered files; a directory left empty is removed.
// False when something other than a file, link or directory was met.
bool ClearNoRegisterFiles(const std::string& directory);

// Drops each registered link whose path leads nowhere: the link is removed
// and so is its [SYMBOL_LINK] entry. A link to anything that exists stays;
// nothing is opened to find out.
void ClearInvalidLinks();
