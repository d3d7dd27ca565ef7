// Every slot command through the real IPC path: a raw client writes the
// request into the daemon FIFO, the IPC server routes it to a slot bound to
// the recording fake driver, and the reply comes back to the client's FIFO.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "runtime/process_mutex.h"
#include "slotd/ipc_server.h"
#include "slotd/slot.h"
#include "slotd/tests/fake_tsp.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"

namespace {

using qvtest::Cat;
using qvtest::RawIpcClient;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTokenSlot = 0x4B585156;
constexpr uint32_t kEmptySlot = kTokenSlot + 1;
const Bytes kDeviceId = {'0', '0', '5', 0, '0', '0', '1'};

// Builds a CMD_INIT_TOKEN_PRI payload: a mode byte, a 32-byte zero-padded name field holding
// "TOKEN" with its length byte after it, and a 32-byte id field holding "IDENTIFIER" with its
// length 10 given by the first of the fixed bytes that follow. Then come two fixed words and three
// length words, and last the three blocks, so blocks must hold at least three entries. lengthSkew
// adds only to the first declared length, so a skew of 1 declares one byte more than the payload
// carries.
Bytes InitTokenPri(uint8_t mode, uint8_t nameLen, const std::vector<Bytes>& blocks, int lengthSkew = 0) {
  Bytes name = Zeros(32), id = Zeros(32);
  std::memcpy(name.data(), "TOKEN", 5);
  std::memcpy(id.data(), "IDENTIFIER", 10);
  return Cat({U8(mode), name, U8(nameLen), id, U8(10), U8(1), U8(2), U32(0x100), U32(0x200),
              U32(uint32_t(blocks[0].size() + lengthSkew)), U32(uint32_t(blocks[1].size())),
              U32(uint32_t(blocks[2].size())), blocks[0], blocks[1], blocks[2]});
}

// The full request is 1 + 1 + 4 + 512 + 4 = 522 bytes; resize cuts it or pads it with zeros, so
// 521 and 523 give the one-short and one-long cases. Both leading bytes are 3, which is why the
// stamp test counts a generation against key slot 3.
Bytes GenKeyPair(size_t size) {
  Bytes request = Cat({U8(3), U8(3), U32(1024), Zeros(512), U32(0)});
  request.resize(size);
  return request;
}

// Builds a CMD_WRITE_KEY payload of two header words, eight component lengths and the eight
// components. Component i has length i + 2 except component 1, which is empty, giving lengths 2,
// 0, 4, 5, 6, 7, 8, 9 (41 bytes), and is filled with 0x10 + i so each one can be told apart at the
// driver. skew is added only to the last declared length: with skew 1 it declares 10 bytes while
// only 9 follow.
Bytes PrivateKey(int skew) {
  Bytes lengths, parts;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t length = i == 1 ? 0 : i + 2;
    lengths = Cat({lengths, U32(i == 7 ? length + skew : length)});
    parts = Cat({parts, Bytes(length, uint8_t(0x10 + i))});
  }
  return Cat({U32(4), U32(2), lengths, parts});
}

class SlotCommandsTest : public qvtest::IsolatedTest {
 protected:
  // Each test gets a fresh server and two slots on the same fake driver; only the token slot is
  // bound, so the other answers as a slot with no token.
  void SetUp() override {
    // driver_ is the recording view of the fake driver and library_ its handle, which TearDown
    // closes last.
    driver_ = fake_tsp::OpenRecorder(FAKE_TSP_PATH, &library_);
    ASSERT_NE(driver_, nullptr) << dlerror();
    IpcServer::GetInstance()->SetName(IPC_SERVER_NAME);
    ASSERT_EQ(IpcServer::GetInstance()->Start(), 0u);
    // The second argument is the slot description, which comes back space-padded in the slot
    // information reply.
    token_ = std::make_unique<qvCSlot>(kTokenSlot, "KX 0");
    empty_ = std::make_unique<qvCSlot>(kEmptySlot, "KX 1");
    // Workers must run before LoadTsp so that the binding and the requests that follow are handled
    // by the slot's own thread.
    ASSERT_EQ(token_->StartProcessThread(), 0u);
    ASSERT_EQ(empty_->StartProcessThread(), 0u);
    token_->LoadTsp(FAKE_TSP_PATH, kDeviceId.data(), uint32_t(kDeviceId.size()));
    ASSERT_TRUE(token_->IsTokenPresent());
    // Clears the calls the binding itself made, so each test sees only the driver calls its own
    // requests cause.
    driver_->Reset();
  }

  void TearDown() override {
    // A request a failed test left waiting in the driver ends, so that the
    // slot's worker can be stopped.
    if (driver_ != nullptr) driver_->Release();
    // Destroying the slots stops their workers; this must come after Release, or a worker stuck in
    // a blocked driver call would never end.
    token_.reset();
    empty_.reset();
    IpcServer::GetInstance()->Stop();
    // The server's instance lock and both slot mutexes are removed so the next test can create a
    // server and slots with the same names and ids.
    IpcServer::RemoveInstanceLock(IPC_SERVER_NAME);
    for (uint32_t id : {kTokenSlot, kEmptySlot})
      our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(id).c_str());
    // Closed after the slots are gone, since they called into this library until then.
    if (library_ != nullptr) dlclose(library_);
  }

  // Sends one request to a slot and waits for its reply; if the exchange fails the failure is
  // recorded with the command code in hex and a default Message is returned, so later checks fail
  // rather than crash.
  RawIpcClient::Message Call(uint32_t slot, uint32_t code, const Bytes& payload) {
    RawIpcClient::Message reply;
    EXPECT_TRUE(client_.Call(slot, code, payload, &reply)) << std::hex << code;
    return reply;
  }

  // The driver calls made for one request.
  std::vector<fake_tsp::Call> CallsFor(uint32_t slot, uint32_t code, const Bytes& payload,
                                       uint32_t expectedReply) {
    // Reset before the request, so the returned record holds only what this one request made the
    // driver do.
    driver_->Reset();
    EXPECT_EQ(Call(slot, code, payload).head.ulCode, expectedReply) << std::hex << code;
    return driver_->Calls();
  }

  void* library_ = nullptr;
  fake_tsp::Recorder* driver_ = nullptr;
  std::unique_ptr<qvCSlot> token_, empty_;
  // The client id this test client uses on its FIFO; every request of the fixture goes through
  // this one client.
  RawIpcClient client_{0x00C1E470};
};

