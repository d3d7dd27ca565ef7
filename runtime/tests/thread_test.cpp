/*
 * Exercises the threading runtime under gtest: CEvent's counting and its wait under a signal,
 * qvCThread's hold from Create to Join and its cancellation, scoped CThreadMutex guards, the
 * interlocked counters under contention, and GetTimePoint's choice of clock. Each blocking step
 * runs inside qvtest::BlockingCall, with an event post as its second callable.
 */
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/event.h"
#include "runtime/interlocked.h"
#include "runtime/thread.h"
#include "runtime/thread_mutex.h"
#include "runtime/time_point.h"
#include "tests/support/blocking_call.h"
#include "tests/support/thread_state.h"

namespace {

using namespace our_test_namespace;

using qvtest::WaitUntil;

TEST(CEvent, CountsPostsAndSurvivesSignals) {
  CEvent event;
  ASSERT_EQ(event.Create(), 0);
  // Both posts come before any wait, so the two Waits below can return only if the event keeps a
  // count of two.
  EXPECT_EQ(event.Post(), 0);
  EXPECT_EQ(event.Post(), 0);
  EXPECT_EQ(event.Wait(), 0);
  EXPECT_EQ(event.Wait(), 0);

  // A handler installed without SA_RESTART interrupts the waiting thread.
  static std::atomic<int> interrupts{0};
  // The handler is set with sa_flags at zero, so SA_RESTART is off, and previous keeps the old
  // handler so it can be restored at the end.
  struct sigaction action = {}, previous;
  // sa_handler needs a plain function pointer, so the lambda captures nothing, and the counter it
  // bumps is static for that reason.
  action.sa_handler = [](int) { ++interrupts; };
  sigaction(SIGUSR1, &action, &previous);

  std::atomic<int> result{-1};
  {
    qvtest::BlockingCall waiter([&] { result = event.Wait(); }, [&] { event.Post(); });
    ASSERT_TRUE(waiter.Sleeps()) << "Wait did not wait for a post";
    waiter.Signal(SIGUSR1);
    ASSERT_TRUE(WaitUntil([] { return interrupts > 0; })) << "the signal never came";
    // The waiter must still be asleep after its handler ran, so Wait goes on waiting when it is
    // interrupted instead of returning.
    ASSERT_TRUE(waiter.Sleeps()) << "the signal ended the wait";
    EXPECT_EQ(event.Post(), 0);
    ASSERT_TRUE(waiter.Returned()) << "a post did not end the wait";
  }
  EXPECT_EQ(result, 0);

  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(event.Destroy(), 0);
}

TEST(qvCThread, HeldFromCreateUntilJoin) {
  qvCThread thread;
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.Join(), 0);  // nothing held

  std::atomic<bool> ran{false};
  ASSERT_EQ(thread.Create([](void* arg) -> void* {
                static_cast<std::atomic<bool>*>(arg)->store(true);
                return nullptr;
              },
                          &ran),
            0);
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); })) << "the thread never ran";
  EXPECT_TRUE(thread.IsRunning());  // finished, but not joined yet
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_FALSE(thread.IsRunning());
  // After the join nothing is held, so a second Join and a Cancel both return 0.
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(thread.Cancel(), 0);
}

TEST(qvCThread, CancelEndsAThreadBlockedInAWait) {
  CEvent event;
  ASSERT_EQ(event.Create(), 0);
  qvCThread thread;
  ASSERT_EQ(thread.Create([](void* arg) -> void* {
                static_cast<CEvent*>(arg)->Wait();
                return nullptr;
              },
                          &event),
            0);
  // The body never posts the event before the join below, so this cancellation request has to end
  // the thread's Wait.
  EXPECT_EQ(thread.Cancel(), 0);
  int joined = -1;
  {
    qvtest::BlockingCall join([&] { joined = thread.Join(); }, [&] { event.Post(); });
    ASSERT_TRUE(join.Returned()) << "Cancel did not end the thread's wait";
  }
  EXPECT_EQ(joined, 0);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(event.Destroy(), 0);
}

TEST(CThreadMutex, ScopedGuardsExcludeEachOther) {
  CThreadMutex mutex;
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CScopedLockThreadMutexHelper guard(&mutex);
        // This read-modify-write is not atomic, so any lapse in exclusion would lose updates and
        // leave shared below 4 × 10000 = 40000.
        shared = shared + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, 40000);
}

TEST(ThreadInterlocked, ReturnsOneAndCountsUnderContention) {
  int32_t counter = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Every call must return 1, even though counter starts at 5 and the other threads keep
        // raising it.
        ASSERT_EQ(ThreadInterlockedIncrement(&counter), 1);
        if (i % 2 == 0) {
          ASSERT_EQ(ThreadInterlockedDecrement(&counter), 1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread adds 10000 and takes away 5000 (even i only), so the total is 5 + 4 × 5000 =
  // 20005.
  EXPECT_EQ(counter, 5 + 4 * 5000);
}

TEST(GetTimePoint, OnlyTheWallClock) {
  TimePoint point = {-1, -1};
  EXPECT_EQ(GetTimePoint(&point, 0), 0);
  EXPECT_EQ(GetTimePoint(&point, 2), 0);
  EXPECT_EQ(point.tv_sec, -1);
  EXPECT_EQ(point.tv_nsec, -1);

  const time_t before = time(nullptr);
  EXPECT_EQ(GetTimePoint(&point, 1), 1);
  EXPECT_GE(point.tv_sec, before);
  EXPECT_LE(point.tv_sec, time(nullptr));
  EXPECT_GE(point.tv_nsec, 0);
  EXPECT_LT(point.tv_nsec, 1000000000);
}

}  // namespace
