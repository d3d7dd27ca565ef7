// The client talks only to a daemon whose FIFO and instance semaphore belong
// to root: an impostor planted while the daemon is down gets nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ipc_names.h"
#include "p11/client/daemon_user.h"
#include "p11/client/ipc_client.h"
#include "runtime/msg_log.h"
#include "runtime/process_mutex.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

class DaemonTrustTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    mkdir(root_.File("conf").c_str(), 0700);
    qvtest::WriteFile(root_.File("conf/msglog.cfg"), "LOG_TO_FILE\nIPC_CLIENT=error\n");
  }
  void TearDown() override {
    our_test_namespace::CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
    if (reader_ >= 0) close(reader_);
  }

  std::string DaemonFifo() const { return isolation_.Dir() + "/" + IpcServerFifoName(IPC_SERVER_NAME); }
  // A root-owned FIFO with a reader, so that a client that trusted it could
  // connect and write.
  void MakeReadFifo(const std::string& path) {
    ASSERT_EQ(0, mkfifo(path.c_str(), 0622));
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }
  // Runs `body` in a child process as another user and waits for it.
  static void AsNobody(const std::function<bool()>& body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 && body() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Starts a client in a child process; true when it refused the daemon (a
  // refusal is logged), false when it started.
  bool ClientRefuses() {
    const pid_t child = fork();
    if (child == 0) {
      get_msg_logger()->SetEnvRoot(root_.Path().c_str());
      IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
      _exit(IpcClient::GetInstance()->Start() == 0 ? 0 : 1);
    }
    bool refused = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!refused && waitpid(child, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      const std::string log = qvtest::ReadFile(isolation_.LogFile());
      refused = log.find("is not the daemon's") != std::string::npos;
      usleep(10000);
    }
    if (kill(child, SIGKILL) == 0) waitpid(child, &status, 0);
    return refused;
  }

  qvtest::TempDir root_;
  int reader_ = -1;
};

TEST_F(DaemonTrustTest, FifoOfAnotherUserIsRefused) {
  MakeReadFifo(DaemonFifo());
  ASSERT_EQ(0, chown(DaemonFifo().c_str(), kNobody, kNobody));
  EXPECT_TRUE(ClientRefuses());
}

TEST_F(DaemonTrustTest, LinkAtTheFifoPathIsNotFollowed) {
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
