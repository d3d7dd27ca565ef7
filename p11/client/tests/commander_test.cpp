// The command channel and the IPC client against a scripted daemon: replies in
// fragments, stray and late packets, notifications, stopping, and fork.
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/await_call.h"
#include "p11/client/tests/fake_daemon.h"
#include "runtime/process_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/thread_state.h"

namespace {

constexpr uint32_t kSlot = 0x4B585156;

std::vector<uint8_t> Pattern(uint32_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((offset + i) * 7);
  return bytes;
}

class CommanderTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    replyTimeout_ = qvCCommander::GetReplyTimeout();
    daemon_ = std::make_unique<FakeDaemon>();
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    channel_.Connect();
  }
  void TearDown() override {
    IpcClient::GetInstance()->Stop();
    qvCCommander::SetReplyTimeout(replyTimeout_);
    daemon_.reset();
  }

  // Exec on another thread; the test plays the daemon meanwhile.
  std::future<uint32_t> ExecAsync(uint32_t code = CMD_LOCK_TOKEN) {
    return std::async(std::launch::async,
                      [this, code] { return channel_.Exec(kSlot, code, "req", 3); });
  }
  IPC_PACKET_HEADER NextRequest() {
    IPC_PACKET_HEADER header{};
    std::vector<uint8_t> payload;
    EXPECT_TRUE(daemon_->ReadRequest(&header, &payload));
    return header;
  }
  // A normal exchange still works on the channel.
  void ExpectChannelWorks() {
    auto result = ExecAsync();
    daemon_->Reply(NextRequest(), CMDR_OK, {1, 2, 3});
    ASSERT_EQ(CMDR_OK, AwaitCall(result));
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}),
              std::vector<uint8_t>(channel_.Data(), channel_.Data() + channel_.Length()));
  }

  std::unique_ptr<FakeDaemon> daemon_;
  qvCCommander channel_;
  std::chrono::milliseconds replyTimeout_{0};
};

TEST_F(CommanderTest, RequestCarriesClientIdAndAFreshNonZeroKey) {
  auto first = ExecAsync(CMD_GET_PROPERTY);
  const IPC_PACKET_HEADER request = NextRequest();
  daemon_->Reply(request, CMDR_PIN_LOCKED, {});
  EXPECT_EQ(CMDR_PIN_LOCKED, AwaitCall(first));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), request.ulClientId);
  EXPECT_EQ(kSlot, request.ulTargetId);
  EXPECT_EQ(CMD_GET_PROPERTY, request.ulCode);
  EXPECT_NE(0u, request.ulSourceId);

  auto second = ExecAsync();
  const IPC_PACKET_HEADER next = NextRequest();
  daemon_->Reply(next, CMDR_OK, {});
  EXPECT_EQ(CMDR_OK, AwaitCall(second));
  EXPECT_NE(0u, next.ulSourceId);
  EXPECT_NE(request.ulSourceId, next.ulSourceId);
}

