// The token pulled out in the middle of a call: the session calls C_Sign,
// C_SignInit, C_FindObjects after its first call, C_GetAttributeValue of a
// part not read yet, C_Login, C_CreateObject, C_SetAttributeValue and
// C_DestroyObject, and the slot calls C_GetTokenInfo and C_InitToken, each in
// a module process of its own over the real daemon and a virtual token. The
// token goes just before the call, or at one of the call's own card
// commands, before the card runs it or after (its answer lost). The call that
// meets the removal answers as for a removal: a call addressed by session
// the token removed (CKR_DEVICE_REMOVED) or, where the removal has closed its
// session already, the session gone, never the token not present; a call
// addressed by slot the token not present or removed; never a failure that
// blames the module, the token's contents or the login. The next call on the
// session answers it closed at once, before the daemon's notice of the
// removal need have come. With the token left in, each call succeeds.
// Processes polling the slot while the token comes and goes see it or its
// absence, nothing else. And applications of several threads working the
// whole object cycle while the token comes and goes answer only as for a
// removal, or as the cycle itself may.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/printed_seed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"
#include "vtoken/fault.h"
#include "vtoken/token_directory.h"

namespace {

// The token ModuleTest puts in the first reader, and the user PIN
// C_InitToken leaves.
const char kTokenName[] = "first";
constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
constexpr const char* kUserPin = qvtest::TokenStack::kDefaultUserPin;
// The SO PIN of the token ModuleTest initialises.
constexpr const char* kSoPin = "so-secret-1";
const CK_BBOOL kTrue = CK_TRUE;
const CK_OBJECT_CLASS kData = CKO_DATA;
const CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;

std::string RvText(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  return text;
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

CK_UTF8CHAR* Pin() { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)); }
CK_UTF8CHAR* SoPin() { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kSoPin)); }

CK_RV Login(CK_SESSION_HANDLE hSession) { return C_Login(hSession, CKU_USER, Pin(), std::strlen(kUserPin)); }

CK_RV CreateData(CK_SESSION_HANDLE hSession, const std::string& label, bool bPrivate,
                 CK_OBJECT_HANDLE* phObject = nullptr) {
  const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
  const std::string value(300, 'v');
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kData, sizeof kData), Attribute(CKA_TOKEN, &kTrue, 1),
                            Attribute(CKA_PRIVATE, &isPrivate, 1), Attribute(CKA_LABEL, label.data(), label.size()),
                            Attribute(CKA_VALUE, value.data(), value.size())};
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  return C_CreateObject(hSession, entries, 5, phObject != nullptr ? phObject : &handle);
}

// The first object of the class that a search finds, its other parts left
// unread; CK_INVALID_HANDLE when there is none.
CK_OBJECT_HANDLE FirstOfClass(CK_SESSION_HANDLE hSession, const CK_OBJECT_CLASS& objectClass) {
  CK_ATTRIBUTE byClass = Attribute(CKA_CLASS, &objectClass, sizeof objectClass);
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, &byClass, 1) != CKR_OK) return CK_INVALID_HANDLE;
  C_FindObjects(hSession, &handle, 1, &count);
  C_FindObjectsFinal(hSession);
  return count == 1 ? handle : CK_INVALID_HANDLE;
}

// What a module process holds when it makes the call.
struct Held {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  std::string label;  // the object's
};

CK_MECHANISM kSha1Rsa = {CKM_SHA1_RSA_PKCS, nullptr, 0};
const std::string kMessage = "signed while the token goes";

// One call: how the process gets ready for it (CKR_OK when ready) and the
// call itself, with the card commands of its own work ("INS#K", the K-th
// command of that INS the call sends) at which the token is pulled: before
// its change is committed on the card, and after (where the call may also
// answer CKR_OK: what it was asked for is on the token).
struct PulledCall {
  const char* name;
  bool bBySlot;  // addressed by slot, else by session
  bool bLoggedIn;
  std::function<CK_RV(Held&)> prepare;
  std::function<CK_RV(Held&)> call;
  std::vector<std::string> commands;
  std::vector<std::string> afterCommit;
};

