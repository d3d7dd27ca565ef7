// A virtual token made with the vtoken tool is inserted into and removed
// from a running qvslotd through the KX31 slot-monitor plug-in, and the real
// driver reaches its card: the daemon runs on vtoken's libusb. A daemon
// started with the token present lists it from its first answer on.
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "tests/support/byte_builders.h"
#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"
#include "runtime/process_mutex.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "vtoken/token_directory.h"

namespace {

using qvtest::DaemonProcess;
using qvtest::RawIpcClient;
using qvtest::U32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot0 = 0x4B585156;
constexpr const char* kKeyHex = "00112233445566778899AABBCCDDEEFF";

class VirtualTokenInDaemon : public qvtest::IsolatedTest {
 protected:
  VirtualTokenInDaemon() : daemon_(QVSLOTD_PATH), tokens_(isolation_.Dir() + "/tokens") {
    daemon_.AddDriver("tsp_kx31.so", TSP_KX31_PATH);
    daemon_.AddPlugin("slotmon_kx31.so", SLOTMON_KX31_PATH);
    daemon_.SetEnv("LD_LIBRARY_PATH", VTOKEN_LIBUSB_DIR);
    daemon_.SetEnv("QV_VTOKEN_DIR", tokens_.path());
    const std::string conf = daemon_.Root() + "/conf";
    mkdir(conf.c_str(), 0700);
    qvtest::WriteFile(conf + "/slotmon_kx31.cfg", "[KX31 slot monitor]\nReaders=2\nPollMilliseconds=20\n");
    qvtest::WriteFile(conf + "/tsp_kx31.key", std::string(kKeyHex) + "\n");
    chmod((conf + "/tsp_kx31.key").c_str(), 0600);
    // The driver's bus-scan lock and the lock of the one token it opens.
    isolation_.RemoveSemaphoreAtEnd("USB_FIND");
    isolation_.RemoveSemaphoreAtEnd("002:001");
  }

  // Runs the vtoken tool on the daemon's token directory; a run still going
  // after 10 s is ended (status 124).
  int vtoken(const std::string& args) {
    std::string command = "timeout -k 1 10 " + std::string(VTOKEN_TOOL) + " --dir " + tokens_.path() + " " + args;
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void ExpectNotification(RawIpcClient& client, uint32_t code) {
    RawIpcClient::Message note;
    ASSERT_TRUE(client.RecvMessage(&note)) << std::hex << code;
    EXPECT_EQ(note.head.ulCode, code);
    EXPECT_EQ(note.data, U32(kSlot0));
  }

  static uint32_t Call(RawIpcClient& client, uint32_t code, const Bytes& request, Bytes* data = nullptr) {
    RawIpcClient::Message reply;
    EXPECT_TRUE(client.Call(kSlot0, code, request, &reply));
    if (data) *data = reply.data;
    return reply.head.ulCode;
  }

  DaemonProcess daemon_;
  vtoken::TokenDirectory tokens_;
};

TEST_F(VirtualTokenInDaemon, IsServedFromInsertionToRemoval) {
  daemon_.Start();
  ASSERT_TRUE(daemon_.WaitUntilAnswers()) << daemon_.Output();
  RawIpcClient client(0x3001);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
  ASSERT_EQ(reply.head.ulCode, CMDR_OK);

  ASSERT_EQ(vtoken("create demo --label Demo --user-pin 4321 --so-pin 87654321 --key " + std::string(kKeyHex) +
                   " --serial 0102030405060708"),
            0);
  ExpectNotification(client, NOTIFY_TOKEN_INSERTED);

  // The driver reads the card's serial number over the virtual bus...
  Bytes serial;
  ASSERT_EQ(Call(client, CMD_GET_PROPERTY, U32(2), &serial), CMDR_OK);
  EXPECT_EQ(serial, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // ...and what it writes to the card is in the token's image.
  ASSERT_EQ(Call(client, CMD_LOCK_TOKEN, {}), CMDR_OK);
  ASSERT_EQ(Call(client, CMD_CHANGE_TO_PKI_APP, {}), CMDR_OK);
  Bytes set_label = U32(3);
  Bytes size = U32(32);
  set_label.insert(set_label.end(), size.begin(), size.end());
  std::string label = "Renamed by the daemon";
  label.resize(32, ' ');
  set_label.insert(set_label.end(), label.begin(), label.end());
  EXPECT_EQ(Call(client, CMD_SET_PROPERTY, set_label), CMDR_OK);
  Bytes pin = U32(0);
  Bytes pin_len = U32(4);
  pin.insert(pin.end(), pin_len.begin(), pin_len.end());
  pin.insert(pin.end(), {'4', '3', '2', '1'});
  EXPECT_EQ(Call(client, CMD_VERIFY_PIN, pin), CMDR_OK);
  ASSERT_EQ(Call(client, CMD_UNLOCK_TOKEN, {}), CMDR_OK);
  vtoken::CardImage image = tokens_.read("demo");
  const Bytes& on_card = image.find_file(vtoken::kFidLabel)->data;
  EXPECT_EQ(std::string(on_card.begin(), on_card.end()), label);

  ASSERT_EQ(vtoken("remove demo"), 0);
  ExpectNotification(client, NOTIFY_TOKEN_REMOVED);
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
  ASSERT_EQ(reply.data.size(), 2 * sizeof(SLOT_LIST_ENTRY));
  SLOT_LIST_ENTRY first;
  std::memcpy(&first, reply.data.data(), sizeof first);
  EXPECT_EQ(first.ulSlotId, kSlot0);
  EXPECT_EQ(first.ucTokenPresent, 0);

  EXPECT_EQ(daemon_.Stop(), 1) << daemon_.Output();
}

// A daemon started with a token present, and started again (-r) after being
// killed: once its instance semaphore is there its FIFO is read, and its
// first answer already lists the token, bound or being bound.
TEST_F(VirtualTokenInDaemon, AStartAnswersOnlyOnceItListsTheTokenPresent) {
  ASSERT_EQ(vtoken("create demo --user-pin 4321 --so-pin 87654321 --key " + std::string(kKeyHex)), 0);
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const key_t instance = our_test_namespace::CProcessMutex::KeyOf(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start != 0) {
      EXPECT_EQ(daemon_.Stop(SIGKILL), -1);
    }
    // The set the killed daemon left stays until the next one removes it.
    const int left = semget(instance, 0, 0);
    daemon_.Start();
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] {
          const int set = semget(instance, 0, 0);
          return set >= 0 && set != left;
        },
        DaemonProcess::kTimeout))
        << daemon_.Output();
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0) << "the instance semaphore came before the FIFO's reader";
    if (writer >= 0) close(writer);
    RawIpcClient probe(0x3100 + static_cast<uint32_t>(start));
    RawIpcClient::Message reply;
    ASSERT_TRUE(probe.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    ASSERT_GE(reply.data.size(), sizeof(SLOT_LIST_ENTRY));
    SLOT_LIST_ENTRY first;
    std::memcpy(&first, reply.data.data(), sizeof first);
    EXPECT_EQ(first.ulSlotId, kSlot0);
    EXPECT_EQ(first.ucTokenPresent, 1) << "the first answer did not show the token";
  }
  EXPECT_EQ(daemon_.Stop(), 1) << daemon_.Output();
}

}  // namespace
