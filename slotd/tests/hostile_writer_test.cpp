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
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

// Begins the largest message, ten times a second until it is destroyed,
// under a client id never used before, whose FIFO it makes and keeps open
// for reading as an idle application does: a writer that can fill any count
// of messages or requests a receiver would keep.
class FreshIdWriter {
 public:
  FreshIdWriter(uint32_t firstId, uint32_t target) : thread_([this, firstId, target] { Run(firstId, target); }) {}
  ~FreshIdWriter() {
    stop_ = true;
    thread_.join();
  }
  FreshIdWriter(const FreshIdWriter&) = delete;
  FreshIdWriter& operator=(const FreshIdWriter&) = delete;

  size_t Begun() const { return begun_; }
  bool Failed() const { return failed_; }

 private:
  void Run(uint32_t firstId, uint32_t target) {
    const Bytes chunk(kChunk, 0x66);
    for (uint32_t id = firstId; !stop_; ++id) {
      clients_.push_back(std::make_unique<RawIpcClient>(id));
      if (!clients_.back()->SendPacket(PacketHeader(id, target, CMD_WRITE_CACHE, IPC_MAX_MESSAGE_LEN, 0, kChunk),
                                       chunk.data(), chunk.size()))
        failed_ = true;
      ++begun_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> begun_{0};
  std::vector<std::unique_ptr<RawIpcClient>> clients_;
  std::thread thread_;  // last: it starts once the members above exist
};

// A cache write of `value` under `key` to `target`, in the packets the
// chunking rule cuts, from `client`.
std::vector<Bytes> CacheWritePackets(uint32_t client, uint32_t target, uint32_t key, const Bytes& value) {
  Bytes request = BytesOf(CACHE_WRITE_REQUEST{1, key, static_cast<uint32_t>(value.size()), CACHE_MODE_REPLACE});
  request.insert(request.end(), value.begin(), value.end());
  const auto total = static_cast<uint32_t>(request.size());
  std::vector<Bytes> packets;
  for (uint32_t offset = 0; offset < total; offset += kChunk) {
    const uint32_t chunk = std::min(kChunk, total - offset);
    packets.push_back(Packet(PacketHeader(client, target, CMD_WRITE_CACHE, total, offset, chunk),
                             Bytes(request.begin() + offset, request.begin() + offset + chunk)));
  }
  return packets;
}

// Messages of several packets whose writers stop, however they begin them,
// hold no room another client's request needs. Each row leaves its messages
// stopped; then, beside them, other clients get the slot list and a small
// cache entry (requests of one packet), write a cache entry of two packets
// and read it back whole, and have a notice relayed to a registered client,
// each answered within kServedWithin. A message counts as stalled after 2 s
// of the daemon's reading time, which a test cannot see: rows that need one
// to have stalled fill its receiver until that goes through.
class StoppedMessagesTest : public HostileWriterTest {
 protected:
  static constexpr uint32_t kSmallKey = 0x880;
  static constexpr uint32_t kObjectKey = 0x900;
  static constexpr uint32_t kFillerKey = 0xF111;

  // Sends `filler`'s cache write to `target` of as many payload bytes as a
  // receiver has room for, so that it fits only once every other message
  // held there has been given up. While one of them still moves, the
  // filler's own message is given up (answered CMDR_NO_MEMORY at once) and
  // the filler starts over, until kServedWithin has passed. The whole
  // message must then be answered `expected` by the receiver's worker.
  static void FillReceiver(RawIpcClient& filler, uint32_t target, uint32_t expected) {
    constexpr uint32_t total = IPC_MAX_MESSAGE_LEN;
    Bytes first = BytesOf(CACHE_WRITE_REQUEST{1, kFillerKey, total - sizeof(CACHE_WRITE_REQUEST), CACHE_MODE_REPLACE});
    first.resize(kChunk, 0x46);
    const Bytes rest(kChunk, 0x46);
    const auto deadline = Clock::now() + kServedWithin;
    IPC_PACKET_HEADER answer{};
    Bytes data;
    size_t attempts = 0;
    do {
      ++attempts;
      bool answered = false;
      for (uint32_t offset = 0; offset < total && !answered; offset += kChunk) {
        const uint32_t chunk = std::min(kChunk, total - offset);
        ASSERT_TRUE(filler.SendPacket(PacketHeader(filler.Id(), target, CMD_WRITE_CACHE, total, offset, chunk),
                                      (offset == 0 ? first : rest).data(), chunk))
            << "the daemon stopped reading its FIFO";
        // Any answer ends the attempt; one before the last packet refuses it.
        answered = filler.RecvPacket(&answer, &data, std::chrono::milliseconds(0));
      }
      if (!answered) {
        RawIpcClient::Message reply;
        ASSERT_TRUE(filler.RecvMessage(&reply, kServedWithin)) << "the filler's message was not answered";
        answer = reply.head;
      }
      if (answer.ulCode != CMDR_NO_MEMORY) break;
    } while (Clock::now() < deadline);
    EXPECT_EQ(answer.ulCode, expected) << "after " << attempts << " attempts to fill the receiver";
  }

  void WriteSmallEntry() {
    RawIpcClient::Message reply;
    Bytes request =
        BytesOf(CACHE_WRITE_REQUEST{1, kSmallKey, static_cast<uint32_t>(small_.size()), CACHE_MODE_REPLACE});
    request.insert(request.end(), small_.begin(), small_.end());
    ASSERT_TRUE(asker_.Call(kSlot0, CMD_WRITE_CACHE, request, &reply)) << "the small entry was not written";
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  // What every row checks beside its stopped messages, with values that
  // differ at each round. No request is refused, nor asked again.
  void ExpectOthersServed() {
    const auto round = static_cast<uint8_t>(++rounds_);
    RawIpcClient::Message reply;
    ASSERT_TRUE(asker_.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply, kServedWithin))
        << "the slot list was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data.size(), 2 * sizeof(SLOT_LIST_ENTRY));

    const CACHE_READ_REQUEST smallRead{1, kSmallKey, static_cast<uint32_t>(small_.size())};
    ASSERT_TRUE(asker_.Call(kSlot0, CMD_READ_CACHE, &smallRead, sizeof smallRead, &reply, kServedWithin))
        << "the small read was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data, small_);

    // An object of 4900 bytes: a cache write of two packets.
    Bytes value(4900);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + round);
    for (const Bytes& packet : CacheWritePackets(writer_.Id(), kSlot0, kObjectKey, value))
      ASSERT_TRUE(writer_.SendRaw(packet.data(), packet.size()));
    ASSERT_TRUE(writer_.RecvMessage(&reply, kServedWithin)) << "the write was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    const CACHE_READ_REQUEST read{1, kObjectKey, static_cast<uint32_t>(value.size())};
    ASSERT_TRUE(writer_.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply, kServedWithin))
        << "the read was not answered";
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data, value);

