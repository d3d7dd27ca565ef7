// The extension table through the module against the real daemon, driver and
// a virtual token: the table itself and its entries before C_Initialize, a
// raw GET CHALLENGE with the two-call length rule, the label, PIN and
// token-identity information, the idle timeout judged by the token's clock,
// and what another module process changes reaching this one's callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "kx31/kx31_token.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/api/tests/extension_c_client.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "qvp11/extension_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/thread_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;

CK_UTF8CHAR_PTR P(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

std::mutex g_heardMutex;
std::vector<uint32_t> g_heard;

CK_RV Listen(CK_SLOT_ID slotID, uint32_t* pulEvent) {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  g_heard.push_back(slotID == kSlot ? *pulEvent : 0);
  return CKR_OK;
}

std::vector<uint32_t> Heard() {
  std::lock_guard<std::mutex> lock(g_heardMutex);
  return g_heard;
}

class Extension : public ModuleTest {
 protected:
  void SetUp() override { ASSERT_EQ(E_GetAuxFunctionList(&aux_), CKR_OK); }

  CK_RV SetLabel(CK_SLOT_ID slotID, const std::string& label) {
    return aux_->E_SetTokenLabel(slotID, 0, 0, 0, P(PaddedLabel(label)));
  }
  _TSP_PIN_INFO PinInfo() {
    _TSP_PIN_INFO info{};
    EXPECT_EQ(aux_->E_GetPinInfo(kSlot, reinterpret_cast<CK_BYTE_PTR>(&info)), CKR_OK);
    return info;
  }
  CK_BYTE IdleTimeout() {
    CK_BYTE minutes = 0xEE;
    EXPECT_EQ(aux_->E_GetIdleTimeout(kSlot, &minutes), CKR_OK);
    return minutes;
  }
  static bool IsUserLoggedIn() {
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot);
    CScopedLockSlotHelper transaction(slot);
    return slot->IsUserLoggedIn();
  }

  AUX_FUNCTION_LIST* aux_ = nullptr;
};

