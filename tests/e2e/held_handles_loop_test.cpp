// Three module processes (two logged in as the user, one public) hold sessions
// on both readers and handles to every object they find, while, step after step
// in an order a seed chooses, one of them creates an object (a data object, an
// X.509 certificate, an RSA key pair in a key slot, a triple-DES key), destroys
// one and makes another of its class in its place, or relabels one; one of them
// destroys an object and a card fault cuts the destroy short at one of its
// writes (a signature another began with a private key it destroys finishing
// where the card still holds the key); a token is taken out and put back; or
// the daemon is killed and started again, the tokens' order changed (the first
// token out and back while no daemon runs, both put back the other way round,
// or a token taken out and put back earlier coming after the other in device
// order) or not; another process initialises a token with C_InitToken, whole or
// cut short by a card fault at one of its commands (where the cut left the
// token as it was, every session on it goes on; then whole, so the model knows
// the token again); one of them is stopped while the others destroy objects and
// make others of their kinds in the same files and key slots, its notices
// waiting in its FIFO, lost to a daemon restart, or dropped by the daemon after
// notices filled its FIFO; one token's card holds another process's login
// while every process asks what needs no card of it; or another process tries
// a wrong PIN, a right one, or changes the SO PIN and back. A change may meet one
// token's card slow. All the while another process asks both slots' information
// and the slot list as fast as it can, its questions coming between the packets
// of the others' long requests (a token's initialisation, a generation): each
// must answer CKR_OK within half the reply time-out, but where the daemon was
// killed and started again, or waited for a process that reads nothing,
// meanwhile. After every step each process uses every session and handle it
// holds: a session whose reader's token changed or went answers its first
// search CKR_DEVICE_REMOVED or CKR_SESSION_HANDLE_INVALID and is gone after it,
// any other goes on; a handle reads its own object's label and value (a private
// key signs as its own public half verifies) while that object is on the token
// of its session's reader, else answers that it is gone, and never reads
// another object; a search lists what the test's model puts on the token in the
// reader, in the process and in a fresh one; and each process's token
// information of both readers is what a fresh process reads (its private
// memory as a fresh process logged in reads it). After the last step every object
// reads alike, attribute by attribute, in the processes logged in and in a
// fresh one. Every answer is held against its function's codes. The steps come
// from a seed the test prints (QV_HELD_HANDLES_SEED repeats a run, three shards
// from it; QV_HELD_HANDLES_STEPS sets the steps of each; QV_HELD_HANDLES_TRACE
// prints what each process answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/answer_check.h"
#include "p11/api/tests/object_descriptions.h"
#include "p11/objects/tests/test_key_material.h"
#include "runtime/env_override.h"
#include "tests/e2e/background_slot_queries.h"
#include "tests/e2e/held_objects_fixture.h"
#include "tests/support/byte_builders.h"
#include "tests/support/card_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/deadline.h"
#include "tests/support/fifo_probe.h"
#include "tests/support/printed_seed.h"
#include "tests/support/thread_state.h"

namespace {

using heldtest::Code;
using heldtest::Joined;
using heldtest::ReadAttribute;
using heldtest::HolderProcess;
using heldtest::Words;

// The codes that say a session or a handle is gone.
bool SaysGone(const std::string& code) {
  return code == "CKR_OBJECT_HANDLE_INVALID" || code == "CKR_KEY_HANDLE_INVALID" ||
         code == "CKR_SESSION_HANDLE_INVALID" || code == "CKR_SESSION_CLOSED" || code == "CKR_DEVICE_REMOVED";
}

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// ------------------------------------------------------- the child's side

// A Holder that keeps a session on each reader ("s0", "s1") and a handle to
// every object it finds there. Commands besides the Holder's:
//   at TEXT      the step its answer check names
//   pubkey S H   the public key's modulus and exponent, in hex
//   check        uses every session and handle: each session's search and
//                C_GetSessionInfo, "sN=SEARCH/INFO[/STATE]", a session gone
//                dropped and opened again ("openN=CODE"); then each handle
//                "hN.HANDLE.LABEL.CLASS=HOW:CODE[,label,id,value,signature]"
//                (LABEL what it read when found, HOW "own" through its own
//                session, "new" through the reader's new one when its own
//                went); a handle that answered anything but CKR_OK, or
//                whose session went, is dropped
//   refresh      a search on each session: "rN=CODE:label/class,..." sorted;
//                each object not held yet is held
//   destroy S H  as the Holder's, and the handle is held no longer
//   list         a search on each session held, holding nothing:
//                "rN=CODE:label/class,..." sorted, "rN=no-session" without
//   settle N     C_GetSessionInfo of the reader's session until it answers
//                that the session is gone: "CKR_OK", or "still open"
//                after kWaitDeadline
//   beside N     what needs no card of reader N's token: "slots=CODE:COUNT
//                info0=CODE:present|absent info1=... token=CODE:LABEL
//                rM=..." with the other reader M's token label and search
class LoopHolder : public heldtest::Holder {
 public:
  explicit LoopHolder(bool bUser) : bUser_(bUser) {}

