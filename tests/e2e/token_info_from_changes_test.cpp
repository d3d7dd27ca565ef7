// What a call pays for, counted in the card commands of the token's
// transcript, and what it answers once others changed the token:
//  - C_GetTokenInfo with nothing changed sends the card nothing, logged out
//    and logged in; after each kind of change by another process (a wrong
//    PIN, a right one, a PIN changed or unblocked, C_InitToken, an object
//    written or destroyed, the token pulled, the daemon restarted) a running
//    process answers what a fresh one reads;
//  - a login reads no key slot it read before, with one, four and nine key
//    pairs on the token, and a key rewritten in its slot by another client's
//    raw request, with no file written, ends the handles of the old key;
//  - a signer that missed another process's notice of a user PIN change
//    (stopped while the daemon gave up on its full FIFO, or across a daemon
//    restart) presents the old PIN to no card: no try is spent.
// The figures are printed for docs/performance.md.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/objects/tests/test_key_material.h"
#include "runtime/env_override.h"
#include "tests/e2e/held_objects_fixture.h"
#include "tests/support/byte_builders.h"
#include "tests/support/deadline.h"
#include "tests/support/fifo_probe.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "vtoken/token_directory.h"

namespace {

using heldtest::HolderProcess;
using heldtest::kPin;

constexpr int kReader = 0;
const std::string kToken = "t1";
const std::string kNewPin = "43218765";
const std::string kWrongPin = "00000000";

class CardCommands : public heldtest::TwoTokens {
 public:
  // For the changes of the rows.
  const std::string& SOPin() const { return kSOPin; }
  void PullAndPutBackTheToken() { PullAndPutBack(kToken, kReader); }
  void RestartTheDaemon() {
    Kill();
    Restart(true, true);
  }

 protected:
  void SetUp() override {
    TwoTokens::SetUp();
    if (HasFatalFailure()) return;
    stack_.SetBusyTimes(kToken, 0, 0);
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.settings.transcript = true; });
  }

  // The commands the card got so far ("> " lines of the transcript), and
  // its refusals of a PIN (answers 63Cx).
  size_t Commands() { return TranscriptLines("> "); }
  size_t Refusals() { return TranscriptLines("< 63 C"); }
  size_t TranscriptLines(const std::string& start) {
    std::ifstream transcript(Tokens().transcript_path(kToken));
    size_t count = 0;
    for (std::string line; std::getline(transcript, line);) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }
  // The card commands one command of a process made the card get.
  size_t CommandsOf(HolderProcess& process, const std::string& command, std::string* pAnswer = nullptr) {
    const size_t before = Commands();
    const std::string answer = process(command);
    if (pAnswer != nullptr) *pAnswer = answer;
    return Commands() - before;
  }

  // Another process logs in and generates `pairs` RSA pairs, k0, k1, ...:
  // "CKR_OK", or the first answer that was not.
  static std::string GeneratePairs(int pairs) {
    HolderProcess maker;
    if (maker.Started() != "ready") return "the maker did not start";
    std::string answer = maker("open m 0 user");
    for (int k = 0; k < pairs && answer == "CKR_OK"; ++k) answer = maker("generate m k" + std::to_string(k));
    return answer;
  }

  // What a fresh process reads of the token, logged in as the user or not.
  static std::string FreshTokenInfo(bool bUser) {
    HolderProcess fresh;
    if (fresh.Started() != "ready") return "the fresh process did not start";
    const std::string opened = fresh("open f " + std::to_string(kReader) + (bUser ? " user" : ""));
    if (opened != "CKR_OK") return "the fresh process's session: " + opened;
    return fresh("tokeninfo " + std::to_string(kReader));
  }

  vtoken::CardImage Image() { return Tokens().read(kToken); }
  // The tries left of both PINs, "user/max SO/max".
  std::string Tries() {
    const vtoken::CardImage image = Image();
    return std::to_string(image.user_pin.tries_left) + "/" + std::to_string(image.user_pin.max_tries) + " " +
           std::to_string(image.so_pin.tries_left) + "/" + std::to_string(image.so_pin.max_tries);
  }
};

// ------------------------------------------ token information, nothing changed