// Fragments are taken only in order; a reply that does not fit fails the
// exchange, and the channel serves the next one normally.
TEST_F(CommanderTest, RepliesAreReassembledOnlyInOrder) {
  struct Fragment {
    uint32_t offset, length, total, code;
  };
  const struct Case {
    const char* what;
    std::vector<Fragment> fragments;
    uint32_t result;
  } cases[] = {
      {"header-only reply", {{0, 0, 0, CMDR_ARGUMENTS_BAD}}, CMDR_ARGUMENTS_BAD},
      {"two packets, code of the last", {{0, 4068, 5000, 0}, {4068, 932, 5000, 131}}, 131},
      {"short reply after a long one", {{0, 10, 10, 0}}, CMDR_OK},
      {"first fragment twice", {{0, 100, 200, 0}, {0, 100, 200, 0}}, qvCCommander::EXEC_FAILED},
      {"first fragment missing", {{100, 100, 200, 0}}, qvCCommander::EXEC_FAILED},
      {"gap between fragments", {{0, 100, 300, 0}, {200, 100, 300, 0}}, qvCCommander::EXEC_FAILED},
      {"total changes midway", {{0, 100, 200, 0}, {100, 100, 300, 0}}, qvCCommander::EXEC_FAILED},
      {"data beyond the total", {{0, 100, 50, 0}}, qvCCommander::EXEC_FAILED},
      {"total above the cap", {{0, 10, IPC_MAX_MESSAGE_LEN + 1, 0}}, qvCCommander::EXEC_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = ExecAsync();
    const IPC_PACKET_HEADER request = NextRequest();
    for (const Fragment& f : c.fragments) {
      const IPC_PACKET_HEADER packet = {request.ulClientId, kSlot, request.ulSourceId, f.total,
                                        f.offset, f.length, f.code};
      daemon_->SendPacket(packet, Pattern(f.offset, f.length));
    }
    ASSERT_EQ(c.result, AwaitCall(result));
    if (c.result != qvCCommander::EXEC_FAILED) {
      const uint32_t total = c.fragments.front().total;
      ASSERT_EQ(total, channel_.Length());
      EXPECT_EQ(Pattern(0, total), std::vector<uint8_t>(channel_.Data(), channel_.Data() + total));
    }
    ExpectChannelWorks();
  }
}

// Stands in for the notification receiver: records what reaches key 0.
class RecordingReceiver : public CIpcReceiver {
 public:
  void OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(header.ulCode);
    payloads_.emplace_back(payload, payload + header.ulDataLen);
  }
  void OnClientStop() override { stopped_ = true; }
  void OnServerLost(uint64_t) override { ++lost_; }
  void OnServerJoined() override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(kJoined);
    payloads_.emplace_back();
  }
  // What Codes() lists for a new run of the daemon.
  static constexpr uint32_t kJoined = 0xFFFFFFFF;

  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::vector<std::vector<uint8_t>> Payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  std::atomic<bool> stopped_{false};
  std::atomic<int> lost_{0};

 private:
  std::mutex mutex_;
  std::vector<uint32_t> codes_;
  std::vector<std::vector<uint8_t>> payloads_;
};

TEST_F(CommanderTest, NotificationsReachTheReceiverOfKeyZero) {
  RecordingReceiver receiver;
  RecordingReceiver intruder;
  IpcClient* client = IpcClient::GetInstance();
  ASSERT_EQ(0u, client->RegisterReceiver(0, &receiver));
  EXPECT_EQ(9u, client->RegisterReceiver(0, &intruder));

  const uint32_t me = static_cast<uint32_t>(getpid());
  daemon_->SendPacket({me, 0, 0, 4, 0, 4, NOTIFY_TOKEN_INSERTED}, {0x56, 0x51, 0x58, 0x4B});
  daemon_->SendPacket({me, 0, 0, 0, 0, 0, NOTIFY_DAEMON_SHUTDOWN}, {});
  ExpectChannelWorks();  // packets are handled in arrival order
  EXPECT_EQ(std::vector<uint32_t>({NOTIFY_TOKEN_INSERTED, NOTIFY_DAEMON_SHUTDOWN}),
            receiver.Codes());
  EXPECT_EQ(std::vector<uint8_t>({0x56, 0x51, 0x58, 0x4B}), receiver.Payloads().front());
  EXPECT_TRUE(intruder.Codes().empty());

  EXPECT_EQ(0u, client->Stop());
  EXPECT_TRUE(receiver.stopped_);
  client->UnregisterReceiver(0);
}

TEST_F(CommanderTest, StrayPacketsAreDropped) {
  auto result = ExecAsync();
  const IPC_PACKET_HEADER request = NextRequest();
  const std::vector<uint8_t> bogus = {9, 9, 9};
  const uint32_t me = request.ulClientId;
  // For another client id, for a key nobody holds, and a notification while
  // no notification receiver listens.
  daemon_->SendPacket({me + 1, kSlot, request.ulSourceId, 3, 0, 3, 0}, bogus, me);
  daemon_->SendPacket({me, kSlot, request.ulSourceId + 1000, 3, 0, 3, 0}, bogus);
  daemon_->SendPacket({me, 0, 0, 4, 0, 3, NOTIFY_TOKEN_INSERTED}, bogus);
  daemon_->Reply(request, CMDR_OK, {4, 5});
  ASSERT_EQ(CMDR_OK, AwaitCall(result));
  EXPECT_EQ(std::vector<uint8_t>({4, 5}),
            std::vector<uint8_t>(channel_.Data(), channel_.Data() + channel_.Length()));
}

TEST_F(CommanderTest, LateReplyAfterTimeOutNeverReachesTheNextExchange) {
  qvCCommander::SetReplyTimeout(std::chrono::milliseconds(200));
  auto timedOut = ExecAsync();
  const IPC_PACKET_HEADER late = NextRequest();
  EXPECT_EQ(qvCCommander::EXEC_FAILED, AwaitCall(timedOut));
  EXPECT_EQ(0u, channel_.Length());

  daemon_->Reply(late, CMDR_PIN_INCORRECT, {6, 6, 6});
  qvCCommander::SetReplyTimeout(replyTimeout_);
  ExpectChannelWorks();
}

