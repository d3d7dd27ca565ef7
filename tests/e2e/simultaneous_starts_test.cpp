// Three qvslotd started at once over one pid file, one token directory and
// one semaphore namespace, each with -r or without, after no earlier run,
// after a graceful stop or after a crash: exactly one serves, every slot with
// its token bound, and the pid file names it; every other start refuses and
// says why. Where the earlier run left its semaphores and no start passes -r,
// none serves and the pid file, the FIFO and the semaphore sets stay as they
// were. The choices come from a seed the test prints (QV_START_SEED=...
// repeats a run).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "runtime/process_mutex.h"
#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/printed_seed.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "tests/support/token_stack.h"
#include "vtoken/token_directory.h"

namespace {

using qvtest::DaemonProcess;
using qvtest::RawIpcClient;
using qvtest::TokenStack;

constexpr int kRounds = 12;
constexpr size_t kStarts = 3;
constexpr uint32_t kReaders = 2;

enum Before { kNoRun, kGracefulStop, kCrash };
const char* const kBeforeNames[] = {"no earlier run", "a graceful stop", "a crash"};

// Whether the process has ended; it is not reaped, so Wait still gets its
// status.
bool Ended(const DaemonProcess& daemon) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(daemon.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Whether the process holds the file at path open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(dir)) {
    struct stat open;
    holds = holds || (entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &open) == 0 &&
                      open.st_dev == file.st_dev && open.st_ino == file.st_ino);
  }
  closedir(dir);
  return holds;
}

class SimultaneousStarts : public qvtest::IsolatedTest {
 protected:
  // Three stacks, each starting its daemon from a root of its own, all with
  // the first one's pid file and tokens: one token in each reader.
  SimultaneousStarts() {
    for (auto& stack : stacks_) stack = std::make_unique<TokenStack>(kReaders);
    for (auto& stack : stacks_) {
      stack->Daemon().SetEnv("QVSLOTD_PIDFILE", PidFile());
      stack->Daemon().SetEnv(vtoken::kTokenDirVariable, stacks_[0]->TokenDir());
    }
    stacks_[0]->CreateToken("first", "1234", "12345678", {1, 2, 3, 4, 5, 6, 7, 1});
    stacks_[0]->CreateToken("second", "1234", "12345678", {1, 2, 3, 4, 5, 6, 7, 2});
  }

  std::string PidFile() const { return stacks_[0]->Root() + "/qvslotd.pid"; }
  std::string State() const {
    return qvtest::DescribeEntry(PidFile()) + qvtest::DescribeEntry(RawIpcClient::DaemonFifoPath()) +
           qvtest::DaemonSemaphoreSets(kReaders);
  }

  // Leaves what an earlier run leaves: nothing (no semaphore set, pid file
  // or FIFO), or what a graceful stop or a crash of the serving daemon leaves
  // (one is started first where none serves).
  void Leave(Before before, DaemonProcess** pServing) {
    if (before != kNoRun && *pServing == nullptr) {
      DaemonProcess& daemon = stacks_[0]->Daemon();
      daemon.Start({"-f", "-d", "-r"});
      ASSERT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
      *pServing = &daemon;
    }
    if (*pServing != nullptr) {
      EXPECT_EQ((*pServing)->Stop(before == kCrash ? SIGKILL : SIGTERM), before == kCrash ? -1 : 1);
    }
    *pServing = nullptr;
    if (before != kNoRun) return;
    using our_test_namespace::CProcessMutex;
    CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
    CProcessMutex::ReMove(IpcSlotMutexName(IPC_SLOT_MANAGER_ID).c_str());
    for (uint32_t n = 0; n < kReaders; ++n) CProcessMutex::ReMove(IpcSlotMutexName(TokenStack::kSlot0 + n).c_str());
    unlink(PidFile().c_str());
    unlink(RawIpcClient::DaemonFifoPath().c_str());
  }

