/*
 * Test support that drives PKCS#11 from outside the test process through text commands. A Holder
 * turns each command line into module calls and keeps sessions and object handles under names the
 * test chooses. Its answers are the name of the return code plus whatever was asked for.
 * HolderProcess runs one Holder in a child process: it initialises the module there, answers
 * "ready", then answers one line at a time until "quit" or an empty line, and finalises. TwoTokens
 * builds two tokens under a started daemon and initialises both from a separate child, so the test
 * process itself never loads the module. The remaining helpers format codes, attributes, token
 * information and object summaries, and send raw daemon notices.
 */
#include "tests/e2e/held_objects_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "p11/api/return_code_names.h"
#include "p11/api/tests/application_template.h"
#include "p11/api/tests/object_descriptions.h"
#include "p11/objects/tests/test_certificates.h"
#include "p11/objects/tests/test_key_material.h"
#include "tests/support/byte_builders.h"
#include "tests/support/deadline.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"

namespace heldtest {

namespace {

// PKCS#11 takes non-const UTF-8 pointers, so the constness is cast away; the string must outlive
// the call that receives the pointer.
CK_UTF8CHAR* Utf8(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data())); }

// Maps a command's class word to its CKO value; any other word, including "any", returns false and
// leaves pClass untouched, and Find decides what that means.
bool ClassNamed(const std::string& name, CK_OBJECT_CLASS* pClass) {
  static const std::map<std::string, CK_OBJECT_CLASS> kClasses = {{"data", CKO_DATA},
                                                                  {"cert", CKO_CERTIFICATE},
                                                                  {"priv", CKO_PRIVATE_KEY},
                                                                  {"pub", CKO_PUBLIC_KEY},
                                                                  {"des3", CKO_SECRET_KEY}};
  const auto found = kClasses.find(name);
  if (found == kClasses.end()) return false;
  *pClass = found->second;
  return true;
}

}  // namespace

// CKR_OK is answered without a lookup; otherwise a name from CkrName is used only if it begins
// with "CKR_", so a code it does not name, such as 0x80000001, comes out as "0x80000001".
std::string Code(CK_RV rv) {
  if (rv == CKR_OK) return "CKR_OK";
  const char* name = CkrName(rv);
  if (name != nullptr && std::strncmp(name, "CKR_", 4) == 0) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  return text;
}

// Empty parts are skipped, so {"CKR_OK", "", "x"} joins to "CKR_OK x" with no doubled separator;
// this lets callers pass optional pieces unconditionally.
std::string Joined(const std::vector<std::string>& parts, const char* between) {
  std::string joined;
  for (const std::string& part : parts)
    if (!part.empty()) joined += (joined.empty() ? "" : between) + part;
  return joined;
}

// The first call, with a null pValue, only reports the length; the second fills the resized
// buffer. If the second call fails, the value is emptied, so callers never see a half-filled
// buffer.
CK_RV ReadAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, Bytes* pValue) {
  CK_ATTRIBUTE entry = {type, nullptr, 0};
  CK_RV rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
  if (rv != CKR_OK) return rv;
  pValue->resize(entry.ulValueLen);
  entry.pValue = pValue->data();
  rv = C_GetAttributeValue(hSession, hObject, &entry, 1);
  pValue->resize(rv == CKR_OK ? entry.ulValueLen : 0);
  return rv;
}

// Runs of whitespace collapse, and a blank line yields no words, so arg(0) in Do is then empty and
// falls through to "unknown command".
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Only bytes strictly between space and DEL count as text, so a label containing a space is shown
// as hex; an empty value also goes to Hex.
std::string Shown(const Bytes& value) {
  const bool bText =
      !value.empty() && std::all_of(value.begin(), value.end(), [](uint8_t b) { return b > 0x20 && b < 0x7F; });
  return bText ? std::string(value.begin(), value.end()) : qvtest::Hex(value);
}

// A function-local static builds the list once per process; its order fixes the index N of "create
// S cert L N".
const std::vector<const TestCertificate*>& TestCertificates() {
  static const std::vector<const TestCertificate*> certificates = {&RsaTestCertificate(), &RsaPssTestCertificate(),
                                                                   &EcTestCertificate()};
  return certificates;
}

// Each key's modulus is hex-encoded and compared as text with the given hex, so both must use
// qvtest::Hex's letter case; the first matching key slot wins.
int KeySlotOf(const vtoken::CardImage& image, const std::string& modulus) {
  for (size_t k = 0; k < image.keys.size(); ++k)
    if (qvtest::Hex(image.keys[k].modulus) == modulus) return static_cast<int>(k);
  return -1;
}

