// Several applications on one token at once, and on two: each process logs
// in and creates, reads, changes and destroys data objects and certificates
// of its own, the certificates (of one RSA key) naming the key container all
// processes share. The data objects' values take one packet to the daemon,
// two, or several (their card writes and cache entries with them), and
// other processes ask every slot's information and the slot list, and the
// last reader's token information, as fast as they can the whole time:
// their questions come between the packets of the applications' long
// requests. Every call on a process's own objects must succeed (a request
// the daemon lost costs a call the whole reply time-out, then a failure
// that says so), no search may list an object twice, every question must be
// answered, and afterwards a fresh process must find exactly the objects the
// processes' records say are left, their values intact. How long a call
// takes is told, never judged: on a loaded machine any call may take
// seconds. The processes are forked children of the test, each with the
// module of its own; the random choices come from a seed the test prints
// (QV_STRESS_SEED repeats a run).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
#include "tests/e2e/background_slot_queries.h"
#include "tests/e2e/failed_call_time.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/printed_seed.h"
#include "tests/support/shared_board.h"
#include "tests/support/temp_dir.h"
#include "vtoken/provisioning.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using qvtest::Hex;

constexpr int kOperations = 25;  // per process
constexpr size_t kMostLive = 4;  // objects one process keeps at a time, one certificate among them
// A bound far above what the processes take even on a loaded machine (a
// minute or so), for a run that hangs.
constexpr milliseconds kApplicationDeadline{600000};

// The sizes of data objects' values: about one packet to the daemon (4068
// payload bytes) at most, two, and several.
struct SizeClass {
  size_t least, most;
};
constexpr SizeClass kSizeClasses[] = {{16, 3999}, {4100, 8000}, {9000, 12000}};
// The tokens' data files, each a volume of 255 clusters of 255 bytes.
constexpr size_t kDataFileBytes = 65535;
// What the processes on one token may keep there together: the volume
// less its directory, the key container's record and the room one change
// takes while it runs (a new value is written before the old one is freed;
// a token's calls run one at a time).
constexpr int64_t kSharedRoom = 255 * 255 - 8 * 255 - (12000 + 2048);
// What an object takes beyond its value, at most: its attributes and the
// rest of the last cluster of each of its files.
constexpr int64_t kObjectRoom = 2048;

