// A card that fails one command with the token in, at every command a call
// sends, over the real daemon and driver and a virtual token. Each call runs
// once from one state of the token with every command counted by its INS;
// then, from the same state each time (the module finalised, the token's
// image put back, the token out and in again so that the daemon's file
// cache is empty), the k-th command of each INS in turn fails: its transfer
// at the send (the card never runs it) or at the status (the card ran it,
// its answer is lost), or the card answers 6F00 or 6581 in its place. The
// call must answer CKR_DEVICE_ERROR (a PIN the card took stays set when the
// write of the token's PIN-state flags failed), or CKR_OK where the command
// came after the change was made; the fault
// must have struck; the session keeps its login (a C_Login meeting it, or a
// PIN change meeting it at its own command, leaves it public, and a new
// login follows), and the next calls on it work without a new login; a fresh
// start then finds the token's objects as they were before the call or as
// the call leaves them, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "p11/api/tests/application_template.h"
#include "p11/api/tests/module_fixture.h"
#include "qvp11/extension_interface.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/e2e/card_errors_fixture.h"
#include "tests/support/card_faults.h"
#include "vtoken/fault.h"
#include "vtoken/image_codec.h"
#include "vtoken/token_directory.h"

namespace {

using Bytes = std::vector<uint8_t>;

using cardtest::ArmFault;
using cardtest::FaultsStruck;
using cardtest::kCountingTrigger;
using cardtest::kPin;
using cardtest::kToken;
using cardtest::RvText;
using cardtest::Utf8;
using qvtest::InsText;
using qvtest::kEveryIns;

const std::string kSigned = "signed after a card error";


std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const uint8_t b : bytes) text += InsText(b);
  return text;
}

// The ways the k-th command of that INS fails.
std::vector<std::string> FailuresOf(uint8_t ins, uint32_t k) {
  const std::string at = "@" + InsText(ins) + "#" + std::to_string(k);
  return {"error:send:5" + at, "error:status:5" + at, "reply:" + InsText(ins) + ":6F00" + at,
          "reply:" + InsText(ins) + ":6581" + at};
}

enum class Call {
  kCreatePrivateData,
  kCreatePublicData,
  kSetPublicLabel,
  kSetPrivateValue,
  kDestroyPublicData,
  kDestroyPrivateData,
  kDestroyPrivateKey,
  kSetPin,
  kInitPin,
  kLogin,
  kReadPrivateValue,
  kCreateContainer,
  kDeleteContainer,
  kSign,
};

struct CallCase {
  const char* name;
  Call call;
  CK_USER_TYPE role;
  // The call logs in: a session public before it and after its failure.
  bool bLogsIn;
};

const CallCase kCalls[] = {
    {"CreatePrivateData", Call::kCreatePrivateData, CKU_USER, false},
    {"CreatePublicData", Call::kCreatePublicData, CKU_USER, false},
    {"SetPublicLabel", Call::kSetPublicLabel, CKU_USER, false},
    {"SetPrivateValue", Call::kSetPrivateValue, CKU_USER, false},
    {"DestroyPublicData", Call::kDestroyPublicData, CKU_USER, false},
    {"DestroyPrivateData", Call::kDestroyPrivateData, CKU_USER, false},
    {"DestroyPrivateKey", Call::kDestroyPrivateKey, CKU_USER, false},
    {"SetPin", Call::kSetPin, CKU_USER, false},
    {"InitPin", Call::kInitPin, CKU_SO, false},
    {"Login", Call::kLogin, CKU_USER, true},
    {"ReadPrivateValue", Call::kReadPrivateValue, CKU_USER, false},
    {"CreateContainer", Call::kCreateContainer, CKU_USER, false},
    {"DeleteContainer", Call::kDeleteContainer, CKU_USER, false},
    {"Sign", Call::kSign, CKU_USER, false},
};

