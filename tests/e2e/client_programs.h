// Client programs on the built module as a user runs them: pkcs11-tool
// (OpenSC), p11tool (GnuTLS) and openssl, and a token that already holds an
// RSA key pair generated through pkcs11-tool, whose public key openssl reads.
#pragma once

#include <stdio.h>

#include <string>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// Runs one program (a shell command line without pipes) with no input (a
// program that asks for a PIN gets end of file), stopped after a generous
// deadline. Its standard output and error, followed by "(exit status N)" when N
// is not 0.
std::string RunCommand(const std::string& command);

// A command started at construction whose output is collected by Finish,
// so several run at once. Finish is called by the destructor when the test
// did not.
class RunningCommand {
 public:
  explicit RunningCommand(const std::string& command);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Waits for the command; what RunCommand gives.
  std::string Finish();

 private:
  std::string command_;
  FILE* pipe_;
};

// The command lines of pkcs11-tool and p11tool on the built module, with the
// sanitizer runtime preloaded where the module needs it.
std::string Pkcs11ToolCommand(const std::string& arguments);
std::string P11ToolCommand(const std::string& arguments);
// The same for any program that loads the module itself (openssl with the
// PKCS#11 engine).
std::string WithModulePreload(const std::string& command);

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace qvtest

// An initialised token (user PIN kPin) in the first reader behind the real
// daemon and driver, holding an RSA-1024 pair with CKA_ID 01 and the label
// "signer" that pkcs11-tool generated; its public key is in PublicKeyPem().
// Fails when a client program is missing (scripts/setup installs them).
class TokenKeyTest : public ModuleTest {
 protected:
  static constexpr const char* kTokenLabel = "clients";
  const std::string kPin = qvtest::TokenStack::kDefaultUserPin;

  void SetUp() override;

  // pkcs11-tool with the user logged in.
  std::string LoggedInPkcs11Tool(const std::string& arguments) const {
    return qvtest::RunCommand(qvtest::Pkcs11ToolCommand("--login --pin " + kPin + " " + arguments));
  }
  std::string PublicKeyPem() const { return dir_.File("signer.pem"); }

  qvtest::TempDir dir_;
};
