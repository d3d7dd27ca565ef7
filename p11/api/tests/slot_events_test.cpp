// The slot list and slot events as tokens come and go on the real daemon:
// C_GetSlotList, C_WaitForSlotEvent blocking and not, several waiters,
// C_Finalize while one waits, and a daemon that shuts down.
#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "vtoken/token_directory.h"

namespace {

using SlotEvents = ModuleTest;

// The first call asks for the count with a null buffer and the second fills it. The final resize
// keeps only what the second call reports.
std::vector<CK_SLOT_ID> SlotList(CK_BBOOL bTokenPresent) {
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(bTokenPresent, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> slots(count);
  EXPECT_EQ(C_GetSlotList(bTokenPresent, slots.data(), &count), CKR_OK);
  slots.resize(count);
  return slots;
}

TEST_F(SlotEvents, TheSlotListFollowsRemovalAndInsertion) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  // Both slots are listed, but at start only kSlot0 holds a token.
  EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{kSlot0, kSlot1}));
  EXPECT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{kSlot0}));
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT) << "start-up raises no event";

  CK_ULONG count = 0;
  // A null count pointer is refused even when the list pointer is null too.
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  CK_SLOT_ID one[1];
  count = 1;
  // A one-entry buffer for two slots reports CKR_BUFFER_TOO_SMALL and writes the needed count, 2,
  // back.
  EXPECT_EQ(C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 1;
  // With only present tokens counted, the single entry is exactly enough.
  EXPECT_EQ(C_GetSlotList(CK_TRUE, one, &count), CKR_OK) << "exactly as many as there are tokens";

  vtoken::TokenDirectory tokens(stack_.TokenDir());
  // Removing the token from the directory the daemon watches must raise one event, for kSlot0.
  tokens.remove("first");
  ASSERT_EQ(WaitForEvent(&slot), CKR_OK);
  EXPECT_EQ(slot, kSlot0);
  EXPECT_TRUE(SlotList(CK_TRUE).empty());
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(kSlot0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO token;
  // The slot stays in the full list, but while its token is gone the token query fails.
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &token), CKR_TOKEN_NOT_PRESENT);

  tokens.insert("first");
  ASSERT_EQ(WaitForEvent(&slot), CKR_OK);
  EXPECT_EQ(slot, kSlot0);
  EXPECT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{kSlot0}));
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &token), CKR_OK);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT) << "each event is reported once";

  // A flag bit other than CKF_DONT_BLOCK is refused.
  EXPECT_EQ(C_WaitForSlotEvent(2, &slot, nullptr), CKR_ARGUMENTS_BAD);
  // A null slot output pointer is refused.
  EXPECT_EQ(C_WaitForSlotEvent(0, nullptr, &slot), CKR_ARGUMENTS_BAD);
}

// Two threads wait at once: one event wakes one of them; C_Finalize ends the
// other's wait and completes only after it left.
TEST_F(SlotEvents, WaitersShareEventsAndFinalizeEndsTheLastWait) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  CK_SLOT_ID slot1 = 0, slot2 = 0;
  // Both waiters are blocked before the token appears, so either of them may be the one that
  // receives the event.
  auto waiter1 = Async([&] { return WaitForEvent(&slot1); });
  auto waiter2 = Async([&] { return WaitForEvent(&slot2); });
  stack_.CreateToken("second", kUserPin, kSOPin, {8, 7, 6, 5, 4, 3, 2, 1});
  // This polls waiter1 for 100 ms and waiter2 instantly, up to 100 rounds (about ten seconds), and
  // returns whichever future finished first.
  const auto first = [&]() -> std::future<CK_RV>* {
    for (int i = 0; i < 100; ++i) {
      if (waiter1.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return &waiter1;
      if (waiter2.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return &waiter2;
    }
    return nullptr;
  }();
  ASSERT_NE(first, nullptr) << "no waiter heard of the new token";
  EXPECT_EQ(first->get(), CKR_OK);
  // The token named "second" is expected to land in kSlot1.
  EXPECT_EQ(first == &waiter1 ? slot1 : slot2, kSlot1);
  std::future<CK_RV>& other = first == &waiter1 ? waiter2 : waiter1;
  // 400 ms later the other waiter must still be blocked, because the single event was consumed by
  // the first.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout) << "one event, one waiter";

  // C_Finalize runs on its own thread because it must not return before the blocked waiter has
  // left.
  auto finalize = Async([] { return C_Finalize(nullptr); });
  ASSERT_TRUE(Returns(other)) << "the remaining waiter was not woken by C_Finalize";
  // The waiter ended by C_Finalize reports CKR_CRYPTOKI_NOT_INITIALIZED, not an event.
  EXPECT_EQ(other.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_TRUE(Returns(finalize));
  EXPECT_EQ(finalize.get(), CKR_OK);
  // The library is already finalised here, so the fixture's flag is cleared to match.
  bInitialized_ = false;
}

// The daemon going away empties every slot, with an event; the module then
// joins the next daemon by itself: the token is present again, with an
// event, and the token answers.
TEST_F(SlotEvents, ADaemonShutdownEmptiesTheSlotsAndTheNextDaemonIsJoined) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  CK_SLOT_ID slot = 0;
  auto waiter = Async([&] { return WaitForEvent(&slot); });
  // SIGTERM stops the daemon, and the resulting event must name kSlot0.
  stack_.Daemon().Stop(SIGTERM);
  ASSERT_TRUE(Returns(waiter)) << "no event for the daemon's shutdown";
  EXPECT_EQ(waiter.get(), CKR_OK);
  EXPECT_EQ(slot, kSlot0);
  EXPECT_TRUE(SlotList(CK_TRUE).empty());
  // After the shutdown no slot holds a token, but both slots are still listed.
  EXPECT_EQ(SlotList(CK_FALSE).size(), 2u) << "the slots stay until C_Finalize";
  CK_SLOT_INFO info;
  // With no daemon running, the slot query itself fails with CKR_DEVICE_ERROR rather than
  // reporting an empty slot.
  EXPECT_EQ(C_GetSlotInfo(kSlot0, &info), CKR_DEVICE_ERROR) << "nobody answers for the slot";

  // Once the daemon is restarted, nothing calls C_Initialize again. The test waits for the event
  // that shows the module has joined the new daemon.
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  slot = 0;
  auto joined = Async([&] { return WaitForEvent(&slot); });
  ASSERT_TRUE(Returns(joined)) << "no event for the token the next daemon holds";
  EXPECT_EQ(joined.get(), CKR_OK);
  EXPECT_EQ(slot, kSlot0);
  EXPECT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{kSlot0}));
  ASSERT_EQ(C_GetSlotInfo(kSlot0, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO token;
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &token), CKR_OK);
}

}  // namespace
