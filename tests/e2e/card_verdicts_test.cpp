// The card's verdict on a command a call sent for its own work reaches the
// caller, over the real daemon and driver and a virtual token: a PIN the
// card refuses after the token lock's catch-up with another process's
// change met a card failure (which the catch-up absorbs) answers
// CKR_PIN_INCORRECT or CKR_PIN_LOCKED with the try the card counted; a
// block the card refuses to a private-key operation answers the data's
// code; a PIN the card took answers CKR_DEVICE_ERROR when the write of the
// token's PIN-state flags after it failed, and is in force; random bytes
// the card failed to give are a device error. What a process's first reach
// of the token reads is never taken for an answer when the card failed a
// command of it: the call answers CKR_DEVICE_ERROR, and the next call in
// the same process reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/card_errors_fixture.h"
#include "p11/api/tests/object_descriptions.h"
#include "tests/e2e/client_programs.h"
#include "tests/support/printed_seed.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace cardtest;

const std::string kWrongPin = "0000";

class CardVerdicts : public CardErrors {
 protected:
  // Another process (pkcs11-tool) writes a data object, public or private.
  void AnotherProcessWrites(bool bPrivate) {
    const std::string value = dir_.File("value");
    std::ofstream(value) << "written by another process";
    const std::string output = qvtest::RunCommand(qvtest::Pkcs11ToolCommand(
        "--login --pin " + kPin + " --write-object " + value + " --type data --label other-" +
        std::to_string(++written_) + (bPrivate ? " --private" : "")));
    EXPECT_FALSE(qvtest::Has(output, "(exit status")) << output;
  }
  // The key of that class labelled "signer", as a call of the loop finds
  // it: the first failing call's code, CKR_KEY_HANDLE_INVALID when none is
  // found.
  CK_RV FindSigner(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* phKey) {
    qvtest::Template search;
    search.Number(CKA_CLASS, objectClass).Text(CKA_LABEL, "signer");
    CK_ULONG count = 0;
    CK_RV rv = C_FindObjectsInit(hSession_, search.Entries(), search.Count());
    if (rv != CKR_OK) return rv;
    rv = C_FindObjects(hSession_, phKey, 1, &count);
    C_FindObjectsFinal(hSession_);
    if (rv != CKR_OK) return rv;
    return count == 1 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  }
  void SetUserTries(uint8_t ucTries) {
    Tokens().update(kToken, [&](vtoken::CardImage& image) { image.user_pin.tries_left = ucTries; });
  }

  // The labels of the data objects a session sees, sorted; the first
  // failing call's code.
  static CK_RV ListDataLabels(CK_SESSION_HANDLE hSession, std::vector<std::string>* pLabels) {
    pLabels->clear();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE search = {CKA_CLASS, &dataClass, sizeof dataClass};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = C_FindObjectsInit(hSession, &search, 1);
    if (rv != CKR_OK) return rv;
    // However many a long run made.
    for (CK_ULONG count = 64; rv == CKR_OK && count == 64;) {
      CK_OBJECT_HANDLE some[64];
      rv = C_FindObjects(hSession, some, 64, &count);
      if (rv == CKR_OK) found.insert(found.end(), some, some + count);
    }
    C_FindObjectsFinal(hSession);
    for (size_t i = 0; rv == CKR_OK && i < found.size(); ++i) {
      char label[64] = {};
      CK_ATTRIBUTE entry = {CKA_LABEL, label, sizeof label - 1};
      rv = C_GetAttributeValue(hSession, found[i], &entry, 1);
      if (rv == CKR_OK) pLabels->emplace_back(label, entry.ulValueLen);
    }
    std::sort(pLabels->begin(), pLabels->end());
    return rv;
  }
  std::vector<std::string> DataLabels(CK_SESSION_HANDLE hSession) {
    std::vector<std::string> labels;
    EXPECT_EQ(RvText(ListDataLabels(hSession, &labels)), RvText(CKR_OK)) << "the listing";
    return labels;
  }
  CK_RV OpenSession(CK_SESSION_HANDLE* phSession) {
    return C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, phSession);
  }

  qvtest::TempDir dir_;
  int written_ = 0;
};

