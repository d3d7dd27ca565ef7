// PIN changes and the tries the card counts. A change whose answer is lost
// leaves unknown which PIN the card holds: the login of that role ends in
// every process without a PIN going to the card. A change by another process
// reaches a busy process before it proves the old PIN again. Every module
// process is a forked child that the test drives line by line over pipes;
// the test reads the card's tries and counts the card's refusals of a PIN
// (its answers 63Cx) in the token's transcript. In the seeded loop another
// local user begins messages to the daemon and never ends them, and objects
// are written: the card still counts only the applications' own wrong PINs,
// and every object written is found.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "tests/e2e/card_errors_fixture.h"
#include "tests/e2e/message_leaver.h"
#include "tests/support/line_channel.h"
#include "tests/support/printed_seed.h"
#include "tests/support/shared_board.h"

namespace {

using cardtest::RvText;
using cardtest::Utf8;
using std::chrono::milliseconds;

constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
const std::string kFirstPin = qvtest::TokenStack::kDefaultUserPin;
const std::string kWrongPin = "00000000";
// The user PINs the loop moves between.
const std::string kPins[] = {kFirstPin, "43218765", "56781234", "87654321"};
constexpr uint32_t kPinCount = sizeof kPins / sizeof kPins[0];
// How long a thread of an application signs before it gives up waiting for
// the end of its login.
constexpr milliseconds kSpinLimit{60000};

// The value a data object of that label and size holds: bytes that follow
// from both.
std::vector<uint8_t> ValueOf(const std::string& label, size_t size) {
  std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(label)) + static_cast<uint32_t>(size));
  std::vector<uint8_t> value(size);
  for (uint8_t& byte : value) byte = static_cast<uint8_t>(random());
  return value;
}

// Memory the test shares with its children, mapped before the fork.
struct Board {
  // The user PIN as the applications know it: a generation (bits 8 and up)
  // and an index into kPins. The test sets it; the applications log in with
  // it.
  std::atomic<uint32_t> pin{0};
  // The card's refusals of PINs the applications presented themselves.
  std::atomic<uint32_t> appRefusals{0};
  // The applications' threads stop between calls while pause is set, and
  // count themselves in paused.
  std::atomic<bool> pause{false};
  std::atomic<uint32_t> paused{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "atomics in shared memory");


// One module process as an application runs it: a read-write session, the
// calls the test names, and threads that sign and list in sessions of their
// own.
class Application {
 public:
  explicit Application(Board& board) : board_(board) {}

  bool Open() { return C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) == CKR_OK; }

  // One command of the test; the answer is a return code, or what was asked.
  std::string Do(const std::string& line) {
    std::istringstream words(line);
    std::string verb, first, second;
    words >> verb >> first >> second;
    if (verb == "login") return RvText(C_Login(session_, first == "so" ? CKU_SO : CKU_USER, Utf8(second), second.size()));
    if (verb == "logout") return RvText(C_Logout(session_));
    if (verb == "setpin") return RvText(C_SetPIN(session_, Utf8(first), first.size(), Utf8(second), second.size()));
    if (verb == "initpin") return RvText(C_InitPIN(session_, Utf8(first), first.size()));
    if (verb == "genkey") return RvText(GeneratePair());
    if (verb == "sign") return RvText(Sign(session_));
    if (verb == "state") return StateName(session_);
    if (verb == "spin") return Spin(std::stoi(first), false);
    if (verb == "work") return Spin(std::stoi(first), true);
    if (verb == "join") return Join();
    if (verb == "held") return OnHeldKey(first);
    if (verb == "write" || verb == "check" || verb == "erase") return OnDataObject(verb, first, second);
    return "unknown command";
  }

 private:
  static std::string StateName(CK_SESSION_HANDLE hSession) {
    CK_SESSION_INFO info{};
    if (C_GetSessionInfo(hSession, &info) != CKR_OK) return "no session";
    switch (info.state) {
      case CKS_RW_USER_FUNCTIONS: return "user";
      case CKS_RW_SO_FUNCTIONS: return "so";
      case CKS_RW_PUBLIC_SESSION: return "public";
      default: return "state " + std::to_string(info.state);
    }
  }

