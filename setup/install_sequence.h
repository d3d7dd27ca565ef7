#pragma once

// The install sequence: the package's payload copied into place and
// recorded in the product registry, executables and links made, the monitor
// configuration written and the service registered.

// Installs the product of the package's "install.ini". Returns INSTALL_OK
// (0) after a complete installation, the installed state when it is not
// STATE_NOT_INSTALLED (nothing done), or the InstallResult of the failing
// step; nothing is undone after a failure. Before anything is written, a
// monitor configuration that is there but does not load stops it with
// INSTALL_MONITOR_FAILED. The registry is saved at the end whenever it lists
// a product; a registry that cannot be written fails an installation that
// was otherwise complete with INSTALL_COPY_FAILED.
int InstallProduct();

// Copies the uninstall program (the source directory's "qvsetup") to the
// product directory with mode 0111, and every [FILES] entry whose version is
// above the registered one (every entry with g_bOverwrite) to its place with
// mode 0644, and registers each file for the product in g_iniRegistry. The
// regular file at the key's path of a registered older version goes first,
// unless the copy is renamed over it. A target named under the install root
// that a link would take out of it is refused. False after the failing
// step's text.
bool CopyFiles();

// Gives each [EXE_FILES] file mode 0755 (a symbolic link is left alone).
void ChmodFileExe();

// Creates the [SYMBOL_LINK] links and registers them in g_iniRegistry.
bool CreateSymLinks();