const PulledCall kCalls[] = {
    {"C_Sign", false, true,
     [](Held& held) {
       held.hObject = FirstOfClass(held.hSession, kPrivateKey);
       return C_SignInit(held.hSession, &kSha1Rsa, held.hObject);
     },
     [](Held& held) {
       CK_BYTE signature[256];
       CK_ULONG length = sizeof signature;
       return C_Sign(held.hSession, reinterpret_cast<CK_BYTE*>(const_cast<char*>(kMessage.data())), kMessage.size(),
                     signature, &length);
     },
     {"20#1", "E6#1", "2A#1"},  // the login proved again, the public key read, the signature
     {}},
    {"C_SignInit", false, true,
     [](Held& held) {
       held.hObject = FirstOfClass(held.hSession, kPrivateKey);
       return held.hObject != CK_INVALID_HANDLE ? CKR_OK : CKR_GENERAL_ERROR;
     },
     [](Held& held) { return C_SignInit(held.hSession, &kSha1Rsa, held.hObject); },
     {"20#1"},  // the login proved again (the key's modulus was read with the key)
     {}},
    {"C_FindObjects after its first call", false, true,
     [](Held& held) {
       CK_ATTRIBUTE byClass = Attribute(CKA_CLASS, &kData, sizeof kData);
       CK_ULONG count = 0;
       const CK_RV rv = C_FindObjectsInit(held.hSession, &byClass, 1);
       if (rv != CKR_OK) return rv;
       const CK_RV first = C_FindObjects(held.hSession, &held.hObject, 1, &count);
       return first != CKR_OK ? first : count == 1 ? CKR_OK : CKR_GENERAL_ERROR;
     },
     [](Held& held) {
       CK_OBJECT_HANDLE found[8];
       CK_ULONG count = 0;
       return C_FindObjects(held.hSession, found, 8, &count);
     },
     {"A4#1"},  // the volume of the next object mounted
     {}},
    {"C_GetAttributeValue of a part not read yet", false, true,
     [](Held& held) {
       held.hObject = FirstOfClass(held.hSession, kData);
       return held.hObject != CK_INVALID_HANDLE ? CKR_OK : CKR_GENERAL_ERROR;
     },
     [](Held& held) {
       char value[512] = {};
       CK_ATTRIBUTE entry = Attribute(CKA_VALUE, value, sizeof value);
       return C_GetAttributeValue(held.hSession, held.hObject, &entry, 1);
     },
     {"20#1", "A4#1", "B0#1"},  // the login proved again, the volume mounted, the part read
     {}},
    {"C_Login", false, false, [](Held&) { return CKR_OK; }, [](Held& held) { return Login(held.hSession); },
     {"20#1"},  // the PIN
     {}},
    {"C_CreateObject", false, true, [](Held&) { return CKR_OK; },
     [](Held& held) { return CreateData(held.hSession, "created", true); },
     {"20#1", "A4#2", "D6#1"},  // the login proved again, the volume mounted, the first write
     {}},
    {"C_GetTokenInfo", true, true, [](Held&) { return CKR_OK; },
     [](Held&) {
       CK_TOKEN_INFO info;
       return C_GetTokenInfo(kSlot, &info);
     },
     {"A4#1", "B0#1", "B0#2", "A4#8"},  // the PKI application, the label, the PIN information, a volume
     {}},
    {"C_SetAttributeValue", false, true,
     [](Held& held) {
       held.hObject = FirstOfClass(held.hSession, kData);
       char label[128] = {};
       CK_ATTRIBUTE entry = Attribute(CKA_LABEL, label, sizeof label);
       const CK_RV rv = C_GetAttributeValue(held.hSession, held.hObject, &entry, 1);
       held.label.assign(label, rv == CKR_OK ? entry.ulValueLen : 0);
       return rv;
     },
     [](Held& held) {
       // A longer label each time: the file is rewritten into free clusters,
       // its directory entry switched to them (the commit), the old ones
       // freed and zeroed.
       const std::string label = held.label + "+";
       CK_ATTRIBUTE entry = Attribute(CKA_LABEL, label.data(), label.size());
       return C_SetAttributeValue(held.hSession, held.hObject, &entry, 1);
     },
     // The login proved again, the volume mounted, the new bytes, the commit;
     // the old clusters zeroed.
     {"20#1", "A4#2", "D6#1", "D6#3"},
     {"D6#5"}},
    {"C_DestroyObject", false, true,
     [](Held& held) { return CreateData(held.hSession, "doomed", true, &held.hObject); },
     [](Held& held) { return C_DestroyObject(held.hSession, held.hObject); },
     // The login proved again, the volume mounted, the deletion's writes; the
     // freed clusters zeroed.
     {"20#1", "A4#2", "D6#1", "D6#2"},
     {"D6#8"}},
    {"C_InitToken", true, false,
     // Refused while the process has a session on the slot.
     [](Held& held) { return C_CloseSession(held.hSession); },
     [](Held&) {
       CK_UTF8CHAR label[32];
       std::memset(label, ' ', sizeof label);
       std::memcpy(label, "initialised", 11);
       return C_InitToken(kSlot, SoPin(), std::strlen(kSoPin), label);
     },
     {"20#1", "D6#1", "D6#4", "D6#40"},  // the SO PIN, the writes
     {}},
};

