#pragma once

#include <semaphore.h>

namespace our_test_namespace {

// Counting event on which a worker sleeps until work is posted. Unusable
// until Create and after Destroy; the owner calls both.
class CEvent {
 public:
  // 0, or 4 when the semaphore cannot be set up.
  int Create();
  // 0; 1 while a thread still waits on it; 4 on any other failure.
  int Destroy();
  // Adds one: 0, or 4 on failure.
  int Post();
  // Waits until the count is positive and takes one; a signal does not end
  // the wait. 0, or 4 on failure.
  int Wait();

 private:
  sem_t m_hSem;
};

}  // namespace our_test_namespace