  // The daemon answers for itself, lists every slot with its token, holds
  // the FIFO, and the pid file and every semaphore set are there for it.
  void ExpectServesEverySlot(DaemonProcess& daemon, uint32_t clientId) {
    ASSERT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
    RawIpcClient client(clientId);
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_ENV_ROOT, nullptr, 0, &reply));
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data.data()), daemon.Root().c_str());
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    ASSERT_EQ(reply.data.size(), kReaders * sizeof(SLOT_LIST_ENTRY));
    for (uint32_t n = 0; n < kReaders; ++n) {
      SLOT_LIST_ENTRY entry;
      std::memcpy(&entry, reply.data.data() + n * sizeof entry, sizeof entry);
      EXPECT_EQ(entry.ulSlotId, TokenStack::kSlot0 + n);
      EXPECT_EQ(entry.ucTokenPresent, 1) << "slot " << n;
    }
    EXPECT_EQ(qvtest::ReadFile(PidFile()), std::to_string(daemon.Pid()) + "\n");
    EXPECT_TRUE(HoldsOpen(daemon.Pid(), RawIpcClient::DaemonFifoPath()));
    EXPECT_EQ(qvtest::DaemonSemaphoreSets(kReaders).find("absent"), std::string::npos)
        << qvtest::DaemonSemaphoreSets(kReaders);
  }

  std::array<std::unique_ptr<TokenStack>, kStarts> stacks_;
};

TEST_F(SimultaneousStarts, ExactlyOneServesEverySlotAndTheOthersChangeNothing) {
  const uint32_t seed = qvtest::PrintedSeed("QV_START_SEED");
  std::mt19937 random(seed);
  DaemonProcess* serving = nullptr;
  for (int round = 0; round < kRounds; ++round) {
    const Before before = round == 0 ? kNoRun : static_cast<Before>(random() % 3);
    // Every start with -r, none, or each as it falls.
    const unsigned pattern = random() % 3;
    std::array<bool, kStarts> forceRun;
    std::string options;
    for (bool& force : forceRun) {
      force = pattern == 0 || (pattern == 2 && random() % 2 == 1);
      options += force ? " -r" : " (no -r)";
    }
    SCOPED_TRACE("QV_START_SEED=" + std::to_string(seed) + ", round " + std::to_string(round) + " after " +
                 kBeforeNames[before] + ", starts:" + options);
    ASSERT_NO_FATAL_FAILURE(Leave(before, &serving));
    const std::string state = State();

    std::array<size_t, kStarts> outputBefore;
    for (size_t i = 0; i < kStarts; ++i) {
      DaemonProcess& daemon = stacks_[i]->Daemon();
      outputBefore[i] = daemon.Output().size();
      daemon.Start(forceRun[i] ? std::vector<std::string>{"-f", "-d", "-r"} : std::vector<std::string>{"-f", "-d"});
    }
    // All starts but one end at once; that one serves, or ends too.
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] {
          size_t ended = 0;
          for (const auto& stack : stacks_) ended += Ended(stack->Daemon()) ? 1 : 0;
          return ended >= kStarts - 1;
        },
        DaemonProcess::kTimeout))
        << "more than one start goes on";
    size_t served = kStarts;
    for (size_t i = 0; i < kStarts; ++i) {
      if (!Ended(stacks_[i]->Daemon()) && stacks_[i]->Daemon().WaitUntilAnswers()) served = i;
    }
    for (size_t i = 0; i < kStarts; ++i) {
      if (i == served) continue;
      DaemonProcess& daemon = stacks_[i]->Daemon();
      EXPECT_EQ(daemon.Wait(), 255);
      const std::string output = daemon.Output().substr(outputBefore[i]);
      EXPECT_TRUE(output.find("Another qvslotd holds ") != std::string::npos ||
                  output.find("Another server exists!") != std::string::npos)
          << output;
    }
    // A start without -r after a run cannot serve, and refuses before it
    // takes the lock: none serves only where no start can.
    bool anyCanServe = false;
    for (const bool force : forceRun) anyCanServe = anyCanServe || before == kNoRun || force;
    if (served == kStarts) {
      EXPECT_FALSE(anyCanServe) << "no start serves";
      EXPECT_EQ(State(), state);
      continue;
    }
    EXPECT_TRUE(before == kNoRun || forceRun[served]);
    serving = &stacks_[served]->Daemon();
    ExpectServesEverySlot(*serving, 0x5100 + static_cast<uint32_t>(round));
  }
  if (serving != nullptr) {
    EXPECT_EQ(serving->Stop(), 1) << serving->Output();
  }
}

}  // namespace