TEST_F(CardCommands, TokenInformationWithNothingChangedSendsTheCardNothing) {
  HolderProcess running;
  ASSERT_EQ(running.Started(), "ready");
  ASSERT_EQ(running("open s 0"), "CKR_OK");
  for (const bool bUser : {false, true}) {
    if (bUser) {
      ASSERT_EQ(running("login s"), "CKR_OK");
    }
    std::string first;
    const size_t firstCommands = CommandsOf(running, "tokeninfo 0", &first);
    ASSERT_EQ(first.rfind("CKR_OK", 0), 0u) << first;
    size_t later = 0;
    for (int call = 0; call < 10; ++call) {
      std::string answer;
      later += CommandsOf(running, "tokeninfo 0", &answer);
      EXPECT_EQ(answer, first) << "call " << call;
    }
    std::printf("C_GetTokenInfo %s: the first call %zu card commands, ten more %zu\n",
                bUser ? "logged in" : "logged out", firstCommands, later);
    EXPECT_EQ(later, 0u) << (bUser ? "logged in" : "logged out");
    EXPECT_EQ(first, "CKR_OK " + FreshTokenInfo(bUser).substr(7)) << "a fresh process";
  }
}

// ------------------------------------------- token information after a change

struct ChangeRow {
  const char* name;
  // The change, made by another process (`other`, its session "o" open on
  // the reader, nobody logged in) or by the test.
  std::function<void(CardCommands&, HolderProcess& other)> change;
};

void Answers(HolderProcess& process, const std::string& command, const std::string& expected) {
  EXPECT_EQ(process(command), expected) << command;
}

const ChangeRow kChanges[] = {
    {"AWrongUserPin", [](CardCommands&, HolderProcess& o) { Answers(o, "login o user " + kWrongPin, "CKR_PIN_INCORRECT"); }},
    {"ARightUserPinAfterAWrongOne",
     [](CardCommands&, HolderProcess& o) {
       Answers(o, "login o user " + kWrongPin, "CKR_PIN_INCORRECT");
       Answers(o, "login o user " + kPin, "CKR_OK");
     }},
    {"AWrongSOPin", [](CardCommands&, HolderProcess& o) { Answers(o, "login o so " + kWrongPin, "CKR_PIN_INCORRECT"); }},
    {"TheUserPinChanged",
     [](CardCommands&, HolderProcess& o) {
       Answers(o, "login o user " + kPin, "CKR_OK");
       Answers(o, "setpin o " + kPin + " " + kNewPin, "CKR_OK");
     }},
    {"TheSOPinChanged",
     [](CardCommands& test, HolderProcess& o) {
       Answers(o, "login o so " + test.SOPin(), "CKR_OK");
       Answers(o, "setpin o " + test.SOPin() + " " + kNewPin, "CKR_OK");
     }},
    {"TheUserPinUnblockedBySO",
     [](CardCommands& test, HolderProcess& o) {
       Answers(o, "login o user " + kWrongPin, "CKR_PIN_INCORRECT");
       Answers(o, "login o so " + test.SOPin(), "CKR_OK");
       Answers(o, "initpin o " + kNewPin, "CKR_OK");
     }},
    {"TheTokenInitialised",
     [](CardCommands& test, HolderProcess&) {
       HolderProcess initiator;  // with no session of its own
       ASSERT_EQ(initiator.Started(), "ready");
       Answers(initiator, "inittoken 0 " + test.SOPin() + " relabelled", "CKR_OK");
     }},
    {"APublicObjectWritten",
     [](CardCommands&, HolderProcess& o) { Answers(o, "create o data d1 a-value-of-some-bytes", "CKR_OK"); }},
    {"APrivateObjectWritten",
     [](CardCommands&, HolderProcess& o) {
       Answers(o, "login o user " + kPin, "CKR_OK");
       Answers(o, "create o data d1 a-value-of-some-bytes private", "CKR_OK");
     }},
    {"AnObjectDestroyed",
     [](CardCommands&, HolderProcess& o) {
       Answers(o, "find o d data kept", "CKR_OK kept");
       Answers(o, "destroy o d", "CKR_OK");
     }},
    {"TheTokenPulledAndPutBack",
     [](CardCommands& test, HolderProcess&) { test.PullAndPutBackTheToken(); }},
    {"TheDaemonRestarted",
     [](CardCommands& test, HolderProcess&) { test.RestartTheDaemon(); }},
};

class AfterAChange : public CardCommands, public ::testing::WithParamInterface<ChangeRow> {};