// The lock's catch-up with the other process's change reads the volume it
// wrote, and the card fails that read; the call goes on and the card judges
// the PIN.
TEST_F(CardVerdicts, APinTheCardRefusesAfterACatchUpItFailedAnswersTheVerdict) {
  struct Row {
    const char* name;
    bool bPrivateWrite;
    uint8_t ucTriesBefore;
    CK_RV expected;
    const char* triesAfter;
  };
  const Row rows[] = {
      {"C_Login with a wrong PIN", false, 10, CKR_PIN_INCORRECT, "9/10 10/10"},
      {"C_SetPIN with a wrong old PIN", true, 10, CKR_PIN_INCORRECT, "9/10 10/10"},
      {"C_Login with a wrong PIN at the last try", false, 1, CKR_PIN_LOCKED, "0/10 10/10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUserTries(10);
    // C_SetPIN is made logged in, with the private objects loaded.
    const bool bSetPin = row.bPrivateWrite;
    if (bSetPin) {
      ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
      Find(hSession_, CKO_DATA);
    }
    AnotherProcessWrites(row.bPrivateWrite);
    SetUserTries(row.ucTriesBefore);
    Arm("error:status:5@B0#1");
    const std::string newPin = "98765";
    const CK_RV rv = bSetPin ? C_SetPIN(hSession_, Utf8(kWrongPin), kWrongPin.size(), Utf8(newPin), newPin.size())
                             : C_Login(hSession_, CKU_USER, Utf8(kWrongPin), kWrongPin.size());
    EXPECT_EQ(RvText(rv), RvText(row.expected));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(Tries(), row.triesAfter);
    if (bSetPin) {
      ASSERT_EQ(C_Logout(hSession_), CKR_OK);
    }
  }
}

// A listing depends on the catch-up: one the card failed answers a device
// error rather than the objects as they were, and the next listing shows
// the other process's object. Each command of the catch-up fails in turn.
TEST_F(CardVerdicts, AListingWhoseCatchUpTheCardFailedAnswersADeviceError) {
  // A key pair, whose public half says of itself what it says before.
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  ASSERT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK));
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> publicKey = Find(hSession_, CKO_PUBLIC_KEY, "signer");
  ASSERT_EQ(publicKey.size(), 1u);
  const std::string described = qvtest::DescribeObject(hSession_, publicKey[0]);
  for (const char* ins : {"A4", "B0"}) {
    AnotherProcessWrites(false);
    const std::string other = "other-" + std::to_string(written_);
    std::vector<std::string> labels;
    const uint32_t count = CommandsDuring(ins, [&] { ListDataLabels(hSession_, &labels); });
    for (uint32_t k = 1; k <= count; ++k) {
      const std::string fault = std::string("error:send:5@") + ins + "#" + std::to_string(k);
      SCOPED_TRACE(fault);
      AnotherProcessWrites(false);
      Arm(fault);
      const CK_RV rv = ListDataLabels(hSession_, &labels);
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      const std::string written = "other-" + std::to_string(written_);
      if (rv == CKR_OK) {
        EXPECT_TRUE(std::binary_search(labels.begin(), labels.end(), written)) << "a listing without " << written;
      } else {
        EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
        EXPECT_TRUE(std::binary_search(labels.begin(), labels.end(), written) || labels.empty());
        const std::vector<std::string> next = DataLabels(hSession_);
        EXPECT_TRUE(std::binary_search(next.begin(), next.end(), written)) << "the next listing";
      }
      EXPECT_EQ(qvtest::DescribeObject(hSession_, publicKey[0]), described) << "what the public key says of itself";
    }
  }
}

