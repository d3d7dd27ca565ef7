// The IPC server and the request receivers, driven through real FIFOs by a
// raw client.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "runtime/env_override.h"
#include "runtime/process_mutex.h"
#include "slotd/ipc_server.h"
#include "slotd/tests/echo_receiver.h"
#include "tests/support/blocking_call.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/temp_dir.h"

namespace {

using our_test_namespace::CProcessMutex;
using qvtest::RawIpcClient;

constexpr uint32_t kSlotId = 0x4B585156;
constexpr uint32_t kClientId = 0x00A0B0C0;
// The payload of a full packet.
constexpr uint32_t kChunk = PIPE_BUF - IPC_HEADER_SIZE;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  return data;
}

IPC_PACKET_HEADER Header(uint32_t target, uint32_t code, uint32_t total, uint32_t offset,
                         uint32_t dataLen, uint32_t client = kClientId) {
  return qvtest::PacketHeader(client, target, code, total, offset, dataLen);
}

class IpcServerTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    server_->SetName(IPC_SERVER_NAME);
    ASSERT_EQ(server_->Start(), 0u);
  }

  void TearDown() override {
    receivers_.clear();
    server_->Stop();
    IpcServer::RemoveInstanceLock(IPC_SERVER_NAME);
    for (uint32_t id : used_ids_) CProcessMutex::ReMove(IpcSlotMutexName(id).c_str());
  }

  EchoReceiver* AddReceiver(uint32_t id) {
    receivers_.push_back(std::make_unique<EchoReceiver>(id));
    used_ids_.push_back(id);
    EXPECT_EQ(receivers_.back()->StartProcessThread(), 0u);
    return receivers_.back().get();
  }

  // Sends a marked echo request and expects it to be the next reply: every
  // request sent before it to the same receiver was answered or dropped.
  void ExpectNextReplyIsEcho(RawIpcClient& client, uint32_t target, const std::string& mark) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(target, EchoReceiver::kEcho, Bytes(mark), &reply));
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.data, Bytes(mark));
  }

  IpcServer* server_ = IpcServer::GetInstance();
  std::vector<std::unique_ptr<EchoReceiver>> receivers_;
  std::vector<uint32_t> used_ids_;
};

TEST_F(IpcServerTest, RoutesByTargetAndRepliesToTheRequestsSource) {
  EchoReceiver* manager = AddReceiver(IPC_SLOT_MANAGER_ID);
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);

  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kEcho, "slot", 4, /*source=*/77));
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.RecvMessage(&reply));
  EXPECT_EQ(reply.head.ulClientId, kClientId);
  EXPECT_EQ(reply.head.ulSourceId, kSlotId);
  EXPECT_EQ(reply.head.ulTargetId, 77u);
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(reply.data, Bytes("slot"));

  // A request without payload is one header-only packet, and so is its reply.
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, EchoReceiver::kEcho, nullptr, 0, &reply));
  EXPECT_EQ(reply.head.ulSourceId, IPC_SLOT_MANAGER_ID);
  EXPECT_EQ(reply.packets, 1u);
  EXPECT_TRUE(reply.data.empty());

  EXPECT_EQ(slot->Runs(), std::vector<std::vector<uint8_t>>{Bytes("slot")});
  EXPECT_EQ(manager->Runs().size(), 1u);
}

TEST_F(IpcServerTest, RequestInFragmentsRunsOnceAndLargeRepliesArriveWhole) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);

  // Three packets: 4068 + 4068 + 100 payload bytes.
  const std::vector<uint8_t> payload = Pattern(2 * 4068 + 100);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(kSlotId, EchoReceiver::kEcho, payload, &reply));
  EXPECT_EQ(reply.packets, 3u);
  EXPECT_EQ(reply.data, payload);
  ASSERT_EQ(slot->Runs().size(), 1u);
  EXPECT_EQ(slot->Runs()[0], payload);

  const struct {
    uint32_t size;
    size_t packets;
  } cases[] = {{0, 1}, {4068, 1}, {4069, 2}, {10000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(client.Call(kSlotId, EchoReceiver::kSized, &c.size, sizeof c.size, &reply));
    EXPECT_EQ(reply.head.ulTotalLen, c.size);
    EXPECT_EQ(reply.data.size(), c.size);
    EXPECT_EQ(reply.packets, c.packets);
  }
}