void PrintTo(const PulledCall& pulled, std::ostream* out) { *out << pulled.name; }

// What a call that meets the removal answers: by session its session
// closed or the token removed, by slot the token not present or removed.
bool AnswersTheTokenGone(CK_RV rv, bool bBySlot) {
  if (bBySlot) return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED;
  return rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// A token as C_InitToken leaves it, with a key pair and two private data
// objects, under a real daemon.
class PulledTokenStack : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("pulled")) << stack_.Daemon().Output();
    ASSERT_EQ(FillToken(), 0);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // A key pair made on the token and two private data objects, by a module
  // process of their own.
  static int FillToken() {
    qvtest::ChildProcess filling([] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (C_Initialize(nullptr) != CKR_OK ||
          C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK ||
          Login(hSession) != CKR_OK)
        return 1;
      static const CK_ULONG kBits = 1024;
      CK_MECHANISM generation = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1),
                                      Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits)};
      CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1)};
      CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
      if (C_GenerateKeyPair(hSession, &generation, publicEntries, 2, privateEntries, 2, &hPublic, &hPrivate) !=
              CKR_OK ||
          CreateData(hSession, "first", true) != CKR_OK || CreateData(hSession, "second", true) != CKR_OK)
        return 2;
      C_Finalize(nullptr);
      return 0;
    });
    return filling.Wait();
  }

  // The token in the reader again, without faults, after a case.
  void PutBack() {
    vtoken::TokenDirectory tokens = Tokens();
    tokens.update(kTokenName, [](vtoken::CardImage& image) { image.faults.clear(); });
    if (tokens.list().at(0).inserted) return;
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
    tokens.insert(kTokenName);
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
  }

  qvtest::TempDir dir_;
};

class PulledToken : public PulledTokenStack, public ::testing::WithParamInterface<PulledCall> {
 protected:
  struct Outcome {
    CK_RV rv = ~CK_RV{0};
    bool bStruck = false;  // the token went during the call
    CK_RV next = ~CK_RV{0};  // C_GetSessionInfo on the session right after the call
  };
  // The call in a module process of its own, the token going `way`: ""
  // not at all, "before" pulled out just before the call, else by a vtoken
  // fault armed just before it.
  Outcome Run(const PulledCall& pulled, const std::string& way) {
    const std::string answer = dir_.File("answer");
    std::remove(answer.c_str());
    const std::string tokenDir = stack_.TokenDir();
    qvtest::ChildProcess child([&] {
      Held held;
      if (C_Initialize(nullptr) != CKR_OK ||
          C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &held.hSession) != CKR_OK ||
          (pulled.bLoggedIn && Login(held.hSession) != CKR_OK))
        return 1;
      if (pulled.prepare(held) != CKR_OK) return 2;
      vtoken::TokenDirectory tokens(tokenDir);
      if (way == "before") {
        tokens.remove(kTokenName);
      } else if (!way.empty()) {
        tokens.update(kTokenName, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(way)); });
      }
      const CK_RV rv = pulled.call(held);
      CK_SESSION_INFO info;
      const CK_RV next = C_GetSessionInfo(held.hSession, &info);
      const bool bGone = !tokens.list().at(0).inserted;
      std::ofstream(answer) << rv << ' ' << bGone << ' ' << next << '\n';
      C_Finalize(nullptr);
      return 0;
    });
    Outcome outcome;
    EXPECT_EQ(child.Wait(), 0) << "the process did not get ready for the call";
    std::ifstream in(answer);
    unsigned long rv = 0, next = 0;
    if (in >> rv >> outcome.bStruck >> next) {
      outcome.rv = rv;
      outcome.next = next;
    }
    return outcome;
  }
};

