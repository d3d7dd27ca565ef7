// The client talks only to a daemon whose FIFO and instance semaphore belong
// to root: an impostor planted while the daemon is down gets nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/daemon_user.h"
#include "p11/client/ipc_client.h"
#include "runtime/msg_log.h"
#include "runtime/process_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace {

constexpr uid_t kNobody = 65534;

class DaemonTrustTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    // The caller's shell may name another user the module is to trust.
    if (const char* trusted = getenv("QV_DAEMON_USER")) trustedUser_ = trusted;
    unsetenv("QV_DAEMON_USER");
    mkdir(root_.File("conf").c_str(), 0700);
    qvtest::WriteFile(root_.File("conf/msglog.cfg"), "LOG_TO_FILE\nIPC_CLIENT=error\n");
  }
  void TearDown() override {
    our_test_namespace::CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
    if (reader_ >= 0) close(reader_);
    if (!trustedUser_.empty()) setenv("QV_DAEMON_USER", trustedUser_.c_str(), 1);
  }

  std::string DaemonFifo() const { return isolation_.Dir() + "/" + IpcServerFifoName(IPC_SERVER_NAME); }
  // A root-owned FIFO with a reader, so that a client that trusted it could
  // connect and write.
  void MakeReadFifo(const std::string& path) {
    ASSERT_EQ(0, mkfifo(path.c_str(), 0622));
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }
  // The instance semaphore a daemon run by root has: a client that finds it
  // looks at the FIFO at once.
  void MakeRootsInstanceSemaphore() {
    ASSERT_EQ(0, instance_.Create(IpcInstanceLockName(IPC_SERVER_NAME).c_str()));
  }
  // Runs `body` in a child process as another user and waits for it.
  static void AsNobody(const std::function<bool()>& body) {
    qvtest::ChildProcess child([&] { return setgid(kNobody) == 0 && setuid(kNobody) == 0 && body() ? 0 : 1; });
    ASSERT_EQ(child.Wait(), 0) << "the work as another user failed";
  }

  // Starts a client in a child process: success when it refuses the daemon
  // (a refusal is logged, and the client's start then fails).
  ::testing::AssertionResult ClientRefuses() {
    qvtest::ChildProcess client([this] {
      get_msg_logger()->SetEnvRoot(root_.Path().c_str());
      IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
      return IpcClient::GetInstance()->Start() == 0 ? 0 : 1;
    });
    bool refused = false;
    const ::testing::AssertionResult decided = qvtest::WaitUntil([&] {
      refused = qvtest::ReadFile(isolation_.LogFile()).find("is not the daemon's") != std::string::npos;
      return refused || client.Ended();
    });
    if (refused) return ::testing::AssertionSuccess();
    if (!decided) return ::testing::AssertionFailure() << "no refusal logged: " << decided.message();
    return ::testing::AssertionFailure() << "the client ended without a refusal, status " << client.Wait();
  }

  qvtest::TempDir root_;
  int reader_ = -1;
  our_test_namespace::CProcessMutex instance_;
  std::string trustedUser_;
};

TEST_F(DaemonTrustTest, FifoOfAnotherUserIsRefused) {
  MakeRootsInstanceSemaphore();
  MakeReadFifo(DaemonFifo());
  ASSERT_EQ(0, chown(DaemonFifo().c_str(), kNobody, kNobody));
  EXPECT_TRUE(ClientRefuses());
}

TEST_F(DaemonTrustTest, LinkAtTheFifoPathIsNotFollowed) {
  MakeRootsInstanceSemaphore();
  const std::string target = isolation_.Dir() + "/" + "elsewhere";
  MakeReadFifo(target);
  ASSERT_EQ(0, symlink(target.c_str(), DaemonFifo().c_str()));
  EXPECT_TRUE(ClientRefuses());
}

TEST_F(DaemonTrustTest, InstanceSemaphoreOfAnotherUserIsRefused) {
  MakeReadFifo(DaemonFifo());
  const std::string lock = IpcInstanceLockName(IPC_SERVER_NAME);
  AsNobody([&lock] {
    our_test_namespace::CProcessMutex instance;
    return instance.Create(lock.c_str()) == 0;
  });
  EXPECT_TRUE(ClientRefuses());
}

TEST(DaemonUser, RootAlwaysAndTheConfiguredUser) {
  unsetenv("QV_DAEMON_USER");
  EXPECT_TRUE(IsDaemonOwner(0));
  EXPECT_FALSE(IsDaemonOwner(kNobody));
  for (const char* name : {"65534", "nobody"}) {
    setenv("QV_DAEMON_USER", name, 1);
    EXPECT_TRUE(IsDaemonOwner(kNobody)) << name;
    EXPECT_FALSE(IsDaemonOwner(1)) << name;
  }
  setenv("QV_DAEMON_USER", "no-such-user-here", 1);
  EXPECT_FALSE(IsDaemonOwner(kNobody));
  unsetenv("QV_DAEMON_USER");
}

}  // namespace