// Takes the third word only when the answer has exactly three words and starts with CKR_OK; a
// "read" whose value was omitted has two words and yields "".
std::string ModulusIn(const std::string& answer) {
  const std::vector<std::string> words = Words(answer);
  return words.size() == 3 && words[0] == "CKR_OK" ? words[2] : "";
}

// The client id ORs the low 20 bits of this process's pid into a fixed high prefix: pid 0x1234
// gives 0x7E201234.
std::string RelayLabelNotices(CK_SLOT_ID slot, int count) {
  qvtest::RawIpcClient relay(0x7E200000u | static_cast<uint32_t>(getpid() & 0xFFFFF));
  const auto slotId = static_cast<uint32_t>(slot);
  // A few at a time, each few followed by a request the slot manager answers
  // once it has relayed them: its queue takes a few dozen requests, and
  // refuses more.
  constexpr int kBatch = 16;
  // For count 40 this sends 16, 16 and 8 notices, each batch followed by one CMD_GET_SLOT_LIST
  // call whose reply must be CMDR_OK. The first failure ends the loop with the number of notices
  // sent so far.
  for (int sent = 0; sent < count;) {
    for (const int end = std::min(count, sent + kBatch); sent < end; ++sent)
      if (!relay.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_TOKEN_LABEL_CHANGED, &slotId, sizeof slotId))
        return "notice " + std::to_string(sent) + " was not sent";
    qvtest::RawIpcClient::Message reply;
    if (!relay.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply, qvtest::kWorkDeadline))
      return "no answer after notice " + std::to_string(sent);
    if (reply.head.ulCode != CMDR_OK)
      return "answer " + std::to_string(reply.head.ulCode) + " after notice " + std::to_string(sent);
  }
  return "";
}

// True only when pid is among the processes that hold the daemon's FIFO path open at the moment of
// the check.
bool JoinedServingDaemon(pid_t pid) {
  const std::vector<pid_t> holders = qvtest::ProcessesHoldingOpen(qvtest::RawIpcClient::DaemonFifoPath());
  return std::find(holders.begin(), holders.end(), pid) != holders.end();
}

// The map iterates in key order, so the line is stable across processes. Each description becomes
// '#' plus 16 hex digits of std::hash, whose values are only comparable within the same test
// program.
std::string Summary(const std::map<std::string, std::string>& descriptions) {
  std::string summary;
  for (const auto& [key, description] : descriptions) {
    char digest[24];
    std::snprintf(digest, sizeof digest, "#%016zx", std::hash<std::string>{}(description));
    summary += (summary.empty() ? "" : " | ") + key + digest;
  }
  return summary;
}

// ------------------------------------------------------------------ Holder

CK_SESSION_HANDLE Holder::Session(const std::string& name) const {
  // An unknown name gives CK_INVALID_HANDLE, so a command on a session never opened still reaches
  // the module and answers with the module's code.
  const auto found = sessions_.find(name);
  return found != sessions_.end() ? found->second : CK_INVALID_HANDLE;
}

// As with sessions, an unknown handle name becomes CK_INVALID_HANDLE and is passed on to the
// module rather than refused.
CK_OBJECT_HANDLE Holder::Handle(const std::string& name) const {
  const auto found = handles_.find(name);
  return found != handles_.end() ? found->second.handle : CK_INVALID_HANDLE;
}

// The text fields are fixed-width and space-padded. When a field is all spaces, find_last_not_of
// gives npos, npos + 1 wraps to 0, the whole field is erased, and "-" is shown instead.
std::string TokenInformation(const CK_TOKEN_INFO& info) {
  const auto text = [](const CK_UTF8CHAR* pField, size_t width) {
    std::string field(reinterpret_cast<const char*>(pField), width);
    field.erase(field.find_last_not_of(' ') + 1);
    return field.empty() ? std::string("-") : field;
  };
  char figures[160];
  std::snprintf(figures, sizeof figures, "flags=%lX public=%lu/%lu private=%lu/%lu version=%u.%u/%u.%u",
                static_cast<unsigned long>(info.flags), static_cast<unsigned long>(info.ulFreePublicMemory),
                static_cast<unsigned long>(info.ulTotalPublicMemory),
                static_cast<unsigned long>(info.ulFreePrivateMemory),
                static_cast<unsigned long>(info.ulTotalPrivateMemory), info.hardwareVersion.major,
                info.hardwareVersion.minor, info.firmwareVersion.major, info.firmwareVersion.minor);
  return Joined({"label=" + text(info.label, sizeof info.label),
                 "serial=" + text(info.serialNumber, sizeof info.serialNumber),
                 "model=" + text(info.model, sizeof info.model), figures});
}

