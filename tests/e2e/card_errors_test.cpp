// A card that fails a command with the token in, over the real daemon and
// driver and a virtual token, one vtoken fault armed right before the call:
// the command's transfer fails at the send or at the status (the card ran
// it, its answer is lost), or the card answers a status word that is none
// of the command's own verdicts (6F00, 6581). The call that sent the command
// answers CKR_DEVICE_ERROR and the module goes on: a login proved again
// (VERIFY) or a PIN change that meets it stands, and the same call succeeds
// once the fault is cleared, without a new login; C_Login meeting it leaves
// the session public, and the next C_Login works with the PIN's tries all
// left; a private-key operation, each card write of a creation, a set and
// a key-pair generation, and a token initialisation's format answer it too,
// and the call works once cleared. A re-proof the card refuses (63C9) ends
// the login in this process: every session public, the private objects gone
// from view, the cached PIN never presented again; C_OpenSession and
// C_Login work, and so does the call. A read the card fails (READ BINARY of
// a volume, an object's file or a key-slot index; the public key of a key
// slot; the token's label) answers CKR_DEVICE_ERROR from the call that sent
// it and changes nothing a card that answered would not: no object is taken
// as gone, no secret goes out for flags that did not read, a login meeting
// it is not made; the call works once the fault is cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/card_errors_fixture.h"

namespace {

using namespace cardtest;

// A call made with a login, whose command meets the card's failure: the PIN
// proved again (VERIFY, INS 20) or changed (INS 24), or the call's own.
struct CallWithLogin {
  const char* name;
  CK_USER_TYPE role;
  std::vector<std::string> faults;
  // What comes before the call (CKR_OK when ready), and the call.
  std::function<CK_RV()> prepare;
  std::function<CK_RV()> call;
  // The failure leaves unknown which PIN the card holds: the login ends.
  bool bLoginEnds = false;
};

TEST_F(CardErrors, ACardErrorEndsOnlyALoginWhosePinIsInDoubtAndTheCallWorksOnceCleared) {
  const auto ready = [] { return CK_RV{CKR_OK}; };
  const CallWithLogin calls[] = {
      {"C_Sign proving the user's login", CKU_USER, CardErrorsOf("20"), [&] { return SignInit(); },
       [&] { return Sign(); }},
      {"C_Sign at its private-key operation", CKU_USER, {"error:status:5@2A#1"}, [&] { return SignInit(); },
       [&] { return Sign(); }},
      // The user PIN changed to itself: the same call changes the same
      // whether or not the card ran a change whose answer was lost, but the
      // module cannot know which PIN the card holds.
      {"C_SetPIN changing the user's PIN", CKU_USER, CardErrorsOf("24"), ready,
       [&] { return C_SetPIN(hSession_, Utf8(kPin), kPin.size(), Utf8(kPin), kPin.size()); }, true},
      {"C_InitPIN proving the SO's login", CKU_SO, CardErrorsOf("20"), ready, [&] { return InitUserPin(); }},
  };
  for (const CallWithLogin& c : calls) {
    for (const std::string& fault : c.faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + fault);
      ASSERT_EQ(RvText(LogIn(c.role)), RvText(CKR_OK));
      ASSERT_EQ(RvText(c.prepare()), RvText(CKR_OK));
      Arm(fault);
      EXPECT_EQ(RvText(c.call()), RvText(CKR_DEVICE_ERROR));
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      if (c.bLoginEnds) {
        EXPECT_EQ(StateOf(hSession_), CKS_RW_PUBLIC_SESSION) << "the login ends";
        ASSERT_EQ(RvText(LogIn(c.role)), RvText(CKR_OK));
      } else {
        EXPECT_EQ(StateOf(hSession_), LoggedInState(c.role)) << "the login stands";
      }
      ASSERT_EQ(RvText(c.prepare()), RvText(CKR_OK));
      EXPECT_EQ(RvText(c.call()), RvText(CKR_OK)) << "once the fault is cleared";
      ASSERT_EQ(C_Logout(hSession_), CKR_OK);
    }
  }
  EXPECT_EQ(Tries(), "10/10 10/10");
}

