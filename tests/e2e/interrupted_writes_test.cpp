// Writes cut short: C_CreateObject, C_SetAttributeValue of CKA_VALUE,
// C_DestroyObject and C_GenerateKeyPair, each in a module process of its own
// over the real daemon and a virtual token, meet a fault at the k-th card
// write (UPDATE BINARY) of the call: the token pulled out before the card
// runs the write or after it (its answer lost), or a USB error after it. Then
// the token is put back, and a fresh process must find the token's old state
// or the new one whole: every object listed with its value readable, the
// other objects intact, of a key pair at most the private half alone, never
// the public one. The call's answer must say what happened: CKR_OK when its
// commit landed and was acknowledged, CKR_DEVICE_REMOVED (token gone) or
// CKR_DEVICE_ERROR when its committing write failed (the module cannot tell
// whether it landed), never CKR_OK with the old state; a call the pull left
// with the old state answers CKR_DEVICE_REMOVED. The k are picked from
// the count of writes the call makes, counted by a fault that never strikes:
// the first, the last and the one that commits the call (bisected). Also a
// client killed while the card holds one of its writes, and the daemon
// killed and restarted there, or with the committing write's request unread
// in its FIFO (never run by the daemon after it); the destruction of a private key in a key
// slot cut at the key write (WRITE KEY) that overwrites the slot. Last, sets
// that cannot be made whole: refused for want of room, or with a card write
// whose answer is lost; the calling process must then read what a fresh one
// reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/objects/tests/test_key_material.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo_probe.h"
#include "tests/support/deadline.h"
#include "runtime/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"
#include "vtoken/card_image.h"
#include "vtoken/fault.h"
#include "vtoken/image_codec.h"
#include "vtoken/token_directory.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kToken[] = "writes";
constexpr const char* kUserPin = qvtest::TokenStack::kDefaultUserPin;
// A trigger that never strikes: how far it got counts the writes.
constexpr uint32_t kCountingTrigger = 1000000;

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string RvText(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  return text;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

const CK_BBOOL kTrue = CK_TRUE;
const CK_OBJECT_CLASS kData = CKO_DATA;

// A session of a module process, logged in as the user.
bool OpenUserSession(CK_SESSION_HANDLE* phSession) {
  return C_Initialize(nullptr) == CKR_OK &&
         C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, phSession) ==
             CKR_OK &&
         C_Login(*phSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)),
                 std::strlen(kUserPin)) == CKR_OK;
}

CK_RV CreateData(CK_SESSION_HANDLE hSession, const std::string& label, const Bytes& value, bool bPrivate) {
  const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &kData, sizeof kData), Attribute(CKA_TOKEN, &kTrue, 1),
                            Attribute(CKA_PRIVATE, &isPrivate, 1),
                            Attribute(CKA_LABEL, label.data(), label.size()),
                            Attribute(CKA_VALUE, value.data(), value.size())};
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  return C_CreateObject(hSession, entries, 5, &handle);
}

CK_RV GenerateTokenPair(CK_SESSION_HANDLE hSession, const std::string& label) {
  static const CK_ULONG kBits = 1024;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits),
                                  Attribute(CKA_LABEL, label.data(), label.size())};
  CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1),
                                   Attribute(CKA_LABEL, label.data(), label.size())};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(hSession, &mechanism, publicEntries, 3, privateEntries, 3, &hPublic, &hPrivate);
}

// The one object with that label (and, when given, that class).
CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE hSession, const std::string& label,
                             CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION) {
  CK_ATTRIBUTE search[] = {Attribute(CKA_LABEL, label.data(), label.size()),
                           Attribute(CKA_CLASS, &objectClass, sizeof objectClass)};
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, search, objectClass == CK_UNAVAILABLE_INFORMATION ? 1 : 2) != CKR_OK)
    return CK_INVALID_HANDLE;
  C_FindObjects(hSession, &handle, 1, &count);
  C_FindObjectsFinal(hSession);
  return count == 1 ? handle : CK_INVALID_HANDLE;
}

// One object as a process finds it: "CLASS LABEL VALUE", the value being
// CKA_VALUE, or CKA_MODULUS for an RSA key, in hex; "!RV" for a value that
// does not read.
std::string Describe(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE handle) {
  CK_OBJECT_CLASS objectClass = 0;
  char label[128];
  CK_ATTRIBUTE head[] = {Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
                         Attribute(CKA_LABEL, label, sizeof label)};
  CK_RV rv = C_GetAttributeValue(hSession, handle, head, 2);
  if (rv != CKR_OK) return "? ? !" + RvText(rv);
  const std::string line = std::to_string(objectClass) + " " + std::string(label, head[1].ulValueLen) + " ";
  const bool bKey = objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
  CK_ATTRIBUTE entry = Attribute(bKey ? CKA_MODULUS : CKA_VALUE, nullptr, 0);
  rv = C_GetAttributeValue(hSession, handle, &entry, 1);
  Bytes value(rv == CKR_OK ? entry.ulValueLen : 0);
  entry.pValue = value.data();
  if (rv == CKR_OK) rv = C_GetAttributeValue(hSession, handle, &entry, 1);
  if (rv != CKR_OK) return line + "!" + RvText(rv);
  return line + Hex(value.data(), entry.ulValueLen);
}

