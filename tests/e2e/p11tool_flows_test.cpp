// p11tool (GnuTLS) on the built module: listing, private keys after login,
// RSA generation on the token and its signing self-test.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_programs.h"

namespace {

using qvtest::Has;

class P11ToolFlows : public TokenKeyTest {
 protected:
  std::string TokenUrl(const std::string& rest = "") const {
    return "\"pkcs11:token=" + std::string(kTokenLabel) + rest + "\"";
  }
  std::string LoggedInP11Tool(const std::string& arguments) const {
    return qvtest::RunCommand(qvtest::P11ToolCommand("--login --set-pin " + kPin + " " + arguments));
  }
};

// Without a login the listing shows the public key only; after one the
// private key too.
TEST_F(P11ToolFlows, ListsPublicObjectsAndAfterLoginThePrivateKey) {
  const std::string all = qvtest::RunCommand(qvtest::P11ToolCommand("--list-all " + TokenUrl()));
  EXPECT_TRUE(Has(all, "Type: Public key (RSA-1024)")) << all;
  EXPECT_TRUE(Has(all, "Label: signer")) << all;
  EXPECT_FALSE(Has(all, "Private key")) << all;
  EXPECT_FALSE(Has(all, "exit status")) << all;

  const std::string privateKeys = LoggedInP11Tool("--list-privkeys " + TokenUrl());
  EXPECT_TRUE(Has(privateKeys, "Type: Private key (RSA-1024)")) << privateKeys;
  EXPECT_TRUE(Has(privateKeys, "Label: signer")) << privateKeys;
  EXPECT_TRUE(Has(privateKeys, "CKA_SENSITIVE")) << privateKeys;
  EXPECT_FALSE(Has(privateKeys, "exit status")) << privateKeys;
}

// p11tool's self-test signs with the private key and checks the signature
// against the key's public parameters and the public key on the token: for
// the pair pkcs11-tool generated and for one p11tool generates.
TEST_F(P11ToolFlows, GeneratesAnRsaKeyAndBothTokenKeysPassTheSigningTest) {
  const std::string generated = LoggedInP11Tool("--generate-rsa --bits 1024 --label second " + TokenUrl());
  ASSERT_TRUE(Has(generated, "-----BEGIN PUBLIC KEY-----")) << generated;
  ASSERT_FALSE(Has(generated, "exit status")) << generated;

  for (const char* label : {"signer", "second"}) {
    SCOPED_TRACE(label);
    const std::string tested = LoggedInP11Tool("--test-sign " + TokenUrl(std::string(";object=") + label));
    EXPECT_TRUE(Has(tested, "Verifying against private key parameters... ok")) << tested;
    EXPECT_TRUE(Has(tested, "Verifying against public key in the token... ok")) << tested;
    EXPECT_FALSE(Has(tested, "exit status")) << tested;
  }
}

}  // namespace
