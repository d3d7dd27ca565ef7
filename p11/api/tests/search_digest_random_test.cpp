// Object search, digests and random numbers through the module's functions
// against the real daemon, driver and a virtual token.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/return_code_names.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/data_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "runtime/process_mutex.h"
#include "tests/support/blocking_call.h"
#include "tests/support/child_process.h"

namespace {

// The user PIN the token stack is set up with; the tests pass it to C_Login with its byte length
// and no terminator.
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;

// Two messages and their SHA-1 digests.
struct Message {
  std::string data;
  std::vector<CK_BYTE> sha1;
};
// SHA-1 of a three-byte message; one test splits it 1+2 across C_DigestUpdate calls.
const Message kAbc = {"abc", {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                              0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}};
// SHA-1 of a longer message; the cross-process test splits it at byte 10 across two updates.
const Message kLong = {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                       {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                        0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1}};

// The module's functions take non-const byte pointers, so the const is cast away; it is only
// passed input buffers, and the string must outlive the call.
CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }

class SessionFunctions : public ModuleTest {
 protected:
  // Each test gets a fresh stack with an initialised token and one serial session, opened without
  // CKF_RW_SESSION, in hSession_.
  void SetUp() override {
    ASSERT_TRUE(StartWithInitialisedToken("session functions")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
  }

  // A session object placed in the slot's table, as the slot places the
  // objects it creates.
  CK_OBJECT_HANDLE AddData(const std::string& label, CK_BBOOL bPrivate) {
    // The slot is locked for the whole insert by the scoped helper, so the table never sees a
    // half-built object.
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot0);
    CScopedLockSlotHelper transaction(slot);
    // Created once, on first use, and shared by every object this fixture adds.
    if (storage_ == nullptr) storage_ = std::make_unique<CTokenObjectStorage>(slot->GetTokenPtr());
    auto object = std::make_unique<CDataObject>();
    object->SetToken(storage_.get());
    // CKA_PRIVATE is one byte long because it points at a single CK_BBOOL.
    CK_ATTRIBUTE entries[] = {{CKA_LABEL, P(label), label.size()}, {CKA_PRIVATE, &bPrivate, 1}};
    EXPECT_TRUE(object->InitObject());
    EXPECT_EQ(object->ModifyObject(entries, 2), CKR_OK);
    // Tying the object to hSession_ makes it a session object of this session, not a token object.
    object->SetSessionHandle(hSession_);
    // The handle comes from the slot's table, so tests compare search results against it.
    return slot->Objects().Add(std::move(object));
  }