// Long values are shown by their size and a digest.
std::string Shown(const std::string& hex) {
  if (hex.size() <= 64) return hex;
  char digest[24];
  std::snprintf(digest, sizeof digest, "#%016zx", std::hash<std::string>{}(hex));
  return std::to_string(hex.size() / 2) + " bytes " + digest;
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

// One object of the token as a process sees it: class, label and value.
struct Seen {
  CK_OBJECT_CLASS objectClass = 0;
  std::string label;
  Bytes value;
};

// What one module process does on one token; its report names each call as
// it begins ("BEGUN ...", so that a process that never ends tells what it
// waited for), lists each call that did not do what it must ("FAIL ...")
// and then the objects it leaves ("LIVE label value"). The room its token
// objects take on the token comes from the room the processes on the token
// share.
class Application {
 public:
  Application(CK_SLOT_ID slot, const std::string& name, uint32_t seed, std::atomic<int64_t>& room)
      : slot_(slot), name_(name), random_(seed), room_(room) {}

  int Run(const std::string& pin, const std::string& reportPath) {
    report_.open(reportPath);
    if (Checked("C_Initialize", [] { return C_Initialize(nullptr); }) &&
        Checked("C_OpenSession",
                [&] { return C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_); }) &&
        Checked("C_Login", [&] {
          return C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                         pin.size());
        })) {
      for (int i = 0; i < kOperations; ++i) Step();
    }
    // What the process leaves on the token, and every attribute of it as
    // the process reads it.
    for (const auto& [label, object] : live_) {
      if (!object.bToken) continue;
      report_ << "LIVE " << label << ' ' << Hex(object.value) << '\n';
      Begin("what " + label + " says of itself");
      std::istringstream lines(qvtest::DescribeObject(session_, object.handle));
      for (std::string line; std::getline(lines, line);) report_ << "ATTR " << label << ' ' << line << '\n';
    }
    Timed("C_Finalize", [] { return C_Finalize(nullptr); });
    report_ << "LONGEST " << longest_.count() << '\n';
    return failures_ == 0 ? 0 : 1;
  }

 private:
  struct Own {
    CK_OBJECT_HANDLE handle;
    bool bCertificate;
    bool bToken;
    Bytes value;
    int64_t room;  // taken from the shared room: a token object's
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

  // A data object is a session object now and then. A token object whose
  // room is not free is not made.
  void Create(bool bCertificate) {
    const std::string label = NewLabel();
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    const CK_BBOOL* pToken = bCertificate || random_() % 4 != 0 ? &kTrue : &kFalse;
    // A certificate's value is parsed, and names its key's container: one
    // certificate for all.
    int64_t room = 0;
    Bytes value;
    if (bCertificate) {
      value = RsaTestCertificate().der;
      room = static_cast<int64_t>(value.size()) + kObjectRoom;
      if (!Take(room)) return;
    } else {
      value = RandomValue(*pToken == CK_TRUE ? &room : nullptr);
      if (value.empty()) return;
    }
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
    if (Checked("C_CreateObject " + label,
                [&] { return C_CreateObject(session_, entries.data(), entries.size(), &handle); })) {
      live_[label] = Own{handle, bCertificate, *pToken == CK_TRUE, value, room};
    } else {
      room_ += room;
    }
  }

  void Read(const std::string& label, const Own& own) {
    CK_ATTRIBUTE byLabel = Attribute(CKA_LABEL, label.data(), label.size());
    const std::vector<CK_OBJECT_HANDLE> found = Find(&byLabel, 1);
    if (found.size() != 1 || found[0] != own.handle)
      Fail("the search for " + label + " finds " + std::to_string(found.size()) + " objects, not its handle");
    const Seen seen = Look(own.handle, "C_GetAttributeValue " + label);
    if (seen.label != label || seen.value != own.value) Fail("the values of " + label + " changed");
    // What the object says of itself holds what it was made with.
    Begin("what " + label + " says of itself");
    const std::string description = qvtest::DescribeObject(session_, own.handle);
    const CK_OBJECT_CLASS objectClass = own.bCertificate ? CKO_CERTIFICATE : CKO_DATA;
    const std::string made[] = {Line(CKA_CLASS, Bytes(reinterpret_cast<const uint8_t*>(&objectClass),
                                                      reinterpret_cast<const uint8_t*>(&objectClass + 1))),
                                Line(CKA_TOKEN, Bytes{own.bToken ? uint8_t{1} : uint8_t{0}}),
                                Line(CKA_LABEL, Bytes(label.begin(), label.end())), Line(CKA_VALUE, own.value)};
    for (const std::string& line : made)
      if (("\n" + description).find("\n" + line + "\n") == std::string::npos)
        Fail("what " + label + " says of itself lacks " + Shown(line) + ":\n" + description);
  }

  static std::string Line(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    char name[24];
    std::snprintf(name, sizeof name, "0x%lX=", static_cast<unsigned long>(type));
    return name + Hex(value);
  }

  // A data object gets a new value, a certificate a new label. A value
  // whose room is not free is not set.
  void Change(std::map<std::string, Own>::iterator own) {
    const std::string label = NewLabel();
    int64_t room = 0;
    const Bytes value = own->second.bCertificate ? Bytes() : RandomValue(own->second.bToken ? &room : nullptr);
    if (!own->second.bCertificate && value.empty()) return;
    CK_ATTRIBUTE entry = own->second.bCertificate ? Attribute(CKA_LABEL, label.data(), label.size())
                                                  : Attribute(CKA_VALUE, value.data(), value.size());
    if (!Checked("C_SetAttributeValue " + own->first,
                 [&] { return C_SetAttributeValue(session_, own->second.handle, &entry, 1); })) {
      room_ += room;
      return;
    }
    if (!own->second.bCertificate) {
      room_ += own->second.room;
      own->second.room = room;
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
    Checked("C_DestroyObject " + own->first, [&] { return C_DestroyObject(session_, own->second.handle); });
    room_ += own->second.room;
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
    if (!Checked("C_FindObjectsInit", [&] { return C_FindObjectsInit(session_, pTemplate, ulCount); })) return {};
    Checked("C_FindObjects", [&] { return C_FindObjects(session_, found.data(), found.size(), &count); });
    Checked("C_FindObjectsFinal", [&] { return C_FindObjectsFinal(session_); });
    found.resize(count);
    return found;
  }

  // Class, label and value of an object; a failure is reported when what
  // names the call (an own object) is given.
  Seen Look(CK_OBJECT_HANDLE handle, const std::string& what) {
    Seen seen;
    char label[128];
    Bytes value(kLargestValue);
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &seen.objectClass, sizeof seen.objectClass),
                              Attribute(CKA_LABEL, label, sizeof label),
                              Attribute(CKA_VALUE, value.data(), value.size())};
    const CK_RV rv = Timed(what.empty() ? "C_GetAttributeValue" : what,
                           [&] { return C_GetAttributeValue(session_, handle, entries, 3); });
    if (!what.empty()) Check(rv, what);
    if (rv != CKR_OK) return seen;
    seen.label.assign(label, entries[1].ulValueLen);
    value.resize(entries[2].ulValueLen);
    seen.value = value;
    return seen;
  }

  // A value of one of the size classes; for a token object its room is
  // taken from the shared room (*pRoom), a smaller class tried where the
  // room for it is not free. Empty when not even the smallest fits.
  Bytes RandomValue(int64_t* pRoom) {
    size_t size = 0;
    for (size_t c = random_() % std::size(kSizeClasses) + 1; c-- > 0 && size == 0;) {
      const SizeClass& sizes = kSizeClasses[c];
      size = sizes.least + random_() % (sizes.most - sizes.least + 1);
      if (pRoom != nullptr && !Take(static_cast<int64_t>(size) + kObjectRoom)) size = 0;
    }
    if (pRoom != nullptr) *pRoom = size == 0 ? 0 : static_cast<int64_t>(size) + kObjectRoom;
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }

  // Takes room from the shared room when it is free.
  bool Take(int64_t room) {
    if (room_.fetch_sub(room) >= room) return true;
    room_ += room;
    return false;
  }

  // The call, its beginning reported and its time kept for the longest
  // and for a failure's message.
  template <typename Call>
  auto Timed(const std::string& what, Call call) -> decltype(call()) {
    Begin(what);
    const Clock::time_point start = Clock::now();
    auto result = call();
    took_ = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    longest_ = std::max(longest_, took_);
    return result;
  }
  void Begin(const std::string& what) { report_ << "BEGUN " << what << std::endl; }
  template <typename Call>
  bool Checked(const std::string& what, Call call) {
    return Check(Timed(what, call), what);
  }

  bool Check(CK_RV rv, const std::string& what) {
    if (rv == CKR_OK) return true;
    char code[32];
    std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(rv));
    Fail(what + " answers " + code + qvtest::FailedCallTime(took_));
    return false;
  }
  void Fail(const std::string& what) {
    ++failures_;
    report_ << "FAIL " << what << '\n';
  }

  static constexpr size_t kLargestValue = 16384;

  CK_SLOT_ID slot_;
  std::string name_;
  std::mt19937 random_;
  std::atomic<int64_t>& room_;
  milliseconds longest_{0};
  milliseconds took_{0};  // by the last call timed
  std::ofstream report_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  std::map<std::string, Own> live_;
  int named_ = 0;
  int failures_ = 0;
};

