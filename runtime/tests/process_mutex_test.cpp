/*
 * Tests the CRC-32 that turns names into System V IPC keys, and CProcessMutex, a recursive mutex
 * shared between processes and kept in a one-semaphore set whose key is StringToKey of the
 * QV_IPC_NAMESPACE value plus the name. Fixture tests register their names through Name so the
 * sets are removed afterwards, then drive the mutex from this process, from other threads and from
 * forked children made with ChildProcess. They read the semaphore directly to see whether it is
 * held (1) or free (0). The cases pin down the result codes of each call, the mode and owner
 * checks of RemoveIfIdle and KeysOfOwnSets, recursion and per-thread ownership, release on a
 * holder's death, and how a waiter reacts to signals and removal.
 */
#include "runtime/process_mutex.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <random>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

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
  // "123456789" is the standard CRC-32 check value. StringToKey is the CRC cast to key_t, except
  // that the empty name and a name whose CRC is all ones both give -1.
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

TEST(CCRC32, ExtendGoesOnFromTheCrcOfTheBeginning) {
  const CCRC32 crc;
  const char* splits[][2] = {{"", ""}, {"", "123456789"}, {"1234", "56789"}, {"qvipc_qvslotd_", "ServerInstance"}};
  for (const auto& split : splits) {
    // Extend takes the CRC of a prefix plus the suffix and its length, and must equal the CRC of
    // the whole, empty prefixes and suffixes included.
    const std::string whole = std::string(split[0]) + split[1];
    EXPECT_EQ(crc.Extend(crc.GetCRC32(split[0]), split[1], std::strlen(split[1])), crc.GetCRC32(whole.c_str()))
        << whole;
  }
}

// NamesWithKeys finds exactly the names a look at every name's key finds:
// those of the keys among names of the family, and none for other keys.
TEST(NamesWithKeys, FindsWhatEveryNamesKeyFinds) {
  std::vector<std::string> firsts, seconds;
  // 60 first parts "00:" to "59:" and 60 second parts, n*7 in three digits from "000" to "413",
  // give 3600 candidate names.
  for (int n = 0; n < 60; ++n) {
    char first[8], second[8];
    std::snprintf(first, sizeof first, "%02d:", n);
    std::snprintf(second, sizeof second, "%03d", n * 7);
    firsts.push_back(first);
    seconds.push_back(second);
  }
  const std::string head = "qvtest-head-";
  // The fixed seed gives the same keys on every run. Half of the keys come from real names of the
  // family, so matches exist; the other half are random values.
  std::mt19937 random(7);
  std::vector<key_t> keys;
  for (int k = 0; k < 20; ++k) {
    const std::string name = head + firsts[random() % firsts.size()] + seconds[random() % seconds.size()];
    keys.push_back(StringToKey(name.c_str()));
    keys.push_back(static_cast<key_t>(random()));
  }
  std::vector<std::string> expected;
  // Brute force: every name is checked against every key, so a name whose key occurs twice appears
  // twice, and the sorted equality below requires the same from NamesWithKeys.
  for (const std::string& first : firsts)
    for (const std::string& second : seconds)
      for (const key_t key : keys)
        if (StringToKey((head + first + second).c_str()) == key) expected.push_back(first + second);
  std::vector<std::string> found = NamesWithKeys(head, firsts, seconds, keys);
  // The comparison ignores order: both sides are sorted first.
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  // Guards against a pass with nothing to compare.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(found, expected);

  qvtest::IpcIsolation isolation;
  // NamesOfKeys applies the isolation's namespace, as KeyOf does, so "005:002" is found by its own
  // KeyOf key.
  EXPECT_EQ(CProcessMutex::NamesOfKeys({"005:"}, {"001", "002"}, {CProcessMutex::KeyOf("005:002")}),
            std::vector<std::string>{"005:002"});
}

class ProcessMutexTest : public qvtest::IsolatedTest {
 protected:
  // A fresh set of this test's namespace, removed at the end.
  const char* Name(const std::string& name) {
    // A list keeps each string in place as more names are added, so the returned c_str pointers
    // stay valid for the whole test; a vector could move them.
    names_.push_back(name);
    isolation_.RemoveSemaphoreAtEnd(name);
    return names_.back().c_str();
  }
  static int Value(const char* name) {
    // semget with flags 0 only opens an existing one-semaphore set; with no set both calls fail
    // and the result is -1.
    return semctl(semget(CProcessMutex::KeyOf(name), 1, 0), 0, GETVAL);
  }

