// The common frame of the internal functions against the real daemon: what
// each stage answers, that its one exit gives the token lock and the slot
// transaction back whatever way a call leaves, and that a call the token's
// removal overtook, or whose token went during its work, answers as for the
// removal and leaves no session of the token behind; so on every frame path
// and through every function addressed by session.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/api/api_frame.h"
#include "p11/api/entry_call.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/api/tests/signature_oracle.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/tests/test_key_material.h"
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
// addressed by session answers the token removed and one addressed by slot
// the token not present, whatever its work made of the failure, unless the
// work passes the daemon's code on as it is (the pass-through commands);
// while the token is there every call keeps its work's answer.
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
       CKR_DEVICE_REMOVED},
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
// session and waits for the slot transaction, which another call holds
// (played by the test) while the removal is applied, or while only its
// notice has come (the notification thread then waits for the transaction
// too, and the holder's end of the transaction drops the sessions); or the
// notice has come before the call took the transaction. Once the call has
// the transaction it looks its session up and finds it closed: 0xB3, never
// the token's absence. A session that its own closing took meanwhile (as
// another thread's C_CloseSession does) answers CKR_SESSION_CLOSED. The work
// never runs, and the next call on the session answers 0xB3 at once. So on
// every frame path, and so through the object functions that once went to
// the token without looking their session up.
TEST_F(FrameRemoval, ARemovalThatOvertakesACallHasClosedItsSession) {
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
    bool bWhileWaiting;  // else before the call
    std::function<void(CK_SESSION_HANDLE)> remove;
    CK_RV answer;
  };
  const Removal removals[] = {
      {"applied while it waits", true, [this](CK_SESSION_HANDLE) { slot_->UpdateTokenState(false, true); },
       CKR_SESSION_HANDLE_INVALID},
      {"noticed while it waits", true, [this](CK_SESSION_HANDLE) { slot_->NoteRemovalNotice(); },
       CKR_SESSION_HANDLE_INVALID},
      {"noticed before it took the transaction", false, [this](CK_SESSION_HANDLE) { slot_->NoteRemovalNotice(); },
       CKR_SESSION_HANDLE_INVALID},
      {"none, the session closed while it waits", true,
       [this](CK_SESSION_HANDLE hSession) { EXPECT_EQ(slot_->CloseSession(hSession), CKR_OK); }, CKR_SESSION_CLOSED},
  };
  for (const Call& path : calls) {
    for (const Removal& removal : removals) {
      SCOPED_TRACE(path.name + ", the removal " + removal.name);
      const CK_SESSION_HANDLE hSession = Ready(path.login);
      std::atomic<CK_RV> rv{CKR_OK};
      std::atomic<bool> bWorked{false};
      const auto run = [&] {
        rv = path.run(hSession, [&] {
          bWorked = true;
          return CKR_OK;
        });
      };
      if (removal.bWhileWaiting) {
        auto held = std::make_unique<CScopedLockSlotHelper>(slot_);
        qvtest::BlockingCall call(run, [&] { held.reset(); });
        ASSERT_TRUE(call.Sleeps()) << "the call waits for the transaction";
        removal.remove(hSession);
        held.reset();
        ASSERT_TRUE(call.Returned());
      } else {
        removal.remove(hSession);
        run();
      }
      EXPECT_EQ(rv, removal.answer);
      EXPECT_FALSE(bWorked);
      EXPECT_EQ(CSlotMgr::GetInstance()->GetSlotOfSession(hSession), nullptr) << "the session ended";
      CK_SESSION_INFO info;
      EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_SESSION_HANDLE_INVALID) << "the next call";
    }
  }
}

