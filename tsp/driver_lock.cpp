/*
 * Creates the named set or opens the existing one. As root, an existing set that IsForeignOrShared
 * flags is removed and created again first, and Open is used only when Create still reports that
 * the set exists.
 */
#include "tsp/driver_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

// Whether the existing set of this name belongs to someone else or lets
// group or others in.
bool IsForeignOrShared(const char* name) {
  // A failure to find or stat the set counts as not foreign, so the set is opened as it stands.
  const key_t key = our_test_namespace::CProcessMutex::KeyOf(name);
  if (key == -1) return false;
  const int id = semget(key, 0, 0);
  if (id < 0) return false;
  struct semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
  return ds.sem_perm.uid != geteuid() || ds.sem_perm.cuid != geteuid() ||
         (ds.sem_perm.mode & 077) != 0;
}

}  // namespace

int OpenDriverLock(our_test_namespace::CProcessMutex& lock, const std::string& name) {
  int rv = lock.Create(name.c_str(), kDriverLockMode);
  if (rv != our_test_namespace::PMUTEX_EXISTS) return rv;
  if (geteuid() == 0 && IsForeignOrShared(name.c_str())) {
    our_test_namespace::CProcessMutex::ReMove(name.c_str());
    rv = lock.Create(name.c_str(), kDriverLockMode);
    if (rv != our_test_namespace::PMUTEX_EXISTS) return rv;
  }
  return lock.Open(name.c_str());
}