// 128 bytes of 0xFF are no block a 1024-bit key takes: the card answers
// 6A80 to the private-key operation of a decryption, and the module refuses
// to sign it before the card sees it. A block the module checked or built
// that the card refuses all the same is no verdict on the caller's data:
// the signing answers a device error, and signs once the card takes it.
TEST_F(CardVerdicts, ABlockTheKeyCannotTakeAnswersTheDatasCodeAndACardRefusalOfAModuleBlockADeviceError) {
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  ASSERT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK));
  const std::vector<CK_OBJECT_HANDLE> keys = Find(hSession_, CKO_PRIVATE_KEY, "signer");
  ASSERT_EQ(keys.size(), 1u);
  const std::vector<CK_BYTE> tooHigh(128, 0xFF);
  std::vector<CK_BYTE> belowModulus(128, 0x5A);
  belowModulus[0] = 0x00;
  const std::vector<CK_BYTE> digestInfo(35, 0x21);
  enum Call { kDecrypt, kSign, kSignRecover };
  const struct {
    const char* name;
    Call call;
    CK_MECHANISM_TYPE mechanism;
    const std::vector<CK_BYTE>& data;
    const char* fault;  // armed before the call; empty for none
    CK_RV expected;
  } operations[] = {
      {"C_Decrypt, CKM_RSA_X_509", kDecrypt, CKM_RSA_X_509, tooHigh, "", CKR_ENCRYPTED_DATA_INVALID},
      {"C_Decrypt, CKM_RSA_PKCS", kDecrypt, CKM_RSA_PKCS, tooHigh, "", CKR_ENCRYPTED_DATA_INVALID},
      {"C_Sign, CKM_RSA_X_509, a block not below the modulus", kSign, CKM_RSA_X_509, tooHigh, "", CKR_DATA_INVALID},
      {"C_SignRecover, CKM_RSA_X_509, a block not below the modulus", kSignRecover, CKM_RSA_X_509, tooHigh, "",
       CKR_DATA_INVALID},
      {"C_Sign, CKM_RSA_X_509, a block the card refuses", kSign, CKM_RSA_X_509, belowModulus, "reply:2A:6A80",
       CKR_DEVICE_ERROR},
      {"C_SignRecover, CKM_RSA_PKCS, a block the card refuses", kSignRecover, CKM_RSA_PKCS, digestInfo,
       "reply:2A:6A80", CKR_DEVICE_ERROR},
      {"C_Sign, CKM_RSA_PKCS, a block the card refuses", kSign, CKM_RSA_PKCS, digestInfo, "reply:2A:6A80",
       CKR_DEVICE_ERROR},
      {"C_Sign, CKM_SHA1_RSA_PKCS, a block the card refuses", kSign, CKM_SHA1_RSA_PKCS, digestInfo, "reply:2A:6A80",
       CKR_DEVICE_ERROR},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    CK_MECHANISM mechanism = {op.mechanism, nullptr, 0};
    CK_BYTE out[256];
    CK_ULONG length = sizeof out;
    CK_BYTE* data = const_cast<CK_BYTE*>(op.data.data());
    const auto run = [&] {
      length = sizeof out;
      switch (op.call) {
        case kDecrypt: return C_Decrypt(hSession_, data, op.data.size(), out, &length);
        case kSign: return C_Sign(hSession_, data, op.data.size(), out, &length);
        case kSignRecover: return C_SignRecover(hSession_, data, op.data.size(), out, &length);
      }
      return CK_RV{CKR_GENERAL_ERROR};
    };
    const auto init = [&] {
      switch (op.call) {
        case kDecrypt: return C_DecryptInit(hSession_, &mechanism, keys[0]);
        case kSign: return C_SignInit(hSession_, &mechanism, keys[0]);
        case kSignRecover: return C_SignRecoverInit(hSession_, &mechanism, keys[0]);
      }
      return CK_RV{CKR_GENERAL_ERROR};
    };
    ASSERT_EQ(RvText(init()), RvText(CKR_OK));
    if (*op.fault != '\0') Arm(op.fault);
    EXPECT_EQ(RvText(run()), RvText(op.expected));
    if (*op.fault != '\0') {
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      ASSERT_EQ(RvText(init()), RvText(CKR_OK));
      EXPECT_EQ(RvText(run()), RvText(CKR_OK)) << "the same call once the card takes the block";
    }
  }
  EXPECT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK)) << "the next operation";
}

// The card took the PIN, and the write of the PIN-state flags after it
// (the call's last card write) fails: a device error, and the new PIN logs
// in. Each call runs once as it is, its card writes counted, then again
// with its last one failing.
TEST_F(CardVerdicts, APinTheCardTookIsInForceWhenTheFlagsWriteFails) {
  const std::string newPin = "98765";
  const auto setPin = [&](const std::string& from, const std::string& to) {
    return C_SetPIN(hSession_, Utf8(from), from.size(), Utf8(to), to.size());
  };
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  CK_RV rv = CKR_OK;
  const uint32_t setPinWrites = CommandsDuring("D6", [&] { rv = setPin(kPin, newPin); });
  ASSERT_EQ(RvText(rv), RvText(CKR_OK));
  ASSERT_NE(setPinWrites, 0u);
  Arm("error:send:5@D6#" + std::to_string(setPinWrites));
  EXPECT_EQ(RvText(setPin(newPin, kPin)), RvText(CKR_DEVICE_ERROR));
  EXPECT_TRUE(Struck()) << "the fault did not strike";
  EXPECT_EQ(StateOf(hSession_), CKS_RW_USER_FUNCTIONS) << "the login stands";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the PIN C_SetPIN set";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);

  ASSERT_EQ(RvText(LogIn(CKU_SO)), RvText(CKR_OK));
  const uint32_t initPinWrites = CommandsDuring("D6", [&] { rv = InitUserPin(); });
  ASSERT_EQ(RvText(rv), RvText(CKR_OK));
  ASSERT_NE(initPinWrites, 0u);
  Arm("error:send:5@D6#" + std::to_string(initPinWrites));
  EXPECT_EQ(RvText(InitUserPin()), RvText(CKR_DEVICE_ERROR));
  EXPECT_TRUE(Struck()) << "the fault did not strike";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the PIN C_InitPIN set";
  EXPECT_EQ(Tries(), "10/10 10/10");
}