// Each case picks the bound or the unbound slot through present, sends one request and checks both
// the reply code and whether the first driver entry hit was the expected one. A case with no entry
// proves the request was rejected inside the daemon before any driver call. The order of the
// checks differs between commands: a short GET_PROPERTY without a token answers TOKEN_NOT_PRESENT,
// while SET_PROPERTY with n past L and a 521-byte key pair report their length fault first even
// with no token.
TEST_F(SlotCommandsTest, EveryCommandChecksBeforeItCallsTheDriver) {
  const Bytes pin = Text("1234");
  const std::vector<Bytes> blocks = {Text("so"), Text("user"), Text("label")};
  const struct Case {
    const char* name;
    uint32_t code;
    Bytes payload;
    bool present;
    uint32_t reply;
    const char* entry;  // the driver entry called, or nullptr for none
  } cases[] = {
      {"lock", CMD_LOCK_TOKEN, {}, true, CMDR_OK, "TSPLockToken"},
      {"lock without token", CMD_LOCK_TOKEN, {}, false, CMDR_TOKEN_NOT_PRESENT, nullptr},
      {"unlock", CMD_UNLOCK_TOKEN, {}, true, CMDR_OK, "TSPUnlockToken"},
      {"select PKI", CMD_CHANGE_TO_PKI_APP, {}, true, CMDR_OK, "TSPChangeToPKIApp"},
      {"slot info without token", CMD_GET_SLOT_INFO, {}, false, CMDR_OK, nullptr},
      {"get property", CMD_GET_PROPERTY, U32(7), true, CMDR_OK, "TSPGetProperty"},
      {"get property, L 5", CMD_GET_PROPERTY, Zeros(5), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"get property, L 5, no token", CMD_GET_PROPERTY, Zeros(5), false, CMDR_TOKEN_NOT_PRESENT, nullptr},
      {"set property", CMD_SET_PROPERTY, Cat({U32(3), U32(2), Text("ab")}), true, CMDR_OK, "TSPSetProperty"},
      {"set property, trailing bytes", CMD_SET_PROPERTY, Cat({U32(3), U32(1), Text("ab")}), true, CMDR_OK, "TSPSetProperty"},
      {"set property, n past L, no token", CMD_SET_PROPERTY, Cat({U32(3), U32(3), Text("ab")}), false, CMDR_ARGUMENTS_BAD, nullptr},
      {"set property, head only", CMD_SET_PROPERTY, Cat({U32(3), U32(0)}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"get version", CMD_GET_VERSION, U32(3), true, CMDR_OK, "TSPGetVersion"},
      {"get version, L 2", CMD_GET_VERSION, Zeros(2), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"verify PIN", CMD_VERIFY_PIN, Cat({U32(0), U32(4), pin}), true, CMDR_OK, "TSPVerifyPin"},
      {"verify PIN, L 4", CMD_VERIFY_PIN, U32(0), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"verify PIN, length off", CMD_VERIFY_PIN, Cat({U32(0), U32(5), pin}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"verify PIN, no token", CMD_VERIFY_PIN, Cat({U32(0), U32(4), pin}), false, CMDR_TOKEN_NOT_PRESENT, nullptr},
      {"change PIN", CMD_CHANGE_PIN, Cat({U32(0), U32(2), U32(3), Text("abcde")}), true, CMDR_OK, "TSPChangePin"},
      {"change PIN, lengths wrap", CMD_CHANGE_PIN, Cat({U32(0), U32(0xFFFFFFFF), U32(6), Text("abcde")}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"init PIN", CMD_INIT_PIN, Cat({U32(2), U32(2), U32(3), Text("abcde")}), true, CMDR_OK, "TSPInitPin"},
      {"init PIN, type 1", CMD_INIT_PIN, Cat({U32(1), U32(2), U32(3), Text("abcde")}), true, CMDR_UNKNOWN_COMMAND, nullptr},
      {"init token", CMD_INIT_TOKEN_PRI, InitTokenPri(0, 5, blocks), true, CMDR_OK, "TSPInitRoot"},
      {"init token, blocks off", CMD_INIT_TOKEN_PRI, InitTokenPri(0, 5, blocks, 1), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"init token, name past its field", CMD_INIT_TOKEN_PRI, InitTokenPri(0, 33, blocks), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"open file", CMD_OPEN_FILE, U8(2), true, CMDR_OK, "TSPOpenFile"},
      {"open file, L 2", CMD_OPEN_FILE, Zeros(2), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"direct command", CMD_DIRECT_COMMAND, Cat({U32(0), U32(3), Text("abc")}), true, CMDR_OK, "TSPDirectCmd"},
      {"direct command, length off", CMD_DIRECT_COMMAND, Cat({U32(0), U32(4), Text("abc")}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"extra command", CMD_EXTRA_COMMAND, Cat({U32(5), U32(1), Text("x")}), true, CMDR_OK, "TSPExtraCmd"},
      {"extra command, L 7", CMD_EXTRA_COMMAND, Zeros(7), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"read cache, L 8", CMD_READ_CACHE, Zeros(8), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"read cache over 64 KiB", CMD_READ_CACHE, Cat({U8(2), U32(1), U32(65537)}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"write cache, n past L", CMD_WRITE_CACHE, Cat({U8(2), U32(1), U32(2), U8(0), Text("a")}), true, CMDR_ARGUMENTS_BAD, nullptr},
      {"key pair", CMD_GEN_KEY_PAIR, GenKeyPair(522), true, CMDR_OK, "TSPGenKeyPair"},
      {"key pair, 521 bytes, no token", CMD_GEN_KEY_PAIR, GenKeyPair(521), false, CMDR_BAD_LENGTH, nullptr},
      {"key pair, 523 bytes", CMD_GEN_KEY_PAIR, GenKeyPair(523), true, CMDR_BAD_LENGTH, nullptr},
      {"write key, bad length, no token", CMD_WRITE_KEY, Zeros(3), false, CMDR_TOKEN_NOT_PRESENT, nullptr},
      {"write key, L 7", CMD_WRITE_KEY, Zeros(7), true, CMDR_BAD_LENGTH, nullptr},
      {"write public key", CMD_WRITE_KEY, Cat({U32(1), U32(1), U32(2), U32(1), Text("NNE")}), true, CMDR_OK, "TSPWriteKey"},
      {"write public key, head only", CMD_WRITE_KEY, Cat({U32(1), U32(1), U32(0), U32(0)}), true, CMDR_BAD_LENGTH, nullptr},
      {"write public key, lengths off", CMD_WRITE_KEY, Cat({U32(1), U32(1), U32(2), U32(2), Text("NNE")}), true, CMDR_BAD_LENGTH, nullptr},
      {"write private key", CMD_WRITE_KEY, PrivateKey(0), true, CMDR_OK, "TSPWriteKey"},
      {"write private key, one byte short", CMD_WRITE_KEY, PrivateKey(1), true, CMDR_BAD_LENGTH, nullptr},
      {"write other key type", CMD_WRITE_KEY, Cat({U32(10), U32(8), Zeros(16)}), true, CMDR_OK, "TSPWriteKey"},
      {"read key", CMD_READ_KEY, Cat({U32(1), U32(1), U32(256), U32(4)}), true, CMDR_OK, "TSPReadKey"},
      {"read key, type 2", CMD_READ_KEY, Cat({U32(1), U32(2), U32(256), U32(4)}), true, CMDR_BAD_LENGTH, nullptr},
      {"read key over 1 KiB", CMD_READ_KEY, Cat({U32(1), U32(1), U32(1025), U32(4)}), true, CMDR_BAD_LENGTH, nullptr},
      {"encrypt", CMD_ENCRYPT, Cat({U8(1), U32(3), U32(2), Text("ab")}), true, CMDR_OK, "TSPEncrypt"},
      {"decrypt", CMD_DECRYPT, Cat({U8(1), U32(1), U32(2), Text("ab")}), true, CMDR_OK, "TSPDecrypt"},
      {"sign", CMD_SIGN, Cat({U8(1), U32(1), U32(2), Text("ab")}), true, CMDR_OK, "TSPSign"},
      {"sign, no data", CMD_SIGN, Cat({U8(1), U32(1), U32(0)}), true, CMDR_BAD_LENGTH, nullptr},
      {"sign, length off", CMD_SIGN, Cat({U8(1), U32(1), U32(3), Text("ab")}), true, CMDR_BAD_LENGTH, nullptr},
      {"verify", CMD_VERIFY, Cat({U8(1), U32(1), U32(1), U32(1), Text("ab")}), true, CMDR_OK, "TSPVerify"},
      {"verify, L 14", CMD_VERIFY, Cat({U8(1), U32(1), U32(1), U32(0), Text("a")}), true, CMDR_BAD_LENGTH, nullptr},
      {"random", CMD_GEN_RANDOM, U32(16), true, CMDR_OK, "TSPGenRandom"},
      {"random, L 8", CMD_GEN_RANDOM, Zeros(8), true, CMDR_BAD_LENGTH, nullptr},
      {"random over the message limit", CMD_GEN_RANDOM, U32(IPC_MAX_MESSAGE_LEN + 1), true, CMDR_BAD_LENGTH, nullptr},
      {"slot list at a slot", CMD_GET_SLOT_LIST, {}, true, CMDR_UNKNOWN_COMMAND, nullptr},
      {"unknown command", 0x0999, {}, true, CMDR_UNKNOWN_COMMAND, nullptr},
      // Only the daemon itself unbinds a token.
      {"unload from a client", CMD_UNLOAD_TOKEN, {}, true, CMDR_UNKNOWN_COMMAND, nullptr},
  };
  // Every case reuses the same slots, so a case that left the token unbound or a file open would
  // change the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calls = CallsFor(c.present ? kTokenSlot : kEmptySlot, c.code, c.payload, c.reply);
    if (c.entry == nullptr) {
      // gtest builds the streamed message only on failure, so front() is reached only when calls
      // is not empty.
      EXPECT_TRUE(calls.empty()) << calls.front().entry;
    } else {
      // ASSERT stops this case here, so front() below is never reached on an empty record.
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().entry, c.entry);
      // The driver always gets the handle it returned, all of its bits.
      EXPECT_EQ(calls.front().handle, c.code == CMD_GET_VERSION ? 0 : fake_tsp::kHandle);
    }
  }
  // No case in the table unbinds the token; in particular CMD_UNLOAD_TOKEN from a client is
  // refused as unknown.
  EXPECT_TRUE(token_->IsTokenPresent());
}

// Each driver result is forced onto TSPLockToken and the lock reply must carry the paired code;
// several results share a reply code, for example TSPR_INVALID_PARAM and TSPR_PAD_FAILED both give
// CMDR_ARGUMENTS_BAD.
TEST_F(SlotCommandsTest, DriverResultsMapToReplyCodes) {
  const std::pair<TSP_RESULT, uint32_t> mapping[] = {
      {TSPR_OK, CMDR_OK},
      {TSPR_NOT_SUPPORTED, CMDR_NOT_SUPPORTED},
      {TSPR_BUFFER_TOO_SMALL, CMDR_BUFFER_TOO_SMALL},
      {TSPR_INVALID_PARAM, CMDR_ARGUMENTS_BAD},
      {TSPR_DEVICE_ERROR, CMDR_GENERAL_ERROR},
      {TSPR_NO_MEMORY, CMDR_HOST_MEMORY},
      {TSPR_TOKEN_NOT_PRESENT, CMDR_TOKEN_NOT_PRESENT},
      {TSPR_ATR_ERROR, CMDR_TOKEN_NOT_RECOGNIZED},
      {TSPR_PIN_INVALID, CMDR_PIN_INVALID},
      {TSPR_PIN_INCORRECT, CMDR_PIN_INCORRECT},
      {TSPR_PIN_LOCKED, CMDR_PIN_LOCKED},
      {TSPR_DATA_LEN_RANGE, CMDR_DATA_LEN_RANGE},
      {TSPR_PAD_FAILED, CMDR_ARGUMENTS_BAD},
      {TSPR_KEY_NOT_FOUND, CMDR_DEVICE_MEMORY},
      {TSPR_RANDOM_FAILED, CMDR_GENERAL_ERROR},
      {TSPR_INVALID_HANDLE, CMDR_TSP_ERROR},
      {TSPR_LOCK_FAILED, CMDR_TSP_ERROR},
      {TSPR_NOT_IN_PKI_APP, CMDR_TSP_ERROR},
  };
  for (const auto& [result, reply] : mapping) {
    SCOPED_TRACE(result);
    driver_->Reset();
    // results overrides what the named driver entry returns; Reset at the top of each pass clears
    // the previous override.
    driver_->results["TSPLockToken"] = result;
    EXPECT_EQ(Call(kTokenSlot, CMD_LOCK_TOKEN, {}).head.ulCode, reply);
  }
}

TEST_F(SlotCommandsTest, OutputsTheDriverSizesAreFetchedInTwoCalls) {
  // Size query with a null buffer, then the call with a buffer of that size.
  driver_->output = Text("signature");
  // Sign payload: algorithm byte 2, key word 1, data length 3, then "abc".
  auto reply = Call(kTokenSlot, CMD_SIGN, Cat({U8(2), U32(1), U32(3), Text("abc")}));
  EXPECT_EQ(reply.data, Text("signature"));
  auto calls = driver_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].null_output);
  EXPECT_FALSE(calls[1].null_output);
  // The last number, 9, is the length of "signature" the first call reported, passed back as the
  // buffer size of the second call.
  EXPECT_EQ(calls[1].numbers, (std::vector<uint64_t>{2, 1, 3, 9}));
  EXPECT_EQ(calls[1].blobs[0], Text("abc"));

  // A property of size 0 still gets its second call; a pass-through command
  // with nothing to answer stops after the first.
  driver_->Reset();
  driver_->output.clear();
  // With output empty the size query reports 0, yet the property command still makes the second
  // call and answers OK with no data.
  reply = Call(kTokenSlot, CMD_GET_PROPERTY, U32(3));
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(driver_->Calls().size(), 2u);
  driver_->Reset();
  driver_->output.clear();
  reply = Call(kTokenSlot, CMD_DIRECT_COMMAND, Cat({U32(0), U32(2), Text("hi")}));
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  // A pass-through command whose first call reports nothing to answer ends there, one driver call
  // in all.
  EXPECT_EQ(driver_->Calls().size(), 1u);

  // A failing size query ends the command with the mapped code.
  driver_->Reset();
  driver_->results["TSPDecrypt"] = TSPR_DATA_LEN_RANGE;
  EXPECT_EQ(Call(kTokenSlot, CMD_DECRYPT, Cat({U8(2), U32(1), U32(1), Text("x")})).head.ulCode,
            CMDR_DATA_LEN_RANGE);
  // Only the failing size query was made; the command never reached its second call.
  EXPECT_EQ(driver_->Calls().size(), 1u);
}

TEST_F(SlotCommandsTest, RepliesCarryWhatTheDriverDelivered) {
  // Slot information: 104 bytes, present flag by the slot's state.
  auto reply = Call(kTokenSlot, CMD_GET_SLOT_INFO, {});
  // 104 bytes: a 64-byte description, a 32-byte manufacturer field, a 4-byte flags word and four
  // version bytes, matching the byte-for-byte check below.
  ASSERT_EQ(reply.data.size(), sizeof(SLOT_INFO_WIRE));
  SLOT_INFO_WIRE info;
  std::memcpy(&info, reply.data.data(), sizeof info);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), "KX 0" + std::string(60, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Kestrix Technologies Co., Ltd.  ");
  // 7 for the bound slot against 6 for the empty one below, so bit 0 is the token-present flag and
  // the other two bits are set in both.
  EXPECT_EQ(info.flags, 7u);
  EXPECT_EQ(info.hardwareVersionMajor, 1);
  // Byte for byte, from the slot to the requester's receiver.
  EXPECT_EQ(reply.data, Cat({Text("KX 0" + std::string(60, ' ')), Text("Kestrix Technologies Co., Ltd.  "), U32(7),
                             Bytes{1, 0, 1, 0}}));
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(reply.head.ulSourceId, kTokenSlot);
  // The reply's source is the slot's id, so a client can tell which slot answered.
  EXPECT_EQ(reply.head.ulTargetId, 1u);
  std::memcpy(&info, Call(kEmptySlot, CMD_GET_SLOT_INFO, {}).data.data(), sizeof info);
  EXPECT_EQ(info.flags, 6u);

  // Read key: {m, e, modulus, exponent}, the driver's lengths.
  reply = Call(kTokenSlot, CMD_READ_KEY, Cat({U32(1), U32(1), U32(256), U32(4)}));
  // Two length words (4 and 3) lead the reply, then the fake driver's modulus and exponent bytes
  // in that order.
  EXPECT_EQ(reply.data, Cat({U32(4), U32(3), Bytes{0xA1, 0xA2, 0xA3, 0xA4}, Bytes{0x01, 0x00, 0x01}}));

  // Random: a short delivery is its own reply code.
  EXPECT_EQ(Call(kTokenSlot, CMD_GEN_RANDOM, U32(16)).data, Bytes(16, 0x5A));
  driver_->random_shortfall = 1;
  // random_shortfall makes the driver deliver one byte fewer than asked; that shortfall has its
  // own reply code rather than OK with short data.
  EXPECT_EQ(Call(kTokenSlot, CMD_GEN_RANDOM, U32(16)).head.ulCode, CMDR_RANDOM_LENGTH);
  // The card failing to give them is a device failure, whatever the length.
  driver_->results["TSPGenRandom"] = TSPR_RANDOM_FAILED;
  EXPECT_EQ(Call(kTokenSlot, CMD_GEN_RANDOM, U32(16)).head.ulCode, CMDR_GENERAL_ERROR);
  // Removed so no later call in this test gets the forced failure.
  driver_->results.erase("TSPGenRandom");

  // Verify hands the driver the second block first.
  auto calls = CallsFor(kTokenSlot, CMD_VERIFY, Cat({U8(1), U32(3), U32(2), U32(3), Text("ABCDE")}), CMDR_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].blobs, (std::vector<Bytes>{Text("CDE"), Text("AB")}));

  // Key pair: public index low, private index high; bits and exponent length.
  calls = CallsFor(kTokenSlot, CMD_GEN_KEY_PAIR, Cat({U8(3), U8(5), U32(1024), Zeros(512), U32(3)}), CMDR_OK);
  // Public index 3 and private index 5 are packed as 5 << 8 | 3 = 0x0503, followed by the 1024 key
  // bits and the exponent length 3 from the last word.
  EXPECT_EQ(calls[0].numbers, (std::vector<uint64_t>{0x0503, 1024, 3, 1, 1}));

  // Private key components reach the driver each in its place.
  calls = CallsFor(kTokenSlot, CMD_WRITE_KEY, PrivateKey(0), CMDR_OK);
  ASSERT_EQ(calls[0].blobs.size(), 8u);
  // The zero-length component 1 still reaches the driver, as an empty blob in its own position.
  EXPECT_TRUE(calls[0].blobs[1].empty());
  // Component 7 is 7 + 2 = 9 bytes of 0x10 + 7.
  EXPECT_EQ(calls[0].blobs[7], Bytes(9, 0x17));

  // Token formatting with a mode above 1 creates the PKI application.
  calls = CallsFor(kTokenSlot, CMD_INIT_TOKEN_PRI,
                   InitTokenPri(2, 5, {Text("so"), Text("user"), Text("label")}), CMDR_OK);
  ASSERT_EQ(calls.size(), 3u);
  // The root init gets the id, then the name cut to its declared length of 5, not the whole
  // 32-byte field.
  EXPECT_EQ(calls[0].blobs, (std::vector<Bytes>{Text("IDENTIFIER"), Text("TOKEN")}));
  EXPECT_EQ(calls[1].entry, "TSPCreatePKIApp");
  EXPECT_EQ(calls[1].blobs, (std::vector<Bytes>{Text("so"), Text("user"), Text("label")}));
  EXPECT_EQ(calls[2].entry, "TSPCreatePKIAppEnd");
}

