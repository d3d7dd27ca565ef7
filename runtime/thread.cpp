/*
 * Implements qvCThread over pthreads: Create records the handle and marks it held, while Cancel
 * and Join do anything only while a thread is held.
 */
#include "runtime/thread.h"

qvCThread::~qvCThread() { Cancel(); }

int qvCThread::Create(StartRoutine pfnStart, void* pArg) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, pfnStart, pArg) != 0) return 1;
  m_hThread = thread;
  m_bHeld = true;
  return 0;
}

int qvCThread::Cancel() {
  if (m_bHeld && pthread_cancel(m_hThread) != 0) return 1;
  return 0;
}

int qvCThread::Join() {
  if (m_bHeld) {
    pthread_join(m_hThread, nullptr);
    m_bHeld = false;
  }
  return 0;
}