// The session is stored before the login, so it stays usable by name even when the login fails.
// CKR_USER_ALREADY_LOGGED_IN counts as success because login state is shared by a process's
// sessions on a token.
std::string Holder::Open(const std::string& name, int reader, bool bUser) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  const CK_RV rv = C_OpenSession(Slot(reader), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
  if (rv != CKR_OK) return Code(rv);
  sessions_[name] = hSession;
  if (!bUser) return Code(CKR_OK);
  const CK_RV login = C_Login(hSession, CKU_USER, Utf8(kPin), kPin.size());
  return login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN ? Code(CKR_OK) : "C_Login " + Code(login);
}

// "any" adds no class and an empty label adds no label attribute. With neither, a null template of
// count 0 is passed, which matches every object the session can see.
std::string Holder::Find(CK_SESSION_HANDLE hSession, const std::string& held, const std::string& session,
                         const std::string& objectClass, const std::string& label) {
  qvtest::Template search;
  CK_OBJECT_CLASS searched = 0;
  if (ClassNamed(objectClass, &searched)) {
    search.Number(CKA_CLASS, searched);
  } else if (objectClass != "any") {
    return "unknown class " + objectClass;
  }
  if (!label.empty()) search.Text(CKA_LABEL, label);
  CK_RV rv = C_FindObjectsInit(hSession, search.Count() != 0 ? search.Entries() : nullptr, search.Count());
  if (rv != CKR_OK) return Code(rv);
  // One C_FindObjects call with room for 256 handles; any objects beyond that are not seen.
  std::vector<CK_OBJECT_HANDLE> found(256);
  CK_ULONG count = 0;
  rv = C_FindObjects(hSession, found.data(), found.size(), &count);
  // Final is called before rv is checked, so the find operation ends even when C_FindObjects
  // failed and the session can search again.
  const CK_RV final = C_FindObjectsFinal(hSession);
  if (rv != CKR_OK) return Code(rv);
  if (final != CKR_OK) return "C_FindObjectsFinal " + Code(final);
  found.resize(count);
  std::vector<std::string> labels;
  for (const CK_OBJECT_HANDLE hObject : found) {
    Bytes value;
    const CK_RV read = ReadAttribute(hSession, hObject, CKA_LABEL, &value);
    labels.push_back(read == CKR_OK ? Shown(value) : "unreadable:" + Code(read));
  }
  // Sorting makes the answer independent of the module's order, but the held handle is found[0],
  // the first in the module's order, not the first label shown.
  std::sort(labels.begin(), labels.end());
  if (!found.empty() && held != "-") handles_[held] = Held{found[0], session};
  return Joined({Code(CKR_OK), Joined(labels)});
}

// The signature buffer is 512 bytes. The signature is checked by an independent verifier against
// the modulus and exponent read through the session that found or created the public key, not the
// signing session.
std::string Holder::Sign(CK_SESSION_HANDLE hSession, const std::string& publicKey) {
  Bytes signature(512);
  CK_ULONG length = signature.size();
  const CK_RV rv = C_Sign(hSession, Utf8(kSigned), kSigned.size(), signature.data(), &length);
  if (rv != CKR_OK) return Code(rv);
  signature.resize(length);
  const auto held = handles_.find(publicKey);
  if (held == handles_.end()) return "CKR_OK but no public key " + publicKey;
  Bytes modulus, exponent;
  const CK_SESSION_HANDLE hOwn = Session(held->second.session);
  if (ReadAttribute(hOwn, held->second.handle, CKA_MODULUS, &modulus) != CKR_OK ||
      ReadAttribute(hOwn, held->second.handle, CKA_PUBLIC_EXPONENT, &exponent) != CKR_OK)
    return "CKR_OK but " + publicKey + " does not read";
  const bool bVerifies =
      keytest::OracleVerifyPkcs1(modulus, exponent, signature, Bytes(kSigned.begin(), kSigned.end()));
  return bVerifies ? "CKR_OK verifies" : "CKR_OK verifies not";
}