// Work that fails once this process learnt of the removal during the work
// (its notice came) answers the token removed on every session path,
// whatever its failure; work that succeeded answers CKR_OK. Either way the
// session ends with the call. While the token stays, the failure is the
// work's and the session stays.
TEST_F(FrameRemoval, OnceTheTokenIsFoundGoneAFailureAnswersItRemovedAndTheSessionEnds) {
  struct Outcome {
    const char* what;
    bool bNoticed;  // the removal's notice comes during the work
    CK_RV work;
    CK_RV answer;
  };
  const Outcome outcomes[] = {
      {"a failure with the token there", false, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
      {"a card error with the token there", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {"a failure once the token went", true, CKR_GENERAL_ERROR, CKR_DEVICE_REMOVED},
      {"the token's absence once it went", true, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED},
      {"work done before the token went", true, CKR_OK, CKR_OK},
  };
  for (const SessionPath& path : kSessionPaths) {
    for (const Outcome& outcome : outcomes) {
      SCOPED_TRACE(std::string(path.name) + ", " + outcome.what);
      const CK_SESSION_HANDLE hSession = Ready(path.login);
      {
        CApiFrame frame;
        EXPECT_EQ(path.run(frame, hSession,
                           [&] {
                             if (outcome.bNoticed) slot_->NoteRemovalNotice();
                             return outcome.work;
                           }),
                  outcome.answer);
      }
      EXPECT_EQ(CSlotMgr::GetInstance()->GetSlotOfSession(hSession) == nullptr, outcome.bNoticed)
          << "the session ended with the call";
      CK_SESSION_INFO info;
      EXPECT_EQ(C_GetSessionInfo(hSession, &info), outcome.bNoticed ? CKR_SESSION_HANDLE_INVALID : CKR_OK)
          << "the next call";
    }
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

// ------------------------------------- every function addressed by session
//
// Each of the 44 functions the module offers that take a session handle, in
// a session made ready for it, meets the token's real removal (the virtual
// token pulled out, the daemon's notice taken by this process's
// notification thread): while the call waits for the slot transaction behind
// another thread's call (for the digests, behind the transaction's
// in-process part), and inside the call's own work, from the moment its
// session is found (CApiFrame::SetOwnWorkHook). A call the removal overtook
// finds its session closed (0xB3); a call whose token goes in its work
// answers CKR_DEVICE_REMOVED where the work needs the token, and CKR_OK where
// the work is done in this process alone; never CKR_TOKEN_NOT_PRESENT or
// CKR_GENERAL_ERROR. A session another thread closed while the call waited
// answers CKR_SESSION_CLOSED (C_CloseSession 0xB3). Whichever way, the next
// call on the session answers 0xB3 at once.

using Bytes = std::vector<uint8_t>;

// What a call uses, made ready in its session.
struct Prepared {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;    // the key or object of the call
  CK_OBJECT_HANDLE hOther = CK_INVALID_HANDLE;  // the key it wraps
};
using Step = std::function<CK_RV(Prepared&)>;

struct SessionFunction {
  const char* name;
  CK_USER_TYPE login;  // logged in before it is prepared, or kNoLogin
  Step prepare;
  Step call;
  CK_RV inItsWork;  // the answer when the token goes in the call's own work
};

const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
const CK_OBJECT_CLASS kDataClass = CKO_DATA, kSecretClass = CKO_SECRET_KEY, kPublicClass = CKO_PUBLIC_KEY,
                      kPrivateClass = CKO_PRIVATE_KEY;
const CK_KEY_TYPE kDes3Type = CKK_DES3, kRsaType = CKK_RSA, kGenericType = CKK_GENERIC_SECRET;
const Bytes kMessage(16, 0x5A);  // two DES blocks
const std::string kNewPin = "8642-new";

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) { return Attr(type, bValue ? &kTrue : &kFalse, 1); }
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return Attr(type, value.data(), value.size()); }
CK_BYTE_PTR P(const Bytes& bytes) { return const_cast<CK_BYTE_PTR>(bytes.data()); }
CK_UTF8CHAR_PTR Pin(const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())); }

CK_MECHANISM kDes3Ecb = {CKM_DES3_ECB, nullptr, 0};
CK_MECHANISM kSha1 = {CKM_SHA_1, nullptr, 0};
CK_MECHANISM kRsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
CK_MECHANISM kSha1Rsa = {CKM_SHA1_RSA_PKCS, nullptr, 0};