TEST_F(CardErrors, ALoginMeetingACardErrorLeavesTheSessionPublicAndTheNextLoginWorks) {
  for (const CK_USER_TYPE role : {CKU_USER, CKU_SO}) {
    for (const std::string& fault : CardErrorsOf("20")) {
      SCOPED_TRACE(std::string(role == CKU_SO ? "the SO, " : "the user, ") + fault);
      Arm(fault);
      EXPECT_EQ(RvText(LogIn(role)), RvText(CKR_DEVICE_ERROR));
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      EXPECT_EQ(StateOf(hSession_), CKS_RW_PUBLIC_SESSION);
      EXPECT_EQ(RvText(LogIn(role)), RvText(CKR_OK));
      EXPECT_EQ(Tries(), "10/10 10/10");
      ASSERT_EQ(C_Logout(hSession_), CKR_OK);
    }
  }
}

// The card refuses the cached PIN where the login is proved again (the PIN
// was changed where no notification reached this process): the login ends
// here. The call that met the refusal answers CKR_USER_NOT_LOGGED_IN where
// it needs the login, and goes on as nobody's where it does not
// (C_OpenSession).
TEST_F(CardErrors, ARefusedReproofEndsTheLoginAndALoginAgainWorks) {
  // The signing key is made first, with the user logged in.
  ASSERT_EQ(LogIn(CKU_USER), CKR_OK);
  ASSERT_EQ(SignInitAndSign(), CKR_OK);
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  struct Refusal {
    const char* name;
    CK_USER_TYPE role;
    std::function<CK_RV()> prepare;
    // The call that meets the refusal (the session it opens, if any), and
    // what it answers.
    std::function<CK_RV(CK_SESSION_HANDLE*)> call;
    CK_RV expected;
    // The call as it works once the role has logged in again.
    std::function<CK_RV()> works;
  };
  const Refusal refusals[] = {
      {"the user's, in C_Sign", CKU_USER, [&] { return SignInit(); }, [&](CK_SESSION_HANDLE*) { return Sign(); },
       CKR_USER_NOT_LOGGED_IN, [&] { return SignInitAndSign(); }},
      {"the user's, in C_OpenSession", CKU_USER, [] { return CK_RV{CKR_OK}; },
       [&](CK_SESSION_HANDLE* phOpened) {
         return C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, phOpened);
       },
       CKR_OK, [&] { return SignInitAndSign(); }},
      {"the SO's, in C_InitPIN", CKU_SO, [] { return CK_RV{CKR_OK}; },
       [&](CK_SESSION_HANDLE*) { return InitUserPin(); }, CKR_USER_NOT_LOGGED_IN, [&] { return InitUserPin(); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const CK_SESSION_HANDLE hBeside = Open();
    ASSERT_EQ(RvText(LogIn(r.role)), RvText(CKR_OK));
    ASSERT_EQ(RvText(r.prepare()), RvText(CKR_OK));
    Arm("reply:20:63C9");
    CK_SESSION_HANDLE hOpened = CK_INVALID_HANDLE;
    EXPECT_EQ(RvText(r.call(&hOpened)), RvText(r.expected));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    const uint32_t verifies = CommandsDuring("20", [&] {
      for (const CK_SESSION_HANDLE h : {hSession_, hBeside, hOpened}) {
        if (h == CK_INVALID_HANDLE) continue;
        EXPECT_EQ(StateOf(h), CKS_RW_PUBLIC_SESSION) << "every session of the token is public";
        EXPECT_TRUE(Find(h, CKO_PRIVATE_KEY).empty()) << "a private object stays in view";
      }
      for (const CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_RW_SESSION}}) {
        EXPECT_EQ(C_CloseSession(Open(flags)), CKR_OK);
      }
    });
    EXPECT_EQ(verifies, 0u) << "the refused PIN reached the card again";
    EXPECT_EQ(RvText(LogIn(r.role)), RvText(CKR_OK));
    EXPECT_EQ(RvText(r.works()), RvText(CKR_OK)) << "the call once logged in again";
    ASSERT_EQ(C_Logout(hSession_), CKR_OK);
    EXPECT_EQ(C_CloseSession(hBeside), CKR_OK);
    if (hOpened != CK_INVALID_HANDLE) {
      EXPECT_EQ(C_CloseSession(hOpened), CKR_OK);
    }
  }
}

