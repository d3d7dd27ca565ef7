// The per-device lock and the removal of its set: the set goes with its last
// user, never while held or waited for, and never lets two holders in; what
// an earlier run left is cleared by names, an idle set of the driver's own
// only.
#include "tsp/device_lock.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/own_ipc_namespace.h"
#include "tests/support/printed_seed.h"
#include "tsp/driver_lock.h"

namespace {

using our_test_namespace::CProcessMutex;
using our_test_namespace::PMUTEX_OK;
using qvtest::ChildProcess;
using qvtest::ProcessLatch;

// In an IPC namespace of its own: a set's key is the CRC-32 of its namespace
// and name, and among the million device lock names of one test namespace
// some share a key with a set of another test's namespace (CRC-32 is linear:
// names of two namespaces of one length pair up often). A removal of
// leftovers (a start with -r) then takes that other test's idle set, and
// this test would count and find the sets of tests running beside it.
class DeviceLockTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(qvtest::EnterOwnIpcNamespace()) << "the test runs as root"; }

  // A name of this test's namespace, its set removed at the end.
  std::string Name(const std::string& name) {
    isolation_.RemoveSemaphoreAtEnd(name);
    return name;
  }
  static bool Exists(const std::string& name) { return semget(CProcessMutex::KeyOf(name.c_str()), 0, 0) != -1; }
  static int Value(const std::string& name) {
    return semctl(semget(CProcessMutex::KeyOf(name.c_str()), 0, 0), 0, GETVAL);
  }
};

