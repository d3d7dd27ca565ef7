#pragma once

#include <pthread.h>

namespace our_test_namespace {

// In-process mutex with default attributes: not recursive, so a thread that
// holds it must not lock it again.
class CThreadMutex {
 public:
  CThreadMutex();  // throws thread_resource_error
  virtual ~CThreadMutex();
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  // The POSIX result; EDEADLK throws lock_error instead.
  int Lock();
  // EPERM (not the holder) throws lock_error; other results are ignored.
  void Unlock();

 private:
  pthread_mutex_t m_hMutex;
};

// Holds a CThreadMutex for the lifetime of a block.
class CScopedLockThreadMutexHelper {
 public:
  explicit CScopedLockThreadMutexHelper(CThreadMutex* pMutex);
  // Unlock reports misuse by throwing; let it through rather than terminate.
  virtual ~CScopedLockThreadMutexHelper() noexcept(false);
  CScopedLockThreadMutexHelper(const CScopedLockThreadMutexHelper&) = delete;
  CScopedLockThreadMutexHelper& operator=(const CScopedLockThreadMutexHelper&) = delete;

 private:
  CThreadMutex* m_pMutex;
};

}  // namespace our_test_namespace
