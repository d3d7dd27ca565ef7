// The card's verdict on a command a call sent for its own work reaches the
// caller, over the real daemon and driver and a virtual token: a PIN the
// card refuses after the token lock's catch-up with another process's
// change met a card failure (which the catch-up absorbs) answers
// CKR_PIN_INCORRECT or CKR_PIN_LOCKED with the try the card counted; a
// block the card refuses to a private-key operation answers the data's
// code; a PIN the card took answers CKR_DEVICE_ERROR when the write of the
// token's PIN-state flags after it failed, and is in force; random bytes
// the card failed to give are a device error. What a process's first reach
// of the token reads is never taken for an answer when the card failed a
// command of it: the call answers CKR_DEVICE_ERROR, and the next call in
// the same process reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/card_errors_fixture.h"
#include "tests/e2e/client_programs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace cardtest;

const std::string kWrongPin = "0000";

class CardVerdicts : public CardErrors {
 protected:
  // Another process (pkcs11-tool) writes a data object, public or private.
  void AnotherProcessWrites(bool bPrivate) {
    const std::string value = dir_.File("value");
    std::ofstream(value) << "written by another process";
    const std::string output = qvtest::RunCommand(qvtest::Pkcs11ToolCommand(
        "--login --pin " + kPin + " --write-object " + value + " --type data --label other-" +
        std::to_string(++written_) + (bPrivate ? " --private" : "")));
    EXPECT_FALSE(qvtest::Has(output, "(exit status")) << output;
  }
  void SetUserTries(uint8_t ucTries) {
    Tokens().update(kToken, [&](vtoken::CardImage& image) { image.user_pin.tries_left = ucTries; });
  }

  // The labels of the data objects a session sees, sorted.
  std::vector<std::string> DataLabels(CK_SESSION_HANDLE hSession) {
    std::vector<std::string> labels;
    for (const CK_OBJECT_HANDLE hObject : Find(hSession, CKO_DATA)) {
      char label[64] = {};
      CK_ATTRIBUTE entry = {CKA_LABEL, label, sizeof label - 1};
      EXPECT_EQ(C_GetAttributeValue(hSession, hObject, &entry, 1), CKR_OK);
      labels.emplace_back(label, entry.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : entry.ulValueLen);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
  }
  CK_RV OpenSession(CK_SESSION_HANDLE* phSession) {
    return C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, phSession);
  }

  qvtest::TempDir dir_;
  int written_ = 0;
};

// The lock's catch-up with the other process's change reads the volume it
// wrote, and the card fails that read; the call goes on and the card judges
// the PIN.
TEST_F(CardVerdicts, APinTheCardRefusesAfterACatchUpItFailedAnswersTheVerdict) {
  struct Row {
    const char* name;
    bool bPrivateWrite;
    uint8_t ucTriesBefore;
    CK_RV expected;
    const char* triesAfter;
  };
  const Row rows[] = {
      {"C_Login with a wrong PIN", false, 10, CKR_PIN_INCORRECT, "9/10 10/10"},
      {"C_SetPIN with a wrong old PIN", true, 10, CKR_PIN_INCORRECT, "9/10 10/10"},
      {"C_Login with a wrong PIN at the last try", false, 1, CKR_PIN_LOCKED, "0/10 10/10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUserTries(10);
    // C_SetPIN is made logged in, with the private objects loaded.
    const bool bSetPin = row.bPrivateWrite;
    if (bSetPin) {
      ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
      Find(hSession_, CKO_DATA);
    }
    AnotherProcessWrites(row.bPrivateWrite);
    SetUserTries(row.ucTriesBefore);
    Arm("error:status:5@B0#1");
    const std::string newPin = "98765";
    const CK_RV rv = bSetPin ? C_SetPIN(hSession_, Utf8(kWrongPin), kWrongPin.size(), Utf8(newPin), newPin.size())
                             : C_Login(hSession_, CKU_USER, Utf8(kWrongPin), kWrongPin.size());
    EXPECT_EQ(RvText(rv), RvText(row.expected));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(Tries(), row.triesAfter);
    if (bSetPin) {
      ASSERT_EQ(C_Logout(hSession_), CKR_OK);
    }
  }
}

// 128 bytes of 0xFF are no block a 1024-bit key takes: the card answers
// 6A80 to the private-key operation.
TEST_F(CardVerdicts, ABlockTheCardRefusesToAPrivateKeyOperationAnswersTheDatasCode) {
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  ASSERT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK));
  const std::vector<CK_OBJECT_HANDLE> keys = Find(hSession_, CKO_PRIVATE_KEY, "signer");
  ASSERT_EQ(keys.size(), 1u);
  std::vector<CK_BYTE> block(128, 0xFF);
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    bool bDecrypt;
    CK_RV expected;
  } operations[] = {
      {"C_Decrypt, CKM_RSA_X_509", CKM_RSA_X_509, true, CKR_ENCRYPTED_DATA_INVALID},
      {"C_Decrypt, CKM_RSA_PKCS", CKM_RSA_PKCS, true, CKR_ENCRYPTED_DATA_INVALID},
      {"C_Sign, CKM_RSA_X_509", CKM_RSA_X_509, false, CKR_SIGNATURE_INVALID},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    CK_MECHANISM mechanism = {op.mechanism, nullptr, 0};
    CK_BYTE out[256];
    CK_ULONG length = sizeof out;
    CK_RV rv = op.bDecrypt ? C_DecryptInit(hSession_, &mechanism, keys[0]) : C_SignInit(hSession_, &mechanism, keys[0]);
    ASSERT_EQ(RvText(rv), RvText(CKR_OK));
    rv = op.bDecrypt ? C_Decrypt(hSession_, block.data(), block.size(), out, &length)
                     : C_Sign(hSession_, block.data(), block.size(), out, &length);
    EXPECT_EQ(RvText(rv), RvText(op.expected));
  }
  EXPECT_EQ(RvText(SignInitAndSign()), RvText(CKR_OK)) << "the next operation";
}

