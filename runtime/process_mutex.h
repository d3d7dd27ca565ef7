#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>

namespace our_test_namespace {

// Result codes of CProcessMutex.
enum {
  PMUTEX_OK = 0,
  PMUTEX_EXISTS = 1,       // Create: the object holds a set, or the set exists
  PMUTEX_NOT_FOUND = 2,    // Open, ReMove: no set of that name
  PMUTEX_BAD_NAME = 3,     // the name gives no valid key
  PMUTEX_WRONG_STATE = 4,  // Open with a set held; Lock, TryLock, Unlock without
  PMUTEX_SYSTEM = 5,       // a semaphore call failed, or the set was removed
  PMUTEX_BUSY = 6,         // TryLock: held elsewhere
};

// A mutex shared by all processes of the machine, named by a text: one System
// V semaphore (0 free, 1 held) keyed by the CRC-32 of the name. Recursive per
// thread. Operations carry SEM_UNDO, so the kernel releases the lock of a
// process that dies holding it. Every name is prefixed with QV_IPC_NAMESPACE
// before it is hashed.
class CProcessMutex {
 public:
  CProcessMutex() = default;
  // Close.
  virtual ~CProcessMutex();
  CProcessMutex(const CProcessMutex&) = delete;
  CProcessMutex& operator=(const CProcessMutex&) = delete;

  // Creates the named set, exclusively, with the given permissions.
  int Create(const char* name, int mode = 0666);
  // Opens an existing set; waits briefly for its first lock by its creator.
  int Open(const char* name);
  int Lock();
  int TryLock();
  // Releases one level held by the calling thread; a call from any other
  // thread does nothing. The last level hands the mutex straight to a
  // process waiting in Lock, if any, without sleeping.
  int Unlock();
  // Releases every level the calling thread holds and forgets the set; the
  // set stays in the system.
  int Close();
  // Deletes the named set; threads blocked on it get PMUTEX_SYSTEM.
  static int ReMove(const char* name);

  // The key of a name as every operation above computes it: the namespace
  // and the name through StringToKey. -1 for an empty name or an invalid key.
  static key_t KeyOf(const char* name);

 private:
  bool IsOwnedByCaller() const;
  int Acquire(bool bWait);

  int m_nSemId = -1;
  std::atomic<pthread_t> m_owner{0};
  int m_nCount = 0;
};

}  // namespace our_test_namespace