// Packets as the chunking rule cuts them, which do not make a message.
TEST_F(IpcServerTest, BadPacketsAreDroppedAndTheNextIsServed) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  RawIpcClient other(kClientId + 1);
  const std::vector<uint8_t> chunk = Pattern(kChunk);

  struct Case {
    const char* name;
    std::vector<std::pair<IPC_PACKET_HEADER, RawIpcClient*>> packets;
  };
  const Case cases[] = {
      {"unknown target", {{Header(kSlotId + 9, EchoReceiver::kEcho, 6, 0, 6), &client}}},
      {"first packet not at offset 0", {{Header(kSlotId, EchoReceiver::kEcho, 2 * kChunk, kChunk, kChunk), &client}}},
      {"continuation at a wrong offset",
       {{Header(kSlotId, EchoReceiver::kEcho, 3 * kChunk, 0, kChunk), &client},
        {Header(kSlotId, EchoReceiver::kEcho, 3 * kChunk, 2 * kChunk, kChunk), &client}}},
      {"continuation with another total",
       {{Header(kSlotId, EchoReceiver::kEcho, 2 * kChunk, 0, kChunk), &client},
        {Header(kSlotId, EchoReceiver::kEcho, 3 * kChunk, kChunk, kChunk), &client}}},
      // A message left incomplete in a client's name (by anyone) does not
      // cost that client its next request.
      {"incomplete message of the same client",
       {{Header(kSlotId, EchoReceiver::kEcho, 2 * kChunk, 0, kChunk), &other}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [head, sender] : c.packets) ASSERT_TRUE(sender->SendPacket(head, chunk.data(), head.ulDataLen));
    ExpectNextReplyIsEcho(client, kSlotId, c.name);
  }
  // Only the marked requests ran.
  const auto runs = slot->Runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], Bytes(cases[i].name));
}