TEST_F(SlotCommandsTest, FileCommandsNeedAnOpenFile) {
  // Offset 0, length 16; used last, once the failed open has closed the file.
  const Bytes read16 = Cat({U32(0), U32(16)});
  // Nothing open: 134 before any other check.
  EXPECT_EQ(Call(kEmptySlot, CMD_READ, Zeros(12)).head.ulCode, CMDR_FILE_NOT_OPENED);
  EXPECT_EQ(Call(kTokenSlot, CMD_WRITE, Zeros(3)).head.ulCode, CMDR_FILE_NOT_OPENED);

  // The open reply carries the file size, 4096 in the fake driver.
  ASSERT_EQ(Call(kTokenSlot, CMD_OPEN_FILE, U8(2)).data, U32(4096));
  // Offset 8, length 4; the fake file holds its own offsets as bytes, so the read gives 8, 9, 10,
  // 11.
  EXPECT_EQ(Call(kTokenSlot, CMD_READ, Cat({U32(8), U32(4)})).data, (Bytes{8, 9, 10, 11}));
  EXPECT_EQ(Call(kTokenSlot, CMD_READ, Zeros(12)).head.ulCode, CMDR_ARGUMENTS_BAD);
  // A read of 65537 bytes is refused; 64 KiB is the most one read can ask for.
  EXPECT_EQ(Call(kTokenSlot, CMD_READ, Cat({U32(0), U32(65537)})).head.ulCode, CMDR_ARGUMENTS_BAD);
  // Declares 3 data bytes where only 2 follow.
  EXPECT_EQ(Call(kTokenSlot, CMD_WRITE, Cat({U32(0), U32(3), Text("ab")})).head.ulCode, CMDR_ARGUMENTS_BAD);
  // Offset 6, length 2, data "ab"; the driver gets the data as its first blob.
  const auto calls = CallsFor(kTokenSlot, CMD_WRITE, Cat({U32(6), U32(2), Text("ab")}), CMDR_OK);
  EXPECT_EQ(calls[0].blobs[0], Text("ab"));

  // A failed open closes the file again.
  driver_->results["TSPOpenFile"] = TSPR_OPEN_FILE_FAILED;
  EXPECT_EQ(Call(kTokenSlot, CMD_OPEN_FILE, U8(7)).head.ulCode, CMDR_TSP_ERROR);
  // The file opened earlier in this test is no longer open either, since a failed open leaves no
  // open file.
  EXPECT_EQ(Call(kTokenSlot, CMD_READ, read16).head.ulCode, CMDR_FILE_NOT_OPENED);
}

