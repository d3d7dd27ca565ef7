// Requests to a slot longer than one packet to the daemon, while another
// process asks the slot's information as fast as it can. That question takes
// no slot mutex and the daemon answers it at once, so it often reaches the
// daemon between the packets of another process's long request: a token
// object made or given a value of 9000 bytes (the card write and the
// daemon's cache entry of its file each span three packets), a token
// initialised (its private data file zeroed in long writes), a reader
// putting a 6000-byte file in the daemon's cache. Each long call answers
// CKR_OK: a request the daemon lost costs its caller the whole reply
// time-out, then a failure that says so. How long a call takes is told,
// never judged: on a loaded machine any call may take seconds. A fresh
// process then finds what the calls
// left, label for label and value for value; a reader lists every object on
// the token or fails, never answers CKR_OK without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p11/api/tests/application_template.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/api/tests/object_descriptions.h"
#include "p11/client/commander.h"
#include "tests/e2e/background_slot_queries.h"
#include "tests/e2e/failed_call_time.h"
#include "tests/e2e/held_objects_fixture.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_board.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"
#include "vtoken/provisioning.h"

namespace {

using heldtest::Code;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Data files with room for several values of 9000 bytes, and for a new one
// beside them: a value's new file is written before the old one is freed.
constexpr size_t kDataFileBytes = 65535;
// How many long calls of a kind a row makes, and how many a process keeps:
// each is a few chances for the slot question to come between packets.
constexpr int kLongCalls = 12;
constexpr int kMostKept = 4;
constexpr size_t kLongValue = 9000;
constexpr size_t kReadValue = 6000;
constexpr int kReaders = 20;
const std::string kPin = qvtest::TokenStack::kDefaultUserPin;

// The longest the test waits for the caller of the long calls: each of its
// calls may wait out the module's reply time-out at worst (a request the
// daemon lost), then fails; its session's own calls besides.
milliseconds CallerDeadline() { return qvCCommander::GetReplyTimeout() * (kLongCalls + 4); }

CK_UTF8CHAR* Utf8(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data())); }

// A value's size and a digest of it, which a failure shows.
std::string Digest(const std::string& hex) {
  char digest[24];
  std::snprintf(digest, sizeof digest, "#%016zx", std::hash<std::string>{}(hex));
  return std::to_string(hex.size() / 2) + " bytes " + digest;
}

// The value of generation g: g in its first four bytes, then bytes that
// follow from g, so that a reader tells which value it read and that it is
// whole.
Bytes Generation(uint32_t g, size_t size) {
  Bytes value(size);
  std::mt19937 random(g);
  for (uint8_t& b : value) b = static_cast<uint8_t>(random());
  std::memcpy(value.data(), &g, sizeof g);
  return value;
}

// A module process's long calls, each timed; its report holds "FAIL what"
// for a call that did not answer CKR_OK within the bound (the work ends at
// the first), then "LIVE label hex-value" for each object it leaves and
// "LABEL label" for the token's label where the work set it.
class LongCaller {
 public:
  explicit LongCaller(const std::string& reportPath) : report_(reportPath) {}

