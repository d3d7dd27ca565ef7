/*
 * Wraps an unnamed semaphore shared only by this process's threads. It starts at 0, so a Wait
 * before any Post blocks.
 */
#include "runtime/event.h"

#include <errno.h>

namespace our_test_namespace {

int CEvent::Create() { return sem_init(&m_hSem, 0, 0) == 0 ? 0 : 4; }

int CEvent::Destroy() {
  if (sem_destroy(&m_hSem) == 0) return 0;
  return errno == EBUSY ? 1 : 4;
}

int CEvent::Post() { return sem_post(&m_hSem) == 0 ? 0 : 4; }

int CEvent::Wait() {
  while (sem_wait(&m_hSem) != 0) {
    if (errno != EINTR) return 4;
  }
  return 0;
}

}  // namespace our_test_namespace