TEST_F(DeviceLockTest, TheSetGoesWithItsLastUser) {
  const std::string name = Name(DeviceLockName("005", "001"));
  EXPECT_EQ(name, "005:001");
  DeviceLock first, second;
  first.Open(name);
  second.Open(name);
  ASSERT_TRUE(Exists(name));
  ASSERT_EQ(first.Lock(), PMUTEX_OK);
  ASSERT_EQ(first.Lock(), PMUTEX_OK);  // recursive
  EXPECT_EQ(first.Unlock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
  second.Close();  // while the other holds it
  EXPECT_TRUE(Exists(name));
  first.Close();  // the last user, holding it: released, then removed
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(first.Lock(), our_test_namespace::PMUTEX_WRONG_STATE);

  // A user whose set went under it takes the one the name has now.
  DeviceLock third;
  third.Open(name);
  second.Open(name);
  third.Close();
  ASSERT_FALSE(Exists(name));
  EXPECT_EQ(second.Lock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
  second.Close();
  EXPECT_FALSE(Exists(name));
}

// With every set of the system in use, Open gets none and Lock fails; once
// there is room again, the next Lock takes a set. (In an IPC namespace of
// the test's own, with room for one set.)
TEST_F(DeviceLockTest, ALockWithoutASetTakesOneOnceThereIsRoom) {
  ASSERT_TRUE(qvtest::EnterOwnIpcNamespace()) << "the test runs as root";
  ASSERT_TRUE(qvtest::LimitSemaphoreSets(1));
  CProcessMutex filler;
  ASSERT_EQ(filler.Create("filler"), PMUTEX_OK);
  const std::string name = Name("006:001");
  DeviceLock lock;
  lock.Open(name);
  EXPECT_NE(lock.Lock(), PMUTEX_OK);
  EXPECT_FALSE(Exists(name));
  filler.Close();
  ASSERT_EQ(CProcessMutex::ReMove("filler"), PMUTEX_OK);
  EXPECT_EQ(lock.Lock(), PMUTEX_OK);
  EXPECT_EQ(Value(name), 1);
}

// Processes take one device's lock, let go of it, close it (which may remove
// its set) and open it again, in seeded random order, beside one that removes
// idle sets of the name as a start with -r does: after every step no two are
// inside at once and every Lock succeeds; at the end the set is gone.
TEST_F(DeviceLockTest, RemovalsNeverLetTwoHoldersIn) {
  const uint32_t seed = qvtest::PrintedSeed("DEVICE_LOCK_SEED");
  const std::string name = Name("007:001");
  constexpr int kUsers = 4;
  constexpr int kSteps = 400;
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> mostInside;
    std::atomic<int> removals;
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared{{0}, {0}, {0}};

  auto user = [&](uint32_t userSeed) {
    std::mt19937 random(userSeed);
    DeviceLock lock;
    lock.Open(name);
    for (int step = 0; step < kSteps; ++step) {
      switch (random() % 4) {
        case 0:
          lock.Close();
          if (random() % 2 == 0) usleep(random() % 200);
          lock.Open(name);
          break;
        default: {
          const int levels = 1 + int(random() % 2);
          for (int level = 0; level < levels; ++level)
            if (const int rv = lock.Lock(); rv != PMUTEX_OK) return 100 + rv;
          const int now = shared->inside.fetch_add(1) + 1;
          int most = shared->mostInside.load();
          while (now > most && !shared->mostInside.compare_exchange_weak(most, now)) {
          }
          if (random() % 4 == 0) usleep(random() % 300);
          shared->inside.fetch_sub(1);
          for (int level = 0; level < levels; ++level) lock.Unlock();
          break;
        }
      }
    }
    lock.Close();
    return 0;
  };
  std::vector<std::unique_ptr<ChildProcess>> users;
  for (int u = 0; u < kUsers; ++u)
    users.push_back(std::make_unique<ChildProcess>([&user, seed, u] { return user(seed * 31 + uint32_t(u)); }));
  ChildProcess remover([&] {
    std::mt19937 random(seed);
    for (int step = 0; step < kSteps; ++step) {
      if (CProcessMutex::RemoveIfIdle(name.c_str(), kDriverLockMode) == PMUTEX_OK) ++shared->removals;
      usleep(random() % 500);
    }
    return 0;
  });
  for (auto& u : users) EXPECT_EQ(u->Wait(), 0) << "a Lock failed (status 100 + its result)";
  EXPECT_EQ(remover.Wait(), 0);
  EXPECT_EQ(shared->mostInside.load(), 1) << "two holders at once";
  EXPECT_FALSE(Exists(name)) << "the last user left the set behind";
  std::printf("sets removed by the remover: %d\n", shared->removals.load());
  munmap(memory, sizeof(Shared));
}

// What a start with -r finds of the sets of device lock names: an idle one
// of the driver's own goes, whatever the numbers; one held, one of another
// mode or another user's, and a set of the driver's own under another name
// stay.
TEST_F(DeviceLockTest, LeftoversOfAnEarlierRunAreRemovedByNameAndOwnership) {
  struct Case {
    const char* name;
    int mode;
    bool otherOwner;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {"002:001", 0600, false, false, true},
      {"000:000", 0600, false, false, true},
      {"999:999", 0600, false, false, true},
      {"127:063", 0600, false, false, true},
      {"003:001", 0666, false, false, false},
      {"004:001", 0644, false, false, false},
      {"005:001", 0600, true, false, false},
      {"006:001", 0600, false, true, false},
      {"USB_FIND", 0600, false, false, false},
      {"12:34", 0600, false, false, false},
      {"0002:001", 0600, false, false, false},
  };
  ProcessLatch locked;
  std::unique_ptr<ChildProcess> holder;
  for (const Case& c : cases) {
    const std::string name = Name(c.name);
    CProcessMutex creator;
    ASSERT_EQ(creator.Create(c.name, c.mode), PMUTEX_OK) << c.name;
    creator.Close();
    if (c.otherOwner) {
      struct semid_ds status;
      const int id = semget(CProcessMutex::KeyOf(c.name), 0, 0);
      ASSERT_EQ(semctl(id, 0, IPC_STAT, &status), 0);
      status.sem_perm.uid = 65534;
      ASSERT_EQ(semctl(id, 0, IPC_SET, &status), 0) << "the test runs as root";
    }
    if (c.held) {
      holder = std::make_unique<ChildProcess>([&locked, name] {
        CProcessMutex held;
        if (held.Open(name.c_str()) != PMUTEX_OK || held.Lock() != PMUTEX_OK) return 1;
        locked.Release();
        pause();
        return 0;
      });
      ASSERT_TRUE(locked.Await());
    }
  }
  unsigned expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(RemoveLeftoverDeviceLocks(), expected);
  for (const Case& c : cases) EXPECT_EQ(Exists(c.name), !c.removed) << c.name;
  EXPECT_EQ(Value("006:001"), 1) << "the holder lost its lock";
}

}  // namespace