// What the fresh process finds, one line per object, sorted; empty with a
// first line "FAILED ..." when the listing itself fails.
using Listing = std::vector<std::string>;

// Every object the session finds, described one a line; false when the
// search fails.
bool WriteListing(CK_SESSION_HANDLE hSession, std::ostream& out) {
  std::vector<CK_OBJECT_HANDLE> found(256);
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, nullptr, 0) != CKR_OK ||
      C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
    return false;
  for (CK_ULONG i = 0; i < count; ++i) out << Describe(hSession, found[i]) << '\n';
  return true;
}

Listing ReadListing(const std::string& path) {
  Listing listing;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) listing.push_back(line);
  std::sort(listing.begin(), listing.end());
  return listing;
}

// The bytes of the token's public data file.
Bytes PublicDataFile(const std::string& tokenDir) {
  const vtoken::CardImage image = vtoken::TokenDirectory(tokenDir).read(kToken);
  const vtoken::ElementaryFile* pFile = image.find_file(vtoken::kFidPublicData);
  return pFile != nullptr ? pFile->data : Bytes{};
}

// The operations, as a module process runs them after logging in.
struct Operation {
  const char* name;
  std::function<CK_RV(CK_SESSION_HANDLE)> call;
  // The label of the objects a key-pair generation makes, whose modulus
  // differs from run to run; empty for the other operations.
  std::string generatedLabel;
  // Another card write of the call to interrupt, "INS#K"; empty for none.
  std::string otherWrite;
};

const Bytes kOldValue = Pattern(300, 0x11);
const Bytes kNewValue = Pattern(520, 0x5A);

const Operation kCreate = {"C_CreateObject",
                           [](CK_SESSION_HANDLE hSession) {
                             return CreateData(hSession, "created", Pattern(410, 0x33), false);
                           },
                           "", ""};
const Operation kSetValue = {"C_SetAttributeValue of CKA_VALUE",
                             [](CK_SESSION_HANDLE hSession) {
                               CK_ATTRIBUTE entry = Attribute(CKA_VALUE, kNewValue.data(), kNewValue.size());
                               return C_SetAttributeValue(hSession, FindByLabel(hSession, "target"), &entry, 1);
                             },
                             "", ""};
// Its last card writes overwrite the old value's clusters with zeros, after
// the commit.
const Operation kSetPrivateValue = {"C_SetAttributeValue of a private CKA_VALUE",
                                    [](CK_SESSION_HANDLE hSession) {
                                      const Bytes value = Pattern(400, 0x6B);
                                      CK_ATTRIBUTE entry = Attribute(CKA_VALUE, value.data(), value.size());
                                      return C_SetAttributeValue(hSession, FindByLabel(hSession, "secret"), &entry, 1);
                                    },
                                    "", ""};
const Operation kDestroy = {"C_DestroyObject",
                            [](CK_SESSION_HANDLE hSession) {
                              return C_DestroyObject(hSession, FindByLabel(hSession, "target"));
                            },
                            "", ""};
const Operation kGeneratePair = {"C_GenerateKeyPair",
                                 [](CK_SESSION_HANDLE hSession) { return GenerateTokenPair(hSession, "generated"); },
                                 "generated", "46#1"};  // GENERATE KEY PAIR itself

class InterruptedCalls : public ModuleTest {
 protected:
  // The fault at the k-th write, as the vtoken tool takes it, and whether
  // it takes the token away.
  struct Fault {
    const char* text;
    bool removes;
  };
  static constexpr Fault kFaults[] = {
      {"remove:send", true},
      {"remove:status", true},
      {"error:status:5", false},
  };

