// The daemon's writing side of its clients' FIFOs under clients that never
// read: the slot manager's notifications through the IPC server to raw
// clients, with a short wait and few descriptors kept.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "runtime/process_mutex.h"
#include "slotd/client_fifos.h"
#include "slotd/ipc_server.h"
#include "slotd/slot_mgr.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"

namespace {

using qvtest::RawIpcClient;

constexpr size_t kKept = 4;

// Writes into the client's FIFO until it holds no byte more, as replies a
// client never read would.
void Fill(const RawIpcClient& client) {
  const int fd = open(client.FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> chunk(PIPE_BUF, 0x5A);
  for (size_t size : {chunk.size(), size_t{1}}) {
    while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
    EXPECT_EQ(errno, EAGAIN);
  }
  close(fd);
}

class ClientFifosTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    ClientFifos::Settings settings;
    settings.stallMilliseconds = 20;
    settings.maxKept = kKept;
    fifos_->UseSettings(settings);
    server_->SetName(IPC_SERVER_NAME);
    ASSERT_EQ(server_->Start(), 0u);
    manager_ = std::make_unique<qvCSlotMgr>();
    ASSERT_EQ(manager_->StartProcessThread(), 0u);
  }

  void TearDown() override {
    manager_.reset();
    server_->Stop();
    IpcServer::RemoveInstanceLock(IPC_SERVER_NAME);
    our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(IPC_SLOT_MANAGER_ID).c_str());
    fifos_->UseSettings(ClientFifos::Settings());
  }

  static void Register(RawIpcClient& client) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  // A notification relayed to every other registered client; the reply to
  // the request behind it comes once all of them were sent.
  static void Relay(RawIpcClient& sender) {
    const uint8_t change[] = {0x56, 0x51, 0x58, 0x4B, 1};
    ASSERT_TRUE(sender.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, change, sizeof change));
    RawIpcClient::Message reply;
    ASSERT_TRUE(sender.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  ClientFifos* fifos_ = ClientFifos::GetInstance();
  IpcServer* server_ = IpcServer::GetInstance();
  std::unique_ptr<qvCSlotMgr> manager_;
};

// More registered never-reading clients than descriptors kept: each costs
// one wait, however often it is notified.
TEST_F(ClientFifosTest, EachNeverReadingClientCostsOneWait) {
  RawIpcClient sender(0x7000);
  std::vector<std::unique_ptr<RawIpcClient>> silent;
  for (uint32_t i = 0; i < 2 * kKept + 1; ++i) {
    silent.push_back(std::make_unique<RawIpcClient>(0x7100 + i));
    ASSERT_NO_FATAL_FAILURE(Register(*silent.back()));
    ASSERT_NO_FATAL_FAILURE(Fill(*silent.back()));
  }
  const uint64_t before = fifos_->WaitsRunOut();
  ASSERT_NO_FATAL_FAILURE(Relay(sender));
  EXPECT_EQ(fifos_->WaitsRunOut() - before, silent.size());
  ASSERT_NO_FATAL_FAILURE(Relay(sender));
  EXPECT_EQ(fifos_->WaitsRunOut() - before, silent.size()) << "a second notification waited again";
}

}  // namespace
