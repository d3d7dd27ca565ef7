#include "runtime/interlocked.h"

#include "runtime/thread_mutex.h"

namespace our_test_namespace {

namespace {

// Never destroyed, so a counter may still change while the process exits.
CThreadMutex& InterlockedMutex() {
  static CThreadMutex* const mutex = new CThreadMutex;
  return *mutex;
}

}  // namespace

int ThreadInterlockedIncrement(int32_t* pCounter) {
  CScopedLockThreadMutexHelper guard(&InterlockedMutex());
  ++*pCounter;
  return 1;
}

int ThreadInterlockedDecrement(int32_t* pCounter) {
  CScopedLockThreadMutexHelper guard(&InterlockedMutex());
  --*pCounter;
  return 1;
}

}  // namespace our_test_namespace
