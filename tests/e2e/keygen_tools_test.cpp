// Key-pair generation through the built module as applications run it:
// pkcs11-tool (OpenSC) and p11tool (GnuTLS) against the real daemon, driver
// and a virtual token, with openssl reading the public key they get back.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;

class KeyGenerationTools : public ModuleTest {
 protected:
  void SetUp() override {
    if (system("command -v pkcs11-tool >/dev/null && command -v p11tool >/dev/null && command -v openssl >/dev/null") !=
        0)
      FAIL() << "pkcs11-tool, p11tool or openssl is missing (scripts/setup installs opensc and gnutls-bin)";
    ASSERT_TRUE(StartWithInitialisedToken("keygen")) << stack_.Daemon().Output();
  }

  // The command's output (standard output and error), with its exit status
  // when it is not 0. It reads nothing (a tool that asks for a PIN gets end
  // of file) and is stopped after a generous deadline.
  static std::string Run(const std::string& command) {
    FILE* pipe = popen(("timeout 120 " + command + " </dev/null 2>&1").c_str(), "r");
    if (pipe == nullptr) return "(cannot run " + command + ")";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
    return output;
  }
  static std::string Pkcs11Tool(const std::string& arguments) {
    return Run("env " + std::string(MODULE_PRELOAD) + " pkcs11-tool --module " + MODULE_PATH + " " + arguments);
  }
  static std::string P11Tool(const std::string& arguments) {
    return Run("env " + std::string(MODULE_PRELOAD) + " p11tool --provider " + MODULE_PATH + " " + arguments);
  }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(KeyGenerationTools, PkcsToolGeneratesAnRsaPairOnTheTokenWhosePublicKeyOpenSslReads) {
  const std::string login = "--login --pin " + kDefaultPin + " ";
  const std::string generated =
      Pkcs11Tool(login + "--keypairgen --key-type rsa:1024 --id 01 --label k1");
  ASSERT_TRUE(Has(generated, "Key pair generated")) << generated;
  ASSERT_FALSE(Has(generated, "exit status")) << generated;

  const std::string listed = Pkcs11Tool(login + "--list-objects");
  EXPECT_TRUE(Has(listed, "Public Key Object; RSA 1024 bits")) << listed;
  EXPECT_TRUE(Has(listed, "Private Key Object; RSA")) << listed;
  EXPECT_TRUE(Has(listed, "label:      k1")) << listed;

  qvtest::TempDir dir;
  const std::string der = dir.File("k1.der");
  const std::string read = Pkcs11Tool("--read-object --type pubkey --id 01 --output-file " + der);
  ASSERT_FALSE(Has(read, "exit status")) << read;
  const std::string text = Run("openssl pkey -pubin -inform DER -in " + der + " -noout -text");
  EXPECT_TRUE(Has(text, "Public-Key: (1024 bit)")) << text;
  EXPECT_TRUE(Has(text, "Exponent: 65537")) << text;
}

TEST_F(KeyGenerationTools, P11ToolGeneratesAnRsaPairOnTheToken) {
  const std::string generated = P11Tool("--login --set-pin " + kDefaultPin +
                                        " --generate-rsa --bits 1024 --label k2 \"pkcs11:token=keygen\"");
  EXPECT_TRUE(Has(generated, "-----BEGIN PUBLIC KEY-----")) << generated;
  EXPECT_FALSE(Has(generated, "exit status")) << generated;

  const std::string listed = P11Tool("--login --set-pin " + kDefaultPin + " --list-all \"pkcs11:token=keygen\"");
  EXPECT_TRUE(Has(listed, "Label: k2")) << listed;
  EXPECT_TRUE(Has(listed, "Type: Private key")) << listed;
  EXPECT_TRUE(Has(listed, "Type: Public key")) << listed;
}

}  // namespace
