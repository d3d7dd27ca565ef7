// Two module processes with slots on one virtual token, through the real
// daemon and driver: each one's object table follows what the other does to
// the token's objects, PINs and storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "p11/fat8/tests/fat8_checker.h"
#include "p11/session/tests/slot_stack.h"
#include "p11/token/io_command.h"
#include "tests/support/thread_state.h"

namespace {

using Strings = std::vector<std::string>;

// Takes the labels by value and sorts the copy, so tests compare which labels a table holds
// regardless of handle order, which each process assigns itself.
Strings Sorted(Strings labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The public data file of the slot's token, byte for byte.
std::vector<uint8_t> PublicDataFile(SlotModule& module) {
  // Reads the whole public file inside the token bracket. It yields an empty image if opening or
  // sizing fails, and clears the image on a short read so a partial file is never checked.
  return module.InCall([&] {
    CIOCommand file(REAL_FILE_PUBLIC, CSlotMgr::GetInstance());
    file.SetSlotID(module.slot->GetSlotID());
    uint32_t size = 0;
    if (!file.OpenRealFile() || !file.GetRealFileSize(&size)) return std::vector<uint8_t>();
    std::vector<uint8_t> image(size);
    uint32_t got = 0;
    if (!file.Read(0, size, &got, image.data()) || got != size) image.clear();
    file.Close();
    return image;
  });
}

TEST_F(SlotsOnTheRealStack, ObjectsCreatedChangedAndDestroyedInOneProcessAreSeenInTheOther) {
  const std::string userPin = kUserPin;
  // Each latch lets one process release a step that the other awaits, so the two processes take
  // turns in a fixed order.
  qvtest::ProcessLatch ready, created, seen, changed, seenChanged, destroyed;
  qvtest::ChildProcess other([&] {
    SlotModule module;
    // Each distinct exit code from 10 upward names the child's step that failed, and other.Wait()
    // reports it.
    if (!module.bStarted) return 10;
    const CK_SESSION_HANDLE hSession = module.OpenSession();
    if (module.LogIn(hSession, userPin) != CKR_OK) return 11;
    // The child is logged in before the parent creates anything, so it is entitled to see the
    // private object when the change arrives.
    ready.Release();
    if (!created.Await()) return 12;
    // The wait allows for the change reaching this process's table after the latch. "session only"
    // must not appear, because session objects stay in the process that made them.
    if (!qvtest::WaitUntil([&] { return Sorted(module.Labels(hSession)) == Strings({"private", "public"}); }))
      return 13;
    seen.Release();
    if (!changed.Await()) return 14;
    if (!qvtest::WaitUntil([&] { return Sorted(module.Labels(hSession)) == Strings({"private", "renamed"}); }))
      return 15;
    seenChanged.Release();
    if (!destroyed.Await()) return 16;
    if (!qvtest::WaitUntil([&] { return module.Labels(hSession).empty(); })) return 17;
    return 0;
  });

  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  ASSERT_TRUE(ready.Await()) << "the other process has its session and login";
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  ASSERT_EQ(module.LogIn(hSession, kUserPin), CKR_OK);
  const CK_OBJECT_HANDLE hPublic = module.Create(hSession, "public");
  const CK_OBJECT_HANDLE hPrivate = module.Create(hSession, "private", true, true);
  module.Create(hSession, "session only", false);  // never leaves this process
  ASSERT_NE(hPublic, CK_INVALID_HANDLE);
  ASSERT_NE(hPrivate, CK_INVALID_HANDLE);
  created.Release();
  ASSERT_TRUE(seen.Await()) << "the other process reads both new objects";

  char label[] = "renamed";
  // The length 7 is the length of "renamed" without its terminator.
  const CK_ATTRIBUTE entry = {CKA_LABEL, label, 7};
  ASSERT_EQ(module.InCall([&] { return module.slot->SetAttributeValue(hSession, hPublic, &entry, 1); }), CKR_OK);
  changed.Release();
  ASSERT_TRUE(seenChanged.Await()) << "the other process reads the new label";

  ASSERT_EQ(module.InCall([&] { return module.slot->DestroyObject(hSession, hPublic); }), CKR_OK);
  ASSERT_EQ(module.InCall([&] { return module.slot->DestroyObject(hSession, hPrivate); }), CKR_OK);
  destroyed.Release();
  // Zero means the child passed every step.
  EXPECT_EQ(other.Wait(), 0) << stack_.Daemon().Output();
}

TEST_F(SlotsOnTheRealStack, APinChangeOrAReinitialisationInOneProcessEndsTheOthersLoginAndItsObjects) {
  const std::string userPin = kUserPin;
  qvtest::ProcessLatch prepared, ready, loggedOut, reinitialised;
  qvtest::ChildProcess other([&] {
    // The child starts only after both objects exist, so its first session and login read them
    // from the token rather than from change records.
    if (!prepared.Await()) return 10;
    SlotModule module;
    if (!module.bStarted) return 11;
    const CK_SESSION_HANDLE hSession = module.OpenSession();
    if (module.LogIn(hSession, userPin) != CKR_OK) return 12;
    if (Sorted(module.Labels(hSession)) != Strings({"private", "public"})) return 13;
    ready.Release();
    if (!qvtest::WaitUntil([&] {
          // After the other process's PIN change, this process's user must be logged out and the
          // private object dropped, leaving only "public".
          return !module.InTransaction([&] { return module.slot->IsUserLoggedIn(); }) &&
                 module.Labels(hSession) == Strings({"public"});
        }))
      return 14;
    loggedOut.Release();
    if (!reinitialised.Await()) return 15;
    // Reinitialisation is taken as done here once no read-write session is left.
    if (!qvtest::WaitUntil([&] { return module.InTransaction([&] { return module.slot->CountRWSessions(); }) == 0; }))
      return 16;
    // Everything of the old contents is gone; a new session reads the new.
    if (module.ObjectCount() != 0) return 17;
    // A new session is opened because the one opened earlier is not used after the
    // reinitialisation.
    if (module.Labels(module.OpenSession()) != Strings({"fresh"})) return 18;
    return 0;
  });

  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  CK_SESSION_HANDLE hSession = module.OpenSession();
  ASSERT_EQ(module.LogIn(hSession, kUserPin), CKR_OK);
  ASSERT_NE(module.Create(hSession, "public"), CK_INVALID_HANDLE);
  ASSERT_NE(module.Create(hSession, "private", true, true), CK_INVALID_HANDLE);
  prepared.Release();
  ASSERT_TRUE(ready.Await()) << "the other process has read both objects";

  const std::string newPin = "87654321";
  ASSERT_EQ(module.InCall([&] {
    // Passes the old PIN, then the new one. The child's login used kUserPin, so only this change
    // can log it out.
    return module.slot->GetTokenPtr()->cmd_ChangeUPin(reinterpret_cast<const uint8_t*>(kUserPin.data()),
                                                      kUserPin.size(),
                                                      reinterpret_cast<const uint8_t*>(newPin.data()),
                                                      newPin.size());
  }),
            CKR_OK);
  ASSERT_TRUE(loggedOut.Await()) << "the other process's user is logged out, its private object gone";

  // The token work of C_InitToken, then what this process does after it.
  ASSERT_EQ(module.InCall([&] {
    return module.slot->GetTokenPtr()->InitToken(reinterpret_cast<const uint8_t*>(kSOPin.data()), kSOPin.size());
  }),
            CKR_OK);
  // Runs after InitToken succeeds. The notification is what tells the other process its sessions
  // and objects are gone.
  module.InTransaction([&] {
    module.slot->OnTokenInitialized();
    module.slot->NotifyObjectChange(NOTIFY_TOKEN_INITIALIZED);
  });
  hSession = module.OpenSession();
  ASSERT_NE(module.Create(hSession, "fresh"), CK_INVALID_HANDLE);
  reinitialised.Release();
  EXPECT_EQ(other.Wait(), 0) << stack_.Daemon().Output();
}

// Both processes create ten objects each at the same time; each sees all
// twenty, and the public volume stays sound.
TEST_F(SlotsOnTheRealStack, InterleavedCreationsOfTwoProcessesLoseNothing) {
  // The loop yields twenty labels, "a0" to "a9" from this process and "b0" to "b9" from the child.
  constexpr int kEach = 10;
  Strings all;
  for (int i = 0; i < kEach; ++i) {
    all.push_back("a" + std::to_string(i));
    all.push_back("b" + std::to_string(i));
  }
  // Sorted once here so it can be compared directly with Sorted(Labels(...)).
  all = Sorted(all);
  qvtest::ProcessLatch ready, go;
  qvtest::ChildProcess other([&] {
    SlotModule module;
    if (!module.bStarted) return 10;
    const CK_SESSION_HANDLE hSession = module.OpenSession();
    // Released before awaiting go, so both processes have their sessions before either starts
    // creating, and their creations overlap.
    ready.Release();
    if (!go.Await()) return 11;
    for (int i = 0; i < kEach; ++i)
      if (module.Create(hSession, "b" + std::to_string(i)) == CK_INVALID_HANDLE) return 12;
    if (!qvtest::WaitUntil([&] { return Sorted(module.Labels(hSession)) == all; })) return 13;
    return 0;
  });

  SlotModule module;
  ASSERT_TRUE(module.bStarted) << stack_.Daemon().Output();
  const CK_SESSION_HANDLE hSession = module.OpenSession();
  ASSERT_TRUE(ready.Await());
  go.Release();
  for (int i = 0; i < kEach; ++i) ASSERT_NE(module.Create(hSession, "a" + std::to_string(i)), CK_INVALID_HANDLE);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return Sorted(module.Labels(hSession)) == all; }))
      << "this process sees every object of both";
  // Waiting for the child first means all twenty writes are finished before the file is checked.
  ASSERT_EQ(other.Wait(), 0) << stack_.Daemon().Output();

  // Checks the volume's structure after the concurrent writes.
  const Fat8Check check = CheckFat8Image(PublicDataFile(module));
  EXPECT_TRUE(check.Clean()) << check.Describe();
  // A process reading the token afresh finds the same twenty.
  module.InTransaction([&] { module.slot->UnloadAll(); });
  EXPECT_EQ(Sorted(module.Labels(module.OpenSession())), all);
}

}  // namespace
