// What the tests of sessions and object handles held while other processes
// change the token, tokens come and go and the daemon restarts share: a
// module process the test drives line by line (HolderProcess), whose commands
// open sessions, find, read, create, change and destroy objects, sign and
// take slot events, each answering with the name of the PKCS#11 code; two
// initialised tokens under a real daemon (TwoTokens); and a slot's objects as
// a process describes them, in one line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/api/tests/module_fixture.h"
#include "p11/objects/tests/test_certificates.h"
#include "tests/support/card_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/line_channel.h"
#include "vtoken/card_image.h"
#include "vtoken/token_directory.h"

namespace heldtest {

using Bytes = std::vector<uint8_t>;

// The user PIN C_InitToken gives a token.
inline const std::string kPin = qvtest::TokenStack::kDefaultUserPin;
// What the held RSA keys sign (CKM_RSA_PKCS).
inline const std::string kSigned = "signed with a held key";

// The code's PKCS#11 name ("CKR_OK"), or its number for a vendor code.
std::string Code(CK_RV rv);
// The slot of a reader by its index: 0 for "KX 0".
inline CK_SLOT_ID Slot(int index) { return qvtest::TokenStack::kSlot0 + static_cast<CK_SLOT_ID>(index); }
// The words of a command.
std::vector<std::string> Words(const std::string& line);
// The parts that are not empty, with `between` between them.
std::string Joined(const std::vector<std::string>& parts, const char* between = " ");
// An attribute's value, read in two calls (its length, then the value);
// the code of the call that failed.
CK_RV ReadAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, Bytes* pValue);
// An attribute's value as the answers show it: text when every byte is
// printable, else hex.
std::string Shown(const Bytes& value);

// The X.509 certificates "create S cert L N" gives a value from, each with
// a key of its own (made once per test program: call it before the first
// child is forked, or each child makes them again).
const std::vector<const TestCertificate*>& TestCertificates();

// The index of the card's key slot holding this modulus (hex); -1 for none.
int KeySlotOf(const vtoken::CardImage& image, const std::string& modulus);
// The modulus in an answer of "read" on an RSA key ("CKR_OK label modulus").
std::string ModulusIn(const std::string& answer);

// Notices that the slot's token label changed, `count` of them, relayed by
// the daemon to every module process, sent from a client of the test's own
// that speaks the wire: "" once the daemon has sent them all (a process that
// reads none makes the daemon wait for it once, a few seconds), else what
// failed.
std::string RelayLabelNotices(CK_SLOT_ID slot, int count);

// Whether the module process holds open the FIFO of the daemon that serves
// now, as it does once it has seen the daemon it knew go and joined the next
// (each daemon makes its FIFO anew).
bool JoinedServingDaemon(pid_t pid);

// What a process sees of a slot's token objects (DescribeTokenObjects, or
// FreshDescriptions in a fresh process) in one line: each object's class
// and label with a digest of everything it says of itself, " | " between.
std::string Summary(const std::map<std::string, std::string>& descriptions);

// The token information in one line: "label=L serial=S model=M flags=HEX
// public=FREE/TOTAL private=FREE/TOTAL version=HW/FW" (figures in decimal, an
// unavailable one as 18446744073709551615; "-" for an empty text).
std::string TokenInformation(const CK_TOKEN_INFO& info);