  void SetUp() override {
    ModuleTest::SetUp();
    CheckAnswers();
    ASSERT_TRUE(StartWithBaseline()) << stack_.Daemon().Output();
    ASSERT_EQ(old_.size(), 6u);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The objects every case starts with: public and private data objects,
  // the "target" of the changes and a key pair made on the token.
  bool StartWithBaseline() {
    return StartWith([](CK_SESSION_HANDLE hSession) {
      return CreateData(hSession, "before", Pattern(40, 0x01), false) == CKR_OK &&
             CreateData(hSession, "target", kOldValue, false) == CKR_OK &&
             CreateData(hSession, "secret", Pattern(250, 0x77), true) == CKR_OK &&
             GenerateTokenPair(hSession, "kept") == CKR_OK &&
             CreateData(hSession, "after", Pattern(90, 0x42), false) == CKR_OK;
    });
  }

  // A token as C_InitToken leaves it, then the objects populate makes. Its
  // image is kept for the cases, and old_ lists its objects.
  bool StartWith(const std::function<bool(CK_SESSION_HANDLE)>& populate) {
    stack_.CreateToken(kToken, kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 33});
    if (!stack_.Start() || !stack_.WaitForToken(kSlot0, true)) return false;
    const std::string soPin = kSOPin;
    qvtest::ChildProcess baseline([&] {
      CK_UTF8CHAR label[32];
      std::memcpy(label, PaddedLabel("interrupted").data(), sizeof label);
      if (C_Initialize(nullptr) != CKR_OK ||
          C_InitToken(kSlot0, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(soPin.data())), soPin.size(),
                      label) != CKR_OK)
        return 1;
      C_Finalize(nullptr);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession)) return 2;
      if (!populate(hSession)) return 3;
      C_Finalize(nullptr);
      return 0;
    });
    if (baseline.Wait() != 0) return false;
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
    old_ = List();
    return true;
  }

  // Back to the baseline: the token out, its image restored, back in.
  void Restore() {
    ASSERT_TRUE(stack_.Reinsert(kToken, [&](vtoken::TokenDirectory& tokens) { tokens.put_card(kToken, baseline_); }));
  }

  // Puts a token the fault took out back in.
  void PutBack() {
    vtoken::TokenDirectory tokens = Tokens();
    if (tokens.list().at(0).inserted) return;
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
    tokens.insert(kToken);
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
  }

  void ArmFault(const std::string& text) {
    Tokens().update(kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(text)); });
  }
  void ClearFaults() {
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
  }
  // The armed faults as the tool shows them.
  std::vector<std::string> ArmedFaults() {
    std::vector<std::string> armed;
    for (const vtoken::Fault& fault : Tokens().read(kToken).faults) armed.push_back(vtoken::describe(fault));
    return armed;
  }

  // A module process that logs in, arms `fault` (when not empty) and makes
  // the call; its answer lands in a file of the test's. With bStays the
  // process then waits, its connection to the daemon open, until it is
  // killed.
  std::unique_ptr<qvtest::ChildProcess> StartCall(const Operation& operation, const std::string& fault,
                                                  bool bStays = false) {
    const std::string answer = dir_.File("answer");
    std::remove(answer.c_str());
    const std::string tokenDir = stack_.TokenDir();
    return std::make_unique<qvtest::ChildProcess>([&operation, fault, answer, tokenDir, bStays] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession)) return 1;
      if (!fault.empty())
        vtoken::TokenDirectory(tokenDir).update(
            kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(fault)); });
      const CK_RV rv = operation.call(hSession);
      std::ofstream(answer) << rv << '\n';
      while (bStays) pause();
      C_Finalize(nullptr);
      return 0;
    });
  }
  // The call's answer; false when the process wrote none.
  bool Answer(CK_RV* pRv) {
    std::ifstream in(dir_.File("answer"));
    unsigned long rv = 0;
    if (!(in >> rv)) return false;
    *pRv = rv;
    return true;
  }
  CK_RV Call(const Operation& operation, const std::string& fault) {
    auto child = StartCall(operation, fault);
    EXPECT_EQ(child->Wait(), 0) << operation.name << " with " << fault;
    CK_RV rv = ~CK_RV{0};
    EXPECT_TRUE(Answer(&rv)) << operation.name << " with " << fault;
    return rv;
  }

  // Every object a fresh module process finds, logged in.
  Listing List() {
    const std::string path = dir_.File("listing");
    qvtest::ChildProcess fresh([&] {
      std::ofstream out(path);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession)) return 1;
      if (!WriteListing(hSession, out)) return 2;
      C_Finalize(nullptr);
      return 0;
    });
    const int status = fresh.Wait();
    if (status != 0) return {"FAILED: the listing process ends with " + std::to_string(status)};
    return ReadListing(path);
  }

  // A module process that logs in, runs the steps, which note what they
  // find one item a line, and then lists every object it sees itself.
  struct Caller {
    std::vector<std::string> notes;
    Listing seen;
  };
  Caller InCaller(const std::function<void(CK_SESSION_HANDLE, std::ostream&)>& steps) {
    const std::string notesPath = dir_.File("notes"), seenPath = dir_.File("seen");
    qvtest::ChildProcess caller([&] {
      std::ofstream notes(notesPath), seen(seenPath);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession)) return 1;
      steps(hSession, notes);
      if (!WriteListing(hSession, seen)) return 2;
      C_Finalize(nullptr);
      return 0;
    });
    const int status = caller.Wait();
    Caller result;
    if (status != 0) result.notes.push_back("FAILED: the calling process ends with " + std::to_string(status));
    std::ifstream in(notesPath);
    for (std::string line; std::getline(in, line);) result.notes.push_back(line);
    result.seen = ReadListing(seenPath);
    return result;
  }

  // The objects of a generation keep their class and label; their modulus,
  // new with every run, becomes "generated" when both halves share it.
  static Listing Normalised(Listing listing, const std::string& generatedLabel) {
    if (generatedLabel.empty()) return listing;
    std::map<std::string, std::string> moduli;  // by class
    for (std::string& line : listing) {
      std::istringstream fields(line);
      std::string objectClass, label, value;
      fields >> objectClass >> label >> value;
      if (label != generatedLabel) continue;
      moduli[objectClass] = value;
      line = objectClass + " " + label + " generated";
    }
    if (moduli.size() == 2 && moduli.begin()->second != moduli.rbegin()->second)
      listing.push_back("the halves of the generated pair differ in their modulus");
    return listing;
  }

  static std::string Show(const Listing& listing) {
    std::string text;
    for (const std::string& line : listing) text += "\n    " + line.substr(0, 100);
    return text;
  }

  // The writes the call makes from the baseline, and the state it leaves.
  uint32_t CountWrites(const Operation& operation, Listing* pNew) {
    Restore();
    char counting[64];
    std::snprintf(counting, sizeof counting, "busy:0@D6#%u", kCountingTrigger);
    EXPECT_EQ(Call(operation, counting), CKR_OK) << operation.name;
    const std::vector<vtoken::Fault> faults = Tokens().read(kToken).faults;
    EXPECT_EQ(faults.size(), 1u);
    const uint32_t writes = faults.empty() ? 0 : kCountingTrigger - faults[0].trigger_writes;
    ClearFaults();
    *pNew = Normalised(List(), operation.generatedLabel);
    return writes;
  }

  // The write whose landing commits the call: the first k at which a USB
  // error after the card ran the write leaves the new state (bisected).
  uint32_t CommittingWrite(const Operation& operation, uint32_t writes, const Listing& expectedNew) {
    uint32_t low = 1, high = writes;
    while (low < high) {
      const uint32_t k = (low + high) / 2;
      Restore();
      Call(operation, "error:status:5@D6#" + std::to_string(k));
      if (Normalised(List(), operation.generatedLabel) == expectedNew)
        high = k;
      else
        low = k + 1;
    }
    return low;
  }

  // The first, the committing and the last write, as triggers ("D6#K" for
  // UPDATE BINARY), and the operation's other write.
  static std::vector<std::string> Triggers(const Operation& operation, uint32_t writes, uint32_t committing) {
    std::set<uint32_t> picked = {1, committing, writes};
    std::vector<std::string> triggers;
    for (const uint32_t k : picked) triggers.push_back("D6#" + std::to_string(k));
    if (!operation.otherWrite.empty()) triggers.push_back(operation.otherWrite);
    return triggers;
  }

  // Interrupts the call at each representative write with each fault, and
  // judges what a fresh process finds then and what the call answered.
  void InterruptAtRepresentativeWrites(const Operation& operation) {
    Listing expectedNew;
    const uint32_t writes = CountWrites(operation, &expectedNew);
    ASSERT_GT(writes, 0u);
    const Listing old = Normalised(old_, operation.generatedLabel);
    ASSERT_NE(old, expectedNew);
    const uint32_t committing = CommittingWrite(operation, writes, expectedNew);
    std::cout << operation.name << " makes " << writes << " card writes, write " << committing << " commits it"
              << std::endl;
    Listing privateAlone;  // a generation that registered its private half alone
    if (!operation.generatedLabel.empty()) {
      privateAlone = old;
      privateAlone.push_back(std::to_string(CKO_PRIVATE_KEY) + " " + operation.generatedLabel + " generated");
      std::sort(privateAlone.begin(), privateAlone.end());
    }
    for (const std::string& trigger : Triggers(operation, writes, committing)) {
      struct Run {
        std::string fault;
        CK_RV rv;
        bool removes;
        enum { kOld, kNew, kNeither } state;
      };
      std::vector<Run> runs;
      for (const Fault& fault : kFaults) {
        const std::string text = std::string(fault.text) + "@" + trigger;
        SCOPED_TRACE(std::string(operation.name) + ", " + text);
        Restore();
        const CK_RV rv = Call(operation, text);
        EXPECT_TRUE(ArmedFaults().empty()) << "the fault did not strike";
        if (fault.removes) PutBack();
        const Listing found = Normalised(List(), operation.generatedLabel);
        Run run = {text, rv, fault.removes, Run::kNeither};
        if (found == expectedNew) {
          run.state = Run::kNew;
        } else if (found == old || (!privateAlone.empty() && found == privateAlone)) {
          run.state = Run::kOld;
        } else {
          ADD_FAILURE() << "the call answers " << RvText(rv) << "; a fresh process finds" << Show(found)
                        << "\n  neither the old state" << Show(old) << "\n  nor the new one" << Show(expectedNew);
        }
        runs.push_back(run);
        // The daemon that saw the fault at the committing write and a new
        // one serve the same state.
        if (!fault.removes && trigger == "D6#" + std::to_string(committing)) {
          stack_.Daemon().Stop(SIGKILL);
          ASSERT_TRUE(stack_.Start());
          ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
          EXPECT_EQ(Normalised(List(), operation.generatedLabel), found) << "after a restart of the daemon";
        }
      }
      // runs[0] failed the write before the card ran it, runs[1] after: the
      // write committed the call when the one finds the old state and the
      // other the new; the call committed before it when even runs[0] finds
      // the new state.
      const bool committedBefore = runs[0].state == Run::kNew;
      const bool commitsHere = runs[0].state == Run::kOld && runs[1].state == Run::kNew;
      for (const Run& run : runs) {
        SCOPED_TRACE(std::string(operation.name) + ", " + run.fault);
        if (run.state == Run::kNeither) continue;
        if (committedBefore)
          EXPECT_EQ(RvText(run.rv), RvText(CKR_OK)) << "the commit was acknowledged before the fault";
        else if (commitsHere)
          EXPECT_EQ(RvText(run.rv), RvText(run.removes ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR))
              << "the committing write failed";
        else if (run.removes)
          EXPECT_EQ(RvText(run.rv), RvText(CKR_DEVICE_REMOVED)) << "the call left the old state, the token gone";
        else
          EXPECT_NE(RvText(run.rv), RvText(CKR_OK)) << "the call left the old state";
      }
    }
  }

  // Starts the call with its k-th write held by the card, run, and returns
  // once the card holds it.
  std::unique_ptr<qvtest::ChildProcess> HoldWrite(const Operation& operation, uint32_t k, bool bStays = false) {
    auto child = StartCall(operation, "busy:hold@D6#" + std::to_string(k), bStays);
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
    while (ArmedFaults() != std::vector<std::string>{"busy:hold"}) {
      if (std::chrono::steady_clock::now() > deadline || child->Ended()) {
        ADD_FAILURE() << "the card never held write " << k;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return child;
  }

  void ExpectOldOrNew(const Listing& expectedNew) {
    const Listing found = List();
    EXPECT_TRUE(found == old_ || found == expectedNew)
        << "a fresh process finds" << Show(found) << "\n  neither the old state" << Show(old_)
        << "\n  nor the new one" << Show(expectedNew);
  }

  // Every private key a fresh process lists signs as its public half
  // verifies (OpenSSL the judge): the number of those that do not, or -1
  // when the process fails.
  int PrivateKeysSigningAsOthers() {
    qvtest::ChildProcess fresh([] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession)) return 100;
      const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE search = Attribute(CKA_CLASS, &privateClass, sizeof privateClass);
      std::vector<CK_OBJECT_HANDLE> found(16);
      CK_ULONG count = 0;
      if (C_FindObjectsInit(hSession, &search, 1) != CKR_OK ||
          C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
        return 101;
      const Bytes data = Pattern(20, 0x2C);
      int wrong = 0;
      for (CK_ULONG i = 0; i < count; ++i) {
        Bytes modulus(512), exponent(16), signature(512);
        CK_ATTRIBUTE pub[] = {Attribute(CKA_MODULUS, modulus.data(), modulus.size()),
                              Attribute(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size())};
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG ulSignature = signature.size();
        if (C_GetAttributeValue(hSession, found[i], pub, 2) != CKR_OK ||
            C_SignInit(hSession, &mechanism, found[i]) != CKR_OK ||
            C_Sign(hSession, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &ulSignature) != CKR_OK)
          return 102;
        modulus.resize(pub[0].ulValueLen);
        exponent.resize(pub[1].ulValueLen);
        signature.resize(ulSignature);
        if (!keytest::OracleVerifyPkcs1(modulus, exponent, signature, data)) ++wrong;
      }
      C_Finalize(nullptr);
      return wrong;
    });
    const int status = fresh.Wait();
    return status < 100 ? status : -1;
  }

  vtoken::CardImage baseline_;
  Listing old_;
  qvtest::TempDir dir_;
};