  // A session of the user on the first reader's token.
  bool Open() {
    return Timed("C_Initialize", [] { return C_Initialize(nullptr); }) &&
           Timed("C_OpenSession",
                 [&] {
                   return C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &session_);
                 }) &&
           Timed("C_Login", [&] { return C_Login(session_, CKU_USER, Utf8(kPin), kPin.size()); });
  }
  void Close() { C_Finalize(nullptr); }

  // Creates token data objects of kLongValue bytes, destroying the oldest
  // when kMostKept are kept.
  void Create() {
    if (!Open()) return Close();
    std::map<int, CK_OBJECT_HANDLE> kept;
    for (int i = 0; i < kLongCalls; ++i) {
      if (kept.size() == kMostKept) {
        const auto oldest = kept.begin();
        if (!Timed("C_DestroyObject long-" + std::to_string(oldest->first),
                   [&] { return C_DestroyObject(session_, oldest->second); }))
          break;
        values_.erase(Label(oldest->first));
        kept.erase(oldest);
      }
      CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
      if (!Made(i, &handle)) break;
      kept[i] = handle;
    }
    Leave();
  }

  // Gives one token data object a new value of kLongValue bytes, again and
  // again.
  void Set() {
    if (!Open()) return Close();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (Made(0, &handle)) {
      for (uint32_t g = 1; g <= kLongCalls; ++g) {
        const Bytes value = Generation(g, kLongValue);
        qvtest::Template entry;
        entry.Add(CKA_VALUE, value);
        if (!Timed("C_SetAttributeValue generation " + std::to_string(g),
                   [&] { return C_SetAttributeValue(session_, handle, entry.Entries(), entry.Count()); }))
          break;
        values_[Label(0)] = value;
      }
    }
    Leave();
  }

  // Initialises the token, a new label each time: the last is the token's.
  void Initialise(const std::string& soPin) {
    if (!Timed("C_Initialize", [] { return C_Initialize(nullptr); })) return Close();
    for (int i = 0; i < kLongCalls; ++i) {
      const std::string label = "init-" + std::to_string(i);
      CK_UTF8CHAR padded[32];
      std::memcpy(padded, PaddedLabel(label).data(), sizeof padded);
      if (!Timed("C_InitToken " + label,
                 [&] { return C_InitToken(qvtest::TokenStack::kSlot0, Utf8(soPin), soPin.size(), padded); }))
        break;
      label_ = label;
    }
    Leave();
  }

  int Failures() const { return failures_; }

 private:
  static std::string Label(int i) { return "long-" + std::to_string(i); }

  bool Made(int i, CK_OBJECT_HANDLE* pHandle) {
    const Bytes value = Generation(static_cast<uint32_t>(1000 + i), kLongValue);
    qvtest::Template entries;
    entries.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, Label(i)).Add(CKA_VALUE, value);
    if (!Timed("C_CreateObject " + Label(i),
               [&] { return C_CreateObject(session_, entries.Entries(), entries.Count(), pHandle); }))
      return false;
    values_[Label(i)] = value;
    return true;
  }

  void Leave() {
    for (const auto& [label, value] : values_) report_ << "LIVE " << label << ' ' << qvtest::Hex(value) << '\n';
    if (!label_.empty()) report_ << "LABEL " << label_ << '\n';
    Close();
  }

  template <typename Call>
  bool Timed(const std::string& what, Call call) {
    const Clock::time_point start = Clock::now();
    const CK_RV rv = call();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (rv == CKR_OK) return true;
    ++failures_;
    report_ << "FAIL " << what << " answers " << Code(rv) << qvtest::FailedCallTime(took) << '\n';
    return false;
  }

  std::ofstream report_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  std::map<std::string, Bytes> values_;
  std::string label_;
  int failures_ = 0;
};

