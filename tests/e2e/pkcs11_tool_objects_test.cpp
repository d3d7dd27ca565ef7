// Objects through the built module as pkcs11-tool (OpenSC) handles them,
// against the real daemon, driver and a virtual token: a certificate made by
// openssl and a private data object written, read back, listed with and
// without a login, and deleted; certificates of every key type kept on the
// token.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Drives pkcs11-tool and openssl as shell commands against the built module and judges each step
// by text in the combined output or by comparing files kept in a temporary directory per fixture.
// SetUp needs both tools on the path and a token started by StartWithInitialisedToken before any
// test runs. Run returns standard output and error together and appends an exit status only when
// it is not 0, so tests look for words in the text rather than check return codes. Each
// pkcs11-tool call is its own process on slot kSlot0, so anything read back must have stayed on
// the token between processes.
const std::string kPin = qvtest::TokenStack::kDefaultUserPin;

// Plain substring search; an empty part always counts as found.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PkcsToolObjects : public ModuleTest {
 protected:
  void SetUp() override {
    // The && stops at the first tool that command -v cannot find, so system returns non-zero if
    // either is missing; FAIL makes that a failed test rather than a skipped one.
    if (system("command -v pkcs11-tool >/dev/null && command -v openssl >/dev/null") != 0)
      FAIL() << "pkcs11-tool or openssl is missing (scripts/setup installs opensc and openssl)";
    ASSERT_TRUE(StartWithInitialisedToken("objects")) << stack_.Daemon().Output();
  }

  // The command's output (standard output and error), with its exit status
  // when it is not 0.
  static std::string Run(const std::string& command) {
    // Appending 2>&1 sends errors through the same pipe, so messages such as CKR_MECHANISM_INVALID
    // are in the returned text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "(cannot run " + command + ")";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose gives the wait status rather than the plain exit code; callers only look for the
    // words "exit status", never the number.
    const int status = pclose(pipe);
    if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
    return output;
  }
  static std::string Pkcs11Tool(const std::string& arguments) {
    // MODULE_PRELOAD is placed first on the command line, ahead of pkcs11-tool, and every call
    // names the same module and slot.
    return Run(std::string(MODULE_PRELOAD) + " pkcs11-tool --module " + MODULE_PATH + " --slot " +
               std::to_string(kSlot0) + " " + arguments);
  }

  qvtest::TempDir dir_;
};

