// The slot transaction across real processes, on the per-slot semaphores a
// real qvslotd makes; the other processes are forked children.
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/commander.h"
#include "p11/client/tests/real_daemon.h"
#include "runtime/process_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/thread_state.h"

namespace {

using qvtest::ChildProcess;

class TransactionTest : public RealDaemonTest {
 protected:
  static constexpr uint32_t kSlotA = kSlot0;
  static constexpr uint32_t kSlotB = kSlot1;

  void SetUp() override {
    RealDaemonTest::SetUp();
    ASSERT_EQ(0, pipe(pipe_));
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
    RealDaemonTest::TearDown();
  }

  static int SetOf(uint32_t slot) {
    return semget(our_test_namespace::CProcessMutex::KeyOf(IpcSlotMutexName(slot).c_str()), 0, 0);
  }
  // Waits until some process waits on the set, or the child has ended.
  static ::testing::AssertionResult AwaitWaiter(uint32_t slot, const ChildProcess& child) {
    return qvtest::WaitUntil([&] { return semctl(SetOf(slot), 0, GETZCNT) >= 1 || child.Ended(); });
  }
  // True when the calling process made the set's last operation, that is
  // when it holds the lock it just took.
  static bool LastLockIsMine(uint32_t slot) {
    return semctl(SetOf(slot), 0, GETPID) == getpid();
  }
  void Tell(char what) { ASSERT_EQ(1, write(pipe_[1], &what, 1)); }
  // The next byte told, or 0 when none comes by the deadline.
  char Hear() {
    struct pollfd told = {pipe_[0], POLLIN, 0};
    char what = 0;
    if (poll(&told, 1, static_cast<int>(qvtest::kWaitDeadline.count())) != 1) return 0;
    return read(pipe_[0], &what, 1) == 1 ? what : 0;
  }

  int pipe_[2] = {-1, -1};
};

TEST_F(TransactionTest, HeldSlotBlocksAnotherProcessOnThatSlotOnly) {
  qvCCommander channel;
  channel.BeginCmdTransaction(kSlotA);
  ChildProcess child([this] {
    qvCCommander other;
    other.BeginCmdTransaction(kSlotB);  // free: goes through at once
    other.EndCmdTransaction();
    Tell('B');
    other.BeginCmdTransaction(kSlotA);  // waits for the parent
    const bool afterParent = Hear() == 'R' && LastLockIsMine(kSlotA);
    other.EndCmdTransaction();
    return afterParent ? 0 : 1;
  });
  EXPECT_EQ('B', Hear()) << "the other slot was not free";
  EXPECT_TRUE(AwaitWaiter(kSlotA, child)) << "the other process never waited for the held slot";
  Tell('R');
  channel.EndCmdTransaction();
  EXPECT_EQ(0, child.Wait());
}

TEST_F(TransactionTest, KilledHolderLeavesTheSlotFree) {
  ChildProcess child([this] {
    qvCCommander channel;
    channel.BeginCmdTransaction(kSlotA);
    Tell('H');
    pause();
    return 0;
  });
  ASSERT_EQ('H', Hear()) << "the other process never took the slot";
  child.Kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, child.Wait());
  EXPECT_EQ(0, semctl(SetOf(kSlotA), 0, GETVAL));
  qvCCommander channel;
  channel.BeginCmdTransaction(kSlotA);
  EXPECT_TRUE(LastLockIsMine(kSlotA));
  channel.EndCmdTransaction();
}

int g_signalPipe = -1;
void NoteSignal(int) {
  const char what = 'S';
  (void)!write(g_signalPipe, &what, 1);
}

// A signal that interrupts the wait for the slot does not let the
// transaction go on without it.
TEST_F(TransactionTest, SignalDoesNotBreakIntoAHeldSlot) {
  qvCCommander channel;
  channel.BeginCmdTransaction(kSlotA);
  ChildProcess child([this] {
    g_signalPipe = pipe_[1];
    struct sigaction action = {};
    action.sa_handler = NoteSignal;  // no SA_RESTART
    sigaction(SIGUSR1, &action, nullptr);
    qvCCommander other;
    other.BeginCmdTransaction(kSlotA);
    const bool holds = LastLockIsMine(kSlotA);
    other.EndCmdTransaction();
    return holds ? 0 : 1;
  });
  EXPECT_TRUE(AwaitWaiter(kSlotA, child)) << "the other process never waited for the held slot";
  kill(child.Pid(), SIGUSR1);
  EXPECT_EQ('S', Hear()) << "the signal never reached the other process";
  EXPECT_TRUE(AwaitWaiter(kSlotA, child)) << "the other process did not wait again";  // unless it went on
  channel.EndCmdTransaction();
  EXPECT_EQ(0, child.Wait());
}

}  // namespace
