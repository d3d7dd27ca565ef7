// The token's real files through a scripted daemon: exact request bytes, the
// replies that are refused, and the private file kept out of the cache.
#include <string.h>

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/await_call.h"
#include "p11/client/tests/fake_daemon.h"
#include "p11/client/tests/test_slot.h"
#include "p11/token/io_command.h"
#include "tests/support/ipc_isolation.h"

namespace {

// The target id every request must carry; both commands are set to it in SetUp.
constexpr uint32_t kSlot = 0x4B585156;

// Turns a brace list into a vector so byte expectations can be written inline.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> list) { return list; }

class IOCommandTest : public qvtest::IsolatedTest {
 protected:
  // The fake daemon exists before the client starts, and TearDown stops the client before
  // destroying the daemon.
  void SetUp() override {
    daemon_ = std::make_unique<FakeDaemon>();
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    pub_.SetSlotID(kSlot);
    pri_.SetSlotID(kSlot);
  }
  void TearDown() override {
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  // Runs an operation while the test answers its one request; returns the
  // request's code and payload through the pointers.
  bool Exchange(const std::function<bool()>& op, uint32_t replyCode,
                const std::vector<uint8_t>& reply, uint32_t* code, std::vector<uint8_t>* payload) {
    // The operation runs on another thread because it blocks until a reply arrives, while this
    // thread plays the daemon for exactly one request.
    auto result = std::async(std::launch::async, op);
    IPC_PACKET_HEADER request{};
    EXPECT_TRUE(daemon_->ReadRequest(&request, payload));
    EXPECT_EQ(kSlot, request.ulTargetId);
    *code = request.ulCode;
    daemon_->Reply(request, replyCode, reply);
    return AwaitCall(result);
  }

  std::unique_ptr<FakeDaemon> daemon_;
  // slot_ is declared before pub_ and pri_ because members initialise in declaration order and
  // both commands take &slot_.
  CTestSlot slot_{kSlot};
  CIOCommand pub_{REAL_FILE_PUBLIC, &slot_};
  CIOCommand pri_{REAL_FILE_PRIVATE, &slot_};
};

TEST_F(IOCommandTest, RequestsAreLaidOutByteForByte) {
  uint32_t code = 0;
  std::vector<uint8_t> sent;
  uint8_t buffer[4] = {};
  uint32_t moved = 0;
  uint16_t got16 = 0;
  const uint8_t data[2] = {0xAA, 0xBB};

  // The open carries the file's one byte. The 4-byte little-endian reply 00 20 00 00 becomes a
  // file size of 0x2000.
  EXPECT_TRUE(Exchange([&] { return pub_.OpenRealFile(); }, CMDR_OK, Bytes({0x00, 0x20, 0, 0}),
                       &code, &sent));
  EXPECT_EQ(CMD_OPEN_FILE, code);
  EXPECT_EQ(Bytes({2}), sent);
  uint32_t size = 0;
  EXPECT_TRUE(pub_.GetRealFileSize(&size));
  EXPECT_EQ(0x2000u, size);

  // Offset and length each go as 4 bytes little-endian: 0x123 is 23 01 00 00 and 4 is 04 00 00 00.
  // moved reports the 4 bytes the reply filled.
  EXPECT_TRUE(Exchange([&] { return pub_.Read(0x123, 4, &moved, buffer); }, CMDR_OK,
                       Bytes({1, 2, 3, 4}), &code, &sent));
  EXPECT_EQ(CMD_READ, code);
  EXPECT_EQ(Bytes({0x23, 0x01, 0, 0, 4, 0, 0, 0}), sent);
  EXPECT_EQ(4u, moved);
  EXPECT_EQ(Bytes({1, 2, 3, 4}), std::vector<uint8_t>(buffer, buffer + 4));

  // A write sends offset, then length, then the data bytes themselves.
  EXPECT_TRUE(Exchange([&] { return pub_.Write(0x10, 2, &moved, data); }, CMDR_OK, {}, &code,
                       &sent));
  EXPECT_EQ(CMD_WRITE, code);
  EXPECT_EQ(Bytes({0x10, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB}), sent);
  EXPECT_EQ(2u, moved);

  // A cache request starts with the file's byte, then the 32-bit offset and length. The reply's
  // length comes back through got16.
  EXPECT_TRUE(Exchange([&] { return pub_.CacheRead(REAL_FILE_PUBLIC, 0x1F, 4, &got16, buffer); },
                       CMDR_OK, Bytes({5, 6, 7, 8}), &code, &sent));
  EXPECT_EQ(CMD_READ_CACHE, code);
  EXPECT_EQ(Bytes({2, 0x1F, 0, 0, 0, 4, 0, 0, 0}), sent);
  EXPECT_EQ(4, got16);

  EXPECT_TRUE(Exchange(
      [&] { return pub_.CacheWrite(REAL_FILE_PUBLIC, 0x1F, 2, data, CacheMode::kReplace); },
      CMDR_OK, {}, &code, &sent));
  EXPECT_EQ(CMD_WRITE_CACHE, code);
  // kReplace is sent as a mode byte of 1 between the length and the data.
  EXPECT_EQ(Bytes({2, 0x1F, 0, 0, 0, 2, 0, 0, 0, 1, 0xAA, 0xBB}), sent);
}

TEST_F(IOCommandTest, RefusedReplies) {
  uint32_t code = 0;
  std::vector<uint8_t> sent;
  uint8_t buffer[224] = {};
  uint32_t moved = 0;
  uint16_t got16 = 0;
  const struct Case {
    const char* what;
    std::function<bool()> op;
    uint32_t replyCode;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"open answered with 3 bytes", [&] { return pub_.OpenRealFile(); }, CMDR_OK, {0, 1, 0}},
      {"open refused", [&] { return pub_.OpenRealFile(); }, CMDR_TOKEN_NOT_PRESENT, {}},
      {"read of 224 answered with 200", [&] { return pub_.Read(0, 224, &moved, buffer); },
       CMDR_OK, std::vector<uint8_t>(200)},
      {"read refused", [&] { return pub_.Read(0, 4, &moved, buffer); }, CMDR_FILE_NOT_OPENED, {}},
      {"write refused", [&] { return pub_.Write(0, 4, &moved, buffer); }, CMDR_GENERAL_ERROR, {}},
      {"cache miss", [&] { return pub_.CacheRead(REAL_FILE_PUBLIC, 7, 40, &got16, buffer); },
       CMDR_OK, {}},
      {"cache write refused",
       [&] { return pub_.CacheWrite(REAL_FILE_PUBLIC, 7, 0, buffer, CacheMode::kKeep); },
       CMDR_ARGUMENTS_BAD, {}},
  };
  // Each case gets its own request and reply, and every operation must report failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Exchange(c.op, c.replyCode, c.reply, &code, &sent));
  }
  // After the refused open, no file size is known; the cache miss has left got16 at 0.
  EXPECT_FALSE(pub_.GetRealFileSize(&moved));
  EXPECT_EQ(0, got16);
}