// Events come from non-blocking polls, each named slotK relative to Slot(0) for K below 16, else
// "slot?"; more than 64 events end the answer with " ...". Without bAwait the first non-OK code
// ends it, as in "slot0 slot1 CKR_NO_EVENT". With bAwait, CKR_NO_EVENT is retried every 10 ms
// until the reader's slot appears or kWaitDeadline passes.
std::string Holder::Events(int reader, bool bAwait) {
  std::vector<std::string> heard;
  const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
  for (;;) {
    CK_SLOT_ID slot = 0;
    const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_OK) {
      heard.push_back(slot >= Slot(0) && slot < Slot(16) ? "slot" + std::to_string(slot - Slot(0)) : "slot?");
      if (bAwait && slot == Slot(reader)) return heard.back();
      if (heard.size() > 64) return Joined(heard) + " ...";
      continue;
    }
    if (!bAwait || rv != CKR_NO_EVENT) return Joined({Joined(heard), Code(rv)});
    if (std::chrono::steady_clock::now() > giveUp)
      return Joined({Joined(heard), "none of slot" + std::to_string(reader)});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Missing arguments read as empty strings. hSession is looked up from arg(1) for every verb, even
// those where arg(1) is a reader index or a handle name; those verbs ignore it.
std::string Holder::Do(const std::string& line) {
  const std::vector<std::string> w = Words(line);
  const auto arg = [&w](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string verb = arg(0);
  const CK_SESSION_HANDLE hSession = Session(arg(1));
  if (verb == "open") return Open(arg(1), std::stoi(arg(2)), arg(3) == "user");
  if (verb == "info") {
    CK_SESSION_INFO info{};
    const CK_RV rv = C_GetSessionInfo(hSession, &info);
    if (rv != CKR_OK) return Code(rv);
    if (info.state == CKS_RW_USER_FUNCTIONS) return Code(rv) + " user";
    return Code(rv) + (info.state == CKS_RW_PUBLIC_SESSION ? " public" : " other");
  }
  // The wait is up to kWaitDeadline, polling every 10 ms. rv keeps the last call's code, so a
  // timeout reports it together with what was not reached.
  if (verb == "rejoin" || verb == "absent") {
    // Until the slot list shows the reader's token, or shows it gone.
    const bool bPresent = verb == "rejoin";
    const auto giveUp = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
    CK_RV rv = CKR_OK;
    while (std::chrono::steady_clock::now() < giveUp) {
      CK_SLOT_ID slots[16];
      CK_ULONG count = 16;
      rv = C_GetSlotList(CK_TRUE, slots, &count);
      // Only slots with a token are listed, and at most 16 fit. The reader is found when its slot
      // appears among the first count entries.
      if (rv == CKR_OK && (std::find(slots, slots + count, Slot(std::stoi(arg(1)))) != slots + count) == bPresent)
        return Code(rv);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Code(rv) + (bPresent ? " not listed" : " still listed");
  }
  if (verb == "find") return Find(hSession, arg(2), arg(1), arg(3), arg(4));
  // For the value, CKA_VALUE is tried first, then CKA_MODULUS for RSA keys; when neither reads,
  // the value is left out of the answer, which then has two words.
  if (verb == "read") {
    const CK_OBJECT_HANDLE hObject = Handle(arg(2));
    Bytes label, value;
    const CK_RV rv = ReadAttribute(hSession, hObject, CKA_LABEL, &label);
    if (rv != CKR_OK) return Code(rv);
    if (ReadAttribute(hSession, hObject, CKA_VALUE, &value) != CKR_OK &&
        ReadAttribute(hSession, hObject, CKA_MODULUS, &value) != CKR_OK)
      value.clear();
    return Joined({Code(rv), Shown(label), value.empty() ? "" : Shown(value)});
  }
  if (verb == "destroy") return Code(C_DestroyObject(hSession, Handle(arg(2))));
  // The label is padded to the 32 bytes C_InitToken requires, and arg(2) is passed as the SO PIN.
  if (verb == "inittoken") {
    CK_UTF8CHAR label[32];
    std::memcpy(label, PaddedLabel(arg(3)).data(), sizeof label);
    return Code(C_InitToken(Slot(std::stoi(arg(1))), Utf8(arg(2)), arg(2).size(), label));
  }
  if (verb == "token") {
    CK_TOKEN_INFO info{};
    const CK_RV rv = C_GetTokenInfo(Slot(std::stoi(arg(1))), &info);
    if (rv != CKR_OK) return Code(rv);
    // The token label is space-padded to 32 bytes; trailing spaces are trimmed so the answer shows
    // only the text.
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    return Joined({Code(rv), label});
  }
  if (verb == "tokeninfo") {
    CK_TOKEN_INFO info{};
    const CK_RV rv = C_GetTokenInfo(Slot(std::stoi(arg(1))), &info);
    return rv != CKR_OK ? Code(rv) : Joined({Code(rv), TokenInformation(info)});
  }
  // Only "so" selects the SO; any other or missing second word logs in the user. Without a PIN
  // argument kPin is used, and logout ignores both.
  if (verb == "login" || verb == "logout") {
    const bool bSO = arg(2) == "so";
    const std::string pin = arg(3).empty() ? kPin : arg(3);
    return Code(verb == "logout" ? C_Logout(hSession)
                                 : C_Login(hSession, bSO ? CKU_SO : CKU_USER, Utf8(pin), pin.size()));
  }
  if (verb == "setpin") return Code(C_SetPIN(hSession, Utf8(arg(2)), arg(2).size(), Utf8(arg(3)), arg(3).size()));
  if (verb == "initpin") return Code(C_InitPIN(hSession, Utf8(arg(2)), arg(2).size()));
  if (verb == "set") {
    qvtest::Template entry;
    entry.Text(CKA_LABEL, arg(3));
    return Code(C_SetAttributeValue(hSession, Handle(arg(2)), entry.Entries(), entry.Count()));
  }
  // Every created object is a token object held under its label, replacing any earlier handle of
  // that name. Certificates and DES3 keys also use the label as CKA_ID.
  if (verb == "create") {
    const std::string kind = arg(2), label = arg(3);
    qvtest::Template entries;
    entries.Flag(CKA_TOKEN, true).Text(CKA_LABEL, label);
    if (kind == "data") {
      entries.Number(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, arg(4)).Flag(CKA_PRIVATE, arg(5) == "private");
    } else if (kind == "cert") {
      entries.Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Text(CKA_ID, label);
      const size_t which = arg(4).empty() ? 0 : std::stoul(arg(4));
      if (which >= TestCertificates().size()) return "no certificate " + arg(4);
      entries.Add(CKA_VALUE, TestCertificates()[which]->der);
    } else if (kind == "des3") {
      // The DES3 key is private but marked not sensitive and extractable, so "read" can later
      // return its CKA_VALUE.
      entries.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_DES3).Flag(CKA_PRIVATE, true);
      entries.Flag(CKA_SENSITIVE, false).Flag(CKA_EXTRACTABLE, true).Text(CKA_ID, label);
      entries.Add(CKA_VALUE, keytest::FromHex(arg(4).c_str()));
    } else {
      return "unknown kind " + kind;
    }
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    const CK_RV rv = C_CreateObject(hSession, entries.Entries(), entries.Count(), &hObject);
    if (rv == CKR_OK) handles_[label] = Held{hObject, arg(1)};
    return Code(rv);
  }
  // Both halves carry the label as CKA_LABEL and CKA_ID; the private half is held as L and the
  // public half as L.pub, which is the name "sign" expects for PUB.
  if (verb == "generate") {
    const std::string label = arg(2);
    qvtest::Template publicHalf, privateHalf;
    publicHalf.Flag(CKA_TOKEN, true).Number(CKA_MODULUS_BITS, 1024).Text(CKA_LABEL, label).Text(CKA_ID, label);
    privateHalf.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Flag(CKA_SIGN, true).Text(CKA_LABEL, label);
    privateHalf.Text(CKA_ID, label);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    const CK_RV rv = C_GenerateKeyPair(hSession, &mechanism, publicHalf.Entries(), publicHalf.Count(),
                                       privateHalf.Entries(), privateHalf.Count(), &hPublic, &hPrivate);
    if (rv == CKR_OK) {
      handles_[label] = Held{hPrivate, arg(1)};
      handles_[label + ".pub"] = Held{hPublic, arg(1)};
    }
    return Code(rv);
  }
  if (verb == "signinit") {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    return Code(C_SignInit(hSession, &mechanism, Handle(arg(2))));
  }
  if (verb == "sign") return Sign(hSession, arg(2));
  // Two names that were never held both map to CK_INVALID_HANDLE and so compare "same".
  if (verb == "same") return Handle(arg(1)) == Handle(arg(2)) ? "same" : "different";
  if (verb == "describe") return Summary(qvtest::DescribeTokenObjects(hSession));
  // The reader index is irrelevant here because, without bAwait, Events never compares slots.
  if (verb == "events") return Events(0, false);
  if (verb == "await") return Events(std::stoi(arg(1)), true);
  return "unknown command " + line;
}

// ------------------------------------------------------------ HolderProcess

HolderProcess::HolderProcess(const std::function<std::unique_ptr<Holder>()>& make)
    : process_([this, &make] {
        // This runs in the child, so the module is initialised only there. A failed C_Initialize
        // is answered in place of "ready", and the child exits with 1.
        const CK_RV rv = C_Initialize(nullptr);
        if (rv != CKR_OK) {
          channel_.Answer("C_Initialize " + Code(rv));
          return 1;
        }
        {
          // The Holder is made after C_Initialize and destroyed in this inner scope before
          // C_Finalize, so a subclass may call the module in its destructor. A finalize failure
          // exits with 2.
          std::unique_ptr<Holder> holder = make ? make() : std::make_unique<Holder>();
          channel_.Answer("ready");
          for (std::string line; !(line = channel_.Next()).empty() && line != "quit";)
            channel_.Answer(holder->Do(line));
        }
        return C_Finalize(nullptr) == CKR_OK ? 0 : 2;
      }) {
  // Blocks until the child's first answer: "ready" or the C_Initialize failure.
  started_ = channel_.Await();
}

HolderProcess::~HolderProcess() {
  // A stopped child would never read "quit", and process_.Wait() would block, so it is resumed
  // first.
  Resume();
  channel_.Send("quit");
  process_.Wait();
}

bool HolderProcess::Pause() {
  // bPaused_ is set before the wait, so Resume (and the destructor) sends SIGCONT even when the
  // stop was not observed and false is returned.
  process_.Kill(SIGSTOP);
  bPaused_ = true;
  return qvtest::WaitUntil([this] { return qvtest::IsProcessStopped(process_.Pid()); });
}

void HolderProcess::Resume() {
  // Resume is a no-op unless Pause ran, so the destructor can always call it.
  if (!bPaused_) return;
  process_.Kill(SIGCONT);
  bPaused_ = false;
}

// ---------------------------------------------------------------- TwoTokens

void TwoTokens::SetUp() {
  ModuleTest::SetUp();
  // The two token byte lists differ only in their last element.
  stack_.CreateToken("t1", kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 1});
  stack_.CreateToken("t2", kUserPin, kSOPin, {1, 2, 3, 4, 5, 6, 7, 2});
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  for (int reader = 0; reader < 2; ++reader)
    ASSERT_TRUE(stack_.WaitForToken(Slot(reader), true))
        << "waited " << qvtest::DaemonProcess::kTimeout.count() / 1000 << " s for the daemon to list t" << reader + 1
        << " in reader " << reader << "; it did not\n"
        << stack_.Daemon().Output();
  // The initialisation runs in a child process because the module runs only in the test's
  // children. Exit codes 1, 2 and 3 mark failure of initialise, C_InitToken and finalise
  // respectively; each token is labelled "t1" or "t2" by reader.
  const std::string soPin = kSOPin;
  qvtest::ChildProcess initialising([&soPin] {
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    for (int reader = 0; reader < 2; ++reader) {
      CK_UTF8CHAR label[32];
      std::memcpy(label, PaddedLabel("t" + std::to_string(reader + 1)).data(), sizeof label);
      if (C_InitToken(Slot(reader), Utf8(soPin), soPin.size(), label) != CKR_OK) return 2;
    }
    return C_Finalize(nullptr) == CKR_OK ? 0 : 3;
  });
  ASSERT_EQ(initialising.Wait(), 0) << "the tokens were not initialised";
}

void TwoTokens::Kill() { EXPECT_EQ(stack_.Daemon().Stop(SIGKILL), -1); }

// The readers are awaited in order, each to the state its flag gives, so a token expected to be
// absent must also be reported absent.
void TwoTokens::Restart(bool bFirstHolds, bool bSecondHolds) {
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(Slot(0), bFirstHolds));
  ASSERT_TRUE(stack_.WaitForToken(Slot(1), bSecondHolds));
}

// whileOut runs only after the daemon reports the reader empty, and the token is reinserted under
// the same name before waiting for it to be reported present again.
void TwoTokens::PullAndPutBack(const std::string& token, int reader, const std::function<void()>& whileOut) {
  vtoken::TokenDirectory tokens = Tokens();
  tokens.remove(token);
  ASSERT_TRUE(stack_.WaitForToken(Slot(reader), false)) << token << " taken out";
  if (whileOut) whileOut();
  tokens.insert(token);
  ASSERT_TRUE(stack_.WaitForToken(Slot(reader), true)) << token << " put back";
}

}  // namespace heldtest