class SlotCacheTest : public SlotCommandsTest {
 protected:
  // Reads entry id of data file index through the cache; payload is the index byte, the id word
  // and the byte count. A miss answers OK with no data, so callers test for an empty result.
  Bytes Read(uint8_t index, uint32_t id, uint32_t n) {
    auto reply = Call(kTokenSlot, CMD_READ_CACHE, Cat({U8(index), U32(id), U32(n)}));
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    return reply.data;
  }
  // Writes data as entry id of data file index; the payload declares the data length and then a
  // mode byte ahead of the data, and the write must answer OK even when the cache stores nothing.
  void Write(uint8_t index, uint32_t id, uint8_t mode, const Bytes& data) {
    EXPECT_EQ(Call(kTokenSlot, CMD_WRITE_CACHE,
                   Cat({U8(index), U32(id), U32(uint32_t(data.size())), U8(mode), data}))
                  .head.ulCode,
              CMDR_OK);
  }
};

TEST_F(SlotCacheTest, ModesHitsAndMisses) {
  // An entry that was never written is a miss: OK with empty data.
  EXPECT_TRUE(Read(2, 0x1F, 10).empty());
  Write(2, 0x1F, CACHE_MODE_KEEP, Text("0123456789"));
  EXPECT_EQ(Read(2, 0x1F, 10), Text("0123456789"));
  // A read past the stored 10 bytes pads the reply with zeros to the 16 asked for; a shorter read
  // truncates.
  EXPECT_EQ(Read(2, 0x1F, 16), Cat({Text("0123456789"), Zeros(6)}));
  EXPECT_EQ(Read(2, 0x1F, 4), Text("0123"));
  Write(2, 0x1F, CACHE_MODE_KEEP, Text("other"));
  // KEEP does not overwrite an existing entry, so the first contents survive.
  EXPECT_EQ(Read(2, 0x1F, 10), Text("0123456789"));
  Write(2, 0x1F, CACHE_MODE_REPLACE, Text("new"));
  EXPECT_EQ(Read(2, 0x1F, 3), Text("new"));
  // Mode 2 is neither KEEP nor REPLACE; the write is answered OK but nothing is stored.
  Write(2, 0x20, 2, Text("ignored"));
  EXPECT_TRUE(Read(2, 0x20, 7).empty());
  // An empty file is an entry too.
  Write(2, 0x21, CACHE_MODE_KEEP, {});
  // The zero-length entry is a hit, so the 2 bytes asked for come back as zeros instead of empty
  // data.
  EXPECT_EQ(Read(2, 0x21, 2), Zeros(2));
  // The private data area is never cached.
  Write(3, 0x1F, CACHE_MODE_REPLACE, Text("secret"));
  EXPECT_TRUE(Read(3, 0x1F, 6).empty());
  // All of these were served by the daemon itself; none reached the driver.
  EXPECT_TRUE(driver_->Calls().empty());
}

