#pragma once

// The numbers qvsetup reports: its modes, the installed state of a product,
// the results of the install and uninstall sequences and the distribution
// families it tells apart. The installed state and the sequence results are
// also the program's exit status.

enum InstallMode {
  INSTALL_MODE_INSTALL = 0,
  INSTALL_MODE_UNINSTALL = 1,
  INSTALL_MODE_CHECK = 2,
};

// Result of CheckInstallState.
enum InstallState {
  STATE_HIGHER_INSTALLED = 1,
  STATE_LOWER_INSTALLED = 2,
  STATE_SAME_INSTALLED = 3,
  STATE_NOT_INSTALLED = 4,
  STATE_PACKAGE_INVALID = 11,     // "install.ini" missing or invalid
  STATE_NO_PACKAGE_VERSION = 12,  // products are registered, the package gives no version
  // The registry is there but does not load: nothing can be decided or
  // written. Reported with the exit status of STATE_NOT_INSTALLED.
  STATE_REGISTRY_UNREADABLE = 0x104,
};

// Result of InstallProduct, beside the states it passes on.
enum InstallResult {
  INSTALL_OK = 0,
  INSTALL_COPY_FAILED = 5,
  INSTALL_LINK_FAILED = 7,
  INSTALL_PACKAGE_INVALID = 11,
  INSTALL_MONITOR_FAILED = 14,
};

// Result of UninstallProduct.
enum UninstallResult {
  UNINSTALL_OK = 0,
  UNINSTALL_NO_REGISTRY = 4,  // no registry, one that does not load, or one listing no product
  UNINSTALL_DELETE_FAILED = 6,
  UNINSTALL_NO_GUID = 12,
};

// Not root, an unusable command line or a missing library (exit status 255).
constexpr int kSetupError = -1;

// Result of CheckSystem: the family of the running distribution, told by its
// release file.
enum DistributionCode {
  DIST_UNKNOWN = 0,
  DIST_REDHAT = 0x1,
  DIST_TURBOLINUX = 0x2,
  DIST_MANDRAKE = 0x4,
  DIST_FEDORA = 0x8,
  DIST_SUSE = 0x10,
  DIST_DEBIAN = 0x20,
  DIST_LSB = 0x40,
  DIST_COCREATE = 0x80,
  DIST_REDFLAG = 0x100,
  DIST_SLACKWARE = 0x400,
};

// The one state-to-exit-status rule: every state is its own status, but a
// registry that does not load reports STATE_NOT_INSTALLED's.
inline int ExitStatusOf(InstallState state) { return state == STATE_REGISTRY_UNREADABLE ? STATE_NOT_INSTALLED : state; }
