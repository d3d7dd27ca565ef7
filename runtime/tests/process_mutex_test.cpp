#include "runtime/process_mutex.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/crc32.h"
#include "runtime/name_key.h"
#include "tests/support/blocking_call.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/thread_state.h"

namespace {

using namespace our_test_namespace;
using qvtest::ChildProcess;
using qvtest::ProcessLatch;

TEST(CCRC32, StandardCheckValuesAndKeys) {
  const CCRC32 crc;
  struct Case {
    const char* text;
    uint32_t crc;
    key_t key;
  } cases[] = {
      {"", 0, -1},
      {"123456789", 0xCBF43926, static_cast<key_t>(0xCBF43926)},
      {"a", 0xE8B7BE43, static_cast<key_t>(0xE8B7BE43)},
      {"qvipc_qvslotd_ServerInstance", 0x3CA8C45A, 0x3CA8C45A},
      {"USB_FIND", 0x4C757430, 0x4C757430},
      {"name763}|", 0xFFFFFFFF, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc.GetCRC32(c.text), c.crc) << c.text;
    EXPECT_EQ(StringToKey(c.text), c.key) << c.text;
  }
}

class ProcessMutexTest : public qvtest::IsolatedTest {
 protected:
  // A fresh set of this test's namespace, removed at the end.
  const char* Name(const std::string& name) {
    names_.push_back(name);
    isolation_.RemoveSemaphoreAtEnd(name);
    return names_.back().c_str();
  }
  static int Value(const char* name) {
    return semctl(semget(CProcessMutex::KeyOf(name), 1, 0), 0, GETVAL);
  }

  std::list<std::string> names_;
};

TEST_F(ProcessMutexTest, ResultCodesOfCreateOpenAndState) {
  const char* name = Name("codes");
  CProcessMutex creator;
  EXPECT_EQ(creator.Lock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.TryLock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.Unlock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.Create(""), PMUTEX_BAD_NAME);
  EXPECT_EQ(creator.Open(name), PMUTEX_NOT_FOUND);
  ASSERT_EQ(creator.Create(name), PMUTEX_OK);
  EXPECT_EQ(Value(name), 0);
  EXPECT_EQ(creator.Create(name), PMUTEX_EXISTS);  // the object holds a set
  EXPECT_EQ(creator.Open(name), PMUTEX_WRONG_STATE);

  CProcessMutex second;
  EXPECT_EQ(second.Create(name), PMUTEX_EXISTS);  // the set exists
  EXPECT_EQ(second.Lock(), PMUTEX_WRONG_STATE);   // and the object holds none
  EXPECT_EQ(second.Open(""), PMUTEX_BAD_NAME);
  EXPECT_EQ(second.Open(name), PMUTEX_OK);  // never locked: returns after its polls
  EXPECT_EQ(second.Lock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
  EXPECT_EQ(second.Close(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 0);

  EXPECT_EQ(CProcessMutex::ReMove(name), PMUTEX_OK);
  EXPECT_EQ(CProcessMutex::ReMove(name), PMUTEX_NOT_FOUND);
  EXPECT_EQ(CProcessMutex::ReMove(""), PMUTEX_BAD_NAME);
}

TEST_F(ProcessMutexTest, CreationModeAndNamespaceApply) {
  struct semid_ds status;
  const char* shared = Name("shared");
  const char* privateSet = Name("private");
  CProcessMutex a, b;
  ASSERT_EQ(a.Create(shared), PMUTEX_OK);
  ASSERT_EQ(b.Create(privateSet, 0600), PMUTEX_OK);
  semctl(semget(CProcessMutex::KeyOf(shared), 1, 0), 0, IPC_STAT, &status);
  EXPECT_EQ(status.sem_perm.mode & 0777, 0666u);
  semctl(semget(CProcessMutex::KeyOf(privateSet), 1, 0), 0, IPC_STAT, &status);
  EXPECT_EQ(status.sem_perm.mode & 0777, 0600u);

  // The same name in another namespace is another set.
  EXPECT_EQ(CProcessMutex::KeyOf(shared), StringToKey((isolation_.Namespace() + shared).c_str()));
  const std::string ours = isolation_.Namespace();
  setenv("QV_IPC_NAMESPACE", (ours + "other-").c_str(), 1);
  CProcessMutex other;
  EXPECT_EQ(other.Open(shared), PMUTEX_NOT_FOUND);
  setenv("QV_IPC_NAMESPACE", ours.c_str(), 1);
}

// Two processes add to a counter in a file under the lock: no update is lost.
TEST_F(ProcessMutexTest, ExcludesOtherProcesses) {
  const char* name = Name("counter");
  CProcessMutex creator;
  ASSERT_EQ(creator.Create(name), PMUTEX_OK);
  const std::string counter = isolation_.Dir() + "/counter";
  qvtest::WriteFile(counter, "0");

  auto addMany = [&]() {
    CProcessMutex mutex;
    if (mutex.Open(name) != PMUTEX_OK) return 1;
    for (int i = 0; i < 300; ++i) {
      if (mutex.Lock() != PMUTEX_OK) return 2;
      const int value = std::stoi(qvtest::ReadFile(counter));
      std::ofstream(counter, std::ios::trunc) << value + 1;
      if (mutex.Unlock() != PMUTEX_OK) return 3;
    }
    return 0;
  };
  ChildProcess first(addMany), second(addMany);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(qvtest::ReadFile(counter), "600");
}

// Two processes lock and unlock back to back: each gets its turns, neither
// is starved by the other's quick relock.
TEST_F(ProcessMutexTest, TwoProcessesTakingTurnsBothGetTheirs) {
  const char* name = Name("turns");
  CProcessMutex creator;
  ASSERT_EQ(creator.Create(name), PMUTEX_OK);
  ASSERT_EQ(creator.Lock(), PMUTEX_OK);  // set up: openers do not wait for it
  ASSERT_EQ(creator.Unlock(), PMUTEX_OK);
  void* shared = mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* turns = new (shared) std::atomic<int>[2]{};
  constexpr int kTurns = 2000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto take = [&](int me) {
    CProcessMutex mutex;
    if (mutex.Open(name) != PMUTEX_OK) return 1;
    while (turns[0] < kTurns || turns[1] < kTurns) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      if (mutex.Lock() != PMUTEX_OK) return 3;
      ++turns[me];
      if (mutex.Unlock() != PMUTEX_OK) return 4;
    }
    return 0;
  };
  ChildProcess other([&take] { return take(1); });
  EXPECT_EQ(take(0), 0) << "turns within a minute: " << turns[0] << " here, " << turns[1] << " there";
  EXPECT_EQ(other.Wait(), 0) << "turns within a minute: " << turns[0] << " here, " << turns[1] << " there";
  munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(ProcessMutexTest, RecursiveLevelsAllNeedReleasing) {
  const char* name = Name("recursive");
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), PMUTEX_OK);
  auto othersTry = [&] {
    return ChildProcess([&] {
             CProcessMutex other;
             return other.Open(name) == PMUTEX_OK ? other.TryLock() : 100;
           })
        .Wait();
  };

  for (int level = 0; level < 3; ++level) ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  EXPECT_EQ(othersTry(), PMUTEX_BUSY);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(othersTry(), PMUTEX_BUSY);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(othersTry(), PMUTEX_OK);  // and its exit released it again
  EXPECT_EQ(Value(name), 0);

  // Close releases every level of the calling thread.
  ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  EXPECT_EQ(mutex.Close(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 0);
}

TEST_F(ProcessMutexTest, UnlockByAnotherThreadChangesNothing) {
  const char* name = Name("owner");
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), PMUTEX_OK);
  ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  int result = -1;
  std::thread([&] { result = mutex.Unlock(); }).join();
  EXPECT_EQ(result, PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 0);
}