class SlotInformationBesideLongRequests : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    stack_.CreateToken("long", kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 8}, [](vtoken::TokenSetup& setup) {
      setup.public_size = kDataFileBytes;
      setup.private_size = kDataFileBytes;
    });
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
    const std::string soPin = kSOPin;
    qvtest::ChildProcess initialising([&soPin] {
      CK_UTF8CHAR label[32];
      std::memcpy(label, PaddedLabel("long").data(), sizeof label);
      const bool bDone = C_Initialize(nullptr) == CKR_OK &&
                         C_InitToken(kSlot0, Utf8(soPin), soPin.size(), label) == CKR_OK;
      return C_Finalize(nullptr) == CKR_OK && bDone ? 0 : 1;
    });
    ASSERT_EQ(initialising.Wait(), 0) << "the token was not initialised";
    CheckAnswers();
  }

  // C_GetSlotInfo of the first reader in a loop in a process of its own.
  static std::unique_ptr<qvtest::BackgroundSlotQueries> AskSlotInformation() {
    return std::make_unique<qvtest::BackgroundSlotQueries>(
        std::vector<qvtest::BackgroundSlotQueries::Query>{qvtest::BackgroundSlotQueries::SlotInfo(kSlot0)});
  }

  // What the questions found: nothing wrong, and they went on through the
  // long calls.
  static void ExpectAnswered(qvtest::BackgroundSlotQueries& questions, int atLeast) {
    const qvtest::BackgroundSlotQueries::Outcome outcome = questions.Stop();
    std::cout << outcome.calls << " slot questions, the longest " << outcome.longest.count() << " ms" << std::endl;
    EXPECT_GE(outcome.calls, static_cast<uint64_t>(atLeast)) << "the slot questions did not go on";
    for (const std::string& fault : outcome.faults) ADD_FAILURE() << fault;
  }

  // Label and value (its digest) of every object a fresh process finds.
  static std::map<std::string, std::string> FoundByAFreshProcess() {
    std::map<std::string, std::string> found;
    for (const auto& [key, description] : qvtest::FreshDescriptions(kSlot0, kPin)) {
      const std::string label = key.substr(key.find(' ', 6) + 1);
      const size_t at = ("\n" + description).find("\n0x11=");  // CKA_VALUE
      found[label] = at == std::string::npos ? "no value"
                                             : Digest(description.substr(at + 5, description.find('\n', at) - at - 5));
    }
    return found;
  }
  // The token's label as a fresh process reads it.
  std::string TokenLabelInAFreshProcess() {
    const std::string path = dir_.File("label");
    qvtest::ChildProcess reading([&path] {
      CK_TOKEN_INFO info{};
      const bool bRead = C_Initialize(nullptr) == CKR_OK && C_GetTokenInfo(kSlot0, &info) == CKR_OK;
      std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
      label.erase(label.find_last_not_of(' ') + 1);
      std::ofstream(path) << (bRead ? label : "unread");
      return C_Finalize(nullptr) == CKR_OK && bRead ? 0 : 1;
    });
    EXPECT_EQ(reading.Wait(), 0);
    return qvtest::ReadFile(path);
  }

  qvtest::TempDir dir_;
};

// One row per kind of long call.
struct LongCalls {
  const char* name;
  void (*work)(LongCaller&, const std::string& soPin);
};

void PrintTo(const LongCalls& row, std::ostream* pOut) { *pOut << row.name; }

class EachLongCall : public SlotInformationBesideLongRequests,
                     public ::testing::WithParamInterface<LongCalls> {};

TEST_P(EachLongCall, AnswersInTimeAndLeavesWhatAFreshProcessFinds) {
  const std::string report = dir_.File("report");
  auto questions = AskSlotInformation();
  ASSERT_TRUE(questions->Started());
  const std::string soPin = kSOPin;
  qvtest::ChildProcess caller([&] {
    LongCaller calls(report);
    GetParam().work(calls, soPin);
    return calls.Failures() == 0 ? 0 : 1;
  });
  const int status = caller.Wait(CallerDeadline());
  ExpectAnswered(*questions, kLongCalls);

  std::map<std::string, std::string> left;
  std::string label, failures;
  std::ifstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FAIL ", 0) == 0) failures += "\n  " + line.substr(5);
    if (line.rfind("LABEL ", 0) == 0) label = line.substr(6);
    if (line.rfind("LIVE ", 0) != 0) continue;
    const size_t space = line.find(' ', 5);
    left[line.substr(5, space - 5)] = Digest(line.substr(space + 1));
  }
  EXPECT_EQ(status, 0) << failures;
  EXPECT_EQ(FoundByAFreshProcess(), left);
  if (!label.empty()) {
    EXPECT_EQ(TokenLabelInAFreshProcess(), label);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EachLongCall,
    ::testing::Values(LongCalls{"CreateObject", [](LongCaller& calls, const std::string&) { calls.Create(); }},
                      LongCalls{"SetAttributeValue", [](LongCaller& calls, const std::string&) { calls.Set(); }},
                      LongCalls{"InitToken", [](LongCaller& calls, const std::string& soPin) { calls.Initialise(soPin); }}),
    [](const ::testing::TestParamInfo<LongCalls>& row) { return std::string(row.param.name); });

