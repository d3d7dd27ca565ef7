// Messages another local user begins to the daemon and never ends, beside
// module processes as users run them. The daemon's FIFO is anybody's to
// write, under any client id: one first packet announcing the largest
// message, under the writer's own id or under the id of an application that
// sits idle (the writer then gone), eight first packets of 9000-byte
// messages under ids whose FIFOs are read, or first packets under fresh ids
// (their FIFOs read too) ten times a second. Beside each at a slot, other
// processes, one logged in since before, one started during it and the idle
// application, list the slots, log in, write a 4900-byte object (a request
// of two packets) and read it back, and draw random bytes; a process started
// afterwards finds what they wrote. With the largest message begun at the
// slot manager, which relays the processes' notices to one another, ten
// processes that sign across another's C_SetPIN end their logins without a
// PIN try, and another's C_InitToken ends their sessions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/application_template.h"
#include "tests/e2e/held_objects_fixture.h"
#include "tests/e2e/message_leaver.h"
#include "tests/support/deadline.h"
#include "vtoken/token_directory.h"

namespace {

using heldtest::Code;
using heldtest::HolderProcess;
using qvtest::MessageLeaver;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot = qvtest::TokenStack::kSlot0;
const std::string kPin = heldtest::kPin;
const std::string kNewPin = "24681357";
// The value of the objects written: two packets' worth to the daemon.
constexpr size_t kObjectBytes = 4900;
constexpr int kSigners = 10;

CK_UTF8CHAR* Utf8(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data())); }

// The value an object of that label holds: bytes that follow from the label.
Bytes ValueOf(const std::string& label, size_t size) {
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(label)));
  Bytes value(size);
  for (uint8_t& byte : value) byte = static_cast<uint8_t>(random());
  return value;
}

// A module process with the commands of heldtest::Holder and these:
//   list               C_GetSlotList of the slots with a token: "CKR_OK
//                      slot0" when the first reader's is among them
//   random S N         C_GenerateRandom of N bytes
//   write S L N        a token data object labelled L, ValueOf(L, N)
//   check S L N        "CKR_OK" when the session finds one data object
//                      labelled L and it holds ValueOf(L, N)
//   spin S H           a thread signing with the key held as H in session
//                      S until a call fails: "started" once it signed
//   join               the code that ended the signing thread
class Caller : public heldtest::Holder {
 public:
  ~Caller() override {
    stop_ = true;
    if (signer_.joinable()) signer_.join();
  }

  std::string Do(const std::string& line) override {
    const std::vector<std::string> w = heldtest::Words(line);
    const auto arg = [&w](size_t i) { return i < w.size() ? w[i] : std::string(); };
    const CK_SESSION_HANDLE hSession = Session(arg(1));
    if (arg(0) == "list") return List();
    if (arg(0) == "random") {
      Bytes bytes(std::stoul(arg(2)));
      return Code(C_GenerateRandom(hSession, bytes.data(), bytes.size()));
    }
    if (arg(0) == "write") return Write(hSession, arg(2), std::stoul(arg(3)));
    if (arg(0) == "check") return Check(hSession, arg(2), std::stoul(arg(3)));
    if (arg(0) == "spin") return Spin(hSession, Handle(arg(2)));
    if (arg(0) == "join") return Join();
    return Holder::Do(line);
  }

 private:
  static std::string List() {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    const CK_RV rv = C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return Code(rv);
    return std::find(slots, slots + count, kSlot) != slots + count ? "CKR_OK slot0" : "CKR_OK";
  }