constexpr InterruptedCalls::Fault InterruptedCalls::kFaults[];

TEST_F(InterruptedCalls, CreateObject) { InterruptAtRepresentativeWrites(kCreate); }

TEST_F(InterruptedCalls, SetValue) { InterruptAtRepresentativeWrites(kSetValue); }

TEST_F(InterruptedCalls, SetPrivateValue) { InterruptAtRepresentativeWrites(kSetPrivateValue); }

TEST_F(InterruptedCalls, DestroyObject) { InterruptAtRepresentativeWrites(kDestroy); }

TEST_F(InterruptedCalls, GenerateKeyPair) { InterruptAtRepresentativeWrites(kGeneratePair); }

// A process generates an RSA pair on the token and destroys its private key
// while the key write that overwrites the key slot's private half meets a
// fault. Where the card may have run it (a USB error after the card ran it
// or before, the token pulled after it), the key is unlisted for good: with
// the token there the overwrite is made again at once and the destruction
// succeeds; with the token pulled the call answers that it cannot tell. A
// fresh process finds the public key alone. Where the card refused it with
// nothing written (6A88), the key stays listed, whole. A listed private key
// signs with its own secret.
TEST_F(InterruptedCalls, DestroyingAKeySlotPrivateKeyAtTheOverwriteOfItsSlot) {
  struct Case {
    const char* fault;
    bool removes;
    CK_RV expected;
    bool listed;
  };
  const Case cases[] = {
      {"error:status:5@F4#1", false, CKR_OK, false},
      {"remove:status@F4#1", true, CKR_DEVICE_REMOVED, false},
      {"error:send:5@F4#1", false, CKR_OK, false},
      {"reply:F4:6A88", false, CKR_DEVICE_MEMORY, true},
  };
  const std::string tokenDir = stack_.TokenDir(), answer = dir_.File("answer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Restore();
    std::remove(answer.c_str());
    qvtest::ChildProcess caller([&] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (!OpenUserSession(&hSession) || GenerateTokenPair(hSession, "doomed") != CKR_OK) return 1;
      vtoken::TokenDirectory(tokenDir).update(
          kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(c.fault)); });
      const CK_RV rv = C_DestroyObject(hSession, FindByLabel(hSession, "doomed", CKO_PRIVATE_KEY));
      std::ofstream(answer) << rv << '\n';
      C_Finalize(nullptr);
      return 0;
    });
    ASSERT_EQ(caller.Wait(), 0);
    CK_RV rv = CKR_OK;
    ASSERT_TRUE(Answer(&rv));
    EXPECT_EQ(RvText(rv), RvText(c.expected));
    EXPECT_TRUE(ArmedFaults().empty()) << "the fault did not strike";
    if (c.removes) PutBack();
    Listing expected = old_;
    expected.push_back(std::to_string(CKO_PUBLIC_KEY) + " doomed generated");
    if (c.listed) expected.push_back(std::to_string(CKO_PRIVATE_KEY) + " doomed generated");
    std::sort(expected.begin(), expected.end());
    const Listing found = Normalised(List(), "doomed");
    EXPECT_TRUE(found == expected) << "a fresh process finds" << Show(found) << "\n  not" << Show(expected);
    EXPECT_EQ(PrivateKeysSigningAsOthers(), 0) << "a listed private key signs with another secret";
  }
}

