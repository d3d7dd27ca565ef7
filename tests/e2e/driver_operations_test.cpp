// End to end: the real qvslotd with the KX31 slot-monitor plug-in and the
// tsp_kx31 driver, a virtual token on the virtual USB bus, and a raw client
// speaking the daemon's wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "tests/support/byte_builders.h"
#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/temp_dir.h"
#include "tsp/tests/rsa_oracle.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace {

using qvtest::RawIpcClient;
using qvtest::Request;

constexpr uint32_t kSlot0 = 0x4B585156;  // reader "KX 0"
const char kUserPin[] = "e2e-user-pin";
const std::array<uint8_t, 16> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

class DriverEndToEnd : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    tokens_.emplace(tokenDir_.Path());
    daemon_.AddDriver("tsp_kx31.so", TSP_KX31_PATH);
    daemon_.AddPlugin("slotmon_kx31.so", SLOTMON_KX31_PATH);
    daemon_.SetEnv("LD_LIBRARY_PATH", VTOKEN_LIBUSB_DIR);
    daemon_.SetEnv(vtoken::kTokenDirVariable, tokenDir_.Path());
    qvtest::WriteFile(daemon_.Root() + "/conf/slotmon_kx31.cfg",
                      "[KX31 slot monitor]\nPollMilliseconds=20\n");
    std::string digits;
    char pair[3];
    for (uint8_t b : kKey) {
      std::snprintf(pair, sizeof pair, "%02X", b);
      digits += pair;
    }
    const std::string keyFile = daemon_.Root() + "/conf/tsp_kx31.key";
    qvtest::WriteFile(keyFile, digits + "\n");
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
  }

  // Puts the token on the bus; done after the client registered, so that
  // the insertion is announced to it.
  void InsertToken() {
    vtoken::TokenSetup setup;
    setup.label = "E2E";
    setup.user_pin = vtoken::secret(kUserPin);
    setup.so_pin = vtoken::secret("e2e-so-pin");
    setup.key_maintain = vtoken::secret(kKey);
    vtoken::CardImage image = vtoken::provision(setup);
    image.settings.generate_busy_ms = 20;
    tokens_->create("e2e", image, true);
    // The driver's bus-scan lock and the lock of the token it opens.
    isolation_.RemoveSemaphoreAtEnd("USB_FIND");
    for (const vtoken::TokenListing& t : tokens_->bus_tokens()) {
      char lockName[16];
      std::snprintf(lockName, sizeof lockName, "%03u:%03u", t.usb.address, t.usb.bus);
      isolation_.RemoveSemaphoreAtEnd(lockName);
    }

  }

  // Sends a command to slot 0 and returns the reply code; the data in *data.
  uint32_t Slot(RawIpcClient& client, uint32_t code, const Bytes& request, Bytes* data = nullptr) {
    RawIpcClient::Message reply;
    EXPECT_TRUE(client.Call(kSlot0, code, request, &reply)) << std::hex << code;
    if (data != nullptr) *data = reply.data;
    return reply.head.ulCode;
  }

  qvtest::TempDir tokenDir_;
  std::optional<vtoken::TokenDirectory> tokens_;
  qvtest::DaemonProcess daemon_{QVSLOTD_PATH};
};

TEST_F(DriverEndToEnd, ClientUsesAVirtualTokenThroughTheDaemon) {
  daemon_.Start();
  ASSERT_TRUE(daemon_.WaitUntilAnswers()) << daemon_.Output();
  RawIpcClient client(0x00E2E001);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
  InsertToken();

  // The plug-in reports the token; the driver binds it.
  RawIpcClient::Message note;
  ASSERT_TRUE(client.RecvMessage(&note)) << daemon_.Output();
  EXPECT_EQ(note.head.ulCode, NOTIFY_TOKEN_INSERTED);

  ASSERT_EQ(Slot(client, CMD_LOCK_TOKEN, {}), CMDR_OK);
  ASSERT_EQ(Slot(client, CMD_CHANGE_TO_PKI_APP, {}), CMDR_OK);
  const Bytes pin(kUserPin, kUserPin + std::strlen(kUserPin));
  EXPECT_EQ(Slot(client, CMD_VERIFY_PIN, Request(PIN_VERIFY_REQUEST{0, 3}, Bytes(3, 'x'))),
            CMDR_PIN_INCORRECT);
  ASSERT_EQ(Slot(client, CMD_VERIFY_PIN, Request(PIN_VERIFY_REQUEST{0, uint32_t(pin.size())}, pin)),
            CMDR_OK);

  // The data files: a write across chunks, read back.
  Bytes info;
  ASSERT_EQ(Slot(client, CMD_OPEN_FILE, Bytes{TSP_FILE_INDEX_PRIVATE}, &info), CMDR_OK);
  Bytes data(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(Slot(client, CMD_WRITE, Request(FILE_WRITE_REQUEST{100, uint32_t(data.size())}, data)),
            CMDR_OK);
  Bytes back;
  ASSERT_EQ(Slot(client, CMD_READ, Request(FILE_READ_REQUEST{100, uint32_t(data.size())}), &back),
            CMDR_OK);
  EXPECT_EQ(back, data);

  // A key pair generated on the token signs what OpenSSL verifies.
  GEN_KEY_PAIR_REQUEST gen{};
  gen.ulModulusBits = 1024;
  ASSERT_EQ(Slot(client, CMD_GEN_KEY_PAIR, Request(gen)), CMDR_OK);
  Bytes pub;
  ASSERT_EQ(Slot(client, CMD_READ_KEY, Request(READ_KEY_REQUEST{0, 1, 128, 4}), &pub), CMDR_OK);
  READ_KEY_REPLY lengths;
  ASSERT_GE(pub.size(), sizeof lengths);
  std::memcpy(&lengths, pub.data(), sizeof lengths);
  ASSERT_EQ(lengths.ulNLen, 128u);
  const Bytes n(pub.begin() + 8, pub.begin() + 8 + 128);
  const Bytes e(pub.begin() + 8 + 128, pub.begin() + 8 + 128 + lengths.ulELen);
  const Bytes message(35, 0x5C);
  Bytes signature;
  ASSERT_EQ(Slot(client, CMD_SIGN,
                 Request(KEY_OP_REQUEST{0, TSP_PAD_RSA_PKCS, uint32_t(message.size())}, message),
                 &signature),
            CMDR_OK);
  ASSERT_EQ(signature.size(), 128u);
  EVP_PKEY* key = rsaoracle::PublicKey(n, e);
  EXPECT_EQ(rsaoracle::Recover(key, signature, RSA_PKCS1_PADDING), message);
  EVP_PKEY_free(key);

  Bytes random;
  ASSERT_EQ(Slot(client, CMD_GEN_RANDOM, Request(GEN_RANDOM_REQUEST{20}), &random), CMDR_OK);
  EXPECT_EQ(random.size(), 20u);
  ASSERT_EQ(Slot(client, CMD_UNLOCK_TOKEN, {}), CMDR_OK);

  // Pulling the token out is reported, and the slot then has no token.
  tokens_->remove("e2e");
  ASSERT_TRUE(client.RecvMessage(&note)) << daemon_.Output();
  EXPECT_EQ(note.head.ulCode, NOTIFY_TOKEN_REMOVED);
  EXPECT_EQ(Slot(client, CMD_GEN_RANDOM, Request(GEN_RANDOM_REQUEST{8})), CMDR_TOKEN_NOT_PRESENT);

  EXPECT_EQ(daemon_.Stop(), 1);
}

}  // namespace
