// The driver's system-wide locks: "USB_FIND" around bus scans and one per
// token, named after its USB device (device_lock.h).
#pragma once

#include <string>

#include "runtime/process_mutex.h"

// The permissions of every lock the driver creates: this process's user only.
inline constexpr int kDriverLockMode = 0600;

// Creates the named lock with access for this process's user only, or opens
// it when it exists. When it exists but belongs to another user or is open to
// group or others, and this process runs as root, it is removed and created
// anew, so that no other local user can hold the daemon's locks. Returns the
// result of the create or open.
int OpenDriverLock(our_test_namespace::CProcessMutex& lock, const std::string& name);
