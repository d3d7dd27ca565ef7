// Notifications from other processes, relayed by the real daemon: the
// callback hears each event, a PIN change ends this process's login, and a
// storm of good and malformed notifications leaves the module serving.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/client/notify_holder.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "tests/support/deadline.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"

namespace {

struct Heard {
  CK_SLOT_ID slot;
  uint32_t event;
};
std::mutex g_heardMutex;
std::vector<Heard> g_heard;

CK_RV Listen(CK_SLOT_ID slotID, uint32_t* pulEvent) {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  g_heard.push_back({slotID, *pulEvent});
  return CKR_OK;
}

size_t HeardCount() {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  return g_heard.size();
}

class Notifications : public ModuleTest {
 protected:
  void SetUp() override {
    g_heard.clear();
    NotifyHolder::GetInstance()->SetCallback(&Listen);
  }
  void TearDown() override {
    ModuleTest::TearDown();
    NotifyHolder::GetInstance()->SetCallback(nullptr);
  }

  // A notification as another module process posts it, the daemon relaying.
  void Post(uint32_t ulCode, const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(other_.SendRequest(0, ulCode, payload.data(), static_cast<uint32_t>(payload.size())));
  }
  static std::vector<uint8_t> SlotPayload(CK_SLOT_ID slotID, size_t extra = 0) {
    std::vector<uint8_t> payload(4 + extra, 0);
    const uint32_t id = static_cast<uint32_t>(slotID);
    std::memcpy(payload.data(), &id, sizeof id);
    return payload;
  }

  qvtest::RawIpcClient other_{0x7E300000u};
};

TEST_F(Notifications, EveryEventReachesTheCallbackWithItsCode) {
  ASSERT_TRUE(StartWithInitialisedToken("events")) << stack_.Daemon().Output();
  Initialize();
  const std::vector<std::pair<uint32_t, uint32_t>> codes = {
      {NOTIFY_SO_PIN_CHANGED, 1},   {NOTIFY_USER_PIN_CHANGED, 2},    {NOTIFY_USER_PIN_INITIALIZED, 3},
      {NOTIFY_CERT_CREATED, 9},     {NOTIFY_CERT_DELETED, 10},       {NOTIFY_TOKEN_LABEL_CHANGED, 11},
      {NOTIFY_USER_PIN_LOCKED, 12}, {NOTIFY_SO_PIN_LOCKED, 13},      {NOTIFY_TOKEN_INITIALIZED, 0x100C},
      {NOTIFY_IDLE_TIMEOUT_CHANGED, 0}, {NOTIFY_OBJECT_CREATED, 0},
  };
  for (const auto& [code, event] : codes)
    Post(code, SlotPayload(kSlot0, code == NOTIFY_OBJECT_CREATED ? 7 : 0));
  ASSERT_TRUE(qvtest::WaitUntil([] { return HeardCount() >= 9; })) << "heard " << HeardCount();
  std::vector<uint32_t> heard;
  {
    std::lock_guard<std::mutex> lock(g_heardMutex);
    for (const Heard& h : g_heard) {
      EXPECT_EQ(h.slot, kSlot0);
      heard.push_back(h.event);
    }
  }
  EXPECT_EQ(heard, (std::vector<uint32_t>{1, 2, 3, 9, 10, 11, 12, 13, 0x100C}));
  CK_TOKEN_INFO info;
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
}

// Another process's change of a PIN ends this process's login of that role
// whole: the cached PIN may be the old one, and a login without it would be
// left half.
TEST_F(Notifications, AnotherProcessChangingAPinEndsThisLoginOfThatRole) {
  ASSERT_TRUE(StartWithInitialisedToken("login")) << stack_.Daemon().Output();
  Initialize();
  CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot0);
  const struct {
    const char* role;
    uint32_t ulCode;
    void (CSlot::*logIn)();
  } kRoles[] = {{"user", NOTIFY_USER_PIN_CHANGED, &CSlot::SetUserLoggedIn},
                {"SO", NOTIFY_SO_PIN_CHANGED, &CSlot::SetSOLoggedIn}};
  size_t heard = 0;
  for (const auto& role : kRoles) {
    SCOPED_TRACE(role.role);
    {
      CScopedLockSlotHelper transaction(slot);
      (slot->*role.logIn)();
    }
    Post(role.ulCode, SlotPayload(kSlot0));
    ++heard;
    ASSERT_TRUE(qvtest::WaitUntil([heard] { return HeardCount() == heard; }));
    CScopedLockSlotHelper transaction(slot);
    EXPECT_FALSE(slot->IsUserLoggedIn());
    EXPECT_FALSE(slot->IsSOLoggedIn());
  }
}

// Notifications that do not fit their record (a short or long payload, an
// unknown slot, one too long to come in one piece) among a hundred good
// ones: every good one is heard, and the module answers throughout.
TEST_F(Notifications, AStormWithMalformedNotificationsLeavesTheModuleServing) {
  ASSERT_TRUE(StartWithInitialisedToken("storm")) << stack_.Daemon().Output();
  Initialize();
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> malformed = {
      {NOTIFY_OBJECT_CREATED, SlotPayload(kSlot0)},
      {NOTIFY_TOKEN_INITIALIZED, {}},
      {NOTIFY_SO_PIN_CHANGED, SlotPayload(kSlot0, 1)},
      {NOTIFY_USER_PIN_CHANGED, SlotPayload(0x1234)},
      {NOTIFY_CERT_CREATED, SlotPayload(kSlot0, 5000)},
      {NOTIFY_TOKEN_LABEL_CHANGED, {1, 2}},
  };
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    Post(NOTIFY_CERT_CREATED, SlotPayload(kSlot0));
    for (const auto& [code, payload] : malformed) Post(code, payload);
    Post(NOTIFY_SO_PIN_CHANGED, SlotPayload(kSlot0));
    // Paced by round, as module processes post (the daemon takes at most 64
    // unanswered requests per receiver and refuses the rest).
    ASSERT_TRUE(qvtest::WaitUntil([round] { return HeardCount() >= 2u * (round + 1); }))
        << "round " << round << ": heard " << HeardCount();
    if (round % 10 == 0) {
      CK_TOKEN_INFO info;
      EXPECT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK) << "round " << round;
    }
  }
  ASSERT_TRUE(qvtest::WaitUntil([] { return HeardCount() >= 2 * kRounds; })) << "heard " << HeardCount();
  EXPECT_EQ(HeardCount(), 2u * kRounds) << "only the good ones";
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  Post(NOTIFY_USER_PIN_LOCKED, SlotPayload(kSlot0));
  ASSERT_TRUE(qvtest::WaitUntil([] { return HeardCount() == 2 * kRounds + 1; }));
}

}  // namespace