// A session data object.
CK_RV MakeData(Prepared& ready) {
  const char label[] = "removal";
  CK_ATTRIBUTE entries[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Flag(CKA_TOKEN, false),
                            Attr(CKA_LABEL, label, sizeof label - 1)};
  return C_CreateObject(ready.hSession, entries, 3, &ready.hKey);
}

// A public triple-DES session key that encrypts, decrypts and may be
// wrapped, in *phKey.
CK_RV MakeDes3(Prepared& ready, CK_OBJECT_HANDLE* phKey) {
  const Bytes value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                       0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  CK_ATTRIBUTE entries[] = {Attr(CKA_CLASS, &kSecretClass, sizeof kSecretClass),
                            Attr(CKA_KEY_TYPE, &kDes3Type, sizeof kDes3Type),
                            Flag(CKA_TOKEN, false),
                            Flag(CKA_PRIVATE, false),
                            Flag(CKA_ENCRYPT, true),
                            Flag(CKA_DECRYPT, true),
                            Flag(CKA_EXTRACTABLE, true),
                            Entry(CKA_VALUE, value)};
  return C_CreateObject(ready.hSession, entries, sizeof entries / sizeof entries[0], phKey);
}

// The test's RSA public key as a session object that verifies, recovers and
// wraps.
CK_RV MakeRsaPublic(Prepared& ready, CK_OBJECT_HANDLE* phKey) {
  const keytest::RsaKey& key = keytest::Rsa1024();
  CK_ATTRIBUTE entries[] = {Attr(CKA_CLASS, &kPublicClass, sizeof kPublicClass),
                            Attr(CKA_KEY_TYPE, &kRsaType, sizeof kRsaType),
                            Flag(CKA_TOKEN, false),
                            Flag(CKA_VERIFY, true),
                            Flag(CKA_VERIFY_RECOVER, true),
                            Flag(CKA_WRAP, true),
                            Entry(CKA_MODULUS, key.n),
                            Entry(CKA_PUBLIC_EXPONENT, key.e)};
  return C_CreateObject(ready.hSession, entries, sizeof entries / sizeof entries[0], phKey);
}

// The token's RSA private key (the fixture generates it).
CK_RV FindTokenKey(Prepared& ready) {
  CK_ATTRIBUTE byClass = Attr(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass);
  CK_ULONG count = 0;
  CK_RV rv;
  if ((rv = C_FindObjectsInit(ready.hSession, &byClass, 1)) != CKR_OK ||
      (rv = C_FindObjects(ready.hSession, &ready.hKey, 1, &count)) != CKR_OK ||
      (rv = C_FindObjectsFinal(ready.hSession)) != CKR_OK)
    return rv;
  return count == 1 ? CKR_OK : CKR_GENERAL_ERROR;
}

