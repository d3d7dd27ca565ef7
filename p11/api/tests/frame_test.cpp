// The common frame of the internal functions against the real daemon: what
// each stage answers, that its one exit gives the token lock and the slot
// transaction back whatever way a call leaves, and that a call the token's
// removal overtook, or whose token went during its work, answers as for the
// removal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/api/api_frame.h"
#include "p11/api/entry_call.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/blocking_call.h"
#include "tests/support/thread_state.h"
#include "vtoken/token_directory.h"

namespace {

using Frame = ModuleTest;

CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotID) {
  CSlot* slot = CSlotMgr::GetInstance()->GetSlot(slotID);
  CScopedLockSlotHelper transaction(slot);
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  EXPECT_EQ(slot->CreateSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &hSession), CKR_OK);
  return hSession;
}

// The stages a session call of the signing family takes, up to its work.
CK_RV SessionCall(CK_SESSION_HANDLE hSession, CApiFrame::Login login = CApiFrame::Login::kDemanded) {
  CApiFrame frame;
  return frame.InSessionOnToken(hSession, CApiFrame::NoChecks, [&] { return frame.CheckLogin(login); });
}

// The stages of a call addressed by slot that needs the token.
CK_RV SlotCall(CK_SLOT_ID slotID) {
  CApiFrame frame;
  return frame.InSlotWithToken(slotID, CApiFrame::NoChecks, [] { return CKR_OK; });
}

// The module's own codes reach management tools through the extension table
// and never a PKCS#11 application.
TEST(EntryCall, AVendorCodeLeavesOnlyTheExtensionTable) {
  for (const CK_RV rv : {CKR_CONTAINER_NOT_FOUND, CKR_CONTAINER_EXISTS, CKR_VENDOR_DEFINED}) {
    EXPECT_EQ(Exported("C_CreateObject", [rv] { return rv; }), CKR_FUNCTION_FAILED) << std::hex << rv;
    EXPECT_EQ(ExportedExtension("E_CreateContainer", [rv] { return rv; }), rv) << std::hex << rv;
  }
  EXPECT_EQ(Exported("C_CreateObject", [] { return CK_RV{CKR_DEVICE_MEMORY}; }), CKR_DEVICE_MEMORY);
}

TEST_F(Frame, EachStageAnswersWithItsCodeAndTheExitGivesEverythingBack) {
  ASSERT_TRUE(StartWithInitialisedToken("frame")) << stack_.Daemon().Output();
  EXPECT_EQ(SlotCall(kSlot0), CKR_CRYPTOKI_NOT_INITIALIZED);
  Initialize();
  const CK_SESSION_HANDLE hSession = OpenSession(kSlot0);
  ASSERT_NE(hSession, CK_INVALID_HANDLE);

  struct Row {
    const char* stage;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  const std::vector<Row> rows = {
      {"unknown slot", [] { return SlotCall(0x1234); }, CKR_SLOT_ID_INVALID},
      {"bad session", [] { return SessionCall(0x7FFFFFFF); }, CKR_SESSION_HANDLE_INVALID},
      {"no session handle", [] { return SessionCall(CK_INVALID_HANDLE); }, CKR_SESSION_HANDLE_INVALID},
      {"empty slot", [] { return SlotCall(kSlot1); }, CKR_TOKEN_NOT_PRESENT},
      {"not logged in", [&] { return SessionCall(hSession); }, CKR_USER_NOT_LOGGED_IN},
      {"login optional", [&] { return SessionCall(hSession, CApiFrame::Login::kOptional); }, CKR_OK},
      {"work that throws", [] { return CApiFrame().Run([]() -> CK_RV { throw std::runtime_error("x"); }); },
       CKR_GENERAL_ERROR},
  };
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.stage;

  // Nothing stayed taken: another process can run its whole bracket on the
  // token (it would wait for ever on a transaction or token lock left held).
  EXPECT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              CScopedLockSlotHelper transaction(&slot);
              if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK) return 1;
              return token.UnlockToken() == CKR_OK ? 0 : 2;
            }),
            0);

  // The token goes: its sessions go with it.
  vtoken::TokenDirectory(stack_.TokenDir()).remove("first");
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(WaitForEvent(&slot), CKR_OK);
  EXPECT_EQ(SessionCall(hSession), CKR_SESSION_HANDLE_INVALID) << "token gone";
  EXPECT_EQ(SlotCall(kSlot0), CKR_TOKEN_NOT_PRESENT) << "token gone";
}

