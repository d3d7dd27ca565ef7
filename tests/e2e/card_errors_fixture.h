// What the tests of a card failing commands share: the token the module
// test puts in the first reader, the faults that fail a command, and a
// fixture with an initialised token, a read-write session and helpers that
// arm faults, count commands, read the PIN tries, find objects and sign.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "p11/api/tests/application_template.h"
#include "p11/api/tests/module_fixture.h"
#include "tests/support/card_faults.h"
#include "vtoken/fault.h"
#include "vtoken/image_codec.h"
#include "vtoken/token_directory.h"

namespace cardtest {

using Bytes = std::vector<uint8_t>;

// The token ModuleTest puts in the first reader, and its user PIN once
// initialised.
inline constexpr char kToken[] = "first";
inline const std::string kPin = qvtest::TokenStack::kDefaultUserPin;
using qvtest::kCountingTrigger;
inline const std::string kSigned = "signed through a card error";

inline std::string RvText(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  return text;
}

inline CK_UTF8CHAR* Utf8(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

// The ways a card fails the first command of that INS (hex) sent from now.
inline std::vector<std::string> CardErrorsOf(const std::string& ins) {
  return {"error:send:5@" + ins + "#1", "error:status:5@" + ins + "#1", "reply:" + ins + ":6F00",
          "reply:" + ins + ":6581"};
}

// Arms a fault on the token kToken of a token directory.
inline void ArmFault(vtoken::TokenDirectory tokens, const std::string& fault) {
  tokens.update(kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(fault)); });
}

// Whether every fault armed on kToken struck; what is left is cleared.
inline bool FaultsStruck(vtoken::TokenDirectory tokens) {
  bool bStruck = false;
  tokens.update(kToken, [&](vtoken::CardImage& image) {
    bStruck = image.faults.empty();
    image.faults.clear();
  });
  return bStruck;
}

// The tries left of both PINs of kToken as the card counts them,
// "user/max SO/max".
inline std::string PinTries(const vtoken::TokenDirectory& tokens) {
  const vtoken::CardImage image = tokens.read(kToken);
  return std::to_string(image.user_pin.tries_left) + "/" + std::to_string(image.user_pin.max_tries) + " " +
         std::to_string(image.so_pin.tries_left) + "/" + std::to_string(image.so_pin.max_tries);
}

inline CK_STATE LoggedInState(CK_USER_TYPE role) {
  return role == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
}

class CardErrors : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("card errors")) << stack_.Daemon().Output();
    // The private-key operation answers at once: the card refuses a command
    // sent while it is still busy with one whose answer was lost, and the
    // call after the fault is not to depend on how long ago it struck.
    stack_.SetBusyTimes(kToken, 0, 50);
    Initialize();
    hSession_ = Open();
    ASSERT_NE(hSession_, CK_INVALID_HANDLE);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_RW_SESSION) {
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(RvText(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | flags, nullptr, nullptr, &hSession)), RvText(CKR_OK))
        << "C_OpenSession";
    return hSession;
  }

  const std::string& PinOf(CK_USER_TYPE role) const { return role == CKU_SO ? kSOPin : kPin; }
  CK_RV LogIn(CK_USER_TYPE role) { return C_Login(hSession_, role, Utf8(PinOf(role)), PinOf(role).size()); }

  void Arm(const std::string& fault) { ArmFault(Tokens(), fault); }
  bool Struck() { return FaultsStruck(Tokens()); }
  // The commands of that INS the card got while work ran.
  uint32_t CommandsDuring(const std::string& ins, const std::function<void()>& work) {
    Arm("busy:0@" + ins + "#" + std::to_string(kCountingTrigger));
    work();
    uint32_t left = kCountingTrigger;
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      if (image.faults.size() == 1) left = image.faults[0].trigger_writes;
      image.faults.clear();
    });
    return kCountingTrigger - left;
  }

  CK_STATE StateOf(CK_SESSION_HANDLE hSession) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_OK);
    return info.state;
  }

  std::string Tries() { return PinTries(Tokens()); }

  // The objects the session sees of that class, with that label when given.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass,
                                     const std::string& label = "") {
    qvtest::Template search;
    search.Number(CKA_CLASS, objectClass);
    if (!label.empty()) search.Text(CKA_LABEL, label);
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(hSession, search.Entries(), search.Count()), CKR_OK);
    EXPECT_EQ(C_FindObjects(hSession, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(hSession), CKR_OK);
    found.resize(count);
    return found;
  }

  // An RSA pair generated on the token; the user is logged in.
  CK_RV GeneratePair(const std::string& label) {
    qvtest::Template publicHalf, privateHalf;
    publicHalf.Flag(CKA_TOKEN, true).Number(CKA_MODULUS_BITS, 1024).Text(CKA_LABEL, label);
    privateHalf.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Text(CKA_LABEL, label);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
    return C_GenerateKeyPair(hSession_, &mechanism, publicHalf.Entries(), publicHalf.Count(), privateHalf.Entries(),
                             privateHalf.Count(), &hPublic, &hPrivate);
  }

  // C_SignInit with the private key "signer" (made by the first call, with
  // the user logged in), and C_Sign.
  CK_RV SignInit() {
    std::vector<CK_OBJECT_HANDLE> keys = Find(hSession_, CKO_PRIVATE_KEY, "signer");
    if (keys.empty() && GeneratePair("signer") == CKR_OK) keys = Find(hSession_, CKO_PRIVATE_KEY, "signer");
    if (keys.empty()) return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    return C_SignInit(hSession_, &mechanism, keys[0]);
  }
  CK_RV Sign() {
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    return C_Sign(hSession_, reinterpret_cast<CK_BYTE*>(const_cast<char*>(kSigned.data())), kSigned.size(), signature,
                  &length);
  }
  CK_RV SignInitAndSign() {
    const CK_RV rv = SignInit();
    return rv != CKR_OK ? rv : Sign();
  }
  CK_RV InitUserPin() { return C_InitPIN(hSession_, Utf8(kPin), kPin.size()); }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
};

}  // namespace cardtest