  // A call on the private key "signer" as this process holds it: "hold"
  // finds it, "count" says how many private keys the session sees, and
  // "destroy", "setlabel", "getlabel" and "decryptinit" take the handle held.
  std::string OnHeldKey(const std::string& call) {
    if (call == "hold" || call == "count") {
      qvtest::Template search;
      search.Number(CKA_CLASS, CKO_PRIVATE_KEY);
      if (call == "hold") search.Text(CKA_LABEL, "signer");
      CK_OBJECT_HANDLE found[8];
      CK_ULONG count = 0;
      CK_RV rv = C_FindObjectsInit(session_, search.Entries(), search.Count());
      if (rv == CKR_OK) rv = C_FindObjects(session_, found, 8, &count);
      if (rv == CKR_OK) rv = C_FindObjectsFinal(session_);
      if (rv != CKR_OK) return RvText(rv);
      if (call == "count") return std::to_string(count);
      held_ = count == 1 ? found[0] : CK_INVALID_HANDLE;
      return count == 1 ? RvText(CKR_OK) : "found " + std::to_string(count);
    }
    CK_BYTE label[16] = "signer";
    CK_ATTRIBUTE entry = {CKA_LABEL, label, 6};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    if (call == "destroy") return RvText(C_DestroyObject(session_, held_));
    if (call == "setlabel") return RvText(C_SetAttributeValue(session_, held_, &entry, 1));
    if (call == "getlabel") {
      entry.ulValueLen = sizeof label;
      return RvText(C_GetAttributeValue(session_, held_, &entry, 1));
    }
    if (call == "decryptinit") return RvText(C_DecryptInit(session_, &rsa, held_));
    return "unknown call";
  }