TEST_P(PulledToken, TheCallThatMeetsTheRemovalAnswersTheTokenGone) {
  const PulledCall& pulled = GetParam();
  EXPECT_EQ(RvText(Run(pulled, "").rv), RvText(CKR_OK)) << "with the token left in";
  std::vector<std::pair<std::string, bool>> ways = {{"before", false}};  // and whether after the commit
  for (const auto& [commands, bCommitted] :
       {std::make_pair(pulled.commands, false), std::make_pair(pulled.afterCommit, true)}) {
    for (const std::string& command : commands) {
      ways.emplace_back("remove:send@" + command, bCommitted);
      ways.emplace_back("remove:status@" + command, bCommitted);
    }
  }
  for (const auto& [way, bCommitted] : ways) {
    SCOPED_TRACE(std::string(pulled.name) + ", token pulled " + way);
    const Outcome outcome = Run(pulled, way);
    EXPECT_TRUE(outcome.bStruck) << "the call sent no such command";
    EXPECT_TRUE(AnswersTheTokenGone(outcome.rv, pulled.bBySlot) || (bCommitted && outcome.rv == CKR_OK))
        << "the call answers " << RvText(outcome.rv);
    EXPECT_EQ(RvText(outcome.next), RvText(CKR_SESSION_HANDLE_INVALID)) << "the next call on the session";
    PutBack();
  }
}

// What a process polling the slot's token meets: the token's information,
// mechanism list and one mechanism's information, and the slot's; a count
// of each call's answers.
using Answers = std::map<std::pair<std::string, CK_RV>, unsigned>;

// Polls until the stop file appears; writes "ready" once it got its first
// answers, then its answers, one "call code count" line each.
int PollTheSlot(const std::string& ready, const std::string& stop, const std::string& report) {
  if (C_Initialize(nullptr) != CKR_OK) return 1;
  Answers answers;
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  while (access(stop.c_str(), F_OK) != 0) {
    CK_TOKEN_INFO token;
    CK_ULONG count = 0;
    CK_MECHANISM_INFO mechanism;
    CK_SLOT_INFO slot;
    ++answers[{"C_GetTokenInfo", C_GetTokenInfo(kSlot, &token)}];
    ++answers[{"C_GetMechanismList", C_GetMechanismList(kSlot, nullptr, &count)}];
    ++answers[{"C_GetMechanismInfo", C_GetMechanismInfo(kSlot, CKM_RSA_PKCS, &mechanism)}];
    ++answers[{"C_GetSlotInfo", C_GetSlotInfo(kSlot, &slot)}];
    // Token information goes to the card only after a change: a random
    // number always does.
    if (hSession == CK_INVALID_HANDLE) {
      const CK_RV opened = C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession);
      ++answers[{"C_OpenSession", opened}];
      if (opened != CKR_OK) hSession = CK_INVALID_HANDLE;
    }
    if (hSession != CK_INVALID_HANDLE) {
      CK_BYTE random[8];
      const CK_RV drawn = C_GenerateRandom(hSession, random, sizeof random);
      ++answers[{"C_GenerateRandom", drawn}];
      if (drawn != CKR_OK) {
        C_CloseSession(hSession);
        hSession = CK_INVALID_HANDLE;
      }
    }
    if (access(ready.c_str(), F_OK) != 0) std::ofstream(ready) << "ready\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  C_Finalize(nullptr);
  std::ofstream out(report);
  for (const auto& [answer, times] : answers) out << answer.first << ' ' << answer.second << ' ' << times << '\n';
  return out ? 0 : 2;
}