// The digests' frame takes the transaction's in-process part alone: it
// answers the session stages' codes, and no stage that reaches the token
// follows it.
TEST_F(Frame, TheInProcessPartAloneLetsNoTokenStageFollow) {
  ASSERT_TRUE(StartWithInitialisedToken("frame")) << stack_.Daemon().Output();
  const auto nothing = [] { return CKR_OK; };
  EXPECT_EQ(CApiFrame().InSessionInProcess(1, nothing), CKR_CRYPTOKI_NOT_INITIALIZED);
  Initialize();
  const CK_SESSION_HANDLE hSession = OpenSession(kSlot0);
  EXPECT_EQ(CApiFrame().InSessionInProcess(hSession + 1000, nothing), CKR_SESSION_HANDLE_INVALID);
  CApiFrame frame;
  ASSERT_EQ(frame.InSessionInProcess(hSession,
                                     [&] {
                                       EXPECT_EQ(frame.Session()->GetHandle(), hSession);
                                       EXPECT_EQ(frame.Token(), nullptr);
                                       EXPECT_EQ(frame.InSlotWithToken(kSlot0, CApiFrame::NoChecks, nothing),
                                                 CKR_GENERAL_ERROR);
                                       EXPECT_EQ(frame.LockToken(), CKR_GENERAL_ERROR);
                                       EXPECT_EQ(frame.LockTokenAgain(), CKR_GENERAL_ERROR);
                                       EXPECT_EQ(frame.CheckLogin(CApiFrame::Login::kOptional), CKR_GENERAL_ERROR);
                                       EXPECT_EQ(frame.InSession(hSession, nothing), CKR_GENERAL_ERROR);
                                       return CKR_OK;
                                     }),
            CKR_OK);
}

// A token pulled out in the middle of a call, after the token lock: the PKI
// application cannot be selected, the call answers that the token is not
// present, and the slot takes it as absent with an event as the call's
// transaction ends, before the daemon's notice is applied.
TEST_F(Frame, ATokenGoneAtThePkiApplicationEmptiesItsSlot) {
  ASSERT_TRUE(StartWithInitialisedToken("frame")) << stack_.Daemon().Output();
  Initialize();
  {
    CApiFrame frame;
    ASSERT_EQ(frame.OnTokenOfSlot(kSlot0, CApiFrame::NoChecks, CApiFrame::Pki::kNotSelected,
                                  [&] {
                                    vtoken::TokenDirectory(stack_.TokenDir()).remove("first");
                                    EXPECT_TRUE(stack_.WaitForToken(kSlot0, false));
                                    EXPECT_EQ(frame.BindPkiApplication(CApiFrame::PkiFailure::kNotRecognized),
                                              CKR_TOKEN_NOT_PRESENT);
                                    EXPECT_TRUE(frame.Slot()->IsPresent()) << "the running call keeps its token object";
                                    return CKR_OK;
                                  }),
              CKR_OK);
  }
  EXPECT_FALSE(CSlotMgr::GetInstance()->GetSlot(kSlot0)->IsPresent());
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, kSlot0);
  CK_TOKEN_INFO info;
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_TOKEN_NOT_PRESENT);
}

