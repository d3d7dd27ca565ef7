#include "p11/api/pkcs11_context.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/client/notify_holder.h"
#include "p11/session/slot_mgr.h"
#include "runtime/msg_log.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {

const char* const kTag = "P11_IN";

// The daemon's environment root, asked on a channel of its own; the reply
// code (a CMDR_ code, 10 when the exchange fails).
uint32_t AskEnvRoot(std::string* pReply) {
  qvCCommander channel;
  channel.Connect();
  const uint32_t rc = channel.Exec(IPC_SLOT_MANAGER_ID, CMD_GET_ENV_ROOT, nullptr, 0);
  if (rc == CMDR_OK && channel.Data() != nullptr) {
    const char* text = reinterpret_cast<const char*>(channel.Data());
    pReply->assign(text, strnlen(text, channel.Length()));
  }
  return rc;
}

// How often the take-down at exit looks whether the calls have left.
constexpr auto kCallsLeftPoll = std::chrono::milliseconds(2);

}  // namespace

CPKContext::CallScope::CallScope() { ++g_GetPKCtxPtr()->m_nCallsInFlight; }

CPKContext::CallScope::~CallScope() { --g_GetPKCtxPtr()->m_nCallsInFlight; }

// Never destroyed: an exit handler of the application that runs after a
// destructor of the context would call into a destroyed object.
CPKContext* g_GetPKCtxPtr() {
  static CPKContext* const context = new CPKContext;
  return context;
}

CPKContext::CPKContext() : m_pLocks(new Locks) { pthread_atfork(nullptr, nullptr, &CPKContext::AtForkChild); }

void CPKContext::AtForkChild() {
  static auto* const inherited = new std::vector<Locks*>;  // never destroyed, as the context
  CPKContext* self = g_GetPKCtxPtr();
  inherited->push_back(self->m_pLocks);
  self->m_pLocks = new Locks;
  // A child forked after the take-down has lost its exit handler with the
  // parent's: it stays taken down.
  if (self->m_State != State::kTakenDown) self->m_State = State::kFinalized;
  self->m_nCallsInFlight = 0;
  self->m_bDaemonConnected = false;
  self->m_bSetUp = false;
  self->m_Policy = CLockingPolicy();
  CSlotMgr::AbandonAfterFork();
}

void CPKContext::TakeDownAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + kCallsLeaveWithin;
  CPKContext* self = g_GetPKCtxPtr();
  self->m_State = State::kTakenDown;
  NotifyHolder* notifications = NotifyHolder::GetInstance();
  notifications->Silence();
  CSlotMgr::GetInstance()->EndSlotEventWaits();
  IpcClient::GetInstance()->StopForGood();
  notifications->AwaitNoticeApplied(deadline);
  while (self->m_nCallsInFlight > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kCallsLeftPoll);
}

bool CPKContext::RegisterTakeDownAtExit() {
  if (m_bTakeDownRegistered) return true;
  // Any option the host has not asked for yet makes OpenSSL register its
  // clean-up (no option does nothing); the error strings are what the
  // module's first OpenSSL error would load anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  m_bTakeDownRegistered = atexit(&CPKContext::TakeDownAtExit) == 0;
  return m_bTakeDownRegistered;
}

CK_RV CPKContext::Initialize(CK_VOID_PTR pInitArgs) {
  {
    CScopedLockThreadMutexHelper init(&m_pLocks->initMutex);
    if (m_State == State::kTakenDown) {
      MsgLogError(kTag, "C_Initialize(): the module was taken down at the process's exit");
      return CKR_FUNCTION_FAILED;
    }
    if (!RegisterTakeDownAtExit()) return CKR_HOST_MEMORY;
    CK_RV rv = ConnectDaemon();
    if (rv != CKR_OK) return rv;
    if (!m_bSetUp) {
      rv = CheckInitArgs(pInitArgs);
      if (rv == CKR_OK) rv = FirstTimeSetup();
      if (rv != CKR_OK) return rv;
      CSlotMgr::GetInstance()->RefreshSlots();
      m_bSetUp = true;
    }
  }
  CScopedLockPkcs11Mutex context(&m_pLocks->contextMutex);
  State finalized = State::kFinalized;
  if (m_State.compare_exchange_strong(finalized, State::kInitialized)) return CKR_OK;
  return finalized == State::kInitialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_FUNCTION_FAILED;
}

CK_RV CPKContext::CheckInitArgs(CK_VOID_PTR pInitArgs) {
  CK_C_INITIALIZE_ARGS args{};
  if (pInitArgs != nullptr) std::memcpy(&args, pInitArgs, sizeof args);
  if (args.pReserved != nullptr) {
    MsgLogError(kTag, "pReserved != NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (args.flags != 0 && (args.flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0) {
    MsgLogError(kTag, "pInitArgs->flags has invalid value!");
    return CKR_ARGUMENTS_BAD;
  }
  const int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) + (args.LockMutex != nullptr) +
                    (args.UnlockMutex != nullptr);
  if (given != 0 && given != 4) {
    MsgLogError(kTag, "pInitArgs's mutex functions have invalid value!");
    return CKR_ARGUMENTS_BAD;
  }
  // Every accepted call states the choice afresh: no arguments, no callbacks
  // or CKF_OS_LOCKING_OK mean the module's own mutexes.
  m_bCanCreateThreads = (args.flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  m_Policy = CLockingPolicy();
  if (given == 4 && (args.flags & CKF_OS_LOCKING_OK) == 0)
    m_Policy = CLockingPolicy{args.CreateMutex, args.DestroyMutex, args.LockMutex, args.UnlockMutex};
  return CKR_OK;
}

CK_RV CPKContext::ConnectDaemon() {
  if (m_bDaemonConnected) return CKR_OK;
  IpcClient* client = IpcClient::GetInstance();
  if (client->SetServerName(kDaemonName) != IPC_OK || client->Start() != IPC_OK) return CKR_DEVICE_ERROR;
  if (NotifyHolder::GetInstance()->Start(CSlotMgr::GetInstance()) != IPC_OK) return CKR_DEVICE_ERROR;
  std::string root;
  if (AskEnvRoot(&root) != CMDR_OK) return CKR_DEVICE_ERROR;
  get_msg_logger()->SetEnvRoot(root.c_str());
  m_bDaemonConnected = true;
  return CKR_OK;
}

CK_RV CPKContext::FirstTimeSetup() {
  const CK_RV rv = CSlotMgr::GetInstance()->Initialize(m_Policy);
  if (rv != CKR_OK) return rv;
  if (!CSlotMgr::GetInstance()->RegisterForNotifications()) return CKR_DEVICE_ERROR;
  return m_pLocks->contextMutex.Create(m_Policy);
}

CK_RV CPKContext::Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) {
    MsgLogError(kTag, "C_Finalize(): Bad argument!");
    return CKR_ARGUMENTS_BAD;
  }
  CScopedLockThreadMutexHelper init(&m_pLocks->initMutex);
  {
    CScopedLockPkcs11Mutex context(&m_pLocks->contextMutex);
    State initialized = State::kInitialized;
    if (!m_State.compare_exchange_strong(initialized, State::kFinalized)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    IpcClient::GetInstance()->Stop();
    NotifyHolder::GetInstance()->Stop();
    CSlotMgr::GetInstance()->Finalize();
    m_bDaemonConnected = false;
    m_bSetUp = false;
  }
  // No callback of the application's runs after its C_Finalize.
  m_pLocks->contextMutex.Destroy();
  return CKR_OK;
}