// Without C_Initialize the table is there, always the same, and each entry
// that needs the library says so; the callback and the idle check need none.
TEST_F(Extension, TheTableIsConstantAndItsEntriesWaitForTheLibrary) {
  EXPECT_EQ(E_GetAuxFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  AUX_FUNCTION_LIST* again = nullptr;
  ASSERT_EQ(E_GetAuxFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, aux_);
  EXPECT_EQ(aux_->ucMajorVersion, 1);
  EXPECT_EQ(aux_->ucMinorVersion, 0);
  EXPECT_EQ(aux_->ulEntryCount, 20u);
  for (auto* reserved : aux_->pfnReserved) EXPECT_EQ(reserved, nullptr);

  CK_BYTE buffer[64] = {};
  CK_ULONG length = sizeof buffer;
  CK_ULONG length2 = sizeof buffer;
  INIT_TOKEN_PRI_PARAM param{};
  const std::vector<std::pair<const char*, CK_RV>> calls = {
      {"E_DirectCommand", aux_->E_DirectCommand(kSlot, buffer, 5, buffer, &length)},
      {"E_ExtraCommand", aux_->E_ExtraCommand(kSlot, 1, buffer, 1, buffer, &length)},
      {"E_SetTokenLabel", aux_->E_SetTokenLabel(kSlot, 0, 0, 0, buffer)},
      {"E_InitTokenPrivate", aux_->E_InitTokenPrivate(kSlot, &param)},
      {"E_ListContainers", aux_->E_ListContainers(kSlot, buffer, &length)},
      {"E_CreateContainer", aux_->E_CreateContainer(kSlot, "box")},
      {"E_DeleteContainer", aux_->E_DeleteContainer(kSlot, "box")},
      {"E_GetPinInfo", aux_->E_GetPinInfo(kSlot, buffer)},
      {"E_GetTokenIdInfo", aux_->E_GetTokenIdInfo(kSlot, buffer, &length, buffer, &length2)},
      {"E_SetIdleTimeout", aux_->E_SetIdleTimeout(kSlot, 5)},
      {"E_GetIdleTimeout", aux_->E_GetIdleTimeout(kSlot, buffer)},
  };
  for (const auto& [name, rv] : calls) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  EXPECT_EQ(aux_->E_SetTokenLabel(kSlot, 0, 0, 0, nullptr), CKR_ARGUMENTS_BAD) << "the label is checked first";
  EXPECT_EQ(aux_->E_SetNotifyCallback(&Listen), CKR_OK);
  EXPECT_EQ(aux_->E_SetNotifyCallback(nullptr), CKR_OK);
  EXPECT_EQ(aux_->E_IsIdleTimeoutExpired(kSlot), CKR_GENERAL_ERROR);
}

// GET CHALLENGE as a management tool sends it: the first call, without a
// buffer, runs the command and learns the length; the second gets a fresh
// challenge and the card's status word; a short buffer learns the length.
// The driver's refusal of an extra command comes back as the daemon's code.
TEST_F(Extension, ARawCommandReachesTheCardWithTheTwoCallLengthRule) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  CK_BYTE getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  CK_ULONG length = 0;
  ASSERT_EQ(aux_->E_DirectCommand(kSlot, getChallenge, sizeof getChallenge, nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 10u) << "eight bytes and the status word";

  Bytes first(length), second(length);
  ASSERT_EQ(aux_->E_DirectCommand(kSlot, getChallenge, sizeof getChallenge, first.data(), &length), CKR_OK);
  ASSERT_EQ(length, 10u);
  EXPECT_EQ(Bytes(first.end() - 2, first.end()), (Bytes{0x90, 0x00}));
  ASSERT_EQ(aux_->E_DirectCommand(kSlot, getChallenge, sizeof getChallenge, second.data(), &length), CKR_OK);
  EXPECT_NE(Bytes(first.begin(), first.begin() + 8), Bytes(second.begin(), second.begin() + 8));

  length = 4;
  EXPECT_EQ(aux_->E_DirectCommand(kSlot, getChallenge, sizeof getChallenge, first.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10u);

  EXPECT_EQ(aux_->E_ExtraCommand(kSlot, 1, nullptr, 0, nullptr, &length), CK_RV{CMDR_ARGUMENTS_BAD})
      << "the KX31 driver takes no extra command";
  EXPECT_EQ(aux_->E_DirectCommand(kSlot + 1, getChallenge, sizeof getChallenge, nullptr, &length),
            CKR_TOKEN_NOT_PRESENT)
      << "the second reader is empty";
  EXPECT_EQ(aux_->E_DirectCommand(0x1234, getChallenge, sizeof getChallenge, nullptr, &length), CKR_SLOT_ID_INVALID);
}

TEST_F(Extension, ALabelWrittenThroughTheTableReadsBackInTheTokenInformation) {
  ASSERT_TRUE(StartWithInitialisedToken("before")) << stack_.Daemon().Output();
  Initialize();
  ASSERT_EQ(SetLabel(kSlot, "Set by a management tool"), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label),
            PaddedLabel("Set by a management tool"));
}

// The PIN information is the token's: a wrong user PIN costs one try there.
// The identity is the token's ATR form in both parts, each length learnt
// first.
TEST_F(Extension, PinAndIdentityInformationComeFromTheToken) {
  ASSERT_TRUE(StartWithInitialisedToken("info")) << stack_.Daemon().Output();
  Initialize();
  const _TSP_PIN_INFO before = PinInfo();
  EXPECT_GT(before.ucUserTriesLeft, 1);
  EXPECT_LE(before.ucUserTriesLeft, before.ucUserMaxTries);
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P("wrong-pin"), 9), CKR_PIN_INCORRECT);
  const _TSP_PIN_INFO after = PinInfo();
  EXPECT_EQ(after.ucUserTriesLeft, before.ucUserTriesLeft - 1);
  EXPECT_EQ(after.ucSOTriesLeft, before.ucSOTriesLeft);

  CK_ULONG length1 = 0, length2 = 0;
  ASSERT_EQ(aux_->E_GetTokenIdInfo(kSlot, nullptr, &length1, nullptr, &length2), CKR_OK);
  ASSERT_EQ(length1, KX31_ATR_FORM_LEN);
  ASSERT_EQ(length2, KX31_ATR_FORM_LEN);
  Bytes part1(length1), part2(length2);
  ASSERT_EQ(aux_->E_GetTokenIdInfo(kSlot, part1.data(), &length1, part2.data(), &length2), CKR_OK);
  // The token's ATR ends with the last two bytes of its serial (1 to 8).
  Bytes atrForm{0};
  atrForm.insert(atrForm.end(), KX31_ATR, KX31_ATR + KX31_ATR_LEN - 2);
  atrForm.insert(atrForm.end(), {7, 8});
  EXPECT_EQ(part1, atrForm);
  EXPECT_EQ(part2, atrForm);
}