// Work that fails after a daemon reply said the token is gone: a call
// addressed by session or by slot answers the token gone, whatever its work
// made of the failure, unless the work passes the daemon's code on as it is
// (the pass-through commands); while the token is there every call keeps
// its work's answer.
TEST_F(Frame, AFailureAfterTheTokenWentAnswersItGone) {
  ASSERT_TRUE(StartWithInitialisedToken("frame")) << stack_.Daemon().Output();
  Initialize();
  vtoken::TokenDirectory tokens(stack_.TokenDir());
  // The token pulled out under the call's token lock, and the daemon's
  // answer that it is gone; then the work fails as it likes.
  const auto failAfterThePull = [&](CApiFrame& frame) {
    tokens.remove("first");
    EXPECT_TRUE(stack_.WaitForToken(kSlot0, false));
    EXPECT_EQ(frame.BindPkiApplication(CApiFrame::PkiFailure::kAsReturned), CKR_TOKEN_NOT_PRESENT);
    return CK_RV{CKR_GENERAL_ERROR};
  };
  const auto putBack = [&] {
    if (tokens.list().at(0).inserted) return;
    tokens.insert("first");
    ASSERT_TRUE(qvtest::WaitUntil([] { return CSlotMgr::GetInstance()->GetSlot(kSlot0)->IsPresent(); }));
  };

  struct Row {
    const char* call;
    std::function<CK_RV(CApiFrame&, const std::function<CK_RV()>&)> run;
    CK_RV whenGone;
  };
  const std::vector<Row> rows = {
      {"by session",
       [](CApiFrame& frame, const std::function<CK_RV()>& work) {
         const CK_SESSION_HANDLE hSession = OpenSession(kSlot0);
         return frame.InSessionLocked(hSession, CApiFrame::NoChecks, CApiFrame::NoChecks, work);
       },
       CKR_TOKEN_NOT_PRESENT},
      {"by slot, the token locked",
       [](CApiFrame& frame, const std::function<CK_RV()>& work) {
         return frame.InSlotOnToken(kSlot0, CApiFrame::NoChecks, work);
       },
       CKR_TOKEN_NOT_PRESENT},
      {"by slot, the extension's frame",
       [](CApiFrame& frame, const std::function<CK_RV()>& work) {
         return frame.OnTokenOfSlot(kSlot0, CApiFrame::NoChecks, CApiFrame::Pki::kNotSelected, work);
       },
       CKR_TOKEN_NOT_PRESENT},
      {"a pass-through command",
       [](CApiFrame& frame, const std::function<CK_RV()>& work) {
         return frame.OnTokenOfSlot(kSlot0, CApiFrame::NoChecks, CApiFrame::Pki::kNotSelected, [&] {
           frame.AnswerAsReturned();
           return work();
         });
       },
       CKR_GENERAL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    putBack();
    {
      CApiFrame frame;
      EXPECT_EQ(row.run(frame, [] { return CK_RV{CKR_GENERAL_ERROR}; }), CKR_GENERAL_ERROR) << "the token is there";
    }
    CApiFrame frame;
    EXPECT_EQ(row.run(frame, [&] { return failAfterThePull(frame); }), row.whenGone);
  }
}

// Every frame path addressed by session, with the login its work needs.
using Work = std::function<CK_RV()>;
constexpr CK_USER_TYPE kNoLogin = ~CK_USER_TYPE{0};
struct SessionPath {
  const char* name;
  CK_USER_TYPE login;
  std::function<CK_RV(CApiFrame&, CK_SESSION_HANDLE, const Work&)> run;
};
const SessionPath kSessionPaths[] = {
    {"InSession", kNoLogin, [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.InSession(h, w); }},
    {"InSession ending an operation", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.InSession(h, CP11Session::OP_VERIFY, w); }},
    {"InSessionInProcess", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.InSessionInProcess(h, w); }},
    {"AsUserOnToken", CKU_USER, [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.AsUserOnToken(h, w); }},
    {"AsUserOnToken ending an operation", CKU_USER,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.AsUserOnToken(h, CP11Session::OP_SIGN, w); }},
    {"InSessionOnToken", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.InSessionOnToken(h, CApiFrame::NoChecks, w); }},
    {"InSessionOnTokenProvingLogin", CKU_USER,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) { return f.InSessionOnTokenProvingLogin(h, w); }},
    {"InSessionOnTokenProvingLogin ending an operation", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) {
       return f.InSessionOnTokenProvingLogin(h, CP11Session::OP_DECRYPT, w);
     }},
    {"InSessionLocked", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) {
       return f.InSessionLocked(h, CApiFrame::NoChecks, CApiFrame::NoChecks, w);
     }},
    {"InSessionWithToken", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) {
       return f.InSessionWithToken(h, CApiFrame::NoChecks, CApiFrame::NoChecks, w);
     }},
    {"InSessionWithTokenLocked", kNoLogin,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) {
       return f.InSessionWithTokenLocked(h, CApiFrame::NoChecks, CApiFrame::NoChecks, w);
     }},
    {"AsSecurityOfficerOnToken", CKU_SO,
     [](CApiFrame& f, CK_SESSION_HANDLE h, const Work& w) {
       return f.AsSecurityOfficerOnToken(h, CApiFrame::NoChecks, w);
     }},
};