// A client killed while the card holds one of its writes: the daemon finishes
// the command it has once the card answers, and the next process finds the
// old value or the new one.
TEST_F(InterruptedCalls, AClientKilledAtAHeldWrite) {
  Listing expectedNew;
  const uint32_t writes = CountWrites(kSetValue, &expectedNew);
  ASSERT_GT(writes, 0u);
  for (const uint32_t k : std::set<uint32_t>{1, (writes + 1) / 2, writes}) {
    SCOPED_TRACE("write " + std::to_string(k));
    Restore();
    auto client = HoldWrite(kSetValue, k);
    client->Kill(SIGKILL);
    EXPECT_EQ(client->Wait(), 128 + SIGKILL);
    ClearFaults();
    ExpectOldOrNew(expectedNew);
  }
}

// The daemon killed while the card holds a write, and started again as after
// a crash (-r): the next process finds the old value or the new one, and the
// client's call, if it answers, does not claim success.
TEST_F(InterruptedCalls, TheDaemonKilledAtAHeldWriteAndRestarted) {
  Listing expectedNew;
  const uint32_t writes = CountWrites(kSetValue, &expectedNew);
  ASSERT_GT(writes, 0u);
  const uint32_t k = (writes + 1) / 2;
  Restore();
  auto client = HoldWrite(kSetValue, k);
  stack_.Daemon().Stop(SIGKILL);
  ClearFaults();
  EXPECT_EQ(client->Wait(std::chrono::seconds(30)), 0);
  CK_RV rv = CKR_OK;
  ASSERT_TRUE(Answer(&rv));
  EXPECT_NE(rv, CKR_OK);
  // Started with -r, as after a crash.
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
  ExpectOldOrNew(expectedNew);
}