// The cache holds one FAT8 volume's worth: 256 entries (one per file id) and
// 65,807 bytes, the documented limits, not whatever the code's constants say.
constexpr uint32_t kCacheEntries = 256;
constexpr uint32_t kCacheBytes = 65807;

TEST_F(SlotCacheTest, AFullCacheStoresNothing) {
  // Ids 0 through 255 fill every entry with one byte each, far below the byte limit, so only the
  // entry count can refuse the next write.
  for (uint32_t id = 0; id < kCacheEntries; ++id) Write(2, id, CACHE_MODE_KEEP, U8(uint8_t(id)));
  EXPECT_EQ(Read(2, kCacheEntries - 1, 1), U8(uint8_t(kCacheEntries - 1)));
  // Entry 257 does not fit: the write is answered OK but nothing is stored.
  Write(2, 1000, CACHE_MODE_KEEP, Text("late"));
  EXPECT_TRUE(Read(2, 1000, 4).empty());
  // Replacing frees the old entry's room.
  Write(2, 0, CACHE_MODE_REPLACE, Text("swapped"));
  EXPECT_EQ(Read(2, 0, 7), Text("swapped"));
}

TEST_F(SlotCacheTest, TheCacheHoldsOneVolumeOfBytes) {
  // A single entry of 65806 bytes leaves room for exactly one more byte.
  const Bytes volume(kCacheBytes - 1, 0xAB);
  Write(2, 1, CACHE_MODE_KEEP, volume);
  EXPECT_EQ(Read(2, 1, 16), Bytes(16, 0xAB));
  Write(2, 2, CACHE_MODE_KEEP, Text("ab"));
  // Two more bytes would make 65808, one over the limit, so nothing is stored.
  EXPECT_TRUE(Read(2, 2, 2).empty());
  Write(2, 3, CACHE_MODE_KEEP, Text("a"));
  // One byte brings the total to exactly 65807, which still fits: the limit is inclusive.
  EXPECT_EQ(Read(2, 3, 1), Text("a"));
}

