// pkcs11-tool signs, verifies and decrypts with an RSA key pair the token
// generated, and openssl, from the exported public key, judges each result.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_programs.h"

namespace {

using qvtest::Has;
using qvtest::RunCommand;

class Pkcs11ToolCrypto : public TokenKeyTest {};

// Each signature verifies under openssl and pkcs11-tool, and a changed
// message fails under both.
TEST_F(Pkcs11ToolCrypto, SignaturesOfTheTokenKeyVerifyUnderOpenSsl) {
  const std::string message = dir_.File("message"), changed = dir_.File("changed");
  qvtest::WriteFile(message, "a message signed on the token\n");
  qvtest::WriteFile(changed, "a message signed on the token!\n");
  struct Case {
    std::string mechanism;
    std::string opensslVerify;  // followed by the signature file
    std::string messageOption;  // before the message file
  };
  const std::string key = " -verify " + PublicKeyPem() + " -signature ";
  for (const Case& c :
       {Case{"SHA1-RSA-PKCS", "openssl dgst -sha1" + key, " "}, Case{"MD5-RSA-PKCS", "openssl dgst -md5" + key, " "},
        Case{"RSA-PKCS", "openssl pkeyutl -verify -pubin -inkey " + PublicKeyPem() + " -sigfile ", " -in "}}) {
    SCOPED_TRACE(c.mechanism);
    const std::string signature = dir_.File(c.mechanism + ".sig");
    const std::string signing = LoggedInPkcs11Tool("--sign --mechanism " + c.mechanism + " --id 01 --input-file " +
                                                   message + " --output-file " + signature);
    ASSERT_FALSE(Has(signing, "exit status")) << signing;
    EXPECT_EQ(qvtest::ReadFile(signature).size(), 128u);

    const std::string verified = RunCommand(c.opensslVerify + signature + c.messageOption + message);
    EXPECT_TRUE(Has(verified, "Verified OK") || Has(verified, "Signature Verified Successfully")) << verified;
    const std::string refused = RunCommand(c.opensslVerify + signature + c.messageOption + changed);
    EXPECT_TRUE(Has(refused, "exit status")) << refused;

    const std::string byTool = LoggedInPkcs11Tool("--verify --mechanism " + c.mechanism + " --id 01 --input-file " +
                                                  message + " --signature-file " + signature);
    EXPECT_TRUE(Has(byTool, "Signature is valid")) << byTool;
    const std::string refusedByTool = LoggedInPkcs11Tool(
        "--verify --mechanism " + c.mechanism + " --id 01 --input-file " + changed + " --signature-file " + signature);
    EXPECT_TRUE(Has(refusedByTool, "Invalid signature")) << refusedByTool;
  }
}

// What openssl encrypts to the token's public key, pkcs11-tool decrypts
// with the private key on the token, padded and raw.
TEST_F(Pkcs11ToolCrypto, TheTokenKeyDecryptsWhatOpenSslEncrypts) {
  const std::string shortText = "a secret for the token's key";
  std::string block(128, 'r');
  block[0] = '\0';  // below the modulus
  struct Case {
    std::string mechanism, padding, plaintext;
  };
  for (const Case& c : {Case{"RSA-PKCS", "pkcs1", shortText}, Case{"RSA-X-509", "none", block}}) {
    SCOPED_TRACE(c.mechanism);
    const std::string plain = dir_.File(c.mechanism + ".txt"), cipher = dir_.File(c.mechanism + ".enc"),
                      back = dir_.File(c.mechanism + ".dec");
    qvtest::WriteFile(plain, c.plaintext);
    const std::string encrypted =
        RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + PublicKeyPem() +
                   " -pkeyopt rsa_padding_mode:" + c.padding + " -in " + plain + " -out " + cipher);
    ASSERT_FALSE(Has(encrypted, "exit status")) << encrypted;
    const std::string decrypted = LoggedInPkcs11Tool("--decrypt --mechanism " + c.mechanism + " --id 01 --input-file " +
                                                     cipher + " --output-file " + back);
    ASSERT_FALSE(Has(decrypted, "exit status")) << decrypted;
    EXPECT_EQ(qvtest::ReadFile(back), c.plaintext);
  }
}

// The mechanisms the module leaves out are refused as such, not as faults.
TEST_F(Pkcs11ToolCrypto, MechanismsOutsideTheSetAreRefusedAsInvalid) {
  const std::string message = dir_.File("message");
  qvtest::WriteFile(message, "data");
  for (const char* mechanism : {"SHA256-RSA-PKCS", "SHA1-RSA-PKCS-PSS"}) {
    const std::string signing =
        LoggedInPkcs11Tool(std::string("--sign --mechanism ") + mechanism + " --id 01 --input-file " + message +
                           " --output-file " + dir_.File("sig"));
    EXPECT_TRUE(Has(signing, "CKR_MECHANISM_INVALID")) << signing;
  }
  const std::string oaep = LoggedInPkcs11Tool("--decrypt --mechanism RSA-PKCS-OAEP --id 01 --input-file " + message);
  EXPECT_TRUE(Has(oaep, "CKR_MECHANISM_INVALID")) << oaep;
}

}  // namespace
