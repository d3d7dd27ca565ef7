#include "tsp/device_lock.h"

#include <vector>

#include "tsp/driver_lock.h"

using our_test_namespace::CProcessMutex;
using our_test_namespace::PMUTEX_OK;
using our_test_namespace::PMUTEX_REMOVED;
using our_test_namespace::PMUTEX_WRONG_STATE;

namespace {

// How often one Lock takes the set its name has now after the one it had was
// removed: each time needs another removal of an idle set in between.
constexpr int kReopens = 4;

// libusb 0.1 names devices and buses by three decimal digits.
constexpr unsigned kNumbers = 1000;

std::string ThreeDigits(unsigned number) {
  return {char('0' + number / 100), char('0' + number / 10 % 10), char('0' + number % 10)};
}

}  // namespace

std::string DeviceLockName(const char* file, const char* bus) { return std::string(file) + ":" + bus; }

DeviceLock::~DeviceLock() { Close(); }

void DeviceLock::Open(const std::string& name) {
  Close();
  m_name = name;
  OpenDriverLock(m_set, m_name);
}

int DeviceLock::Lock() {
  if (m_name.empty()) return PMUTEX_WRONG_STATE;
  int rv = m_set.Lock();
  // Without a set: never had (the open failed) or removed since (the object
  // is closed then). An open that meets the set removed under it fails
  // with the object closed, or keeps the removed set for Lock to find.
  for (int reopen = 0; (rv == PMUTEX_WRONG_STATE || rv == PMUTEX_REMOVED) && reopen < kReopens; ++reopen) {
    OpenDriverLock(m_set, m_name);
    rv = m_set.Lock();
  }
  return rv;
}

int DeviceLock::Unlock() { return m_set.Unlock(); }

void DeviceLock::Close() {
  if (m_name.empty()) return;
  m_set.CloseAndRemoveIfIdle(kDriverLockMode);
  m_name.clear();
}

unsigned RemoveLeftoverDeviceLocks() {
  const std::vector<key_t> own = CProcessMutex::KeysOfOwnSets(kDriverLockMode);
  if (own.empty()) return 0;
  std::vector<std::string> files, buses;
  for (unsigned number = 0; number < kNumbers; ++number) {
    buses.push_back(ThreeDigits(number));
    files.push_back(buses.back() + ":");
  }
  unsigned removed = 0;
  for (const std::string& name : CProcessMutex::NamesOfKeys(files, buses, own)) {
    if (CProcessMutex::RemoveIfIdle(name.c_str(), kDriverLockMode) == PMUTEX_OK) ++removed;
  }
  return removed;
}
