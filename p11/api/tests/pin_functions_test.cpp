// Token initialisation and the PIN functions through the module against the
// real daemon, driver and a virtual token: the token made afresh under other
// processes' sessions, the PIN-state flags each function leaves, a PIN locked
// by wrong tries and unblocked, and a PIN change that reaches the logins of
// other processes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/data_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "tests/support/child_process.h"
#include "tests/support/deadline.h"
#include "vtoken/provisioning.h"

namespace {

using PinFunctions = ModuleTest;

constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
constexpr CK_FLAGS kUserInitialised = CKF_USER_PIN_INITIALIZED;
constexpr CK_FLAGS kUserToChange = CKF_USER_PIN_TO_BE_CHANGED;
constexpr CK_FLAGS kSOToChange = CKF_SO_PIN_TO_BE_CHANGED;
// Tests compare only these bits of CK_TOKEN_INFO.flags, so CKF_TOKEN_INITIALIZED and the try
// counters never disturb a PIN-state comparison; kUserTries masks the three bits that report wrong
// user-PIN tries in the same way.
constexpr CK_FLAGS kPinStateFlags = kUserInitialised | kUserToChange | kSOToChange;
constexpr CK_FLAGS kUserTries = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// The PKCS#11 calls take a non-const pointer, so the const is cast away; the PIN is passed with
// its length and no terminator, and the string must outlive the call.
CK_UTF8CHAR_PTR P(const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); }

CK_SESSION_HANDLE Open(CK_FLAGS flags) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  EXPECT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | flags, nullptr, nullptr, &hSession), CKR_OK);
  return hSession;
}

// C_InitToken takes a fixed 32-byte label that is not null-terminated, so exactly 32 bytes of
// PaddedLabel's result are copied.
CK_RV InitToken(CK_SLOT_ID slotID, const std::string& soPin, const std::string& label) {
  CK_UTF8CHAR padded[32];
  std::memcpy(padded, PaddedLabel(label).data(), sizeof padded);
  return C_InitToken(slotID, P(soPin), soPin.size(), padded);
}

// Zero-initialised, so a failed call leaves every flag clear and the expectation records the
// failure.
CK_TOKEN_INFO TokenInfo() {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  return info;
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE type, const std::string& pin) {
  return C_Login(hSession, type, P(pin), pin.size());
}

CK_RV SetPin(CK_SESSION_HANDLE hSession, const std::string& oldPin, const std::string& newPin) {
  return C_SetPIN(hSession, P(oldPin), oldPin.size(), P(newPin), newPin.size());
}

// In another process: a data object saved as a token object on the public
// volume, as C_CreateObject saves one.
int SaveDataObject(CTestSlot& slot, CCryptToken& token) {
  CTokenObjectStorage storage(&token);
  // The slot stays locked for the whole save and is released when transaction leaves scope, on
  // every return path.
  CScopedLockSlotHelper transaction(&slot);
  // The token is locked, bound and its public volume mounted, in that order. The exit code tells
  // which step failed: 1 for these, 2 for the object, 3 for the unlock, and 0 for success.
  if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK || token.fs_MountStorage(false) != CKR_OK)
    return 1;
  CDataObject object;
  object.SetToken(&storage);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE entries[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, const_cast<char*>("kept"), 4}};
  if (!object.InitObject() || object.ModifyObject(entries, 2) != CKR_OK || object.SaveObject(true) != CKR_OK) return 2;
  return token.UnlockToken() == CKR_OK ? 0 : 3;
}

// In another process: how many objects the public volume holds.
int CountObjects(CTestSlot& slot, CCryptToken& token) {
  CScopedLockSlotHelper transaction(&slot);
  uint8_t ids[255];
  // The count is the buffer's capacity on the way in and the number of entries on the way out; 255
  // ids keeps it within uint8_t and within an exit code.
  uint8_t count = sizeof ids;
  if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK ||
      !token.GetIndexFileList(false, ids, &count))
    count = 100;
  token.UnlockToken();
  return count;
}

