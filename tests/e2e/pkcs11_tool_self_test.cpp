// pkcs11-tool's own test of a token (--test) as a new user runs it: on a
// token holding the user PIN, an RSA-1024 pair the token generated and a
// certificate for it, every stage passes with the token's mechanisms. The
// tool picks its mechanisms by the flags the module reports (the first one
// with CKF_DIGEST starts its digest stage), so each promise must hold.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_programs.h"

namespace {

using qvtest::Has;
using qvtest::RunCommand;

class Pkcs11ToolSelfTest : public TokenKeyTest {
 protected:
  // A certificate for the token's public key, issued by a key of openssl's
  // own, written to the token beside the pair (CKA_ID 01, label "signer").
  void WriteCertificate() {
    const std::string issuerKey = dir_.File("issuer.key"), certificate = dir_.File("signer.crt");
    std::string made = RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + issuerKey);
    ASSERT_FALSE(Has(made, "exit status")) << made;
    made = RunCommand("openssl x509 -new -key " + issuerKey + " -force_pubkey " + PublicKeyPem() +
                      " -subj /CN=signer -days 30 -outform DER -out " + certificate);
    ASSERT_FALSE(Has(made, "exit status")) << made;
    const std::string written =
        LoggedInPkcs11Tool("--write-object " + certificate + " --type cert --id 01 --label signer");
    ASSERT_TRUE(Has(written, "Created certificate")) << written;
  }
};

// The text of one stage: from its heading to the next stage's.
std::string Stage(const std::string& output, const std::string& heading) {
  static const char* const kHeadings[] = {"C_SeedRandom() and C_GenerateRandom():", "Digests:", "Signatures (",
                                          "Verify (", "Decryption (", "No errors", " errors"};
  const size_t start = output.find(heading);
  if (start == std::string::npos) return "";
  size_t end = output.size();
  for (const char* szNext : kHeadings) {
    const size_t next = output.find(szNext, start + heading.size());
    if (next != std::string::npos && next < end) end = next;
  }
  return output.substr(start, end - start);
}

TEST_F(Pkcs11ToolSelfTest, EveryStageItRunsPassesWithTheTokensMechanisms) {
  WriteCertificate();
  const std::string tested = LoggedInPkcs11Tool("--test");
  SCOPED_TRACE(tested);
  EXPECT_FALSE(Has(tested, "exit status"));
  EXPECT_FALSE(Has(tested, "ERR:"));

  EXPECT_TRUE(Has(Stage(tested, "C_SeedRandom() and C_GenerateRandom():"), "seems to be OK"));
  const std::string digests = Stage(tested, "Digests:");
  EXPECT_TRUE(Has(digests, "all 4 digest functions seem to work")) << "the first digest mechanism, in every form";
  EXPECT_TRUE(Has(digests, "MD5: OK"));
  EXPECT_TRUE(Has(digests, "SHA-1: OK"));

  const std::string signatures = Stage(tested, "Signatures ("), verification = Stage(tested, "Verify (");
  for (const char* szMechanism : {"RSA-X-509", "RSA-PKCS", "SHA1-RSA-PKCS", "MD5-RSA-PKCS"}) {
    SCOPED_TRACE(szMechanism);
    const std::string passed = std::string("    ") + szMechanism + ": OK";
    EXPECT_TRUE(Has(signatures, passed));
    EXPECT_TRUE(Has(verification, passed));
  }
  const std::string decryption = Stage(tested, "Decryption (");
  EXPECT_TRUE(Has(decryption, "    RSA-PKCS: OK"));
  EXPECT_TRUE(Has(decryption, "    RSA-X-509: OK"));
  EXPECT_TRUE(Has(tested, "No errors"));
}

}  // namespace