class FrameRemoval : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("frame")) << stack_.Daemon().Output();
    Initialize();
    slot_ = CSlotMgr::GetInstance()->GetSlot(kSlot0);
  }

  // A fresh session logged in as asked, with a session object: the slot's
  // token is taken out and attached again as this process sees it (the
  // daemon keeps it), which ends every session, login and note of a
  // removal.
  CK_SESSION_HANDLE Ready(CK_USER_TYPE login) {
    {
      CScopedLockSlotHelper transaction(slot_);
      slot_->UpdateTokenState(false, false);
      EXPECT_EQ(slot_->UpdateTokenState(true, false), CKR_OK);
    }
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_OK);
    const std::string pin = login == CKU_SO ? kSOPin : qvtest::TokenStack::kDefaultUserPin;
    if (login != kNoLogin) {
      EXPECT_EQ(C_Login(hSession, login, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                        pin.size()),
                CKR_OK);
    }
    static const CK_OBJECT_CLASS kData = CKO_DATA;
    CK_ATTRIBUTE sessionData = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData};
    EXPECT_EQ(C_CreateObject(hSession, &sessionData, 1, &hObject_), CKR_OK);
    return hSession;
  }

  CSlot* slot_ = nullptr;
  CK_OBJECT_HANDLE hObject_ = CK_INVALID_HANDLE;  // a session object of the last session Ready made
};

