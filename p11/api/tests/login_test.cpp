// Sessions, logins and logouts through the module's functions against the
// real daemon, driver and virtual tokens: what each session state admits, a
// login shared by the sessions of its slot and no other, and the idle
// timeout that C_GetSessionInfo applies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"

namespace {

using Logins = ModuleTest;

const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;

CK_UTF8CHAR_PTR P(const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); }

CK_SESSION_HANDLE Open(CK_SLOT_ID slotID, CK_FLAGS flags) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  EXPECT_EQ(C_OpenSession(slotID, CKF_SERIAL_SESSION | flags, nullptr, nullptr, &hSession), CKR_OK);
  return hSession;
}

CK_STATE StateOf(CK_SESSION_HANDLE hSession) {
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_OK);
  return info.state;
}

CK_RV InitToken(CK_SLOT_ID slotID, const std::string& soPin, const std::string& label) {
  CK_UTF8CHAR padded[32];
  std::memcpy(padded, PaddedLabel(label).data(), sizeof padded);
  return C_InitToken(slotID, P(soPin), soPin.size(), padded);
}

// Each row puts a fresh session of the slot in one state and calls one
// function there.
TEST_F(Logins, EachSessionStateAdmitsItsFunctions) {
  ASSERT_TRUE(StartWithInitialisedToken("states")) << stack_.Daemon().Output();
  Initialize();
  struct State {
    const char* name;
    CK_FLAGS flags;
    int login;  // -1 nobody, else the user type
    CK_STATE state;
  };
  const State states[] = {
      {"RO public", 0, -1, CKS_RO_PUBLIC_SESSION},
      {"RW public", CKF_RW_SESSION, -1, CKS_RW_PUBLIC_SESSION},
      {"RO user", 0, CKU_USER, CKS_RO_USER_FUNCTIONS},
      {"RW user", CKF_RW_SESSION, CKU_USER, CKS_RW_USER_FUNCTIONS},
      {"RW SO", CKF_RW_SESSION, CKU_SO, CKS_RW_SO_FUNCTIONS},
  };
  const std::string soPin = kSOPin;
  CK_BYTE random[8];
  using Call = std::function<CK_RV(CK_SESSION_HANDLE, const State&)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"login user", [&](CK_SESSION_HANDLE h, const State&) { return C_Login(h, CKU_USER, P(kDefaultPin), kDefaultPin.size()); }},
      {"login SO", [&](CK_SESSION_HANDLE h, const State&) { return C_Login(h, CKU_SO, P(soPin), soPin.size()); }},
      {"logout", [](CK_SESSION_HANDLE h, const State&) { return C_Logout(h); }},
      {"init PIN", [&](CK_SESSION_HANDLE h, const State&) { return C_InitPIN(h, P(kDefaultPin), kDefaultPin.size()); }},
      {"set PIN", [&](CK_SESSION_HANDLE h, const State& s) {
         const std::string& pin = s.login == CKU_SO ? soPin : kDefaultPin;
         return C_SetPIN(h, P(pin), pin.size(), P(pin), pin.size());
       }},
      {"random", [&](CK_SESSION_HANDLE h, const State&) { return C_GenerateRandom(h, random, sizeof random); }},
  };
  // Per state, in the order of the calls.
  const std::vector<std::vector<CK_RV>> expected = {
      {CKR_OK, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY, CKR_OK},
      {CKR_OK, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_OK},
      {CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN,
       CKR_SESSION_READ_ONLY, CKR_OK},
      {CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_OK},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
  };
  for (size_t s = 0; s < std::size(states); ++s) {
    const State& state = states[s];
    for (size_t c = 0; c < calls.size(); ++c) {
      ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
      const CK_SESSION_HANDLE hSession = Open(kSlot0, state.flags);
      const std::string& pin = state.login == CKU_SO ? soPin : kDefaultPin;
      if (state.login >= 0) {
        ASSERT_EQ(C_Login(hSession, state.login, P(pin), pin.size()), CKR_OK) << state.name;
      }
      CK_SESSION_INFO info{};
      ASSERT_EQ(C_GetSessionInfo(hSession, &info), CKR_OK);
      ASSERT_EQ(info.state, state.state) << state.name;
      EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | state.flags) << state.name;
      EXPECT_EQ(info.slotID, kSlot0);
      EXPECT_EQ(calls[c].second(hSession, state), expected[s][c]) << state.name << ": " << calls[c].first;
    }
  }

  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
  const CK_SESSION_HANDLE hSession = Open(kSlot0, CKF_RW_SESSION);
  EXPECT_EQ(C_Login(hSession, 2, P(kDefaultPin), kDefaultPin.size()), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(hSession, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_Login(hSession, CKU_USER, P(kDefaultPin), 1), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_Login(hSession, CKU_USER, P("87654321"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(StateOf(hSession), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(C_GetSessionInfo(hSession, nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(hSession + 1000, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE hRefused = CK_INVALID_HANDLE;
  EXPECT_EQ(C_OpenSession(kSlot0, CKF_RW_SESSION, nullptr, nullptr, &hRefused), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
}

// The login is one slot's, in every session of it; other slots keep their
// own. The security officer is refused beside a read-only session before the
// token sees the PIN, and a read-only session beside a read-write one of his.
TEST_F(Logins, ALoginBelongsToItsSlotInEverySessionOfIt) {
  stack_.CreateToken("one", kUserPin, kSOPin, {1, 1, 1, 1, 1, 1, 1, 1});
  stack_.CreateToken("two", kUserPin, kSOPin, {2, 2, 2, 2, 2, 2, 2, 2});
  ASSERT_TRUE(stack_.Start() && stack_.WaitForToken(kSlot0, true) && stack_.WaitForToken(kSlot1, true))
      << stack_.Daemon().Output();
  Initialize();
  ASSERT_EQ(InitToken(kSlot0, kSOPin, "one"), CKR_OK);
  ASSERT_EQ(InitToken(kSlot1, kSOPin, "two"), CKR_OK);

  const CK_SESSION_HANDLE a = Open(kSlot0, CKF_RW_SESSION), b = Open(kSlot0, 0), c = Open(kSlot1, 0);
  ASSERT_EQ(C_Login(a, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  EXPECT_EQ(StateOf(b), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(StateOf(c), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(C_Login(c, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  ASSERT_EQ(C_Logout(b), CKR_OK);
  EXPECT_EQ(StateOf(a), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(StateOf(c), CKS_RO_USER_FUNCTIONS) << "the other slot's login stays";

  // A wrong SO PIN shows that the token never saw it.
  CK_TOKEN_INFO token;
  EXPECT_EQ(C_Login(a, CKU_SO, P("wrong-pin"), 9), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &token), CKR_OK);
  EXPECT_EQ(token.flags & CKF_SO_PIN_COUNT_LOW, 0u);
  ASSERT_EQ(C_CloseSession(b), CKR_OK);
  ASSERT_EQ(C_Login(a, CKU_SO, P(kSOPin), kSOPin.size()), CKR_OK);
  EXPECT_EQ(StateOf(a), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE hRefused = CK_INVALID_HANDLE;
  EXPECT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hRefused), CKR_SESSION_READ_WRITE_SO_EXISTS);

  // Closing a slot's last session ends its login.
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  EXPECT_EQ(StateOf(Open(kSlot0, CKF_RW_SESSION)), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(C_CloseAllSessions(kSlot1), CKR_OK);
  EXPECT_EQ(StateOf(Open(kSlot1, 0)), CKS_RO_PUBLIC_SESSION);
}

// A login idle for longer than the token's timeout ends when the session's
// state is asked for, and asking does not count as activity.
TEST_F(Logins, TheSessionStateEndsALoginIdleLongerThanTheTimeout) {
  ASSERT_TRUE(StartWithInitialisedToken("idle")) << stack_.Daemon().Output();
  Initialize();
  CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot0);
  static std::atomic<uint32_t> now{1700000000};
  {
    CScopedLockSlotHelper transaction(slot);
    CCryptToken* token = slot->GetTokenPtr();
    token->SetClock([] { return now.load(); });
    ASSERT_EQ(token->LockToken(), CKR_OK);
    ASSERT_EQ(token->BoundsPKIEnviroment(), CKR_OK);
    ASSERT_TRUE(token->SetIdleTimeout(1));
    token->UnlockToken();
  }
  const CK_SESSION_HANDLE hSession = Open(kSlot0, 0);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  now += 50;
  EXPECT_EQ(StateOf(hSession), CKS_RO_USER_FUNCTIONS);
  now += 20;
  EXPECT_EQ(StateOf(hSession), CKS_RO_PUBLIC_SESSION) << "70 seconds since the login, not 20 since the last look";
}

}  // namespace