// The private file's bytes never reach the daemon's shared cache, and nothing
// at all is sent for a slot the registry no longer holds.
TEST_F(IOCommandTest, PrivateFileBypassesTheCacheAndAGoneSlotSendsNothing) {
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t got16 = 99;
  uint32_t moved = 0;
  // The private file's cache read fails and zeroes got16, while its cache write reports success.
  // Neither one reaches the daemon.
  EXPECT_FALSE(pri_.CacheRead(REAL_FILE_PRIVATE, 5, 8, &got16, buffer));
  EXPECT_EQ(0, got16);
  EXPECT_TRUE(pri_.CacheWrite(REAL_FILE_PRIVATE, 5, 8, buffer, CacheMode::kReplace));

  // A slot id the registry does not hold makes every operation fail before anything is sent.
  CIOCommand orphan(REAL_FILE_PUBLIC, &slot_);
  orphan.SetSlotID(kSlot + 1);
  EXPECT_FALSE(orphan.OpenRealFile());
  EXPECT_FALSE(orphan.Read(0, 8, &moved, buffer));
  EXPECT_FALSE(orphan.Write(0, 8, &moved, buffer));
  EXPECT_FALSE(orphan.CacheRead(REAL_FILE_PUBLIC, 5, 8, &got16, buffer));
  EXPECT_FALSE(orphan.CacheWrite(REAL_FILE_PUBLIC, 5, 8, buffer, CacheMode::kKeep));

  // The first request the daemon sees is the one sent after all of the above.
  uint32_t code = 0;
  std::vector<uint8_t> sent;
  // The first request the daemon reads is this open, so none of the calls above sent one.
  EXPECT_TRUE(Exchange([&] { return pub_.OpenRealFile(); }, CMDR_OK, Bytes({8, 0, 0, 0}), &code,
                       &sent));
  EXPECT_EQ(CMD_OPEN_FILE, code);
}

}  // namespace