  // A token data object labelled `label` holding ValueOf(label, size):
  // "write" makes it; "check" answers CKR_OK when the session finds one such
  // object and it holds that value; "erase" destroys it.
  std::string OnDataObject(const std::string& call, const std::string& label, const std::string& size) {
    const std::vector<uint8_t> value = ValueOf(label, std::stoul(size));
    if (call == "write") {
      qvtest::Template entries;
      entries.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, label).Add(CKA_VALUE, value);
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      return RvText(C_CreateObject(session_, entries.Entries(), entries.Count(), &hObject));
    }
    qvtest::Template search;
    search.Number(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, label);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    CK_RV rv = C_FindObjectsInit(session_, search.Entries(), search.Count());
    if (rv == CKR_OK) rv = C_FindObjects(session_, found, 4, &count);
    const CK_RV final = C_FindObjectsFinal(session_);
    if (rv != CKR_OK || final != CKR_OK) return RvText(rv != CKR_OK ? rv : final);
    if (count != 1) return "found " + std::to_string(count);
    if (call == "erase") return RvText(C_DestroyObject(session_, found[0]));
    std::vector<uint8_t> held(value.size() + 1);
    CK_ATTRIBUTE entry = {CKA_VALUE, held.data(), held.size()};
    rv = C_GetAttributeValue(session_, found[0], &entry, 1);
    if (rv != CKR_OK) return RvText(rv);
    held.resize(entry.ulValueLen);
    return held == value ? RvText(CKR_OK) : "another value of " + std::to_string(held.size()) + " bytes";
  }

  CK_RV GeneratePair() {
    qvtest::Template publicHalf, privateHalf;
    publicHalf.Flag(CKA_TOKEN, true).Number(CKA_MODULUS_BITS, 1024).Text(CKA_LABEL, "signer");
    privateHalf.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Text(CKA_LABEL, "signer");
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    return C_GenerateKeyPair(session_, &mechanism, publicHalf.Entries(), publicHalf.Count(), privateHalf.Entries(),
                             privateHalf.Count(), &hPublic, &hPrivate);
  }

  // Signs once with the private key "signer", found again once when the
  // handle held went (a login that ends takes the private objects with it,
  // and the next login reads them afresh).
  CK_RV Sign(CK_SESSION_HANDLE hSession, bool bFindAgain = true) {
    CK_OBJECT_HANDLE hKey = key_;
    if (hKey == CK_INVALID_HANDLE) {
      qvtest::Template search;
      search.Number(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, "signer");
      CK_ULONG count = 0;
      CK_RV rv = C_FindObjectsInit(hSession, search.Entries(), search.Count());
      if (rv == CKR_OK) rv = C_FindObjects(hSession, &hKey, 1, &count);
      C_FindObjectsFinal(hSession);
      if (rv != CKR_OK) return rv;
      if (count == 0) return CKR_KEY_HANDLE_INVALID;
      key_ = hKey;
    }
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(hSession, &mechanism, hKey);
    if (rv == CKR_KEY_HANDLE_INVALID && bFindAgain) {
      key_.compare_exchange_strong(hKey, CK_INVALID_HANDLE);  // unless another thread found it anew
      return Sign(hSession, false);
    }
    if (rv != CKR_OK) return rv;
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    return C_Sign(hSession, Utf8(cardtest::kSigned), cardtest::kSigned.size(), signature, &length);
  }

  // Signing threads and a reader, each in a session of its own, started; the
  // answer comes once every signer signed once. Without bRelogin each signer
  // stops at the first call that fails (the login ended) and the reader when
  // the signers are done. With it they go on until "join", and a signer that
  // finds the login gone logs in with the PIN on the board.
  std::string Spin(int signers, bool bRelogin) {
    bRelogin_ = bRelogin;
    stop_ = false;
    signedOnce_ = 0;
    signersLeft_ = signers;
    for (int t = 0; t < signers; ++t) threads_.emplace_back([this, t] { RunSigner(t); });
    threads_.emplace_back([this] { RunReader(); });
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    while (signedOnce_ < signers && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(milliseconds(5));
    return signedOnce_ == signers ? "started" : "not started: " + Join();
  }

  // Stops the threads: the last code of each signer ("t0=0x101 ..."), or in
  // the relogin mode every answer outside what a login ending brings, and
  // "reader=" the reader's first failure.
  std::string Join() {
    // Without bRelogin the signers stop on their own at their first failure:
    // a signer stopped sooner might not have called since the change.
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    while (!bRelogin_ && signersLeft_ > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(milliseconds(5));
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(notesMutex_);
    std::string answer;
    for (const std::string& note : notes_) answer += (answer.empty() ? "" : " ") + note;
    notes_.clear();
    return answer.empty() ? "none" : answer;
  }

  void Note(const std::string& note) {
    std::lock_guard<std::mutex> lock(notesMutex_);
    notes_.push_back(note);
  }

  // Between calls: waits while the test has the applications paused.
  void PausePoint() {
    if (!board_.pause) return;
    ++board_.paused;
    while (board_.pause && !stop_) std::this_thread::sleep_for(milliseconds(2));
    --board_.paused;
  }

  void RunSigner(int index) {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) != CKR_OK) {
      Note("t" + std::to_string(index) + "=no-session");
      return;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kSpinLimit;
    bool bSigned = false;
    CK_RV rv = CKR_OK;
    uint32_t lastRefusedPin = ~0u;
    while (!stop_ && std::chrono::steady_clock::now() < giveUp) {
      PausePoint();
      rv = Sign(hSession);
      if (rv == CKR_OK && !bSigned) {
        bSigned = true;
        ++signedOnce_;
      }
      if (!bRelogin_) {
        if (rv != CKR_OK) break;
        continue;
      }
      if (rv == CKR_OK) continue;
      // A login that ended between the C_SignInit and the C_Sign ended the
      // operation with the key, and another thread may have logged in since.
      if (rv != CKR_USER_NOT_LOGGED_IN && rv != CKR_KEY_HANDLE_INVALID && rv != CKR_OPERATION_NOT_INITIALIZED)
        Note("sign=" + RvText(rv));
      if (StateName(hSession) != "public") continue;
      // One try of each PIN the board shows, per thread.
      const uint32_t pin = board_.pin;
      if (pin == lastRefusedPin) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      const std::string& text = kPins[pin & 0xFF];
      const CK_RV login = C_Login(hSession, CKU_USER, Utf8(text), text.size());
      if (login == CKR_PIN_INCORRECT) {
        ++board_.appRefusals;
        lastRefusedPin = pin;
      } else if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        Note("login=" + RvText(login));
      }
    }
    if (!bRelogin_) Note("t" + std::to_string(index) + "=" + RvText(rv));
    --signersLeft_;
    C_CloseSession(hSession);
  }

  void RunReader() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    if (C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession) != CKR_OK) {
      Note("reader=no-session");
      return;
    }
    CK_RV failure = CKR_OK;
    while (!stop_ && (bRelogin_ || signersLeft_ > 0)) {
      PausePoint();
      CK_OBJECT_HANDLE found[16];
      CK_ULONG count = 0;
      CK_RV rv = C_FindObjectsInit(hSession, nullptr, 0);
      if (rv == CKR_OK) rv = C_FindObjects(hSession, found, 16, &count);
      const CK_RV final = C_FindObjectsFinal(hSession);
      if (rv == CKR_OK) rv = final;
      if (rv != CKR_OK && failure == CKR_OK) failure = rv;
    }
    if (!bRelogin_ || failure != CKR_OK) Note("reader=" + RvText(failure));
    C_CloseSession(hSession);
  }

  Board& board_;
  CK_OBJECT_HANDLE held_ = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  std::atomic<CK_OBJECT_HANDLE> key_{CK_INVALID_HANDLE};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> signedOnce_{0};
  std::atomic<int> signersLeft_{0};
  bool bRelogin_ = false;
  std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