TEST_F(CommanderTest, StoppingTheClientWakesAWaitingExchange) {
  auto result = ExecAsync();
  NextRequest();
  EXPECT_EQ(0u, IpcClient::GetInstance()->Stop());
  EXPECT_EQ(qvCCommander::EXEC_FAILED, AwaitCall(result));
  EXPECT_EQ(qvCCommander::EXEC_FAILED, channel_.Exec(kSlot, CMD_LOCK_TOKEN, nullptr, 0));
}

// A daemon restarted after a crash makes its FIFO afresh: a request the old
// one took ends as soon as that one goes (not at the next liveness check), a
// request it never read is never read by the new one, and the client joins
// the new daemon by itself, where a slow reply is waited for. The receiver of
// key 0 hears of the new run after the notifications the old one sent.
TEST_F(CommanderTest, RequestsOfADaemonThatWentEndAtOnceAndTheNextDaemonIsJoined) {
  RecordingReceiver notifications;
  IpcClient* client = IpcClient::GetInstance();
  ASSERT_EQ(0u, client->RegisterReceiver(0, &notifications));
  const uint32_t me = static_cast<uint32_t>(getpid());
  daemon_->SendPacket({me, 0, 0, 4, 0, 4, NOTIFY_TOKEN_INSERTED}, {0x56, 0x51, 0x58, 0x4B});

  const struct {
    const char* name;
    bool read;
  } cases[] = {{"a request the daemon took", true}, {"a request left unread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lost = ExecAsync(CMD_SIGN);
    if (c.read) {
      EXPECT_EQ(CMD_SIGN, NextRequest().ulCode);
    } else {
      ASSERT_TRUE(qvtest::WaitUntil([this] { return daemon_->Queued() != 0; })) << "nothing was sent";
    }
    const auto restarted = std::chrono::steady_clock::now();
    daemon_->Restart();
    EXPECT_EQ(qvCCommander::EXEC_FAILED, AwaitCall(lost));
    const auto waited = std::chrono::steady_clock::now() - restarted;
    std::printf("the lost request ended %lld ms after the restart\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // The new daemon reads what is sent to it, and only that.
    ExpectChannelWorks();
  }
  EXPECT_EQ(2, notifications.lost_.load());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return notifications.Codes().size() == 3; }));
  EXPECT_EQ(std::vector<uint32_t>({NOTIFY_TOKEN_INSERTED, RecordingReceiver::kJoined, RecordingReceiver::kJoined}),
            notifications.Codes());

  auto slow = ExecAsync();
  const IPC_PACKET_HEADER request = NextRequest();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past two liveness checks
  daemon_->Reply(request, CMDR_OK, {7});
  EXPECT_EQ(CMDR_OK, AwaitCall(slow));
  client->UnregisterReceiver(0);
}

// The client sees a new daemon while it sends nothing, and its own FIFO gets
// what the new daemon sends.
TEST_F(CommanderTest, AnIdleClientJoinsTheNextDaemon) {
  RecordingReceiver notifications;
  IpcClient* client = IpcClient::GetInstance();
  ASSERT_EQ(0u, client->RegisterReceiver(0, &notifications));
  daemon_->Vanish();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return notifications.lost_ == 1; })) << "the daemon's end went unseen";
  daemon_->Restart();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return notifications.Codes().size() == 1; })) << "the new daemon went unseen";
  EXPECT_EQ(RecordingReceiver::kJoined, notifications.Codes().front());
  ExpectChannelWorks();
  client->UnregisterReceiver(0);
}