  // Fetches one handle per C_FindObjects call until a call fails or returns none. Handles come
  // back in the order the module yields them, and the search is always finalised. An empty
  // template matches every visible object.
  std::vector<CK_OBJECT_HANDLE> FindAll(const std::vector<CK_ATTRIBUTE>& entries) {
    EXPECT_EQ(C_FindObjectsInit(hSession_, const_cast<CK_ATTRIBUTE*>(entries.data()), entries.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE handle;
    CK_ULONG count = 0;
    while (C_FindObjects(hSession_, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
    EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
    return found;
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  // The objects are finalised with C_Finalize after this fixture member is destroyed, so the
  // storage must not be released before them.
  std::unique_ptr<CTokenObjectStorage> storage_;  // outlives the objects, which go with C_Finalize
};

TEST_F(SessionFunctions, ASearchShowsPrivateObjectsOnlyToTheLoggedInUser) {
  const CK_OBJECT_HANDLE shown = AddData("shown", CK_FALSE);
  const CK_OBJECT_HANDLE hidden = AddData("hidden", CK_TRUE);
  const CK_ULONG dataClass = CKO_DATA;
  const std::vector<CK_ATTRIBUTE> byClass = {{CKA_CLASS, const_cast<CK_ULONG*>(&dataClass), sizeof dataClass}};
  // Before login, the empty template matches only the public object.
  EXPECT_EQ(FindAll({}), std::vector<CK_OBJECT_HANDLE>{shown});
  ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  // Logged in, both match, in insertion order.
  EXPECT_EQ(FindAll(byClass), (std::vector<CK_OBJECT_HANDLE>{shown, hidden}));
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  ASSERT_EQ(C_Login(hSession_, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  EXPECT_EQ(FindAll(byClass), std::vector<CK_OBJECT_HANDLE>{shown}) << "the logout dropped the private object";

  CK_OBJECT_HANDLE handle;
  // Starts non-zero so the test can tell that a refused call still resets the count.
  CK_ULONG count = 7;
  EXPECT_EQ(C_FindObjects(hSession_, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(count, 0u);
  // A null template is accepted only with a count of zero.
  EXPECT_EQ(C_FindObjectsInit(hSession_, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjectsInit(hSession_ + 1000, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionFunctions, DigestsInOnePartAndInMany) {
  const std::string& data = kAbc.data;
  const std::vector<CK_BYTE>& expected = kAbc.sha1;
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  std::vector<CK_BYTE> digest(20);
  CK_ULONG length = 0;
  ASSERT_EQ(C_DigestInit(hSession_, &sha1), CKR_OK);
  // A null output buffer only reports the length. The operation stays active, so the next call can
  // still finish it.
  ASSERT_EQ(C_Digest(hSession_, P(data), data.size(), nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 20u);
  ASSERT_EQ(C_Digest(hSession_, P(data), data.size(), digest.data(), &length), CKR_OK);
  EXPECT_EQ(digest, expected);

  ASSERT_EQ(C_DigestInit(hSession_, &sha1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(hSession_, P(data), 1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(hSession_, P(data) + 1, 2), CKR_OK);
  // Zeroed so that a match proves C_DigestFinal wrote the digest.
  std::fill(digest.begin(), digest.end(), 0);
  ASSERT_EQ(C_DigestFinal(hSession_, digest.data(), &length), CKR_OK);
  EXPECT_EQ(digest, expected);
  // Final ended the operation, so a second Final has nothing to finish.
  EXPECT_EQ(C_DigestFinal(hSession_, digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestInit(hSession_ + 1000, &sha1), CKR_SESSION_HANDLE_INVALID);
}

// A digest touches nothing another process shares: it goes on while another
// process holds the slot's transaction.
TEST_F(SessionFunctions, DigestsGoOnWhileAnotherProcessHoldsTheSlotTransaction) {
  qvtest::ProcessLatch held, release;
  // Once held is signalled, the other process owns the slot transaction until release is
  // signalled.
  const auto other = HoldTransactionInOtherProcess(held, release);
  ASSERT_TRUE(held.Await());
  our_test_namespace::CProcessMutex slotMutex;
  // The slot's named process mutex is opened here only to check that it is busy.
  ASSERT_EQ(slotMutex.Open(IpcSlotMutexName(kSlot0).c_str()), our_test_namespace::PMUTEX_OK);
  ASSERT_EQ(slotMutex.TryLock(), our_test_namespace::PMUTEX_BUSY) << "the other process holds the transaction";

  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  std::vector<CK_BYTE> whole(20), parts(20);
  CK_ULONG wholeLength = whole.size(), partsLength = parts.size();
  std::vector<CK_RV> results;
  // The latch release is handed to BlockingCall as its second callable. The assertion below
  // requires that the digests returned while the other process still held the slot.
  qvtest::BlockingCall digests(
      [&] {
        results = {C_DigestInit(hSession_, &sha1),
                   C_Digest(hSession_, P(kAbc.data), kAbc.data.size(), whole.data(), &wholeLength),
                   C_DigestInit(hSession_, &sha1),
                   C_DigestUpdate(hSession_, P(kLong.data), 10),
                   C_DigestUpdate(hSession_, P(kLong.data) + 10, kLong.data.size() - 10),
                   C_DigestFinal(hSession_, parts.data(), &partsLength)};
      },
      [&release] { release.Release(); });
  ASSERT_TRUE(digests.Returned()) << "the digests waited for the other process";
  EXPECT_EQ(results, std::vector<CK_RV>(6, CKR_OK));
  EXPECT_EQ(whole, kAbc.sha1);
  EXPECT_EQ(parts, kLong.sha1);
  // Still busy after the digests, which shows they never needed the slot mutex.
  EXPECT_EQ(slotMutex.TryLock(), our_test_namespace::PMUTEX_BUSY) << "the other process held it throughout";

  release.Release();
  // The other process exits with 0 only after it is released.
  EXPECT_EQ(other->Wait(), 0);
}

// Two threads digesting on one session at once: every call answers as it
// would in some order of the two threads' calls, and a digest that completes
// is that of its own thread's message (whichever thread's C_DigestInit began
// it).
TEST_F(SessionFunctions, TwoThreadsDigestingOnOneSessionGetTheStandardAnswers) {
  // Rounds per thread; enough for the two threads' calls to interleave.
  constexpr int kRounds = 3000;
  struct Tally {
    int completed = 0;
    int refused = 0;  // an Init while the other thread's digest was active, a digest after it completed
    std::vector<std::string> wrong;
  };
  // After a refused Init, the thread still calls C_Digest. That call may complete the operation
  // the other thread began, so the result must match this thread's own message.
  auto digest = [this](const Message& message, Tally* tally) {
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    for (int round = 0; round < kRounds; ++round) {
      const CK_RV init = C_DigestInit(hSession_, &sha1);
      if (init == CKR_OPERATION_ACTIVE) {
        ++tally->refused;
      } else if (init != CKR_OK) {
        tally->wrong.push_back(std::string("C_DigestInit ") + CkrName(init));
      }
      std::vector<CK_BYTE> out(20);
      CK_ULONG length = out.size();
      const CK_RV rv = C_Digest(hSession_, P(message.data), message.data.size(), out.data(), &length);
      // The other thread's C_Digest already completed the operation this round meant to use.
      if (rv == CKR_OPERATION_NOT_INITIALIZED) {
        ++tally->refused;
      } else if (rv != CKR_OK) {
        tally->wrong.push_back(std::string("C_Digest ") + CkrName(rv));
      } else if (length != 20 || out != message.sha1) {
        tally->wrong.push_back("a digest of other data in round " + std::to_string(round));
      } else {
        ++tally->completed;
      }
    }
  };
  Tally first, second;
  // The spawned thread digests kLong and this thread digests kAbc, so a crossed result shows up as
  // a wrong digest. std::cref avoids copying the message.
  std::thread other(digest, std::cref(kLong), &second);
  digest(kAbc, &first);
  other.join();
  EXPECT_EQ(first.wrong, std::vector<std::string>{});
  EXPECT_EQ(second.wrong, std::vector<std::string>{});
  // Refusals are allowed, but at least one round must complete across both threads.
  EXPECT_GT(first.completed + second.completed, 0);
  std::cout << "completed " << first.completed << " + " << second.completed << ", refused " << first.refused
            << " + " << second.refused << std::endl;

  // The session's digest state is whole afterwards.
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  std::vector<CK_BYTE> out(20);
  CK_ULONG length = out.size();
  // Each thread's last call is C_Digest, so no operation should remain active and this Init must
  // succeed.
  ASSERT_EQ(C_DigestInit(hSession_, &sha1), CKR_OK);
  ASSERT_EQ(C_Digest(hSession_, P(kAbc.data), kAbc.data.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(out, kAbc.sha1);
}

// Random bytes come from the token: none, one, and many at once.
TEST_F(SessionFunctions, RandomBytesOfAnyLength) {
  const std::string seed = "seed";
  EXPECT_EQ(C_SeedRandom(hSession_, P(seed), seed.size()), CKR_OK);
  // A null buffer is accepted for zero bytes.
  EXPECT_EQ(C_GenerateRandom(hSession_, nullptr, 0), CKR_OK);
  // A null buffer is refused for one byte.
  EXPECT_EQ(C_GenerateRandom(hSession_, nullptr, 1), CKR_ARGUMENTS_BAD);
  // The second byte is a sentinel placed just past the one-byte request.
  CK_BYTE one[2] = {0, 0x5A};
  EXPECT_EQ(C_GenerateRandom(hSession_, one, 1), CKR_OK);
  EXPECT_EQ(one[1], 0x5A) << "nothing written past the length";
  constexpr size_t kLarge = 4096;
  std::vector<CK_BYTE> first(kLarge, 0), second(kLarge, 0);
  // Two 4096-byte requests in one call each. The checks below require the results to differ from
  // each other and from all zeros.
  ASSERT_EQ(C_GenerateRandom(hSession_, first.data(), kLarge), CKR_OK);
  ASSERT_EQ(C_GenerateRandom(hSession_, second.data(), kLarge), CKR_OK);
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<CK_BYTE>(kLarge, 0));
}

}  // namespace