TEST_F(CardVerdicts, RandomBytesTheCardFailsToGiveAreADeviceError) {
  for (const std::string& fault : CardErrorsOf("84")) {
    SCOPED_TRACE(fault);
    CK_BYTE random[16];
    Arm(fault);
    EXPECT_EQ(RvText(C_GenerateRandom(hSession_, random, sizeof random)), RvText(CKR_DEVICE_ERROR));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(RvText(C_GenerateRandom(hSession_, random, sizeof random)), RvText(CKR_OK)) << "once cleared";
  }
}

// A process reaches the token first in C_Initialize (the attach: the PKI
// application, the storage, the mechanisms and the PIN lengths) and its
// first C_OpenSession (the public objects). Each of their commands fails in
// turn, counted by INS, at the send, at the status or answered 6F00: the
// opening answers CKR_DEVICE_ERROR or CKR_OK with every public object
// listed, and once the fault is cleared the same process opens a session
// and lists them all.
TEST_F(CardVerdicts, AProcessesFirstReachOfTheTokenNeverTakesAFailedReadForAnAnswer) {
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  for (const char* label : {"one", "two", "three"}) {
    qvtest::Template object;
    object.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_VALUE, label);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(hSession_, object.Entries(), object.Count(), &hObject), CKR_OK);
  }
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  const std::vector<std::string> all = DataLabels(hSession_);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  std::map<std::string, uint32_t> counts;
  for (const char* ins : {"A4", "B0", "C0", "84", "EA", "FC"}) {
    counts[ins] = CommandsDuring(ins, [&] {
      Initialize();
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      EXPECT_EQ(OpenSession(&hSession), CKR_OK);
      C_Finalize(nullptr);
    });
  }
  for (const auto& [ins, count] : counts) std::cout << "commands of INS " << ins << ": " << count << std::endl;
  ASSERT_NE(counts["A4"], 0u);
  ASSERT_NE(counts["B0"], 0u);
  for (const auto& [ins, count] : counts) {
    for (uint32_t k = 1; k <= count; ++k) {
      const std::string trigger = "@" + ins + "#" + std::to_string(k);
      const std::string faults[] = {"error:send:5" + trigger, "error:status:5" + trigger,
                                    "reply:" + ins + ":6F00" + trigger};
      for (const std::string& fault : faults) {
        SCOPED_TRACE(fault);
        Arm(fault);
        Initialize();
        CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
        const CK_RV rv = OpenSession(&hSession);
        EXPECT_TRUE(Struck()) << "the fault did not strike";
        if (rv == CKR_OK) {
          EXPECT_EQ(DataLabels(hSession), all) << "the first session's listing";
        } else {
          EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
          ASSERT_EQ(RvText(OpenSession(&hSession)), RvText(CKR_OK)) << "once cleared";
          EXPECT_EQ(DataLabels(hSession), all) << "the listing once cleared";
        }
        CK_ULONG ulMechanisms = 0;
        EXPECT_EQ(C_GetMechanismList(kSlot0, nullptr, &ulMechanisms), CKR_OK);
        EXPECT_NE(ulMechanisms, 0u);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      }
    }
  }
}

