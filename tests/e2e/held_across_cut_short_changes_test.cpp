// Other processes' sessions and object handles across a destroy or a token
// initialisation a card fault cut short at one of its writes (the transfer
// failing at its send, its answer lost, or the card answering 6F00 in its
// place), over the real daemon and driver and a virtual token:
//  - a destroy of a public or a private data object, a certificate, a
//    triple-DES key or an RSA private key, by a module process or by
//    pkcs11-tool, cut at its first or its second write: the destroyer
//    answers CKR_DEVICE_ERROR (or CKR_OK where the object went after all).
//    Where the card still holds the object whole (a fresh process finds
//    everything as before), the handle another process holds reads it, a
//    signature that process began with the key finishes and verifies with
//    the key's public half, a new one too, and the destroyer finds the object
//    again; where the card shows it gone, the handle answers that it is gone
//    and the begun signature fails;
//  - C_InitToken cut at its first or its second write: where the token is as
//    it was (its label, its objects, the user PIN logs in), the other
//    processes' sessions keep their login and their handles read and sign;
//    where the format began, their sessions end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "p11/api/tests/object_descriptions.h"
#include "tests/e2e/client_programs.h"
#include "tests/e2e/held_objects_fixture.h"
#include "vtoken/token_directory.h"

namespace {

using heldtest::HolderProcess;
using heldtest::kPin;
using heldtest::Summary;

constexpr CK_SLOT_ID kFirstSlot = qvtest::TokenStack::kSlot0;

// What a fresh process logged in finds on the first slot: the class and
// label of each object.
std::vector<std::string> FreshKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, description] : qvtest::FreshDescriptions(kFirstSlot, kPin)) keys.push_back(key);
  return keys;
}

std::string Listed(const std::vector<std::string>& keys) { return heldtest::Joined(keys, ", "); }

class CutShort : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    CheckAnswers();
    ASSERT_TRUE(StartWithInitialisedToken("held")) << stack_.Daemon().Output();
  }
  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }
  // The fault armed on the token; after the call, whether it struck (it is
  // used up), every fault cleared.
  void Arm(const std::string& fault) { qvtest::ArmCardFault(Tokens(), "first", fault); }
  bool Struck() {
    const bool bStruck = Tokens().read("first").faults.empty();
    qvtest::ClearCardFaults(Tokens(), "first");
    return bStruck;
  }
};

// --------------------------------------------------------- a destroy cut

enum class Kind { kPublicData, kPrivateData, kCertificate, kDes3Key, kRsaKey };
enum class Destroyer { kModuleProcess, kPkcs11Tool };

struct KindOf {
  Kind kind;
  const char* name;
  const char* findClass;  // the holder's class name of the destroyed object
  const char* make;       // the holder's command that makes it, as "T"
  const char* toolType;   // pkcs11-tool's --type of it
  const char* fresh;      // its key among a fresh process's descriptions
};

const KindOf kKinds[] = {
    {Kind::kPublicData, "PublicData", "data", "create s data T T-value", "data", "class 0x0 T"},
    {Kind::kPrivateData, "PrivateData", "data", "create s data T T-value private", "data", "class 0x0 T"},
    {Kind::kCertificate, "Certificate", "cert", "create s cert T", "cert", "class 0x1 T"},
    {Kind::kDes3Key, "Des3Key", "des3", "create s des3 T 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567",
     "secrkey", "class 0x4 T"},
    {Kind::kRsaKey, "RsaPrivateKey", "priv", "generate s T", "privkey", "class 0x3 T"},
};

// How the cut leaves the card.
enum class Card { kWhole, kGone };

struct DestroyRow {
  std::string name;
  KindOf kind;
  std::string fault;
  Card card;
  Destroyer destroyer;
};

void PrintTo(const DestroyRow& row, std::ostream* out) { *out << row.name; }