// The daemon killed with the request of a creation's committing write in its
// FIFO, unread (the daemon stopped between its answer to the write before
// and that request), while another process keeps the FIFO open: the call
// answers CKR_DEVICE_ERROR within 2 s, and the daemon started 10 s later
// never runs the request: it answers nothing to it, and the object never
// appears.
TEST_F(InterruptedCalls, ARequestLeftUnreadByAKilledDaemonIsNeverRun) {
  Listing expectedNew;
  const uint32_t writes = CountWrites(kCreate, &expectedNew);
  const uint32_t committing = CommittingWrite(kCreate, writes, expectedNew);
  ASSERT_GE(committing, 2u) << "no write comes before the commit";
  Restore();
  auto client = HoldWrite(kCreate, committing - 1, true);
  ASSERT_FALSE(HasFailure());
  const std::string directory = our_test_namespace::IpcDirectory() + "/";
  // The write before the commit is answered while the caller is stopped, and
  // the daemon stops before the caller sends its next request.
  ASSERT_EQ(kill(client->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(client->Pid()); }));
  ClearFaults();
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return qvtest::UnreadBytes(directory + IpcClientFifoName(static_cast<uint32_t>(client->Pid()))) > 0;
  })) << "the write before the commit was never answered";
  ASSERT_EQ(kill(stack_.Daemon().Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(stack_.Daemon().Pid()); }));
  ASSERT_EQ(kill(client->Pid(), SIGCONT), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::UnreadBytes(directory + IpcServerFifoName(IPC_SERVER_NAME)) > 0; }))
      << "the caller never sent its next request";
  // Another process holds the FIFO open to the end, so that what it holds
  // stays in it.
  const int holder = open((directory + IpcServerFifoName(IPC_SERVER_NAME)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const auto killed = std::chrono::steady_clock::now();
  stack_.Daemon().Stop(SIGKILL);

  CK_RV rv = CKR_OK;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Answer(&rv); })) << "the call never answered";
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
  EXPECT_LT(answered - killed, std::chrono::seconds(2));
  // Stopped from here on, the caller leaves in its FIFO whatever answer a
  // later daemon gives the request.
  ASSERT_EQ(kill(client->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::IsProcessStopped(client->Pid()); }));

  std::this_thread::sleep_until(killed + std::chrono::seconds(10));
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
  // The fresh process's requests went to the slot after whatever the new
  // daemon found in its FIFO.
  const Listing found = List();
  EXPECT_TRUE(found == old_) << "a fresh process finds" << Show(found) << "\n  not the old state" << Show(old_);
  EXPECT_EQ(qvtest::UnreadBytes(directory + IpcClientFifoName(static_cast<uint32_t>(client->Pid()))), 0)
      << "a later daemon answered the request";
  client->Kill(SIGKILL);
  close(holder);
}