// The child's body: the module initialised for threads, one session, then
// the test's commands until it says "quit".
int RunApplication(qvtest::LineChannel& channel, Board& board) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (C_Initialize(&args) != CKR_OK) return 1;
  {
    Application application(board);
    if (!application.Open()) return 2;
    channel.Answer("ready");
    for (std::string line; !(line = channel.Next()).empty() && line != "quit";) channel.Answer(application.Do(line));
  }
  return C_Finalize(nullptr) == CKR_OK ? 0 : 3;
}

// A running application as the test holds it.
class AppProcess {
 public:
  explicit AppProcess(Board& board) : process_([this, &board] { return RunApplication(channel_, board); }) {
    ready_ = channel_.Await() == "ready";
  }
  ~AppProcess() {
    channel_.Send("quit");
    process_.Wait();
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool Ready() const { return ready_; }
  // Its client id with the daemon.
  uint32_t ClientId() const { return static_cast<uint32_t>(process_.Pid()); }
  std::string operator()(const std::string& command) { return channel_.Ask(command); }

 private:
  qvtest::LineChannel channel_;
  qvtest::ChildProcess process_;
  bool ready_ = false;
};

std::string Ok() { return RvText(CKR_OK); }

class PinChanges : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("pin changes")) << stack_.Daemon().Output();
    stack_.SetBusyTimes(cardtest::kToken, 0, 50);
    Tokens().update(cardtest::kToken, [](vtoken::CardImage& image) { image.settings.transcript = true; });
    AppProcess maker(board_.Get());
    ASSERT_TRUE(maker.Ready());
    ASSERT_EQ(maker("login user " + kFirstPin), Ok());
    ASSERT_EQ(maker("genkey"), Ok());
    ASSERT_EQ(Refusals(), 0u);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  void Arm(const std::string& fault) { cardtest::ArmFault(Tokens(), fault); }
  bool Struck() { return cardtest::FaultsStruck(Tokens()); }
  std::string Tries() { return cardtest::PinTries(Tokens()); }

  // How often the card refused a PIN so far: its answers 63Cx.
  uint32_t Refusals() {
    std::ifstream transcript(Tokens().transcript_path(cardtest::kToken));
    uint32_t count = 0;
    for (std::string line; std::getline(transcript, line);)
      if (line.rfind("< 63 C", 0) == 0) ++count;
    return count;
  }

  qvtest::SharedBoard<Board> board_;
};

// ------------------------------------------------ a change of unknown outcome

struct UncertainChange {
  const char* name;
  bool bSOChanges;      // the SO PIN changes (else the user PIN)
  bool bSOSetsUserPin;  // C_InitPIN by the SO (else C_SetPIN)
  const char* fault;
  bool bCardTakesIt;      // the card holds the new PIN afterwards
  bool bChangersLoginEnds;
};

