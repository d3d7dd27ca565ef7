// The lock of one token device: the card commands of every process that
// opens the device through this driver (the daemon, and any other program
// that loads the driver) run one process at a time. One System V set
// (driver_lock.h) named after the device's USB file and bus names as libusb
// 0.1 gives them, three decimal digits each: "005:001" for device 5 on bus 1.
//
// What the lock guarantees, and keeps when its set is removed:
//  1. One holder at a time among all processes and device objects of a name.
//  2. A process that dies holding it releases it (SEM_UNDO).
//  3. A holder keeps it, recursively per thread, until it unlocks or closes;
//     a waiter gets it when the holder lets go.
// A set is not left in the system for every device number ever used: the
// device object that closes it last removes it, but only while it is idle
// (nobody holds it or waits for it) and the driver's own (this user's,
// mode 0600). The closer takes the set before it removes it, so nobody holds
// a removed set (1, 3). A waiter that comes in between, or any user that
// opened the set earlier, meets the removal at its next Lock and takes the
// set the name has now, made afresh: a device that comes back under a number
// used before (libusb reuses them) never runs on a set removed under a user
// of the old one. A set held or waited for at Close stays; its holder or
// waiter removes it at its own Close, as it closes last.
#pragma once

#include <string>

#include "runtime/process_mutex.h"

// The lock name of a device: its file name, ":" and its bus's directory name.
std::string DeviceLockName(const char* file, const char* bus);

// One device object's hold on its device's lock. Used by one thread at a
// time, as the device object is.
class DeviceLock {
 public:
  DeviceLock() = default;
  // Close.
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Takes the lock of the named device from now on (OpenDriverLock: created
  // when it does not exist); nothing is held yet. A set that cannot be had
  // now (the system's sets all in use) is tried again at each Lock.
  void Open(const std::string& name);
  // The device's lock, waited for. A set removed under the object (above)
  // is replaced by the one the name has now, a few times at most, then
  // PMUTEX_REMOVED. PMUTEX_WRONG_STATE without a name.
  int Lock();
  int Unlock();
  // Lets go of what the calling thread holds and forgets the name; removes
  // the set when it is idle and the driver's own.
  void Close();

 private:
  std::string m_name;
  our_test_namespace::CProcessMutex m_set;
};

// Removes every device lock an earlier run left in the system that is idle
// and the driver's own, among the sets of every name of three digits, ":"
// and three digits; leaves every other set alone, whatever its key. Returns
// how many it removed.
unsigned RemoveLeftoverDeviceLocks();