TEST_F(PkcsToolObjects, ACertificateAndADataObjectAreWrittenReadListedAndDeleted) {
  const std::string key = dir_.File("key.pem"), pem = dir_.File("cert.pem"), der = dir_.File("cert.der");
  const std::string made = Run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=tokenvale -days 2 -keyout " + key +
                               " -out " + pem + " && openssl x509 -in " + pem + " -outform DER -out " + der);
  // Success is judged by the DER file openssl leaves behind; the command's output is shown only
  // when that file is empty.
  ASSERT_FALSE(qvtest::ReadFile(der).empty()) << made;
  const std::string data = dir_.File("data.bin");
  qvtest::WriteFile(data, "the data object's bytes");

  const std::string login = "--login --pin " + kPin + " ";
  // Written without a login, so the certificate is a public object that later reads and lists can
  // see without one.
  const std::string cert = Pkcs11Tool("--write-object " + der + " --type cert --id 0a0b --label e2e-cert");
  EXPECT_TRUE(Has(cert, "Created certificate")) << cert;
  const std::string written =
      Pkcs11Tool(login + "--write-object " + data + " --type data --label e2e-data --private");
  EXPECT_TRUE(Has(written, "Created Data Object")) << written;

  const std::string certBack = dir_.File("cert.back"), dataBack = dir_.File("data.back");
  const std::string readCert = Pkcs11Tool("--read-object --type cert --label e2e-cert --output-file " + certBack);
  EXPECT_EQ(qvtest::ReadFile(certBack), qvtest::ReadFile(der)) << readCert;
  const std::string readData =
      Pkcs11Tool(login + "--read-object --type data --label e2e-data --output-file " + dataBack);
  EXPECT_EQ(qvtest::ReadFile(dataBack), "the data object's bytes") << readData;

  const std::string listed = Pkcs11Tool("--list-objects");
  EXPECT_TRUE(Has(listed, "Certificate Object")) << listed;
  EXPECT_TRUE(Has(listed, "e2e-cert")) << listed;
  EXPECT_TRUE(Has(listed, "CN=tokenvale")) << listed;
  // The data object was written with --private, so a list made without a login must leave it out.
  EXPECT_FALSE(Has(listed, "e2e-data")) << "a private object without a login: " << listed;
  const std::string listedInside = Pkcs11Tool(login + "--list-objects");
  EXPECT_TRUE(Has(listedInside, "e2e-cert")) << listedInside;
  EXPECT_TRUE(Has(listedInside, "e2e-data")) << listedInside;

  // Deletion is judged only by the lack of "error" in the output; the list that follows confirms
  // both objects are gone.
  const std::string deleted = Pkcs11Tool(login + "--delete-object --type cert --label e2e-cert");
  EXPECT_FALSE(Has(deleted, "error")) << deleted;
  const std::string deletedData = Pkcs11Tool(login + "--delete-object --type data --label e2e-data");
  EXPECT_FALSE(Has(deletedData, "error")) << deletedData;
  const std::string after = Pkcs11Tool(login + "--list-objects");
  EXPECT_FALSE(Has(after, "e2e-cert")) << after;
  EXPECT_FALSE(Has(after, "e2e-data")) << after;
}

TEST_F(PkcsToolObjects, CertificatesOfEveryKeyTypeAreKeptOnTheTokenAndReadBackWhole) {
  struct Case {
    const char* label;
    const char* id;
    std::string newKey;  // openssl req's -newkey and its options
  };
  const std::string dsaParameters = dir_.File("dsa.param");
  const std::string parameters =
      Run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + dsaParameters);
  ASSERT_FALSE(qvtest::ReadFile(dsaParameters).empty()) << parameters;
  const Case cases[] = {
      {"ec-p256", "e1", "ec -pkeyopt ec_paramgen_curve:P-256"},
      {"ec-p384", "e2", "ec -pkeyopt ec_paramgen_curve:P-384"},
      {"ed25519", "e3", "ed25519"},
      {"dsa", "e4", "dsa:" + dsaParameters},
  };
  const std::string login = "--login --pin " + kPin + " ";
  // Each case gets its own id and label, and the label alone picks the certificate when it is read
  // back.
  for (const Case& c : cases) {
    const std::string der = dir_.File(std::string(c.label) + ".der");
    const std::string made = Run("openssl req -x509 -newkey " + c.newKey + " -nodes -subj /CN=" + c.label +
                                 " -days 2 -keyout " + dir_.File(std::string(c.label) + ".key") +
                                 " -outform DER -out " + der);
    ASSERT_FALSE(qvtest::ReadFile(der).empty()) << c.label << ": " << made;
    const std::string written = Pkcs11Tool(login + "--write-object " + der + " --type cert --id " + c.id +
                                           " --label " + c.label);
    EXPECT_TRUE(Has(written, "Created certificate")) << c.label << ": " << written;
  }
  // Each read is a process of its own that finds the certificates on the token.
  for (const Case& c : cases) {
    // The expected bytes are the DER file the first loop wrote under the same label, found again
    // by its file name.
    const std::string back = dir_.File(std::string(c.label) + ".back");
    const std::string read =
        Pkcs11Tool("--read-object --type cert --label " + std::string(c.label) + " --output-file " + back);
    EXPECT_EQ(qvtest::ReadFile(back), qvtest::ReadFile(dir_.File(std::string(c.label) + ".der")))
        << c.label << ": " << read;
  }
}

}  // namespace