// The public objects the writer gives new values of kReadValue bytes.
constexpr uint32_t kWatched = 4;
std::string WatchedLabel(uint32_t k) { return "watched-" + std::to_string(k); }
// Object k's value of generation g.
Bytes WatchedValue(uint32_t k, uint32_t g) { return Generation(k << 24 | g, kReadValue); }

// The generations of each watched object's value the writer began and
// finished, and the words between it and the test.
struct Generations {
  std::atomic<uint32_t> begun[kWatched] = {};
  std::atomic<uint32_t> done[kWatched] = {};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "atomics in shared memory");

// Makes the watched objects, and then gives one after the other the value
// of its next generation until told to stop. After each it relabels a small
// object of its own, a card write that drops the daemon's cached files of
// the public data file: the next reader reads every watched value from the
// card and puts it in the cache, a request of two packets each. The report
// holds "FAIL what" for a call that did not answer CKR_OK within the bound,
// which ends the writing.
int RunWriter(Generations& generations, const std::string& reportPath) {
  std::ofstream report(reportPath);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
          CKR_OK ||
      C_Login(session, CKU_USER, Utf8(kPin), kPin.size()) != CKR_OK) {
    report << "FAIL the writer does not start\n";
    return 1;
  }
  // The watched objects first, the small one last.
  std::vector<CK_OBJECT_HANDLE> handles(kWatched + 1);
  for (uint32_t k = 0; k <= kWatched; ++k) {
    qvtest::Template entries;
    entries.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true);
    if (k < kWatched) {
      entries.Text(CKA_LABEL, WatchedLabel(k)).Add(CKA_VALUE, WatchedValue(k, 0));
    } else {
      entries.Text(CKA_LABEL, "nudged").Text(CKA_VALUE, "small");
    }
    if (C_CreateObject(session, entries.Entries(), entries.Count(), &handles[k]) != CKR_OK) {
      report << "FAIL the writer does not make its objects\n";
      return 1;
    }
  }
  generations.ready = true;
  for (uint32_t round = 0; !generations.stop && !generations.failed; ++round) {
    const uint32_t k = round % kWatched, g = round / kWatched + 1;
    generations.begun[k] = g;
    qvtest::Template value, label;
    value.Add(CKA_VALUE, WatchedValue(k, g));
    label.Text(CKA_LABEL, "nudged-" + std::to_string(round));
    for (auto& [entry, handle] : {std::pair<qvtest::Template*, CK_OBJECT_HANDLE>{&value, handles[k]},
                                  {&label, handles[kWatched]}}) {
      const Clock::time_point start = Clock::now();
      const CK_RV rv = C_SetAttributeValue(session, handle, entry->Entries(), entry->Count());
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (rv == CKR_OK) continue;
      report << "FAIL C_SetAttributeValue of " << (entry == &value ? WatchedLabel(k) : std::string("the label"))
             << " in round " << round << " answers " << Code(rv) << qvtest::FailedCallTime(took) << '\n';
      generations.failed = true;
      break;
    }
    if (!generations.failed) generations.done[k] = g;
    // Room for the readers between two changes.
    std::this_thread::sleep_for(milliseconds(50));
  }
  C_Finalize(nullptr);
  return generations.failed ? 1 : 0;
}

