#include "tsp/device_lock.h"

#include <unordered_set>
#include <vector>

#include "tsp/driver_lock.h"

using our_test_namespace::CProcessMutex;
using our_test_namespace::NameKeyBuilder;
using our_test_namespace::PMUTEX_OK;
using our_test_namespace::PMUTEX_REMOVED;
using our_test_namespace::PMUTEX_WRONG_STATE;

namespace {

// How often one Lock takes the set its name has now after the one it had was
// removed: each time needs another removal of an idle set in between.
constexpr int kReopens = 4;

// libusb 0.1 names devices and buses by three decimal digits.
constexpr unsigned kNumbers = 1000;

void ThreeDigits(unsigned number, char* text) {
  text[0] = char('0' + number / 100);
  text[1] = char('0' + number / 10 % 10);
  text[2] = char('0' + number % 10);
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
  const std::unordered_set<key_t> candidates(own.begin(), own.end());
  if (candidates.empty()) return 0;
  unsigned removed = 0;
  const NameKeyBuilder head = CProcessMutex::KeyBuilder();
  char name[] = "000:000";
  for (unsigned file = 0; file < kNumbers; ++file) {
    ThreeDigits(file, name);
    name[4] = '\0';
    const NameKeyBuilder withFile = head.Then(name);
    for (unsigned bus = 0; bus < kNumbers; ++bus) {
      ThreeDigits(bus, name + 4);
      if (candidates.count(withFile.Then(name + 4).Key()) == 0) continue;
      if (CProcessMutex::RemoveIfIdle(name, kDriverLockMode) == PMUTEX_OK) ++removed;
    }
  }
  return removed;
}