// Messages under reassembly take room for the bytes that have arrived, not
// for what their first packets announce: first packets announcing the
// largest message under many client ids keep no request out. A message
// whose bytes leave less than a chunk of room keeps a newcomer's message of
// several packets out while it moves (a request of one packet is served
// throughout), and makes room once it has stalled; its client then hears
// CMDR_NO_MEMORY at its next packet, once. A message that moves meanwhile
// arrives whole.
TEST_F(IpcServerTest, IncompleteMessagesTakeRoomForTheBytesThatArrivedUntilTheyStall) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  const std::vector<uint8_t> chunk = Pattern(kChunk);
  const std::vector<uint8_t> two = Pattern(kChunk + 50);
  RawIpcClient late(kClientId);
  RawIpcClient::Message reply;

  // Three times as many holders as there are requests in a queue.
  std::vector<std::unique_ptr<RawIpcClient>> holders;
  for (uint32_t i = 0; i < 3 * qv_SlotBase::kMaxQueuedRequests; ++i) {
    holders.push_back(std::make_unique<RawIpcClient>(kClientId + 0x100 + i));
    ASSERT_TRUE(holders.back()->SendPacket(
        Header(kSlotId, EchoReceiver::kEcho, IPC_MAX_MESSAGE_LEN, 0, kChunk, holders.back()->Id()), chunk.data(),
        kChunk));
  }
  RawIpcClient mover(kClientId + 1);
  ASSERT_TRUE(mover.SendPacket(Header(kSlotId, EchoReceiver::kEcho, 2 * kChunk, 0, kChunk, mover.Id()),
                               chunk.data(), kChunk));
  ASSERT_TRUE(late.Call(kSlotId, EchoReceiver::kEcho, two, &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(reply.data, two);

  // Beside another receiver's, a message of the largest size, all but its
  // last packet.
  const uint32_t kFillerSlot = kSlotId + 1;
  EchoReceiver* fillerSlot = AddReceiver(kFillerSlot);
  RawIpcClient filler(kClientId + 2);
  const uint32_t last = IPC_MAX_MESSAGE_LEN % kChunk;
  for (uint32_t offset = 0; offset < IPC_MAX_MESSAGE_LEN - last; offset += kChunk) {
    ASSERT_TRUE(filler.SendPacket(Header(kFillerSlot, EchoReceiver::kEcho, IPC_MAX_MESSAGE_LEN, offset, kChunk, filler.Id()),
                                  chunk.data(), kChunk));
  }
  ASSERT_TRUE(late.SendRequest(kFillerSlot, EchoReceiver::kEcho, two.data(), static_cast<uint32_t>(two.size())));
  ASSERT_TRUE(late.RecvMessage(&reply)) << "no answer";
  EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
  ExpectNextReplyIsEcho(late, kFillerSlot, "one packet");

  // Once the filler has stalled, the late message goes through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(late.Call(kFillerSlot, EchoReceiver::kEcho, two, &reply));
  } while (reply.head.ulCode == CMDR_NO_MEMORY && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  EXPECT_EQ(reply.data, two);

  // The filler is told at its next packet, once.
  ASSERT_TRUE(filler.SendPacket(
      Header(kFillerSlot, EchoReceiver::kEcho, IPC_MAX_MESSAGE_LEN, IPC_MAX_MESSAGE_LEN - last, last, filler.Id()),
      chunk.data(), last));
  ASSERT_TRUE(filler.RecvMessage(&reply)) << "the filler was not told";
  EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
  ExpectNextReplyIsEcho(filler, kFillerSlot, "filler again");

  // The mover ends its message: whole, whatever came between its packets.
  ASSERT_TRUE(mover.SendPacket(Header(kSlotId, EchoReceiver::kEcho, 2 * kChunk, kChunk, kChunk, mover.Id()),
                               chunk.data(), kChunk));
  ASSERT_TRUE(mover.RecvMessage(&reply)) << "the mover's message was lost";
  std::vector<uint8_t> whole = chunk;
  whole.insert(whole.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(reply.data, whole);
  // Only the messages answered CMDR_OK ran.
  EXPECT_EQ(slot->Runs().size(), 2u);
  EXPECT_EQ(fillerSlot->Runs().size(), 3u);
}

// The slot manager takes requests of one packet only: the first packet of a
// longer message is answered at once and holds nothing, however many come.
TEST_F(IpcServerTest, AReceiverOfOnePacketRequestsAnswersALongerMessageAtOnce) {
  class OnePacketReceiver : public EchoReceiver {
   public:
    explicit OnePacketReceiver(uint32_t id) : EchoReceiver(id, Requests::kOnePacketOnly) {}
  };
  receivers_.push_back(std::make_unique<OnePacketReceiver>(kSlotId));
  used_ids_.push_back(kSlotId);
  ASSERT_EQ(receivers_.back()->StartProcessThread(), 0u);
  const std::vector<uint8_t> chunk = Pattern(kChunk);
  RawIpcClient client(kClientId);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.SendPacket(Header(kSlotId, EchoReceiver::kEcho, IPC_MAX_MESSAGE_LEN, 0, kChunk), chunk.data(),
                                  kChunk));
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.RecvMessage(&reply)) << "no answer";
    EXPECT_EQ(reply.head.ulCode, CMDR_BAD_LENGTH);
    // Its continuation is dropped.
    ASSERT_TRUE(client.SendPacket(Header(kSlotId, EchoReceiver::kEcho, IPC_MAX_MESSAGE_LEN, kChunk, kChunk),
                                  chunk.data(), kChunk));
    ExpectNextReplyIsEcho(client, kSlotId, "one packet");
  }
  EXPECT_FALSE(receivers_.back()->HoldsMovingMessages(0));
}