// The ways a write fails: its transfer at the send (the card never runs it),
// its answer lost (the card ran it), or the card's 6F00 in its place.
struct Failure {
  const char* name;
  const char* form;  // %s the INS, %u the write
  bool bLands;       // the card ran the write
};
const Failure kFailures[] = {
    {"AtTheSend", "error:send:5@%s#%u", false},
    {"AnswerLost", "error:status:5@%s#%u", true},
    {"Card6F00", "reply:%s:6F00@%s#%u", false},
};

std::string FaultText(const Failure& failure, const char* ins, unsigned write) {
  char text[64];
  if (failure.form[0] == 'r') {
    std::snprintf(text, sizeof text, failure.form, ins, ins, write);
  } else {
    std::snprintf(text, sizeof text, failure.form, ins, write);
  }
  return text;
}

// Each kind's destroy cut at its first and its second write, each way. A
// file's destroy (the object's index file listed before another object's)
// writes the directory moved up first, then its header: the object goes at
// the header. A key's destroy writes the key-slot index without it, then a
// random secret over the key: the key goes at the index, and stays unlisted
// where the secret's write failed (the module cannot tell whether the card
// took it).
struct Write {
  const char* name;
  const char* ins;
  unsigned write;  // of that INS
};

std::vector<DestroyRow> DestroyRows() {
  std::vector<DestroyRow> rows;
  for (const KindOf& kind : kKinds) {
    const bool bKey = kind.kind == Kind::kRsaKey;
    const Write second = bKey ? Write{"SecondWrite", "F4", 1} : Write{"SecondWrite", "D6", 2};
    const Write writes[] = {{"FirstWrite", "D6", 1}, second};
    for (const Write& write : writes) {
      for (const Failure& failure : kFailures) {
        const bool bChanges = bKey ? write.ins[0] == 'D' : write.write == 2;
        const bool bSecretWrite = bKey && write.ins[0] == 'F';
        const Card card = (bChanges && failure.bLands) || bSecretWrite ? Card::kGone : Card::kWhole;
        rows.push_back(DestroyRow{std::string(kind.name) + "_" + write.name + failure.name, kind,
                                  FaultText(failure, write.ins, write.write), card, Destroyer::kModuleProcess});
      }
    }
  }
  rows.push_back(DestroyRow{"PublicData_SecondWriteCard6F00_Pkcs11Tool", kKinds[0], "reply:D6:6F00@D6#2",
                            Card::kWhole, Destroyer::kPkcs11Tool});
  rows.push_back(DestroyRow{"RsaPrivateKey_FirstWriteAtTheSend_Pkcs11Tool", kKinds[4], "error:send:5@D6#1",
                            Card::kWhole, Destroyer::kPkcs11Tool});
  return rows;
}

class CutShortDestroy : public CutShort, public ::testing::WithParamInterface<DestroyRow> {};