    // Relayed to the other registered clients; the idle one hears nothing
    // before it, whatever was done under its id.
    const Bytes change = {0x56, 0x51, 0x58, 0x4B, round};
    ASSERT_TRUE(notifier_.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, change.data(),
                                      static_cast<uint32_t>(change.size())));
    RawIpcClient::Message note;
    ASSERT_TRUE(idle_.RecvMessage(&note, kServedWithin)) << "the notice was not relayed";
    EXPECT_EQ(note.head.ulCode, NOTIFY_OBJECT_CREATED);
    EXPECT_EQ(note.data, change);
  }

  RawIpcClient idle_{0x5401}, notifier_{0x5402}, writer_{0x5403}, asker_{0x5404};
  const Bytes small_ = Bytes(32, 0x3C);
  size_t rounds_ = 0;
};

TEST_F(StoppedMessagesTest, HoldNoRoomThatOtherClientsRequestsNeed) {
  InsertToken();
  Register(idle_);
  Register(notifier_);
  WriteSmallEntry();
  const Bytes chunk(kChunk, 0x5A);
  const auto firstPacket = [&chunk](uint32_t client, uint32_t target, uint32_t total,
                                    uint32_t code = CMD_WRITE_CACHE) {
    return Packet(PacketHeader(client, target, code, total, 0, kChunk), chunk);
  };
  RawIpcClient hostile(0x5408), filler(0x5409);
  std::vector<std::unique_ptr<RawIpcClient>> eight;
  for (uint32_t i = 0; i < 8; ++i) eight.push_back(std::make_unique<RawIpcClient>(0x5410 + i));
  std::unique_ptr<FreshIdWriter> freshIds;
  RawIpcClient resumer(0x5420), stopper(0x5421), witness(0x5422);
  // Cache writes of three packets each, stopped part of the way.
  Bytes resumed(2 * kChunk + 90);
  for (size_t i = 0; i < resumed.size(); ++i) resumed[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<Bytes> resumedPackets = CacheWritePackets(resumer.Id(), kSlot0, 0xA00, resumed);
  const std::vector<Bytes> stoppedPackets =
      CacheWritePackets(stopper.Id(), kSlot0, 0xB00, Bytes(2 * kChunk + 90, 0x42));
  ASSERT_EQ(resumedPackets.size(), 3u);
  const auto send = [](RawIpcClient& client, const Bytes& packet) {
    ASSERT_TRUE(client.SendRaw(packet.data(), packet.size())) << "the daemon stopped reading its FIFO";
  };

  struct Row {
    const char* name;
    // Leaves the row's messages stopped.
    std::function<void()> stop;
    // Once the other clients were served: what the row checks last.
    std::function<void()> then;
  };
  const Row rows[] = {
      {"the largest message announced under its writer's own id",
       [&] { send(hostile, firstPacket(hostile.Id(), kSlot0, IPC_MAX_MESSAGE_LEN)); }, nullptr},
      {"the largest message announced under an idle registered client's id, from a writer that has gone",
       [&] {
         RawIpcClient gone(0x540A);
         send(gone, firstPacket(idle_.Id(), kSlot0, IPC_MAX_MESSAGE_LEN));
         ASSERT_TRUE(gone.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";
       },
       nullptr},
      {"messages of 9000 bytes begun under eight client ids",
       [&] {
         for (auto& client : eight) send(*client, firstPacket(client->Id(), kSlot0, 9000));
       },
       nullptr},
      {"the largest message begun ten times a second under a fresh client id with a FIFO read",
       [&] {
         freshIds = std::make_unique<FreshIdWriter>(0x7000, kSlot0);
         const auto deadline = Clock::now() + kServedWithin;
         while (freshIds->Begun() < 3 && Clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         ASSERT_GE(freshIds->Begun(), 3u) << "the writer of fresh ids did not start";
       },
       [&] {
         // The others are served again and again, until ten more fresh ids
         // have been begun beside them.
         const size_t begun = freshIds->Begun();
         while (freshIds->Begun() < begun + 10 && !freshIds->Failed())
           ASSERT_NO_FATAL_FAILURE(ExpectOthersServed());
         EXPECT_FALSE(freshIds->Failed()) << "the daemon stopped reading its FIFO";
         freshIds.reset();
       }},
      {"the largest message announced to the slot manager",
       [&] {
         send(hostile, firstPacket(hostile.Id(), IPC_SLOT_MANAGER_ID, IPC_MAX_MESSAGE_LEN, NOTIFY_OBJECT_CREATED));
       },
       [&] {
         // It was answered at once, and nothing of it held.
         RawIpcClient::Message answer;
         ASSERT_TRUE(hostile.RecvMessage(&answer, kServedWithin)) << "the slot manager did not answer";
         EXPECT_EQ(answer.head.ulCode, CMDR_BAD_LENGTH);
       }},
      {"a message stopped for longer than it takes to stall, with no room wanted where it is, then resumed",
       [&] {
         send(resumer, resumedPackets[0]);
         send(resumer, resumedPackets[1]);
         // The daemon reads packets in order, so a message begun after the
         // resumer's last packet and given up for want of room has
         // stalled, and the resumer's has too. That happens at the other
         // slot, whose room is not the resumer's.
         send(witness, firstPacket(witness.Id(), kSlot1, 9000));
         FillReceiver(filler, kSlot1, CMDR_TOKEN_NOT_PRESENT);
       },
       [&] {
         send(resumer, resumedPackets[2]);
         RawIpcClient::Message reply;
         ASSERT_TRUE(resumer.RecvMessage(&reply, kServedWithin)) << "the resumed message was not answered";
         EXPECT_EQ(reply.head.ulCode, CMDR_OK);
         const CACHE_READ_REQUEST read{1, 0xA00, static_cast<uint32_t>(resumed.size())};
         ASSERT_TRUE(resumer.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply, kServedWithin));
         EXPECT_EQ(reply.head.ulCode, CMDR_OK);
         EXPECT_EQ(reply.data, resumed) << "the resumed message was not taken whole";
       }},
      {"a message stopped while another client fills its receiver",
       [&] {
         send(stopper, stoppedPackets[0]);
         // The filler goes through once the stopped message has stalled.
         FillReceiver(filler, kSlot0, CMDR_OK);
         IPC_PACKET_HEADER head;
         Bytes data;
         EXPECT_FALSE(stopper.RecvPacket(&head, &data, std::chrono::milliseconds(0)))
             << "the stopped client was told before it sent again";
         // Its next packet is answered at once; the one after is dropped,
         // so the next answer it gets is that of its next request.
         send(stopper, stoppedPackets[1]);
         RawIpcClient::Message reply;
         ASSERT_TRUE(stopper.RecvMessage(&reply, kServedWithin)) << "the given-up message was not answered";
         EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
         send(stopper, stoppedPackets[2]);
         const CACHE_READ_REQUEST read{1, 0xB00, 2 * kChunk + 90};
         ASSERT_TRUE(stopper.Call(kSlot0, CMD_READ_CACHE, &read, sizeof read, &reply, kServedWithin));
         EXPECT_EQ(reply.head.ulCode, CMDR_OK);
         EXPECT_TRUE(reply.data.empty()) << "a message given up was stored";
       },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.stop());
    ASSERT_TRUE(writer_.WaitUntilDaemonFifoEmpty()) << "the daemon stopped reading its FIFO";
    ASSERT_NO_FATAL_FAILURE(ExpectOthersServed());
    if (row.then) {
      ASSERT_NO_FATAL_FAILURE(row.then());
    }
  }
}

}  // namespace