// A command that may change a data file drops every cache entry of it before
// it runs, whatever its outcome (one that fails may still have reached the
// card), so that the next read of such a file misses and comes from the card:
// a write those of its open data file, a raw command or a format those of
// both. Other data files and other commands keep theirs.
TEST_F(SlotCacheTest, ChangingCommandsDropTheEntriesOfTheDataFilesTheyMayChange) {
  // A one-byte write at offset 0 into whichever file is open.
  const Bytes write = Cat({U32(0), U32(1), Text("a")});
  const Bytes direct = Cat({U32(0), U32(3), Text("abc")});
  const Bytes extra = Cat({U32(5), U32(1), Text("x")});
  const Bytes format = InitTokenPri(2, 5, {Text("so"), Text("user"), Text("label")});
  const struct Case {
    const char* name;
    uint8_t ucOpenFile;  // opened before the command
    uint32_t code;
    Bytes payload;
    const char* failingEntry;  // answers TSPR_DEVICE_ERROR; nullptr: none
    uint32_t reply;
    bool bDropsPublic;
  } cases[] = {
      {"a write", 2, CMD_WRITE, write, nullptr, CMDR_OK, true},
      {"a failed write", 2, CMD_WRITE, write, "TSPWriteBinary", CMDR_GENERAL_ERROR, true},
      {"a refused write", 2, CMD_WRITE, Cat({U32(0), U32(2), Text("a")}), nullptr, CMDR_ARGUMENTS_BAD, true},
      {"a write of the private file", 3, CMD_WRITE, write, nullptr, CMDR_OK, false},
      {"a direct command", 2, CMD_DIRECT_COMMAND, direct, nullptr, CMDR_OK, true},
      {"a failed direct command", 2, CMD_DIRECT_COMMAND, direct, "TSPDirectCmd", CMDR_GENERAL_ERROR, true},
      {"an extra command", 2, CMD_EXTRA_COMMAND, extra, nullptr, CMDR_OK, true},
      {"a failed extra command", 2, CMD_EXTRA_COMMAND, extra, "TSPExtraCmd", CMDR_GENERAL_ERROR, true},
      {"a format", 2, CMD_INIT_TOKEN_PRI, format, nullptr, CMDR_OK, true},
      {"a format cut short", 2, CMD_INIT_TOKEN_PRI, format, "TSPCreatePKIApp", CMDR_GENERAL_ERROR, true},
      {"a refused format", 2, CMD_INIT_TOKEN_PRI, InitTokenPri(2, 33, {Text("so"), Text("user"), Text("label")}),
       nullptr, CMDR_ARGUMENTS_BAD, true},
      {"a PIN verification", 2, CMD_VERIFY_PIN, Cat({U32(0), U32(4), Text("1234")}), nullptr, CMDR_OK, false},
  };
  // Cases share one cache, so each pass first resets the entries it checks: three in data file 2,
  // covering ids 0 and 0xFFFFFFFF at both ends of the range, and one in file 4 that no command may
  // drop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(2, 0x00, CACHE_MODE_REPLACE, Text("index"));
    Write(2, 0x41, CACHE_MODE_REPLACE, Text("part"));
    Write(2, 0xFFFFFFFF, CACHE_MODE_REPLACE, Text("last"));
    Write(4, 0x41, CACHE_MODE_REPLACE, Text("other"));
    // The open file decides which file a write changes; a write to file 3 must leave file 2's
    // entries in place.
    ASSERT_EQ(Call(kTokenSlot, CMD_OPEN_FILE, U8(c.ucOpenFile)).head.ulCode, CMDR_OK);
    if (c.failingEntry != nullptr) driver_->results[c.failingEntry] = TSPR_DEVICE_ERROR;
    EXPECT_EQ(Call(kTokenSlot, c.code, c.payload).head.ulCode, c.reply);
    // Cleared before the reads, so no forced failure outlives its case.
    driver_->results.clear();
    EXPECT_EQ(Read(2, 0x00, 5), c.bDropsPublic ? Bytes{} : Text("index"));
    EXPECT_EQ(Read(2, 0x41, 4), c.bDropsPublic ? Bytes{} : Text("part"));
    EXPECT_EQ(Read(2, 0xFFFFFFFF, 4), c.bDropsPublic ? Bytes{} : Text("last"));
    EXPECT_EQ(Read(4, 0x41, 5), Text("other"));
    // Where file 2 keeps its entries their 13 bytes still take room, so the room check below
    // applies only to cases that drop them.
    if (!c.bDropsPublic) continue;
    // The dropped entries' room is free again.
    Write(2, 1, CACHE_MODE_KEEP, Bytes(kCacheBytes - 5, 0x11));
    EXPECT_EQ(Read(2, 1, 1), U8(0x11));
    // Shrinks entry 1 to zero bytes so the next pass starts with the cache's room free again.
    Write(2, 1, CACHE_MODE_REPLACE, {});
  }
}

// A private file is not stored at all, not merely kept from reads: it takes
// none of the cache's room.
TEST_F(SlotCacheTest, APrivateFileTakesNoRoom) {
  // The full 65807 bytes go to private file 3; if they were stored, the public write below would
  // find no room.
  Write(3, 1, CACHE_MODE_KEEP, Bytes(kCacheBytes, 0x5A));
  Write(2, 1, CACHE_MODE_KEEP, Text("public"));
  EXPECT_EQ(Read(2, 1, 6), Text("public"));
}