// A set of the label and the value, which lie in two part files, whose k-th
// card write loses its answer with the token still there, for every k: the
// calling process reads what a fresh one reads, and CKR_OK comes only with
// both new.
TEST_F(InterruptedCalls, ASetWhoseWriteLosesItsAnswerLeavesTheCallerReadingTheToken) {
  static const std::string kLabel = "renamed";
  const Operation setBoth = {"C_SetAttributeValue of CKA_LABEL and CKA_VALUE",
                             [](CK_SESSION_HANDLE hSession) {
                               CK_ATTRIBUTE entries[] = {Attribute(CKA_LABEL, kLabel.data(), kLabel.size()),
                                                         Attribute(CKA_VALUE, kNewValue.data(), kNewValue.size())};
                               return C_SetAttributeValue(hSession, FindByLabel(hSession, "target"), entries, 2);
                             },
                             "", ""};
  Listing expectedNew;
  const uint32_t writes = CountWrites(setBoth, &expectedNew);
  ASSERT_GT(writes, 1u);
  const std::string tokenDir = stack_.TokenDir();
  for (uint32_t k = 1; k <= writes; ++k) {
    const std::string fault = "error:status:5@D6#" + std::to_string(k);
    SCOPED_TRACE(fault);
    Restore();
    const Caller caller = InCaller([&](CK_SESSION_HANDLE hSession, std::ostream& notes) {
      vtoken::TokenDirectory(tokenDir).update(
          kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(fault)); });
      notes << setBoth.call(hSession) << '\n';
    });
    EXPECT_TRUE(ArmedFaults().empty()) << "the fault did not strike";
    ASSERT_EQ(caller.notes.size(), 1u) << Show(caller.notes);
    const Listing found = List();
    EXPECT_EQ(caller.seen, found) << "the caller reads" << Show(caller.seen) << "\n  a fresh process" << Show(found);
    if (std::stoul(caller.notes[0]) == CKR_OK) {
      EXPECT_EQ(found, expectedNew) << "CKR_OK without the new label and value";
    }
  }
}