  static std::string Write(CK_SESSION_HANDLE hSession, const std::string& label, size_t size) {
    qvtest::Template entries;
    entries.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, label);
    entries.Add(CKA_VALUE, ValueOf(label, size));
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    return Code(C_CreateObject(hSession, entries.Entries(), entries.Count(), &hObject));
  }

  static std::string Check(CK_SESSION_HANDLE hSession, const std::string& label, size_t size) {
    qvtest::Template search;
    search.Number(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    CK_RV rv = C_FindObjectsInit(hSession, search.Entries(), search.Count());
    if (rv == CKR_OK) rv = C_FindObjects(hSession, found, 4, &count);
    const CK_RV final = C_FindObjectsFinal(hSession);
    if (rv != CKR_OK || final != CKR_OK) return Code(rv != CKR_OK ? rv : final);
    if (count != 1) return "found " + std::to_string(count);
    Bytes value;
    rv = heldtest::ReadAttribute(hSession, found[0], CKA_VALUE, &value);
    if (rv != CKR_OK) return Code(rv);
    return value == ValueOf(label, size) ? "CKR_OK" : "another value of " + std::to_string(value.size()) + " bytes";
  }

  std::string Spin(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    if (signer_.joinable()) return "already signing";
    stop_ = false;
    signatures_ = 0;
    ended_ = false;
    signer_ = std::thread([this, hSession, hKey] {
      CK_RV rv = CKR_OK;
      while (!stop_ && rv == CKR_OK) {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        rv = C_SignInit(hSession, &mechanism, hKey);
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        if (rv == CKR_OK) rv = C_Sign(hSession, Utf8(heldtest::kSigned), heldtest::kSigned.size(), signature, &length);
        if (rv == CKR_OK) ++signatures_;
      }
      last_ = rv;
      ended_ = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    while (signatures_ == 0 && !ended_ && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return signatures_ > 0 ? "started" : "not started: " + Join();
  }

  std::string Join() {
    if (!signer_.joinable()) return "not signing";
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    while (!ended_ && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bEnded = ended_;
    stop_ = true;
    signer_.join();
    return bEnded ? Code(last_) : "still signing";
  }

  std::thread signer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> signatures_{0};
  std::atomic<CK_RV> last_{CKR_OK};
};

std::unique_ptr<heldtest::Holder> MakeCaller() { return std::make_unique<Caller>(); }

// ------------------------------------------------------------- the setups

enum class Leaves {
  kOwnId,               // one message under the writer's own id; the writer stays
  kIdleApplicationsId,  // one under the id of an application that sits idle; the writer exits
  kEightIds,            // eight 9000-byte ones under eight ids of the writer's
  kFreshIdsTenASecond,  // one under a new id every 100 ms, of random sizes, until the end
};

struct HostileSetup {
  const char* name;
  Leaves leaves;
  uint32_t receiver;
};

// Its name in the test's name.
void PrintTo(const HostileSetup& setup, std::ostream* out) { *out << setup.name; }

const HostileSetup kAtTheSlot[] = {
    {"LargestUnderItsOwnId", Leaves::kOwnId, kSlot},
    {"LargestUnderAnIdleApplicationsId", Leaves::kIdleApplicationsId, kSlot},
    {"EightOf9000Bytes", Leaves::kEightIds, kSlot},
    {"FreshIdsTenTimesASecond", Leaves::kFreshIdsTenASecond, kSlot},
};
const HostileSetup kAtTheSlotManager[] = {
    {"LargestUnderItsOwnId", Leaves::kOwnId, IPC_SLOT_MANAGER_ID},
    {"LargestUnderAnIdleApplicationsId", Leaves::kIdleApplicationsId, IPC_SLOT_MANAGER_ID},
};

// The writer of a setup; `idle` is the idle application's client id. It
// has left its messages (and, where it exits, ended) when this returns.
std::unique_ptr<MessageLeaver> Leave(const HostileSetup& setup, uint32_t idle) {
  const uint32_t receiver = setup.receiver;
  std::unique_ptr<MessageLeaver> leaver;
  uint32_t count = 1;
  switch (setup.leaves) {
    case Leaves::kOwnId:
      leaver = std::make_unique<MessageLeaver>([receiver](MessageLeaver::Writer& writer) {
        if (!writer.Leave(writer.OwnId(), receiver, IPC_MAX_MESSAGE_LEN)) return 1;
        while (!writer.Stopping()) writer.Pause(100);
        return 0;
      });
      break;
    case Leaves::kIdleApplicationsId:
      leaver = std::make_unique<MessageLeaver>([receiver, idle](MessageLeaver::Writer& writer) {
        return writer.Leave(idle, receiver, IPC_MAX_MESSAGE_LEN) ? 0 : 1;
      });
      break;
    case Leaves::kEightIds:
      count = 8;
      leaver = std::make_unique<MessageLeaver>([receiver](MessageLeaver::Writer& writer) {
        for (int i = 0; i < 8; ++i)
          if (!writer.Leave(writer.FreshId(), receiver, 9000)) return 1;
        while (!writer.Stopping()) writer.Pause(100);
        return 0;
      });
      break;
    case Leaves::kFreshIdsTenASecond:
      // Two seconds' worth before the calls begin.
      count = 20;
      leaver = std::make_unique<MessageLeaver>([receiver](MessageLeaver::Writer& writer) {
        std::mt19937 random(20261217);
        while (!writer.Stopping()) {
          if (!writer.Leave(writer.FreshId(), receiver, qvtest::AnnouncedSize(random))) return 1;
          writer.Pause(100);
        }
        return 0;
      });
      break;
  }
  EXPECT_TRUE(leaver->AwaitLeft(count)) << "the daemon did not take the first packets";
  if (setup.leaves == Leaves::kIdleApplicationsId) {
    EXPECT_EQ(leaver->Stop(), 0) << "the writer did not exit as it should";
  }
  return leaver;
}

class StoppedMessages : public ModuleTest, public ::testing::WithParamInterface<HostileSetup> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("stopped messages")) << stack_.Daemon().Output();
    // Signatures answer at once: ten signers take turns at one card.
    stack_.SetBusyTimes("first", 0, 50);
    CheckAnswers();
  }

  // The user PIN's tries left and most, "left/most".
  std::string UserPinTries() {
    const vtoken::CardImage image = vtoken::TokenDirectory(stack_.TokenDir()).read("first");
    return std::to_string(image.user_pin.tries_left) + "/" + std::to_string(image.user_pin.max_tries);
  }
};

std::string RowName(const ::testing::TestParamInfo<HostileSetup>& row) { return row.param.name; }

// ------------------------------------------------- calls beside a message

class BesideAStoppedMessage : public StoppedMessages {};

TEST_P(BesideAStoppedMessage, OtherProcessesListLogInWriteAndReadAnObjectAndDrawRandomBytes) {
  HolderProcess running(MakeCaller), idle(MakeCaller);
  ASSERT_EQ(running.Started(), "ready");
  ASSERT_EQ(idle.Started(), "ready");
  ASSERT_EQ(running("open r 0 user"), "CKR_OK");
  ASSERT_EQ(idle("open i 0"), "CKR_OK");
  const std::unique_ptr<MessageLeaver> leaver = Leave(GetParam(), static_cast<uint32_t>(idle.Pid()));
  ASSERT_FALSE(HasFailure());

  SCOPED_TRACE("a process logged in before");
  EXPECT_EQ(running("token 0"), "CKR_OK stopped messages");
  EXPECT_EQ(running("random r 64"), "CKR_OK");
  EXPECT_EQ(running("write r by-running " + std::to_string(kObjectBytes)), "CKR_OK");
  EXPECT_EQ(running("check r by-running " + std::to_string(kObjectBytes)), "CKR_OK");
  {
    SCOPED_TRACE("a process started beside it");
    HolderProcess fresh(MakeCaller);
    ASSERT_EQ(fresh.Started(), "ready");
    EXPECT_EQ(fresh("list"), "CKR_OK slot0");
    EXPECT_EQ(fresh("token 0"), "CKR_OK stopped messages");
    EXPECT_EQ(fresh("open f 0 user"), "CKR_OK");
    EXPECT_EQ(fresh("random f 64"), "CKR_OK");
    EXPECT_EQ(fresh("write f by-fresh " + std::to_string(kObjectBytes)), "CKR_OK");
    EXPECT_EQ(fresh("check f by-fresh " + std::to_string(kObjectBytes)), "CKR_OK");
    EXPECT_EQ(fresh("check f by-running " + std::to_string(kObjectBytes)), "CKR_OK");
  }
  {
    SCOPED_TRACE("the idle application at work again");
    EXPECT_EQ(idle("login i"), "CKR_OK");
    EXPECT_EQ(idle("random i 64"), "CKR_OK");
    EXPECT_EQ(idle("write i by-idle " + std::to_string(kObjectBytes)), "CKR_OK");
    EXPECT_EQ(idle("check i by-fresh " + std::to_string(kObjectBytes)), "CKR_OK");
  }
  EXPECT_EQ(leaver->Stop(), 0) << "the writer's first packets did not all go in";

  SCOPED_TRACE("a process started afterwards");
  HolderProcess after(MakeCaller);
  ASSERT_EQ(after.Started(), "ready");
  ASSERT_EQ(after("open a 0"), "CKR_OK");
  for (const char* label : {"by-running", "by-fresh", "by-idle"})
    EXPECT_EQ(after("check a " + std::string(label) + " " + std::to_string(kObjectBytes)), "CKR_OK") << label;
}

INSTANTIATE_TEST_SUITE_P(AtTheSlot, BesideAStoppedMessage, ::testing::ValuesIn(kAtTheSlot), RowName);

// ---------------------------------- notices beside a message to the slot manager

class StoppedAtTheSlotManager : public StoppedMessages {};

// Each signer is a process logged in that signs in a thread of its own.
// The card's tries of the user PIN stay all left: every signer learns of the
// change before it presents the PIN it holds. Another process's
// C_InitToken ends their sessions: only the notice the slot manager relays
// tells them of it.
TEST_P(StoppedAtTheSlotManager, TenSignersSpendNoTryAcrossAPinChangeAndAnInitialisationEndsTheirSessions) {
  {
    HolderProcess maker(MakeCaller);
    ASSERT_EQ(maker.Started(), "ready");
    ASSERT_EQ(maker("open m 0 user"), "CKR_OK");
    ASSERT_EQ(maker("generate m k"), "CKR_OK");
  }
  HolderProcess idle(MakeCaller);
  ASSERT_EQ(idle.Started(), "ready");
  ASSERT_EQ(idle("open i 0"), "CKR_OK");
  std::vector<std::unique_ptr<HolderProcess>> signers;
  for (int i = 0; i < kSigners; ++i) {
    signers.push_back(std::make_unique<HolderProcess>(MakeCaller));
    HolderProcess& signer = *signers.back();
    ASSERT_EQ(signer.Started(), "ready");
    ASSERT_EQ(signer("open s 0 user"), "CKR_OK");
    ASSERT_EQ(signer("find s k priv k"), "CKR_OK k");
  }
  const std::unique_ptr<MessageLeaver> leaver = Leave(GetParam(), static_cast<uint32_t>(idle.Pid()));
  ASSERT_FALSE(HasFailure());
  const std::string triesBefore = UserPinTries();
  ASSERT_EQ(triesBefore.substr(0, triesBefore.find('/')), triesBefore.substr(triesBefore.find('/') + 1))
      << "the tries before";

  for (auto& signer : signers) ASSERT_EQ((*signer)("spin s k"), "started");
  {
    HolderProcess changer(MakeCaller);
    ASSERT_EQ(changer.Started(), "ready");
    ASSERT_EQ(changer("open c 0 user"), "CKR_OK");
    ASSERT_EQ(changer("setpin c " + kPin + " " + kNewPin), "CKR_OK");
  }
  for (size_t i = 0; i < signers.size(); ++i) {
    SCOPED_TRACE("signer " + std::to_string(i));
    HolderProcess& signer = *signers[i];
    const std::string ended = signer("join");
    EXPECT_TRUE(ended == "CKR_USER_NOT_LOGGED_IN" || ended == "CKR_KEY_HANDLE_INVALID") << ended;
    EXPECT_EQ(signer("info s"), "CKR_OK public") << "the login ended";
  }
  EXPECT_EQ(UserPinTries(), triesBefore) << "the tries of the user PIN";

  // Signing again under the new PIN, then the token is initialised.
  for (auto& signer : signers) {
    ASSERT_EQ((*signer)("login s user " + kNewPin), "CKR_OK");
    ASSERT_EQ((*signer)("find s k priv k"), "CKR_OK k");
    ASSERT_EQ((*signer)("spin s k"), "started");
  }
  {
    HolderProcess initialiser(MakeCaller);
    ASSERT_EQ(initialiser.Started(), "ready");
    ASSERT_EQ(initialiser("inittoken 0 " + kSOPin + " again"), "CKR_OK");
  }
  // The notice is applied by each process's own thread, a moment after it
  // came.
  const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
  for (size_t i = 0; i < signers.size(); ++i) {
    SCOPED_TRACE("signer " + std::to_string(i));
    HolderProcess& signer = *signers[i];
    EXPECT_NE(signer("join"), "still signing");
    std::string session = signer("info s");
    while (session != "CKR_SESSION_HANDLE_INVALID" && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      session = signer("info s");
    }
    EXPECT_EQ(session, "CKR_SESSION_HANDLE_INVALID") << "the session lives on";
  }
  EXPECT_EQ(leaver->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(AtTheSlotManager, StoppedAtTheSlotManager, ::testing::ValuesIn(kAtTheSlotManager), RowName);

}  // namespace
