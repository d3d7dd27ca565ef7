// A client that finds no daemon to serve it fails its start as soon as its
// look for one ends, whether no daemon ever ran or one died and left its
// instance semaphore and an unread FIFO behind.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "runtime/process_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"

namespace {

class ClientStartTest : public qvtest::IsolatedTest {
 protected:
  // Starts the client in a child: 0 when the start fails, 1 when it serves.
  // The child's wait is bounded by the test's deadline, far below the
  // client's own cap on a start.
  int StartFails() {
    qvtest::ChildProcess client([] {
      IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
      return IpcClient::GetInstance()->Start() == IPC_OK ? 1 : 0;
    });
    return client.Wait();
  }
};

TEST_F(ClientStartTest, FailsOnceNoDaemonWasFound) {
  EXPECT_EQ(StartFails(), 0) << "the start did not fail within the deadline";
}

TEST_F(ClientStartTest, FailsOnceADeadDaemonsLeftoversWereLookedAt) {
  const std::string lock = IpcInstanceLockName(IPC_SERVER_NAME);
  isolation_.RemoveSemaphoreAtEnd(lock);
  our_test_namespace::CProcessMutex instance;
  ASSERT_EQ(0, instance.Create(lock.c_str()));
  const std::string fifo = isolation_.Dir() + "/" + IpcServerFifoName(IPC_SERVER_NAME);
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0622));
  EXPECT_EQ(StartFails(), 0) << "the start did not fail within the deadline";
}

}  // namespace
