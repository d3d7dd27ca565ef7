// The real qvslotd against writers of its FIFO that do not follow the
// protocol, and against a client that stops reading its own FIFO. After each
// of them a well-behaved client must be served. And clients whose packets
// come between another client's: requests that take no slot mutex, and
// messages of several packets from writers that take none, never cost
// another client its message.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"

namespace {

using qvtest::DaemonProcess;
using qvtest::PacketHeader;
using qvtest::RawIpcClient;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSlot0 = 0x4B585156;
constexpr uint32_t kSlot1 = kSlot0 + 1;
// The fake driver's token type.
const char kMatchingAtr[] = "003B11229999";
constexpr uint32_t kChunk = PIPE_BUF - IPC_HEADER_SIZE;
// Generous: a well-behaved client is served long before.
constexpr std::chrono::seconds kServedWithin{30};

Bytes Packet(const IPC_PACKET_HEADER& head, const Bytes& payload) {
  Bytes bytes(sizeof head + payload.size());
  std::memcpy(bytes.data(), &head, sizeof head);
  std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof head);
  return bytes;
}

template <typename Record>
Bytes BytesOf(const Record& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

// Writes as a hostile local user might: raw bytes, short headers, headers
// with payloads cut short or lengths that break the chunking rule, and
// packets that follow it, from client ids other than the test's own.
std::vector<Bytes> Garbage(uint32_t seed, size_t count) {
  std::mt19937 random(seed);
  const uint32_t targets[] = {IPC_SLOT_MANAGER_ID, kSlot0, kSlot1, 0x12345678};
  std::vector<Bytes> writes;
  for (size_t i = 0; i < count; ++i) {
    Bytes payload(random() % 300);
    for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
    const uint32_t client = 0x6000 + random() % 256;
    const uint32_t target = targets[random() % std::size(targets)];
    const uint32_t code = random() % 0x900;
    const auto total = static_cast<uint32_t>(payload.size());
    switch (random() % 4) {
      case 0:  // raw bytes, perhaps shorter than a header
        writes.push_back(payload);
        break;
      case 1: {  // a header whose payload is not all there
        const size_t sent = payload.empty() ? 0 : random() % payload.size();
        writes.push_back(Packet(PacketHeader(client, target, code, total, 0, total), Bytes(payload.begin(), payload.begin() + sent)));
        break;
      }
      case 2:  // lengths that do not agree
        writes.push_back(Packet(PacketHeader(client, target, code, random(), random() % 4, random() % 5000), payload));
        break;
      default:  // a packet as a genuine sender writes it
        writes.push_back(Packet(PacketHeader(client, target, code, total, 0, total), payload));
        break;
    }
  }
  return writes;
}

class HostileWriterTest : public qvtest::IsolatedTest {
 protected:
  HostileWriterTest() {
    control_ = isolation_.Dir() + "/slotmon-control";
    mkfifo(control_.c_str(), 0600);
    control_reader_ = open(control_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    control_writer_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    daemon_.AddDriver("fake.so", FAKE_TSP_PATH);
    daemon_.AddPlugin("mon.so", TEST_SLOTMON_PATH);
    daemon_.SetEnv("QV_TEST_SLOTMON_CONTROL", control_);
  }
  ~HostileWriterTest() override {
    close(control_writer_);
    close(control_reader_);
  }

  void SetUp() override {
    daemon_.Start();
    ASSERT_TRUE(daemon_.WaitUntilAnswers()) << daemon_.Output();
  }

  void InsertToken() {
    RawIpcClient watcher(0x5F00);
    Register(watcher);
    const std::string line = std::string("insert 0 ") + kMatchingAtr + " 005\\0001\n";
    ASSERT_EQ(write(control_writer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    RawIpcClient::Message note;
    ASSERT_TRUE(watcher.RecvMessage(&note)) << "no insertion was notified";
    ASSERT_EQ(note.head.ulCode, NOTIFY_TOKEN_INSERTED);
  }

  static void Register(RawIpcClient& client) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply)) << "registration unanswered";
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  // The client gets the slot list. A queue that hostile requests filled
  // answers CMDR_NO_MEMORY; the client then asks again.
  static void ExpectServed(RawIpcClient& client) {
    const auto deadline = Clock::now() + kServedWithin;
    RawIpcClient::Message reply;
    do {
      ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply, kServedWithin))
          << "the slot list was not answered";
    } while (reply.head.ulCode == CMDR_NO_MEMORY && Clock::now() < deadline);
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data.size(), 2 * sizeof(SLOT_LIST_ENTRY));
  }

  std::string control_;
  int control_reader_ = -1;
  int control_writer_ = -1;
  DaemonProcess daemon_{QVSLOTD_PATH};
};