Answers ReadAnswers(const std::string& report) {
  Answers answers;
  std::ifstream in(report);
  std::string call;
  unsigned long rv = 0;
  unsigned times = 0;
  while (in >> call >> rv >> times) answers[{call, rv}] = times;
  return answers;
}

// Two module processes poll the slot (and draw random numbers in a session,
// which reach the card every time) while the token is pulled out and put
// back, round after round, plainly or by a removal fault at the send or the
// status of whichever card command of either process comes next: every
// answer is the token's (CKR_OK) or the token gone (CKR_TOKEN_NOT_PRESENT,
// CKR_DEVICE_REMOVED), never a failure that blames the module, the token's
// contents or the login. The pauses and the ways come from a seed the test
// prints (QV_PULL_SEED repeats a run).
TEST_F(PulledTokenStack, ProcessesPollingTheSlotSeeTheTokenOrItsAbsenceOnly) {
  constexpr int kRounds = 12;
  constexpr int kPollers = 2;
  const uint32_t seed = qvtest::PrintedSeed("QV_PULL_SEED");
  RecordProperty("seed", std::to_string(seed));
  CheckAnswers("QV_PULL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 150);
  const char* const ways[] = {"plain", "remove:send", "remove:status"};
  std::uniform_int_distribution<size_t> way(0, 2);

  const std::string stop = dir_.File("stop");
  std::vector<std::unique_ptr<qvtest::ChildProcess>> pollers;
  for (int i = 0; i < kPollers; ++i) {
    const std::string ready = dir_.File("ready" + std::to_string(i));
    const std::string report = dir_.File("answers" + std::to_string(i));
    pollers.push_back(std::make_unique<qvtest::ChildProcess>([=] { return PollTheSlot(ready, stop, report); }));
  }
  for (int i = 0; i < kPollers; ++i) {
    const std::string ready = dir_.File("ready" + std::to_string(i));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; })) << "poller " << i << " started";
  }

  vtoken::TokenDirectory tokens = Tokens();
  for (int round = 0; round < kRounds; ++round) {
    const std::string how = ways[way(random)];
    SCOPED_TRACE("round " + std::to_string(round) + ", pulled " + how);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    if (how == "plain") {
      tokens.remove(kTokenName);
    } else {
      tokens.update(kTokenName, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(how)); });
    }
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !tokens.list().at(0).inserted; })) << "the token pulled";
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    PutBack();
  }
  std::ofstream(stop) << "stop\n";
  for (int i = 0; i < kPollers; ++i) {
    SCOPED_TRACE("poller " + std::to_string(i));
    ASSERT_EQ(pollers[static_cast<size_t>(i)]->Wait(), 0);
    unsigned present = 0, gone = 0;
    for (const auto& [answer, times] : ReadAnswers(dir_.File("answers" + std::to_string(i)))) {
      const CK_RV rv = answer.second;
      // A session the pull closed answers that it is gone.
      const bool bSessionGone = answer.first == "C_GenerateRandom" && rv == CKR_SESSION_HANDLE_INVALID;
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || bSessionGone)
          << answer.first << " answered " << RvText(rv) << " " << times << " times";
      if (answer.first != "C_GetTokenInfo") continue;
      (rv == CKR_OK ? present : gone) += times;
    }
    EXPECT_NE(present, 0u) << "the token's information was never read";
    EXPECT_NE(gone, 0u) << "no pull was met";
  }
}

// The size of a file that processes append to, 0 while there is none.
off_t FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// Where the applications of the object cycle tell the test how far they are:
// a byte appended to `cycles` for each cycle whose every call succeeded, and
// to `met` each time C_OpenSession found the slot empty.
struct CycleFiles {
  std::string stop;
  std::string cycles;
  std::string met;
};

