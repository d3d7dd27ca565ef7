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
//
// The process's exit takes the module down (TakeDownAtExit, an exit handler
// the first C_Initialize registers) for an application that exits without
// C_Finalize, or from another thread while calls run: the library counts as
// finalised from then on, the daemon client stops for good (its receive
// thread ends, its FIFO goes, a call waiting for a reply gives up), no
// notification is applied any more and a blocking C_WaitForSlotEvent
// returns. The calls still running then get up to kCallsLeaveWithin to
// leave the module, so that none of them meets what the exit handlers after
// this one take away (OpenSSL's clean-up runs after it); a call that stays
// longer (one waiting for another process's slot) is left running. Nothing
// of the module is freed or destroyed at exit, by the take-down or
// otherwise: an exit handler of the application that runs after it, in any
// order, reaches only what it would have reached before, and every call
// answers as after C_Finalize (CKR_CRYPTOKI_NOT_INITIALIZED; C_Initialize
// CKR_FUNCTION_FAILED). A lock a call still running holds stays as it is.
#pragma once

#include <atomic>
#include <chrono>

#include <p11-kit/pkcs11.h>

#include "p11/session/pkcs11_mutex.h"
#include "runtime/thread_mutex.h"

class CPKContext {
 public:
  // The daemon the module talks to.
  static constexpr const char* kDaemonName = "qvslotd";
  // How long the take-down at exit waits for the calls still running.
  static constexpr std::chrono::seconds kCallsLeaveWithin{1};

  // One call of an entry point, counted while it runs in the module (see
  // TakeDownAtExit). A forked child starts with none: its other threads
  // stayed with the parent. (An exit called inside a call, from a mutex
  // callback of the application, waits kCallsLeaveWithin for its own call.)
  class CallScope {
   public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
  };

  CPKContext();
  virtual ~CPKContext() = default;  // never runs (see g_GetPKCtxPtr)
  CPKContext(const CPKContext&) = delete;
  CPKContext& operator=(const CPKContext&) = delete;

  // Between a successful C_Initialize and the C_Finalize, or the take-down
  // at exit, that ends it.
  bool IsInitialized() const { return m_State == State::kInitialized; }
  // Not CKF_LIBRARY_CANT_CREATE_OS_THREADS of the accepted arguments. The
  // module starts its own threads either way.
  bool CanCreateThreads() const { return m_bCanCreateThreads; }

  // C_Initialize. CKR_DEVICE_ERROR when the daemon cannot be reached (the
  // IPC client waits for it a long while) or refuses a start-up request;
  // CKR_ARGUMENTS_BAD for refused arguments (logged); the slot manager's or
  // a mutex's code; CKR_CRYPTOKI_ALREADY_INITIALIZED when it is initialised
  // already (the arguments are not looked at then, and nothing is counted:
  // one C_Finalize ends it). What a refused call started stays for the next.
  // CKR_HOST_MEMORY when the take-down at exit cannot be registered (the
  // first call registers it, before anything starts); CKR_FUNCTION_FAILED
  // once the module has been taken down at exit (logged).
  CK_RV Initialize(CK_VOID_PTR pInitArgs);
  // C_Finalize: CKR_ARGUMENTS_BAD for a reserved pointer (logged),
  // CKR_CRYPTOKI_NOT_INITIALIZED when not initialised; otherwise the daemon
  // client stops, the notification receiver stops (without waiting for
  // itself when the application's callback calls this), and then the slots
  // go, so no notification is ever applied to a deleted slot. The
  // application's mutexes are destroyed before it returns.
  CK_RV Finalize(CK_VOID_PTR pReserved);

 private:
  // Changed only from one state to the next by compare and exchange: by
  // Initialize (finalised to initialised), Finalize (back) and the take-down
  // (any to taken down, for good), so that none of them undoes another.
  enum class State { kFinalized, kInitialized, kTakenDown };

  // The locks of one process; replaced, never freed, in a forked child,
  // where another thread may have held them.
  struct Locks {
    our_test_namespace::CThreadMutex initMutex;  // Initialize and Finalize
    CPkcs11Mutex contextMutex;                   // the application's kind
  };

  static void AtForkChild();
  // The exit handler. It takes no lock of the context: the state goes to
  // taken down, the notification receiver is silenced, slot-event waits end
  // and the daemon client stops for good; then it waits, until
  // kCallsLeaveWithin has passed, for the notification being applied and
  // for every call to leave.
  static void TakeDownAtExit();
  // Under initMutex, once per process: OpenSSL's own clean-up at exit is
  // registered first (by its initialisation), so that the take-down, which
  // runs before it, leaves no call that could still need OpenSSL.
  bool RegisterTakeDownAtExit();
  CK_RV CheckInitArgs(CK_VOID_PTR pInitArgs);
  CK_RV ConnectDaemon();
  CK_RV FirstTimeSetup();

  Locks* m_pLocks;
  std::atomic<State> m_State{State::kFinalized};
  std::atomic<int> m_nCallsInFlight{0};  // CallScope, every thread's
  bool m_bTakeDownRegistered = false;  // under initMutex; a forked child keeps it
  std::atomic<bool> m_bCanCreateThreads{true};
  bool m_bDaemonConnected = false;
  bool m_bSetUp = false;
  CLockingPolicy m_Policy;
};

// The process's one library context, made on first use and never destroyed.
CPKContext* g_GetPKCtxPtr();