// A process whose first call is C_GetTokenInfo (pkcs11-tool -L, -T) reaches
// the token in C_Initialize and in that call. Each of their commands fails
// in turn, counted by INS, at the send, at the status or answered 6F00: the
// call answers CKR_DEVICE_ERROR or the token's flags as a card that answered
// gives them, never a token without storage; once the fault is cleared the
// same process reads the flags.
TEST_F(CardVerdicts, AProcessesFirstTokenInformationNeverTakesAFailedReadForAnAnswer) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const auto firstFlags = [](CK_FLAGS* pFlags) {
    CK_TOKEN_INFO info{};
    const CK_RV rv = C_GetTokenInfo(kSlot0, &info);
    *pFlags = info.flags;
    return rv;
  };
  Initialize();
  CK_FLAGS control = 0;
  ASSERT_EQ(RvText(firstFlags(&control)), RvText(CKR_OK));
  ASSERT_NE(control & CKF_TOKEN_INITIALIZED, 0u);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  std::map<std::string, uint32_t> counts;
  for (const char* ins : {"A4", "B0", "C0", "84", "EA", "FC"}) {
    counts[ins] = CommandsDuring(ins, [&] {
      Initialize();
      CK_FLAGS flags = 0;
      EXPECT_EQ(firstFlags(&flags), CKR_OK);
      C_Finalize(nullptr);
    });
  }
  ASSERT_NE(counts["B0"], 0u);
  for (const auto& [ins, count] : counts) {
    for (uint32_t k = 1; k <= count; ++k) {
      const std::string trigger = "@" + ins + "#" + std::to_string(k);
      for (const std::string& fault : {"error:send:5" + trigger, "error:status:5" + trigger,
                                       "reply:" + ins + ":6F00" + trigger}) {
        SCOPED_TRACE(fault);
        Arm(fault);
        Initialize();
        CK_FLAGS flags = 0;
        const CK_RV rv = firstFlags(&flags);
        EXPECT_TRUE(Struck()) << "the fault did not strike";
        if (rv == CKR_OK) {
          EXPECT_EQ(flags, control) << "the token's flags";
        } else {
          EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
          ASSERT_EQ(RvText(firstFlags(&flags)), RvText(CKR_OK)) << "once cleared";
          EXPECT_EQ(flags, control) << "the token's flags once cleared";
        }
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      }
    }
  }
}

// ------------------------------------------------------ the seeded loop

// Random calls of one application (a login with the right PIN or a wrong
// one, a logout, the user PIN set to itself or refused for a wrong old PIN,
// public and private data objects created, listed and destroyed, a
// signature, random bytes, a session opened and closed, RSA encryption
// tried in several parts and done in one, a private object destroyed after
// pkcs11-tool in another process locked the user PIN with a wrong one), now
// and then after pkcs11-tool in another process wrote a public object, each
// with at most one fault armed at a random command: lost at the send, lost
// at the status, or answered 6F00 or 6581. Lost PIN-change answers are left
// out.
// After each call:
//   - a call in which no fault struck answers as the application's state
//     says, and CKR_DEVICE_ERROR comes only from one in which it struck;
//   - the user's tries go down only where the answer was the card's
//     verdict on a wrong PIN (by one, or found at 0), or where a VERIFY
//     with a wrong PIN lost its answer after the card ran it; they go up
//     only to all left (a right PIN proved); the SO's never move;
//   - the login is as the answer says, as before the call after a device
//     error; another process's lock-out ends it, and a private object's
//     handle then answers as after a logout;
//   - a listing shows every object the calls made and no destroyed one,
//     but for those whose change answered a device error (either way).
// A fresh process (pkcs11-tool) then lists what the last listing showed.
class CardVerdictsLoop : public CardVerdicts, public ::testing::WithParamInterface<int> {};

// Steps per shard; QV_VERDICT_STEPS overrides.
constexpr uint32_t kLoopSteps = 40;

