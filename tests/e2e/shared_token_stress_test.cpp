// Several applications on one token at once, and on two: each process logs
// in and creates, reads, changes and destroys data objects and certificates
// of its own, the certificates (of one RSA key) naming the key container all
// processes share. Every call on a process's own objects must succeed, no search may
// list an object twice, and afterwards a fresh process must find exactly the
// objects the processes' records say are left, their values intact. The
// processes are forked children of the test, each with the module of its
// own; the random choices come from a seed the test prints (QV_STRESS_SEED
// repeats a run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/api/tests/object_descriptions.h"
#include "p11/objects/tests/test_certificates.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/printed_seed.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Hex;

constexpr int kOperations = 25;  // per process
constexpr size_t kMostLive = 4;  // objects one process keeps at a time, one certificate among them
// A bound far above what the processes take, for a run that hangs.
constexpr std::chrono::milliseconds kApplicationDeadline{120000};

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

// One object of the token as a process sees it: class, label and value.
struct Seen {
  CK_OBJECT_CLASS objectClass = 0;
  std::string label;
  Bytes value;
};

// What one module process does on one token; its report lists each call that
// did not do what it must ("FAIL ...") and then the objects it leaves
// ("LIVE label value").
class Application {
 public:
  Application(CK_SLOT_ID slot, const std::string& name, uint32_t seed) : slot_(slot), name_(name), random_(seed) {}