// A Diffie-Hellman key pair in the session; its private half derives.
CK_RV MakeDhBase(Prepared& ready) {
  const Bytes& p = keytest::DsaP();
  const Bytes& g = keytest::DsaG();
  const CK_ULONG bits = 160;
  CK_MECHANISM generation = {CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicEntries[] = {Flag(CKA_TOKEN, false), Entry(CKA_PRIME, p), Entry(CKA_BASE, g)};
  CK_ATTRIBUTE privateEntries[] = {Flag(CKA_TOKEN, false), Flag(CKA_PRIVATE, false), Flag(CKA_DERIVE, true),
                                   Attr(CKA_VALUE_BITS, &bits, sizeof bits)};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(ready.hSession, &generation, publicEntries, 3, privateEntries, 4, &hPublic, &ready.hKey);
}

CK_RV Nothing(Prepared&) { return CKR_OK; }

// Runs the steps in turn; the first failure is the result.
Step Then(std::vector<Step> steps) {
  return [steps](Prepared& ready) {
    for (const Step& step : steps) {
      const CK_RV rv = step(ready);
      if (rv != CKR_OK) return rv;
    }
    return CK_RV{CKR_OK};
  };
}

const Step kDes3 = [](Prepared& ready) { return MakeDes3(ready, &ready.hKey); };
const Step kRsaPublic = [](Prepared& ready) { return MakeRsaPublic(ready, &ready.hKey); };
const Step kFindInit = [](Prepared& ready) {
  CK_ATTRIBUTE byClass = Attr(CKA_CLASS, &kDataClass, sizeof kDataClass);
  return C_FindObjectsInit(ready.hSession, &byClass, 1);
};
const Step kEncryptInit = [](Prepared& ready) { return C_EncryptInit(ready.hSession, &kDes3Ecb, ready.hKey); };
const Step kDecryptInit = [](Prepared& ready) { return C_DecryptInit(ready.hSession, &kDes3Ecb, ready.hKey); };
const Step kDigestInit = [](Prepared& ready) { return C_DigestInit(ready.hSession, &kSha1); };
const Step kSignInit = [](Prepared& ready) { return C_SignInit(ready.hSession, &kSha1Rsa, ready.hKey); };
const Step kSignUpdate = [](Prepared& ready) { return C_SignUpdate(ready.hSession, P(kMessage), kMessage.size()); };
const Step kVerifyUpdate = [](Prepared& ready) {
  return C_VerifyUpdate(ready.hSession, P(kMessage), kMessage.size());
};

// A call that takes bytes in and gives bytes out, given the bytes in.
using InOutCall = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
Step InOut(InOutCall call, const Bytes& in = kMessage) {
  return [call, in](Prepared& ready) {
    CK_BYTE out[512];
    CK_ULONG length = sizeof out;
    return call(ready.hSession, P(in), in.size(), out, &length);
  };
}
// A call that gives the last bytes out.
using LastOutCall = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
Step LastOut(LastOutCall call) {
  return [call](Prepared& ready) {
    CK_BYTE out[512];
    CK_ULONG length = sizeof out;
    return call(ready.hSession, out, &length);
  };
}

std::vector<SessionFunction> SessionFunctions() {
  const Bytes rawSignature = keytest::OracleSignPkcs1(keytest::Rsa1024(), kMessage);
  const Bytes sha1Signature = sigtest::OracleRsaSign(keytest::Rsa1024(), CKM_SHA1_RSA_PKCS, kMessage);
  const CK_RV kRemoved = CKR_DEVICE_REMOVED;
  return {
      {"C_CloseSession", kNoLogin, Nothing, [](Prepared& r) { return C_CloseSession(r.hSession); }, kRemoved},
      {"C_GetSessionInfo", kNoLogin, Nothing,
       [](Prepared& r) {
         CK_SESSION_INFO info;
         return C_GetSessionInfo(r.hSession, &info);
       },
       CKR_OK},
      {"C_Login", kNoLogin, Nothing,
       [](Prepared& r) {
         const std::string pin = qvtest::TokenStack::kDefaultUserPin;
         return C_Login(r.hSession, CKU_USER, Pin(pin), pin.size());
       },
       kRemoved},
      {"C_Logout", CKU_USER, Nothing, [](Prepared& r) { return C_Logout(r.hSession); }, CKR_OK},
      {"C_InitPIN", CKU_SO, Nothing, [](Prepared& r) { return C_InitPIN(r.hSession, Pin(kNewPin), kNewPin.size()); },
       kRemoved},
      {"C_SetPIN", CKU_USER, Nothing,
       [](Prepared& r) {
         const std::string pin = qvtest::TokenStack::kDefaultUserPin;
         return C_SetPIN(r.hSession, Pin(pin), pin.size(), Pin(kNewPin), kNewPin.size());
       },
       kRemoved},
      {"C_CreateObject", kNoLogin, Nothing,
       [](Prepared& r) {
         Prepared made = r;
         return MakeData(made);
       },
       kRemoved},
      {"C_DestroyObject", kNoLogin, MakeData, [](Prepared& r) { return C_DestroyObject(r.hSession, r.hKey); },
       kRemoved},
      {"C_GetAttributeValue", kNoLogin, MakeData,
       [](Prepared& r) {
         char label[64] = {};
         CK_ATTRIBUTE entry = Attr(CKA_LABEL, label, sizeof label);
         return C_GetAttributeValue(r.hSession, r.hKey, &entry, 1);
       },
       kRemoved},
      {"C_SetAttributeValue", kNoLogin, MakeData,
       [](Prepared& r) {
         CK_ATTRIBUTE entry = Attr(CKA_LABEL, "relabelled", 10);
         return C_SetAttributeValue(r.hSession, r.hKey, &entry, 1);
       },
       kRemoved},
      {"C_FindObjectsInit", kNoLogin, Nothing, kFindInit, CKR_OK},
      {"C_FindObjects", kNoLogin, Then({MakeData, kFindInit}),
       [](Prepared& r) {
         CK_OBJECT_HANDLE found[4];
         CK_ULONG count = 0;
         return C_FindObjects(r.hSession, found, 4, &count);
       },
       kRemoved},
      {"C_FindObjectsFinal", kNoLogin, kFindInit, [](Prepared& r) { return C_FindObjectsFinal(r.hSession); },
       CKR_OK},
      {"C_EncryptInit", kNoLogin, kDes3, kEncryptInit, kRemoved},  // mounts the key's volume
      {"C_Encrypt", kNoLogin, Then({kDes3, kEncryptInit}), InOut(C_Encrypt), CKR_OK},
      {"C_EncryptUpdate", kNoLogin, Then({kDes3, kEncryptInit}), InOut(C_EncryptUpdate), CKR_OK},
      {"C_EncryptFinal", kNoLogin, Then({kDes3, kEncryptInit}), LastOut(C_EncryptFinal), CKR_OK},
      {"C_DecryptInit", kNoLogin, kDes3, kDecryptInit, kRemoved},
      {"C_Decrypt", kNoLogin, Then({kDes3, kDecryptInit}), InOut(C_Decrypt), kRemoved},
      {"C_DecryptUpdate", kNoLogin, Then({kDes3, kDecryptInit}), InOut(C_DecryptUpdate), CKR_OK},
      {"C_DecryptFinal", kNoLogin, Then({kDes3, kDecryptInit}), LastOut(C_DecryptFinal), CKR_OK},
      {"C_DigestInit", kNoLogin, Nothing, kDigestInit, CKR_OK},
      {"C_Digest", kNoLogin, kDigestInit, InOut(C_Digest), CKR_OK},
      {"C_DigestUpdate", kNoLogin, kDigestInit,
       [](Prepared& r) { return C_DigestUpdate(r.hSession, P(kMessage), kMessage.size()); }, CKR_OK},
      {"C_DigestFinal", kNoLogin, kDigestInit, LastOut(C_DigestFinal), CKR_OK},
      {"C_SignInit", CKU_USER, FindTokenKey, kSignInit, kRemoved},
      {"C_Sign", CKU_USER, Then({FindTokenKey, kSignInit}), InOut(C_Sign), kRemoved},
      {"C_SignUpdate", CKU_USER, Then({FindTokenKey, kSignInit}), kSignUpdate, CKR_OK},
      {"C_SignFinal", CKU_USER, Then({FindTokenKey, kSignInit, kSignUpdate}), LastOut(C_SignFinal), kRemoved},
      {"C_SignRecoverInit", CKU_USER, FindTokenKey,
       [](Prepared& r) { return C_SignRecoverInit(r.hSession, &kRsaPkcs, r.hKey); }, kRemoved},
      {"C_SignRecover", CKU_USER,
       Then({FindTokenKey, [](Prepared& r) { return C_SignRecoverInit(r.hSession, &kRsaPkcs, r.hKey); }}),
       InOut(C_SignRecover),
       kRemoved},
      {"C_VerifyInit", kNoLogin, kRsaPublic, [](Prepared& r) { return C_VerifyInit(r.hSession, &kRsaPkcs, r.hKey); },
       CKR_OK},
      {"C_Verify", kNoLogin,
       Then({kRsaPublic, [](Prepared& r) { return C_VerifyInit(r.hSession, &kRsaPkcs, r.hKey); }}),
       [rawSignature](Prepared& r) {
         return C_Verify(r.hSession, P(kMessage), kMessage.size(), P(rawSignature), rawSignature.size());
       },
       CKR_OK},
      {"C_VerifyUpdate", kNoLogin,
       Then({kRsaPublic, [](Prepared& r) { return C_VerifyInit(r.hSession, &kSha1Rsa, r.hKey); }}), kVerifyUpdate,
       CKR_OK},
      {"C_VerifyFinal", kNoLogin,
       Then({kRsaPublic, [](Prepared& r) { return C_VerifyInit(r.hSession, &kSha1Rsa, r.hKey); }, kVerifyUpdate}),
       [sha1Signature](Prepared& r) {
         return C_VerifyFinal(r.hSession, P(sha1Signature), sha1Signature.size());
       },
       CKR_OK},
      {"C_VerifyRecoverInit", kNoLogin, kRsaPublic,
       [](Prepared& r) { return C_VerifyRecoverInit(r.hSession, &kRsaPkcs, r.hKey); }, CKR_OK},
      {"C_VerifyRecover", kNoLogin,
       Then({kRsaPublic, [](Prepared& r) { return C_VerifyRecoverInit(r.hSession, &kRsaPkcs, r.hKey); }}),
       InOut(C_VerifyRecover, rawSignature),
       CKR_OK},
      {"C_GenerateKey", kNoLogin, Nothing,
       [](Prepared& r) {
         CK_MECHANISM generation = {CKM_DES3_KEY_GEN, nullptr, 0};
         CK_ATTRIBUTE entries[] = {Flag(CKA_TOKEN, false), Flag(CKA_PRIVATE, false)};
         CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
         return C_GenerateKey(r.hSession, &generation, entries, 2, &hKey);
       },
       kRemoved},
      {"C_GenerateKeyPair", CKU_USER, Nothing,
       [](Prepared& r) {
         const CK_ULONG bits = 1024;
         CK_MECHANISM generation = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         CK_ATTRIBUTE publicEntries[] = {Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
         CK_ATTRIBUTE privateEntries[] = {Flag(CKA_TOKEN, true)};
         CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
         return C_GenerateKeyPair(r.hSession, &generation, publicEntries, 1, privateEntries, 1, &hPublic, &hPrivate);
       },
       kRemoved},
      {"C_WrapKey", kNoLogin,
       Then({kRsaPublic, [](Prepared& r) { return MakeDes3(r, &r.hOther); }}),
       [](Prepared& r) {
         CK_BYTE wrapped[512];
         CK_ULONG length = sizeof wrapped;
         return C_WrapKey(r.hSession, &kRsaPkcs, r.hKey, r.hOther, wrapped, &length);
       },
       kRemoved},
      {"C_UnwrapKey", CKU_USER, FindTokenKey,
       [rawSignature](Prepared& r) {
         CK_ATTRIBUTE entries[] = {Attr(CKA_CLASS, &kSecretClass, sizeof kSecretClass),
                                   Attr(CKA_KEY_TYPE, &kDes3Type, sizeof kDes3Type), Flag(CKA_TOKEN, false)};
         CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
         return C_UnwrapKey(r.hSession, &kRsaPkcs, r.hKey, P(rawSignature), rawSignature.size(), entries, 3, &hKey);
       },
       kRemoved},
      {"C_DeriveKey", kNoLogin, MakeDhBase,
       [](Prepared& r) {
         CK_MECHANISM derivation = {CKM_DH_PKCS_DERIVE, P(keytest::DsaG()), keytest::DsaG().size()};
         CK_ATTRIBUTE entries[] = {Attr(CKA_CLASS, &kSecretClass, sizeof kSecretClass),
                                   Attr(CKA_KEY_TYPE, &kGenericType, sizeof kGenericType), Flag(CKA_TOKEN, false),
                                   Flag(CKA_PRIVATE, false)};
         CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
         return C_DeriveKey(r.hSession, &derivation, r.hKey, entries, 4, &hKey);
       },
       CKR_OK},
      {"C_SeedRandom", kNoLogin, Nothing,
       [](Prepared& r) { return C_SeedRandom(r.hSession, P(kMessage), kMessage.size()); }, kRemoved},
      {"C_GenerateRandom", kNoLogin, Nothing,
       [](Prepared& r) {
         CK_BYTE random[16];
         return C_GenerateRandom(r.hSession, random, sizeof random);
       },
       kRemoved},
  };
}

class SessionFunctionsMeetARemoval : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("removal")) << stack_.Daemon().Output();
    Initialize();
    slot_ = CSlotMgr::GetInstance()->GetSlot(kSlot0);
    // The token's RSA key pair, which the signing functions use.
    Prepared ready;
    ASSERT_NO_FATAL_FAILURE(Open(CKU_USER, &ready));
    const CK_ULONG bits = 1024;
    CK_MECHANISM generation = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicEntries[] = {Flag(CKA_TOKEN, true), Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_ATTRIBUTE privateEntries[] = {Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, true), Flag(CKA_SIGN_RECOVER, true),
                                     Flag(CKA_UNWRAP, true)};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    ASSERT_EQ(C_GenerateKeyPair(ready.hSession, &generation, publicEntries, 2, privateEntries, 4, &hPublic, &hPrivate),
              CKR_OK);
    ASSERT_EQ(C_CloseSession(ready.hSession), CKR_OK);
  }

  // A new session, logged in as asked.
  void Open(CK_USER_TYPE login, Prepared* pReady) {
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pReady->hSession), CKR_OK);
    if (login == kNoLogin) return;
    const std::string pin = login == CKU_SO ? kSOPin : qvtest::TokenStack::kDefaultUserPin;
    ASSERT_EQ(C_Login(pReady->hSession, login, Pin(pin), pin.size()), CKR_OK);
  }

  // The session made ready for the function.
  void Prepare(const SessionFunction& function, Prepared* pReady) {
    ASSERT_NO_FATAL_FAILURE(Open(function.login, pReady));
    ASSERT_EQ(function.prepare(*pReady), CKR_OK) << "the session made ready";
  }

  // The token pulled out; back once this process has noticed it.
  void Pull() {
    vtoken::TokenDirectory(stack_.TokenDir()).remove("first");
    ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_->IsRemovalNoticed(); })) << "the removal noticed";
  }
  // The token back in, as this process sees it, once its removal is applied.
  void PutBack() {
    ASSERT_TRUE(qvtest::WaitUntil([this] { return !slot_->IsPresent(); })) << "the removal applied";
    vtoken::TokenDirectory(stack_.TokenDir()).insert("first");
    ASSERT_TRUE(qvtest::WaitUntil([this] { return slot_->IsPresent(); })) << "the token back";
  }

  // The session ended with the call, whatever the daemon's notice has done
  // by now: the next call on it answers at once.
  static void ExpectClosed(CK_SESSION_HANDLE hSession) {
    EXPECT_EQ(CSlotMgr::GetInstance()->GetSlotOfSession(hSession), nullptr) << "the session ended";
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_SESSION_HANDLE_INVALID) << "the next call on the session";
  }

  CSlot* slot_ = nullptr;
};