TEST_P(CardVerdictsLoop, EveryAnswerAndEveryTryIsTheCardsOrTheStatesOwn) {
  const uint32_t seed = qvtest::PrintedSeed("QV_VERDICT_SEED") + static_cast<uint32_t>(GetParam());
  CheckAnswers("QV_VERDICT_SEED=" + std::to_string(seed - static_cast<uint32_t>(GetParam())) + ", shard " +
               std::to_string(GetParam()));
  const char* stepsText = std::getenv("QV_VERDICT_STEPS");
  const uint32_t steps = stepsText != nullptr ? static_cast<uint32_t>(std::strtoul(stepsText, nullptr, 0)) : kLoopSteps;
  std::mt19937 random(seed);
  const auto draw = [&](size_t n) { return static_cast<size_t>(random() % n); };

  // What the application knows: its login, the objects it made for certain
  // and those a device error left either way.
  bool bLoggedIn = false;
  std::set<std::string> made, either;
  int created = 0;
  const uint8_t ucMaxTries = 10;
  uint8_t ucTries = ucMaxTries;
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  ASSERT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK)) << "the signing key";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);

  enum Kind { kLogin, kWrongLogin, kLogout, kSetPin, kWrongSetPin, kCreatePublic, kCreatePrivate, kDestroy,
              kList, kSign, kRandom, kOpenClose, kRsaInParts, kLockedOut, kKinds };
  static const char* const kNames[] = {"C_Login",         "C_Login with a wrong PIN",
                                       "C_Logout",        "C_SetPIN to itself",
                                       "C_SetPIN with a wrong old PIN", "a public object created",
                                       "a private object created",     "an object destroyed",
                                       "a listing",       "a signature",
                                       "random bytes",    "a session opened and closed",
                                       "RSA encryption in parts",      "a destroy after another process's lock-out"};
  static const char* const kIns[] = {"20", "24", "A4", "B0", "D6", "84", "22", "2A", "E6", "C0", "F4"};
  for (uint32_t step = 0; step < steps; ++step) {
    const Kind kind = static_cast<Kind>(draw(kKinds));
    const bool bOtherWrite = draw(8) == 0;
    std::string fault;
    if (draw(3) != 0) {
      const std::string ins = kIns[draw(std::size(kIns))];
      const std::string trigger = "@" + ins + "#" + std::to_string(1 + draw(3));
      switch (draw(4)) {
        case 0: fault = "error:send:5" + trigger; break;
        case 1: fault = "error:status:5" + trigger; break;
        case 2: fault = "reply:" + ins + ":6F00" + trigger; break;
        default: fault = "reply:" + ins + ":6581" + trigger; break;
      }
    }
    // A wrong PIN at the last tries would lock the user out of the loop.
    if ((kind == kWrongLogin || kind == kWrongSetPin) && ucTries <= 3) continue;
    const std::string where = "step " + std::to_string(step) + ": " + kNames[kind] +
                              (bOtherWrite ? " after another process's write" : "") +
                              (fault.empty() ? "" : ", " + fault);
    SCOPED_TRACE(where);
    qvtest::AnswerCheck::At(where);
    if (bOtherWrite) {
      // Its login proves the right PIN: all the tries are left after it.
      AnotherProcessWrites(false);
      made.insert("other-" + std::to_string(written_));
      ucTries = Tokens().read(kToken).user_pin.tries_left;
    }

    // The answer the state calls for, and the objects the call changes.
    CK_RV expected = CKR_OK;
    std::string changed;
    std::function<CK_RV()> call;
    switch (kind) {
      case kLogin:
        expected = bLoggedIn ? CKR_USER_ALREADY_LOGGED_IN : CKR_OK;
        call = [&] { return LogIn(CKU_USER); };
        break;
      case kWrongLogin:
        expected = bLoggedIn ? CKR_USER_ALREADY_LOGGED_IN : CKR_PIN_INCORRECT;
        call = [&] { return C_Login(hSession_, CKU_USER, Utf8(kWrongPin), kWrongPin.size()); };
        break;
      case kLogout:
        expected = bLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
        call = [&] { return C_Logout(hSession_); };
        break;
      case kSetPin:
        if (!bLoggedIn) continue;
        call = [&] { return C_SetPIN(hSession_, Utf8(kPin), kPin.size(), Utf8(kPin), kPin.size()); };
        break;
      case kWrongSetPin:
        if (!bLoggedIn) continue;
        expected = CKR_PIN_INCORRECT;
        call = [&] { return C_SetPIN(hSession_, Utf8(kWrongPin), kWrongPin.size(), Utf8(kPin), kPin.size()); };
        break;
      case kCreatePublic:
      case kCreatePrivate: {
        const bool bPrivate = kind == kCreatePrivate;
        if (bPrivate && !bLoggedIn) expected = CKR_USER_NOT_LOGGED_IN;
        changed = (bPrivate ? "private-" : "public-") + std::to_string(++created);
        call = [&, bPrivate] {
          qvtest::Template object;
          object.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, bPrivate);
          object.Text(CKA_LABEL, changed).Text(CKA_VALUE, changed);
          CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
          return C_CreateObject(hSession_, object.Entries(), object.Count(), &hObject);
        };
        break;
      }
      case kDestroy: {
        std::vector<std::string> visible;
        for (const std::string& label : made)
          if (bLoggedIn || label.rfind("private-", 0) != 0) visible.push_back(label);
        if (visible.empty()) continue;
        changed = visible[draw(visible.size())];
        const std::vector<CK_OBJECT_HANDLE> found = Find(hSession_, CKO_DATA, changed);
        ASSERT_EQ(found.size(), 1u) << changed;
        call = [&, hObject = found[0]] { return C_DestroyObject(hSession_, hObject); };
        break;
      }
      case kList:
        call = [&] {
          std::vector<std::string> labels;
          const CK_RV rv = ListDataLabels(hSession_, &labels);
          if (rv != CKR_OK) return rv;
          for (const std::string& label : made) {
            const bool bVisible = bLoggedIn || label.rfind("private-", 0) != 0;
            if (bVisible && !std::binary_search(labels.begin(), labels.end(), label))
              ADD_FAILURE() << "the listing lacks " << label;
          }
          for (const std::string& label : labels)
            if (!made.count(label) && !either.count(label)) ADD_FAILURE() << "the listing shows " << label;
          return CKR_OK;
        };
        break;
      case kSign:
        if (!bLoggedIn) continue;
        call = [&] {
          // The private key is found as a login finds it: by its label.
          CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
          CK_RV rv = FindSigner(CKO_PRIVATE_KEY, &hKey);
          if (rv != CKR_OK) return rv;
          CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
          rv = C_SignInit(hSession_, &mechanism, hKey);
          return rv != CKR_OK ? rv : Sign();
        };
        break;
      case kRandom:
        call = [&] {
          CK_BYTE bytes[24];
          return C_GenerateRandom(hSession_, bytes, sizeof bytes);
        };
        break;
      case kOpenClose:
        call = [&] {
          CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
          const CK_RV rv = OpenSession(&hSession);
          return rv != CKR_OK ? rv : C_CloseSession(hSession);
        };
        break;
      case kRsaInParts:
        if (!bLoggedIn) continue;
        call = [&] {
          CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
          CK_RV rv = FindSigner(CKO_PUBLIC_KEY, &hKey);
          if (rv != CKR_OK) return rv;
          CK_MECHANISM mechanism = {draw(2) == 0 ? CKM_RSA_PKCS : CKM_RSA_X_509, nullptr, 0};
          if ((rv = C_EncryptInit(hSession_, &mechanism, hKey)) != CKR_OK) return rv;
          CK_BYTE part[128] = {1}, out[128];
          CK_ULONG ulOut = sizeof out;
          // Each step of several parts leaves the operation to the one-part
          // step, which ends it.
          if ((rv = C_EncryptUpdate(hSession_, part, 16, out, &ulOut)) != CKR_FUNCTION_NOT_SUPPORTED) return rv;
          ulOut = sizeof out;
          if ((rv = C_EncryptFinal(hSession_, out, &ulOut)) != CKR_FUNCTION_NOT_SUPPORTED) return rv;
          ulOut = sizeof out;
          // A raw block is the modulus long; a padded one fits in one block.
          const CK_ULONG ulIn = mechanism.mechanism == CKM_RSA_X_509 ? sizeof part : 16;
          if ((rv = C_Encrypt(hSession_, part, ulIn, out, &ulOut)) != CKR_OK) return rv;
          return ulOut == sizeof out ? C_EncryptUpdate(hSession_, part, 16, out, &ulOut) : CKR_GENERAL_ERROR;
        };
        expected = CKR_OPERATION_NOT_INITIALIZED;
        break;
      case kLockedOut: {
        std::vector<std::string> privates;
        for (const std::string& label : made)
          if (label.rfind("private-", 0) == 0) privates.push_back(label);
        if (!bLoggedIn || privates.empty()) continue;
        changed = privates[draw(privates.size())];
        const std::vector<CK_OBJECT_HANDLE> found = Find(hSession_, CKO_DATA, changed);
        ASSERT_EQ(found.size(), 1u) << changed;
        // The other process's last try locks the PIN; its lock-out ends this
        // process's login before its next call.
        SetUserTries(1);
        const std::string output =
            qvtest::RunCommand(qvtest::Pkcs11ToolCommand("--login --pin " + kWrongPin + " --list-objects"));
        EXPECT_EQ(Tokens().read(kToken).user_pin.tries_left, 0) << output;
        SetUserTries(ucMaxTries);
        ucTries = ucMaxTries;
        bLoggedIn = false;
        expected = CKR_OBJECT_HANDLE_INVALID;
        changed.clear();
        call = [&, hObject = found[0]] { return C_DestroyObject(hSession_, hObject); };
        break;
      }
      case kKinds: break;
    }

    const uint8_t ucTriesBefore = ucTries;
    if (!fault.empty()) Arm(fault);
    const CK_RV rv = call();
    const bool bStruck = !fault.empty() && Struck();
    if (fault.empty() || !bStruck) {
      Struck();
      EXPECT_EQ(RvText(rv), RvText(expected)) << "no fault struck";
    } else if (rv != expected) {
      EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR)) << "a fault struck";
    }

    // The user's tries.
    const vtoken::CardImage image = Tokens().read(kToken);
    ucTries = image.user_pin.tries_left;
    EXPECT_EQ(image.so_pin.tries_left, image.so_pin.max_tries) << "the SO's tries";
    const bool bVerdict = rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
    const bool bWrongPin = kind == kWrongLogin || kind == kWrongSetPin;
    const bool bPinCommandStruck = fault.find("@20#") != std::string::npos || fault.find("@24#") != std::string::npos;
    const bool bLostAfterTheCard =
        bStruck && rv == CKR_DEVICE_ERROR && bWrongPin && fault.rfind("error:status:5@", 0) == 0 && bPinCommandStruck;
    if (bVerdict) {
      EXPECT_EQ(ucTries, ucTriesBefore == 0 ? 0 : ucTriesBefore - 1) << "a refused PIN counts one try";
    } else if (ucTries < ucTriesBefore) {
      EXPECT_TRUE(bLostAfterTheCard && ucTries == ucTriesBefore - 1) << "a try spent without the card's verdict";
    } else if (ucTries > ucTriesBefore) {
      EXPECT_EQ(ucTries, ucMaxTries) << "the tries go up only to all left";
    }

    // The login and the objects, as the answer says.
    const bool bDeviceError = rv == CKR_DEVICE_ERROR;
    if (rv == CKR_OK && kind == kLogin) bLoggedIn = true;
    if (rv == CKR_OK && kind == kLogout) bLoggedIn = false;
    if (bDeviceError && (kind == kSetPin || kind == kWrongSetPin)) {
      // Which PIN the card holds is unknown when the change itself failed:
      // the login ends. A failure of another of the call's commands may leave
      // it, the PIN being known.
      if (bStruck && fault.find("@24#") != std::string::npos) {
        EXPECT_EQ(StateOf(hSession_), CKS_RW_PUBLIC_SESSION) << "a PIN change of unknown outcome ends the login";
      }
      bLoggedIn = StateOf(hSession_) == CKS_RW_USER_FUNCTIONS;
    }
    if (kind == kCreatePublic || kind == kCreatePrivate) {
      if (rv == CKR_OK) made.insert(changed);
      if (bDeviceError) either.insert(changed);
    }
    if (kind == kDestroy) {
      if (rv == CKR_OK || bDeviceError) made.erase(changed);
      if (bDeviceError) either.insert(changed);
    }
    EXPECT_EQ(StateOf(hSession_), bLoggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION) << "the login";
  }

  // A fresh process lists every object the application knows of for
  // certain, and nothing it does not know of.
  const std::string listing = qvtest::RunCommand(
      qvtest::Pkcs11ToolCommand("--login --pin " + kPin + " --list-objects --type data"));
  std::set<std::string> listed;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("label:"), first = line.find('\'', open), last = line.rfind('\'');
    if (open != std::string::npos && first != std::string::npos && last > first)
      listed.insert(line.substr(first + 1, last - first - 1));
  }
  for (const std::string& label : made) EXPECT_TRUE(listed.count(label)) << label << " in\n" << listing;
  for (const std::string& label : listed)
    EXPECT_TRUE(made.count(label) || either.count(label)) << label << " in\n" << listing;

  // Every attribute of each token object reads in this process as in a
  // fresh one.
  qvtest::AnswerCheck::At("the objects described");
  if (!bLoggedIn) {
    ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  }
  const std::map<std::string, std::string> here = qvtest::DescribeTokenObjects(hSession_);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const std::map<std::string, std::string> fresh = qvtest::FreshDescriptions(kSlot0, kPin);
  for (const auto& [key, description] : here) {
    const auto found = fresh.find(key);
    EXPECT_TRUE(found != fresh.end() && found->second == description)
        << key << " reads here\n" << description << "and in a fresh process\n"
        << (found != fresh.end() ? found->second : "nothing");
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CardVerdictsLoop, ::testing::Range(0, 4));

}  // namespace