// C_InitToken whose format meets a card error at its first card write: the
// call answers CKR_DEVICE_ERROR, and works once the fault is cleared.
TEST_F(CardErrors, AnInitialisationWhoseFormatMeetsACardErrorAnswersADeviceError) {
  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
  CK_UTF8CHAR label[32];
  std::memcpy(label, PaddedLabel("initialised again").data(), sizeof label);
  for (const char* fault : {"error:send:5@D6#1", "error:status:5@D6#1"}) {
    SCOPED_TRACE(fault);
    Arm(fault);
    EXPECT_EQ(RvText(C_InitToken(kSlot0, Utf8(kSOPin), kSOPin.size(), label)), RvText(CKR_DEVICE_ERROR));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(RvText(C_InitToken(kSlot0, Utf8(kSOPin), kSOPin.size(), label)), RvText(CKR_OK)) << "once cleared";
  }
}

// The changes whose card writes fail one at a time.
enum class Change { kCreate, kSet, kGenerate };

// A change made from one state of the token, its card writes (UPDATE
// BINARY) failing one at a time: the module finalised between runs and the
// token's image put back, so that every run makes the same writes.
class CardErrorsInChanges : public CardErrors, public ::testing::WithParamInterface<Change> {
 protected:
  // The baseline: a public data object "target", then the module finalised.
  void SetUp() override {
    CardErrors::SetUp();
    ASSERT_EQ(LogIn(CKU_USER), CKR_OK);
    qvtest::Template target;
    target.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, "target").Text(CKA_VALUE, "old");
    CK_OBJECT_HANDLE hTarget = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(hSession_, target.Entries(), target.Count(), &hTarget), CKR_OK);
    Finalize();
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
  }

  void Finalize() {
    C_Finalize(nullptr);
    bInitialized_ = false;
  }

  // The token out, its baseline image back, in again; then the module with
  // the user logged in.
  void StartFromBaseline() {
    ASSERT_TRUE(stack_.Reinsert(kToken, [&](vtoken::TokenDirectory& tokens) { tokens.put_card(kToken, baseline_); }));
    Initialize();
    hSession_ = Open();
    ASSERT_EQ(LogIn(CKU_USER), CKR_OK);
  }

  CK_OBJECT_HANDLE Target() {
    const std::vector<CK_OBJECT_HANDLE> found = Find(hSession_, CKO_DATA, "target");
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }
  Bytes ValueOf(CK_OBJECT_HANDLE hObject) {
    Bytes value(1024);
    CK_ATTRIBUTE entry = {CKA_VALUE, value.data(), value.size()};
    value.resize(C_GetAttributeValue(hSession_, hObject, &entry, 1) == CKR_OK ? entry.ulValueLen : 0);
    return value;
  }

  // The change: a private data object created, the target's value set to a
  // longer one, a key pair generated on the token.
  CK_RV Make(Change change) {
    switch (change) {
      case Change::kCreate: {
        qvtest::Template data;
        data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Text(CKA_LABEL, "made");
        data.Add(CKA_VALUE, Bytes(300, 0x5C));
        CK_OBJECT_HANDLE hNew = CK_INVALID_HANDLE;
        return C_CreateObject(hSession_, data.Entries(), data.Count(), &hNew);
      }
      case Change::kSet: {
        qvtest::Template value;
        value.Add(CKA_VALUE, newValue_);
        return C_SetAttributeValue(hSession_, Target(), value.Entries(), value.Count());
      }
      case Change::kGenerate: return GeneratePair("made");
    }
    return CKR_GENERAL_ERROR;
  }
  // Whether the session sees the change made.
  bool Made(Change change) {
    switch (change) {
      case Change::kCreate: return Find(hSession_, CKO_DATA, "made").size() == 1;
      case Change::kSet: return ValueOf(Target()) == newValue_;
      case Change::kGenerate:
        return Find(hSession_, CKO_PRIVATE_KEY, "made").size() == 1 &&
               Find(hSession_, CKO_PUBLIC_KEY, "made").size() == 1;
    }
    return false;
  }

  const Bytes newValue_ = Bytes(420, 0x3A);
  vtoken::CardImage baseline_;
};