const UncertainChange kUncertainChanges[] = {
    {"UserPinStatusLost", false, false, "error:status:5@24#1", true, true},
    {"UserPinLostAtSend", false, false, "error:send:5@24#1", false, true},
    {"SOPinStatusLost", true, false, "error:status:5@24#1", true, true},
    {"SOPinLostAtSend", true, false, "error:send:5@24#1", false, true},
    {"UserPinOfTheSOStatusLost", false, true, "error:status:5@F4#1", true, false},
    {"UserPinOfTheSOLostAtSend", false, true, "error:send:5@F4#1", false, false},
    // The card answered 9000 to the change; the PIN-state write after it failed.
    {"UserPinTakenThenItsFlagsNotWritten", false, false, "error:send:5@D6#1", true, false},
};

class UncertainPinChanges : public PinChanges, public ::testing::WithParamInterface<size_t> {};

TEST_P(UncertainPinChanges, EndTheLoginEverywhereWithoutATryAndThePinTheCardHoldsLogsIn) {
  const UncertainChange& row = kUncertainChanges[GetParam()];
  const std::string role = row.bSOChanges ? "so" : "user";
  const std::string oldPin = row.bSOChanges ? kSOPin : kFirstPin;
  const std::string newPin = row.bSOChanges ? "new-so-pin" : "43218765";
  // A call that proves the login in doubt again: a signature for the user,
  // C_InitPIN (with the user PIN as it stands) for the SO.
  const std::string probe = row.bSOChanges ? "initpin " + kFirstPin : "sign";

  AppProcess changer(board_.Get()), peer(board_.Get());
  ASSERT_TRUE(changer.Ready() && peer.Ready());
  const bool bSOCalls = row.bSOChanges || row.bSOSetsUserPin;
  ASSERT_EQ(changer("login " + std::string(bSOCalls ? "so " + kSOPin : "user " + kFirstPin)), Ok());
  ASSERT_EQ(peer("login " + role + " " + oldPin), Ok());
  ASSERT_EQ(peer(probe), Ok()) << "the peer's login works before";
  const std::string triesBefore = Tries();

  Arm(row.fault);
  const std::string answer = changer(row.bSOSetsUserPin ? "initpin " + newPin : "setpin " + oldPin + " " + newPin);
  EXPECT_TRUE(Struck()) << "the fault struck";
  EXPECT_EQ(answer, RvText(CKR_DEVICE_ERROR)) << "the change";

  if (row.bSOSetsUserPin) {
    EXPECT_EQ(changer("state"), "so") << "the SO's login is not in doubt";
  } else if (row.bChangersLoginEnds) {
    EXPECT_NE(changer(probe), Ok()) << "the changer's call that needs the login";
    EXPECT_EQ(changer("state"), "public") << "the changer's login ended";
  } else {
    EXPECT_EQ(changer(probe), Ok()) << "the card took the new PIN: the changer holds it";
    EXPECT_EQ(changer("state"), role);
  }
  EXPECT_NE(peer(probe), Ok()) << "the peer's call that needs the login";
  EXPECT_EQ(peer("state"), "public") << "the peer's login ended";
  EXPECT_EQ(Tries(), triesBefore) << "no try used";
  EXPECT_EQ(Refusals(), 0u) << "no PIN refused";

  const std::string held = row.bCardTakesIt ? newPin : oldPin;
  EXPECT_EQ(peer("login " + role + " " + held), Ok()) << "the PIN the card holds logs in";
  EXPECT_EQ(peer(probe), Ok());
  EXPECT_EQ(Refusals(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UncertainPinChanges, ::testing::Range<size_t>(0, std::size(kUncertainChanges)),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                           return std::string(kUncertainChanges[row.param].name);
                         });

// ------------------------------------------- a change while another signs

class ChangeBesideASigner : public PinChanges, public ::testing::WithParamInterface<int> {};

TEST_P(ChangeBesideASigner, ReachesItBeforeItsNextProofAndItsLoginEndsCleanly) {
  const int signers = GetParam();
  AppProcess signer(board_.Get()), changer(board_.Get());
  ASSERT_TRUE(signer.Ready() && changer.Ready());
  std::string pin = kFirstPin;
  const std::string triesBefore = Tries();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string next = kPins[1 + round % (kPinCount - 1)];
    ASSERT_EQ(signer("login user " + pin), Ok());
    ASSERT_EQ(signer("spin " + std::to_string(signers)), "started");
    ASSERT_EQ(changer("login user " + pin), Ok());
    ASSERT_EQ(changer("setpin " + pin + " " + next), Ok());
    ASSERT_EQ(changer("logout"), Ok());
    pin = next;
    const std::string ends = signer("join");
    std::istringstream codes(ends);
    for (std::string code; codes >> code;) {
      if (code.rfind("reader=", 0) == 0) {
        EXPECT_EQ(code, "reader=" + Ok()) << ends;
      } else {
        const std::string rv = code.substr(code.find('=') + 1);
        EXPECT_TRUE(rv == RvText(CKR_USER_NOT_LOGGED_IN) || rv == RvText(CKR_KEY_HANDLE_INVALID)) << ends;
      }
    }
    EXPECT_EQ(Refusals(), 0u) << "the card refused no PIN";
    EXPECT_EQ(Tries(), triesBefore);
    EXPECT_EQ(signer("state"), "public") << "the signer's login ended";
  }
  EXPECT_EQ(signer("login user " + pin), Ok());
  EXPECT_EQ(signer("sign"), Ok());
}