  std::list<std::string> names_;
};

TEST_F(ProcessMutexTest, ResultCodesOfCreateOpenAndState) {
  const char* name = Name("codes");
  CProcessMutex creator;
  // Before Create or Open the object holds no set, so Lock, TryLock and Unlock all refuse with
  // PMUTEX_WRONG_STATE.
  EXPECT_EQ(creator.Lock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.TryLock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.Unlock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(creator.Create(""), PMUTEX_BAD_NAME);
  EXPECT_EQ(creator.Open(name), PMUTEX_NOT_FOUND);
  ASSERT_EQ(creator.Create(name), PMUTEX_OK);
  // A newly created set starts free.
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
  // Close gives the held semaphore back before letting go of the set.
  EXPECT_EQ(second.Close(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 0);

  // ReMove is static and removes the set by name; a second call finds nothing.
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
  // Create without a mode gives 0666; IPC_STAT reads the permissions back from the kernel.
  semctl(semget(CProcessMutex::KeyOf(shared), 1, 0), 0, IPC_STAT, &status);
  EXPECT_EQ(status.sem_perm.mode & 0777, 0666u);
  semctl(semget(CProcessMutex::KeyOf(privateSet), 1, 0), 0, IPC_STAT, &status);
  EXPECT_EQ(status.sem_perm.mode & 0777, 0600u);

  // The same name in another namespace is another set.
  EXPECT_EQ(CProcessMutex::KeyOf(shared), StringToKey((isolation_.Namespace() + shared).c_str()));
  const std::string ours = isolation_.Namespace();
  // Changing QV_IPC_NAMESPACE moves KeyOf to another key, so Open no longer finds the set; the old
  // value is restored for the rest of the test.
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
      // Read, increment and rewrite under the lock; without exclusion both children could read the
      // same value and one increment would be lost, leaving less than 600. Return codes 1 to 3
      // tell which step failed.
      const int value = std::stoi(qvtest::ReadFile(counter));
      std::ofstream(counter, std::ios::trunc) << value + 1;
      if (mutex.Unlock() != PMUTEX_OK) return 3;
    }
    return 0;
  };
  // Both children run at once; 2 × 300 increments must give 600.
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
  // Anonymous shared memory stays shared across fork, so both processes see the same two counters;
  // placement new with {} starts them at zero.
  void* shared = mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* turns = new (shared) std::atomic<int>[2]{};
  constexpr int kTurns = 2000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto take = [&](int me) {
    CProcessMutex mutex;
    if (mutex.Open(name) != PMUTEX_OK) return 1;
    // Each side keeps going until both have 2000 turns, so a starved side keeps the other
    // relocking until the 60-second deadline, which returns 2.
    while (turns[0] < kTurns || turns[1] < kTurns) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      if (mutex.Lock() != PMUTEX_OK) return 3;
      ++turns[me];
      if (mutex.Unlock() != PMUTEX_OK) return 4;
    }
    return 0;
  };
  // The child counts into turns[1] while this process counts into turns[0].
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
    // The child's exit status is its TryLock result, or 100 when Open fails.
    return ChildProcess([&] {
             CProcessMutex other;
             return other.Open(name) == PMUTEX_OK ? other.TryLock() : 100;
           })
        .Wait();
  };

  // Three Locks by one thread nest, and the set stays held until the third Unlock.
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
  // Ownership is per thread: an Unlock from another thread returns OK but leaves the semaphore at
  // 1, and only the owner's Unlock frees it.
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
  // The child locks, releases the latch, then sleeps in pause until killed, so it dies holding the
  // mutex.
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
  // A child killed by a signal reports 128 plus the signal number.
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  // The semaphore is back to 0 although the holder never called Unlock.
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

  // sa_handler needs a plain function pointer, so the lambda captures nothing and the counter has
  // to be static.
  static std::atomic<int> interrupts{0};
  // sa_flags stays 0, without SA_RESTART, so the signal interrupts the waiter's blocking semaphore
  // call; Lock must go back to waiting instead of returning.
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
    // Only the holder's Unlock ends the wait; the waiter then unlocks so the set is free again.
    EXPECT_EQ(holder.Unlock(), PMUTEX_OK);
    ASSERT_TRUE(lock.Returned()) << "the holder's Unlock did not end the wait";
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, PMUTEX_OK);

  // Second round: a wait must end with PMUTEX_REMOVED when the set is removed from under it.
  ASSERT_EQ(holder.Lock(), PMUTEX_OK);
  result = -1;
  {
    qvtest::BlockingCall lock([&] { result = waiter.Lock(); }, [&] { holder.Unlock(); });
    ASSERT_TRUE(lock.Sleeps()) << "Lock did not wait for the holder";
    EXPECT_EQ(CProcessMutex::ReMove(name), PMUTEX_OK);
    ASSERT_TRUE(lock.Returned()) << "removing the set did not end the wait";
  }
  EXPECT_EQ(result, PMUTEX_REMOVED);
}

