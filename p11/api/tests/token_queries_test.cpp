// Slot and token information and the mechanisms against the real daemon,
// and token information following what other processes do to the token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/temp_dir.h"

namespace {

using TokenQueries = ModuleTest;

// The CK_*_INFO text fields are blank-padded and not NUL-terminated, so exactly width bytes are
// taken.
std::string Text(const unsigned char* field, size_t width) {
  return std::string(reinterpret_cast<const char*>(field), width);
}

// What another module process posts after changing the token.
void Announce(uint32_t ulCode, CK_SLOT_ID slotID) {
  // The raw client stands in for another module process. The slot ID is narrowed to 32 bits and
  // sent as the 4-byte payload of the request.
  qvtest::RawIpcClient other(0x7E200000u);
  const uint32_t slot = static_cast<uint32_t>(slotID);
  ASSERT_TRUE(other.SendRequest(0, ulCode, &slot, sizeof slot));
}

TEST_F(TokenQueries, SlotTokenAndMechanismInformation) {
  ASSERT_TRUE(StartWithInitialisedToken("queries")) << stack_.Daemon().Output();
  CK_SLOT_INFO slotInfo;
  // The check comes before C_Initialize, so even a null argument reports
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(C_GetSlotInfo(kSlot0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED) << "the initialised test comes first";
  Initialize();
  // Arguments are checked before the slot: a null pointer with an unknown slot reports
  // CKR_ARGUMENTS_BAD, and only a valid pointer reaches CKR_SLOT_ID_INVALID.
  EXPECT_EQ(C_GetSlotInfo(0x1234, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSlotInfo(0x1234, &slotInfo), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(C_GetSlotInfo(kSlot0, &slotInfo), CKR_OK);
  // Only the first four bytes of the slot description are compared.
  EXPECT_EQ(Text(slotInfo.slotDescription, 4), "KX 0");
  EXPECT_EQ(slotInfo.flags & (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
  ASSERT_EQ(C_GetSlotInfo(kSlot1, &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

  CK_TOKEN_INFO info;
  // Filling the structure with 0xA5 lets the flags comparison show whether the failing call wrote
  // anything.
  std::memset(&info, 0xA5, sizeof info);
  EXPECT_EQ(C_GetTokenInfo(kSlot1, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(0xA5A5A5A5A5A5A5A5)) << "nothing written";
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  // The label is compared in its full 32-byte blank-padded width.
  EXPECT_EQ(Text(info.label, 32), PaddedLabel("queries"));
  EXPECT_EQ(Text(info.serialNumber, 16), "0102030405060708");
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_RNG, 0u);
  // An initialised token reports real memory figures, unlike the uninitialised token in the last
  // test, which reports CK_UNAVAILABLE_INFORMATION.
  EXPECT_GT(info.ulTotalPublicMemory, 0u);

  CK_ULONG count = 0;
  // A null count pointer is refused.
  EXPECT_EQ(C_GetMechanismList(kSlot0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetMechanismList(kSlot0, nullptr, &count), CKR_OK);
  ASSERT_GT(count, 1u);
  // The buffer is one entry short, so the call must fail with CKR_BUFFER_TOO_SMALL and write the
  // full count back into room.
  std::vector<CK_MECHANISM_TYPE> mechanisms(count - 1);
  CK_ULONG room = count - 1;
  EXPECT_EQ(C_GetMechanismList(kSlot0, mechanisms.data(), &room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, count);
  // room already holds the full count from the failed call, so the second call fits exactly.
  mechanisms.resize(count);
  ASSERT_EQ(C_GetMechanismList(kSlot0, mechanisms.data(), &room), CKR_OK);
  EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_RSA_PKCS), mechanisms.end());
  // The mechanism list needs a token, so the empty slot reports CKR_TOKEN_NOT_PRESENT.
  EXPECT_EQ(C_GetMechanismList(kSlot1, nullptr, &count), CKR_TOKEN_NOT_PRESENT);

  CK_MECHANISM_INFO mechanism;
  ASSERT_EQ(C_GetMechanismInfo(kSlot0, CKM_RSA_PKCS, &mechanism), CKR_OK);
  EXPECT_NE(mechanism.flags & CKF_HW, 0u) << "the token computes RSA";
  // A mechanism the token does not list reports CKR_MECHANISM_INVALID, and a null info pointer
  // reports CKR_ARGUMENTS_BAD.
  EXPECT_EQ(C_GetMechanismInfo(kSlot0, CKM_AES_CBC, &mechanism), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(kSlot0, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
}

// Token information is read afresh on every call: it follows a label
// written, a PIN tried wrongly and a PIN changed by another process.
TEST_F(TokenQueries, TokenInformationFollowsAnotherProcess) {
  ASSERT_TRUE(StartWithInitialisedToken("before")) << stack_.Daemon().Output();
  Initialize();
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  // At the start no wrong PIN has been tried, so the count-low flag is clear.
  EXPECT_EQ(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);

  // InOtherProcess runs the lambda in a separate process, and its integer result (0 for success)
  // is the only thing that comes back. The slot transaction is held while the label is written.
  ASSERT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              CK_UTF8CHAR label[32];
              std::memcpy(label, PaddedLabel("after").data(), sizeof label);
              CScopedLockSlotHelper transaction(&slot);
              return token.SetTokenLabel(label) == CKR_OK ? 0 : 1;
            }),
            0);
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  EXPECT_EQ(Text(info.label, 32), PaddedLabel("after"));

  // A wrong PIN tried by another process lowers the retry counter. This process must then show
  // CKF_USER_PIN_COUNT_LOW without having tried anything itself.
  ASSERT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              CScopedLockSlotHelper transaction(&slot);
              const std::string wrong = "00000000";
              // The verification runs only between LockToken and UnlockToken, inside the slot
              // transaction.
              token.LockToken();
              const CK_RV rv = token.cmd_VerifyUPin(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size());
              token.UnlockToken();
              return rv == CKR_PIN_INCORRECT ? 0 : 1;
            }),
            0);
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);

  // A PIN change with its PIN-state write, as C_SetPIN makes it; the
  // module's flags then agree with the other process's own reading.
  qvtest::TempDir dir;
  // Because the lambda runs in another process, a file carries the flags it reads back to this
  // one.
  const std::string seen = dir.File("flags");
  ASSERT_EQ(InOtherProcess([&seen](CTestSlot& slot, CCryptToken& token) {
              const std::string oldPin = qvtest::TokenStack::kDefaultUserPin;
              const std::string newPin = "24681357";
              CScopedLockSlotHelper transaction(&slot);
              // The distinct returns 1, 2 and 3 show which step failed when the expectation of 0
              // does not hold.
              if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK) return 1;
              if (token.cmd_ChangeUPin(reinterpret_cast<const uint8_t*>(oldPin.data()), oldPin.size(),
                                       reinterpret_cast<const uint8_t*>(newPin.data()), newPin.size()) != CKR_OK)
                return 2;
              // Clearing the to-be-changed state and refreshing the token info before reading the
              // flags makes the recorded value reflect the state after the change.
              if (!token.ClearUserPinToBeChanged() || token.RefreshTokenInfo() != CKR_OK) return 3;
              qvtest::WriteFile(seen, std::to_string(token.GetTokenInfo()->flags));
              token.UnlockToken();
              return 0;
            }),
            0);
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  // The flags are compared as decimal text, the form in which the other process wrote them.
  EXPECT_EQ(std::to_string(info.flags), qvtest::ReadFile(seen));
}

// A token without storage is described as not initialised; once another
// process initialises it and says so, this process attaches the new storage
// without the token leaving the slot.
TEST_F(TokenQueries, ATokenInitialisedByAnotherProcessIsTakenUp) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  // A token without storage reads as not initialised and reports CK_UNAVAILABLE_INFORMATION for
  // its memory.
  EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);

  const std::string soPin = kSOPin;
  ASSERT_EQ(InOtherProcess([&soPin](CTestSlot& slot, CCryptToken& token) {
              return InitialiseToken(slot, token, soPin, "fresh");
            }),
            0);
  // The notification is posted separately after the initialisation, as another module process
  // would post it.
  Announce(NOTIFY_TOKEN_INITIALIZED, kSlot0);
  bool bTakenUp = false;
  // The storage is attached asynchronously, so this polls up to 200 times, 50 ms apart, for about
  // ten seconds.
  for (int i = 0; i < 200 && !bTakenUp; ++i) {
    ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
    bTakenUp = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    if (!bTakenUp) usleep(50000);
  }
  ASSERT_TRUE(bTakenUp) << "the initialised token's storage was not attached";
  EXPECT_EQ(Text(info.label, 32), PaddedLabel("fresh"));
  EXPECT_GT(info.ulFreePublicMemory, 0u);
  CK_SLOT_ID slot = 0;
  // Taking up the new storage must raise no slot event, because the token never left.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT) << "the token never left";
}

}  // namespace
