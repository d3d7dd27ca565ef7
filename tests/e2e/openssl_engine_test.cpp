// OpenSSL signs through the PKCS#11 engine (libengine-pkcs11-openssl) with
// a key on the token, and plain openssl verifies. The engine and the module
// come from a configuration file of the test's own, so the machine's OpenSSL
// configuration is neither read nor changed.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_programs.h"

namespace {

using qvtest::Has;
using qvtest::RunCommand;

class OpenSslEngine : public TokenKeyTest {
 protected:
  void SetUp() override {
    TokenKeyTest::SetUp();
    if (HasFatalFailure()) return;
    qvtest::WriteFile(Config(), std::string("openssl_conf = openssl_init\n"
                                            "[openssl_init]\nengines = engine_section\n"
                                            "[engine_section]\npkcs11 = pkcs11_section\n"
                                            "[pkcs11_section]\nengine_id = pkcs11\nMODULE_PATH = ") +
                                    MODULE_PATH + "\ninit = 0\n");
    const std::string engine = ThroughEngine("openssl engine -t pkcs11");
    ASSERT_TRUE(Has(engine, "[ available ]")) << "the PKCS#11 engine is missing (scripts/setup installs "
                                                 "libengine-pkcs11-openssl): "
                                              << engine;
  }

  std::string Config() const { return dir_.File("openssl.cnf"); }
  // An openssl command with the test's configuration and the module's
  // sanitizer runtime.
  std::string ThroughEngine(const std::string& command) const {
    return RunCommand(qvtest::WithModulePreload("OPENSSL_CONF=" + Config() + " " + command));
  }
  std::string KeyUrl() const {
    return "\"pkcs11:token=" + std::string(kTokenLabel) + ";object=signer;type=private;pin-value=" + kPin + "\"";
  }
};

TEST_F(OpenSslEngine, SignaturesMadeWithTheTokenKeyVerifyUnderPlainOpenSsl) {
  const std::string message = dir_.File("message");
  qvtest::WriteFile(message, "signed through the engine\n");
  const std::string engineKey = " -engine pkcs11 -keyform engine ";

  // A digest signature: the engine pads the digest itself and the token
  // signs with RSA-PKCS, so digests the module does not offer work too.
  for (const char* digest : {"-sha1", "-sha256"}) {
    SCOPED_TRACE(digest);
    const std::string signature = dir_.File(std::string("dgst") + digest + ".sig");
    const std::string signing = ThroughEngine("openssl dgst" + engineKey + std::string(digest) + " -sign " + KeyUrl() +
                                              " -out " + signature + " " + message);
    ASSERT_FALSE(Has(signing, "exit status")) << signing;
    const std::string verified = RunCommand(std::string("openssl dgst ") + digest + " -verify " + PublicKeyPem() +
                                            " -signature " + signature + " " + message);
    EXPECT_TRUE(Has(verified, "Verified OK")) << verified;
  }

  const std::string signature = dir_.File("pkeyutl.sig");
  const std::string signing = ThroughEngine("openssl pkeyutl" + engineKey + "-sign -inkey " + KeyUrl() + " -in " +
                                            message + " -out " + signature);
  ASSERT_FALSE(Has(signing, "exit status")) << signing;
  const std::string verified = RunCommand("openssl pkeyutl -verify -pubin -inkey " + PublicKeyPem() + " -in " +
                                          message + " -sigfile " + signature);
  EXPECT_TRUE(Has(verified, "Signature Verified Successfully")) << verified;
}

// A key the engine cannot load (a token label that is not there) ends
// openssl with its own status and message: the engine's clean-up, which runs
// from an exit handler registered before its first C_Initialize, meets a
// module that took itself down at exit and answers it. Every run, not most.
TEST_F(OpenSslEngine, AKeyOnATokenThatIsNotThereEndsOpenSslWithItsOwnStatus) {
  const std::string message = dir_.File("message");
  qvtest::WriteFile(message, "never signed\n");
  const std::string missing = "\"pkcs11:token=not-there;object=signer;type=private;pin-value=" + kPin + "\"";
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string signing = ThroughEngine("openssl pkeyutl -engine pkcs11 -keyform engine -sign -inkey " +
                                              missing + " -in " + message + " -out " + dir_.File("none.sig"));
    EXPECT_TRUE(Has(signing, "(exit status 256)")) << "openssl's own status 1: " << signing;
    EXPECT_TRUE(Has(signing, "Could not read private key")) << signing;
    // The sanitizers' reports of a module that meets its own freed memory
    // end the process with the same status.
    for (const char* fault : {"runtime error", "Sanitizer", "double free"})
      EXPECT_FALSE(Has(signing, fault)) << signing;
  }
}

}  // namespace