TEST_F(SessionFunctionsMeetARemoval, EachAnswersItsSessionClosedOrItsTokenRemovedAndLeavesNoSession) {
  const std::vector<SessionFunction> functions = SessionFunctions();
  ASSERT_EQ(functions.size(), 44u);
  for (const SessionFunction& function : functions) {
    SCOPED_TRACE(function.name);
    // Behind another thread's call, while the token goes and the
    // notification thread waits for the transaction too.
    {
      Prepared ready;
      ASSERT_NO_FATAL_FAILURE(Prepare(function, &ready));
      std::atomic<CK_RV> rv{CKR_OK};
      auto held = std::make_unique<CScopedLockSlotHelper>(slot_);
      qvtest::BlockingCall call([&] { rv = function.call(ready); }, [&] { held.reset(); });
      ASSERT_TRUE(call.Sleeps()) << "the call waits for the transaction";
      ASSERT_NO_FATAL_FAILURE(Pull());
      held.reset();
      ASSERT_TRUE(call.Returned());
      EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID) << "a removal that came while it waited";
      ExpectClosed(ready.hSession);
      ASSERT_NO_FATAL_FAILURE(PutBack());
    }
    // In the call's own work.
    {
      Prepared ready;
      ASSERT_NO_FATAL_FAILURE(Prepare(function, &ready));
      bool bPulled = false;
      CApiFrame::SetOwnWorkHook([&] {
        if (bPulled) return;
        bPulled = true;
        Pull();
      });
      const CK_RV rv = function.call(ready);
      CApiFrame::SetOwnWorkHook(nullptr);
      EXPECT_TRUE(bPulled) << "the call found its session";
      EXPECT_EQ(rv, function.inItsWork) << "a removal in the call's own work";
      ExpectClosed(ready.hSession);
      ASSERT_NO_FATAL_FAILURE(PutBack());
    }
    // The session closed by another thread while the call waited.
    {
      Prepared ready;
      ASSERT_NO_FATAL_FAILURE(Prepare(function, &ready));
      std::atomic<CK_RV> rv{CKR_OK};
      auto held = std::make_unique<CScopedLockSlotHelper>(slot_);
      qvtest::BlockingCall call([&] { rv = function.call(ready); }, [&] { held.reset(); });
      ASSERT_TRUE(call.Sleeps()) << "the call waits for the transaction";
      EXPECT_EQ(slot_->CloseSession(ready.hSession), CKR_OK);
      held.reset();
      ASSERT_TRUE(call.Returned());
      const bool bClosing = std::string(function.name) == "C_CloseSession";
      EXPECT_EQ(rv, bClosing ? CKR_SESSION_HANDLE_INVALID : CKR_SESSION_CLOSED) << "a session closed meanwhile";
      ExpectClosed(ready.hSession);
    }
  }
}

