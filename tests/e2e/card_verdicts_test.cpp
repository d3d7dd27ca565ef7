// The card's verdict on a command a call sent for its own work reaches the
// caller, over the real daemon and driver and a virtual token: a PIN the
// card refuses after the token lock's catch-up with another process's
// change met a card failure (which the catch-up absorbs) answers
// CKR_PIN_INCORRECT or CKR_PIN_LOCKED with the try the card counted; a
// block the card refuses to a private-key operation answers the data's
// code; a PIN the card took answers CKR_DEVICE_ERROR when the write of the
// token's PIN-state flags after it failed, and is in force; random bytes
// the card failed to give are a device error.
#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