// Inside a slot transaction every request goes to the daemon the transaction
// began with: once that one has gone, the transaction sends nothing more
// (the next daemon reads none of its requests), and the next transaction
// goes to the new daemon. Without a daemon at the start of a transaction,
// nothing is sent either.
TEST_F(CommanderTest, ATransactionSendsOnlyToTheDaemonItBeganWith) {
  our_test_namespace::CProcessMutex slotMutex;
  ASSERT_EQ(0, slotMutex.Create(IpcSlotMutexName(kSlot).c_str()));
  isolation_.RemoveSemaphoreAtEnd(IpcSlotMutexName(kSlot));

  channel_.BeginCmdTransaction(kSlot);
  auto first = ExecAsync();
  daemon_->Reply(NextRequest(), CMDR_OK, {});
  EXPECT_EQ(CMDR_OK, AwaitCall(first));
  daemon_->Restart();
  EXPECT_EQ(qvCCommander::EXEC_FAILED, channel_.Exec(kSlot, CMD_UNLOCK_TOKEN, nullptr, 0));
  EXPECT_TRUE(channel_.DaemonLostInTransaction());
  channel_.EndCmdTransaction();

  channel_.BeginCmdTransaction(kSlot);
  EXPECT_FALSE(channel_.DaemonLostInTransaction());
  auto next = ExecAsync(CMD_GET_PROPERTY);
  const IPC_PACKET_HEADER request = NextRequest();
  EXPECT_EQ(CMD_GET_PROPERTY, request.ulCode);
  daemon_->Reply(request, CMDR_OK, {});
  EXPECT_EQ(CMDR_OK, AwaitCall(next));
  channel_.EndCmdTransaction();

  daemon_->Vanish();
  channel_.BeginCmdTransaction(kSlot);
  EXPECT_EQ(qvCCommander::EXEC_FAILED, channel_.Exec(kSlot, CMD_LOCK_TOKEN, nullptr, 0));
  EXPECT_TRUE(channel_.DaemonLostInTransaction());
  channel_.EndCmdTransaction();
}

// A slot mutex removed under a transaction that waits for it (a daemon
// started with -r removes the old ones) is opened by name again: the
// transaction holds the one made next and sends. While there is none, the
// transaction gives up after kSlotMutexWait and sends nothing.
TEST_F(CommanderTest, ASlotMutexRemovedUnderAWaiterIsOpenedByNameAgain) {
  const std::string name = IpcSlotMutexName(kSlot);
  isolation_.RemoveSemaphoreAtEnd(name);
  our_test_namespace::CProcessMutex created;
  ASSERT_EQ(0, created.Create(name.c_str()));
  const auto set = [&name] { return semget(our_test_namespace::CProcessMutex::KeyOf(name.c_str()), 0, 0); };
  // Another thread holds the slot: the semaphore knows no threads.
  qvtest::ProcessLatch held, release;
  std::thread holder([&] {
    our_test_namespace::CProcessMutex slot;
    if (slot.Open(name.c_str()) != 0 || slot.Lock() != 0) return;
    held.Release();
    release.Await();
  });
  ASSERT_TRUE(held.Await());
  const int oldSet = set();
  auto waiter = std::async(std::launch::async, [this, &set] {
    channel_.BeginCmdTransaction(kSlot);
    const bool bNewSetMine = semctl(set(), 0, GETPID) == getpid();
    const uint32_t rc = channel_.Exec(kSlot, CMD_LOCK_TOKEN, "req", 3);
    channel_.EndCmdTransaction();
    return bNewSetMine && rc == CMDR_OK;
  });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return semctl(oldSet, 0, GETZCNT) >= 1; }));
  ASSERT_EQ(0, our_test_namespace::CProcessMutex::ReMove(name.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a while without a mutex
  our_test_namespace::CProcessMutex next;
  ASSERT_EQ(0, next.Create(name.c_str()));
  daemon_->Reply(NextRequest(), CMDR_OK, {});
  EXPECT_TRUE(AwaitCall(waiter)) << "the transaction did not hold the new mutex when it sent";
  release.Release();
  holder.join();

  ASSERT_EQ(0, our_test_namespace::CProcessMutex::ReMove(name.c_str()));
  const auto began = std::chrono::steady_clock::now();
  channel_.BeginCmdTransaction(kSlot);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, qvCCommander::kSlotMutexWait);
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(qvCCommander::EXEC_FAILED, channel_.Exec(kSlot, CMD_LOCK_TOKEN, nullptr, 0));
  EXPECT_TRUE(channel_.DaemonLostInTransaction());
  channel_.EndCmdTransaction();
  EXPECT_EQ(0u, daemon_->Queued()) << "a transaction without the slot mutex sent";
}