// The private memory figures of a "tokeninfo" answer, and the rest of it.
std::string PrivateFigures(const std::string& answer) {
  const size_t at = answer.find(" private=");
  return at == std::string::npos ? "" : answer.substr(at + 1, answer.find(' ', at + 1) - at - 1);
}
std::string AllButPrivateFigures(const std::string& answer) {
  const std::string figures = PrivateFigures(answer);
  return figures.empty() ? answer : answer.substr(0, answer.find(figures)) + answer.substr(answer.find(figures) + figures.size());
}

// A running process logged in and one that is not read the token's
// information before the change, and twice after it: the second call sends
// the card nothing, and each answers what a fresh process reads: one not
// logged in its label, flags and public memory (a fresh login would prove
// the PIN, a change of the PIN's state of its own), one logged in as it is
// its private memory.
TEST_P(AfterAChange, ARunningProcessReadsWhatAFreshOneReads) {
  const ChangeRow& row = GetParam();
  {
    HolderProcess maker;
    ASSERT_EQ(maker.Started(), "ready");
    ASSERT_EQ(maker("open m 0"), "CKR_OK");
    ASSERT_EQ(maker("create m data kept kept-value"), "CKR_OK");
  }
  HolderProcess user, visitor;
  ASSERT_EQ(user.Started(), "ready");
  ASSERT_EQ(visitor.Started(), "ready");
  ASSERT_EQ(user("open s 0 user"), "CKR_OK");
  ASSERT_EQ(visitor("open s 0"), "CKR_OK");
  const std::string before[2] = {user("tokeninfo 0"), visitor("tokeninfo 0")};
  ASSERT_EQ(before[0].rfind("CKR_OK", 0), 0u) << before[0];
  {
    HolderProcess other;
    ASSERT_EQ(other.Started(), "ready");
    ASSERT_EQ(other("open o 0"), "CKR_OK");
    row.change(*this, other);
  }
  if (HasFatalFailure()) return;
  HolderProcess* running[2] = {&user, &visitor};
  std::string answers[2];
  bool bStillUser = false;
  for (int i = 0; i < 2; ++i) {
    // A process whose daemon went has seen it once its notification thread
    // has.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return heldtest::JoinedServingDaemon(running[i]->Pid()); }));
    const size_t commands = CommandsOf(*running[i], "tokeninfo 0", &answers[i]);
    std::string again;
    const size_t later = CommandsOf(*running[i], "tokeninfo 0", &again);
    EXPECT_EQ(again, answers[i]);
    EXPECT_EQ(later, 0u) << "a second call";
    if (i == 0) bStillUser = user("info s") == "CKR_OK user";
    std::printf("%s: C_GetTokenInfo %s: %zu card commands (%s)%s\n", row.name, i == 0 ? "logged in" : "logged out",
                commands, answers[i] == before[i] ? "unchanged" : "changed",
                i == 0 && !bStillUser ? ", the login ended" : "");
  }
  const std::string fresh = FreshTokenInfo(false);
  EXPECT_EQ(AllButPrivateFigures(answers[0]), AllButPrivateFigures(fresh)) << "the user's process after " << row.name;
  EXPECT_EQ(answers[1], fresh) << "the visitor's process after " << row.name;
  if (bStillUser)
    EXPECT_EQ(PrivateFigures(answers[0]), PrivateFigures(FreshTokenInfo(true))) << "logged in, after " << row.name;
  else
    EXPECT_EQ(PrivateFigures(answers[0]), PrivateFigures(fresh)) << "its login ended, after " << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AfterAChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- the login

class LoginWithPairs : public CardCommands, public ::testing::WithParamInterface<int> {};

// A fresh process's first session reads the public halves of the pairs; its
// first login reads no key slot again, nor does a later one.
TEST_P(LoginWithPairs, ReadsNoKeySlotItReadBefore) {
  const int pairs = GetParam();
  ASSERT_EQ(GeneratePairs(pairs), "CKR_OK");
  HolderProcess fresh;
  ASSERT_EQ(fresh.Started(), "ready");
  std::string opened, first, later;
  const size_t session = CommandsOf(fresh, "open s 0", &opened);
  const size_t firstLogin = CommandsOf(fresh, "login s", &first);
  ASSERT_EQ(fresh("logout s"), "CKR_OK");
  const size_t laterLogin = CommandsOf(fresh, "login s", &later);
  EXPECT_EQ(opened, "CKR_OK");
  EXPECT_EQ(first, "CKR_OK");
  EXPECT_EQ(later, "CKR_OK");
  std::printf("%d pairs: the first session %zu card commands, the first C_Login %zu, a later one %zu\n", pairs,
              session, firstLogin, laterLogin);
  if (pairs == 9) {
    EXPECT_LE(firstLogin, 22u);
    EXPECT_LE(laterLogin, 17u);
  }
  // The keys still sign, each through its own handle.
  ASSERT_EQ(fresh("find s k priv k0"), "CKR_OK k0");
  ASSERT_EQ(fresh("find s k.pub pub k0"), "CKR_OK k0");
  EXPECT_EQ(fresh("signinit s k"), "CKR_OK");
  EXPECT_EQ(fresh("sign s k.pub"), "CKR_OK verifies");
}

INSTANTIATE_TEST_SUITE_P(Pairs, LoginWithPairs, ::testing::Values(1, 4, 9));

// ------------------------------------------- a key rewritten with no file write

// Another client of the daemon writes a key into the slot of a key this
// process holds, through its own raw requests: no file changes, and no
// notice comes. The held handles of the old key end. A direct command that
// changes no key (GET CHALLENGE) ends no handle, though it ends the login:
// a raw command may have set the PIN.
class KeyRewrittenInItsSlot : public CardCommands, public ::testing::WithParamInterface<bool> {
 protected:
  // The raw requests of another client under the token lock; "" once each
  // answered CMDR_OK.
  static std::string RawUnderLock(uint32_t ulCode, const std::vector<uint8_t>& request) {
    qvtest::RawIpcClient raw(0x7E300000u | static_cast<uint32_t>(getpid() & 0xFFFFF));
    const uint32_t slot = static_cast<uint32_t>(heldtest::Slot(kReader));
    std::string failed;
    const auto call = [&](uint32_t code, const std::vector<uint8_t>& data) {
      qvtest::RawIpcClient::Message reply;
      if (!raw.Call(slot, code, data, &reply)) return "no reply to 0x" + std::to_string(code);
      return reply.head.ulCode == CMDR_OK ? std::string() : "0x" + std::to_string(code) + " answered " +
                                                                std::to_string(reply.head.ulCode);
    };
    for (const auto& [code, data] : std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{
             {CMD_LOCK_TOKEN, {}}, {CMD_CHANGE_TO_PKI_APP, {}}, {ulCode, request}}) {
      failed = call(code, data);
      if (!failed.empty()) break;
    }
    const std::string unlocked = call(CMD_UNLOCK_TOKEN, {});
    return failed.empty() ? unlocked : failed;
  }
};

TEST_P(KeyRewrittenInItsSlot, EndsTheHandlesOfTheOldKeyAndNothingElse) {
  const bool bRewritten = GetParam();
  HolderProcess holder;
  ASSERT_EQ(holder.Started(), "ready");
  ASSERT_EQ(holder("open s 0 user"), "CKR_OK");
  ASSERT_EQ(holder("generate s k1"), "CKR_OK");
  const std::string modulus = heldtest::ModulusIn(holder("read s k1.pub"));
  const int slot = heldtest::KeySlotOf(Image(), modulus);
  ASSERT_GE(slot, 0) << "k1 is in no key slot";
  ASSERT_EQ(holder("signinit s k1"), "CKR_OK");
  ASSERT_EQ(holder("sign s k1.pub"), "CKR_OK verifies");

  if (bRewritten) {
    const keytest::RsaKey& other = keytest::Rsa1024();
    std::vector<uint8_t> request = qvtest::Cat({qvtest::U32(static_cast<uint32_t>(slot)), qvtest::U32(KEY_TYPE_RSA_PUBLIC),
                                                qvtest::U32(static_cast<uint32_t>(other.n.size())),
                                                qvtest::U32(static_cast<uint32_t>(other.e.size())), other.n, other.e});
    ASSERT_EQ(RawUnderLock(CMD_WRITE_KEY, request), "");
    ASSERT_EQ(heldtest::KeySlotOf(Image(), qvtest::Hex(other.n)), slot) << "the raw write did not land";
    EXPECT_EQ(holder("signinit s k1"), "CKR_KEY_HANDLE_INVALID");
    EXPECT_EQ(holder("read s k1.pub"), "CKR_OBJECT_HANDLE_INVALID");
  } else {
    const std::vector<uint8_t> getChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_EQ(RawUnderLock(CMD_DIRECT_COMMAND,
                           qvtest::Cat({qvtest::U32(0), qvtest::U32(static_cast<uint32_t>(getChallenge.size())),
                                        getChallenge})),
              "");
    // A raw command may have set the PIN: the login ends at the next call
    // that locks the token, as after C_Logout; the public key's handle
    // stays, and the private key signs once found again.
    EXPECT_EQ(heldtest::ModulusIn(holder("read s k1.pub")), modulus);
    EXPECT_EQ(holder("info s"), "CKR_OK public");
    EXPECT_EQ(holder("login s"), "CKR_OK");
    ASSERT_EQ(holder("find s k priv k1"), "CKR_OK k1");
    EXPECT_EQ(holder("signinit s k"), "CKR_OK");
    EXPECT_EQ(holder("sign s k1.pub"), "CKR_OK verifies");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, KeyRewrittenInItsSlot, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "AKeyWrite" : "ADirectCommandChangingNoKey");
                         });