// The card took the PIN, and the write of the PIN-state flags after it
// (the call's last card write) fails: a device error, and the new PIN logs
// in. Each call runs once as it is, its card writes counted, then again
// with its last one failing.
TEST_F(CardVerdicts, APinTheCardTookIsInForceWhenTheFlagsWriteFails) {
  const std::string newPin = "98765";
  const auto setPin = [&](const std::string& from, const std::string& to) {
    return C_SetPIN(hSession_, Utf8(from), from.size(), Utf8(to), to.size());
  };
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  CK_RV rv = CKR_OK;
  const uint32_t setPinWrites = CommandsDuring("D6", [&] { rv = setPin(kPin, newPin); });
  ASSERT_EQ(RvText(rv), RvText(CKR_OK));
  ASSERT_NE(setPinWrites, 0u);
  Arm("error:send:5@D6#" + std::to_string(setPinWrites));
  EXPECT_EQ(RvText(setPin(newPin, kPin)), RvText(CKR_DEVICE_ERROR));
  EXPECT_TRUE(Struck()) << "the fault did not strike";
  EXPECT_EQ(StateOf(hSession_), CKS_RW_USER_FUNCTIONS) << "the login stands";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the PIN C_SetPIN set";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);

  ASSERT_EQ(RvText(LogIn(CKU_SO)), RvText(CKR_OK));
  const uint32_t initPinWrites = CommandsDuring("D6", [&] { rv = InitUserPin(); });
  ASSERT_EQ(RvText(rv), RvText(CKR_OK));
  ASSERT_NE(initPinWrites, 0u);
  Arm("error:send:5@D6#" + std::to_string(initPinWrites));
  EXPECT_EQ(RvText(InitUserPin()), RvText(CKR_DEVICE_ERROR));
  EXPECT_TRUE(Struck()) << "the fault did not strike";
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  EXPECT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK)) << "the PIN C_InitPIN set";
  EXPECT_EQ(Tries(), "10/10 10/10");
}

TEST_F(CardVerdicts, RandomBytesTheCardFailsToGiveAreADeviceError) {
  for (const std::string& fault : CardErrorsOf("84")) {
    SCOPED_TRACE(fault);
    CK_BYTE random[16];
    Arm(fault);
    EXPECT_EQ(RvText(C_GenerateRandom(hSession_, random, sizeof random)), RvText(CKR_DEVICE_ERROR));
    EXPECT_TRUE(Struck()) << "the fault did not strike";
    EXPECT_EQ(RvText(C_GenerateRandom(hSession_, random, sizeof random)), RvText(CKR_OK)) << "once cleared";
  }
}

// A process reaches the token first in C_Initialize (the attach: the PKI
// application, the storage, the mechanisms and the PIN lengths) and its
// first C_OpenSession (the public objects). Each of their commands fails in
// turn, counted by INS, at the send, at the status or answered 6F00: the
// opening answers CKR_DEVICE_ERROR or CKR_OK with every public object
// listed, and once the fault is cleared the same process opens a session
// and lists them all.
TEST_F(CardVerdicts, AProcessesFirstReachOfTheTokenNeverTakesAFailedReadForAnAnswer) {
  ASSERT_EQ(RvText(LogIn(CKU_USER)), RvText(CKR_OK));
  for (const char* label : {"one", "two", "three"}) {
    qvtest::Template object;
    object.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_VALUE, label);
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(hSession_, object.Entries(), object.Count(), &hObject), CKR_OK);
  }
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  const std::vector<std::string> all = DataLabels(hSession_);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  std::map<std::string, uint32_t> counts;
  for (const char* ins : {"A4", "B0", "C0", "84", "EA", "FC"}) {
    counts[ins] = CommandsDuring(ins, [&] {
      Initialize();
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      EXPECT_EQ(OpenSession(&hSession), CKR_OK);
      C_Finalize(nullptr);
    });
  }
  for (const auto& [ins, count] : counts) std::cout << "commands of INS " << ins << ": " << count << std::endl;
  ASSERT_NE(counts["A4"], 0u);
  ASSERT_NE(counts["B0"], 0u);
  for (const auto& [ins, count] : counts) {
    for (uint32_t k = 1; k <= count; ++k) {
      const std::string trigger = "@" + ins + "#" + std::to_string(k);
      for (const std::string& fault : {"error:send:5" + trigger, "error:status:5" + trigger, "reply:" + ins + ":6F00" + trigger}) {
        SCOPED_TRACE(fault);
        Arm(fault);
        Initialize();
        CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
        const CK_RV rv = OpenSession(&hSession);
        EXPECT_TRUE(Struck()) << "the fault did not strike";
        if (rv == CKR_OK) {
          EXPECT_EQ(DataLabels(hSession), all) << "the first session's listing";
        } else {
          EXPECT_EQ(RvText(rv), RvText(CKR_DEVICE_ERROR));
          ASSERT_EQ(RvText(OpenSession(&hSession)), RvText(CKR_OK)) << "once cleared";
          EXPECT_EQ(DataLabels(hSession), all) << "the listing once cleared";
        }
        CK_ULONG ulMechanisms = 0;
        EXPECT_EQ(C_GetMechanismList(kSlot0, nullptr, &ulMechanisms), CKR_OK);
        EXPECT_NE(ulMechanisms, 0u);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      }
    }
  }
}

}  // namespace
