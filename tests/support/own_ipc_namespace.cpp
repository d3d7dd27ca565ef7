/*
 * Wraps the Linux calls that give the process a private System V IPC namespace, count its
 * semaphore sets, and rewrite that namespace's limit on sets.
 */
#include "tests/support/own_ipc_namespace.h"

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <fstream>

namespace qvtest {

namespace {
// Four numbers, the last of them the most sets: SEMMSL SEMMNS SEMOPM SEMMNI.
const char kSemaphoreLimits[] = "/proc/sys/kernel/sem";
}  // namespace

bool EnterOwnIpcNamespace() { return unshare(CLONE_NEWIPC) == 0; }

int SemaphoreSetsInNamespace() {
  struct seminfo info {};
  // SEM_INFO fills semusz with the number of sets in use.
  return semctl(0, 0, SEM_INFO, &info) < 0 ? -1 : info.semusz;
}

bool LimitSemaphoreSets(int sets) {
  long perSet = 0, total = 0, perCall = 0, most = 0;
  {
    std::ifstream limits(kSemaphoreLimits);
    if (!(limits >> perSet >> total >> perCall >> most)) return false;
  }
  std::ofstream limits(kSemaphoreLimits);
  // The first three limits are written back as read, so only the set count changes.
  limits << perSet << ' ' << total << ' ' << perCall << ' ' << sets << '\n';
  limits.close();
  return static_cast<bool>(limits);
}

}  // namespace qvtest