// ------------------------------------------------------ a missed PIN notice

enum class Missed { kStalledWhileStopped, kRestartWhileStopped };

class MissedPinNotice : public CardCommands, public ::testing::WithParamInterface<Missed> {};

// Two signers, each a process logged in that signs with its own handle of
// one key, are stopped; the daemon gives up on their full FIFOs and drops
// what follows, or is killed and started again; another process changes the
// user PIN meanwhile. Once they run again, each one's login has ended
// before its cached PIN went to the card: no PIN is refused, no try spent,
// and the new PIN logs each in again.
TEST_P(MissedPinNotice, SpendsNoPinTry) {
  const Missed missed = GetParam();
  ASSERT_EQ(GeneratePairs(1), "CKR_OK");
  HolderProcess signers[2];
  for (HolderProcess& signer : signers) {
    ASSERT_EQ(signer.Started(), "ready");
    ASSERT_EQ(signer("open s 0 user"), "CKR_OK");
    ASSERT_EQ(signer("find s k priv k0"), "CKR_OK k0");
    ASSERT_EQ(signer("find s k.pub pub k0"), "CKR_OK k0");
    ASSERT_EQ(signer("signinit s k"), "CKR_OK");
    ASSERT_EQ(signer("sign s k.pub"), "CKR_OK verifies");
    ASSERT_TRUE(signer.Pause());
  }
  if (missed == Missed::kStalledWhileStopped) {
    ASSERT_EQ(heldtest::RelayLabelNotices(heldtest::Slot(kReader), 3000), "");
    ASSERT_NE(stack_.Daemon().Output().find("does not read its FIFO"), std::string::npos)
        << "the daemon never gave up on the stopped signers";
  } else {
    RestartTheDaemon();
  }
  const size_t refusalsBefore = Refusals();
  const std::string triesBefore = Tries();
  {
    HolderProcess changer;
    ASSERT_EQ(changer.Started(), "ready");
    ASSERT_EQ(changer("open o 0 user"), "CKR_OK");
    ASSERT_EQ(changer("setpin o " + kPin + " " + kNewPin), "CKR_OK");
  }
  for (HolderProcess& signer : signers) {
    signer.Resume();
    const std::string fifo =
        our_test_namespace::IpcDirectory() + "/" + IpcClientFifoName(static_cast<uint32_t>(signer.Pid()));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::UnreadBytes(fifo) == 0; }, qvtest::kWorkDeadline));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return heldtest::JoinedServingDaemon(signer.Pid()); }));
    EXPECT_NE(signer("signinit s k"), "CKR_OK") << "a signature with the login the PIN change ended";
    EXPECT_EQ(signer("info s"), "CKR_OK public");
  }
  EXPECT_EQ(Refusals(), refusalsBefore) << "the card refused a PIN";
  EXPECT_EQ(Tries(), triesBefore) << "the tries left";
  for (HolderProcess& signer : signers) {
    EXPECT_EQ(signer("login s user " + kNewPin), "CKR_OK");
    EXPECT_EQ(signer("find s k priv k0"), "CKR_OK k0");
    EXPECT_EQ(signer("signinit s k"), "CKR_OK");
    EXPECT_EQ(signer("sign s k.pub"), "CKR_OK verifies");
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, MissedPinNotice, ::testing::Values(Missed::kStalledWhileStopped, Missed::kRestartWhileStopped),
                         [](const ::testing::TestParamInfo<Missed>& row) {
                           return std::string(row.param == Missed::kStalledWhileStopped ? "StalledWhileStopped"
                                                                                         : "RestartWhileStopped");
                         });

}  // namespace
