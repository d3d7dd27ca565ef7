// The mutexes of the module whose kind the application chooses in
// C_Initialize: the module's own thread mutexes, or mutexes the application
// makes and drives through the four callbacks of CK_C_INITIALIZE_ARGS.
#pragma once

#include <memory>

#include <p11-kit/pkcs11.h>

#include "runtime/thread_mutex.h"

// The application's locking choice. Without callbacks (all four null) the
// module uses its own thread mutexes.
struct CLockingPolicy {
  CK_CREATEMUTEX pfnCreate = nullptr;
  CK_DESTROYMUTEX pfnDestroy = nullptr;
  CK_LOCKMUTEX pfnLock = nullptr;
  CK_UNLOCKMUTEX pfnUnlock = nullptr;

  bool UsesOSLocking() const { return pfnCreate == nullptr; }
};

// One mutex of the kind a policy gives. Until Create succeeds (and after
// Destroy) it is not usable: Lock and Unlock return CKR_CANT_LOCK.
class CPkcs11Mutex {
 public:
  CPkcs11Mutex() = default;
  // Destroy.
  virtual ~CPkcs11Mutex();
  CPkcs11Mutex(const CPkcs11Mutex&) = delete;
  CPkcs11Mutex& operator=(const CPkcs11Mutex&) = delete;

  // Makes the mutex per the policy, destroying one made earlier first. OS
  // kind: CKR_OK. Callback kind: CKR_ARGUMENTS_BAD when any of the four is
  // null, else the application's CreateMutex result (the handle it gives is
  // used by every later call until Destroy).
  CK_RV Create(const CLockingPolicy& policy);
  // Frees the mutex: OS kind CKR_OK; callback kind the application's
  // DestroyMutex result, and the handle is forgotten when that is CKR_OK.
  // CKR_OK when nothing was made.
  CK_RV Destroy();
  // The application's result in callback kind; CKR_OK in OS kind.
  CK_RV Lock();
  CK_RV Unlock();

 private:
  std::unique_ptr<our_test_namespace::CThreadMutex> m_pThreadMutex;
  CLockingPolicy m_Callbacks;
  CK_VOID_PTR m_pAppMutex = nullptr;
  bool m_bMade = false;
};

// Holds a CPkcs11Mutex for the lifetime of a block; the lock's result is not
// looked at (an application mutex that fails to lock is its own affair).
class CScopedLockPkcs11Mutex {
 public:
  explicit CScopedLockPkcs11Mutex(CPkcs11Mutex* pMutex) : m_pMutex(pMutex) { m_pMutex->Lock(); }
  ~CScopedLockPkcs11Mutex() { m_pMutex->Unlock(); }
  CScopedLockPkcs11Mutex(const CScopedLockPkcs11Mutex&) = delete;
  CScopedLockPkcs11Mutex& operator=(const CScopedLockPkcs11Mutex&) = delete;

 private:
  CPkcs11Mutex* m_pMutex;
};