TEST_F(CommanderTest, UnconnectedChannelSendsNothingAndNotificationsCarryTheSlotId) {
  qvCCommander unconnected;
  EXPECT_EQ(qvCCommander::EXEC_FAILED, unconnected.Exec(kSlot, CMD_LOCK_TOKEN, "x", 1));
  EXPECT_EQ(nullptr, unconnected.Data());

  const uint8_t record[7] = {1, 0, 0, 0, 3, 0x21, 1};
  EXPECT_EQ(0u, channel_.PostNotify(NOTIFY_OBJECT_CREATED, kSlot, record, sizeof record));
  EXPECT_EQ(0u, channel_.PostNotify(NOTIFY_TOKEN_LABEL_CHANGED, kSlot, nullptr, 0));

  IPC_PACKET_HEADER header{};
  std::vector<uint8_t> payload;
  ASSERT_TRUE(daemon_->ReadRequest(&header, &payload));
  EXPECT_EQ(NOTIFY_OBJECT_CREATED, header.ulCode);
  EXPECT_EQ(0u, header.ulTargetId);
  std::vector<uint8_t> expected = {0x56, 0x51, 0x58, 0x4B};
  expected.insert(expected.end(), record, record + sizeof record);
  EXPECT_EQ(expected, payload);
  ASSERT_TRUE(daemon_->ReadRequest(&header, &payload));
  EXPECT_EQ(NOTIFY_TOKEN_LABEL_CHANGED, header.ulCode);
  EXPECT_EQ(std::vector<uint8_t>({0x56, 0x51, 0x58, 0x4B}), payload);
}

// Two threads send at once, one long messages and one short ones, as the
// notification thread and a call do when the client joins a new daemon:
// every message reaches the daemon whole, its header and its bytes as sent.
// The buffer the packets are built in is wiped only while no other send can
// build in it.
TEST_F(CommanderTest, MessagesSentFromTwoThreadsAtOnceReachTheDaemonWhole) {
  constexpr int kMessagesPerThread = 4000;
  const std::vector<uint8_t> longRecord = Pattern(0, 3000);
  std::atomic<bool> go{false}, stop{false};
  const auto sender = [&](uint32_t code, std::vector<uint8_t> record) {
    return std::async(std::launch::async, [&, code, record] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kMessagesPerThread && !stop; ++i)
        if (channel_.PostNotify(code, kSlot, record.data(), static_cast<uint32_t>(record.size())) != 0) return false;
      return true;
    });
  };
  auto longOnes = sender(NOTIFY_OBJECT_CREATED, longRecord);
  auto shortOnes = sender(NOTIFY_TOKEN_LABEL_CHANGED, {});
  go = true;
  std::vector<uint8_t> longPayload = {0x56, 0x51, 0x58, 0x4B};
  longPayload.insert(longPayload.end(), longRecord.begin(), longRecord.end());
  const std::vector<uint8_t> shortPayload = {0x56, 0x51, 0x58, 0x4B};
  for (int i = 0; i < 2 * kMessagesPerThread && !HasFailure(); ++i) {
    IPC_PACKET_HEADER header{};
    std::vector<uint8_t> payload;
    ASSERT_TRUE(daemon_->ReadRequest(&header, &payload)) << "message " << i;
    EXPECT_EQ(static_cast<uint32_t>(getpid()), header.ulClientId) << "message " << i;
    EXPECT_TRUE(header.ulCode == NOTIFY_OBJECT_CREATED || header.ulCode == NOTIFY_TOKEN_LABEL_CHANGED)
        << "message " << i << " came with code " << header.ulCode;
    EXPECT_EQ(header.ulCode == NOTIFY_OBJECT_CREATED ? longPayload : shortPayload, payload) << "message " << i;
  }
  stop = true;
  EXPECT_TRUE(longOnes.get());
  EXPECT_TRUE(shortOnes.get());
}

// A child forked while the client runs gets a client and a FIFO of its own;
// the parent's go on working after the child has gone.
TEST_F(CommanderTest, ForkedChildTalksThroughItsOwnFifo) {
  qvtest::ChildProcess child([] {
    bool ok = IpcClient::GetInstance()->Start() == 0;
    qvCCommander channel;
    channel.Connect();
    ok = ok && channel.Exec(kSlot, CMD_LOCK_TOKEN, nullptr, 0) == CMDR_OK &&
         channel.Length() == 1 && channel.Data()[0] == 0x42;
    return ok ? 0 : 1;
  });
  const IPC_PACKET_HEADER request = NextRequest();
  EXPECT_EQ(static_cast<uint32_t>(child.Pid()), request.ulClientId);
  daemon_->Reply(request, CMDR_OK, {0x42});
  EXPECT_EQ(0, child.Wait());
  ExpectChannelWorks();
}

}  // namespace