TEST_P(CutShortDestroy, LeavesEveryOtherHandleToWhatTheCardStillHolds) {
  const DestroyRow& row = GetParam();
  const KindOf& kind = row.kind;
  const bool bKey = kind.kind == Kind::kRsaKey;
  std::string make = kind.make;
  make.replace(make.find('T'), 1, "target");
  if (make.find("T-value") != std::string::npos) make.replace(make.find("T-value"), 7, "target-value");

  // The holder makes the object, then another in its volume, so that the
  // object's index file is not the directory's last.
  HolderProcess holder;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(holder("open s 0 user"), "CKR_OK");
  ASSERT_EQ(holder(make), "CKR_OK");
  ASSERT_EQ(holder(kind.kind == Kind::kPublicData || kind.kind == Kind::kCertificate
                       ? "create s data later later-value"
                       : "create s data later later-value private"),
            "CKR_OK");
  const std::string before = holder("read s target");
  ASSERT_EQ(before.rfind("CKR_OK target", 0), 0u) << before;
  if (bKey) {
    ASSERT_EQ(holder("signinit s target"), "CKR_OK");
  }
  const std::vector<std::string> keysBefore = FreshKeys();
  const std::string describedBefore = Summary(qvtest::FreshDescriptions(kFirstSlot, kPin));
  std::string fresh = kind.fresh;
  fresh.replace(fresh.find('T'), 1, "target");
  ASSERT_NE(std::find(keysBefore.begin(), keysBefore.end(), fresh), keysBefore.end()) << Listed(keysBefore);

  HolderProcess destroyer;
  ASSERT_EQ(destroyer.Started(), "ready");
  ASSERT_EQ(destroyer("open d 0 user"), "CKR_OK");
  ASSERT_EQ(destroyer(std::string("find d x ") + kind.findClass + " target"), "CKR_OK target");
  std::string answer;
  Arm(row.fault);
  if (row.destroyer == Destroyer::kModuleProcess) {
    answer = destroyer("destroy d x");
  } else {
    const std::string output = qvtest::RunCommand(qvtest::Pkcs11ToolCommand(
        "--login --pin " + kPin + " --delete-object --type " + kind.toolType + " --label target"));
    answer = !qvtest::Has(output, "(exit status")         ? "CKR_OK"
             : qvtest::Has(output, "CKR_DEVICE_ERROR")    ? "CKR_DEVICE_ERROR"
                                                          : output;
  }
  ASSERT_TRUE(Struck()) << row.fault << " never struck; the destroy answered " << answer;

  std::vector<std::string> keysLeft = keysBefore;
  keysLeft.erase(std::find(keysLeft.begin(), keysLeft.end(), fresh));
  const std::vector<std::string> keysAfter = FreshKeys();
  const Card card = keysAfter == keysBefore ? Card::kWhole : Card::kGone;
  ASSERT_TRUE(keysAfter == keysBefore || keysAfter == keysLeft)
      << "a fresh process finds " << Listed(keysAfter) << ", before the destroy " << Listed(keysBefore);
  EXPECT_EQ(std::string(card == Card::kWhole ? "whole" : "gone"), row.card == Card::kWhole ? "whole" : "gone")
      << "the card after " << row.fault;
  if (card == Card::kWhole) {
    EXPECT_EQ(answer, "CKR_DEVICE_ERROR") << "the destroy of an object the card still holds";
    EXPECT_EQ(Summary(qvtest::FreshDescriptions(kFirstSlot, kPin)), describedBefore)
        << "a fresh process reads the object otherwise";
    if (bKey) {
      EXPECT_EQ(holder("sign s target.pub"), "CKR_OK verifies") << "the signature begun before the destroy";
    }
    EXPECT_EQ(holder("read s target"), before) << "the held handle";
    if (bKey) {
      EXPECT_EQ(holder("signinit s target"), "CKR_OK");
      EXPECT_EQ(holder("sign s target.pub"), "CKR_OK verifies") << "a signature begun after the destroy";
    }
    EXPECT_EQ(destroyer(std::string("find d y ") + kind.findClass + " target"), "CKR_OK target")
        << "the destroyer's search";
    return;
  }
  EXPECT_TRUE(answer == "CKR_DEVICE_ERROR" || answer == "CKR_OK") << "the destroy answers " << answer;
  if (bKey) {
    EXPECT_EQ(holder("sign s target.pub"), "CKR_FUNCTION_FAILED") << "the signature begun before the destroy";
    EXPECT_EQ(holder("signinit s target"), "CKR_KEY_HANDLE_INVALID");
  }
  EXPECT_EQ(holder("read s target"), "CKR_OBJECT_HANDLE_INVALID") << "the held handle";
  EXPECT_EQ(destroyer(std::string("find d y ") + kind.findClass + " target"), "CKR_OK") << "the destroyer's search";
}

INSTANTIATE_TEST_SUITE_P(Rows, CutShortDestroy, ::testing::ValuesIn(DestroyRows()),
                         [](const ::testing::TestParamInfo<DestroyRow>& row) { return row.param.name; });

// --------------------------------------------- an initialisation cut