// A removal that overtakes a call: the call has found the slot of its
// session and waits for the slot transaction, which the notification thread
// holds to apply the removal (played here by the test). Once the call has
// the transaction it looks its session up: a removal applied ended the
// session; a removal noticed but not applied yet (it waits behind the call)
// leaves the session standing with its token gone. The work never runs. So
// on every frame path, and so through the object functions that once went
// to the token without looking their session up.
TEST_F(FrameRemoval, ARemovalThatOvertakesACallAnswersAsTheRemoval) {
  struct Call {
    std::string name;
    CK_USER_TYPE login;
    std::function<CK_RV(CK_SESSION_HANDLE, const Work&)> run;
  };
  std::vector<Call> calls;
  for (const SessionPath& path : kSessionPaths) {
    calls.push_back({path.name, path.login, [&path](CK_SESSION_HANDLE hSession, const Work& work) {
                       CApiFrame frame;
                       return path.run(frame, hSession, work);
                     }});
  }
  char value[64];
  CK_ATTRIBUTE label = {CKA_LABEL, value, sizeof value};
  calls.push_back({"C_GetAttributeValue", kNoLogin, [&](CK_SESSION_HANDLE hSession, const Work&) {
                     return C_GetAttributeValue(hSession, hObject_, &label, 1);
                   }});
  calls.push_back({"C_SetAttributeValue", kNoLogin, [&](CK_SESSION_HANDLE hSession, const Work&) {
                     label.ulValueLen = 3;
                     return C_SetAttributeValue(hSession, hObject_, &label, 1);
                   }});
  calls.push_back({"C_DestroyObject", kNoLogin,
                   [&](CK_SESSION_HANDLE hSession, const Work&) { return C_DestroyObject(hSession, hObject_); }});
  calls.push_back({"C_CreateObject", kNoLogin, [&](CK_SESSION_HANDLE hSession, const Work&) {
                     CK_OBJECT_HANDLE hCreated = CK_INVALID_HANDLE;
                     return C_CreateObject(hSession, &label, 1, &hCreated);
                   }});
  struct Removal {
    const char* name;
    std::function<void()> remove;
    CK_RV answer;
  };
  const Removal removals[] = {
      {"applied", [this] { slot_->UpdateTokenState(false, true); }, CKR_SESSION_HANDLE_INVALID},
      {"noticed", [this] { slot_->NoteRemovalNotice(); }, CKR_TOKEN_NOT_PRESENT},
  };
  for (const Call& path : calls) {
    for (const Removal& removal : removals) {
      SCOPED_TRACE(path.name + ", the removal " + removal.name);
      const CK_SESSION_HANDLE hSession = Ready(path.login);
      std::atomic<CK_RV> rv{CKR_OK};
      std::atomic<bool> bWorked{false};
      auto held = std::make_unique<CScopedLockSlotHelper>(slot_);
      qvtest::BlockingCall call(
          [&] {
            rv = path.run(hSession, [&] {
              bWorked = true;
              return CKR_OK;
            });
          },
          [&] { held.reset(); });
      ASSERT_TRUE(call.Sleeps()) << "the call waits for the transaction";
      removal.remove();
      held.reset();
      ASSERT_TRUE(call.Returned());
      EXPECT_EQ(rv, removal.answer);
      EXPECT_FALSE(bWorked);
    }
  }
}

// Work that fails after this process learnt of the removal during the work
// (its notice came) answers the token gone on every session path, whatever
// its failure; while the token stays, the failure is the work's.
TEST_F(FrameRemoval, AFailureOnceTheTokenIsFoundGoneAnswersItGone) {
  for (const SessionPath& path : kSessionPaths) {
    SCOPED_TRACE(path.name);
    const CK_SESSION_HANDLE hSession = Ready(path.login);
    {
      CApiFrame frame;
      EXPECT_EQ(path.run(frame, hSession, [] { return CKR_GENERAL_ERROR; }), CKR_GENERAL_ERROR) << "token there";
    }
    CApiFrame frame;
    EXPECT_EQ(path.run(frame, hSession,
                       [this] {
                         slot_->NoteRemovalNotice();
                         return CKR_GENERAL_ERROR;
                       }),
              CKR_TOKEN_NOT_PRESENT);
  }
}

// Sessions open and close through the frame; one that cannot be used (its
// token has no storage yet) is not left behind.
TEST_F(Frame, SessionsOpenAndCloseAndAFailedOneLeavesNothing) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  EXPECT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(CSlotMgr::GetInstance()->GetSlot(kSlot0)->CountROSessions(), 0u);

  const std::string soPin = kSOPin;
  ASSERT_EQ(InOtherProcess([&soPin](CTestSlot& slot, CCryptToken& token) {
              return InitialiseToken(slot, token, soPin, "sessions");
            }),
            0);
  vtoken::TokenDirectory tokens(stack_.TokenDir());
  tokens.remove("first");
  tokens.insert("first");
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(WaitForEvent(&slot), CKR_OK);
  ASSERT_TRUE(qvtest::WaitUntil([] { return CSlotMgr::GetInstance()->GetSlot(kSlot0)->IsPresent(); }));

  EXPECT_EQ(C_OpenSession(kSlot0, CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(kSlot1, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE hFirst = CK_INVALID_HANDLE, hSecond = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &hFirst), CKR_OK);
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSecond), CKR_OK);
  EXPECT_NE(hFirst, hSecond);
  EXPECT_EQ(C_CloseSession(hFirst), CKR_OK);
  EXPECT_EQ(C_CloseSession(hFirst), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
  EXPECT_EQ(C_CloseSession(hSecond), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