// Sets on a token without room for them, each refused whole.
class SetsWithoutRoom : public InterruptedCalls {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    CheckAnswers();
  }

  static CK_ULONG FreePublicBytes() {
    CK_TOKEN_INFO info{};
    return C_GetTokenInfo(kSlot0, &info) == CKR_OK ? info.ulFreePublicMemory : 0;
  }
};

// A public data object of 7,900 bytes on a token with 7,872 bytes free: a new
// value of that size has no room for its copy, with the label or without it.
// The calling process and a fresh one read the old label and value, and the
// token's data file is as it was.
TEST_F(SetsWithoutRoom, ASetRefusedForRoomChangesNothingForTheCallerOrTheToken) {
  // The object takes the rest of a token as C_InitToken leaves it.
  ASSERT_TRUE(StartWith([](CK_SESSION_HANDLE hSession) {
    return CreateData(hSession, "big", Pattern(7900, 0x21), false) == CKR_OK && FreePublicBytes() == 7872;
  })) << stack_.Daemon().Output();
  ASSERT_EQ(old_.size(), 1u) << Show(old_);
  static const std::string kLabel = "NEW";
  static const Bytes kValue = Pattern(7900, 0x93);
  for (const bool bWithLabel : {true, false}) {
    SCOPED_TRACE(bWithLabel ? "CKA_LABEL and CKA_VALUE" : "CKA_VALUE alone");
    Restore();
    const Bytes before = PublicDataFile(stack_.TokenDir());
    const Caller caller = InCaller([&](CK_SESSION_HANDLE hSession, std::ostream& notes) {
      std::vector<CK_ATTRIBUTE> entries;
      if (bWithLabel) entries.push_back(Attribute(CKA_LABEL, kLabel.data(), kLabel.size()));
      entries.push_back(Attribute(CKA_VALUE, kValue.data(), kValue.size()));
      notes << C_SetAttributeValue(hSession, FindByLabel(hSession, "big"), entries.data(), entries.size()) << '\n';
    });
    EXPECT_EQ(caller.notes, std::vector<std::string>{std::to_string(CKR_DEVICE_MEMORY)});
    EXPECT_TRUE(PublicDataFile(stack_.TokenDir()) == before) << "the refused set changed the token";
    EXPECT_EQ(caller.seen, old_) << "the caller reads" << Show(caller.seen);
    EXPECT_EQ(List(), old_);
  }
}

// A full token of seven data objects of 2 KB: a new value of the first is
// refused; once another object is destroyed, a set of the first one's label
// writes the label alone, never the value refused before.
TEST_F(SetsWithoutRoom, AValueRefusedOnAFullTokenNeverReachesItWithALaterSet) {
  ASSERT_TRUE(StartWith([](CK_SESSION_HANDLE hSession) {
    for (uint8_t k = 1; k <= 7; ++k)
      if (CreateData(hSession, "o" + std::to_string(k), Pattern(2048, k), false) != CKR_OK) return false;
    return FreePublicBytes() < 2048;
  })) << stack_.Daemon().Output();
  ASSERT_EQ(old_.size(), 7u) << Show(old_);
  static const Bytes kValue = Pattern(2048, 0xEE);
  static const std::string kLabel = "renamed";
  const std::string tokenDir = stack_.TokenDir();
  const Caller caller = InCaller([&](CK_SESSION_HANDLE hSession, std::ostream& notes) {
    const CK_OBJECT_HANDLE hFirst = FindByLabel(hSession, "o1");
    const Bytes before = PublicDataFile(tokenDir);
    CK_ATTRIBUTE value = Attribute(CKA_VALUE, kValue.data(), kValue.size());
    notes << C_SetAttributeValue(hSession, hFirst, &value, 1) << '\n';
    notes << (PublicDataFile(tokenDir) == before ? "token unchanged" : "token changed") << '\n';
    notes << C_DestroyObject(hSession, FindByLabel(hSession, "o7")) << '\n';
    CK_ATTRIBUTE label = Attribute(CKA_LABEL, kLabel.data(), kLabel.size());
    notes << C_SetAttributeValue(hSession, hFirst, &label, 1) << '\n';
  });
  EXPECT_EQ(caller.notes, (std::vector<std::string>{std::to_string(CKR_DEVICE_MEMORY), "token unchanged", "0", "0"}));
  // The first object renamed with its old value, the last one gone.
  Listing expected;
  for (const std::string& line : old_) {
    if (line.rfind("0 o7 ", 0) == 0) continue;
    expected.push_back(line.rfind("0 o1 ", 0) == 0 ? "0 " + kLabel + line.substr(4) : line);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(caller.seen, expected) << "the caller reads" << Show(caller.seen);
  EXPECT_EQ(List(), expected);
}

}  // namespace