// Each card write of the call in turn fails at the send or loses its answer.
// The call answers CKR_DEVICE_ERROR, unless the write came after the call's
// change was made (clearing up): then CKR_OK, with the change made. Once the
// fault is cleared the same call works.
TEST_P(CardErrorsInChanges, EachCardWriteMeetingACardErrorAnswersADeviceError) {
  const Change change = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartFromBaseline());
  CK_RV counted = CKR_GENERAL_ERROR;
  const uint32_t writes = CommandsDuring("D6", [&] { counted = Make(change); });
  ASSERT_EQ(RvText(counted), RvText(CKR_OK));
  Finalize();
  std::cout << "the change makes " << writes << " card writes" << std::endl;
  uint32_t failed = 0;
  for (uint32_t k = 1; k <= writes; ++k) {
    for (const char* way : {"error:send:5", "error:status:5"}) {
      const std::string fault = std::string(way) + "@D6#" + std::to_string(k);
      SCOPED_TRACE(fault);
      ASSERT_NO_FATAL_FAILURE(StartFromBaseline());
      Arm(fault);
      const CK_RV rv = Make(change);
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      if (rv == CKR_OK) {
        EXPECT_TRUE(Made(change)) << "CKR_OK without the change";
      } else {
        EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
        ++failed;
      }
      EXPECT_EQ(StateOf(hSession_), CKS_RW_USER_FUNCTIONS);
      EXPECT_EQ(RvText(Make(change)), RvText(CKR_OK)) << "once the fault is cleared";
      Finalize();
    }
  }
  EXPECT_GT(failed, 0u) << "no card write failed the call";
}

INSTANTIATE_TEST_SUITE_P(EachChange, CardErrorsInChanges,
                         ::testing::Values(Change::kCreate, Change::kSet, Change::kGenerate),
                         [](const ::testing::TestParamInfo<Change>& param) {
                           switch (param.param) {
                             case Change::kCreate: return std::string("CreateObject");
                             case Change::kSet: return std::string("SetAttributeValue");
                             case Change::kGenerate: return std::string("GenerateKeyPair");
                           }
                           return std::string("Unknown");
                         });


// The reads of the calls a card error meets: a value not read yet (a
// private data object's, a public one's past the daemon's file cache, a
// sensitive key's whose flags are read first), a key's value an operation
// starts with, the search of a value, the login's private objects (their
// volume mounted first, or read again after a logout, or a key-slot key's
// modulus, which tells the key from another made in its slot later, where
// no public half had it read before), the
// look at the card of a change and of a destruction, the token's label.
enum class Read {
  kPrivateValue,
  kPublicValue,
  kKeySlotModulus,
  kSensitiveValue,
  kEncryptInit,
  kSearch,
  kLoginMount,
  kLoginAgain,
  kSetLook,
  kDestroyLook,
  kTokenInfo
};

// The ways a card fails the first command of that INS (hex) sent from now,
// for a read: its transfer fails at the send or at the status, or it
// answers a status that is no answer to a read.
std::vector<std::string> ReadErrorsOf(const std::string& ins) {
  return {"error:send:5@" + ins + "#1", "error:status:5@" + ins + "#1", "reply:" + ins + ":6F00"};
}

