/*
 * Implements CThreadMutex over a default pthread mutex and turns an init failure into
 * thread_resource_error and EDEADLK or EPERM into lock_error. The scoped helper locks when it is
 * built and unlocks when it is destroyed, so either step can throw.
 */
#include "runtime/thread_mutex.h"

#include <errno.h>

#include "runtime/thread_errors.h"

namespace our_test_namespace {

CThreadMutex::CThreadMutex() {
  if (pthread_mutex_init(&m_hMutex, nullptr) != 0) throw thread_resource_error();
}

CThreadMutex::~CThreadMutex() { pthread_mutex_destroy(&m_hMutex); }

int CThreadMutex::Lock() {
  const int result = pthread_mutex_lock(&m_hMutex);
  if (result == EDEADLK) throw lock_error();
  return result;
}

void CThreadMutex::Unlock() {
  if (pthread_mutex_unlock(&m_hMutex) == EPERM) throw lock_error();
}

CScopedLockThreadMutexHelper::CScopedLockThreadMutexHelper(CThreadMutex* pMutex)
    : m_pMutex(pMutex) {
  m_pMutex->Lock();
}

CScopedLockThreadMutexHelper::~CScopedLockThreadMutexHelper() noexcept(false) {
  m_pMutex->Unlock();
}

}  // namespace our_test_namespace