TEST_F(PinFunctions, InitTokenFormatsATokenHoldingObjectsUnderAnotherProcessesSession) {
  ASSERT_TRUE(StartWithInitialisedToken("before")) << stack_.Daemon().Output();
  // Another process saves an object, so the later count of 0 shows that C_InitToken wiped the
  // volume.
  ASSERT_EQ(InOtherProcess(SaveDataObject), 0);
  ASSERT_EQ(InOtherProcess(CountObjects), 1);
  Initialize();

  const CK_SESSION_HANDLE hSession = Open(0);
  // An open session of this very process makes C_InitToken refuse; it is closed before the
  // remaining checks.
  EXPECT_EQ(InitToken(kSlot0, kSOPin, "after"), CKR_SESSION_EXISTS) << "a session of this process";
  ASSERT_EQ(C_CloseSession(hSession), CKR_OK);
  CK_UTF8CHAR label[32];
  std::memcpy(label, PaddedLabel("after").data(), sizeof label);
  // A null label or a zero PIN length is refused before anything else; 0x1234 names no slot, and
  // kSlot + 1 is a reader with no token.
  EXPECT_EQ(C_InitToken(kSlot0, P(kSOPin), kSOPin.size(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_InitToken(kSlot0, P(kSOPin), 0, label), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_InitToken(0x1234, P(kSOPin), kSOPin.size(), label), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_InitToken(kSlot + 1, P(kSOPin), kSOPin.size(), label), CKR_TOKEN_NOT_PRESENT) << "an empty reader";
  EXPECT_EQ(InitToken(kSlot0, "1", "after"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(InitToken(kSlot0, "wrong-so-pin", "after"), CKR_PIN_INCORRECT);
  // The refused calls left the label as "before", so none of them formatted the token.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TokenInfo().label), 32), PaddedLabel("before"));
  ASSERT_EQ(InOtherProcess(CountObjects), 1) << "the refused calls left the token as it was";

  // Another process keeps a session open; it goes with the old token.
  qvtest::ProcessLatch opened;
  // The child opens a session, signals, and then polls every 20 ms until the session turns invalid
  // or the deadline passes. It exits with 0 only if the session ended.
  qvtest::ChildProcess other([&opened] {
    CK_SESSION_HANDLE hOther = CK_INVALID_HANDLE;
    if (C_Initialize(nullptr) != CKR_OK || C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hOther) != CKR_OK)
      return 1;
    opened.Release();
    CK_SESSION_INFO info;
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
    while (C_GetSessionInfo(hOther, &info) == CKR_OK && std::chrono::steady_clock::now() < deadline) usleep(20000);
    const CK_RV rv = C_GetSessionInfo(hOther, &info);
    C_Finalize(nullptr);
    return rv == CKR_SESSION_HANDLE_INVALID ? 0 : 2;
  });
  // Waiting on the latch makes sure the other session exists before the token is initialised, so
  // the test does not pass merely because the child opened it too late.
  ASSERT_TRUE(opened.Await());
  ASSERT_EQ(InitToken(kSlot0, kSOPin, "after"), CKR_OK);
  EXPECT_EQ(other.Wait(), 0) << "the other process's session outlived the initialisation";

  EXPECT_EQ(InOtherProcess(CountObjects), 0);
  const CK_TOKEN_INFO info = TokenInfo();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), PaddedLabel("after"));
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  // Of the PIN-state flags, only the SO one is set; the user PIN is not yet initialised.
  EXPECT_EQ(info.flags & kPinStateFlags, kSOToChange) << "the user PIN waits for C_InitPIN";
  EXPECT_EQ(Login(Open(0), CKU_USER, kDefaultPin), CKR_OK) << "the default user PIN of the settings";
}

// What each PIN function leaves in the token's PIN-state flags, in this
// process and (through the token) in every other.
TEST_F(PinFunctions, ThePinStateFlagsFollowThePinFunctions) {
  ASSERT_TRUE(StartWithInitialisedToken("flags")) << stack_.Daemon().Output();
  Initialize();
  const auto flags = [] { return TokenInfo().flags & kPinStateFlags; };
  ASSERT_EQ(flags(), kSOToChange);
  const CK_SESSION_HANDLE hSession = Open(CKF_RW_SESSION);
  const std::string userPin = "24681357", soPin = "so-secret-2";

  ASSERT_EQ(Login(hSession, CKU_SO, kSOPin), CKR_OK);
  ASSERT_EQ(C_InitPIN(hSession, P(userPin), userPin.size()), CKR_OK);
  // C_InitPIN marks the user PIN initialised and due to be changed; the SO flag stays until the SO
  // changes his own PIN.
  EXPECT_EQ(flags(), kUserInitialised | kUserToChange | kSOToChange);
  // A null PIN with a nonzero length gives CKR_ARGUMENTS_BAD, and a length of 1 is under the
  // token's minimum.
  EXPECT_EQ(C_InitPIN(hSession, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_InitPIN(hSession, P(userPin), 1), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(SetPin(hSession, "wrong-so-pin", soPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(flags(), kUserInitialised | kUserToChange | kSOToChange) << "a refused change leaves the flags";
  ASSERT_EQ(SetPin(hSession, kSOPin, soPin), CKR_OK);
  EXPECT_EQ(flags(), kUserInitialised | kUserToChange);

  ASSERT_EQ(C_Logout(hSession), CKR_OK);
  EXPECT_EQ(Login(hSession, CKU_SO, kSOPin), CKR_PIN_INCORRECT) << "the SO PIN was changed";
  ASSERT_EQ(Login(hSession, CKU_SO, soPin), CKR_OK);
  ASSERT_EQ(C_Logout(hSession), CKR_OK);
  ASSERT_EQ(Login(hSession, CKU_USER, userPin), CKR_OK);
  // Only the SO may call C_InitPIN, so a user login gets CKR_USER_NOT_LOGGED_IN.
  EXPECT_EQ(C_InitPIN(hSession, P(userPin), userPin.size()), CKR_USER_NOT_LOGGED_IN) << "the user may not";
  ASSERT_EQ(SetPin(hSession, userPin, kDefaultPin), CKR_OK);
  // The user changing his own PIN clears the to-be-changed flag and leaves only the initialised
  // one.
  EXPECT_EQ(flags(), kUserInitialised);
  // An empty old PIN is refused for its length rather than as incorrect.
  EXPECT_EQ(SetPin(hSession, "", kDefaultPin), CKR_PIN_LEN_RANGE);
}

TEST_F(PinFunctions, AUserPinLockedByWrongTriesIsUnblockedByTheSecurityOfficer) {
  // With user_tries set to 3, the sequence in steps is fully determined.
  stack_.CreateToken("tries", kUserPin, kSOPin, {9, 9, 9, 9, 9, 9, 9, 9},
                     [](vtoken::TokenSetup& setup) { setup.user_tries = 3; });
  ASSERT_TRUE(stack_.Start() && stack_.WaitForToken(kSlot0, true)) << stack_.Daemon().Output();
  Initialize();
  ASSERT_EQ(InitToken(kSlot0, kSOPin, "tries"), CKR_OK);
  const CK_SESSION_HANDLE hSession = Open(CKF_RW_SESSION);
  const auto tries = [] { return TokenInfo().flags & kUserTries; };
  EXPECT_EQ(tries(), 0u);
  struct Step {
    CK_RV rv;
    CK_FLAGS flags;
  };
  // With 3 tries, the first wrong PIN leaves 2 (count low), the second leaves 1 (final try), and
  // the third leaves 0 (locked). Any further try stays locked and the low and final flags are
  // cleared.
  const Step steps[] = {
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Login(hSession, CKU_USER, "wrong"), step.rv);
    EXPECT_EQ(tries(), step.flags);
  }
  EXPECT_EQ(Login(hSession, CKU_USER, kDefaultPin), CKR_PIN_LOCKED) << "the right PIN no longer helps";

  ASSERT_EQ(Login(hSession, CKU_SO, kSOPin), CKR_OK);
  const std::string userPin = "unblocked";
  // C_InitPIN by the SO sets a new user PIN and resets the counter, so every try flag clears.
  ASSERT_EQ(C_InitPIN(hSession, P(userPin), userPin.size()), CKR_OK);
  EXPECT_EQ(tries(), 0u);
  ASSERT_EQ(C_Logout(hSession), CKR_OK);
  EXPECT_EQ(Login(hSession, CKU_USER, userPin), CKR_OK);
}

// A user PIN changed with nobody logged in: the token checks the old PIN,
// nothing is cached, and another process's user login ends.
TEST_F(PinFunctions, AUserPinChangeEndsTheUserLoginOfOtherProcesses) {
  ASSERT_TRUE(StartWithInitialisedToken("change")) << stack_.Daemon().Output();
  Initialize();
  // The read-only session is logged in as user here. The child changes the PIN while no login of
  // its own exists.
  const CK_SESSION_HANDLE hSession = Open(0);
  ASSERT_EQ(Login(hSession, CKU_USER, kDefaultPin), CKR_OK);
  const std::string newPin = "97531";

  qvtest::ChildProcess changer([&newPin] {
    CK_SESSION_HANDLE hOther = CK_INVALID_HANDLE;
    if (C_Initialize(nullptr) != CKR_OK || C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hOther) != CKR_OK)
      return 1;
    // A read-only session refuses C_SetPIN; hOther is then reused for a read-write session, and
    // the first session stays open.
    if (SetPin(hOther, kDefaultPin, newPin) != CKR_SESSION_READ_ONLY) return 2;
    if (C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hOther) != CKR_OK) return 3;
    if (SetPin(hOther, "wrong", newPin) != CKR_PIN_INCORRECT) return 4;
    if (SetPin(hOther, kDefaultPin, newPin) != CKR_OK) return 5;
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot0);
    CK_RV cached;
    {
      CScopedLockSlotHelper transaction(slot);
      cached = slot->GetTokenPtr()->ReVerifyUPin();
    }
    C_Finalize(nullptr);
    // Exit codes 1 to 6 name the step that failed.
    return cached == CKR_USER_NOT_LOGGED_IN ? 0 : 6;
  });
  ASSERT_EQ(changer.Wait(), 0);

  CK_SESSION_INFO info{};
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
  // The change reaches this process only through the token, so the test polls every 20 ms until
  // the login drops to public, the session fails, or the deadline passes.
  while (C_GetSessionInfo(hSession, &info) == CKR_OK && info.state != CKS_RO_PUBLIC_SESSION &&
         std::chrono::steady_clock::now() < deadline)
    usleep(20000);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "the other process's change did not end this login";
  // The old PIN is now refused and the new one is accepted, which shows that the token holds the
  // changed PIN.
  EXPECT_EQ(Login(hSession, CKU_USER, kDefaultPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(hSession, CKU_USER, newPin), CKR_OK);
}

}  // namespace