TEST_F(SlotCommandsTest, UnloadingTheTokenEmptiesTheCacheAndSendsNoReply) {
  // Opens data file 2 so the test can show the open file index outlives the binding.
  ASSERT_EQ(Call(kTokenSlot, CMD_OPEN_FILE, U8(2)).head.ulCode, CMDR_OK);
  ASSERT_EQ(Call(kTokenSlot, CMD_WRITE_CACHE, Cat({U8(2), U32(1), U32(1), U8(0), Text("a")})).head.ulCode,
            CMDR_OK);
  driver_->Reset();
  // The unbinding waits for the request that runs in the driver.
  driver_->blocking_entry = "TSPLockToken";
  // SendRequest only sends; the reply is collected after the driver is released.
  ASSERT_TRUE(client_.SendRequest(kTokenSlot, CMD_LOCK_TOKEN));
  ASSERT_TRUE(driver_->WaitUntilBlocked()) << "the request never reached the driver";
  // Queuing the unload must not wait for the blocked request, or the test would hang before
  // Release.
  ASSERT_EQ(token_->QueueUnloadToken(), 0u);
  driver_->Release();
  RawIpcClient::Message reply;
  ASSERT_TRUE(client_.RecvMessage(&reply));
  // The request already in the driver still completes and gets its normal reply.
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  // No reply for the unbinding: the next reply is the next command's.
  EXPECT_EQ(Call(kTokenSlot, CMD_LOCK_TOKEN, {}).head.ulCode, CMDR_TOKEN_NOT_PRESENT);
  std::vector<std::string> entries;
  for (const auto& call : driver_->Calls()) entries.push_back(call.entry);
  // The unbinding ran after the blocked lock finished and unlocked the token before finalizing the
  // driver.
  EXPECT_EQ(entries, (std::vector<std::string>{"TSPLockToken", "TSPUnlockToken", "TSPFinalize"}));
  EXPECT_FALSE(token_->IsTokenPresent());

  // A new token finds an empty cache and the earlier open file index.
  token_->LoadTsp(FAKE_TSP_PATH, kDeviceId.data(), uint32_t(kDeviceId.size()));
  // The entry written before the unload is gone for the new binding.
  EXPECT_TRUE(Call(kTokenSlot, CMD_READ_CACHE, Cat({U8(2), U32(1), U32(1)})).data.empty());
  // A read with no CMD_OPEN_FILE in between succeeds, so the file index opened before the unload
  // still applies.
  EXPECT_EQ(Call(kTokenSlot, CMD_READ, Cat({U32(0), U32(1)})).head.ulCode, CMDR_OK);
}

// A binding that fails leaves the token present, its commands failing in
// the binding; one whose device went before the driver could open it
// leaves the slot empty, and its commands answer that no token is there.
TEST_F(SlotCommandsTest, AFailedBindingIsATokenThatFailsUnlessTheDeviceWent) {
  const struct Case {
    const char* name;
    const char* path;
    TSP_RESULT initialized;
    bool bPresent;
    uint32_t lockReply;
  } cases[] = {
      {"driver not loadable", "/nonexistent/driver.so", TSPR_OK, true, CMDR_TSP_ERROR},
      {"ATR not read", FAKE_TSP_PATH, TSPR_ATR_ERROR, true, CMDR_TSP_ERROR},
      {"device not opened", FAKE_TSP_PATH, TSPR_INVALID_HANDLE, true, CMDR_TSP_ERROR},
      {"device gone", FAKE_TSP_PATH, TSPR_TOKEN_NOT_PRESENT, false, CMDR_TOKEN_NOT_PRESENT},
  };
  // The fixture's empty slot is destroyed so the id can be taken by the slot built in each pass.
  empty_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot of the same id as the last case's, its mutex made afresh.
    our_test_namespace::CProcessMutex::ReMove(IpcSlotMutexName(kEmptySlot).c_str());
    // Destroyed at the end of each pass, before the next pass builds a slot with the same id.
    qvCSlot slot(kEmptySlot, "KX 1");
    ASSERT_EQ(slot.StartProcessThread(), 0u);
    // TSPInitialize is made to return the case's result for this binding only; it is removed again
    // right after LoadTsp.
    driver_->results["TSPInitialize"] = c.initialized;
    // LoadTsp reports whether the slot now counts a token as present, not whether the binding
    // succeeded.
    EXPECT_EQ(slot.LoadTsp(c.path, kDeviceId.data(), uint32_t(kDeviceId.size())), c.bPresent);
    driver_->results.erase("TSPInitialize");
    EXPECT_EQ(slot.IsTokenPresent(), c.bPresent);
    EXPECT_EQ(Call(kEmptySlot, CMD_LOCK_TOKEN, {}).head.ulCode, c.lockReply);
    // A second command checks that the answer belongs to the binding state and not to one command.
    EXPECT_EQ(Call(kEmptySlot, CMD_GET_PROPERTY, U32(TSP_PROP_LABEL)).head.ulCode, c.lockReply);
  }
}