TEST_F(HostileWriterTest, WritesNoSenderWouldMakeDoNotStopTheService) {
  RawIpcClient hostile(0x5001), client(0x5002);
  const IPC_PACKET_HEADER shortPayload = PacketHeader(hostile.Id(), IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, 100, 0, 100);
  const struct {
    const char* name;
    std::vector<Bytes> writes;
  } cases[] = {
      {"a write shorter than a header", {Bytes(10, 0x41)}},
      {"a header with its payload cut short", {Packet(shortPayload, Bytes(10, 0x42))}},
      {"a burst of such headers", std::vector<Bytes>(50, Packet(shortPayload, Bytes(10, 0x43)))},
      {"a header announcing a full chunk, and nothing after it",
       {Packet(PacketHeader(hostile.Id(), kSlot0, CMD_WRITE_CACHE, kChunk, 0, kChunk), {})}},
      {"seeded garbage", Garbage(20240917, 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& bytes : c.writes) ASSERT_TRUE(hostile.SendRaw(bytes.data(), bytes.size()));
    ASSERT_TRUE(hostile.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";
    ExpectServed(client);
  }
}

// A CMD_WRITE_CACHE whose announced length would swallow the next packet in
// the FIFO, read back with CMD_READ_CACHE, must never yield another client's
// request.
TEST_F(HostileWriterTest, AnAttackerCannotReadTheNextClientsRequest) {
  InsertToken();
  RawIpcClient attacker(0x5101), victim(0x5102);
  const uint32_t swallow = 200;
  const CACHE_WRITE_REQUEST write{1, 0x1234, swallow, CACHE_MODE_REPLACE};
  const uint32_t total = sizeof write + swallow;
  ASSERT_TRUE(attacker.SendPacket(PacketHeader(attacker.Id(), kSlot0, CMD_WRITE_CACHE, total, 0, total), &write, sizeof write));
  ASSERT_TRUE(attacker.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";

  // Nothing waits for the bytes the attacker left out: its next request is
  // served, and nothing was cached.
  const CACHE_READ_REQUEST read{1, 0x1234, swallow};
  RawIpcClient::Message reply;
  ASSERT_TRUE(attacker.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply)) << "the attacker's read was not answered";
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_TRUE(reply.data.empty());

  const std::string pin = "victim-pin-27182818";
  Bytes request = BytesOf(PIN_VERIFY_REQUEST{0, static_cast<uint32_t>(pin.size())});
  request.insert(request.end(), pin.begin(), pin.end());
  ASSERT_TRUE(victim.Call(kSlot0, CMD_VERIFY_PIN, request, &reply)) << "the victim's request was not answered";
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);

  ASSERT_TRUE(attacker.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply)) << "the attacker's read was not answered";
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(std::search(reply.data.begin(), reply.data.end(), pin.begin(), pin.end()), reply.data.end());
}

// A client that sends requests and never reads its FIFO costs the others at
// most one bounded wait, and stays registered: once it reads again it gets
// its notifications.
TEST_F(HostileWriterTest, AClientThatStopsReadingHoldsUpNobody) {
  RawIpcClient silent(0x5201), other(0x5202);
  Register(silent);
  // Far more replies than its FIFO holds.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(silent.SendRequest(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST)) << i;
  ASSERT_TRUE(silent.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";
  ExpectServed(other);

  // It reads again: what reached its FIFO is taken, and the next
  // notification arrives behind it.
  IPC_PACKET_HEADER head;
  Bytes payload;
  while (silent.RecvPacket(&head, &payload, std::chrono::milliseconds(200))) {
  }
  const Bytes change = {0x56, 0x51, 0x58, 0x4B, 7};
  ASSERT_TRUE(other.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, change.data(),
                                static_cast<uint32_t>(change.size())));
  const auto deadline = Clock::now() + kServedWithin;
  RawIpcClient::Message message;
  do {
    ASSERT_TRUE(silent.RecvMessage(&message, kServedWithin)) << "the notification did not arrive";
  } while (message.head.ulCode != NOTIFY_OBJECT_CREATED && Clock::now() < deadline);
  EXPECT_EQ(message.head.ulCode, NOTIFY_OBJECT_CREATED);
  EXPECT_EQ(message.data, change);
}