INSTANTIATE_TEST_SUITE_P(Threads, ChangeBesideASigner, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& threads) {
                           return std::to_string(threads.param) + "Signers";
                         });

// ------------------------------------------------ a login the card ended

// A login that ends because the card will not prove it again leaves the
// process's private objects as C_Logout does, whichever way it ended: another
// process locked the user PIN with wrong PINs (the lock's notice reaches this
// process before its next call), or the card refused the re-proof of the call
// itself. A held handle of a private key then answers as an unknown one:
// CKR_OBJECT_HANDLE_INVALID, or CKR_KEY_HANDLE_INVALID where the function
// names a key; the session sees no private key.
TEST_F(PinChanges, ALoginTheCardEndsLeavesTheHandlesOfItsPrivateObjectsAsALogoutDoes) {
  const struct Row {
    const char* call;
    CK_RV expected;
    bool bProves;  // the call proves the login again at the card
  } rows[] = {
      {"getlabel", CKR_OBJECT_HANDLE_INVALID, false}, {"count", CKR_OK, false},
      {"setlabel", CKR_OBJECT_HANDLE_INVALID, true},  {"decryptinit", CKR_KEY_HANDLE_INVALID, true},
      {"destroy", CKR_OBJECT_HANDLE_INVALID, true},
  };
  CheckAnswers("a login the card ends");
  AppProcess holder(board_.Get()), locker(board_.Get());
  ASSERT_TRUE(holder.Ready() && locker.Ready());
  for (const bool bLockOut : {true, false}) {
    for (const Row& row : rows) {
      if (!bLockOut && !row.bProves) continue;
      SCOPED_TRACE(std::string(row.call) + (bLockOut ? " after another process locked the PIN"
                                                      : " meeting the card's refusal of the re-proof"));
      ASSERT_EQ(holder("login user " + kFirstPin), Ok());
      ASSERT_EQ(holder("held hold"), Ok());
      if (bLockOut) {
        std::string answer;
        for (int attempt = 0; attempt < 20 && answer != RvText(CKR_PIN_LOCKED); ++attempt)
          answer = locker("login user " + kWrongPin);
        ASSERT_EQ(answer, RvText(CKR_PIN_LOCKED));
      } else {
        Arm("reply:20:63C9");
      }
      const std::string answer = holder("held " + std::string(row.call));
      EXPECT_EQ(answer, row.expected == CKR_OK ? "0" : RvText(row.expected));
      if (!bLockOut) {
        EXPECT_TRUE(Struck()) << "the refusal struck";
      }
      EXPECT_EQ(holder("state"), "public");
      EXPECT_EQ(holder("held count"), "0") << "a private key in view";
      EXPECT_EQ(holder("held getlabel"), RvText(CKR_OBJECT_HANDLE_INVALID));
      Tokens().update(cardtest::kToken,
                      [](vtoken::CardImage& image) { image.user_pin.tries_left = image.user_pin.max_tries; });
    }
  }
  ASSERT_EQ(holder("login user " + kFirstPin), Ok());
  EXPECT_EQ(holder("held hold"), Ok()) << "the key is still on the token";
  EXPECT_EQ(holder("sign"), Ok());
}

// ----------------------------------------------------------- the seeded loop

