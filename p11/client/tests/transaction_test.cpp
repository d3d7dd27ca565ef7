// The slot transaction across real processes, on the per-slot semaphores a
// real qvslotd makes; the other processes are forked children.
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc_names.h"
#include "p11/client/commander.h"
#include "p11/client/tests/real_daemon.h"
#include "runtime/process_mutex.h"

namespace {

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
  static void AwaitWaiter(uint32_t slot, pid_t child) {
    while (semctl(SetOf(slot), 0, GETZCNT) < 1 && !HasEnded(child)) usleep(1000);
  }
  static bool HasEnded(pid_t child) {
    siginfo_t info = {};
    return waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }
  // True when the calling process made the set's last operation, that is
  // when it holds the lock it just took.
  static bool LastLockIsMine(uint32_t slot) {
    return semctl(SetOf(slot), 0, GETPID) == getpid();
  }
  static int ExitStatus(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Tell(char what) { ASSERT_EQ(1, write(pipe_[1], &what, 1)); }
  char Hear() {
    char what = 0;
    return read(pipe_[0], &what, 1) == 1 ? what : 0;
  }

  int pipe_[2] = {-1, -1};
};

TEST_F(TransactionTest, HeldSlotBlocksAnotherProcessOnThatSlotOnly) {
  qvCCommander channel;
  channel.BeginCmdTransaction(kSlotA);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qvCCommander other;
    other.BeginCmdTransaction(kSlotB);  // free: goes through at once
    other.EndCmdTransaction();
    Tell('B');
    other.BeginCmdTransaction(kSlotA);  // waits for the parent
    const bool afterParent = Hear() == 'R' && LastLockIsMine(kSlotA);
    other.EndCmdTransaction();
    _exit(afterParent ? 0 : 1);
  }
  EXPECT_EQ('B', Hear());
  AwaitWaiter(kSlotA, child);
  Tell('R');
  channel.EndCmdTransaction();
  EXPECT_EQ(0, ExitStatus(child));
}

TEST_F(TransactionTest, KilledHolderLeavesTheSlotFree) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qvCCommander channel;
    channel.BeginCmdTransaction(kSlotA);
    Tell('H');
    pause();
    _exit(0);
  }
  ASSERT_EQ('H', Hear());
  kill(child, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, ExitStatus(child));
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
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_signalPipe = pipe_[1];
    struct sigaction action = {};
    action.sa_handler = NoteSignal;  // no SA_RESTART
    sigaction(SIGUSR1, &action, nullptr);
    qvCCommander other;
    other.BeginCmdTransaction(kSlotA);
    const bool holds = LastLockIsMine(kSlotA);
    other.EndCmdTransaction();
    _exit(holds ? 0 : 1);
  }
  AwaitWaiter(kSlotA, child);
  kill(child, SIGUSR1);
  EXPECT_EQ('S', Hear());
  AwaitWaiter(kSlotA, child);  // waits again, unless it went on
  channel.EndCmdTransaction();
  EXPECT_EQ(0, ExitStatus(child));
}

}  // namespace