// Bytes no genuine sender writes: each packet is written whole, and cut by
// the chunking rule. They are dropped with whatever was queued with them,
// and the first packet written after the server took them is served.
TEST_F(IpcServerTest, FramingErrorsDropWhatIsQueuedAndFramingStartsAfresh) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  const std::vector<uint8_t> payload = Pattern(kChunk + 8);
  const auto packet = [&payload](const IPC_PACKET_HEADER& head, size_t payloadBytes) {
    std::vector<uint8_t> bytes(sizeof head + payloadBytes);
    std::memcpy(bytes.data(), &head, sizeof head);
    std::copy(payload.begin(), payload.begin() + payloadBytes, bytes.begin() + sizeof head);
    return bytes;
  };
  std::vector<uint8_t> swallowing = packet(Header(kSlotId, EchoReceiver::kEcho, 3, 0, 4), 4);
  const std::vector<uint8_t> genuine = packet(Header(kSlotId, EchoReceiver::kEcho, 4, 0, 4), 4);
  swallowing.insert(swallowing.end(), genuine.begin(), genuine.end());

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than a header", Pattern(IPC_HEADER_SIZE - 1)},
      {"payload not all there", packet(Header(kSlotId, EchoReceiver::kEcho, 100, 0, 100), 10)},
      {"a full chunk announced, none sent", packet(Header(kSlotId, EchoReceiver::kEcho, kChunk, 0, kChunk), 0)},
      {"chunk longer than the total", packet(Header(kSlotId, EchoReceiver::kEcho, 5, 0, 6), 6)},
      {"chunk shorter than the rule gives", packet(Header(kSlotId, EchoReceiver::kEcho, 12, 0, 6), 6)},
      {"offset off the chunk grid", packet(Header(kSlotId, EchoReceiver::kEcho, 12, 6, 6), 6)},
      {"offset plus length wraps", packet(Header(kSlotId, EchoReceiver::kEcho, 12, 0xFFFFFFFE, 6), 6)},
      {"chunk above the packet limit", packet(Header(kSlotId, EchoReceiver::kEcho, kChunk + 8, 0, kChunk + 8), 0)},
      {"a genuine packet queued behind a bad one", swallowing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.SendRaw(c.bytes.data(), c.bytes.size()));
    ASSERT_TRUE(client.WaitUntilDaemonFifoEmpty()) << "the server did not read its FIFO";
    ExpectNextReplyIsEcho(client, kSlotId, c.name);
  }
  const auto runs = slot->Runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], Bytes(cases[i].name));
}

// A request the receiver cannot hold is answered, not dropped: its client
// waits for the reply while it holds the slot mutex.
TEST_F(IpcServerTest, ARequestThatCannotBeHeldIsAnsweredNoMemory) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  const std::vector<uint8_t> chunk = Pattern(kChunk);
  const struct {
    const char* what;
    uint32_t total;
    bool memoryRefused;
  } cases[] = {
      {"total above the cap", IPC_MAX_MESSAGE_LEN + 1, false},
      {"28 + total wraps in 32 bits", 0xFFFFFFE4u, false},
      {"largest total", 0xFFFFFFFFu, false},
      {"no memory for an ordinary request", 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    slot->RefuseMemory(c.memoryRefused);
    const uint32_t first = std::min(c.total, kChunk);
    ASSERT_TRUE(client.SendPacket(Header(kSlotId, EchoReceiver::kEcho, c.total, 0, first), chunk.data(), first));
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.RecvMessage(&reply)) << "no answer";
    EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
    EXPECT_TRUE(reply.data.empty());
    // The rest of such a message is dropped, and the receiver serves on.
    if (c.total > kChunk) {
      ASSERT_TRUE(
          client.SendPacket(Header(kSlotId, EchoReceiver::kEcho, c.total, kChunk, kChunk), chunk.data(), kChunk));
    }
    slot->RefuseMemory(false);
    ExpectNextReplyIsEcho(client, kSlotId, "after");
  }
  EXPECT_EQ(slot->Runs().size(), std::size(cases));
}