// Two applications sign with two threads each and list, logging in again with
// the PIN on the board whenever their login ends; a third changes the user
// PIN, loses a change's answer at its status or its send, presents a wrong
// PIN of its own, or writes a data object of one or two packets to the
// daemon (destroying the older of two kept first). Beside them another local
// user begins messages to the daemon and never ends them, at random moments:
// first packets announcing up to the largest message, to either slot or the
// slot manager, under its own id or one no process has; and at random steps,
// while the applications stand between calls, under theirs. After every step, with
// the applications paused, the card has refused exactly the wrong PINs the
// applications presented themselves, and every object written reads back.
class PinChangesLoop : public PinChanges, public ::testing::WithParamInterface<int> {
 protected:
  // The daemon's receivers a first packet goes to.
  static constexpr uint32_t kReceivers[] = {kSlot, kSlot + 1, IPC_SLOT_MANAGER_ID};

  void SetPin(uint32_t index) {
    Board& board = board_.Get();
    board.pin = ((board.pin >> 8) + 1) << 8 | index;
  }

  // Waits until every thread of the applications stands between calls.
  bool PauseApplications(uint32_t threads) {
    Board& board = board_.Get();
    board.pause = true;
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    while (board.paused != threads && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(milliseconds(5));
    return board.paused == threads;
  }

  // The other local user's first packets at random moments, from the seed.
  static std::unique_ptr<qvtest::MessageLeaver> StartLeaving(uint32_t seed) {
    return std::make_unique<qvtest::MessageLeaver>([seed](qvtest::MessageLeaver::Writer& writer) {
      std::mt19937 random(seed);
      for (;;) {
        writer.Pause(5 + random() % 60);
        if (writer.Stopping()) return 0;
        const uint32_t client = random() % 3 == 0 ? writer.OwnId() : writer.FreshId(false);
        const uint32_t receiver = kReceivers[random() % std::size(kReceivers)];
        if (!writer.Leave(client, receiver, qvtest::AnnouncedSize(random))) return 1;
      }
    });
  }
};

TEST_P(PinChangesLoop, TheTriesFallOnlyByTheApplicationsOwnWrongPins) {
  const uint32_t seed = qvtest::PrintedSeed("QV_PIN_SEED") + static_cast<uint32_t>(GetParam());
  const char* pSteps = std::getenv("QV_PIN_STEPS");
  const int steps = pSteps != nullptr ? std::atoi(pSteps) : 20;
  CheckAnswers("QV_PIN_SEED=" + std::to_string(seed - static_cast<uint32_t>(GetParam())) + ", shard " +
               std::to_string(GetParam()));
  std::mt19937 random(seed);
  Board& board = board_.Get();
  constexpr int kSignersEach = 2;
  constexpr uint32_t kThreads = 2 * (kSignersEach + 1);
  constexpr size_t kObjectsKept = 2;

  AppProcess first(board), second(board), changer(board);
  ASSERT_TRUE(first.Ready() && second.Ready() && changer.Ready());
  for (AppProcess* app : {&first, &second}) {
    ASSERT_EQ((*app)("login user " + kFirstPin), Ok());
    ASSERT_EQ((*app)("work " + std::to_string(kSignersEach)), "started");
  }
  const std::unique_ptr<qvtest::MessageLeaver> leaver = StartLeaving(seed * 2654435761u);
  ASSERT_TRUE(leaver->AwaitLeft(1)) << "the daemon took no first packet";
  // Writes first packets under the applications' ids: a writer of the
  // test's own.
  qvtest::RawIpcClient planter(0x7F000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFF));
  AppProcess* const live[] = {&first, &second, &changer};
  uint32_t held = 0;  // the index of the PIN the card holds
  uint32_t changerRefusals = 0;
  std::vector<std::pair<std::string, std::string>> written;  // label and size of each object kept
  std::string planted;  // what the last step left under the applications' ids
  for (int step = 0; step < steps; ++step) {
    const uint32_t next = (held + 1 + random() % (kPinCount - 1)) % kPinCount;
    const int kind = static_cast<int>(random() % 12);
    std::string trace = "seed " + std::to_string(seed) + " step " + std::to_string(step) + planted + ": ";
    planted.clear();
    qvtest::AnswerCheck::At("step " + std::to_string(step));
    if (changer("state") == "public") {
      ASSERT_EQ(changer("login user " + kPins[held]), Ok()) << trace;
    }
    if (kind < 4) {
      trace += "change " + kPins[held] + " -> " + kPins[next];
      SetPin(next);
      EXPECT_EQ(changer("setpin " + kPins[held] + " " + kPins[next]), Ok()) << trace;
      held = next;
    } else if (kind < 7) {
      const bool bStatusLost = kind < 6;
      trace += std::string("change with its ") + (bStatusLost ? "status" : "send") + " lost";
      SetPin(next);
      Arm(bStatusLost ? "error:status:5@24#1" : "error:send:5@24#1");
      EXPECT_EQ(changer("setpin " + kPins[held] + " " + kPins[next]), RvText(CKR_DEVICE_ERROR)) << trace;
      EXPECT_TRUE(Struck()) << trace;
      EXPECT_EQ(changer("state"), "public") << trace << ": the changer's login ended";
      if (bStatusLost) held = next;
      SetPin(held);
    } else if (kind < 9) {
      trace += "a wrong PIN of the changer's own";
      EXPECT_EQ(changer("logout"), Ok()) << trace;
      EXPECT_EQ(changer("login user " + kWrongPin), RvText(CKR_PIN_INCORRECT)) << trace;
      ++changerRefusals;
      EXPECT_EQ(changer("login user " + kPins[held]), Ok()) << trace;
    } else if (kind < 11) {
      const std::string label = "w" + std::to_string(step), size = std::to_string(1000 + random() % 4001);
      trace += "an object of " + size + " bytes written";
      if (written.size() == kObjectsKept) {
        EXPECT_EQ(changer("erase " + written.front().first + " " + written.front().second), Ok()) << trace;
        written.erase(written.begin());
      }
      EXPECT_EQ(changer("write " + label + " " + size), Ok()) << trace;
      written.emplace_back(label, size);
    } else {
      trace += "a pause";
      std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(PauseApplications(kThreads)) << trace;
    EXPECT_EQ(Refusals(), changerRefusals + board.appRefusals) << trace << ": the card refused a PIN the module presented";
    EXPECT_NE(Tries().substr(0, 2), "0/") << trace;
    for (const auto& [label, size] : written)
      EXPECT_EQ(changer("check " + label + " " + size), Ok()) << trace << ": " << label;
    // Nothing of the applications' is under way: a first packet in their
    // name begins no message of theirs, and their next one in it starts over.
    for (int count = random() % 3 == 0 ? 1 + static_cast<int>(random() % 3) : 0; count > 0; --count) {
      const size_t app = random() % std::size(live), receiver = random() % std::size(kReceivers);
      const std::vector<uint8_t> packet =
          qvtest::FirstPacketOf(live[app]->ClientId(), kReceivers[receiver], qvtest::AnnouncedSize(random));
      ASSERT_TRUE(planter.SendRaw(packet.data(), packet.size())) << trace;
      planted += std::string(planted.empty() ? " after first packets under" : ",") + " process " +
                 std::to_string(app) + "'s id to receiver " + std::to_string(receiver);
    }
    ASSERT_TRUE(planter.WaitUntilDaemonFifoEmpty()) << trace;
    board.pause = false;
    if (HasFailure()) break;
  }
  for (AppProcess* app : {&first, &second}) {
    EXPECT_EQ((*app)("join"), "none") << "answers outside what a login ending brings";
    if ((*app)("state") == "public") {
      EXPECT_EQ((*app)("login user " + kPins[held]), Ok());
    }
    EXPECT_EQ((*app)("sign"), Ok());
  }
  EXPECT_EQ(Refusals(), changerRefusals + board.appRefusals);
  EXPECT_EQ(leaver->Stop(), 0) << "a first packet did not go in";
  AppProcess fresh(board);
  ASSERT_TRUE(fresh.Ready());
  for (const auto& [label, size] : written)
    EXPECT_EQ(fresh("check " + label + " " + size), Ok()) << "afresh: " << label;
}

INSTANTIATE_TEST_SUITE_P(Shards, PinChangesLoop, ::testing::Range(0, 3));

}  // namespace
