#pragma once

#include <pthread.h>

// Handle of one joinable worker thread, driven by its owner's thread only.
class qvCThread {
 public:
  typedef void* (*StartRoutine)(void*);

  qvCThread() = default;
  // Cancels a thread still held; owners join before they let go of it.
  virtual ~qvCThread();
  qvCThread(const qvCThread&) = delete;
  qvCThread& operator=(const qvCThread&) = delete;

  // 0, or 1 when the thread cannot be started (nothing held changes).
  int Create(StartRoutine pfnStart, void* pArg);
  // Requests cancellation of the held thread: 1 if that fails, else 0.
  int Cancel();
  // Waits for the held thread to end, discarding its exit value, and lets go
  // of it; 0.
  int Join();
  // From a successful Create until the Join, even once the thread has ended.
  bool IsRunning() const { return m_bHeld; }

 private:
  pthread_t m_hThread{};
  bool m_bHeld = false;
};