// Each read of a call met by a card error from one state of the token,
// with nothing of its objects' values held: the module finalised, the token
// out and in again (which empties the daemon's file cache) before each run.
class CardErrorsInReads : public CardErrors, public ::testing::WithParamInterface<Read> {
 protected:
  // The token's objects: a private and a public data object, a private
  // sensitive triple-DES key, and an RSA pair in a key slot.
  void SetUp() override {
    CardErrors::SetUp();
    ASSERT_EQ(LogIn(CKU_USER), CKR_OK);
    ASSERT_EQ(RvText(CreateData("kept private", kPrivateValue, true)), RvText(CKR_OK));
    ASSERT_EQ(RvText(CreateData("kept public", kPublicValue, false)), RvText(CKR_OK));
    qvtest::Template secret;
    secret.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_DES3).Flag(CKA_TOKEN, true);
    secret.Flag(CKA_PRIVATE, true).Flag(CKA_SENSITIVE, true).Flag(CKA_ENCRYPT, true).Text(CKA_LABEL, "kept secret");
    secret.Add(CKA_VALUE, kSecret);
    CK_OBJECT_HANDLE hSecret = CK_INVALID_HANDLE;
    ASSERT_EQ(RvText(C_CreateObject(hSession_, secret.Entries(), secret.Count(), &hSecret)), RvText(CKR_OK));
    ASSERT_EQ(RvText(GeneratePair("signer")), RvText(CKR_OK));
    C_Finalize(nullptr);
    bInitialized_ = false;
  }

  CK_RV CreateData(const std::string& label, const Bytes& value, bool bPrivate) {
    qvtest::Template data;
    data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, bPrivate).Text(CKA_LABEL, label);
    data.Add(CKA_VALUE, value);
    CK_OBJECT_HANDLE hData = CK_INVALID_HANDLE;
    return C_CreateObject(hSession_, data.Entries(), data.Count(), &hData);
  }

  // The module started afresh over the token taken out and put in again,
  // a session open, the user logged in unless the call logs in itself.
  void StartAfresh(bool bLogIn) {
    if (bInitialized_) {
      C_Finalize(nullptr);
      bInitialized_ = false;
    }
    ASSERT_TRUE(stack_.Reinsert(kToken));
    Initialize();
    hSession_ = Open();
    if (bLogIn) {
      ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
    }
  }

  CK_OBJECT_HANDLE One(CK_OBJECT_CLASS objectClass, const std::string& label) { return One(hSession_, objectClass, label); }
  CK_OBJECT_HANDLE One(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, const std::string& label) {
    const std::vector<CK_OBJECT_HANDLE> found = Find(hSession, objectClass, label);
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }

  // C_GetAttributeValue of one attribute of the object of that class and
  // label; its value, when read, is to be expected.
  CK_RV ValueIs(CK_OBJECT_CLASS objectClass, const std::string& label, CK_ATTRIBUTE_TYPE type,
                const Bytes& expected) {
    Bytes value(512, 0);
    CK_ATTRIBUTE entry = {type, value.data(), value.size()};
    const CK_RV rv = C_GetAttributeValue(hSession_, One(objectClass, label), &entry, 1);
    if (rv == CKR_OK) {
      value.resize(entry.ulValueLen);
      EXPECT_EQ(value, expected) << label;
    }
    // Whatever the call answered, nothing of a secret went out.
    EXPECT_EQ(std::search(value.begin(), value.end(), kSecret.begin(), kSecret.end()), value.end())
        << "the sensitive key's value went out";
    return rv;
  }

  // A call whose reads meet a card error, from a fresh start.
  struct ReadCall {
    std::string ins;  // the command the card fails
    bool bLogsIn;     // the call is the login: the fresh start leaves the session public
    std::function<CK_RV()> prepare;
    std::function<CK_RV()> call;
    CK_RV cleared;  // what the call answers once the fault is cleared
    // What holds after the failed call, before it is made again.
    std::function<void()> afterFailure;
    // Run once, before the first fresh start, where the call's read needs
    // the token otherwise than the set-up left it.
    std::function<void()> beforeStart = {};
    // The RSA pair's public half stays on the token.
    bool bPublicHalfKept = true;
  };

  ReadCall CallOf(Read read) {
    const auto ready = [] { return CK_RV{CKR_OK}; };
    const auto nothing = [] {};
    switch (read) {
      case Read::kPrivateValue:
        return {"B0", false, ready, [this] { return ValueIs(CKO_DATA, "kept private", CKA_VALUE, kPrivateValue); },
                CKR_OK, nothing};
      case Read::kPublicValue:
        return {"B0", false, ready, [this] { return ValueIs(CKO_DATA, "kept public", CKA_VALUE, kPublicValue); },
                CKR_OK, nothing};
      case Read::kKeySlotModulus:
        // A slot's modulus is read once per binding, with the first key of
        // it loaded: here the private key at the login, its public half
        // gone from the token.
        return {"E6", true, ready, [this] { return LogIn(CKU_USER); }, CKR_OK, nothing,
                [this] {
                  Initialize();
                  hSession_ = Open();
                  ASSERT_EQ(LogIn(CKU_USER), CKR_OK);
                  ASSERT_EQ(RvText(C_DestroyObject(hSession_, One(CKO_PUBLIC_KEY, "signer"))), RvText(CKR_OK));
                  C_Finalize(nullptr);
                  bInitialized_ = false;
                },
                false};
      case Read::kSensitiveValue:
        return {"B0", false, ready, [this] { return ValueIs(CKO_SECRET_KEY, "kept secret", CKA_VALUE, {}); },
                CKR_ATTRIBUTE_SENSITIVE, nothing};
      case Read::kEncryptInit:
        return {"B0", false, ready,
                [this] {
                  CK_MECHANISM mechanism = {CKM_DES3_ECB, nullptr, 0};
                  return C_EncryptInit(hSession_, &mechanism, One(CKO_SECRET_KEY, "kept secret"));
                },
                CKR_OK, nothing};
      case Read::kSearch:
        // The search meets the public object's value, then the private one's.
        return {"B0", false,
                [this] {
                  qvtest::Template search;
                  search.Number(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, kPrivateValue);
                  return C_FindObjectsInit(hSession_, search.Entries(), search.Count());
                },
                [this] {
                  CK_OBJECT_HANDLE found[8];
                  CK_ULONG count = 0;
                  const CK_RV rv = C_FindObjects(hSession_, found, 8, &count);
                  if (rv == CKR_OK) {
                    EXPECT_EQ(count, 1u) << "the private object, found once cleared";
                    EXPECT_EQ(C_FindObjectsFinal(hSession_), CKR_OK);
                  }
                  return rv;
                },
                CKR_OK, nothing};
      case Read::kLoginMount:
        return {"B0", true, ready, [this] { return LogIn(CKU_USER); }, CKR_OK, nothing};
      case Read::kLoginAgain:
        return {"B0", true, [this] { return LogIn(CKU_USER) == CKR_OK ? C_Logout(hSession_) : CKR_GENERAL_ERROR; },
                [this] { return LogIn(CKU_USER); }, CKR_OK, nothing};
      case Read::kSetLook:
        return {"B0", false, ready,
                [this] {
                  qvtest::Template label;
                  label.Text(CKA_LABEL, "kept private");
                  return C_SetAttributeValue(hSession_, One(CKO_DATA, "kept private"), label.Entries(), label.Count());
                },
                CKR_OK, nothing};
      case Read::kDestroyLook:
        return {"B0", false, [this] { return CreateData("doomed", kPrivateValue, true); },
                [this] { return C_DestroyObject(hSession_, One(CKO_DATA, "doomed")); }, CKR_OK,
                [this] { EXPECT_NE(One(CKO_DATA, "doomed"), CK_INVALID_HANDLE) << "the object was taken as gone"; }};
      case Read::kTokenInfo:
        return {"B0", false, ready,
                [] {
                  CK_TOKEN_INFO info;
                  return C_GetTokenInfo(kSlot0, &info);
                },
                CKR_OK, nothing};
    }
    return {};
  }

  const Bytes kPrivateValue = Bytes(300, 0x51);
  const Bytes kPublicValue = Bytes(260, 0x52);
  const Bytes kSecret = Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                              0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
};