// The room on each token the processes share.
struct SharedRoom {
  std::atomic<int64_t> bytes[2] = {kSharedRoom, kSharedRoom};
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "atomics in shared memory");

class ManyApplications : public ModuleTest {
 protected:
  // The tokens, initialised by C_InitToken in a process of their own; the
  // user PIN is then the configured default.
  bool StartWithTokens(int tokens) {
    for (int i = 0; i < tokens; ++i)
      stack_.CreateToken("shared" + std::to_string(i), kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, uint8_t(i)},
                         [](vtoken::TokenSetup& setup) { setup.public_size = kDataFileBytes; });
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

  // Runs the applications at once, process i on token i mod tokens, beside
  // the process asking of the slots; then checks each one's report, what
  // the questions met, and what a fresh process finds on each token.
  void RunApplications(int processes, int tokens) {
    const uint32_t seed = qvtest::PrintedSeed("QV_STRESS_SEED");
    CheckAnswers("QV_STRESS_SEED=" + std::to_string(seed));
    std::cout << processes << " processes on " << tokens << " tokens" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    const std::string pin = qvtest::TokenStack::kDefaultUserPin;
    RsaTestCertificate();  // made once, before the processes part
    // What needs no card in one process, as fast as it goes; the token
    // information, which waits for the token, in another. The last reader
    // holds a token only when there are two.
    using Questions = qvtest::BackgroundSlotQueries;
    Questions questions({Questions::SlotInfo(Slot(0)), Questions::SlotInfo(Slot(1)), Questions::SlotList()});
    Questions tokenQuestions({Questions::TokenInfo(Slot(1), {tokens == 2 ? CKR_OK : CKR_TOKEN_NOT_PRESENT})});
    ASSERT_TRUE(questions.Started() && tokenQuestions.Started());
    qvtest::SharedBoard<SharedRoom> room;
    std::vector<std::unique_ptr<qvtest::ChildProcess>> children;
    for (int i = 0; i < processes; ++i) {
      const std::string report = dir_.File("report-" + std::to_string(i));
      std::atomic<int64_t>& tokenRoom = room.Get().bytes[i % tokens];
      children.push_back(std::make_unique<qvtest::ChildProcess>([=, &tokenRoom] {
        return Application(Slot(i % tokens), "p" + std::to_string(i), seed + i, tokenRoom).Run(pin, report);
      }));
    }
    std::vector<std::map<std::string, std::string>> expected(tokens), described(tokens);
    milliseconds longest{0};
    for (int i = 0; i < processes; ++i) {
      const int status = children[i]->Wait(kApplicationDeadline);
      std::ifstream report(dir_.File("report-" + std::to_string(i)));
      std::string line, failures, begun = "nothing";
      while (std::getline(report, line)) {
        if (line.rfind("BEGUN ", 0) == 0) begun = line.substr(6);
        if (line.rfind("FAIL ", 0) == 0) failures += "\n  " + line.substr(5);
        if (line.rfind("LONGEST ", 0) == 0) longest = std::max(longest, milliseconds(std::stoll(line.substr(8))));
        if (line.rfind("ATTR ", 0) == 0) {
          const size_t space = line.find(' ', 5);
          described[i % tokens][line.substr(5, space - 5)] += line.substr(space + 1) + "\n";
        }
        if (line.rfind("LIVE ", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::string label, value;
        fields >> label >> value;
        expected[i % tokens][label] = Shown(value);
      }
      const bool bEnded = status != 128 + SIGKILL;
      EXPECT_EQ(status, 0) << "process " << i
                           << (bEnded ? " ended" : " did not end within " +
                                                       std::to_string(kApplicationDeadline.count() / 1000) +
                                                       " s, its last call begun " + begun)
                           << ":" << failures;
    }
    std::cout << "the longest call of the applications " << longest.count() << " ms" << std::endl;
    for (Questions* asking : {&questions, &tokenQuestions}) {
      const Questions::Outcome asked = asking->Stop();
      std::cout << asked.calls << " questions, the longest " << asked.longest.count() << " ms" << std::endl;
      for (const std::string& fault : asked.faults) ADD_FAILURE() << fault;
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
  // file of the test's; when anything fails, the map holds what failed
  // alone, under "FAILED".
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
        Bytes value(16384);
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
    const int status = fresh.Wait();
    static const char* const kFailedSteps[] = {"", "C_Initialize, C_OpenSession or C_FindObjectsInit",
                                               "C_FindObjects", "C_GetAttributeValue"};
    if (status != 0) {
      found["FAILED"] = "a fresh process ended with status " + std::to_string(status) +
                        (status > 0 && status < 4 ? std::string(": ") + kFailedSteps[status] + " failed" : "");
      return found;
    }
    std::ifstream in(listing);
    std::string label, value;
    while (in >> label >> value) {
      EXPECT_EQ(found.count(label), 0u) << label << " is listed twice";
      found[label] = Shown(value);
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
