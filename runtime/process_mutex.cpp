#include "runtime/process_mutex.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string>

#include "runtime/env_override.h"
#include "runtime/name_key.h"

namespace our_test_namespace {

namespace {

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
  struct seminfo* info;
};

// One semop, carried on when a signal interrupts the wait: an interrupted
// lock must not let two processes in.
int SemOp(int semId, struct sembuf* ops, size_t count) {
  int result;
  do {
    result = semop(semId, ops, count);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The errors of an operation on a set that is no longer there: removed
// while waited for, or before.
bool IsRemovedError(int error) { return error == EIDRM || error == EINVAL; }

// A set this user created and owns, with permissions `mode` and the one
// semaphore of a process mutex.
bool IsOwnSet(const struct semid_ds& status, int mode) {
  return status.sem_perm.uid == geteuid() && status.sem_perm.cuid == geteuid() &&
         static_cast<int>(status.sem_perm.mode & 0777) == (mode & 0777) && status.sem_nsems == 1;
}

int RemoveSetIfIdle(int semId, int mode) {
  struct semid_ds status;
  union semun arg;
  arg.buf = &status;
  if (semctl(semId, 0, IPC_STAT, arg) == -1) return IsRemovedError(errno) ? PMUTEX_NOT_FOUND : PMUTEX_SYSTEM;
  if (!IsOwnSet(status, mode)) return PMUTEX_FOREIGN;
  // Taken as Lock takes it, without waiting; SEM_UNDO frees it should this
  // process die before the removal.
  struct sembuf take[2] = {
      {0, 0, IPC_NOWAIT},
      {0, 1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)},
  };
  if (SemOp(semId, take, 2) != 0) {
    if (errno == EAGAIN) return PMUTEX_BUSY;
    return IsRemovedError(errno) ? PMUTEX_NOT_FOUND : PMUTEX_SYSTEM;
  }
  // A waiter of Lock waits for the semaphore to be zero.
  const bool bWaitedFor = semctl(semId, 0, GETZCNT) != 0 || semctl(semId, 0, GETNCNT) != 0;
  if (!bWaitedFor && semctl(semId, 0, IPC_RMID) == 0) return PMUTEX_OK;
  struct sembuf release = {0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
  SemOp(semId, &release, 1);
  return bWaitedFor ? PMUTEX_BUSY : PMUTEX_SYSTEM;
}

}  // namespace

CProcessMutex::~CProcessMutex() { Close(); }

key_t CProcessMutex::KeyOf(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  return StringToKey((IpcNamespace() + name).c_str());
}

std::vector<std::string> CProcessMutex::NamesOfKeys(const std::vector<std::string>& firsts,
                                                    const std::vector<std::string>& seconds,
                                                    const std::vector<key_t>& keys) {
  return NamesWithKeys(IpcNamespace(), firsts, seconds, keys);
}

int CProcessMutex::Create(const char* name, int mode) {
  if (m_nSemId != -1) return PMUTEX_EXISTS;
  const key_t key = KeyOf(name);
  if (key == -1) return PMUTEX_BAD_NAME;
  const int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | (mode & 0777));
  if (semId == -1) return errno == EEXIST ? PMUTEX_EXISTS : PMUTEX_SYSTEM;
  TakeSet(semId);
  unsigned short value = 0;
  union semun arg;
  arg.array = &value;
  if (semctl(m_nSemId, 0, SETALL, arg) == -1) return PMUTEX_SYSTEM;
  return PMUTEX_OK;
}

int CProcessMutex::Open(const char* name) {
  if (m_nSemId != -1) return PMUTEX_WRONG_STATE;
  const key_t key = KeyOf(name);
  if (key == -1) return PMUTEX_BAD_NAME;
  const int semId = semget(key, 1, 0666);
  if (semId == -1) return errno == ENOENT ? PMUTEX_NOT_FOUND : PMUTEX_SYSTEM;
  TakeSet(semId);
  // A set that has never been operated on may still be being set up by its
  // creator: give it a moment.
  for (int poll = 0; poll < 100; ++poll) {
    struct semid_ds status;
    union semun arg;
    arg.buf = &status;
    if (semctl(m_nSemId, 0, IPC_STAT, arg) == -1) return PMUTEX_SYSTEM;
    if (status.sem_otime != 0) break;
    usleep(20);
  }
  return PMUTEX_OK;
}

void CProcessMutex::TakeSet(int semId) {
  // Nobody holds a set through an object that has only just got it, whatever
  // the object held of a set that was removed under it.
  m_owner = 0;
  m_nCount = 0;
  m_nSemId = semId;
}

bool CProcessMutex::IsOwnedByCaller() const {
  return m_nCount > 0 && pthread_equal(m_owner.load(), pthread_self());
}

int CProcessMutex::Acquire(bool bWait) {
  if (m_nSemId == -1) return PMUTEX_WRONG_STATE;
  if (IsOwnedByCaller()) {
    ++m_nCount;
    return PMUTEX_OK;
  }
  // Wait until free, then take it, as one atomic operation.
  struct sembuf ops[2] = {
      {0, 0, static_cast<short>(bWait ? 0 : IPC_NOWAIT)},
      {0, 1, SEM_UNDO},
  };
  if (SemOp(m_nSemId, ops, 2) != 0) {
    if (IsRemovedError(errno)) {
      m_nSemId = -1;
      return PMUTEX_REMOVED;
    }
    return (!bWait && errno == EAGAIN) ? PMUTEX_BUSY : PMUTEX_SYSTEM;
  }
  m_owner = pthread_self();
  m_nCount = 1;
  return PMUTEX_OK;
}

int CProcessMutex::Lock() { return Acquire(true); }

int CProcessMutex::TryLock() { return Acquire(false); }

int CProcessMutex::Unlock() {
  if (m_nSemId == -1) return PMUTEX_WRONG_STATE;
  if (!IsOwnedByCaller()) return PMUTEX_OK;
  if (--m_nCount > 0) return PMUTEX_OK;
  m_owner = 0;
  // A process waiting for the semaphore gets it within this very call (the
  // kernel completes its operation as part of the release), so it never
  // loses its turn to a quick relock here. Nothing is released when the
  // semaphore was freed behind the owner's back.
  struct sembuf release = {0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
  if (SemOp(m_nSemId, &release, 1) != 0 && errno != EAGAIN) return PMUTEX_SYSTEM;
  return PMUTEX_OK;
}

int CProcessMutex::Close() {
  if (m_nSemId != -1) {
    while (IsOwnedByCaller()) Unlock();
    m_nSemId = -1;
    m_owner = 0;
    m_nCount = 0;
  }
  return PMUTEX_OK;
}

int CProcessMutex::ReMove(const char* name) {
  const key_t key = KeyOf(name);
  if (key == -1) return PMUTEX_BAD_NAME;
  const int semId = semget(key, 1, 0);
  if (semId == -1) return PMUTEX_NOT_FOUND;
  semctl(semId, 0, IPC_RMID);
  return PMUTEX_OK;
}

int CProcessMutex::CloseAndRemoveIfIdle(int mode) {
  const int semId = m_nSemId;
  Close();
  return semId == -1 ? PMUTEX_WRONG_STATE : RemoveSetIfIdle(semId, mode);
}

int CProcessMutex::RemoveIfIdle(const char* name, int mode) {
  const key_t key = KeyOf(name);
  if (key == -1) return PMUTEX_BAD_NAME;
  const int semId = semget(key, 0, 0);
  if (semId == -1) return errno == ENOENT ? PMUTEX_NOT_FOUND : PMUTEX_SYSTEM;
  return RemoveSetIfIdle(semId, mode);
}

std::vector<key_t> CProcessMutex::KeysOfOwnSets(int mode) {
  std::vector<key_t> keys;
  struct seminfo info;
  union semun arg;
  arg.info = &info;
  // The highest index in use of the kernel's table of sets.
  const int highest = semctl(0, 0, SEM_INFO, arg);
  for (int index = 0; index <= highest; ++index) {
    struct semid_ds status;
    arg.buf = &status;
    if (semctl(index, 0, SEM_STAT, arg) != -1 && IsOwnSet(status, mode)) keys.push_back(status.sem_perm.__key);
  }
  return keys;
}

}  // namespace our_test_namespace
