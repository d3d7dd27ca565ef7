/*
 * Runs client programs through popen under a 120-second timeout, with no input and standard error
 * merged into the output, and appends the exit status when it is not 0. RunCommand waits at once;
 * RunningCommand starts at construction and waits in Finish. The command builders add the module
 * path and the env preload. TokenKeyTest's setup generates a key pair through pkcs11-tool, then
 * has openssl convert its exported public key to PEM.
 */
#include "tests/e2e/client_programs.h"

#include <stdlib.h>

namespace qvtest {

namespace {

std::string Collect(FILE* pipe) {
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the child and returns its wait status, so a command stopped by timeout also
  // shows a nonzero number.
  const int status = pclose(pipe);
  if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
  return output;
}

// With input from /dev/null, a PIN prompt gets end of file instead of blocking.
FILE* Start(const std::string& command) { return popen(("timeout 120 " + command + " </dev/null 2>&1").c_str(), "r"); }

}  // namespace

std::string RunCommand(const std::string& command) {
  FILE* pipe = Start(command);
  return pipe == nullptr ? "(cannot run " + command + ")" : Collect(pipe);
}

RunningCommand::RunningCommand(const std::string& command) : command_(command), pipe_(Start(command)) {}

RunningCommand::~RunningCommand() {
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string RunningCommand::Finish() {
  if (pipe_ == nullptr) return "(cannot run " + command_ + ")";
  FILE* pipe = pipe_;
  // Clearing pipe_ first makes the destructor skip pclose, so the pipe is closed once.
  pipe_ = nullptr;
  return Collect(pipe);
}

std::string WithModulePreload(const std::string& command) {
  return "env " + std::string(MODULE_PRELOAD) + " " + command;
}

std::string Pkcs11ToolCommand(const std::string& arguments) {
  return WithModulePreload(std::string("pkcs11-tool --module ") + MODULE_PATH + " " + arguments);
}

std::string P11ToolCommand(const std::string& arguments) {
  return WithModulePreload(std::string("p11tool --provider ") + MODULE_PATH + " " + arguments);
}

}  // namespace qvtest

void TokenKeyTest::SetUp() {
  if (system("command -v pkcs11-tool >/dev/null && command -v p11tool "
             ">/dev/null && command -v openssl >/dev/null") != 0)
    FAIL() << "pkcs11-tool, p11tool or openssl is missing (scripts/setup "
              "installs opensc, gnutls-bin and openssl)";
  ASSERT_TRUE(StartWithInitialisedToken(kTokenLabel)) << stack_.Daemon().Output();
  const std::string generated = LoggedInPkcs11Tool("--keypairgen --key-type rsa:1024 --id 01 --label signer");
  ASSERT_TRUE(qvtest::Has(generated, "Key pair generated")) << generated;
  const std::string der = dir_.File("signer.der");
  const std::string read =
      qvtest::RunCommand(qvtest::Pkcs11ToolCommand("--read-object --type pubkey --id 01 --output-file " + der));
  // Collect adds "exit status" only for a nonzero status, so its absence means the export
  // succeeded.
  ASSERT_FALSE(qvtest::Has(read, "exit status")) << read;
  const std::string converted =
      qvtest::RunCommand("openssl pkey -pubin -inform DER -in " + der + " -out " + PublicKeyPem());
  ASSERT_FALSE(qvtest::Has(converted, "exit status")) << converted;
}