// A fresh process's search of every object on the token, and its read of
// each: "listed" when it found every watched object with a value of a
// generation the writer set while it read, else what it met: "CODE at
// CALL" for a call that failed, "WATCHED missing" for a search that
// answered CKR_OK without it, "WATCHED reads no value set in [FROM, TO]".
std::string ReadWatched(Generations& generations) {
  CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return Code(rv) + " at C_Initialize";
  uint32_t from[kWatched];
  for (uint32_t k = 0; k < kWatched; ++k) from[k] = generations.done[k];
  const auto failed = [](CK_RV code, const char* call) {
    C_Finalize(nullptr);
    return Code(code) + " at " + call;
  };
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if ((rv = C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) != CKR_OK)
    return failed(rv, "C_OpenSession");
  if ((rv = C_FindObjectsInit(session, nullptr, 0)) != CKR_OK) return failed(rv, "C_FindObjectsInit");
  CK_OBJECT_HANDLE found[16];
  CK_ULONG count = 0;
  if ((rv = C_FindObjects(session, found, 16, &count)) != CKR_OK) return failed(rv, "C_FindObjects");
  if ((rv = C_FindObjectsFinal(session)) != CKR_OK) return failed(rv, "C_FindObjectsFinal");
  std::map<std::string, Bytes> values;
  for (CK_ULONG i = 0; i < count; ++i) {
    char label[64];
    Bytes value(kReadValue + 1);
    CK_ATTRIBUTE entries[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value.data(), value.size()}};
    if ((rv = C_GetAttributeValue(session, found[i], entries, 2)) != CKR_OK) return failed(rv, "C_GetAttributeValue");
    value.resize(entries[1].ulValueLen);
    values[std::string(label, entries[0].ulValueLen)] = value;
  }
  C_Finalize(nullptr);
  std::vector<std::string> faults;
  for (uint32_t k = 0; k < kWatched; ++k) {
    const auto read = values.find(WatchedLabel(k));
    if (read == values.end()) {
      faults.push_back(WatchedLabel(k) + " missing");
      continue;
    }
    const uint32_t to = generations.begun[k];
    bool bSet = false;
    for (uint32_t g = from[k]; g <= to && !bSet; ++g) bSet = read->second == WatchedValue(k, g);
    if (!bSet)
      faults.push_back(WatchedLabel(k) + " reads no value set in [" + std::to_string(from[k]) + ", " +
                       std::to_string(to) + "]");
  }
  std::string answer;
  for (const std::string& fault : faults) answer += (answer.empty() ? "" : ", ") + fault;
  return answer.empty() ? "listed" : answer;
}

// Fresh readers one after another beside the writer and the slot
// questions: each lists every watched object with a value the writer set
// while it read, or fails with CKR_DEVICE_ERROR; none answers CKR_OK
// without one. A reader whose cache write the daemon lost waits the whole
// reply time-out for it; the answer is judged here, not the time. The
// readers stop at the first failure of any process.
TEST_F(SlotInformationBesideLongRequests, AReaderWhoseCacheWritesCrossSlotQuestionsListsEveryObjectOrFails) {
  qvtest::SharedBoard<Generations> board;
  Generations& generations = board.Get();
  const std::string report = dir_.File("writer");
  qvtest::ChildProcess writer([&] { return RunWriter(generations, report); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return generations.ready || writer.Ended(); }, qvtest::kWorkDeadline));
  ASSERT_TRUE(generations.ready) << qvtest::ReadFile(report);
  auto questions = AskSlotInformation();
  ASSERT_TRUE(questions->Started());
  std::map<std::string, int> answers;
  for (int i = 0; i < kReaders && !generations.failed; ++i) {
    const std::string answer = dir_.File("reader-" + std::to_string(i));
    const Clock::time_point start = Clock::now();
    qvtest::ChildProcess reader([&] {
      std::ofstream(answer) << ReadWatched(generations);
      return 0;
    });
    EXPECT_EQ(reader.Wait(), 0);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const std::string read = qvtest::ReadFile(answer);
    ++answers[read];
    if (read != "listed" && read.rfind(Code(CKR_DEVICE_ERROR) + " at ", 0) != 0) {
      ADD_FAILURE() << "reader " << i << ": " << read << ", after " << took.count() << " ms";
      break;
    }
  }
  generations.stop = true;
  EXPECT_EQ(writer.Wait(), 0) << qvtest::ReadFile(report);
  ExpectAnswered(*questions, kReaders);
  std::cout << "the writer's generations:";
  for (uint32_t k = 0; k < kWatched; ++k) std::cout << " " << generations.done[k];
  std::cout << "; the readers:";
  for (const auto& [answer, times] : answers) std::cout << " " << answer << " x" << times;
  std::cout << std::endl;
  EXPECT_GT(answers["listed"], 0) << "no reader listed the objects";
}

}  // namespace
