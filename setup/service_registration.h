#pragma once

#include "setup/setup_codes.h"

// The distribution check, the slot daemon's service registration and the
// library check before an installation.

// The family of the running distribution: the first of its release files
// (in a fixed order, "/etc/redhat-release" first, "/etc/slackware-version"
// last) that exists, or DIST_UNKNOWN without any.
DistributionCode CheckSystem();

// Registers qvslotd as a service with the distribution's init tool (update-rc.d
// on Debian and LSB systems, chkconfig elsewhere, the package's
// "slackware/install.sh" on Slackware) when the registry lists at most one
// product; on an unknown distribution a warning comes first. True when there
// was nothing to do or the tool succeeded.
bool CreateService();

// Stops the service and unregisters it when the registry lists at most one
// product (it is called while the product is still listed). True when there
// was nothing to do or both steps succeeded.
bool DeleteService();

// Whether the C++ runtime ("libstdc++.so.6") and OpenSSL's libcrypto
// ("libcrypto.so.3") can be loaded. A libcrypto that cannot is linked as
// "/usr/lib/libcrypto.so.3" to the "libcrypto=" path when one was given.
// False, after a text, when a library is missing.
bool CheckDependenciesLibrary();