// Two clients' cache writes of 2 and 3 packets, a third client's of 2, and
// CMD_GET_SLOT_INFO of a fourth (answered as it arrives), their packets in
// the order of each row: every message arrives whole, its own reply answers
// it, and each cache entry reads back as its client wrote it.
TEST_F(HostileWriterTest, EachClientsMessageArrivesWholeWhateverOtherClientsSendBetweenItsPackets) {
  InsertToken();
  struct Writer {
    RawIpcClient client;
    size_t packets;
  };
  Writer writers[] = {{RawIpcClient(0x5301), 2}, {RawIpcClient(0x5302), 3}, {RawIpcClient(0x5303), 2}};
  RawIpcClient asker(0x5304);
  // "aN", "bN", "cN": packet N of a writer's message; "s": the slot's
  // information asked.
  const char* const orders[] = {
      "a1 a2 b1 b2 b3",           // one after the other
      "a1 b1 a2 b2 b3",           // alternating
      "b1 a1 b2 a2 b3",           // alternating, the longer first
      "a1 b1 b2 b3 a2",           // one inside the other
      "b1 b2 a1 a2 b3",           // the other inside the longer
      "s a1 b1 s a2 b2 s b3 s",   // the slot's information before, between and after
      "a1 s s b1 c1 b2 s c2 a2 b3",  // three writers and the asker
  };
  for (size_t row = 0; row < std::size(orders); ++row) {
    SCOPED_TRACE(orders[row]);
    // Each writer's message: its packets as the chunking rule cuts them.
    std::vector<std::vector<Bytes>> packets(std::size(writers));
    std::vector<Bytes> values(std::size(writers));
    for (size_t w = 0; w < std::size(writers); ++w) {
      const uint32_t length = static_cast<uint32_t>((writers[w].packets - 1) * kChunk + 100 + 7 * row);
      values[w].resize(length);
      for (uint32_t i = 0; i < length; ++i) values[w][i] = static_cast<uint8_t>(i * (w + 3) + row);
      Bytes request = BytesOf(CACHE_WRITE_REQUEST{1, 0x700 + static_cast<uint32_t>(w), length, CACHE_MODE_REPLACE});
      request.insert(request.end(), values[w].begin(), values[w].end());
      const auto total = static_cast<uint32_t>(request.size());
      for (uint32_t offset = 0; offset < total; offset += kChunk) {
        const uint32_t chunk = std::min(kChunk, total - offset);
        packets[w].push_back(
            Packet(PacketHeader(writers[w].client.Id(), kSlot0, CMD_WRITE_CACHE, total, offset, chunk),
                   Bytes(request.begin() + offset, request.begin() + offset + chunk)));
      }
      ASSERT_EQ(packets[w].size(), writers[w].packets);
    }
    std::vector<size_t> sent(std::size(writers));
    size_t asked = 0;
    std::istringstream steps(orders[row]);
    for (std::string step; steps >> step;) {
      if (step == "s") {
        ASSERT_TRUE(asker.SendRequest(kSlot0, CMD_GET_SLOT_INFO));
        ++asked;
        continue;
      }
      const auto w = static_cast<size_t>(step[0] - 'a');
      ASSERT_EQ(step.substr(1), std::to_string(sent[w] + 1)) << "the row names the packets in order";
      const Bytes& packet = packets[w][sent[w]++];
      ASSERT_TRUE(writers[w].client.SendRaw(packet.data(), packet.size()));
    }
    for (size_t i = 0; i < asked; ++i) {
      RawIpcClient::Message reply;
      ASSERT_TRUE(asker.RecvMessage(&reply)) << "the slot's information was not answered";
      EXPECT_EQ(reply.head.ulCode, CMDR_OK);
      EXPECT_EQ(reply.data.size(), sizeof(SLOT_INFO_WIRE));
    }
    for (size_t w = 0; w < std::size(writers); ++w) {
      if (sent[w] == 0) continue;
      ASSERT_EQ(sent[w], writers[w].packets) << "the row sends each message whole";
      RawIpcClient::Message reply;
      ASSERT_TRUE(writers[w].client.RecvMessage(&reply)) << "writer " << w << "'s message was lost";
      EXPECT_EQ(reply.head.ulCode, CMDR_OK);
      const CACHE_READ_REQUEST read{1, 0x700 + static_cast<uint32_t>(w), static_cast<uint32_t>(values[w].size())};
      ASSERT_TRUE(writers[w].client.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply));
      EXPECT_EQ(reply.head.ulCode, CMDR_OK);
      EXPECT_EQ(reply.data, values[w]) << "writer " << w << "'s cache entry";
    }
  }
}