  std::string Do(const std::string& line) override {
    const std::vector<std::string> w = Words(line);
    if (w.empty()) return "empty command";
    if (w[0] == "at") {
      qvtest::AnswerCheck::At(line.substr(3));
      return "CKR_OK";
    }
    if (w[0] == "pubkey" && w.size() == 3) {
      const CK_SESSION_HANDLE hSession = Session(w[1]);
      Bytes modulus, exponent;
      const CK_RV rv = ReadAttribute(hSession, Handle(w[2]), CKA_MODULUS, &modulus);
      if (rv != CKR_OK) return Code(rv);
      return Joined({Code(ReadAttribute(hSession, Handle(w[2]), CKA_PUBLIC_EXPONENT, &exponent)), qvtest::Hex(modulus),
                     qvtest::Hex(exponent)},
                    " ");
    }
    if (w[0] == "destroy" && w.size() == 3) {
      // A handle this process destroyed itself is no longer its object's:
      // the module may give its number to the next object.
      const CK_OBJECT_HANDLE hObject = Handle(w[2]);
      const std::string answer = Holder::Do(line);
      if (answer == "CKR_OK")
        kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                                   [&](const Kept& kept) {
                                     return kept.handle == hObject && SessionName(kept.reader) == w[1];
                                   }),
                    kept_.end());
      return answer;
    }
    if (w[0] == "check") return Check();
    if (w[0] == "refresh") return Refresh();
    if (w[0] == "list") return Joined({List(0), List(1)}, " ");
    if (w[0] == "settle" && w.size() == 2) return Settle(std::stoi(w[1]));
    if (w[0] == "beside" && w.size() == 2) return Beside(std::stoi(w[1]));
    return Holder::Do(line);
  }

 private:
  using Bytes = heldtest::Bytes;

  struct Kept {
    int reader;
    CK_OBJECT_HANDLE handle;
    CK_SESSION_HANDLE session;
    std::string label;  // what it read when found
    std::string objectClass;
  };

  static std::string SessionName(int reader) { return "s" + std::to_string(reader); }

  static std::string ClassName(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
      case CKO_DATA: return "data";
      case CKO_CERTIFICATE: return "cert";
      case CKO_PUBLIC_KEY: return "pub";
      case CKO_PRIVATE_KEY: return "priv";
      case CKO_SECRET_KEY: return "des3";
      default: return "class" + std::to_string(objectClass);
    }
  }

  // Every handle a search of the whole session finds.
  static CK_RV SearchAll(CK_SESSION_HANDLE hSession, std::vector<CK_OBJECT_HANDLE>* pFound) {
    CK_RV rv = C_FindObjectsInit(hSession, nullptr, 0);
    if (rv != CKR_OK) return rv;
    pFound->resize(256);
    CK_ULONG count = 0;
    rv = C_FindObjects(hSession, pFound->data(), pFound->size(), &count);
    const CK_RV final = C_FindObjectsFinal(hSession);
    pFound->resize(rv == CKR_OK ? count : 0);
    return rv != CKR_OK ? rv : final;
  }

  // What the handle answers of its object: "CODE" or
  // "CKR_OK,label,id,value,signature" ("-" for what its class lacks).
  std::string Use(CK_SESSION_HANDLE hSession, const Kept& kept) {
    Bytes label, id, value, signature;
    CK_RV rv = ReadAttribute(hSession, kept.handle, CKA_LABEL, &label);
    if (rv == CKR_OK && kept.objectClass != "data") rv = ReadAttribute(hSession, kept.handle, CKA_ID, &id);
    if (rv == CKR_OK && kept.objectClass != "cert") {
      const bool bKey = kept.objectClass == "pub" || kept.objectClass == "priv";
      rv = ReadAttribute(hSession, kept.handle, bKey ? CKA_MODULUS : CKA_VALUE, &value);
    }
    if (rv == CKR_OK && kept.objectClass == "priv") {
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
      rv = C_SignInit(hSession, &mechanism, kept.handle);
      if (rv == CKR_OK) {
        signature.resize(512);
        CK_ULONG length = signature.size();
        rv = C_Sign(hSession, reinterpret_cast<CK_BYTE*>(const_cast<char*>(heldtest::kSigned.data())),
                    heldtest::kSigned.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
      }
    }
    if (rv != CKR_OK) return Code(rv);
    const auto shown = [](const Bytes& bytes, bool bHex) {
      return bytes.empty() ? std::string("-") : bHex ? qvtest::Hex(bytes) : heldtest::Shown(bytes);
    };
    return Joined({Code(rv), shown(label, false), shown(id, false), shown(value, kept.objectClass != "data"),
                   shown(signature, true)},
                  ",");
  }

  std::string Check() {
    std::vector<std::string> answers;
    for (int reader = 0; reader < 2; ++reader) {
      const std::string name = SessionName(reader);
      const CK_SESSION_HANDLE hSession = Session(name);
      if (hSession != CK_INVALID_HANDLE) {
        std::vector<CK_OBJECT_HANDLE> found;
        const CK_RV search = SearchAll(hSession, &found);
        CK_SESSION_INFO info{};
        const CK_RV rv = C_GetSessionInfo(hSession, &info);
        std::string state = rv != CKR_OK ? "" : info.state == CKS_RW_USER_FUNCTIONS ? "/user" : "/public";
        answers.push_back(name + "=" + Code(search) + "/" + Code(rv) + state);
        if (search == CKR_OK && rv == CKR_OK) continue;
        if (rv == CKR_OK) C_CloseSession(hSession);
        sessions_.erase(name);
      }
      if (Session(name) == CK_INVALID_HANDLE)
        answers.push_back("open" + std::to_string(reader) + "=" + Open(name, reader, bUser_));
    }
    std::vector<Kept> still;
    for (const Kept& kept : kept_) {
      const CK_SESSION_HANDLE hCurrent = Session(SessionName(kept.reader));
      const bool bOwn = hCurrent == kept.session;
      const std::string answer = hCurrent == CK_INVALID_HANDLE ? "no-session" : Use(hCurrent, kept);
      answers.push_back("h" + std::to_string(kept.reader) + "." + std::to_string(kept.handle) + "." + kept.label +
                        "." + kept.objectClass + "=" + (bOwn ? "own:" : "new:") + answer);
      if (bOwn && answer.rfind("CKR_OK,", 0) == 0) still.push_back(kept);
    }
    kept_ = still;
    return Joined(answers, " ");
  }

  // What a search of the whole session finds: each object's handle, and
  // "label/class" as read, or "unreadable:CODE".
  struct Seen {
    CK_OBJECT_HANDLE handle;
    std::string shown;
    std::string label, objectClass;
  };
  static CK_RV SearchAndRead(CK_SESSION_HANDLE hSession, std::vector<Seen>* pSeen) {
    std::vector<CK_OBJECT_HANDLE> found;
    const CK_RV rv = SearchAll(hSession, &found);
    for (const CK_OBJECT_HANDLE hObject : found) {
      Bytes label, objectClass;
      const CK_RV read = ReadAttribute(hSession, hObject, CKA_LABEL, &label);
      const CK_RV readClass = ReadAttribute(hSession, hObject, CKA_CLASS, &objectClass);
      if (read != CKR_OK || readClass != CKR_OK || objectClass.size() != sizeof(CK_OBJECT_CLASS)) {
        pSeen->push_back(Seen{hObject, "unreadable:" + Code(read != CKR_OK ? read : readClass), "", ""});
        continue;
      }
      CK_OBJECT_CLASS value = 0;
      std::copy(objectClass.begin(), objectClass.end(), reinterpret_cast<uint8_t*>(&value));
      const std::string shownLabel = heldtest::Shown(label), shownClass = ClassName(value);
      pSeen->push_back(Seen{hObject, shownLabel + "/" + shownClass, shownLabel, shownClass});
    }
    return rv;
  }
  static std::string Listing(int reader, CK_RV rv, const std::vector<Seen>& seen) {
    std::vector<std::string> listed;
    for (const Seen& object : seen) listed.push_back(object.shown);
    std::sort(listed.begin(), listed.end());
    return "r" + std::to_string(reader) + "=" + Code(rv) + ":" + Joined(listed, ",");
  }

  std::string Refresh() {
    std::vector<std::string> answers;
    for (int reader = 0; reader < 2; ++reader) {
      const CK_SESSION_HANDLE hSession = Session(SessionName(reader));
      std::vector<Seen> seen;
      const CK_RV rv = SearchAndRead(hSession, &seen);
      for (const Seen& object : seen) {
        if (object.label.empty()) continue;
        const bool bHeld = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& other) {
          return other.reader == reader && other.handle == object.handle;
        });
        if (!bHeld) kept_.push_back(Kept{reader, object.handle, hSession, object.label, object.objectClass});
      }
      answers.push_back(Listing(reader, rv, seen));
    }
    return Joined(answers, " ");
  }

  // What a search of the reader's session lists, holding nothing.
  std::string List(int reader) {
    const CK_SESSION_HANDLE hSession = Session(SessionName(reader));
    if (hSession == CK_INVALID_HANDLE) return "r" + std::to_string(reader) + "=no-session";
    std::vector<Seen> seen;
    const CK_RV rv = SearchAndRead(hSession, &seen);
    return Listing(reader, rv, seen);
  }

  std::string Settle(int reader) {
    const CK_SESSION_HANDLE hSession = Session(SessionName(reader));
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
    for (;;) {
      CK_SESSION_INFO info{};
      if (hSession == CK_INVALID_HANDLE || C_GetSessionInfo(hSession, &info) != CKR_OK) return "CKR_OK";
      if (std::chrono::steady_clock::now() > giveUp) return "still open";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Beside(int held) {
    const int other = 1 - held;
    std::vector<std::string> answers;
    CK_ULONG count = 0;
    CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
    answers.push_back("slots=" + Code(rv) + ":" + std::to_string(count));
    for (int reader = 0; reader < 2; ++reader) {
      CK_SLOT_INFO info{};
      rv = C_GetSlotInfo(heldtest::Slot(reader), &info);
      answers.push_back("info" + std::to_string(reader) + "=" + Code(rv) + ":" +
                        ((info.flags & CKF_TOKEN_PRESENT) != 0 ? "present" : "absent"));
    }
    CK_TOKEN_INFO token{};
    rv = C_GetTokenInfo(heldtest::Slot(other), &token);
    std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
    label.erase(label.find_last_not_of(' ') + 1);
    answers.push_back("token=" + Code(rv) + ":" + (rv == CKR_OK ? label : ""));
    answers.push_back(List(other));
    return Joined(answers, " ");
  }

  bool bUser_;
  std::vector<Kept> kept_;
};

// ------------------------------------------------------- the test's model

struct Object {
  std::string kind;  // data, cert, pair (its two halves), des3
  std::string label;
  bool bPrivate = false;  // data objects; a pair's private half and des3 keys are private
  std::string value;      // data: its text; des3: hex
  std::string modulus, exponent;  // a pair's, hex
  std::string token;
  int certificate = 0;  // a certificate's value: its index in TestCertificates
};

// The classes of an object's halves, as the processes name them.
std::vector<std::string> ClassesOf(const Object& object) {
  if (object.kind == "pair") return {"priv", "pub"};
  return {object.kind};
}

bool Visible(const Object& object, const std::string& objectClass, bool bUser) {
  if (bUser) return true;
  return objectClass == "cert" || objectClass == "pub" || (objectClass == "data" && !object.bPrivate);
}

// Three-key triple DES with odd parity in every byte.
std::string TripleDesValue(std::mt19937& random) {
  std::vector<uint8_t> key(24);
  for (uint8_t& b : key) {
    b = static_cast<uint8_t>(random() & 0xFE);
    b |= static_cast<uint8_t>(__builtin_popcount(b) % 2 == 0);
  }
  return qvtest::Hex(key);
}

struct Application {
  std::string name;
  bool bUser;
  std::unique_ptr<HolderProcess> process;
  int openedAt[2] = {0, 0};  // the epoch of each reader when its session opened
};

class HeldHandlesLoop : public heldtest::TwoTokens, public ::testing::WithParamInterface<int> {
 protected:
  // The questions of the slots end, and what they met is told, and the
  // applications end before the answers of the run are reported.
  void TearDown() override {
    if (questions_ != nullptr) {
      const qvtest::BackgroundSlotQueries::Outcome asked = questions_->Stop();
      std::printf("%llu questions of the slots, the longest %lld ms, %llu while the daemon restarted\n",
                  static_cast<unsigned long long>(asked.calls), static_cast<long long>(asked.longest.count()),
                  static_cast<unsigned long long>(asked.unjudged));
      for (const std::string& fault : asked.faults) ADD_FAILURE() << run_ << ", the slot questions: " << fault;
    }
    apps_.clear();
    TwoTokens::TearDown();
  }

  static constexpr size_t kMostObjects = 7;  // objects (a pair counts twice) on one token
  static constexpr int kNoticesThatFill = 3000;  // a module process's FIFO many times over
  static constexpr int kMostPairs = 3;       // pairs on one token: key slots

  // One of the two tokens, chosen.
  std::string AnyToken() { return random_() % 2 == 0 ? "t1" : "t2"; }

  // The reader of the token; -1 when out.
  int ReaderOf(const std::string& token) const {
    for (int reader = 0; reader < 2; ++reader)
      if (inReader_[reader] == token) return reader;
    return -1;
  }

  size_t Count(const std::string& token, const std::string& kind = "") const {
    size_t count = 0;
    for (const auto& [id, object] : live_)
      if (object.token == token && (kind.empty() || object.kind == kind))
        count += kind.empty() ? ClassesOf(object).size() : 1;
    return count;
  }

  // A new object of the kind made by the application on the token, put in
  // the model (a certificate of any value but `otherThan`'s); a failure goes
  // to the step's faults.
  void Make(Application& app, const std::string& kind, const std::string& token, bool bPrivate,
            const Object* otherThan = nullptr) {
    const int id = nextId_++;
    const int reader = ReaderOf(token);
    const std::string session = "s" + std::to_string(reader);
    Object object;
    object.kind = kind;
    object.label = "o" + std::to_string(id);
    object.token = token;
    object.bPrivate = bPrivate;
    std::string answer;
    if (kind == "data") {
      object.value = "v" + std::to_string(id);
      answer = (*app.process)("create " + session + " data " + object.label + " " + object.value +
                              (bPrivate ? " private" : ""));
    } else if (kind == "cert") {
      std::vector<int> values;
      for (int value = 0; value < static_cast<int>(heldtest::TestCertificates().size()); ++value)
        if (otherThan == nullptr || value != otherThan->certificate) values.push_back(value);
      object.certificate = values[random_() % values.size()];
      answer = (*app.process)("create " + session + " cert " + object.label + " " + std::to_string(object.certificate));
    } else if (kind == "des3") {
      object.value = TripleDesValue(random_);
      answer = (*app.process)("create " + session + " des3 " + object.label + " " + object.value);
    } else {
      answer = (*app.process)("generate " + session + " " + object.label);
      if (answer == "CKR_OK") {
        const std::vector<std::string> key = Words((*app.process)("pubkey " + session + " " + object.label + ".pub"));
        if (key.size() == 3 && key[0] == "CKR_OK") {
          object.modulus = key[1];
          object.exponent = key[2];
        } else {
          faults_.push_back("the new pair's public key does not read: " + Joined(key, " "));
        }
      }
    }
    if (answer != "CKR_OK") {
      faults_.push_back(app.name + " could not make " + kind + " " + object.label + ": " + answer);
      return;
    }
    idOfLabel_[object.label] = id;
    live_[id] = object;
  }

  // An application that sees the object (any, for public objects), chosen;
  // never one that is stopped.
  Application& SeerOf(const Object& object) {
    std::vector<Application*> seers;
    for (Application& app : apps_)
      if ((app.bUser || !object.bPrivate) && &app != stopped_) seers.push_back(&app);
    if (object.kind == "pair" || object.kind == "des3") {
      seers.erase(std::remove_if(seers.begin(), seers.end(), [](Application* app) { return !app->bUser; }),
                  seers.end());
    }
    return *seers[random_() % seers.size()];
  }

  // Each half of the object found by the application under "x" (and "y").
  bool FindHalves(Application& app, const Object& object, const std::string& session) {
    const std::vector<std::string> classes = ClassesOf(object);
    for (size_t half = 0; half < classes.size(); ++half) {
      const std::string answer = (*app.process)("find " + session + (half == 0 ? " x " : " y ") + classes[half] +
                                                " " + object.label);
      if (answer != "CKR_OK " + object.label) {
        faults_.push_back(app.name + " finds " + classes[half] + " " + object.label + ": " + answer);
        return false;
      }
    }
    return true;
  }

  std::string Create() {
    std::vector<std::string> tokens;
    for (const char* token : {"t1", "t2"})
      if (Count(token) + 2 <= kMostObjects) tokens.push_back(token);
    if (tokens.empty()) return Remake();
    const std::string token = tokens[random_() % tokens.size()];
    Application& app = apps_[random_() % apps_.size()];
    std::vector<std::string> kinds = {"data", "cert"};
    if (app.bUser) {
      kinds.push_back("des3");
      if (Count(token, "pair") < kMostPairs) kinds.push_back("pair");
    }
    const std::string kind = kinds[random_() % kinds.size()];
    const bool bPrivate = app.bUser && kind == "data" && random_() % 2 == 0;
    Make(app, kind, token, bPrivate || kind == "des3");
    return app.name + " creates " + kind + " o" + std::to_string(nextId_ - 1) + " on " + token;
  }

  // An object other than the tokens' markers, chosen.
  const std::pair<const int, Object>* Chosen() {
    std::vector<const std::pair<const int, Object>*> candidates;
    for (const auto& entry : live_)
      if (entry.first >= kFirstFreeId) candidates.push_back(&entry);
    return candidates.empty() ? nullptr : candidates[random_() % candidates.size()];
  }

  std::string Remake() {
    const auto* chosen = Chosen();
    return chosen == nullptr ? Create() : RemakeObject(chosen->first);
  }

  // The object destroyed by an application that sees it, which makes another
  // of its kind on its token in its place: in its files, or its key slot
  // (a certificate of another value).
  std::string RemakeObject(int id) {
    const Object object = live_.at(id);
    Application& app = SeerOf(object);
    const std::string session = "s" + std::to_string(ReaderOf(object.token));
    const std::string step = app.name + " destroys " + object.kind + " " + object.label + " on " + object.token +
                             " and makes o" + std::to_string(nextId_);
    if (!FindHalves(app, object, session)) return step;
    for (const char* half : {"x", "y"}) {
      if (half[0] == 'y' && object.kind != "pair") break;
      const std::string answer = (*app.process)("destroy " + session + " " + half);
      if (answer != "CKR_OK") faults_.push_back(app.name + " destroys " + object.label + ": " + answer);
    }
    live_.erase(id);
    Make(app, object.kind, object.token, object.bPrivate, &object);
    return step;
  }

  std::string Relabel() {
    const auto* chosen = Chosen();
    if (chosen == nullptr) return Create();
    const int id = chosen->first;
    Object& object = live_[id];
    Application& app = SeerOf(object);
    const std::string session = "s" + std::to_string(ReaderOf(object.token));
    const std::string label = "o" + std::to_string(id) + "r" + std::to_string(nextId_++);
    const std::string step = app.name + " relabels " + object.label + " " + label;
    if (!FindHalves(app, object, session)) return step;
    for (const char* half : {"x", "y"}) {
      if (half[0] == 'y' && object.kind != "pair") break;
      const std::string answer = (*app.process)("set " + session + " " + half + " " + label);
      if (answer != "CKR_OK") faults_.push_back(app.name + " relabels " + object.label + ": " + answer);
    }
    object.label = label;
    idOfLabel_[label] = id;
    return step;
  }

  // An application's destroy cut short by a card fault at one of its writes
  // (its transfer failing at the send, its answer lost, or the card answering
  // 6F00 in its place): the first, second or third UPDATE BINARY, or the
  // write of a random secret over a pair's private half. While a private
  // half is destroyed, another application logged in has a signature begun
  // with its own handle of it. A fresh process's listing tells whether the
  // object went: the destroy answers CKR_DEVICE_ERROR, or CKR_OK where it
  // went (the fault struck after the change, or never). The begun signature
  // verifies where the key is still there and fails where it went. An object
  // still there stays in the model, so every handle to it must go on; a pair
  // whose private half went loses its public half too, whole.
  std::string DestroyCutShort() {
    const auto* chosen = Chosen();
    if (chosen == nullptr) return Create();
    const int id = chosen->first;
    const Object object = chosen->second;
    Application& app = SeerOf(object);
    const int reader = ReaderOf(object.token);
    const std::string session = "s" + std::to_string(reader);
    const bool bKeyWrite = object.kind == "pair" && random_() % 3 == 0;
    const std::string ins = bKeyWrite ? "F4" : "D6";
    const std::string write = bKeyWrite ? "1" : std::to_string(1 + random_() % 3);
    const uint32_t way = random_() % 3;
    const std::string fault = (way == 0 ? "error:send:5" : way == 1 ? "error:status:5" : "reply:" + ins + ":6F00") +
                              "@" + ins + "#" + write;
    std::string step = app.name + " destroys " + object.kind + " " + object.label + " on " + object.token +
                       ", cut at " + fault;
    if (!FindHalves(app, object, session)) return step;
    Application* signer = nullptr;
    for (Application& other : apps_)
      if (object.kind == "pair" && other.bUser && &other != &app) signer = &other;
    if (signer != nullptr) {
      const std::string find = (*signer->process)("find " + session + " z priv " + object.label);
      const std::string findPublic = (*signer->process)("find " + session + " zp pub " + object.label);
      const std::string init = (*signer->process)("signinit " + session + " z");
      if (find != "CKR_OK " + object.label || findPublic != find || init != "CKR_OK") {
        faults_.push_back(signer->name + " cannot begin a signature with " + object.label + ": " +
                          Joined({find, findPublic, init}, ", "));
        return step;
      }
    }
    Hold(object.token, fault);
    const std::string answer = (*app.process)("destroy " + session + " x");
    const bool bStruck = Tokens().read(object.token).faults.empty();
    LetGo(object.token);
    step += (bStruck ? ": " : ", which never struck: ") + answer;

    HolderProcess fresh([] { return std::make_unique<LoopHolder>(true); });
    fresh("check");
    const std::vector<std::string> listed = Words(fresh("list"));
    const std::string prefix = "r" + std::to_string(reader) + "=CKR_OK:";
    if (listed.size() != 2 || listed[reader].rfind(prefix, 0) != 0) {
      faults_.push_back("a fresh process lists " + Joined(listed, " ") + " after the cut destroy");
      return step;
    }
    const std::vector<std::string> objects = Split(listed[reader].substr(prefix.size()), ',');
    const bool bThere =
        std::find(objects.begin(), objects.end(), object.label + "/" + ClassesOf(object)[0]) != objects.end();
    if (answer != "CKR_DEVICE_ERROR" && (answer != "CKR_OK" || bThere))
      faults_.push_back("the destroy answers " + answer + ", and the object is " + (bThere ? "there" : "gone"));
    if (signer != nullptr) {
      const std::string signature = (*signer->process)("sign " + session + " zp");
      const std::string expected = bThere ? "CKR_OK verifies" : "CKR_FUNCTION_FAILED";
      if (signature != expected)
        faults_.push_back(signer->name + "'s signature begun with " + object.label + " before the destroy answers " +
                          signature + ", the key " + (bThere ? "there" : "gone"));
    }
    if (bThere) return step + ", still there";
    if (object.kind == "pair") {
      const std::string rest = (*app.process)("destroy " + session + " y");
      if (rest != "CKR_OK") faults_.push_back(app.name + " destroys the public half of " + object.label + ": " + rest);
    }
    live_.erase(id);
    return step + ", gone";
  }

  // How a stopped application misses the notices of the others' changes.
  enum class Missed {
    kNone,            // they wait in its FIFO
    kDaemonRestarts,  // a restarted daemon never knew it when they were relayed
    kFifoFills,       // notices filled its FIFO first, until the daemon gave up waiting for it
  };

  // An application stopped (SIGSTOP) while the others destroy objects and
  // make others of their kinds in their files and key slots (a certificate
  // of another value), after a daemon kill and restart (the tokens moved or
  // not) or notices enough to fill its FIFO, or with nothing else. Data
  // objects are left out: nothing of a data object is unchangeable but its
  // class, so a process that missed the remaking of one may take the new one
  // for the old one changed (a gap the module knows). Once it runs again
  // and has read what its FIFO holds, its handles answer for their own
  // objects or that they are gone.
  std::string StoppedAcrossRemakes(Missed missed) {
    Application& app = apps_[random_() % apps_.size()];
    std::string step = app.name + " stopped";
    if (!app.process->Pause()) {
      faults_.push_back(app.name + " does not stop");
      return step;
    }
    stopped_ = &app;
    if (missed == Missed::kDaemonRestarts) {
      step += ", " + KillAndRestart(static_cast<int>(random_() % 3));
      // The others find their sessions on a token that moved gone, and open
      // new ones.
      CheckApplications();
    } else if (missed == Missed::kFifoFills) {
      char mark[64];
      std::snprintf(mark, sizeof mark, "Client %08X does not read its FIFO", static_cast<unsigned>(app.process->Pid()));
      const size_t marksBefore = Occurrences(stack_.Daemon().Output(), mark);
      // The daemon's wait for the stopped process holds up the slot
      // manager's other requests once.
      questions_->Unsettle();
      if (const std::string failed = heldtest::RelayLabelNotices(heldtest::Slot(0), kNoticesThatFill); !failed.empty())
        faults_.push_back("the notices were not all relayed: " + failed);
      questions_->Settle();
      if (Occurrences(stack_.Daemon().Output(), mark) == marksBefore)
        faults_.push_back("the daemon never gave up waiting for " + app.name);
      step += ", its FIFO filled";
    }
    std::vector<int> remade;
    for (const auto& [id, object] : live_)
      if (id >= kFirstFreeId && object.kind != "data") remade.push_back(id);
    std::shuffle(remade.begin(), remade.end(), random_);
    remade.resize(std::min<size_t>(remade.size(), 1 + random_() % 3));
    for (const int id : remade) step += "; " + RemakeObject(id);
    if (remade.empty()) step += ", nothing to remake";
    app.process->Resume();
    stopped_ = nullptr;
    const std::string fifo =
        our_test_namespace::IpcDirectory() + "/" + IpcClientFifoName(static_cast<uint32_t>(app.process->Pid()));
    if (!qvtest::WaitUntil([&] { return qvtest::UnreadBytes(fifo) == 0; }, qvtest::kWorkDeadline))
      faults_.push_back(app.name + " does not read its FIFO once it runs again");
    // A call begun before its notification thread saw the old daemon go
    // would be sent to that daemon and answer CKR_DEVICE_ERROR; then the
    // slot list, as the others had it after the restart.
    if (!qvtest::WaitUntil([&] { return heldtest::JoinedServingDaemon(app.process->Pid()); }))
      faults_.push_back(app.name + " never joined the daemon that serves now");
    for (int reader = 0; missed == Missed::kDaemonRestarts && reader < 2; ++reader) {
      const std::string answer = (*app.process)("rejoin " + std::to_string(reader));
      if (answer != "CKR_OK") faults_.push_back(app.name + ": rejoin " + std::to_string(reader) + ": " + answer);
    }
    return step + "; " + app.name + " runs again";
  }

  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  std::string PullAndPutBackOne() {
    const std::string token = AnyToken();
    const int reader = ReaderOf(token);
    // Each application sees the token go, and come back, in its slot list.
    const std::string which = std::to_string(reader);
    PullAndPutBack(token, reader, [&] { Everyone("absent " + which); });
    Everyone("rejoin " + which);
    ++epoch_[reader];
    rank_[token] = nextRank_++;
    return token + " out of reader " + std::to_string(reader) + " and back";
  }

  // `how`: 0 no token moves, 1 the first reader's token out and back, 2
  // both out and the second reader's back first.
  std::string KillAndRestart(int how) {
    questions_->Unsettle();
    Kill();
    std::string step = "the daemon killed";
    std::vector<std::string> pulled, putBack;
    vtoken::TokenDirectory tokens = Tokens();
    if (how == 1) {
      pulled = putBack = {inReader_[0]};
      step += ", " + inReader_[0] + " out and back";
    } else if (how == 2) {
      // The second reader's token back first: the other comes after it.
      pulled = {inReader_[0], inReader_[1]};
      putBack = {inReader_[1], inReader_[0]};
      step += ", both out, " + inReader_[1] + " back first";
    }
    for (const std::string& token : pulled) tokens.remove(token);
    for (const std::string& token : putBack) {
      tokens.insert(token);
      rank_[token] = nextRank_++;
    }
    Restart(true, true);
    // The next daemon gives out the readers in device order.
    std::vector<std::string> order = {"t1", "t2"};
    std::sort(order.begin(), order.end(),
              [&](const std::string& a, const std::string& b) { return rank_[a] < rank_[b]; });
    for (int reader = 0; reader < 2; ++reader) {
      const bool bPulled = std::find(pulled.begin(), pulled.end(), inReader_[reader]) != pulled.end();
      if (order[reader] != inReader_[reader] || bPulled) ++epoch_[reader];
      inReader_[reader] = order[reader];
    }
    for (int reader = 0; reader < 2; ++reader) Everyone("rejoin " + std::to_string(reader));
    questions_->Settle();
    return step + ", restarted: " + inReader_[0] + " in reader 0, " + inReader_[1] + " in reader 1";
  }

  // Another process's C_InitToken of a token, cut short by a card fault at
  // one of its commands (the k-th of an INS, its transfer failing at the
  // send or its answer lost, or the card answering 6F00 in its place), or
  // whole where the fault never strikes. Once the fault has cleared, each
  // application lists on both readers what a fresh process lists, logged in
  // where the application is, or finds its session on that token gone; where
  // the cut left the token as it was (a fresh process lists what the model
  // puts on it), every session and handle on it goes on. A whole C_InitToken
  // then gives the token a state the model knows: its marker alone, every
  // session on it ended.
  // The first one counts the commands of each INS a whole C_InitToken
  // sends; each later one is cut at one of them, every command as likely,
  // or left whole one time in nine; or, one time in three, cut at its first
  // write, which leaves the token as it was where the card never ran it.
  std::string InitialiseAnew() {
    const std::string token = AnyToken();
    const int reader = ReaderOf(token);
    HolderProcess initiator;
    if (initiator.Started() != "ready") {
      faults_.push_back("the initialising process did not start: " + initiator.Started());
      return "no initialisation";
    }
    const std::string initialise = "inittoken " + std::to_string(reader) + " " + kSOPin + " " + token;
    const bool bCounting = initCommands_.empty();
    uint32_t total = 0;
    for (const auto& [ins, count] : initCommands_) total += count;
    uint32_t pick = total == 0 ? 0 : static_cast<uint32_t>(random_() % (total + total / 8 + 1));
    std::string fault;
    if (bCounting) {
      for (const uint8_t ins : qvtest::kEveryIns) Hold(token, "busy:0@" + qvtest::InsText(ins) + "#" + std::to_string(qvtest::kCountingTrigger));
    } else {
      const auto cut = [&](const std::string& ins, uint32_t k) {
        const uint32_t way = random_() % 3;
        fault = (way == 0 ? "error:send:5@" : way == 1 ? "error:status:5@" : "reply:" + ins + ":6F00@") + ins + "#" +
                std::to_string(k);
        Hold(token, fault);
      };
      if (random_() % 3 == 0) {
        cut("D6", 1);
      } else {
        for (const auto& [ins, count] : initCommands_) {
          if (pick < count) {
            cut(ins, pick + 1);
            break;
          }
          pick -= count;
        }
      }
    }
    const std::string answer = initiator(initialise);
    const std::vector<vtoken::Fault> left = Tokens().read(token).faults;
    const bool bCut = !fault.empty() && left.empty();
    for (const vtoken::Fault& counter : left)
      if (bCounting && counter.trigger_writes < qvtest::kCountingTrigger)
        initCommands_.emplace_back(qvtest::InsText(static_cast<uint8_t>(counter.trigger_ins)), qvtest::kCountingTrigger - counter.trigger_writes);
    LetGo(token);
    std::string step = "another process initialises " + token + (bCut ? ", cut at " + fault : "") + ": " + answer;
    if (bCut) {
      const std::string fresh = ListAsFreshProcessesDo(reader);
      // A fault the initialisation took in its stride left it whole: the
      // token holds nothing.
      const std::string empty = "r" + std::to_string(reader) + "=CKR_OK:";
      const std::vector<std::string> listed = Words(fresh);
      if (answer == "CKR_OK" && (listed.size() != 2 || listed[reader] != empty))
        faults_.push_back("C_InitToken answers CKR_OK through the fault, and a fresh process lists " + fresh);
      if (listed.size() == 2 && listed[reader] == ModelListing(reader, true)) {
        step += ", the token as it was";
        CheckApplications();
      }
      const std::string whole = initiator(initialise);
      step += ", then whole: " + whole;
      if (whole != "CKR_OK") {
        faults_.push_back("a whole C_InitToken after the cut answers " + whole);
        return step;
      }
    } else if (answer != "CKR_OK") {
      faults_.push_back("C_InitToken met no fault and answers " + answer);
      return step;
    }
    for (Application& app : apps_) {
      const std::string settled = (*app.process)("settle " + std::to_string(reader));
      if (settled != "CKR_OK") faults_.push_back(app.name + "'s session on the initialised token: " + settled);
    }
    ++epoch_[reader];
    for (auto object = live_.begin(); object != live_.end();)
      object = object->second.token == token ? live_.erase(object) : std::next(object);
    const std::string marker = "mark-" + token, session = "m" + std::to_string(reader);
    live_[idOfLabel_[marker]] = Object{"data", marker, false, marker + "-value", "", "", token};
    if (initiator("open " + session + " " + std::to_string(reader)) != "CKR_OK" ||
        initiator("create " + session + " data " + marker + " " + marker + "-value") != "CKR_OK")
      faults_.push_back("the marker cannot be made again on " + token);
    return step;
  }

  // Another process tries PINs on a token or changes one: a wrong user PIN,
  // a wrong one then the right one, a wrong SO PIN then the right one, or
  // the SO PIN changed and changed back. The user's tries the others' next
  // proof restores, and the SO's the right PIN; no login of the
  // applications ends.
  std::string TriesAndChangesOfPins() {
    const std::string token = AnyToken();
    const std::string reader = std::to_string(ReaderOf(token));
    HolderProcess other;
    if (other.Started() != "ready") {
      faults_.push_back("the process that tries PINs did not start: " + other.Started());
      return "no PIN tried";
    }
    const std::string wrong = "00000000", otherSOPin = "so-secret-2";
    std::vector<std::pair<std::string, std::string>> commands = {{"open p " + reader, "CKR_OK"}};
    std::string what;
    switch (random_() % 4) {
      case 0:
        what = "a wrong user PIN";
        commands.push_back({"login p user " + wrong, "CKR_PIN_INCORRECT"});
        break;
      case 1:
        what = "a wrong user PIN, then the right one";
        commands.push_back({"login p user " + wrong, "CKR_PIN_INCORRECT"});
        commands.push_back({"login p user " + heldtest::kPin, "CKR_OK"});
        break;
      case 2:
        what = "a wrong SO PIN, then the right one";
        commands.push_back({"login p so " + wrong, "CKR_PIN_INCORRECT"});
        commands.push_back({"login p so " + kSOPin, "CKR_OK"});
        break;
      default:
        what = "the SO PIN changed and changed back";
        commands.push_back({"login p so " + kSOPin, "CKR_OK"});
        commands.push_back({"setpin p " + kSOPin + " " + otherSOPin, "CKR_OK"});
        commands.push_back({"setpin p " + otherSOPin + " " + kSOPin, "CKR_OK"});
        break;
    }
    for (const auto& [command, expected] : commands) {
      const std::string answer = other(command);
      if (answer != expected) faults_.push_back("PINs on " + token + ": " + command + ": " + answer);
    }
    return "another process on " + token + ": " + what;
  }

  // Each application reads both readers' token information, which it holds
  // until the next step's change: the next CompareTokenInformation tells
  // whether it took in what changed.
  void ReadTokenInformation() {
    for (Application& app : apps_) {
      if (&app == stopped_) continue;
      for (const char* command : {"tokeninfo 0", "tokeninfo 1"}) {
        const std::string answer = (*app.process)(command);
        if (answer.rfind("CKR_OK ", 0) != 0) faults_.push_back(app.name + ": " + command + ": " + answer);
      }
    }
  }

  // Each application's token information of both readers beside a fresh
  // process's: its label, flags and public memory as one not logged in
  // reads them (a fresh login would prove the user PIN, which changes the
  // PIN's state), its private memory as one logged in reads it where the
  // application is logged in.
  void CompareTokenInformation() {
    std::vector<std::pair<const Application*, std::string>> answers;
    for (Application& app : apps_) {
      if (&app == stopped_) continue;
      for (int reader = 0; reader < 2; ++reader) {
        // The first call after another token came into the reader, or the
        // same one back, may find the token the process held gone.
        const std::string command = "tokeninfo " + std::to_string(reader);
        std::string answer = (*app.process)(command);
        if (answer == "CKR_DEVICE_REMOVED") answer = (*app.process)(command);
        answers.push_back({&app, answer});
      }
    }
    std::string fresh[2], freshUser[2];
    {
      HolderProcess visitor;
      for (int reader = 0; reader < 2; ++reader) fresh[reader] = visitor("tokeninfo " + std::to_string(reader));
    }
    {
      HolderProcess user;
      for (int reader = 0; reader < 2; ++reader) {
        const std::string opened = user("open f" + std::to_string(reader) + " " + std::to_string(reader) + " user");
        freshUser[reader] = opened == "CKR_OK" ? user("tokeninfo " + std::to_string(reader)) : opened;
      }
    }
    const auto privateFigures = [](const std::string& answer) {
      const size_t at = answer.find(" private=");
      return at == std::string::npos ? std::string() : answer.substr(at + 1, answer.find(' ', at + 1) - at - 1);
    };
    const auto allButPrivate = [&](const std::string& answer) {
      const std::string figures = privateFigures(answer);
      const size_t at = figures.empty() ? std::string::npos : answer.find(figures);
      return at == std::string::npos ? answer : answer.substr(0, at) + answer.substr(at + figures.size());
    };
    for (size_t i = 0; i < answers.size(); ++i) {
      const Application& app = *answers[i].first;
      const int reader = static_cast<int>(i % 2);
      const std::string& answer = answers[i].second;
      if (allButPrivate(answer) != allButPrivate(fresh[reader]))
        faults_.push_back(app.name + "'s token information of reader " + std::to_string(reader) + ": " + answer +
                          ", a fresh process's " + fresh[reader]);
      if (!app.bUser) continue;
      // A login the step ended (its token initialised, pulled) shows no
      // private memory until the application logs in again.
      const bool bLoggedIn = (*app.process)("info s" + std::to_string(reader)) == "CKR_OK user";
      if (privateFigures(answer) != privateFigures(bLoggedIn ? freshUser[reader] : fresh[reader]))
        faults_.push_back(app.name + "'s private memory of reader " + std::to_string(reader) + ", " +
                          (bLoggedIn ? "logged in" : "its login ended") + ": " + answer + ", a fresh process's " +
                          (bLoggedIn ? freshUser[reader] : fresh[reader]));
    }
  }

  // Each application's listing of both readers, beside a fresh process's
  // logged in as it is; on the reader whose token was initialised its
  // session may be gone. A session whose end is on its way (the notice read,
  // its handling not yet run) lists what the token holds as the module reads
  // it, which is nothing where the fresh process cannot open a session.
  // Answers the fresh process's listing logged in.
  std::string ListAsFreshProcessesDo(int reader) {
    std::string fresh[2];
    for (const bool bUser : {false, true}) {
      HolderProcess process([bUser] { return std::make_unique<LoopHolder>(bUser); });
      process("check");
      fresh[bUser] = process("list");
    }
    const std::string initialised = "r" + std::to_string(reader) + "=";
    for (Application& app : apps_) {
      const std::string listed = (*app.process)("list");
      const std::vector<std::string> own = Words(listed), theirs = Words(fresh[app.bUser]);
      bool bAlike = own.size() == theirs.size();
      for (size_t i = 0; bAlike && i < own.size(); ++i) {
        if (own[i] == theirs[i]) continue;
        const std::string code = own[i].substr(3, own[i].find(':') - 3);
        bAlike = own[i].rfind(initialised, 0) == 0 &&
                 (SaysGone(code) || (theirs[i] == initialised + "no-session" && own[i] == initialised + "CKR_OK:"));
      }
      if (!bAlike)
        faults_.push_back(app.name + " lists " + listed + ", a fresh process " + fresh[app.bUser]);
    }
    return fresh[true];
  }

  // While another process's login is held by one token's card, what needs
  // no card of it answers: a new process's C_Initialize, and in it and in
  // each application the slot list, both slots' information, the other
  // token's information and a search on it. The card still holding when the
  // answers came shows that none of them waited for it.
  std::string HoldOneCard() {
    const std::string token = AnyToken();
    const int held = ReaderOf(token), other = 1 - held;
    const std::string step = token + "'s card holds another process's login";
    Hold(token, "busy:hold@20#1");
    qvtest::ChildProcess loggingIn([held] {
      heldtest::Holder holder;
      const bool bIn = C_Initialize(nullptr) == CKR_OK && holder.Do("open g " + std::to_string(held) + " user") == "CKR_OK";
      return C_Finalize(nullptr) == CKR_OK && bIn ? 0 : 1;
    });
    if (!qvtest::WaitUntil([&] { return CardHolds(token); }, qvtest::kWorkDeadline)) {
      faults_.push_back("the login never reached " + token + "'s card");
    } else {
      const auto expected = [&](bool bUser) {
        return "slots=CKR_OK:2 info0=CKR_OK:present info1=CKR_OK:present token=CKR_OK:" + inReader_[other] + " " +
               ModelListing(other, bUser);
      };
      HolderProcess newcomer([] { return std::make_unique<LoopHolder>(true); });
      const std::string session = "s" + std::to_string(other);
      if (newcomer.Started() != "ready" || newcomer("open " + session + " " + std::to_string(other) + " user") != "CKR_OK") {
        faults_.push_back("a new process does not start beside the held card: " + newcomer.Started());
      } else if (const std::string answer = newcomer("beside " + std::to_string(held)); answer != expected(true)) {
        faults_.push_back("a new process answers " + answer + ", the model " + expected(true));
      }
      for (Application& app : apps_) {
        const std::string answer = (*app.process)("beside " + std::to_string(held));
        if (answer != expected(app.bUser))
          faults_.push_back(app.name + " answers " + answer + ", the model " + expected(app.bUser));
      }
      if (!CardHolds(token)) faults_.push_back(token + "'s card let go before the answers came");
    }
    LetGo(token);
    if (loggingIn.Wait() != 0) faults_.push_back("the held login did not answer CKR_OK once the card let go");
    return step;
  }

  // A command every application answers CKR_OK, but one that is stopped.
  void Everyone(const std::string& command) {
    for (Application& app : apps_) {
      if (&app == stopped_) continue;
      const std::string answer = (*app.process)(command);
      if (answer != "CKR_OK") faults_.push_back(app.name + ": " + command + ": " + answer);
    }
  }

  // One handle's answer in "check", judged.
  void JudgeHandle(const Application& app, const std::string& entry) {
    const size_t equals = entry.find('=');
    const std::vector<std::string> where = Split(entry.substr(1, equals - 1), '.');
    const std::string answer = entry.substr(equals + 1);
    const std::string how = answer.substr(0, 3);
    const std::vector<std::string> fields = Split(answer.substr(4), ',');
    const auto fault = [&](const std::string& what) {
      faults_.push_back(app.name + "'s handle " + where[1] + " to " + where[2] + " (" + where[3] + ", reader " +
                        where[0] + ") " + what + ": " + answer);
    };
    if (where.size() != 4 || fields.empty()) return fault("answers nothing the test reads");
    const int reader = std::stoi(where[0]);
    const auto known = idOfLabel_.find(where[2]);
    if (known == idOfLabel_.end()) return fault("was found for an object the test never made");
    const auto alive = live_.find(known->second);
    const bool bHere = alive != live_.end() && alive->second.token == inReader_[reader];
    const std::string& code = fields[0];
    if (code != "CKR_OK") {
      if (!SaysGone(code)) return fault("answers neither its object nor that it is gone");
      // Its object on its token in its reader and its session kept: it stays.
      if (bHere && how == "own") fault("answers gone while its object is there");
      return;
    }
    if (alive == live_.end())
      return fault("reads " + (fields.size() > 1 ? fields[1] : "?") + " though its object was destroyed");
    const Object& object = alive->second;
    const std::string id = where[3] == "data" ? "-" : "o" + std::to_string(known->second);
    std::string value = "-";
    if (where[3] == "data" || where[3] == "des3") value = object.value;
    if (where[3] == "pub" || where[3] == "priv") value = object.modulus;
    if (fields.size() != 5 || fields[1] != object.label || fields[2] != id || fields[3] != value)
      return fault("reads another object than " + object.label);
    if (!bHere) return fault("answers for its object though its reader holds another token");
    if (where[3] == "priv" &&
        !keytest::OracleVerifyPkcs1(keytest::FromHex(object.modulus.c_str()), keytest::FromHex(object.exponent.c_str()),
                                    keytest::FromHex(fields[4].c_str()),
                                    heldtest::Bytes(heldtest::kSigned.begin(), heldtest::kSigned.end())))
      fault("signs with another key than " + object.label + "'s");
  }

  // Each application's sessions and handles used, and judged; but those of
  // one that is stopped.
  void CheckApplications() {
    for (Application& app : apps_) {
      if (&app == stopped_) continue;
      const std::string all = (*app.process)("check");
      if (std::getenv("QV_HELD_HANDLES_TRACE") != nullptr) std::printf("%s check: %s\n", app.name.c_str(), all.c_str());
      const std::vector<std::string> answers = Words(all);
      for (const std::string& entry : answers) {
        const size_t equals = entry.find('=');
        const std::string key = entry.substr(0, equals), answer = entry.substr(equals + 1);
        if (key.rfind("open", 0) == 0) {
          if (answer != "CKR_OK") faults_.push_back(app.name + " cannot open a session: " + entry);
          app.openedAt[key[4] - '0'] = epoch_[key[4] - '0'];
        } else if (key[0] == 's' && key.size() == 2) {
          const int reader = key[1] - '0';
          const bool bKept = app.openedAt[reader] == epoch_[reader];
          const std::string state = app.bUser ? "/user" : "/public";
          if (bKept && answer != "CKR_OK/CKR_OK" + state) {
            faults_.push_back(app.name + "'s session on reader " + key.substr(1) + " did not go on: " + answer);
          } else if (!bKept) {
            const std::vector<std::string> codes = Split(answer, '/');
            if (codes.size() < 2 || !SaysGone(codes[0]) || codes[1] != "CKR_SESSION_HANDLE_INVALID")
              faults_.push_back(app.name + "'s session on reader " + key.substr(1) +
                                ", whose token went, answers its search and C_GetSessionInfo " + answer);
          }
        } else if (key[0] == 'h') {
          JudgeHandle(app, entry);
        } else {
          faults_.push_back(app.name + " checks " + entry);
        }
      }
    }
  }

  // What the model puts on the reader's token, as "list" and "refresh" show
  // it for a process logged in or not.
  std::string ModelListing(int reader, bool bUser) const {
    std::vector<std::string> listed;
    for (const auto& [id, object] : live_) {
      if (ReaderOf(object.token) != reader) continue;
      for (const std::string& objectClass : ClassesOf(object))
        if (Visible(object, objectClass, bUser)) listed.push_back(object.label + "/" + objectClass);
    }
    std::sort(listed.begin(), listed.end());
    return "r" + std::to_string(reader) + "=CKR_OK:" + Joined(listed, ",");
  }
  std::string ModelListing(bool bUser) const { return ModelListing(0, bUser) + " " + ModelListing(1, bUser); }

  // What each application and a fresh process list, against the model.
  void CheckListings() {
    for (Application& app : apps_) {
      const std::string listed = (*app.process)("refresh");
      if (listed != ModelListing(app.bUser))
        faults_.push_back(app.name + " lists " + listed + ", the model " + ModelListing(app.bUser));
    }
    HolderProcess fresh([] { return std::make_unique<LoopHolder>(true); });
    const std::string opened = fresh("check");
    const std::string listed = fresh("refresh");
    if (opened != "open0=CKR_OK open1=CKR_OK" || listed != ModelListing(true))
      faults_.push_back("a fresh process (" + opened + ") lists " + listed + ", the model " + ModelListing(true));
  }

  // Every object reads alike, each of its attributes, in the applications
  // logged in and in a fresh process.
  void CompareDescriptions() {
    for (int reader = 0; reader < 2; ++reader) {
      const std::string described =
          heldtest::Summary(qvtest::FreshDescriptions(heldtest::Slot(reader), heldtest::kPin));
      for (Application& app : apps_) {
        if (!app.bUser) continue;
        const std::string seen = (*app.process)("describe s" + std::to_string(reader));
        if (seen != described)
          faults_.push_back(app.name + " describes reader " + std::to_string(reader) + " as " + seen +
                            ", a fresh process as " + described);
      }
    }
  }

  static constexpr int kFirstFreeId = 2;  // ids 0 and 1 are the tokens' markers
  // The commands of each INS (in hex) a whole C_InitToken sends.
  std::vector<std::pair<std::string, uint32_t>> initCommands_;
  std::mt19937 random_;
  std::vector<Application> apps_;
  std::map<int, Object> live_;
  std::map<std::string, int> idOfLabel_;  // every label an object had
  int nextId_ = kFirstFreeId;
  std::string inReader_[2] = {"t1", "t2"};
  int epoch_[2] = {0, 0};
  std::map<std::string, int> rank_ = {{"t1", 0}, {"t2", 1}};  // the later a token came on the bus, the higher
  int nextRank_ = 2;
  std::vector<std::string> faults_;
  const Application* stopped_ = nullptr;  // an application stopped, which answers nothing
  std::string run_;  // how the run is repeated
  std::unique_ptr<qvtest::BackgroundSlotQueries> questions_;
};

TEST_P(HeldHandlesLoop, EveryHeldSessionAndHandleAnswersForItsOwnTokenAndObject) {
  const uint32_t seed = qvtest::PrintedSeed("QV_HELD_HANDLES_SEED");
  const char* pSteps = std::getenv("QV_HELD_HANDLES_STEPS");
  const int steps = pSteps != nullptr ? std::atoi(pSteps) : 30;
  run_ = "QV_HELD_HANDLES_SEED=" + std::to_string(seed) + ", shard " + std::to_string(GetParam());
  const std::string& run = run_;
  CheckAnswers(run);
  random_.seed(seed + static_cast<uint32_t>(GetParam()));
  heldtest::TestCertificates();  // made once, before the processes part

  // The tokens' markers, which stay: the objects that show which token a
  // reader holds.
  {
    HolderProcess maker;
    ASSERT_EQ(maker.Started(), "ready");
    for (int reader = 0; reader < 2; ++reader) {
      const std::string token = inReader_[reader], label = "mark-" + token;
      ASSERT_EQ(maker("open m" + std::to_string(reader) + " " + std::to_string(reader)), "CKR_OK");
      ASSERT_EQ(maker("create m" + std::to_string(reader) + " data " + label + " " + label + "-value"), "CKR_OK");
      live_[reader] = Object{"data", label, false, label + "-value", "", "", token};
      idOfLabel_[label] = reader;
    }
  }
  using Kind = std::pair<std::string, bool>;  // its name, and whether it logs in
  for (const auto& [name, bUser] : {Kind{"user-1", true}, Kind{"user-2", true}, Kind{"public", false}}) {
    apps_.push_back(Application{name, bUser, std::make_unique<HolderProcess>([bUser = bUser] {
                                  return std::make_unique<LoopHolder>(bUser);
                                })});
    ASSERT_EQ(apps_.back().process->Started(), "ready") << name;
  }
  using Questions = qvtest::BackgroundSlotQueries;
  questions_ = std::make_unique<Questions>(
      std::vector<Questions::Query>{Questions::SlotInfo(heldtest::Slot(0)), Questions::SlotInfo(heldtest::Slot(1)),
                                    Questions::SlotList()});
  ASSERT_TRUE(questions_->Started());
  CheckApplications();
  CheckListings();
  ReadTokenInformation();
  ASSERT_TRUE(faults_.empty()) << "before the first step:\n  " << Joined(faults_, "\n  ");

  for (int step = 0; step < steps; ++step) {
    const std::string at = "step " + std::to_string(step);
    qvtest::AnswerCheck::At(at);
    for (Application& app : apps_) (*app.process)("at " + at);
    const uint32_t choice = random_() % 32;
    // A change may meet a slow card: every command of one token waits.
    const std::string slow = choice < 13 && random_() % 3 == 0 ? AnyToken() : "";
    if (!slow.empty()) Hold(slow, "busy:20:always");
    std::string what;
    if (choice < 5) {
      what = Create();
    } else if (choice < 10) {
      what = Remake();
    } else if (choice < 13) {
      what = Relabel();
    } else if (choice < 16) {
      what = PullAndPutBackOne();
    } else if (choice < 20) {
      what = KillAndRestart(static_cast<int>(random_() % 3));
    } else if (choice < 22) {
      what = InitialiseAnew();
    } else if (choice < 24) {
      what = HoldOneCard();
    } else if (choice < 26) {
      what = DestroyCutShort();
    } else if (choice < 28) {
      what = StoppedAcrossRemakes(choice == 26 ? Missed::kNone : Missed::kDaemonRestarts);
    } else if (choice < 29) {
      what = StoppedAcrossRemakes(Missed::kFifoFills);
    } else {
      what = TriesAndChangesOfPins();
    }
    if (!slow.empty()) {
      LetGo(slow);
      what += ", " + slow + "'s card slow";
    }
    if (HasFatalFailure()) return;
    std::printf("%s, %s: %s\n", run.c_str(), at.c_str(), what.c_str());
    CompareTokenInformation();
    CheckApplications();
    CheckListings();
    ReadTokenInformation();
    if (!faults_.empty()) {
      ADD_FAILURE() << run << ", " << at << ", " << what << ":\n  " << Joined(faults_, "\n  ");
      return;
    }
  }
  CompareDescriptions();
  EXPECT_TRUE(faults_.empty()) << run << ", after the last step:\n  " << Joined(faults_, "\n  ");
}

INSTANTIATE_TEST_SUITE_P(Shards, HeldHandlesLoop, ::testing::Range(0, 3));

}  // namespace