TEST_F(ProcessMutexTest, HolderKilledLeavesTheMutexFree) {
  const char* name = Name("killed");
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), PMUTEX_OK);
  ProcessLatch locked;
  ChildProcess holder([&] {
    CProcessMutex held;
    if (held.Open(name) != PMUTEX_OK || held.Lock() != PMUTEX_OK) return 1;
    locked.Release();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Await());
  EXPECT_EQ(mutex.TryLock(), PMUTEX_BUSY);
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  EXPECT_EQ(Value(name), 0);
  EXPECT_EQ(mutex.TryLock(), PMUTEX_OK);
}

TEST_F(ProcessMutexTest, ASignalDoesNotEndTheWaitButRemovingTheSetDoes) {
  const char* name = Name("interrupted");
  CProcessMutex holder;
  ASSERT_EQ(holder.Create(name), PMUTEX_OK);
  ASSERT_EQ(holder.Lock(), PMUTEX_OK);
  // The same name through a second object waits like another process would.
  CProcessMutex waiter;
  ASSERT_EQ(waiter.Open(name), PMUTEX_OK);

  static std::atomic<int> interrupts{0};
  struct sigaction action = {}, previous;
  action.sa_handler = [](int) { ++interrupts; };
  sigaction(SIGUSR1, &action, &previous);
  std::atomic<int> result{-1};
  {
    qvtest::BlockingCall lock(
        [&] {
          result = waiter.Lock();
          if (result == PMUTEX_OK) waiter.Unlock();
        },
        [&] { CProcessMutex::ReMove(name); });
    ASSERT_TRUE(lock.Sleeps()) << "Lock did not wait for the holder";
    lock.Signal(SIGUSR1);
    ASSERT_TRUE(qvtest::WaitUntil([] { return interrupts > 0; })) << "the signal never came";
    ASSERT_TRUE(lock.Sleeps()) << "the signal ended the wait";
    EXPECT_EQ(holder.Unlock(), PMUTEX_OK);
    ASSERT_TRUE(lock.Returned()) << "the holder's Unlock did not end the wait";
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, PMUTEX_OK);

  ASSERT_EQ(holder.Lock(), PMUTEX_OK);
  result = -1;
  {
    qvtest::BlockingCall lock([&] { result = waiter.Lock(); }, [&] { holder.Unlock(); });
    ASSERT_TRUE(lock.Sleeps()) << "Lock did not wait for the holder";
    EXPECT_EQ(CProcessMutex::ReMove(name), PMUTEX_OK);
    ASSERT_TRUE(lock.Returned()) << "removing the set did not end the wait";
  }
  EXPECT_EQ(result, PMUTEX_SYSTEM);
}

// The semaphore freed behind the owner's back (its set reset by another
// process): the owner's last Unlock still gives up ownership, so its next
// Lock takes the semaphore for real.
TEST_F(ProcessMutexTest, UnlockOfAFreedSemaphoreClearsTheOwner) {
  const char* name = Name("reset");
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), PMUTEX_OK);
  ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  ASSERT_EQ(semctl(semget(CProcessMutex::KeyOf(name), 1, 0), 0, SETVAL, 0), 0);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(mutex.Lock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
}

}  // namespace