// First packets that are never continued, written by another local user
// under its own client ids or under an idle application's, hold no room
// that others' requests need: a cache write of two packets, a request of
// one packet with a payload and a notice relayed through the slot manager
// all go through after each.
TEST_F(HostileWriterTest, FirstPacketsThatAreNeverContinuedKeepNoRequestOut) {
  InsertToken();
  RawIpcClient idle(0x5401), notifier(0x5402), writer(0x5403);
  Register(idle);
  Register(notifier);
  std::vector<std::unique_ptr<RawIpcClient>> hostiles;
  for (uint32_t i = 0; i < 8; ++i) hostiles.push_back(std::make_unique<RawIpcClient>(0x5410 + i));
  const Bytes chunk(kChunk, 0x5A);
  const auto firstPacket = [&chunk](uint32_t client, uint32_t target, uint32_t code, uint32_t total) {
    return Packet(PacketHeader(client, target, code, total, 0, kChunk), chunk);
  };

  struct Case {
    const char* name;
    std::vector<std::pair<RawIpcClient*, Bytes>> writes;
  };
  std::vector<Case> cases(3);
  cases[0].name = "the largest message announced under an idle application's id";
  cases[0].writes.emplace_back(hostiles[0].get(), firstPacket(idle.Id(), kSlot0, CMD_WRITE_CACHE, IPC_MAX_MESSAGE_LEN));
  cases[1].name = "messages of 9000 bytes begun under eight client ids";
  for (auto& hostile : hostiles)
    cases[1].writes.emplace_back(hostile.get(), firstPacket(hostile->Id(), kSlot0, CMD_WRITE_CACHE, 9000));
  cases[2].name = "the largest message announced to the slot manager";
  cases[2].writes.emplace_back(hostiles[0].get(),
                               firstPacket(hostiles[0]->Id(), IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, IPC_MAX_MESSAGE_LEN));

  for (size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    for (const auto& [sender, bytes] : c.writes) ASSERT_TRUE(sender->SendRaw(bytes.data(), bytes.size()));
    ASSERT_TRUE(writer.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";

    // A cache write of two packets (an object of 4900 bytes), read back.
    Bytes value(4900);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + row);
    Bytes request = BytesOf(CACHE_WRITE_REQUEST{1, 0x900 + static_cast<uint32_t>(row), 4900, CACHE_MODE_REPLACE});
    request.insert(request.end(), value.begin(), value.end());
    RawIpcClient::Message reply;
    ASSERT_TRUE(writer.Call(kSlot0, CMD_WRITE_CACHE, request, &reply)) << "the write was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    const CACHE_READ_REQUEST read{1, 0x900 + static_cast<uint32_t>(row), 4900};
    ASSERT_TRUE(writer.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply)) << "the read was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data, value);

    // A notice relayed to the other registered clients.
    const Bytes change = {0x56, 0x51, 0x58, 0x4B, static_cast<uint8_t>(row)};
    ASSERT_TRUE(notifier.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, change.data(),
                                     static_cast<uint32_t>(change.size())));
    RawIpcClient::Message note;
    ASSERT_TRUE(idle.RecvMessage(&note)) << "the notice was not relayed";
    EXPECT_EQ(note.head.ulCode, NOTIFY_OBJECT_CREATED);
    EXPECT_EQ(note.data, change);
  }
  // The slot manager answered its first packet at once.
  RawIpcClient::Message answer;
  ASSERT_TRUE(hostiles[0]->RecvMessage(&answer)) << "the slot manager did not answer";
  EXPECT_EQ(answer.head.ulCode, CMDR_BAD_LENGTH);
}

}  // namespace