// The semaphore freed behind the owner's back (its set reset by another
// process): the owner's last Unlock still gives up ownership, so its next
// Lock takes the semaphore for real.
TEST_F(ProcessMutexTest, UnlockOfAFreedSemaphoreClearsTheOwner) {
  const char* name = Name("reset");
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name), PMUTEX_OK);
  ASSERT_EQ(mutex.Lock(), PMUTEX_OK);
  // SETVAL 0 frees the semaphore while the object still counts itself as the owner.
  ASSERT_EQ(semctl(semget(CProcessMutex::KeyOf(name), 1, 0), 0, SETVAL, 0), 0);
  EXPECT_EQ(mutex.Unlock(), PMUTEX_OK);
  EXPECT_EQ(mutex.Lock(), PMUTEX_OK);
  // Value 1 shows that this Lock really took the semaphore instead of nesting on an ownership that
  // was left behind.
  EXPECT_EQ(Value(name), 1);
}

// What RemoveIfIdle does with a set in each state: only an idle set of this
// user's own of that mode goes; one held, another user's, or one of other
// permissions or shape stays as it was.
TEST_F(ProcessMutexTest, RemoveIfIdleRemovesOnlyAnIdleSetOfOurOwn) {
  using Keeper = std::shared_ptr<void>;
  // Creates the set with the given mode and closes the object, leaving an idle set behind.
  auto create = [](const char* name, int mode) {
    CProcessMutex creator;
    EXPECT_EQ(creator.Create(name, mode), PMUTEX_OK);
    creator.Close();
  };
  struct Case {
    const char* what;
    std::function<Keeper(const char* name)> setUp;  // what it returns lives through the call
    int expected;
  };
  const Case cases[] = {
      {"idle, of our own", [&](const char* name) { create(name, 0600); return Keeper(); }, PMUTEX_OK},
      {"of another mode", [&](const char* name) { create(name, 0666); return Keeper(); }, PMUTEX_FOREIGN},
      {"of two semaphores",
       [&](const char* name) {
         // Made directly with two semaphores instead of the one the mutex uses, in the matching
         // mode.
         EXPECT_GE(semget(CProcessMutex::KeyOf(name), 2, IPC_CREAT | IPC_EXCL | 0600), 0);
         return Keeper();
       },
       PMUTEX_FOREIGN},
      {"owned by another user",
       [&](const char* name) {
         create(name, 0600);
         struct semid_ds status;
         const int id = semget(CProcessMutex::KeyOf(name), 0, 0);
         EXPECT_EQ(semctl(id, 0, IPC_STAT, &status), 0);
         // Gives the set to another uid; IPC_SET needs privilege for that, as the failure message
         // notes.
         status.sem_perm.uid = 65534;
         EXPECT_EQ(semctl(id, 0, IPC_SET, &status), 0) << "the test runs as root";
         return Keeper();
       },
       PMUTEX_FOREIGN},
      {"held by another object of this process",
       [&](const char* name) {
         auto held = std::make_shared<CProcessMutex>();
         EXPECT_EQ(held->Create(name, 0600), PMUTEX_OK);
         EXPECT_EQ(held->Lock(), PMUTEX_OK);
         return Keeper(held);
       },
       PMUTEX_BUSY},
      {"held by another process",
       [&](const char* name) {
         create(name, 0600);
         auto locked = std::make_shared<ProcessLatch>();
         auto holder = std::make_shared<ChildProcess>([name, locked] {
           CProcessMutex held;
           if (held.Open(name) != PMUTEX_OK || held.Lock() != PMUTEX_OK) return 1;
           locked->Release();
           pause();
           return 0;
         });
         EXPECT_TRUE(locked->Await());
         return Keeper(holder);
       },
       PMUTEX_BUSY},
      {"not there", [](const char*) { return Keeper(); }, PMUTEX_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* name = Name(c.what);
    const Keeper keeper = c.setUp(name);
    // The value before the call lets the check below show that a set which stays was not touched.
    const int valueBefore = Value(name);
    EXPECT_EQ(CProcessMutex::RemoveIfIdle(name, 0600), c.expected);
    // After OK the set must be gone, and after NOT_FOUND it must still be absent.
    if (c.expected == PMUTEX_OK || c.expected == PMUTEX_NOT_FOUND) {
      EXPECT_EQ(semget(CProcessMutex::KeyOf(name), 0, 0), -1);
    } else {
      EXPECT_EQ(Value(name), valueBefore) << "the set changed";
    }
  }
  EXPECT_EQ(CProcessMutex::RemoveIfIdle("", 0600), PMUTEX_BAD_NAME);
}

// An object whose set was removed is told at its next Lock, holds nothing,
// and takes the set its name has now.
TEST_F(ProcessMutexTest, AnObjectWhoseSetWasRemovedIsToldAndTakesTheNewOne) {
  const char* name = Name("replaced");
  CProcessMutex closer, opened;
  ASSERT_EQ(closer.Create(name, 0600), PMUTEX_OK);
  ASSERT_EQ(opened.Open(name), PMUTEX_OK);
  // Closes closer and removes the idle set although opened still refers to it; the second call
  // finds closer holding nothing.
  EXPECT_EQ(closer.CloseAndRemoveIfIdle(0600), PMUTEX_OK);
  EXPECT_EQ(closer.CloseAndRemoveIfIdle(0600), PMUTEX_WRONG_STATE);
  // opened learns of the removal at its Lock and drops the set, so TryLock then finds no set.
  EXPECT_EQ(opened.Lock(), PMUTEX_REMOVED);
  EXPECT_EQ(opened.TryLock(), PMUTEX_WRONG_STATE);
  EXPECT_EQ(opened.Open(name), PMUTEX_NOT_FOUND);
  // Create on the same object now makes a new set under the same name.
  ASSERT_EQ(opened.Create(name, 0600), PMUTEX_OK);
  EXPECT_EQ(opened.Lock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
}

// A holder that closes while another waits hands the set over: the waiter
// holds it, and it stays.
TEST_F(ProcessMutexTest, ASetWaitedForAtItsCloseStaysWithTheWaiter) {
  const char* name = Name("handed-over");
  CProcessMutex holder, waiter;
  ASSERT_EQ(holder.Create(name, 0600), PMUTEX_OK);
  ASSERT_EQ(holder.Lock(), PMUTEX_OK);
  ASSERT_EQ(waiter.Open(name), PMUTEX_OK);
  std::atomic<int> result{-1};
  {
    qvtest::BlockingCall lock([&] { result = waiter.Lock(); }, [&] { holder.Unlock(); });
    ASSERT_TRUE(lock.Sleeps()) << "Lock did not wait for the holder";
    // The holder's close finds a waiter, returns PMUTEX_BUSY and leaves the set in place; the
    // waiter's Lock then succeeds.
    EXPECT_EQ(holder.CloseAndRemoveIfIdle(0600), PMUTEX_BUSY);
    ASSERT_TRUE(lock.Returned()) << "the close did not hand the set over";
  }
  EXPECT_EQ(result, PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
}

TEST_F(ProcessMutexTest, KeysOfOwnSetsAreThoseOfThisUsersSetsOfTheMode) {
  const char* privateSet = Name("own-private");
  const char* shared = Name("own-shared");
  CProcessMutex a, b;
  ASSERT_EQ(a.Create(privateSet, 0600), PMUTEX_OK);
  ASSERT_EQ(b.Create(shared, 0666), PMUTEX_OK);
  auto has = [](const std::vector<key_t>& keys, const char* name) {
    // Compares by KeyOf, since KeysOfOwnSets reports keys rather than names.
    return std::find(keys.begin(), keys.end(), CProcessMutex::KeyOf(name)) != keys.end();
  };
  // The mode must match exactly: the 0600 set appears only for 0600, and the 0666 set only for
  // 0666.
  const std::vector<key_t> own600 = CProcessMutex::KeysOfOwnSets(0600);
  EXPECT_TRUE(has(own600, privateSet));
  EXPECT_FALSE(has(own600, shared));
  const std::vector<key_t> own666 = CProcessMutex::KeysOfOwnSets(0666);
  EXPECT_TRUE(has(own666, shared));
  EXPECT_FALSE(has(own666, privateSet));
}

}  // namespace