// The call answers CKR_DEVICE_ERROR and changes nothing a card that answered
// would not: the login stands (a login meeting it is not made), every object
// stays listed, and the same call works once the fault is cleared.
TEST_P(CardErrorsInReads, AReadTheCardFailsAnswersADeviceErrorAndChangesNothing) {
  bool bPrepared = false;
  for (const std::string& fault : ReadErrorsOf(CallOf(GetParam()).ins)) {
    SCOPED_TRACE(fault);
    const ReadCall c = CallOf(GetParam());
    if (c.beforeStart && !bPrepared) {
      ASSERT_NO_FATAL_FAILURE(c.beforeStart());
      bPrepared = true;
    }
    ASSERT_NO_FATAL_FAILURE(StartAfresh(!c.bLogsIn));
    ASSERT_EQ(RvText(c.prepare()), RvText(CKR_OK));
    Arm(fault);
    EXPECT_EQ(RvText(c.call()), RvText(CKR_DEVICE_ERROR));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(StateOf(hSession_), c.bLogsIn ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
    c.afterFailure();
    EXPECT_EQ(RvText(c.call()), RvText(c.cleared)) << "once the fault is cleared";
    if (c.bLogsIn) {
      EXPECT_EQ(StateOf(hSession_), CKS_RW_USER_FUNCTIONS);
    }
    // Listed to a session of its own: the call may have started an operation.
    const CK_SESSION_HANDLE hLook = Open();
    for (const auto& [objectClass, label] : std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{
             {CKO_DATA, "kept private"}, {CKO_DATA, "kept public"}, {CKO_SECRET_KEY, "kept secret"},
             {CKO_PRIVATE_KEY, "signer"}, {CKO_PUBLIC_KEY, "signer"}}) {
      if (objectClass == CKO_PUBLIC_KEY && !c.bPublicHalfKept) continue;
      EXPECT_NE(One(hLook, objectClass, label), CK_INVALID_HANDLE) << label << " is no longer listed";
    }
  }
  EXPECT_EQ(Tries(), "10/10 10/10");
}

INSTANTIATE_TEST_SUITE_P(EachRead, CardErrorsInReads,
                         ::testing::Values(Read::kPrivateValue, Read::kPublicValue, Read::kKeySlotModulus,
                                           Read::kSensitiveValue, Read::kEncryptInit,
                                           Read::kSearch, Read::kLoginMount,
                                           Read::kLoginAgain, Read::kSetLook, Read::kDestroyLook,
                                           Read::kTokenInfo),
                         [](const ::testing::TestParamInfo<Read>& param) {
                           switch (param.param) {
                             case Read::kPrivateValue: return std::string("PrivateValue");
                             case Read::kPublicValue: return std::string("PublicValuePastTheCache");
                             case Read::kKeySlotModulus: return std::string("LoginReadingAKeySlotModulus");
                             case Read::kSensitiveValue: return std::string("SensitiveKeyValue");
                             case Read::kEncryptInit: return std::string("EncryptInitWithAKeyNotReadYet");
                             case Read::kSearch: return std::string("FindObjectsByValue");
                             case Read::kLoginMount: return std::string("LoginMountingThePrivateVolume");
                             case Read::kLoginAgain: return std::string("LoginAfterALogout");
                             case Read::kSetLook: return std::string("SetAttributeValueLookingAtTheCard");
                             case Read::kDestroyLook: return std::string("DestroyObjectLookingAtTheCard");
                             case Read::kTokenInfo: return std::string("GetTokenInfoLabel");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
