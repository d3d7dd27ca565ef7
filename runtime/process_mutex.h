#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace our_test_namespace {

// Result codes of CProcessMutex.
enum {
  PMUTEX_OK = 0,
  PMUTEX_EXISTS = 1,       // Create: the object holds a set, or the set exists
  PMUTEX_NOT_FOUND = 2,    // Open, ReMove, RemoveIfIdle: no set of that name
  PMUTEX_BAD_NAME = 3,     // the name gives no valid key
  PMUTEX_WRONG_STATE = 4,  // Open with a set held; Lock, TryLock, Unlock without
  PMUTEX_SYSTEM = 5,       // a semaphore call failed (Unlock: the set was removed)
  PMUTEX_BUSY = 6,         // TryLock, RemoveIfIdle: held elsewhere (or waited for)
  PMUTEX_REMOVED = 7,      // Lock, TryLock: the set was removed; the object holds none any more
  PMUTEX_FOREIGN = 8,      // RemoveIfIdle: the set is not this user's own of that mode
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
  // PMUTEX_REMOVED when the set was removed before or during the wait: the
  // object is closed, and Open or Create gives it the set the name has now.
  int Lock();
  int TryLock();
  // Releases one level held by the calling thread; a call from any other
  // thread does nothing. The last level hands the mutex straight to a
  // process waiting in Lock, if any, without sleeping.
  int Unlock();
  // Releases every level the calling thread holds and forgets the set; the
  // set stays in the system.
  int Close();
  // Deletes the named set, held or not; threads blocked on it get
  // PMUTEX_REMOVED.
  static int ReMove(const char* name);

  // Close, then removes the set the object had when it is idle and this
  // user's own. Own: this user created it and owns it, its permissions are
  // `mode` and it has one semaphore. Idle: no process or thread holds it or
  // waits for it. The set is taken without waiting and removed while it
  // is held, so no one ever holds a removed set: whoever starts to wait in
  // between, or opened the set earlier, gets PMUTEX_REMOVED from its Lock,
  // never the lock. PMUTEX_OK when removed; PMUTEX_BUSY when held or waited
  // for; PMUTEX_FOREIGN when not this user's own; PMUTEX_NOT_FOUND when gone
  // already; PMUTEX_WRONG_STATE when the object had no set.
  int CloseAndRemoveIfIdle(int mode);
  // The same for the set of a name, which no object of the caller need have
  // open.
  static int RemoveIfIdle(const char* name, int mode);
  // The keys of the sets in the system (this IPC namespace) that are this
  // user's own with permissions `mode` (as above): the sets a process mutex
  // of this user may have created with that mode, whatever their names.
  static std::vector<key_t> KeysOfOwnSets(int mode);

  // The key of a name as every operation above computes it: the namespace
  // and the name through StringToKey. -1 for an empty name or an invalid key.
  static key_t KeyOf(const char* name);
  // Of the names first + second, for every first and every second, those
  // whose KeyOf is one of `keys` (NamesWithKeys).
  static std::vector<std::string> NamesOfKeys(const std::vector<std::string>& firsts,
                                              const std::vector<std::string>& seconds, const std::vector<key_t>& keys);

 private:
  // The object's set from now on, held by no one through it.
  void TakeSet(int semId);
  bool IsOwnedByCaller() const;
  int Acquire(bool bWait);

  int m_nSemId = -1;
  std::atomic<pthread_t> m_owner{0};
  int m_nCount = 0;
};

}  // namespace our_test_namespace