// A timeout of one minute (the low byte of 0x101) against the token's clock,
// moved by the test: nobody logged in never expires; the login expires after
// 61 seconds, or at once when the clock goes back. The check ends no login;
// the next call on the token does.
TEST_F(Extension, TheIdleTimeoutExpiresByTheTokensClockAndTheNextCallEndsTheLogin) {
  ASSERT_TRUE(StartWithInitialisedToken("idle")) << stack_.Daemon().Output();
  Initialize();
  ASSERT_EQ(aux_->E_SetIdleTimeout(kSlot, 0x101), CKR_OK);
  EXPECT_EQ(IdleTimeout(), 1);
  CK_BYTE fromC = 0;
  EXPECT_EQ(ReadIdleTimeoutFromC(kSlot, &fromC), CKR_OK);
  EXPECT_EQ(fromC, 1);

  constexpr uint32_t kLogin = 1000000;
  std::atomic<uint32_t> now{kLogin};
  {
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot);
    CScopedLockSlotHelper transaction(slot);
    slot->GetTokenPtr()->SetClock([&now] { return now.load(); });
  }
  now = kLogin + 3600;
  EXPECT_EQ(aux_->E_IsIdleTimeoutExpired(kSlot), CKR_GENERAL_ERROR) << "nobody is logged in";
  now = kLogin;
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);

  const std::vector<std::pair<uint32_t, CK_RV>> cases = {
      {kLogin + 60, CKR_GENERAL_ERROR},
      {kLogin + 61, CKR_OK},
      {kLogin - 1, CKR_OK},  // the clock went back
      {kLogin + 30, CKR_GENERAL_ERROR},
  };
  for (const auto& [at, expected] : cases) {
    now = at;
    EXPECT_EQ(aux_->E_IsIdleTimeoutExpired(kSlot), expected) << "at login + " << int64_t{at} - kLogin;
  }
  EXPECT_EQ(aux_->E_IsIdleTimeoutExpired(kSlot + 1), CKR_GENERAL_ERROR) << "no token";
  now = kLogin + 61;
  EXPECT_TRUE(IsUserLoggedIn()) << "the check ends no login";
  EXPECT_EQ(IdleTimeout(), 1);
  EXPECT_FALSE(IsUserLoggedIn()) << "the next call on the token ends it";
  EXPECT_EQ(aux_->E_IsIdleTimeoutExpired(kSlot), CKR_GENERAL_ERROR);
}

// Another module process writes the label, changes the user PIN and
// re-initialises the token: this process's callback hears each in order.
// Then it sets the idle timeout, which this process reads once it has
// heard of it.
TEST_F(Extension, AnotherProcessesChangesReachTheCallbackAndTheIdleTimeout) {
  ASSERT_TRUE(StartWithInitialisedToken("events")) << stack_.Daemon().Output();
  ASSERT_EQ(aux_->E_SetNotifyCallback(&Listen), CKR_OK);
  Initialize();
  ASSERT_EQ(IdleTimeout(), 0);
  const std::string soPin = kSOPin;
  qvtest::ProcessLatch heard;

  qvtest::ChildProcess other([this, &soPin, &heard] {
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    if (SetLabel(kSlot, "renamed elsewhere") != CKR_OK) return 2;
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK) return 3;
    const std::string newPin = "13579";
    if (C_SetPIN(hSession, P(kDefaultPin), kDefaultPin.size(), P(newPin), newPin.size()) != CKR_OK) return 4;
    if (C_CloseSession(hSession) != CKR_OK) return 5;
    const std::string label = PaddedLabel("reborn");
    if (C_InitToken(kSlot, P(soPin), soPin.size(), P(label)) != CKR_OK) return 6;
    if (!heard.Await()) return 7;
    if (aux_->E_SetIdleTimeout(kSlot, 7) != CKR_OK) return 8;
    return C_Finalize(nullptr) == CKR_OK ? 0 : 9;
  });

  const std::vector<uint32_t> expected = {AUX_EVENT_TOKEN_LABEL_CHANGED, AUX_EVENT_USER_PIN_CHANGED,
                                          AUX_EVENT_TOKEN_INITIALIZED};
  auto heardAll = [&expected] {
    const std::vector<uint32_t> events = Heard();
    auto at = events.begin();
    for (uint32_t event : expected) {
      at = std::find(at, events.end(), event);
      if (at == events.end()) return false;
    }
    return true;
  };
  ASSERT_TRUE(qvtest::WaitUntil(heardAll)) << "heard " << ::testing::PrintToString(Heard());
  const std::vector<uint32_t> events = Heard();
  EXPECT_EQ(std::count(events.begin(), events.end(), 0u), 0) << "every event names the slot";
  EXPECT_EQ(IdleTimeout(), 0);
  heard.Release();
  ASSERT_EQ(other.Wait(), 0);
  ASSERT_TRUE(qvtest::WaitUntil([this] { return IdleTimeout() == 7; })) << "the idle timeout stayed "
                                                                          << int{IdleTimeout()};
}

}  // namespace
