/*
 * Puts the module's own thread mutex and an application mutex driven through callbacks behind one
 * Create, Lock, Unlock and Destroy. m_bMade gates every call, and a set m_pThreadMutex selects the
 * OS kind. In the callback kind, the handle and the callbacks are kept from Create until a Destroy
 * succeeds.
 */
#include "p11/session/pkcs11_mutex.h"

CPkcs11Mutex::~CPkcs11Mutex() { Destroy(); }

CK_RV CPkcs11Mutex::Create(const CLockingPolicy& policy) {
  Destroy();
  if (policy.UsesOSLocking()) {
    m_pThreadMutex = std::make_unique<our_test_namespace::CThreadMutex>();
    m_bMade = true;
    return CKR_OK;
  }
  // pfnCreate is known to be non-null here, because UsesOSLocking tests only that callback.
  if (policy.pfnDestroy == nullptr || policy.pfnLock == nullptr || policy.pfnUnlock == nullptr)
    return CKR_ARGUMENTS_BAD;
  CK_VOID_PTR pHandle = nullptr;
  const CK_RV rv = policy.pfnCreate(&pHandle);
  if (rv != CKR_OK) return rv;
  m_Callbacks = policy;
  m_pAppMutex = pHandle;
  m_bMade = true;
  return CKR_OK;
}

CK_RV CPkcs11Mutex::Destroy() {
  if (!m_bMade) return CKR_OK;
  if (m_pThreadMutex != nullptr) {
    m_pThreadMutex.reset();
    m_bMade = false;
    return CKR_OK;
  }
  const CK_RV rv = m_Callbacks.pfnDestroy(m_pAppMutex);
  // When DestroyMutex fails, the handle and callbacks stay and m_bMade stays true, so a later
  // Destroy (or the destructor) calls it again.
  if (rv == CKR_OK) {
    m_pAppMutex = nullptr;
    m_Callbacks = CLockingPolicy();
    m_bMade = false;
  }
  return rv;
}

CK_RV CPkcs11Mutex::Lock() {
  if (!m_bMade) return CKR_CANT_LOCK;
  if (m_pThreadMutex != nullptr) {
    m_pThreadMutex->Lock();
    return CKR_OK;
  }
  return m_Callbacks.pfnLock(m_pAppMutex);
}

CK_RV CPkcs11Mutex::Unlock() {
  if (!m_bMade) return CKR_CANT_LOCK;
  if (m_pThreadMutex != nullptr) {
    m_pThreadMutex->Unlock();
    return CKR_OK;
  }
  return m_Callbacks.pfnUnlock(m_pAppMutex);
}