  int Run(const std::string& pin, const std::string& reportPath) {
    report_.open(reportPath);
    if (Check(C_Initialize(nullptr), "C_Initialize") &&
        Check(C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              "C_OpenSession") &&
        Check(C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                      pin.size()),
              "C_Login")) {
      for (int i = 0; i < kOperations; ++i) Step();
    }
    // What the process leaves on the token, and every attribute of it as
    // the process reads it.
    for (const auto& [label, object] : live_) {
      if (!object.bToken) continue;
      report_ << "LIVE " << label << ' ' << Hex(object.value) << '\n';
      std::istringstream lines(qvtest::DescribeObject(session_, object.handle));
      for (std::string line; std::getline(lines, line);) report_ << "ATTR " << label << ' ' << line << '\n';
    }
    C_Finalize(nullptr);
    return failures_ == 0 ? 0 : 1;
  }

 private:
  struct Own {
    CK_OBJECT_HANDLE handle;
    bool bCertificate;
    bool bToken;
    Bytes value;
  };

  void Step() {
    const unsigned choice = random_() % 10;
    if (live_.empty() || (choice < 4 && live_.size() < kMostLive)) return Create(choice == 0 && !HasCertificate());
    auto own = live_.begin();
    std::advance(own, random_() % live_.size());
    if (choice < 6) return Read(own->first, own->second);
    if (choice < 8) return Change(own);
    if (choice < 9) return Destroy(own);
    ListAll();
  }

  // A data object is a session object now and then.
  void Create(bool bCertificate) {
    const std::string label = NewLabel();
    // A certificate's value is parsed, and names its key's container: one
    // certificate for all.
    const Bytes value = bCertificate ? RsaTestCertificate().der : RandomBytes();
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    const CK_BBOOL* pToken = bCertificate || random_() % 4 != 0 ? &kTrue : &kFalse;
    static const CK_OBJECT_CLASS kData = CKO_DATA, kCertificate = CKO_CERTIFICATE;
    static const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
    std::vector<CK_ATTRIBUTE> entries = {Attribute(CKA_TOKEN, pToken, 1),
                                         Attribute(CKA_LABEL, label.data(), label.size()),
                                         Attribute(CKA_VALUE, value.data(), value.size())};
    if (bCertificate) {
      entries.push_back(Attribute(CKA_CLASS, &kCertificate, sizeof kCertificate));
      entries.push_back(Attribute(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509));
    } else {
      entries.push_back(Attribute(CKA_CLASS, &kData, sizeof kData));
    }
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (Check(C_CreateObject(session_, entries.data(), entries.size(), &handle), "C_CreateObject " + label))
      live_[label] = Own{handle, bCertificate, *pToken == CK_TRUE, value};
  }

  void Read(const std::string& label, const Own& own) {
    CK_ATTRIBUTE byLabel = Attribute(CKA_LABEL, label.data(), label.size());
    const std::vector<CK_OBJECT_HANDLE> found = Find(&byLabel, 1);
    if (found.size() != 1 || found[0] != own.handle)
      Fail("the search for " + label + " finds " + std::to_string(found.size()) + " objects, not its handle");
    const Seen seen = Look(own.handle, "C_GetAttributeValue " + label);
    if (seen.label != label || seen.value != own.value) Fail("the values of " + label + " changed");
    // What the object says of itself holds what it was made with.
    const std::string description = qvtest::DescribeObject(session_, own.handle);
    const CK_OBJECT_CLASS objectClass = own.bCertificate ? CKO_CERTIFICATE : CKO_DATA;
    const std::string made[] = {Line(CKA_CLASS, Bytes(reinterpret_cast<const uint8_t*>(&objectClass),
                                                      reinterpret_cast<const uint8_t*>(&objectClass + 1))),
                                Line(CKA_TOKEN, Bytes{own.bToken ? uint8_t{1} : uint8_t{0}}),
                                Line(CKA_LABEL, Bytes(label.begin(), label.end())), Line(CKA_VALUE, own.value)};
    for (const std::string& line : made)
      if (("\n" + description).find("\n" + line + "\n") == std::string::npos)
        Fail("what " + label + " says of itself lacks " + line + ":\n" + description);
  }

  static std::string Line(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    char name[24];
    std::snprintf(name, sizeof name, "0x%lX=", static_cast<unsigned long>(type));
    return name + Hex(value);
  }

  // A data object gets a new value, a certificate a new label.
  void Change(std::map<std::string, Own>::iterator own) {
    const std::string label = NewLabel();
    const Bytes value = RandomBytes();
    CK_ATTRIBUTE entry = own->second.bCertificate ? Attribute(CKA_LABEL, label.data(), label.size())
                                                  : Attribute(CKA_VALUE, value.data(), value.size());
    if (!Check(C_SetAttributeValue(session_, own->second.handle, &entry, 1), "C_SetAttributeValue " + own->first))
      return;
    if (!own->second.bCertificate) {
      own->second.value = value;
      return;
    }
    live_[label] = own->second;
    live_.erase(own);
  }

  bool HasCertificate() const {
    for (const auto& entry : live_)
      if (entry.second.bCertificate) return true;
    return false;
  }

  std::string NewLabel() { return name_ + "-" + std::to_string(++named_); }

  void Destroy(std::map<std::string, Own>::iterator own) {
    Check(C_DestroyObject(session_, own->second.handle), "C_DestroyObject " + own->first);
    live_.erase(own);
  }

  // Every object the session finds, each handle and each own label once.
  void ListAll() {
    const std::vector<CK_OBJECT_HANDLE> found = Find(nullptr, 0);
    if (std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()).size() != found.size())
      Fail("a search lists a handle twice");
    std::map<std::string, int> ownLabels;
    for (const CK_OBJECT_HANDLE handle : found) {
      const Seen seen = Look(handle, "");
      if (live_.count(seen.label) != 0) ++ownLabels[seen.label];
    }
    for (const auto& [label, own] : live_)
      if (ownLabels[label] != 1) Fail("a search lists " + label + " " + std::to_string(ownLabels[label]) + " times");
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    std::vector<CK_OBJECT_HANDLE> found(512);
    CK_ULONG count = 0;
    if (!Check(C_FindObjectsInit(session_, pTemplate, ulCount), "C_FindObjectsInit")) return {};
    Check(C_FindObjects(session_, found.data(), found.size(), &count), "C_FindObjects");
    Check(C_FindObjectsFinal(session_), "C_FindObjectsFinal");
    found.resize(count);
    return found;
  }

  // Class, label and value of an object; a failure is reported when what
  // names the call (an own object) is given.
  Seen Look(CK_OBJECT_HANDLE handle, const std::string& what) {
    Seen seen;
    char label[128];
    Bytes value(1024);
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &seen.objectClass, sizeof seen.objectClass),
                              Attribute(CKA_LABEL, label, sizeof label),
                              Attribute(CKA_VALUE, value.data(), value.size())};
    const CK_RV rv = C_GetAttributeValue(session_, handle, entries, 3);
    if (!what.empty()) Check(rv, what);
    if (rv != CKR_OK) return seen;
    seen.label.assign(label, entries[1].ulValueLen);
    value.resize(entries[2].ulValueLen);
    seen.value = value;
    return seen;
  }

  Bytes RandomBytes() {
    Bytes bytes(16 + random_() % 48);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }

  bool Check(CK_RV rv, const std::string& what) {
    if (rv == CKR_OK) return true;
    char code[32];
    std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(rv));
    Fail(what + " answers " + code);
    return false;
  }
  void Fail(const std::string& what) {
    ++failures_;
    report_ << "FAIL " << what << '\n';
  }

  CK_SLOT_ID slot_;
  std::string name_;
  std::mt19937 random_;
  std::ofstream report_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  std::map<std::string, Own> live_;
  int named_ = 0;
  int failures_ = 0;
};