// While the worker is busy, requests of one packet queue up to the bound;
// beyond it they are answered CMDR_NO_MEMORY at once. A message of several
// packets, whose bytes had room as they came, is queued behind them all the
// same. The queued ones still run, in order.
TEST_F(IpcServerTest, AFullQueueAnswersNoMemoryAtOnce) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kBlocking, "busy", 4));
  slot->WaitUntilBlocked();

  const size_t extra = 5;
  for (size_t i = 0; i < qv_SlotBase::kMaxQueuedRequests + extra; ++i) {
    const std::string mark = "queued " + std::to_string(i);
    ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kEcho, mark.data(), static_cast<uint32_t>(mark.size())));
  }
  for (size_t i = 0; i < extra; ++i) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.RecvMessage(&reply)) << "refusal " << i;
    EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
    EXPECT_EQ(reply.head.ulSourceId, kSlotId);
  }
  const std::vector<uint8_t> two = Pattern(kChunk + 50);
  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kEcho, two.data(), static_cast<uint32_t>(two.size())));
  slot->Release();
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.RecvMessage(&reply));
  EXPECT_EQ(reply.data, Bytes("busy"));
  for (size_t i = 0; i < qv_SlotBase::kMaxQueuedRequests; ++i) {
    ASSERT_TRUE(client.RecvMessage(&reply)) << "reply " << i;
    EXPECT_EQ(reply.data, Bytes("queued " + std::to_string(i)));
  }
  ASSERT_TRUE(client.RecvMessage(&reply)) << "the message of two packets";
  EXPECT_EQ(reply.data, two);
}

// A full queue's answer goes where a reply would: a client id the server
// wrote to before, now another process's, hears it in that process's FIFO.
TEST_F(IpcServerTest, TwoClientsUsingOneIdInTurnBothHearAFullQueue) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  EchoReceiver* gate = AddReceiver(kSlotId + 1);
  auto first = std::make_unique<RawIpcClient>(kClientId);
  ExpectNextReplyIsEcho(*first, kSlotId, "kept");  // the server keeps its FIFO open
  ASSERT_TRUE(first->SendRequest(kSlotId, EchoReceiver::kBlocking, "busy", 4));
  ASSERT_TRUE(slot->WaitUntilBlocked());
  for (size_t i = 0; i < qv_SlotBase::kMaxQueuedRequests; ++i)
    ASSERT_TRUE(first->SendRequest(kSlotId, EchoReceiver::kEcho, "queued", 6));
  ASSERT_TRUE(first->SendRequest(kSlotId, EchoReceiver::kEcho, "refused", 7));
  RawIpcClient::Message reply;
  ASSERT_TRUE(first->RecvMessage(&reply)) << "the first client heard no answer";
  EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);

  // The next request in the client's name comes in one write behind a
  // request that holds the server thread, so that no poll round closes the
  // kept descriptor between the first client's going and that request.
  RawIpcClient other(kClientId + 1);
  std::vector<uint8_t> bytes;
  const auto append = [&bytes](const IPC_PACKET_HEADER& head, const char* payload) {
    const auto* p = reinterpret_cast<const uint8_t*>(&head);
    bytes.insert(bytes.end(), p, p + sizeof head);
    bytes.insert(bytes.end(), payload, payload + head.ulDataLen);
  };
  append(Header(kSlotId + 1, EchoReceiver::kEcho, 4, 0, 4, other.Id()), "gate");
  append(Header(kSlotId, EchoReceiver::kEcho, 4, 0, 4), "late");
  gate->HoldServer(true);
  ASSERT_TRUE(other.SendRaw(bytes.data(), bytes.size()));
  ASSERT_TRUE(gate->WaitUntilServerHeld());
  first.reset();
  RawIpcClient second(kClientId);
  gate->HoldServer(false);
  ASSERT_TRUE(second.RecvMessage(&reply)) << "the second client heard no answer";
  EXPECT_EQ(reply.head.ulCode, CMDR_NO_MEMORY);
  EXPECT_EQ(reply.head.ulSourceId, kSlotId);
}

