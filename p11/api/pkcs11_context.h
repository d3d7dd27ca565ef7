// The library context: the module's one record of whether PKCS#11 is
// initialised in this process and of the locking choice the application
// made. C_Initialize and C_Finalize are the only calls that change it; every
// other call asks it first (the frame's first stage).
//
// The first C_Initialize connects the process to the daemon (IPC client,
// notification receiver, the daemon's environment root for the logger),
// starts the slot manager with its slots, registers the process for the
// daemon's notifications and then brings the slots in line once more, so
// that a token that came between the slot list and the registration is not
// missed. The last C_Finalize takes all of that down again. In between, a
// daemon started after the last one went (killed, or stopped with its
// shutdown notice) is joined the same way without any call of the
// application (CSlotMgr::OnDaemonJoined).
//
// A forked child starts uninitialised with nothing of the parent's client,
// notification receiver, slots or FIFO; its first C_Initialize starts afresh.
// The parent is untouched.
#pragma once

#include <atomic>

#include <p11-kit/pkcs11.h>

#include "p11/session/pkcs11_mutex.h"
#include "runtime/thread_mutex.h"

class CPKContext {
 public:
  // The daemon the module talks to.
  static constexpr const char* kDaemonName = "qvslotd";

  CPKContext();
  virtual ~CPKContext() = default;
  CPKContext(const CPKContext&) = delete;
  CPKContext& operator=(const CPKContext&) = delete;

  // Between a successful C_Initialize and the C_Finalize that ends it.
  bool IsInitialized() const { return m_bInitialized; }
  // Not CKF_LIBRARY_CANT_CREATE_OS_THREADS of the accepted arguments. The
  // module starts its own threads either way.
  bool CanCreateThreads() const { return m_bCanCreateThreads; }

  // C_Initialize. CKR_DEVICE_ERROR when the daemon cannot be reached (the
  // IPC client waits for it a long while) or refuses a start-up request;
  // CKR_ARGUMENTS_BAD for refused arguments (logged); the slot manager's or
  // a mutex's code; CKR_CRYPTOKI_ALREADY_INITIALIZED when it is initialised
  // already (the arguments are not looked at then, and nothing is counted:
  // one C_Finalize ends it). What a refused call started stays for the next.
  CK_RV Initialize(CK_VOID_PTR pInitArgs);
  // C_Finalize: CKR_ARGUMENTS_BAD for a reserved pointer (logged),
  // CKR_CRYPTOKI_NOT_INITIALIZED when not initialised; otherwise the daemon
  // client stops, the notification receiver stops (without waiting for
  // itself when the application's callback calls this), and then the slots
  // go, so no notification is ever applied to a deleted slot. The
  // application's mutexes are destroyed before it returns.
  CK_RV Finalize(CK_VOID_PTR pReserved);

 private:
  // The locks of one process; replaced, never freed, in a forked child,
  // where another thread may have held them.
  struct Locks {
    our_test_namespace::CThreadMutex initMutex;  // Initialize and Finalize
    CPkcs11Mutex contextMutex;                   // the application's kind
  };

  static void AtForkChild();
  CK_RV CheckInitArgs(CK_VOID_PTR pInitArgs);
  CK_RV ConnectDaemon();
  CK_RV FirstTimeSetup();

  Locks* m_pLocks;
  std::atomic<bool> m_bInitialized{false};
  std::atomic<bool> m_bCanCreateThreads{true};
  bool m_bDaemonConnected = false;
  bool m_bSetUp = false;
  CLockingPolicy m_Policy;
};

// The process's one library context, made on first use.
CPKContext* g_GetPKCtxPtr();