// One module process's sessions and object handles by the names the test
// gives them, in the child. Commands ("S" a session's name, "H" a handle's,
// N a reader's index), answered with the code of the call that failed or
// "CKR_OK" and what was asked:
//   open S N [user]      a read-write session on the reader's slot, the user
//                        logged in (a login the process holds already counts)
//   info S               C_GetSessionInfo: "CKR_OK public" or "CKR_OK user"
//   rejoin N | absent N  C_GetSlotList until it lists the reader's slot with
//                        a token | until it does not
//   find S H CLASS [L]   the objects of the class (data, cert, priv, pub,
//                        des3, any) with that label: their labels, sorted;
//                        the first is held as H ("-" holds none)
//   read S H             its label and value (CKA_VALUE, or a key's modulus)
//   destroy S H | set S H L    C_DestroyObject | C_SetAttributeValue(CKA_LABEL)
//   inittoken N SOPIN L  C_InitToken of the reader's slot, labelled L
//   token N              C_GetTokenInfo of the reader's slot: its label
//   tokeninfo N          the same: all of it (TokenInformation)
//   login S [user|so] [PIN] | logout S   C_Login as the user (or the SO)
//                        with the PIN given, kPin without one | C_Logout
//   setpin S OLD NEW | initpin S NEW   C_SetPIN | C_InitPIN
//   create S data L V [private] | create S cert L [N] | create S des3 L HEX
//                        a token object held as L; a certificate's value is
//                        the N-th of TestCertificates (the first by default)
//   generate S L         an RSA-1024 pair labelled L, held as L and L.pub
//   signinit S H         C_SignInit with CKM_RSA_PKCS
//   sign S PUB           C_Sign of kSigned: "CKR_OK verifies" when the
//                        public key PUB (read through its own session)
//                        verifies the signature, "CKR_OK verifies not" else
//   same H1 H2           "same" or "different" handles
//   describe S           Summary of the session's token objects
//   events               every slot event waiting (CKF_DONT_BLOCK): "slotN"
//                        each, then the code that ended the polling
//   await N              slot events polled until one of the reader's slot
//                        comes ("slotN"), at most kWaitDeadline (the events
//                        heard and "none of slotN")
class Holder {
 public:
  virtual ~Holder() = default;
  // One command's answer.
  virtual std::string Do(const std::string& line);

 protected:
  struct Held {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::string session;  // the name of the session it came from
  };

  CK_SESSION_HANDLE Session(const std::string& name) const;
  CK_OBJECT_HANDLE Handle(const std::string& name) const;
  std::string Open(const std::string& name, int reader, bool bUser);
  std::string Find(CK_SESSION_HANDLE hSession, const std::string& held, const std::string& session,
                   const std::string& objectClass, const std::string& label);
  std::string Sign(CK_SESSION_HANDLE hSession, const std::string& publicKey);
  static std::string Events(int reader, bool bAwait);

  std::map<std::string, CK_SESSION_HANDLE> sessions_;
  std::map<std::string, Held> handles_;
};

// A child module process running a Holder (or what make gives, made in the
// child after C_Initialize), driven by the test.
class HolderProcess {
 public:
  explicit HolderProcess(const std::function<std::unique_ptr<Holder>()>& make = {});
  // Tells the child to finalise and end, and waits for it.
  ~HolderProcess();
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  // "ready" once the child initialised the module, else what failed.
  const std::string& Started() const { return started_; }
  std::string operator()(const std::string& command) { return channel_.Ask(command); }

  // The child's pid, which is also its client id with the daemon.
  pid_t Pid() const { return process_.Pid(); }
  // The child stopped with SIGSTOP, every thread of it, until Resume (or
  // the end of the object): it reads neither its commands nor its FIFO.
  // False when it did not stop.
  bool Pause();
  void Resume();

 private:
  qvtest::LineChannel channel_;
  qvtest::ChildProcess process_;
  std::string started_;
  bool bPaused_ = false;
};

// Two tokens, "t1" in the first reader and "t2" in the second, each
// initialised by C_InitToken under that label (the user PIN kPin), under a
// real daemon; the module runs only in the test's children.
class TwoTokens : public ModuleTest {
 protected:
  void SetUp() override;

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }
  // The daemon killed with SIGKILL.
  void Kill();
  // The next daemon started with -r, as a service restart does, and awaited
  // until it reports each reader as holding a token or not.
  void Restart(bool bFirstHolds, bool bSecondHolds);
  // A token taken out and put back while the daemon runs, each step awaited
  // in the daemon's report of its reader; whileOut runs while it is out.
  void PullAndPutBack(const std::string& token, int reader, const std::function<void()>& whileOut = {});
  // The token's card holds the command the fault names until LetGo, which
  // clears every fault armed on it.
  void Hold(const std::string& token, const std::string& fault) { qvtest::ArmCardFault(Tokens(), token, fault); }
  bool CardHolds(const std::string& token) { return qvtest::CardHolds(Tokens(), token); }
  void LetGo(const std::string& token) { qvtest::ClearCardFaults(Tokens(), token); }
};

}  // namespace heldtest