TEST_F(IpcServerTest, UnreachableClientsDoNotStopTheReceiver) {
  AddReceiver(kSlotId);
  qvtest::TempDir elsewhere;
  const std::string victim = elsewhere.File("victim");
  qvtest::WriteFile(victim, "untouched");
  const std::string dir = our_test_namespace::IpcDirectory();

  // A client whose FIFO has gone; one whose name is a regular file; one whose
  // name is a link to a file elsewhere. Nothing may be written to any of them.
  RawIpcClient gone(0x100);
  gone.RemoveFifo();
  const std::string plain = dir + "/" + IpcClientFifoName(0x200);
  qvtest::WriteFile(plain, "");
  const std::string link = dir + "/" + IpcClientFifoName(0x300);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

  RawIpcClient live(kClientId);
  for (uint32_t id : {0x100u, 0x200u, 0x300u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(live.SendPacket(Header(kSlotId, EchoReceiver::kEcho, 4, 0, 4, id), "data", 4));
    ExpectNextReplyIsEcho(live, kSlotId, "still serving");
  }
  EXPECT_EQ(qvtest::ReadFile(plain), "");
  EXPECT_EQ(qvtest::ReadFile(victim), "untouched");
}

// The server keeps a client's FIFO open between replies. A client id whose
// process has gone, and whose FIFO a new process has made, is answered in
// the new FIFO.
TEST_F(IpcServerTest, ANewFifoUnderAKnownClientIdIsAnswered) {
  AddReceiver(kSlotId);
  auto first = std::make_unique<RawIpcClient>(kClientId);
  ExpectNextReplyIsEcho(*first, kSlotId, "first");
  first.reset();
  RawIpcClient second(kClientId);
  ExpectNextReplyIsEcho(second, kSlotId, "second");
}

TEST_F(IpcServerTest, ARequestWithoutReplyLetsTheNextOneThrough) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kSilent, "quiet", 5));
  ExpectNextReplyIsEcho(client, kSlotId, "next");
  EXPECT_EQ(slot->Runs().size(), 2u);
}

TEST_F(IpcServerTest, StoppingAReceiverFinishesTheRequestItRuns) {
  EchoReceiver* slot = AddReceiver(kSlotId);
  RawIpcClient client(kClientId);
  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kBlocking, "busy", 4));
  ASSERT_TRUE(slot->WaitUntilBlocked()) << "the request never ran";
  {
    qvtest::BlockingCall stop([slot] { slot->StopProcessThread(); }, [slot] { slot->Release(); });
    ASSERT_TRUE(stop.Sleeps()) << "stopping did not wait for the running request";
    slot->Release();
    ASSERT_TRUE(stop.Returned()) << "stopping did not end once the request was done";
  }
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.RecvMessage(&reply));
  EXPECT_EQ(reply.data, Bytes("busy"));
}

TEST_F(IpcServerTest, ADeletedReceiverGetsNoMorePackets) {
  AddReceiver(kSlotId);
  AddReceiver(kSlotId + 1);
  receivers_.front().reset();
  RawIpcClient client(kClientId);
  ASSERT_TRUE(client.SendRequest(kSlotId, EchoReceiver::kEcho, "lost", 4));
  ExpectNextReplyIsEcho(client, kSlotId + 1, "served");
}

TEST_F(IpcServerTest, LifeCycleAndInstanceLock) {
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A second receiver under a registered id is refused; a stale slot mutex
  // makes a receiver fail to start.
  EchoReceiver* first = AddReceiver(kSlotId);
  EXPECT_EQ(server_->RegisterReceiver(kSlotId, nullptr), 9u);
  CProcessMutex stale;
  ASSERT_EQ(stale.Create(IpcSlotMutexName(kSlotId + 1).c_str()), 0);
  used_ids_.push_back(kSlotId + 1);
  EchoReceiver second(kSlotId + 1);
  EXPECT_EQ(second.StartProcessThread(), 2u);
  RawIpcClient client(kClientId);
  ExpectNextReplyIsEcho(client, first->GetId(), "first");

  // Stopping removes the FIFO; the instance lock stays and refuses the next
  // start at once, until it is removed.
  EXPECT_EQ(server_->Stop(), 0u);
  EXPECT_NE(lstat(fifo.c_str(), &st), 0);
  EXPECT_EQ(server_->Start(), 9u);
  IpcServer::RemoveInstanceLock(IPC_SERVER_NAME);
  EXPECT_EQ(server_->Start(), 0u);
}

}  // namespace