struct InitialisationRow {
  const char* name;
  const char* fault;
  bool bTokenAsItWas;  // how the cut leaves the token
};

// The format's first write is the public volume's header: the token is as
// it was only where the card never ran it.
const InitialisationRow kInitialisationRows[] = {
    {"FirstWriteAtTheSend", "error:send:5@D6#1", true},
    {"FirstWriteAnswerLost", "error:status:5@D6#1", false},
    {"SecondWriteAtTheSend", "error:send:5@D6#2", false},
    {"SecondWriteAnswerLost", "error:status:5@D6#2", false},
};

void PrintTo(const InitialisationRow& row, std::ostream* out) { *out << row.name; }

class CutShortInitialisation : public CutShort, public ::testing::WithParamInterface<InitialisationRow> {};

TEST_P(CutShortInitialisation, LeavesTheOtherSessionsWhereTheTokenIsAsItWas) {
  const InitialisationRow& row = GetParam();
  HolderProcess user, reader;
  ASSERT_EQ(user.Started(), "ready");
  ASSERT_EQ(reader.Started(), "ready");
  ASSERT_EQ(user("open s 0 user"), "CKR_OK");
  ASSERT_EQ(user("create s data d1 v1"), "CKR_OK");
  ASSERT_EQ(user("create s data p1 v2 private"), "CKR_OK");
  ASSERT_EQ(user("generate s k1"), "CKR_OK");
  ASSERT_EQ(reader("open r 0"), "CKR_OK");
  ASSERT_EQ(reader("find r d1 data d1"), "CKR_OK d1");
  const std::string listed = "CKR_OK d1 k1 k1 p1";
  ASSERT_EQ(user("find s - any"), listed);
  const std::string describedBefore = Summary(qvtest::FreshDescriptions(kFirstSlot, kPin));

  HolderProcess initiator;
  ASSERT_EQ(initiator.Started(), "ready");
  Arm(row.fault);
  const std::string answer = initiator("inittoken 0 " + kSOPin + " again");
  ASSERT_TRUE(Struck()) << row.fault << " never struck; C_InitToken answered " << answer;
  EXPECT_EQ(answer, "CKR_DEVICE_ERROR");

  HolderProcess fresh;
  ASSERT_EQ(fresh.Started(), "ready");
  const std::string label = fresh("token 0");
  const std::string described = Summary(qvtest::FreshDescriptions(kFirstSlot, kPin));
  const bool bAsItWas = label == "CKR_OK held" && described == describedBefore;
  ASSERT_EQ(bAsItWas, row.bTokenAsItWas) << "the token's label: " << label << ", its objects: " << described
                                         << ", before: " << describedBefore;
  if (bAsItWas) {
    EXPECT_EQ(user("info s"), "CKR_OK user");
    EXPECT_EQ(user("find s - any"), listed);
    EXPECT_EQ(user("read s d1"), "CKR_OK d1 v1");
    EXPECT_EQ(user("read s p1"), "CKR_OK p1 v2");
    EXPECT_EQ(user("signinit s k1"), "CKR_OK");
    EXPECT_EQ(user("sign s k1.pub"), "CKR_OK verifies");
    EXPECT_EQ(reader("info r"), "CKR_OK public");
    EXPECT_EQ(reader("read r d1"), "CKR_OK d1 v1");
    return;
  }
  // The first call that needs the token answers that the session is gone.
  for (HolderProcess* process : {&user, &reader}) {
    const std::string session = process == &user ? "s" : "r";
    const std::string first = (*process)("find " + session + " - any");
    EXPECT_TRUE(first == "CKR_SESSION_HANDLE_INVALID" || first == "CKR_DEVICE_REMOVED") << first;
    EXPECT_EQ((*process)("info " + session), "CKR_SESSION_HANDLE_INVALID");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutShortInitialisation, ::testing::ValuesIn(kInitialisationRows),
                         [](const ::testing::TestParamInfo<InitialisationRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