// The removal as the module met it in use: another process holds the slot
// transaction, the call waits for it (holding this process's part of it, so
// that the notification thread, having noted the removal, waits behind the
// call), and the token is pulled out. Once the other process lets go the
// call finds its session still in the slot, its token on the way out: the
// session is closed, 0xB3, and ends with the call. The digests wait for no
// other process (their transaction is this process's part alone).
TEST_F(SessionFunctionsMeetARemoval, BehindAnotherProcessesTransactionEachFindsItsSessionClosed) {
  for (const SessionFunction& function : SessionFunctions()) {
    if (std::string(function.name).rfind("C_Digest", 0) == 0) continue;
    SCOPED_TRACE(function.name);
    Prepared ready;
    ASSERT_NO_FATAL_FAILURE(Prepare(function, &ready));
    qvtest::ProcessLatch held, release;
    const auto other = HoldTransactionInOtherProcess(held, release);
    ASSERT_TRUE(held.Await()) << "the other process holds the transaction";
    std::atomic<CK_RV> rv{CKR_OK};
    qvtest::BlockingCall call([&] { rv = function.call(ready); }, [&release] { release.Release(); });
    ASSERT_TRUE(call.Sleeps()) << "the call waits for the other process";
    ASSERT_NO_FATAL_FAILURE(Pull());
    release.Release();
    ASSERT_TRUE(call.Returned());
    EXPECT_EQ(other->Wait(), 0);
    EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
    ExpectClosed(ready.hSession);
    ASSERT_NO_FATAL_FAILURE(PutBack());
  }
}

}  // namespace
