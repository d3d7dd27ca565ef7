// The notification receiver against a daemon played by the test, which writes
// exactly the packets a notification arrives in (pieces, wrong lengths,
// unknown slots and codes), and a slot that records what is applied to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/obj_change_info.h"
#include "p11/client/ipc_client.h"
#include "p11/client/notify_holder.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/tests/fake_daemon.h"
#include "p11/client/tests/test_slot.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/thread_state.h"

namespace {

constexpr uint32_t kSlot = 0x4B585156;

std::atomic<int> g_heard{0};
std::atomic<uint32_t> g_lastEvent{0};

CK_RV Count(CK_SLOT_ID, uint32_t* pulEvent) {
  g_lastEvent = *pulEvent;
  ++g_heard;
  return CKR_OK;
}

// The callback finalises the way an application's may: it stops the
// receiver from the notification thread itself.
CK_RV StopFromTheCallback(CK_SLOT_ID, uint32_t* pulEvent) {
  g_lastEvent = *pulEvent;
  NotifyHolder::GetInstance()->Stop();
  ++g_heard;
  return CKR_OK;
}

// A receiver of the test's own, under a key of its own: once a packet the
// test sent it after others has come, the client's receive thread has handed
// on or dropped those others.
class Marker : public CIpcReceiver {
 public:
  Marker() : key_(IpcClient::GetInstance()->RegisterNewReceiver(this)) {}
  ~Marker() override { IpcClient::GetInstance()->UnregisterReceiver(key_); }
  uint32_t Key() const { return key_; }
  int Heard() const { return heard_; }

  void OnPacket(const IPC_PACKET_HEADER&, const uint8_t*) override { ++heard_; }
  void OnClientStop() override {}
  void OnServerLost(uint64_t) override {}
  void OnServerJoined() override {}

 private:
  const uint32_t key_;
  std::atomic<int> heard_{0};
};

class NotifyHolderTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    g_heard = 0;
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(IpcClient::GetInstance()->Start(), IPC_OK);
    ASSERT_EQ(NotifyHolder::GetInstance()->Start(&slot_), IPC_OK);
    NotifyHolder::GetInstance()->SetCallback(&Count);
  }
  void TearDown() override {
    NotifyHolder::GetInstance()->Stop();
    NotifyHolder::GetInstance()->SetCallback(nullptr);
    IpcClient::GetInstance()->Stop();
  }

  // One packet to this process, as the daemon writes a notification (to
  // the notification receiver's key 0, unless another is given).
  void Send(uint32_t ulCode, const std::vector<uint8_t>& payload, uint32_t ulTotal, uint32_t ulOffset = 0,
            uint32_t ulTarget = IPC_SLOT_MANAGER_ID) {
    IPC_PACKET_HEADER header{};
    header.ulClientId = static_cast<uint32_t>(getpid());
    header.ulTargetId = ulTarget;
    header.ulTotalLen = ulTotal;
    header.ulOffset = ulOffset;
    header.ulDataLen = static_cast<uint32_t>(payload.size());
    header.ulCode = ulCode;
    daemon_.SendPacket(header, payload);
  }
  void Send(uint32_t ulCode, const std::vector<uint8_t>& payload) {
    Send(ulCode, payload, static_cast<uint32_t>(payload.size()));
  }
  static std::vector<uint8_t> Slot(uint32_t slotId, size_t extra = 0) {
    std::vector<uint8_t> payload(4 + extra, 0);
    std::memcpy(payload.data(), &slotId, 4);
    return payload;
  }
  static std::vector<uint8_t> Object(uint32_t slotId, const std::vector<uint8_t>& record) {
    std::vector<uint8_t> payload = Slot(slotId, record.size());
    std::memcpy(payload.data() + 4, record.data(), record.size());
    return payload;
  }
  std::vector<std::string> Applied() {
    std::vector<std::string> names;
    for (const auto& call : slot_.HandlerCalls()) {
      // The registry takes each slot's transaction itself on a shutdown and
      // when it joins a new daemon.
      if (call.name != "shutdown" && call.name != "joined") {
        EXPECT_TRUE(call.bInTransaction) << call.name << " ran outside the slot transaction";
      }
      names.push_back(call.name);
    }
    return names;
  }

  FakeDaemon daemon_{{kSlot}};
  CTestSlot slot_{kSlot};
};