// One application thread's object cycle, round after round until the stop
// file appears: a session, the login, a search for a signing key, a private
// data object created, relabelled, read, and destroyed, a signature, now and
// then a key pair generated (kept: the token's key slots fill up), and
// another application's leftover data object swept (the first one a search
// finds, which may be another thread's live object). Each call's answers are
// counted in *pAnswers.
void RunTheObjectCycle(const CycleFiles& files, bool bGenerates, Answers* pAnswers) {
  Answers& answers = *pAnswers;
  bool bClean = true;  // every call of the cycle succeeded
  const auto note = [&](const char* call, CK_RV rv) {
    ++answers[{call, rv}];
    bClean = bClean && rv == CKR_OK;
    return rv;
  };
  const auto tell = [](const std::string& path) { std::ofstream(path, std::ios::app) << '.'; };
  // Objects are created under the first label and relabelled to the second.
  const std::string kLabels[] = {"cycle", "cycle+"};
  CK_ATTRIBUTE byPrivateKey = Attribute(CKA_CLASS, &kPrivateKey, sizeof kPrivateKey);
  // The first object a search finds, CK_INVALID_HANDLE for none.
  const auto findFirst = [&](CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (note("C_FindObjectsInit", C_FindObjectsInit(hSession, pTemplate, 1)) != CKR_OK) return CK_INVALID_HANDLE;
    note("C_FindObjects", C_FindObjects(hSession, &handle, 1, &count));
    note("C_FindObjectsFinal", C_FindObjectsFinal(hSession));
    return count == 1 ? handle : CK_INVALID_HANDLE;
  };
  for (unsigned cycle = 0; access(files.stop.c_str(), F_OK) != 0;) {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    const CK_RV opened = C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
    ++answers[{"C_OpenSession", opened}];
    if (opened != CKR_OK) {
      if (opened == CKR_TOKEN_NOT_PRESENT) tell(files.met);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    bClean = true;
    // Another thread of the process may be logged in already.
    const CK_RV login = Login(hSession);
    ++answers[{"C_Login", login}];
    bClean = login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN;
    const CK_OBJECT_HANDLE hKey = findFirst(hSession, &byPrivateKey);

    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    if (note("C_CreateObject", CreateData(hSession, kLabels[0], true, &hObject)) == CKR_OK) {
      CK_ATTRIBUTE relabel = Attribute(CKA_LABEL, kLabels[1].data(), kLabels[1].size());
      note("C_SetAttributeValue", C_SetAttributeValue(hSession, hObject, &relabel, 1));
      char value[512];
      CK_ATTRIBUTE read = Attribute(CKA_VALUE, value, sizeof value);
      note("C_GetAttributeValue", C_GetAttributeValue(hSession, hObject, &read, 1));
    }
    if (hKey != CK_INVALID_HANDLE && note("C_SignInit", C_SignInit(hSession, &kSha1Rsa, hKey)) == CKR_OK) {
      CK_BYTE signature[256];
      CK_ULONG length = sizeof signature;
      note("C_Sign", C_Sign(hSession, reinterpret_cast<CK_BYTE*>(const_cast<char*>(kMessage.data())),
                            kMessage.size(), signature, &length));
    }
    if (hObject != CK_INVALID_HANDLE) note("C_DestroyObject", C_DestroyObject(hSession, hObject));
    if (bClean && hKey != CK_INVALID_HANDLE) tell(files.cycles);
    if (bGenerates && cycle++ % 4 == 0) {
      static const CK_ULONG kBits = 1024;
      CK_MECHANISM generation = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1),
                                      Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits)};
      CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1)};
      CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
      note("C_GenerateKeyPair",
           C_GenerateKeyPair(hSession, &generation, publicEntries, 2, privateEntries, 2, &hPublic, &hPrivate));
    }
    for (const std::string& label : kLabels) {
      CK_ATTRIBUTE byLabel = Attribute(CKA_LABEL, label.data(), label.size());
      const CK_OBJECT_HANDLE hLeftover = findFirst(hSession, &byLabel);
      if (hLeftover != CK_INVALID_HANDLE) note("C_DestroyObject", C_DestroyObject(hSession, hLeftover));
    }
    note("C_CloseSession", C_CloseSession(hSession));
  }
}