// The lock and unlock replies carry the binding's generation, how many
// changing commands ran on each data file, and how many may have changed the
// label or a PIN's state, each PIN, and each RSA key slot, so that a client
// tells whether another one changed any of them since it looked. A command
// counts whether or not it succeeds, refused ones included.
TEST_F(SlotCommandsTest, TheTokenLockAndUnlockCountTheChangesOfEachDataFileAndOfTheTokensState) {
  // Calls lock or unlock with no payload and returns the stamp in the reply; a reply of the wrong
  // size is flagged and a zero stamp is returned rather than reading past the data.
  auto stamp = [&](uint32_t code) {
    const RawIpcClient::Message reply = Call(kTokenSlot, code, {});
    TOKEN_STATE_STAMP value{};
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data.size(), sizeof value);
    if (reply.data.size() == sizeof value) std::memcpy(&value, reply.data.data(), sizeof value);
    return value;
  };
  const TOKEN_STATE_STAMP first = stamp(CMD_LOCK_TOKEN);
  // A binding's generation is never zero, so a zero generation can only come from a failed reply.
  EXPECT_NE(first.files.ullGeneration, 0u);
  // Bits 0 through 8, one per key slot the loop below checks.
  constexpr uint32_t kAll = 0x1FF;
  const struct Case {
    const char* name;
    uint32_t code;
    Bytes payload;
    uint32_t ulPublic, ulPrivate;  // what the command adds to each file count
    bool bState, bUserPin, bSOPin;
    uint32_t ulKeySlots;  // the key slots' counts it adds to
  } cases[] = {
      {"open the public file", CMD_OPEN_FILE, U8(2), 0, 0, false, false, false, 0},
      {"write", CMD_WRITE, Cat({U32(0), U32(1), Text("a")}), 1, 0, false, false, false, 0},
      {"a refused write", CMD_WRITE, Cat({U32(0), U32(2), Text("a")}), 1, 0, false, false, false, 0},
      {"read", CMD_READ, Cat({U32(0), U32(1)}), 0, 0, false, false, false, 0},
      {"write into the cache", CMD_WRITE_CACHE, Cat({U8(2), U32(1), U32(1), U8(0), Text("a")}), 0, 0, false, false,
       false, 0},
      {"set a property", CMD_SET_PROPERTY, Cat({U32(3), U32(2), Text("ab")}), 0, 0, true, false, false, 0},
      {"verify a PIN", CMD_VERIFY_PIN, Cat({U32(0), U32(4), Text("1234")}), 0, 0, true, false, false, 0},
      {"change the user PIN", CMD_CHANGE_PIN, Cat({U32(0), U32(2), U32(3), Text("abcde")}), 0, 0, true, true, false,
       0},
      {"change the SO PIN", CMD_CHANGE_PIN, Cat({U32(1), U32(2), U32(3), Text("abcde")}), 0, 0, true, false, true, 0},
      {"unblock the user PIN", CMD_CHANGE_PIN, Cat({U32(2), U32(2), U32(3), Text("abcde")}), 0, 0, true, true, false,
       0},
      {"a PIN change refused for its lengths", CMD_CHANGE_PIN, Cat({U32(0), U32(0xFFFFFFFF), U32(6), Text("abcde")}),
       0, 0, true, true, false, 0},
      {"a PIN change too short for its head", CMD_CHANGE_PIN, U32(1), 0, 0, true, true, true, 0},
      {"set the user PIN", CMD_INIT_PIN, Cat({U32(2), U32(2), U32(3), Text("abcde")}), 0, 0, true, true, false, 0},
      {"generate a key pair in slot 3", CMD_GEN_KEY_PAIR, GenKeyPair(522), 0, 0, false, false, false, 1u << 3},
      {"a generation of a refused length", CMD_GEN_KEY_PAIR, GenKeyPair(523), 0, 0, false, false, false, 1u << 3},
      {"write a public key into slot 1", CMD_WRITE_KEY, Cat({U32(1), U32(1), U32(2), U32(1), Text("NNE")}), 0, 0,
       false, false, false, 1u << 1},
      {"write a block-cipher key", CMD_WRITE_KEY, Cat({U32(10), U32(3), Zeros(16)}), 0, 0, false, false, false, 0},
      {"a key write too short for its head", CMD_WRITE_KEY, Zeros(7), 0, 0, false, false, false, kAll},
      {"read a key", CMD_READ_KEY, Cat({U32(1), U32(1), U32(128), U32(4)}), 0, 0, false, false, false, 0},
      {"open the private file", CMD_OPEN_FILE, U8(3), 0, 0, false, false, false, 0},
      {"write", CMD_WRITE, Cat({U32(0), U32(1), Text("a")}), 0, 1, false, false, false, 0},
      {"direct command", CMD_DIRECT_COMMAND, Cat({U32(0), U32(3), Text("abc")}), 1, 1, true, true, true, kAll},
      {"extra command", CMD_EXTRA_COMMAND, Cat({U32(5), U32(1), Text("x")}), 1, 1, true, true, true, kAll},
      {"format the private area", CMD_INIT_TOKEN_PRI,
       InitTokenPri(0, 5, {Text("so"), Text("user"), Text("label")}), 1, 1, true, true, true, kAll},
  };
  TOKEN_STATE_STAMP expected = first;
  // Cases run in order on one binding and the counts add up across them; the open file persists,
  // so each write counts against the file opened by the most recent open case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is ignored: refused requests count too, and only the stamp is checked.
    Call(kTokenSlot, c.code, c.payload);
    expected.files.ulPublicChanges += c.ulPublic;
    expected.files.ulPrivateChanges += c.ulPrivate;
    expected.state.ulLabelOrPinState += c.bState ? 1 : 0;
    expected.state.ulUserPinChanges += c.bUserPin ? 1 : 0;
    expected.state.ulSOPinChanges += c.bSOPin ? 1 : 0;
    // Bit k of ulKeySlots adds one to key slot k's expected count, so 1u << 3 touches only slot 3
    // and kAll touches all nine.
    for (uint32_t k = 0; k < TOKEN_STAMP_KEY_SLOTS; ++k) expected.state.ulKeySlotChanges[k] += (c.ulKeySlots >> k) & 1;
    // Unlock carries the same stamp as lock, so it is read after each case without taking the lock
    // again.
    const TOKEN_STATE_STAMP now = stamp(CMD_UNLOCK_TOKEN);
    // The generation stays fixed while the token stays bound, whatever commands ran.
    EXPECT_EQ(now.files.ullGeneration, first.files.ullGeneration);
    EXPECT_EQ(now.files.ulPublicChanges, expected.files.ulPublicChanges);
    EXPECT_EQ(now.files.ulPrivateChanges, expected.files.ulPrivateChanges);
    EXPECT_EQ(now.state.ulLabelOrPinState, expected.state.ulLabelOrPinState);
    EXPECT_EQ(now.state.ulUserPinChanges, expected.state.ulUserPinChanges);
    EXPECT_EQ(now.state.ulSOPinChanges, expected.state.ulSOPinChanges);
    for (uint32_t k = 0; k < TOKEN_STAMP_KEY_SLOTS; ++k)
      EXPECT_EQ(now.state.ulKeySlotChanges[k], expected.state.ulKeySlotChanges[k]) << "key slot " << k;
  }

  // A lock the driver refuses answers without a stamp.
  driver_->results["TSPLockToken"] = TSPR_LOCK_FAILED;
  // The refused lock still gets a reply, but with no stamp data, so a client cannot mistake it for
  // a valid one.
  EXPECT_TRUE(Call(kTokenSlot, CMD_LOCK_TOKEN, {}).data.empty());
  driver_->results.erase("TSPLockToken");

  // The token taken out and put back is another binding.
  ASSERT_EQ(token_->QueueUnloadToken(), 0u);
  // Waits for the queued unload to finish before rebinding, so LoadTsp does not run while the old
  // binding is still being torn down.
  token_->WaitTokenUnloaded(std::atomic<bool>{false});
  token_->LoadTsp(FAKE_TSP_PATH, kDeviceId.data(), uint32_t(kDeviceId.size()));
  const TOKEN_STATE_STAMP rebound = stamp(CMD_LOCK_TOKEN);
  // A new binding draws a new generation, so a client holding the old stamp sees a change even if
  // every count matches.
  EXPECT_NE(rebound.files.ullGeneration, first.files.ullGeneration);
  EXPECT_NE(rebound.files.ullGeneration, 0u);
}

}  // namespace