class ManyApplications : public ModuleTest {
 protected:
  // The tokens, initialised by C_InitToken in a process of their own; the
  // user PIN is then the configured default.
  bool StartWithTokens(int tokens) {
    for (int i = 0; i < tokens; ++i)
      stack_.CreateToken("shared" + std::to_string(i), kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, uint8_t(i)});
    if (!stack_.Start()) return false;
    for (int i = 0; i < tokens; ++i)
      if (!stack_.WaitForToken(Slot(i), true)) return false;
    qvtest::ChildProcess initialising([&] {
      if (C_Initialize(nullptr) != CKR_OK) return 1;
      for (int i = 0; i < tokens; ++i) {
        CK_UTF8CHAR label[32];
        std::memcpy(label, PaddedLabel("shared-" + std::to_string(i)).data(), sizeof label);
        if (C_InitToken(Slot(i), reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kSOPin.data())), kSOPin.size(),
                        label) != CKR_OK)
          return 2;
      }
      C_Finalize(nullptr);
      return 0;
    });
    return initialising.Wait() == 0;
  }
  static CK_SLOT_ID Slot(int token) { return kSlot0 + static_cast<CK_SLOT_ID>(token); }

  // Runs the applications at once, process i on token i mod tokens; then
  // checks each one's report and what a fresh process finds on each token.
  void RunApplications(int processes, int tokens) {
    const uint32_t seed = qvtest::PrintedSeed("QV_STRESS_SEED");
    CheckAnswers("QV_STRESS_SEED=" + std::to_string(seed));
    std::cout << processes << " processes on " << tokens << " tokens" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    const std::string pin = qvtest::TokenStack::kDefaultUserPin;
    RsaTestCertificate();  // made once, before the processes part
    std::vector<std::unique_ptr<qvtest::ChildProcess>> children;
    for (int i = 0; i < processes; ++i) {
      const std::string report = dir_.File("report-" + std::to_string(i));
      children.push_back(std::make_unique<qvtest::ChildProcess>([=] {
        return Application(Slot(i % tokens), "p" + std::to_string(i), seed + i).Run(pin, report);
      }));
    }
    std::vector<std::map<std::string, std::string>> expected(tokens), described(tokens);
    for (int i = 0; i < processes; ++i) {
      const int status = children[i]->Wait(kApplicationDeadline);
      std::ifstream report(dir_.File("report-" + std::to_string(i)));
      std::string line, failures;
      while (std::getline(report, line)) {
        if (line.rfind("FAIL ", 0) == 0) failures += "\n  " + line.substr(5);
        if (line.rfind("ATTR ", 0) == 0) {
          const size_t space = line.find(' ', 5);
          described[i % tokens][line.substr(5, space - 5)] += line.substr(space + 1) + "\n";
        }
        if (line.rfind("LIVE ", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::string label, value;
        fields >> label >> value;
        expected[i % tokens][label] = value;
      }
      EXPECT_EQ(status, 0) << "process " << i << ":" << failures;
    }
    for (int t = 0; t < tokens; ++t) {
      EXPECT_EQ(FoundByAFreshProcess(t), expected[t]) << "token " << t;
      // Every attribute of each object reads in a fresh process as in the
      // process that made or changed it last.
      std::map<std::string, std::string> fresh;
      for (const auto& [key, description] : qvtest::FreshDescriptions(Slot(t), pin))
        fresh[key.substr(key.find(' ', 6) + 1)] = description;
      for (const auto& [label, description] : described[t])
        EXPECT_EQ(fresh[label], description) << label << " on token " << t;
    }
  }

  // Label and value of every object a new process finds on the token, in a
  // file of the test's (the map ends empty when anything fails).
  std::map<std::string, std::string> FoundByAFreshProcess(int token) {
    const std::string listing = dir_.File("listing-" + std::to_string(token));
    qvtest::ChildProcess fresh([&] {
      std::ofstream out(listing);
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      if (C_Initialize(nullptr) != CKR_OK ||
          C_OpenSession(Slot(token), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
          C_FindObjectsInit(session, nullptr, 0) != CKR_OK)
        return 1;
      std::vector<CK_OBJECT_HANDLE> found(1024);
      CK_ULONG count = 0;
      if (C_FindObjects(session, found.data(), found.size(), &count) != CKR_OK) return 2;
      for (CK_ULONG i = 0; i < count; ++i) {
        char label[128];
        Bytes value(1024);
        CK_ATTRIBUTE entries[] = {Attribute(CKA_LABEL, label, sizeof label),
                                  Attribute(CKA_VALUE, value.data(), value.size())};
        if (C_GetAttributeValue(session, found[i], entries, 2) != CKR_OK) return 3;
        value.resize(entries[1].ulValueLen);
        out << std::string(label, entries[0].ulValueLen) << ' ' << Hex(value) << '\n';
      }
      C_Finalize(nullptr);
      return 0;
    });
    std::map<std::string, std::string> found;
    if (fresh.Wait() != 0) return found;
    std::ifstream in(listing);
    std::string label, value;
    while (in >> label >> value) {
      EXPECT_EQ(found.count(label), 0u) << label << " is listed twice";
      found[label] = value;
    }
    return found;
  }

  qvtest::TempDir dir_;
};

TEST_F(ManyApplications, SixOnOneTokenEachKeepATrueViewOfItsObjects) {
  ASSERT_TRUE(StartWithTokens(1)) << stack_.Daemon().Output();
  RunApplications(6, 1);
}

TEST_F(ManyApplications, EightOnTwoTokensEachKeepATrueViewOfItsObjects) {
  ASSERT_TRUE(StartWithTokens(2)) << stack_.Daemon().Output();
  RunApplications(8, 2);
}

}  // namespace