// Applications working the whole object cycle on the token, two processes
// of two threads each, while it is pulled out and put back round after round,
// plainly or by a removal fault at the send or the status of whichever card
// command comes next; each round the token goes only once an application got
// through its whole cycle since it came back, and comes back only once an
// application found the slot empty. A call the removal overtook, or whose
// token went under its work, answers as for a removal; what else a call
// answers is what this flow gives: CKR_OK, another application's destruction
// of the object (CKR_OBJECT_HANDLE_INVALID), the token full
// (CKR_DEVICE_MEMORY), a daemon that did not answer (CKR_DEVICE_ERROR), and
// for C_Login the login another thread of the process made first
// (CKR_USER_ALREADY_LOGGED_IN: the login is the process's). Only
// C_OpenSession, addressed by slot, answers the token not present. Never a
// failure that blames the module, such as CKR_GENERAL_ERROR. The pauses and
// the ways come from a seed the test prints (QV_PULL_SEED repeats a run).
TEST_F(PulledTokenStack, ApplicationsOverTheObjectCycleAnswerOnlyAsForARemoval) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 2;
  constexpr int kThreads = 2;
  // A bound far above what a cycle takes, for a run that hangs.
  constexpr std::chrono::milliseconds kCycleDeadline{60000};
  const uint32_t seed = qvtest::PrintedSeed("QV_PULL_SEED");
  RecordProperty("seed", std::to_string(seed));
  CheckAnswers("QV_PULL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 300);
  const char* const ways[] = {"plain", "remove:send", "remove:status"};
  std::uniform_int_distribution<size_t> way(0, 2);

  const CycleFiles files = {dir_.File("stop"), dir_.File("cycles"), dir_.File("met")};
  std::vector<std::unique_ptr<qvtest::ChildProcess>> applications;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string report = dir_.File("answers" + std::to_string(i));
    applications.push_back(std::make_unique<qvtest::ChildProcess>([=] {
      if (C_Initialize(nullptr) != CKR_OK) return 1;
      std::vector<Answers> answers(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(RunTheObjectCycle, files, t == 0, &answers[static_cast<size_t>(t)]);
      for (std::thread& thread : threads) thread.join();
      C_Finalize(nullptr);
      std::ofstream out(report);
      for (const Answers& each : answers)
        for (const auto& [answer, times] : each) out << answer.first << ' ' << answer.second << ' ' << times << '\n';
      return out ? 0 : 2;
    }));
  }

  vtoken::TokenDirectory tokens = Tokens();
  for (int round = 0; round < kRounds; ++round) {
    const std::string how = ways[way(random)];
    SCOPED_TRACE("round " + std::to_string(round) + ", pulled " + how);
    const off_t cycles = FileSize(files.cycles);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return FileSize(files.cycles) > cycles; }, kCycleDeadline))
        << "no application got through its cycle";
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const off_t met = FileSize(files.met);
    if (how == "plain") {
      tokens.remove(kTokenName);
    } else {
      tokens.update(kTokenName, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(how)); });
    }
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !tokens.list().at(0).inserted; })) << "the token pulled";
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return FileSize(files.met) > met; }, kCycleDeadline))
        << "no application found the slot empty";
    PutBack();
  }
  std::ofstream(files.stop) << "stop\n";

  const auto allowed = [](const std::string& call, CK_RV rv) {
    return rv == CKR_OK || (call == "C_OpenSession" && rv == CKR_TOKEN_NOT_PRESENT) || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_ERROR || rv == CKR_OBJECT_HANDLE_INVALID ||
           rv == CKR_DEVICE_MEMORY || (call == "C_Login" && rv == CKR_USER_ALREADY_LOGGED_IN);
  };
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE("application " + std::to_string(i));
    ASSERT_EQ(applications[static_cast<size_t>(i)]->Wait(kCycleDeadline), 0);
    for (const auto& [answer, times] : ReadAnswers(dir_.File("answers" + std::to_string(i))))
      EXPECT_TRUE(allowed(answer.first, answer.second))
          << answer.first << " answered " << RvText(answer.second) << " " << times << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, PulledToken, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<PulledCall>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p != '\0' && *p != ' '; ++p)
                             if (*p != '_') name += *p;
                           return name;
                         });

}  // namespace