TEST_F(NotifyHolderTest, EachNotificationReachesItsHandlerUnderTheTransaction) {
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot));
  Send(NOTIFY_TOKEN_INSERTED, Slot(kSlot));
  Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot));
  Send(NOTIFY_USER_PIN_CHANGED, Slot(kSlot));
  Send(NOTIFY_USER_PIN_INITIALIZED, Slot(kSlot));
  // A locked PIN ends that role's login as a changed one does.
  Send(NOTIFY_USER_PIN_LOCKED, Slot(kSlot));
  Send(NOTIFY_SO_PIN_LOCKED, Slot(kSlot));
  Send(NOTIFY_TOKEN_INITIALIZED, Slot(kSlot));
  // The object changes carry the changed object's record behind the slot id.
  Send(NOTIFY_OBJECT_CREATED, Object(kSlot, {1, 0, 0, 0, 3, 0x12, 1}));
  Send(NOTIFY_OBJECT_MODIFIED, Object(kSlot, {0, 0, 0, 0, 0x21, 0, 0}));
  Send(NOTIFY_OBJECT_DELETED, Object(kSlot, {0, 0, 0, 0, 0x22, 0, 1}));
  Send(NOTIFY_DAEMON_SHUTDOWN, {});
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 12; }));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"remove", "insert", "so-pin", "user-pin", "user-pin", "user-pin",
                                                 "so-pin", "initialised",
                                                 "created 1 3 18 1", "modified 0 33 0 0", "deleted 0 34 0 1",
                                                 "shutdown"}));
  EXPECT_EQ(g_heard, 6) << "two PIN changes, a PIN initialisation, two PINs locked and a token initialisation";
  EXPECT_EQ(g_lastEvent, uint32_t{NotifyHolder::EVENT_TOKEN_INITIALIZED});
}

// A removal notice is noted on its slot before the receiver waits for the
// slot transaction, so that a call holding the transaction learns that its
// token went; the removal itself waits for the call.
TEST_F(NotifyHolderTest, ARemovalIsNotedBeforeItWaitsForTheTransaction) {
  {
    CScopedLockSlotHelper call(&slot_);
    Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot));
    ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.RemovalNotices() == 1; }));
    EXPECT_TRUE(slot_.HandlerCalls().empty());
  }
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 1; }));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"remove"}));
  Send(NOTIFY_TOKEN_INSERTED, Slot(kSlot));
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 2; }));
  EXPECT_EQ(slot_.RemovalNotices(), 1) << "an insertion is no removal";
}

// A PIN change is noted on its slot before the receive thread hands on the
// packet behind it (for a thread that waits, the reply to its token lock),
// while the handler still waits for the transaction that thread holds.
TEST_F(NotifyHolderTest, APinChangeIsNotedBeforeThePacketBehindItIsHandedOn) {
  Marker marker;
  {
    CScopedLockSlotHelper call(&slot_);
    Send(NOTIFY_USER_PIN_CHANGED, Slot(kSlot));
    Send(NOTIFY_USER_PIN_INITIALIZED, Slot(kSlot));
    Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot));
    Send(NOTIFY_USER_PIN_CHANGED, Slot(kSlot, 1));  // no record of its code: dropped
    Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot + 1));   // no slot of this process
    Send(0, {}, 0, 0, marker.Key());
    ASSERT_TRUE(qvtest::WaitUntil([&] { return marker.Heard() == 1; }));
    EXPECT_EQ(slot_.PinNotes(false), 2);
    EXPECT_EQ(slot_.PinNotes(true), 1);
    EXPECT_TRUE(slot_.HandlerCalls().empty());
  }
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 3; }));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"user-pin", "user-pin", "so-pin"}));
}

// A new daemon in place of the one that went (its FIFO made afresh) has the
// registry join it, after the notifications the old one sent; the client
// notices it while this process sends nothing.
TEST_F(NotifyHolderTest, ANewDaemonIsJoinedAfterTheNotificationsBeforeIt) {
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot));
  daemon_.Restart();
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 2; }));
  Send(NOTIFY_TOKEN_INSERTED, Slot(kSlot));
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 3; }));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"remove", "joined", "insert"}));
}