class CardErrorsAtEveryCommand : public ModuleTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // The token's objects: a public data object "target", a container "box", a
  // private data object "secret", key pairs "signer" and "other" made on
  // the token; then the module finalised and the image kept.
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("every command")) << stack_.Daemon().Output();
    stack_.SetBusyTimes(kToken, 0, 50);
    Initialize();
    hSession_ = Open();
    ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
    ASSERT_EQ(RvText(CreateData("target", Bytes(40, 0x11), false)), RvText(CKR_OK));
    ASSERT_EQ(RvText(Make(Call::kCreateContainer, "box")), RvText(CKR_OK));
    ASSERT_EQ(RvText(CreateData("secret", Bytes(60, 0x22), true)), RvText(CKR_OK));
    ASSERT_EQ(RvText(GeneratePair("signer")), RvText(CKR_OK));
    ASSERT_EQ(RvText(GeneratePair("other")), RvText(CKR_OK));
    Finalize();
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  void Finalize() {
    if (bInitialized_) C_Finalize(nullptr);
    bInitialized_ = false;
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(RvText(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession)),
              RvText(CKR_OK));
    return hSession;
  }

  const std::string& PinOf(CK_USER_TYPE role) const { return role == CKU_SO ? kSOPin : kPin; }
  CK_RV LogIn(CK_USER_TYPE role) { return C_Login(hSession_, role, Utf8(PinOf(role)), PinOf(role).size()); }

  // The token out and in again, from the baseline's image when asked (the
  // daemon's file cache empty either way); the module with a session, the
  // user logged in.
  void Reinsert(bool bFromBaseline, bool bLogIn = true, CK_USER_TYPE role = CKU_USER) {
    Finalize();
    vtoken::TokenDirectory tokens = Tokens();
    tokens.remove(kToken);
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
    tokens.update(kToken, [&](vtoken::CardImage& image) {
      image.faults.clear();
      if (!bFromBaseline) return;
      const vtoken::UsbIdentity usb = image.usb;
      image = vtoken::copy_image(baseline_);
      image.usb = usb;
    });
    tokens.insert(kToken);
    ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
    Initialize();
    hSession_ = Open();
    if (bLogIn) {
      ASSERT_EQ(RvText(LogIn(role)), RvText(CKR_OK));
    }
  }

  void Arm(const std::string& fault) { ArmFault(Tokens(), fault); }
  bool Struck() { return FaultsStruck(Tokens()); }
  // The commands the card got of each INS while work ran.
  std::map<uint8_t, uint32_t> CommandsDuring(const std::function<void()>& work) {
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      for (const uint8_t ins : kEveryIns)
        image.faults.push_back(vtoken::parse_fault("busy:0@" + InsText(ins) + "#" + std::to_string(kCountingTrigger)));
    });
    work();
    std::map<uint8_t, uint32_t> counts;
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      for (const vtoken::Fault& fault : image.faults)
        if (fault.has_trigger() && fault.trigger_writes < kCountingTrigger)
          counts[static_cast<uint8_t>(fault.trigger_ins)] = kCountingTrigger - fault.trigger_writes;
      image.faults.clear();
    });
    return counts;
  }

  CK_STATE State() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(hSession_, &info), CKR_OK);
    return info.state;
  }

  CK_RV CreateData(const std::string& label, const Bytes& value, bool bPrivate) {
    qvtest::Template data;
    data.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, bPrivate).Text(CKA_LABEL, label);
    data.Flag(CKA_MODIFIABLE, true).Add(CKA_VALUE, value);
    CK_OBJECT_HANDLE hData = CK_INVALID_HANDLE;
    return C_CreateObject(hSession_, data.Entries(), data.Count(), &hData);
  }

  CK_RV GeneratePair(const std::string& label) {
    qvtest::Template publicHalf, privateHalf;
    publicHalf.Flag(CKA_TOKEN, true).Number(CKA_MODULUS_BITS, 1024).Text(CKA_LABEL, label);
    privateHalf.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Text(CKA_LABEL, label);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    return C_GenerateKeyPair(hSession_, &mechanism, publicHalf.Entries(), publicHalf.Count(), privateHalf.Entries(),
                             privateHalf.Count(), &hPublic, &hPrivate);
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass, const std::string& label) {
    qvtest::Template search;
    search.Number(CKA_CLASS, objectClass).Text(CKA_LABEL, label);
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    if (C_FindObjectsInit(hSession_, search.Entries(), search.Count()) != CKR_OK) return {};
    if (C_FindObjects(hSession_, found.data(), found.size(), &count) != CKR_OK) count = 0;
    C_FindObjectsFinal(hSession_);
    found.resize(count);
    return found;
  }
  CK_OBJECT_HANDLE One(CK_OBJECT_CLASS objectClass, const std::string& label) {
    const std::vector<CK_OBJECT_HANDLE> found = Find(objectClass, label);
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }

  CK_RV Read(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, Bytes* pValue) {
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(hSession_, hObject, &entry, 1);
    if (rv != CKR_OK) return rv;
    pValue->assign(entry.ulValueLen, 0);
    entry.pValue = pValue->data();
    rv = C_GetAttributeValue(hSession_, hObject, &entry, 1);
    pValue->resize(rv == CKR_OK ? entry.ulValueLen : 0);
    return rv;
  }

  // Every object the session sees: class, label, value or modulus, sorted;
  // "!RV" for what does not read.
  std::vector<std::string> Listing() {
    std::vector<CK_OBJECT_HANDLE> found(128);
    CK_ULONG count = 0;
    if (C_FindObjectsInit(hSession_, nullptr, 0) != CKR_OK) return {"FAILED"};
    const CK_RV rv = C_FindObjects(hSession_, found.data(), found.size(), &count);
    C_FindObjectsFinal(hSession_);
    if (rv != CKR_OK) return {"FAILED " + RvText(rv)};
    std::vector<std::string> lines;
    for (CK_ULONG i = 0; i < count; ++i) {
      std::string line;
      for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_MODULUS, CKA_CONTAINER_NAME}) {
        Bytes value;
        const CK_RV readRv = Read(found[i], type, &value);
        line += (readRv != CKR_OK ? "!" + RvText(readRv) : Hex(value)) + " ";
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The container names the token lists, sorted: a change that failed may
  // leave a record where the directory had a free entry.
  std::string Containers() {
    AUX_FUNCTION_LIST* pAux = nullptr;
    if (E_GetAuxFunctionList(&pAux) != CKR_OK) return "!";
    Bytes names(4096);
    CK_ULONG length = names.size();
    const CK_RV rv = pAux->E_ListContainers(kSlot0, names.data(), &length);
    if (rv != CKR_OK) return "!" + RvText(rv);
    std::vector<std::string> sorted;
    for (CK_ULONG at = 0; at < length && names[at] != 0;) {
      const std::string name(reinterpret_cast<const char*>(&names[at]));
      sorted.push_back(name);
      at += name.size() + 1;
    }
    std::sort(sorted.begin(), sorted.end());
    std::string listed;
    for (const std::string& name : sorted) listed += name + "|";
    return listed;
  }

  // A signature with the key "signer" (found now, unless given).
  CK_RV Sign(CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE) {
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (hKey == CK_INVALID_HANDLE) hKey = One(CKO_PRIVATE_KEY, "signer");
    CK_RV rv = C_SignInit(hSession_, &mechanism, hKey);
    if (rv != CKR_OK) return rv;
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    return C_Sign(hSession_, reinterpret_cast<CK_BYTE*>(const_cast<char*>(kSigned.data())), kSigned.size(), signature,
                  &length);
  }

  CK_RV Make(Call call, const char* container = "new-box") {
    AUX_FUNCTION_LIST* pAux = nullptr;
    switch (call) {
      case Call::kCreatePrivateData: return CreateData("made", Bytes(300, 0x5C), true);
      case Call::kCreatePublicData: return CreateData("made", Bytes(300, 0x5D), false);
      case Call::kSetPublicLabel: {
        qvtest::Template label;
        label.Text(CKA_LABEL, "renamed");
        return C_SetAttributeValue(hSession_, target_, label.Entries(), label.Count());
      }
      case Call::kSetPrivateValue: {
        qvtest::Template value;
        value.Add(CKA_VALUE, Bytes(420, 0x3A));
        return C_SetAttributeValue(hSession_, target_, value.Entries(), value.Count());
      }
      case Call::kDestroyPublicData:
      case Call::kDestroyPrivateData:
      case Call::kDestroyPrivateKey: return C_DestroyObject(hSession_, target_);
      case Call::kSetPin: return C_SetPIN(hSession_, Utf8(kPin), kPin.size(), Utf8(kPin), kPin.size());
      case Call::kInitPin: return C_InitPIN(hSession_, Utf8(kPin), kPin.size());
      case Call::kLogin: return LogIn(CKU_USER);
      case Call::kReadPrivateValue: {
        Bytes value;
        return Read(target_, CKA_VALUE, &value);
      }
      case Call::kCreateContainer:
        return E_GetAuxFunctionList(&pAux) != CKR_OK ? CKR_GENERAL_ERROR : pAux->E_CreateContainer(kSlot0, container);
      case Call::kDeleteContainer:
        return E_GetAuxFunctionList(&pAux) != CKR_OK ? CKR_GENERAL_ERROR : pAux->E_DeleteContainer(kSlot0, "box");
      case Call::kSign: return Sign(target_);
    }
    return CKR_GENERAL_ERROR;
  }

  // What the call works on, found before it.
  void Prepare(Call call) {
    switch (call) {
      case Call::kSetPublicLabel:
      case Call::kDestroyPublicData: target_ = One(CKO_DATA, "target"); break;
      case Call::kSetPrivateValue:
      case Call::kDestroyPrivateData:
      case Call::kReadPrivateValue: target_ = One(CKO_DATA, "secret"); break;
      case Call::kDestroyPrivateKey: target_ = One(CKO_PRIVATE_KEY, "other"); break;
      case Call::kSign: target_ = One(CKO_PRIVATE_KEY, "signer"); break;
      default: target_ = CK_INVALID_HANDLE;
    }
  }

  // From a fresh start: the objects with the user logged in, the containers.
  std::vector<std::string> CardState() {
    EXPECT_NO_FATAL_FAILURE(Reinsert(false));
    std::vector<std::string> state = Listing();
    state.push_back("containers " + Containers());
    Finalize();
    return state;
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE target_ = CK_INVALID_HANDLE;
  vtoken::CardImage baseline_;
};

TEST_P(CardErrorsAtEveryCommand, EachCommandFailingAnswersADeviceErrorAndTheNextCallsWork) {
  const CallCase& c = kCalls[GetParam()];
  CheckAnswers(std::string("the row ") + c.name);
  const CK_STATE loggedIn = c.role == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
  ASSERT_NO_FATAL_FAILURE(Reinsert(true, !c.bLogsIn, c.role));
  const std::vector<std::string> old = CardState();
  ASSERT_NO_FATAL_FAILURE(Reinsert(true, !c.bLogsIn, c.role));
  Prepare(c.call);
  CK_RV counted = CKR_GENERAL_ERROR;
  const std::map<uint8_t, uint32_t> commands = CommandsDuring([&] { counted = Make(c.call); });
  ASSERT_EQ(RvText(counted), RvText(CKR_OK));
  const std::vector<std::string> made = CardState();
  std::string counts;
  for (const auto& [ins, n] : commands) counts += " " + InsText(ins) + "x" + std::to_string(n);
  std::cout << c.name << " sends" << counts << std::endl;
  for (const auto& [ins, n] : commands) {
    for (uint32_t k = 1; k <= n; ++k) {
      for (const std::string& fault : FailuresOf(ins, k)) {
        SCOPED_TRACE(std::string(c.name) + ", " + fault);
        qvtest::AnswerCheck::At(fault);
        ASSERT_NO_FATAL_FAILURE(Reinsert(true, !c.bLogsIn, c.role));
        Prepare(c.call);
        Arm(fault);
        const CK_RV rv = Make(c.call);
        EXPECT_TRUE(Struck()) << "the fault did not strike";
        if (rv != CKR_OK) {
          EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
        }
        // A PIN change whose own command failed leaves unknown which PIN
        // the card holds: the login ends, as a failed C_Login leaves none.
        const bool bPinInDoubt = c.call == Call::kSetPin && rv != CKR_OK && fault.find("@24#") != std::string::npos;
        const bool bLoggedOut = (c.bLogsIn && rv != CKR_OK) || bPinInDoubt;
        const CK_STATE expected = bLoggedOut ? CKS_RW_PUBLIC_SESSION : loggedIn;
        EXPECT_EQ(State(), expected) << "the session's login";
        // The next calls on the session, without a new login.
        if (bLoggedOut) {
          EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the next login";
        }
        if (expected != CKS_RW_SO_FUNCTIONS) {
          EXPECT_EQ(RvText(Sign()), RvText(CKR_OK)) << "a signature after it";
        }
        const std::vector<std::string> listing = Listing();
        EXPECT_TRUE(listing.empty() || listing.front().rfind("FAILED", 0) != 0) << "a listing after it";
        const std::vector<std::string> now = CardState();
        EXPECT_TRUE(now == old || now == made) << "the token holds neither the old state nor the new";
        if (now != old && now != made) {
          for (const std::string& line : now) std::cout << "  now  " << line << "\n";
          for (const std::string& line : old) std::cout << "  old  " << line << "\n";
          for (const std::string& line : made) std::cout << "  made " << line << "\n";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, CardErrorsAtEveryCommand, ::testing::Range<size_t>(0, std::size(kCalls)),
                         [](const ::testing::TestParamInfo<size_t>& param) { return kCalls[param.param].name; });

// ------------------------------------------------ C_InitToken cut short

// C_InitToken over a token whose owner has a PIN of their own, with each of
// its commands failing in turn: at the send, at the status (the card ran
// it), or answered 6581. Whatever the cut leaves, the default user PIN
// opens none of the old private objects, in the process that made the call
// or in a fresh one, and a C_InitToken run again finishes the
// initialisation: the default PIN logs in, to a token without the old
// objects.
struct CutWay {
  const char* name;
  const char* text;  // the fault, or the status word the card answers
  bool bReply;
};
const CutWay kCutWays[] = {
    {"SendLost", "error:send:5", false}, {"StatusLost", "error:status:5", false}, {"Refused6581", "6581", true}};

class InitialisationCutAtEveryCommand : public CardErrorsAtEveryCommand {
 protected:
  void SetUp() override {
    CardErrorsAtEveryCommand::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Reinsert(true));
    ASSERT_EQ(RvText(C_SetPIN(hSession_, Utf8(kPin), kPin.size(), Utf8(kOwnerPin), kOwnerPin.size())),
              RvText(CKR_OK));
    Finalize();
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
  }

  CK_RV InitToken() {
    EXPECT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    return C_InitToken(kSlot0, Utf8(kSOPin), kSOPin.size(), label);
  }

  // The old private objects the default user PIN opens: "FAILED" when the
  // login or the search fails otherwise than by a refused PIN.
  std::vector<std::string> OpenedByTheDefaultPin() {
    hSession_ = Open();
    const CK_RV rv = LogIn(CKU_USER);
    if (rv == CKR_PIN_INCORRECT) return {};
    if (rv != CKR_OK) return {"FAILED " + RvText(rv)};
    std::vector<std::string> opened;
    for (const char* label : {"secret", "signer", "other"})
      for (const CK_OBJECT_CLASS objectClass : {CKO_DATA, CKO_PRIVATE_KEY})
        if (!Find(objectClass, label).empty()) opened.push_back(label);
    EXPECT_EQ(C_Logout(hSession_), CKR_OK);
    return opened;
  }

  const std::string kOwnerPin = "owner-pin";
};

TEST_P(InitialisationCutAtEveryCommand, NeverOpensTheOldPrivateObjectsToTheDefaultPinAndRunsWholeAgain) {
  const CutWay& way = kCutWays[GetParam()];
  CheckAnswers(std::string("C_InitToken cut, ") + way.name);
  ASSERT_NO_FATAL_FAILURE(Reinsert(true, false));
  CK_RV counted = CKR_GENERAL_ERROR;
  const std::map<uint8_t, uint32_t> commands = CommandsDuring([&] { counted = InitToken(); });
  ASSERT_EQ(RvText(counted), RvText(CKR_OK));
  std::string counts;
  for (const auto& [ins, n] : commands) counts += " " + InsText(ins) + "x" + std::to_string(n);
  std::cout << "C_InitToken sends" << counts << std::endl;
  for (const auto& [ins, n] : commands) {
    for (uint32_t k = 1; k <= n; ++k) {
      const std::string at = "@" + InsText(ins) + "#" + std::to_string(k);
      const std::string fault = way.bReply ? "reply:" + InsText(ins) + ":" + way.text + at : way.text + at;
      SCOPED_TRACE(fault);
      qvtest::AnswerCheck::At(fault);
      ASSERT_NO_FATAL_FAILURE(Reinsert(true, false));
      Arm(fault);
      const CK_RV rv = InitToken();
      EXPECT_TRUE(Struck()) << "the fault did not strike";
      if (rv != CKR_OK) {
        EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
      }
      EXPECT_EQ(OpenedByTheDefaultPin(), std::vector<std::string>{}) << "in the process that made the call";
      Finalize();
      Initialize();
      EXPECT_EQ(OpenedByTheDefaultPin(), std::vector<std::string>{}) << "in a fresh process";
      if (rv == CKR_OK) continue;
      ASSERT_EQ(RvText(InitToken()), RvText(CKR_OK)) << "the initialisation run again";
      EXPECT_EQ(OpenedByTheDefaultPin(), std::vector<std::string>{});
      EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the default PIN after the initialisation ran again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachWay, InitialisationCutAtEveryCommand, ::testing::Range<size_t>(0, std::size(kCutWays)),
                         [](const ::testing::TestParamInfo<size_t>& row) { return kCutWays[row.param].name; });

}  // namespace