// An object change reaches the slot's handler with its record only when the
// record's kind, ids and privacy are in range; the callback hears nothing of
// object changes.
TEST_F(NotifyHolderTest, ObjectChangeRecordsOutOfRangeAreDroppedAndTheOthersApplied) {
  const auto change = [](uint32_t ulKind, uint8_t ucId, uint8_t ucKeyFile, uint8_t ucPrivate) {
    std::vector<uint8_t> payload = Slot(kSlot, sizeof(OBJ_CHANGE_INFO));
    const OBJ_CHANGE_INFO info{ulKind, ucId, ucKeyFile, ucPrivate};
    std::memcpy(payload.data() + 4, &info, sizeof info);
    return payload;
  };
  struct Case {
    uint32_t ulCode;
    std::vector<uint8_t> payload;
    const char* applied;  // null: dropped
  };
  const Case cases[] = {
      {NOTIFY_OBJECT_CREATED, change(0, 2, 0, 0), "created 0 2 0 0"},
      {NOTIFY_OBJECT_MODIFIED, change(0, 255, 0, 1), "modified 0 255 0 1"},
      {NOTIFY_OBJECT_DELETED, change(1, 8, 7, 1), "deleted 1 8 7 1"},
      {NOTIFY_OBJECT_DELETED, change(1, 0, 0, 0), "deleted 1 0 0 0"},  // a key slot whose file is gone
      {NOTIFY_OBJECT_CREATED, change(0, 0, 0, 0), nullptr},           // the directory
      {NOTIFY_OBJECT_CREATED, change(0, 1, 0, 0), nullptr},           // the key-slot index file
      {NOTIFY_OBJECT_MODIFIED, change(1, 9, 3, 0), nullptr},          // no key slot 9
      {NOTIFY_OBJECT_MODIFIED, change(1, 255, 3, 0), nullptr},
      {NOTIFY_OBJECT_CREATED, change(1, 2, 1, 0), nullptr},           // a key in the index file
      {NOTIFY_OBJECT_DELETED, change(2, 5, 0, 0), nullptr},           // no such kind
      {NOTIFY_OBJECT_DELETED, change(0x100, 5, 0, 0), nullptr},
      {NOTIFY_OBJECT_CREATED, change(0, 5, 0, 2), nullptr},           // privacy neither 0 nor 1
      {NOTIFY_OBJECT_CREATED, change(0, 5, 0, 0xFF), nullptr},
      {NOTIFY_OBJECT_CREATED, Slot(kSlot, sizeof(OBJ_CHANGE_INFO) + 1), nullptr},  // one byte too long
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Send(c.ulCode, c.payload);
    if (c.applied != nullptr) expected.push_back(c.applied);
  }
  std::vector<uint8_t> unknownSlot = change(0, 5, 0, 0);
  const uint32_t ulOther = kSlot + 1;
  std::memcpy(unknownSlot.data(), &ulOther, sizeof ulOther);
  Send(NOTIFY_OBJECT_CREATED, unknownSlot);
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot));
  expected.push_back("remove");
  ASSERT_TRUE(qvtest::WaitUntil([&] { return slot_.HandlerCalls().size() == expected.size(); }))
      << "applied " << slot_.HandlerCalls().size();
  EXPECT_EQ(Applied(), expected);
  EXPECT_EQ(g_heard, 0);
}

// Nothing that does not fit its record is applied, and the receiver goes on.
TEST_F(NotifyHolderTest, NotificationsThatDoNotFitTheirRecordAreDropped) {
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot), 8);                           // the first piece of two
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot), 8, 4);                        // a later piece
  Send(NOTIFY_TOKEN_REMOVED, Slot(kSlot, 3));                           // one byte short of a record
  Send(NOTIFY_OBJECT_CREATED, Slot(kSlot));                             // an object change without its object
  Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot + 1));                         // no such slot
  Send(0x709, Slot(kSlot));                                             // no such notification
  Send(NOTIFY_CERT_CREATED, Slot(kSlot, NotifyHolder::MAX_NOTIFY_PACKET));  // too long
  Send(NOTIFY_DAEMON_SHUTDOWN, Slot(kSlot));                            // the shutdown carries nothing
  Send(NOTIFY_USER_PIN_LOCKED, Slot(kSlot));
  ASSERT_TRUE(qvtest::WaitUntil([] { return g_heard == 1; }));
  EXPECT_EQ(g_lastEvent, uint32_t{NotifyHolder::EVENT_USER_PIN_LOCKED});
  // A locked PIN ends the login as a changed one does.
  EXPECT_EQ(Applied(), std::vector<std::string>{"user-pin"});
}

TEST_F(NotifyHolderTest, ASecondStartChangesNothingAndAStopFromTheCallbackEndsTheThread) {
  CTestSlot other(kSlot + 1);
  EXPECT_EQ(NotifyHolder::GetInstance()->Start(&other), IPC_OK);
  Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot));
  // The callback hears of a notification after its slot's handler ran: it
  // is replaced once it has heard, not once the handler ran.
  ASSERT_TRUE(qvtest::WaitUntil([] { return g_heard == 1; })) << "the first run serves";
  EXPECT_EQ(slot_.HandlerCalls().size(), 1u);

  NotifyHolder::GetInstance()->SetCallback(&StopFromTheCallback);
  Send(NOTIFY_CERT_DELETED, Slot(kSlot));
  ASSERT_TRUE(qvtest::WaitUntil([] { return g_heard == 2; }));
  EXPECT_EQ(g_lastEvent, uint32_t{NotifyHolder::EVENT_CERT_DELETED});
  ASSERT_TRUE(qvtest::WaitUntil([] { return !NotifyHolder::GetInstance()->IsRunning(); }));
  Marker marker;
  Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot));
  Send(0, {}, 0, 0, marker.Key());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return marker.Heard() == 1; })) << "the client took the notification";
  EXPECT_EQ(slot_.HandlerCalls().size(), 1u) << "nothing is applied once stopped";

  // It starts again in the same process.
  ASSERT_EQ(NotifyHolder::GetInstance()->Start(&slot_), IPC_OK);
  NotifyHolder::GetInstance()->SetCallback(&Count);
  Send(NOTIFY_SO_PIN_CHANGED, Slot(kSlot));
  ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_.HandlerCalls().size() == 2; }));
}

}  // namespace
